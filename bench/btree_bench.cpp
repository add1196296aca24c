// B-tree speed: inserts of 1M rows with sequential and with random keys
// (one transaction each, committed to an in-memory database and to a
// file) and point seeks of random present keys, each beside the same work
// in a std::map as a reference measured in the same run.
//
// Files are made in $VEXLOR_BENCH_DIR, else the current directory.
// VEXLOR_BENCH_ROWS changes the row count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "btree/tree_handle.h"
#include "core/lib.h"
#include "os/vfs.h"

namespace {

// An empty path selects an in-memory database; otherwise the old file is deleted first, so each
// run starts with no rows. Returns null when the open fails.
TreeHandle* open_db(const std::string& path) {
  std::string name = path.empty() ? std::string(":memory:") : path;
  // Two NULs are pushed into the string itself, so the buffer passed to tree_open has an empty
  // string right after the name.
  name.push_back('\0');
  name.push_back('\0');
  std::remove(path.c_str());
  TreeHandle* h = nullptr;
  ResultCode rc = tree_open(vfs_find(nullptr), name.c_str(), nullptr, &h, 0,
                            OPEN_READWRITE | OPEN_CREATE | OPEN_MAIN_DB);
  if (rc != VEXLOR_OK) {
    std::fprintf(stderr, "btree_bench: open failed (%d)\n", rc);
    return nullptr;
  }
  (void)tree_set_page_size(h, 4096, 0, false);
  // The default 1M rows of 40 bytes are 40 MB of payload, close to 10,000 pages of 4096 bytes,
  // well below this figure.
  tree_set_cache_size(h, 100000);
  return h;
}

const char kRow[] = "a row of about forty bytes of payload...";

// Inserts keys in the given order; returns rows per second or -1.
double insert_rows(TreeHandle* h, const std::vector<int64_t>& keys, uint32_t* root) {
  // The clock runs from before the transaction begins until after the commit, so the file target
  // also pays for its commit.
  auto start = Clock::now();
  if (tree_begin(h, 1) != VEXLOR_OK || tree_create_table(h, TREE_CREATE_TABLE, root) != VEXLOR_OK) {
    return -1;
  }
  TreeCursor* c = nullptr;
  if (tree_cursor_open(h, *root, true, nullptr, &c) != VEXLOR_OK) return -1;
  for (int64_t k : keys) {
    // The row-id k is the key here, hence the null key pointer and zero key length. sizeof kRow
    // counts the ending NUL (41), so 40 bytes are stored.
    if (tree_insert(c, nullptr, 0, k, kRow, int(sizeof kRow - 1), 0, false, 0) != VEXLOR_OK) {
      std::fprintf(stderr, "btree_bench: insert failed\n");
      return -1;
    }
  }
  tree_cursor_close(c);
  if (tree_commit(h) != VEXLOR_OK) return -1;
  return double(keys.size()) / seconds_since(start);
}

// The clock covers the seek loop alone; opening and closing the read transaction stay outside it.
double seek_rows(TreeHandle* h, uint32_t root, const std::vector<int64_t>& probes) {
  if (tree_begin(h, 0) != VEXLOR_OK) return -1;
  TreeCursor* c = nullptr;
  if (tree_cursor_open(h, root, false, nullptr, &c) != VEXLOR_OK) return -1;
  auto start = Clock::now();
  int64_t found = 0;
  for (int64_t k : probes) {
    int res = 0;
    if (tree_move_to(c, nullptr, k, false, &res) != VEXLOR_OK) return -1;
    // A res of 0 is an exact match. Counting the matches shows that the seeks really found their
    // rows.
    found += res == 0;
  }
  double rate = double(probes.size()) / seconds_since(start);
  tree_cursor_close(c);
  (void)tree_commit(h);
  if (found != int64_t(probes.size())) std::fprintf(stderr, "btree_bench: keys missing\n");
  return rate;
}

double map_inserts(const std::vector<int64_t>& keys, std::map<int64_t, std::string>* m) {
  auto start = Clock::now();
  // Each assignment builds a std::string from kRow, so the map also stores its own copy of the
  // payload.
  for (int64_t k : keys) (*m)[k] = kRow;
  return double(keys.size()) / seconds_since(start);
}

double map_seeks(const std::map<int64_t, std::string>& m, const std::vector<int64_t>& probes) {
  auto start = Clock::now();
  size_t found = 0;
  // Comparing the count with the number of probes afterwards uses each lookup's result, so the
  // loop cannot be dropped as dead code.
  for (int64_t k : probes) found += m.find(k) != m.end();
  double rate = double(probes.size()) / seconds_since(start);
  if (found != probes.size()) std::fprintf(stderr, "btree_bench: map keys missing\n");
  return rate;
}

}  // namespace

int main() {
  if (lib_initialize() != VEXLOR_OK) return 1;
  int64_t rows = 1000000;
  if (const char* e = std::getenv("VEXLOR_BENCH_ROWS")) rows = std::atoll(e);
  std::vector<int64_t> seq(static_cast<size_t>(rows));
  // Row-ids run from 1 to rows, the range the probes are drawn from below.
  for (int64_t i = 0; i < rows; i++) seq[size_t(i)] = i + 1;
  std::vector<int64_t> rnd = seq;
  // The fixed seed gives the same shuffle and probes on each run with the same standard library,
  // so figures can be compared.
  std::mt19937_64 rng(42);
  std::shuffle(rnd.begin(), rnd.end(), rng);
  std::vector<int64_t> probes(200000);
  // The remainder is 0 to rows - 1, and adding 1 makes it a present key. Keys may repeat among the
  // probes.
  for (auto& p : probes) p = int64_t(rng() % uint64_t(rows)) + 1;

  struct Target {
    const char* label;
    std::string path;
  } targets[] = {{"memory", ""}, {"file", bench_file("btree_bench.db")}};
  for (const Target& t : targets) {
    for (int order = 0; order < 2; order++) {
      TreeHandle* h = open_db(t.path);
      if (h == nullptr) return 1;
      uint32_t root = 0;
      double ins = insert_rows(h, order == 0 ? seq : rnd, &root);
      // Seeks are measured only on the tree built in random order; the 0 of the sequential pass is
      // never printed.
      double seek = order == 1 ? seek_rows(h, root, probes) : 0;
      std::printf("btree %-6s %-10s inserts/s %12.0f", t.label, order == 0 ? "sequential" : "random",
                  ins);
      if (order == 1) std::printf("  point seeks/s %12.0f", seek);
      std::printf("\n");
      (void)tree_close(h);
      if (!t.path.empty()) std::remove(t.path.c_str());
    }
  }
  for (int order = 0; order < 2; order++) {
    // A new map for each order, so the second pass inserts keys instead of overwriting them.
    std::map<int64_t, std::string> m;
    double ins = map_inserts(order == 0 ? seq : rnd, &m);
    std::printf("std::map        %-10s inserts/s %12.0f", order == 0 ? "sequential" : "random", ins);
    if (order == 1) std::printf("  point seeks/s %12.0f", map_seeks(m, probes));
    std::printf("\n");
  }
  return 0;
}
