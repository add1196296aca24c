# The parser benchmark: statements parsed per second over a 1 MB script,
# and the tokenizer's rate on the same text.
vexlor_add_bench(parse_bench ${CMAKE_CURRENT_SOURCE_DIR}/parse_bench.cpp)
