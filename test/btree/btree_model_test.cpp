// Randomized model test: a table tree and an index tree in one file are
// changed by random inserts, replacements and deletes (payloads of random
// sizes, overflow included) and compared after every batch with a sorted
// map, through cursors and through the independent file decoder, which
// also checks the layout of every page and that no page is lost.
//
// VEXLOR_BTREE_MODEL_OPS scales the number of operations per run; the
// full scans and the file check then run every ops/6000 batches (and
// after the last), point seeks in every batch.
#include <cstdlib>
#include <random>

#include "btree_test_util.h"

using namespace btreetest;

namespace {

struct ModelParam {
  uint32_t page_size;
  uint32_t seed;
};

class BtreeModelTest : public ::testing::TestWithParam<ModelParam> {
 protected:
  void SetUp() override {
    install_log();
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  }
};

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng() % 7);  // few distinct bytes: long shared prefixes
  return s;
}

size_t random_size(std::mt19937_64& rng) {
  uint64_t r = rng() % 100;
  if (r < 70) return rng() % 60;
  if (r < 95) return rng() % 1500;
  return rng() % 12000;
}

std::string cursor_payload(TreeCursor* c) {
  std::string s(tree_cursor_payload_size(c), '\0');
  EXPECT_EQ(tree_cursor_read(c, 0, uint32_t(s.size()), s.data()), VEXLOR_OK);
  return s;
}

TEST_P(BtreeModelTest, MatchesSortedMap) {
  const ModelParam param = GetParam();
  int ops = 6000;
  if (const char* e = getenv("VEXLOR_BTREE_MODEL_OPS")) ops = atoi(e);
  std::mt19937_64 rng(param.seed);
  SCOPED_TRACE("seed " + std::to_string(param.seed) + " page size " +
               std::to_string(param.page_size));
  ScratchDir dir;
  std::string path = dir.file("model.db");
  TreeHandle* h = nullptr;
  ASSERT_EQ(open_tree(path, &h), VEXLOR_OK);
  ASSERT_EQ(tree_set_page_size(h, int(param.page_size), 0, false), VEXLOR_OK);
  ASSERT_EQ(tree_begin(h, 1), VEXLOR_OK);
  uint32_t troot = 0, iroot = 0;
  ASSERT_EQ(tree_create_table(h, TREE_CREATE_TABLE, &troot), VEXLOR_OK);
  ASSERT_EQ(tree_create_table(h, 0, &iroot), VEXLOR_OK);
  ASSERT_EQ(tree_commit(h), VEXLOR_OK);

  std::map<int64_t, std::string> table;
  std::set<std::pair<std::string, int64_t>> index;
  IndexKey ik;
  const int64_t key_range = ops / 2 + 10;
  const int check_every = ops / 6000 > 1 ? ops / 6000 : 1;
  int done = 0;
  for (int batch = 0; done < ops; batch++) {
    ASSERT_EQ(tree_begin(h, 1), VEXLOR_OK);
    TreeCursor* tc = nullptr;
    TreeCursor* ic = nullptr;
    ASSERT_EQ(tree_cursor_open(h, troot, true, nullptr, &tc), VEXLOR_OK);
    ASSERT_EQ(tree_cursor_open(h, iroot, true, ik.kd(), &ic), VEXLOR_OK);
    // The bulk hint changes only how pages are packed, never the content.
    tree_cursor_bulk_hint(tc, batch % 3 == 1);
    tree_cursor_bulk_hint(ic, batch % 3 == 2);
    // Alternate growing and shrinking phases so deletes empty whole pages.
    int grow = (batch / 4) % 2 == 0 ? 75 : 30;
    int n = 200 + int(rng() % 400);
    for (int i = 0; i < n; i++, done++) {
      int64_t k = int64_t(rng() % uint64_t(key_range)) - key_range / 10;
      bool insert = int(rng() % 100) < grow;
      if (insert) {
        std::string data = random_bytes(rng, random_size(rng));
        int nzero = rng() % 10 == 0 ? int(rng() % 300) : 0;
        ASSERT_EQ(tree_insert(tc, nullptr, 0, k, data.data(), int(data.size()), nzero, false, 0),
                  VEXLOR_OK);
        table[k] = data + std::string(size_t(nzero), '\0');
        std::string blob = random_bytes(rng, random_size(rng) / 2);
        std::string rec = index_record(blob, k);
        ASSERT_EQ(tree_insert(ic, rec.data(), int64_t(rec.size()), 0, nullptr, 0, 0, false, 0),
                  VEXLOR_OK);
        index.insert({blob, k});
      } else {
        int res = 0;
        ASSERT_EQ(tree_move_to(tc, nullptr, k, false, &res), VEXLOR_OK);
        auto it = table.find(k);
        ASSERT_EQ(res == 0, it != table.end()) << k;
        if (res == 0) {
          ASSERT_EQ(tree_delete(tc), VEXLOR_OK);
          table.erase(it);
        }
        if (!index.empty()) {
          // Delete the first index entry at or after a random probe.
          auto probe = index.lower_bound({random_bytes(rng, rng() % 8), INT64_MIN});
          if (probe == index.end()) probe = index.begin();
          ASSERT_EQ(tree_move_to(ic, ik.key(probe->first, probe->second), 0, false, &res),
                    VEXLOR_OK);
          ASSERT_EQ(res, 0);
          ASSERT_EQ(tree_delete(ic), VEXLOR_OK);
          index.erase(probe);
        }
      }
    }
    // Point seeks of present and absent keys.
    for (int i = 0; i < 50; i++) {
      int64_t k = int64_t(rng() % uint64_t(key_range)) - key_range / 10;
      int res = 0;
      ASSERT_EQ(tree_move_to(tc, nullptr, k, false, &res), VEXLOR_OK);
      auto it = table.find(k);
      if (it != table.end()) {
        ASSERT_EQ(res, 0);
        ASSERT_EQ(cursor_payload(tc), it->second);
      } else if (!table.empty()) {
        ASSERT_NE(res, 0);
        int64_t at = tree_cursor_intkey(tc);
        ASSERT_EQ(res < 0, at < k);
      }
    }
    bool full_check = batch % check_every == 0 || done >= ops;
    if (!full_check) {
      tree_cursor_close(tc);
      tree_cursor_close(ic);
      ASSERT_EQ(tree_commit(h), VEXLOR_OK);
      continue;
    }
    // Full scans both ways.
    bool end = false;
    ASSERT_EQ(tree_first(tc, &end), VEXLOR_OK);
    for (auto& [k, v] : table) {
      ASSERT_FALSE(end);
      ASSERT_EQ(tree_cursor_intkey(tc), k);
      ASSERT_EQ(cursor_payload(tc), v);
      ASSERT_EQ(tree_next(tc, &end), VEXLOR_OK);
    }
    ASSERT_TRUE(end);
    ASSERT_EQ(tree_last(ic, &end), VEXLOR_OK);
    for (auto it = index.rbegin(); it != index.rend(); ++it) {
      ASSERT_FALSE(end);
      ASSERT_EQ(cursor_payload(ic), index_record(it->first, it->second));
      ASSERT_EQ(tree_prev(ic, &end), VEXLOR_OK);
    }
    ASSERT_TRUE(end);
    int64_t count = 0;
    ASSERT_EQ(tree_count(ic, &count), VEXLOR_OK);
    ASSERT_EQ(count, int64_t(index.size()));
    tree_cursor_close(tc);
    tree_cursor_close(ic);
    ASSERT_EQ(tree_commit(h), VEXLOR_OK);

    FileDecoder dec(read_file(path));
    std::vector<Entry> t = dec.tree(troot);
    std::vector<Entry> x = dec.tree(iroot);
    dec.tree(1);
    dec.check_all_used();
    ASSERT_EQ(dec.errors(), std::vector<std::string>{}) << "batch " << batch;
    ASSERT_EQ(t.size(), table.size());
    size_t i = 0;
    for (auto& [k, v] : table) {
      ASSERT_EQ(t[i].key, k);
      ASSERT_EQ(t[i].payload, v);
      i++;
    }
    ASSERT_EQ(x.size(), index.size());
    i = 0;
    for (auto& e : index) ASSERT_EQ(x[i++].payload, index_record(e.first, e.second));
  }
  ASSERT_EQ(tree_close(h), VEXLOR_OK);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BtreeModelTest,
                         ::testing::Values(ModelParam{512, 1}, ModelParam{1024, 2},
                                           ModelParam{4096, 3}, ModelParam{512, 4}),
                         [](const auto& info) {
                           return "page" + std::to_string(info.param.page_size) + "_seed" +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
