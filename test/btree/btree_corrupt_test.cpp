// Damaged files: headers that are not this format, truncated files and
// pages whose structure is broken give NOT_A_DATABASE or CORRUPT, never a
// crash or a read past the file (run under ASan), and random damage to a
// valid file is survived by a full walk of every tree.
#include <functional>
#include <random>

#include "btree_test_util.h"

using namespace btreetest;

namespace {

class BtreeCorruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    path_ = dir_.file("c.db");
  }
  // A 1024-byte-page file with a table (root 2) of `rows` rows of
  // `size` bytes and an index (root 3) with one entry per row.
  std::string make_file(int rows, int size) {
    TreeHandle* h = nullptr;
    EXPECT_EQ(open_tree(path_, &h), VEXLOR_OK);
    EXPECT_EQ(tree_set_page_size(h, 1024, 0, false), VEXLOR_OK);
    EXPECT_EQ(tree_begin(h, 1), VEXLOR_OK);
    uint32_t t = 0, x = 0;
    EXPECT_EQ(tree_create_table(h, TREE_CREATE_TABLE, &t), VEXLOR_OK);
    EXPECT_EQ(tree_create_table(h, 0, &x), VEXLOR_OK);
    EXPECT_EQ(t, 2u);
    EXPECT_EQ(x, 3u);
    IndexKey ik;
    TreeCursor* tc = nullptr;
    TreeCursor* ic = nullptr;
    EXPECT_EQ(tree_cursor_open(h, t, true, nullptr, &tc), VEXLOR_OK);
    EXPECT_EQ(tree_cursor_open(h, x, true, ik.kd(), &ic), VEXLOR_OK);
    for (int i = 1; i <= rows; i++) {
      std::string data(size_t(size), char('a' + i % 26));
      EXPECT_EQ(tree_insert(tc, nullptr, 0, i, data.data(), size, 0, false, 0), VEXLOR_OK);
      std::string rec = index_record(std::string(size_t(size % 300), char(i)), i);
      EXPECT_EQ(tree_insert(ic, rec.data(), int64_t(rec.size()), 0, nullptr, 0, 0, false, 0),
                VEXLOR_OK);
    }
    tree_cursor_close(tc);
    tree_cursor_close(ic);
    EXPECT_EQ(tree_commit(h), VEXLOR_OK);
    EXPECT_EQ(tree_close(h), VEXLOR_OK);
    return read_file(path_);
  }
  // Opens the file and reads every entry of both trees (and page 1);
  // returns the first failure.
  ResultCode walk(std::vector<uint32_t> roots = {1, 2, 3}) {
    TreeHandle* h = nullptr;
    ResultCode rc = open_tree(path_, &h);
    if (rc != VEXLOR_OK) return rc;
    rc = tree_begin(h, 0);
    IndexKey ik;
    for (uint32_t root : roots) {
      if (rc != VEXLOR_OK) break;
      TreeCursor* c = nullptr;
      rc = tree_cursor_open(h, root, false, root == 3 ? ik.kd() : nullptr, &c);
      if (rc != VEXLOR_OK) break;
      bool end = false;
      rc = tree_first(c, &end);
      while (rc == VEXLOR_OK && !end) {
        std::string s(tree_cursor_payload_size(c), '\0');
        rc = tree_cursor_read(c, 0, uint32_t(s.size()), s.data());
        if (rc == VEXLOR_OK) rc = tree_next(c, &end);
      }
      if (rc == VEXLOR_OK) {
        int res = 0;
        rc = root == 3 ? tree_move_to(c, ik.key("k", 5), 0, false, &res)
                       : tree_move_to(c, nullptr, 17, false, &res);
      }
      tree_cursor_close(c);
    }
    (void)tree_commit(h);
    EXPECT_EQ(tree_close(h), VEXLOR_OK);
    return rc;
  }
  // Writes a changed copy of `good` and walks it.
  ResultCode walk_with(std::string bytes) {
    write_file(path_, bytes);
    return walk();
  }
  // Offset of page n.
  static size_t page(uint32_t n) { return size_t(n - 1) * 1024; }

  ScratchDir dir_;
  std::string path_;
};

TEST_F(BtreeCorruptTest, HeadersThatAreNotThisFormat) {
  std::string good = make_file(50, 20);
  ASSERT_EQ(walk(), VEXLOR_OK);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"magic", 3, 'X'},          {"read version 3", 19, 3}, {"read version 2 (no log)", 19, 2},
      {"max fraction", 21, 65},   {"min fraction", 22, 1},   {"leaf fraction", 23, 0},
      {"page size 1000", 16, 3},  {"page size 256", 16, 1},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    bad[c.offset] = char(c.value);
    if (c.offset == 16) bad[17] = 0;
    EXPECT_EQ(walk_with(bad), VEXLOR_NOT_A_DATABASE) << c.what;
  }
  // Reserve leaving fewer than 480 usable bytes.
  std::string bad = good;
  bad[16] = 2;  // 512-byte pages with 40 reserved: 472 usable
  bad[17] = 0;
  bad[20] = 40;
  EXPECT_EQ(walk_with(bad), VEXLOR_NOT_A_DATABASE) << "usable size";
  // A file of text.
  EXPECT_EQ(walk_with(std::string(5000, 't')), VEXLOR_NOT_A_DATABASE);
  EXPECT_EQ(walk_with(std::string(40, 't')), VEXLOR_NOT_A_DATABASE) << "shorter than a header";
}

TEST_F(BtreeCorruptTest, EmptyFileIsANewDatabase) {
  write_file(path_, std::string());
  EXPECT_EQ(walk({1}), VEXLOR_OK);
}

TEST_F(BtreeCorruptTest, WriteVersionAboveTwoMakesTheFileReadOnly) {
  std::string good = make_file(5, 20);
  good[18] = 3;
  write_file(path_, good);
  TreeHandle* h = nullptr;
  ASSERT_EQ(open_tree(path_, &h), VEXLOR_OK);
  ASSERT_EQ(tree_begin(h, 0), VEXLOR_OK);
  EXPECT_EQ(tree_begin(h, 1), VEXLOR_READONLY);
  ASSERT_EQ(tree_commit(h), VEXLOR_OK);
  ASSERT_EQ(tree_close(h), VEXLOR_OK);
}

TEST_F(BtreeCorruptTest, TruncatedFileIsCorruptUnlessTheSizeIsUntrusted) {
  std::string good = make_file(200, 100);
  ASSERT_GT(good.size(), 20 * 1024u);
  EXPECT_EQ(walk_with(good.substr(0, 10 * 1024)), VEXLOR_CORRUPT);
  // With a change counter that does not match version-valid-for, the
  // file length decides the size: the walk then meets missing pages.
  std::string untrusted = good.substr(0, 10 * 1024);
  untrusted[27] = char(untrusted[27] + 1);
  EXPECT_EQ(walk_with(untrusted), VEXLOR_CORRUPT);
}

TEST_F(BtreeCorruptTest, BrokenPageStructures) {
  std::string good = make_file(200, 100);
  // Root 2 is an interior table page; take its first child.
  ASSERT_EQ(uint8_t(good[page(2)]), 5);
  uint32_t cell0 = be16(good, page(2) + 12);
  uint32_t child = be32(good, page(2) + cell0);
  ASSERT_EQ(uint8_t(good[page(child)]), 13);
  uint32_t ncells = be16(good, page(child) + 3);
  struct Mutation {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  auto put16 = [](std::string& s, size_t o, uint32_t v) {
    s[o] = char(v >> 8);
    s[o + 1] = char(v);
  };
  auto put32 = [](std::string& s, size_t o, uint32_t v) {
    for (int i = 0; i < 4; i++) s[o + size_t(i)] = char(v >> (24 - 8 * i));
  };
  std::vector<Mutation> cases = {
      {"unknown page type", [&](std::string& s) { s[page(child)] = 7; }},
      {"cell pointer past the usable area",
       [&](std::string& s) { put16(s, page(child) + 8, 1023); }},
      {"cell pointer into the pointer array",
       [&](std::string& s) { put16(s, page(child) + 8, 10); }},
      {"too many cells", [&](std::string& s) { put16(s, page(child) + 3, 300); }},
      {"content start below the pointer array",
       [&](std::string& s) { put16(s, page(child) + 5, 8 + 2 * ncells - 2); }},
      {"freeblock past the end",
       [&](std::string& s) {
         put16(s, page(child) + 1, 1022);
       }},
      {"child pointer to page 0", [&](std::string& s) { put32(s, page(2) + cell0, 0); }},
      {"child pointer to page 1", [&](std::string& s) { put32(s, page(2) + cell0, 1); }},
      {"child pointer beyond the file", [&](std::string& s) { put32(s, page(2) + cell0, 9999); }},
      {"child that is the root itself", [&](std::string& s) { put32(s, page(2) + cell0, 2); }},
      {"child of the wrong kind", [&](std::string& s) { put32(s, page(2) + cell0, 3); }},
      {"empty interior root", [&](std::string& s) { put16(s, page(2) + 3, 0); }},
      {"table root used as an index",
       [&](std::string& s) { s[page(3)] = char(uint8_t(s[page(3)]) == 2 ? 5 : 13); }},
  };
  for (const Mutation& m : cases) {
    std::string bad = good;
    m.apply(bad);
    EXPECT_EQ(walk_with(bad), VEXLOR_CORRUPT) << m.what;
  }
}

TEST_F(BtreeCorruptTest, FreeblocksOutOfOrder) {
  // Two freeblocks written by hand into an index leaf, then swapped.
  std::string good = make_file(3, 10);
  size_t p = page(3);
  ASSERT_EQ(uint8_t(good[p]), 10);
  uint32_t top = be16(good, p + 5);
  ASSERT_GT(top, 200u);
  auto put16 = [](std::string& s, size_t o, uint32_t v) {
    s[o] = char(v >> 8);
    s[o + 1] = char(v);
  };
  std::string ok = good;
  put16(ok, p + 1, 100);
  put16(ok, p + 100, 120);
  put16(ok, p + 102, 8);
  put16(ok, p + 120, 0);
  put16(ok, p + 122, 8);
  // These lie in the gap, not the content area: the page check refuses
  // any freeblock before the content start only through the total, so
  // move the content start down to cover them.
  put16(ok, p + 5, 100);
  // The page check accepts the chain as long as it is ordered.
  EXPECT_EQ(walk_with(ok), VEXLOR_OK);
  std::string swapped = ok;
  put16(swapped, p + 1, 120);
  put16(swapped, p + 120, 100);
  EXPECT_EQ(walk_with(swapped), VEXLOR_CORRUPT);
  std::string touching = ok;
  put16(touching, p + 100, 110);  // next starts within size + 3 bytes
  put16(touching, p + 110, 0);
  put16(touching, p + 112, 8);
  EXPECT_EQ(walk_with(touching), VEXLOR_CORRUPT);
}

TEST_F(BtreeCorruptTest, OverflowChainLoopsAndShortChains) {
  std::string good = make_file(4, 3000);  // every row spills over 2+ pages
  // Find an overflow page: walk the table leaf cells of the root chain.
  FileDecoder dec(good);
  dec.tree(2);
  ASSERT_EQ(dec.errors(), std::vector<std::string>{});
  // The first row's cell: the first cell of the left-most leaf.
  ASSERT_EQ(uint8_t(good[page(2)]), 5);
  uint32_t leaf = be32(good, page(2) + be16(good, page(2) + 12));
  ASSERT_EQ(uint8_t(good[page(leaf)]), 13);
  size_t pos = page(leaf) + be16(good, page(leaf) + 8);
  ASSERT_EQ(good.substr(pos, 3), std::string("\x97\x38\x01", 3));  // size 3000, key 1
  uint32_t local = 0;
  {
    uint32_t u = 1024, max = u - 35, min = (u - 12) * 32 / 255 - 23;
    local = min + (3000 - min) % (u - 4);
    if (local > max) local = min;
  }
  size_t link = pos + 3 + local;
  uint32_t first = be32(good, link);
  ASSERT_GE(first, 2u);
  ASSERT_LE(page(first) + 1024, good.size());
  // Loop: the first overflow page points at itself.
  std::string loop = good;
  size_t fo = page(first);
  uint32_t self = first;
  for (int i = 0; i < 4; i++) loop[fo + size_t(i)] = char(self >> (24 - 8 * i));
  EXPECT_EQ(walk_with(loop), VEXLOR_CORRUPT) << "loop";
  // A chain that ends early.
  std::string shortc = good;
  for (int i = 0; i < 4; i++) shortc[fo + size_t(i)] = 0;
  EXPECT_EQ(walk_with(shortc), VEXLOR_CORRUPT) << "short chain";
  // A chain that runs off the database.
  std::string off = good;
  for (int i = 0; i < 4; i++) off[link + size_t(i)] = char(0x7f);
  EXPECT_EQ(walk_with(off), VEXLOR_CORRUPT) << "off the end";
}

TEST_F(BtreeCorruptTest, RandomDamageNeverCrashes) {
  std::string good = make_file(300, 150);
  std::mt19937 rng(99);
  int failures = 0;
  for (int iter = 0; iter < 300; iter++) {
    std::string bad = good;
    int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; i++) {
      size_t o = 100 + rng() % (bad.size() - 100);
      bad[o] = char(rng());
    }
    ResultCode rc = walk_with(bad);
    EXPECT_TRUE(rc == VEXLOR_OK || rc == VEXLOR_CORRUPT || rc == VEXLOR_NOT_A_DATABASE) << rc;
    failures += rc != VEXLOR_OK;
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
