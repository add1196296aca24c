# The script-level benchmark (bench/run.tcl, run by `make bench`): its
# two small programs, built by the bench-tools target and not run by the
# bench target.  disk_sync measures the raw 4 KiB write + fdatasync rate;
# libbenchclock.so gives the Tcl drivers a monotonic clock.
add_executable(disk_sync ${CMAKE_CURRENT_SOURCE_DIR}/disk_sync.c)
target_compile_options(disk_sync PRIVATE ${VEXLOR_WARNINGS})
set_target_properties(disk_sync PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

add_library(benchclock MODULE ${CMAKE_CURRENT_SOURCE_DIR}/benchclock.c)
target_include_directories(benchclock PRIVATE ${TCL_INCLUDE_DIR})
target_compile_definitions(benchclock PRIVATE USE_TCL_STUBS)
target_compile_options(benchclock PRIVATE ${VEXLOR_WARNINGS})
target_link_libraries(benchclock PRIVATE ${TCL_STUB_LIBRARY})
set_target_properties(benchclock PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench PREFIX "lib")

add_custom_target(bench-tools DEPENDS disk_sync benchclock vexlor3)
