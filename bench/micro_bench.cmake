# The engine micro-benchmarks (Google Benchmark): B-tree seek and insert,
# record encode/decode, VM dispatch, parse and page-cache hits.  Built
# only where the library is installed (Debian: libbenchmark-dev).
find_package(benchmark QUIET)
if(benchmark_FOUND)
  vexlor_add_bench(micro_bench ${CMAKE_CURRENT_SOURCE_DIR}/micro_bench.cpp)
  target_link_libraries(micro_bench PRIVATE benchmark::benchmark)
else()
  message(STATUS "Google Benchmark not found: micro_bench is not built")
endif()
