# The B-tree benchmark: 1M-row inserts (sequential and random keys) and
# point seeks, beside the same work in a std::map.
vexlor_add_bench(btree_bench ${CMAKE_CURRENT_SOURCE_DIR}/btree_bench.cpp)
