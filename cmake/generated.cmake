# Build steps that generate engine sources.
#
# The parser tables: tools/lalr (a small LALR(1) generator, built for the
# host) reads the grammar and the token-kind list and writes the tables
# and the rule actions.  They are regenerated whenever either input or
# the generator changes, so they can never be stale.

add_executable(vexlor_lalr ${CMAKE_SOURCE_DIR}/tools/lalr/lalr.cpp)
target_compile_options(vexlor_lalr PRIVATE ${VEXLOR_WARNINGS})

set(VEXLOR_GRAMMAR ${CMAKE_SOURCE_DIR}/src/compiler/parse/grammar.y)
set(VEXLOR_TOKEN_KINDS ${CMAKE_SOURCE_DIR}/src/compiler/tokenize/token_kinds.def)
set(VEXLOR_GRAMMAR_OUT ${CMAKE_BINARY_DIR}/generated/compiler/parse)
add_custom_command(
  OUTPUT ${VEXLOR_GRAMMAR_OUT}/grammar_tables.h ${VEXLOR_GRAMMAR_OUT}/grammar_tables.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VEXLOR_GRAMMAR_OUT}
  COMMAND vexlor_lalr ${VEXLOR_GRAMMAR} ${VEXLOR_TOKEN_KINDS}
          ${VEXLOR_GRAMMAR_OUT}/grammar_tables.h ${VEXLOR_GRAMMAR_OUT}/grammar_tables.cpp
  DEPENDS vexlor_lalr ${VEXLOR_GRAMMAR} ${VEXLOR_TOKEN_KINDS}
  COMMENT "Generating the parser tables from grammar.y"
  VERBATIM)
add_custom_target(vexlor_grammar_tables
  DEPENDS ${VEXLOR_GRAMMAR_OUT}/grammar_tables.h ${VEXLOR_GRAMMAR_OUT}/grammar_tables.cpp)
target_sources(vexlor_engine PRIVATE ${VEXLOR_GRAMMAR_OUT}/grammar_tables.cpp)
add_dependencies(vexlor_engine vexlor_grammar_tables)
