# The pager benchmark: cached page reads, durable commits and the raw
# fdatasync rate of the same device.
vexlor_add_bench(pager_bench ${CMAKE_CURRENT_SOURCE_DIR}/pager_bench.cpp)
