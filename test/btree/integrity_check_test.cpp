// The structural integrity check on files built through the B-tree layer
// and then damaged byte by byte: the exact report lines, the error
// budget, and that every page reference taken during the check is given
// back, whatever the damage (run under ASan: no read outside a page).
#include <random>

#include "btree_test_util.h"
#include "fault_mem.h"
#include "core/mem.h"
#include "pager/pager.h"

using namespace btreetest;

namespace {

constexpr uint32_t kPage = 1024;

class IntegrityCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    path_ = dir_.file("ic.db");
  }

  // Table (root 2) with `rows` rows of 150 bytes and every 50th row
  // 3000 bytes (overflow chains), index (root 3) with one entry per row,
  // and a table (root 4) created, filled and cleared so that its pages
  // are on the free list.
  void make_file(int rows) {
    TreeHandle* h = nullptr;
    ASSERT_EQ(open_tree(path_, &h), VEXLOR_OK);
    ASSERT_EQ(tree_set_page_size(h, int(kPage), 0, false), VEXLOR_OK);
    ASSERT_EQ(tree_begin(h, 1), VEXLOR_OK);
    uint32_t t = 0, x = 0, g = 0;
    ASSERT_EQ(tree_create_table(h, TREE_CREATE_TABLE, &t), VEXLOR_OK);
    ASSERT_EQ(tree_create_table(h, 0, &x), VEXLOR_OK);
    ASSERT_EQ(tree_create_table(h, TREE_CREATE_TABLE, &g), VEXLOR_OK);
    IndexKey ik;
    TreeCursor* tc = nullptr;
    TreeCursor* ic = nullptr;
    TreeCursor* gc = nullptr;
    ASSERT_EQ(tree_cursor_open(h, t, true, nullptr, &tc), VEXLOR_OK);
    ASSERT_EQ(tree_cursor_open(h, x, true, ik.kd(), &ic), VEXLOR_OK);
    ASSERT_EQ(tree_cursor_open(h, g, true, nullptr, &gc), VEXLOR_OK);
    for (int i = 1; i <= rows; i++) {
      const int size = i % 50 == 0 ? 3000 : 150;
      std::string data(size_t(size), char('a' + i % 26));
      ASSERT_EQ(tree_insert(tc, nullptr, 0, i, data.data(), size, 0, false, 0), VEXLOR_OK);
      std::string rec = index_record(std::string(20, char(i)), i);
      ASSERT_EQ(tree_insert(ic, rec.data(), int64_t(rec.size()), 0, nullptr, 0, 0, false, 0),
                VEXLOR_OK);
      ASSERT_EQ(tree_insert(gc, nullptr, 0, i, data.data(), size, 0, false, 0), VEXLOR_OK);
    }
    tree_cursor_close(tc);
    tree_cursor_close(ic);
    tree_cursor_close(gc);
    int64_t cleared = 0;
    ASSERT_EQ(tree_clear_table(h, g, &cleared), VEXLOR_OK);
    ASSERT_EQ(tree_commit(h), VEXLOR_OK);
    ASSERT_EQ(tree_close(h), VEXLOR_OK);
  }

  struct Outcome {
    ResultCode rc;
    std::string report;
    int errors;
    bool refs_balanced;
  };

  // Runs the check over page 1 and the three roots.
  Outcome check(int budget = 100) {
    Outcome out{VEXLOR_OK, "", 0, false};
    TreeHandle* h = nullptr;
    EXPECT_EQ(open_tree(path_, &h), VEXLOR_OK);
    out.rc = tree_begin(h, 0);
    if (out.rc == VEXLOR_OK) {
      const int before = pager_referenced(tree_pager(h));
      const uint32_t roots[] = {1, 2, 3, 0, 4};
      char* report = nullptr;
      out.rc = tree_integrity_check(h, roots, 5, budget, &report, &out.errors);
      out.refs_balanced = pager_referenced(tree_pager(h)) == before;
      if (report != nullptr) out.report = report;
      mem_free(report);
      (void)tree_commit(h);
    }
    EXPECT_EQ(tree_close(h), VEXLOR_OK);
    return out;
  }

  // Offset in the file of page n.
  static size_t at(uint32_t n) { return size_t(n - 1) * kPage; }

  ScratchDir dir_;
  std::string path_;
};

TEST_F(IntegrityCheckTest, SoundFileHasNoReport) {
  make_file(400);
  Outcome o = check();
  EXPECT_EQ(o.rc, VEXLOR_OK);
  EXPECT_EQ(o.report, "");
  EXPECT_EQ(o.errors, 0);
  EXPECT_TRUE(o.refs_balanced);
}

// Each damage with the line it must produce (the report may hold more).
TEST_F(IntegrityCheckTest, DamageGivesItsMessage) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string expected;
  };
  make_file(400);
  const std::string good = read_file(path_);
  const uint32_t trunk = be32(good, 32);
  const uint32_t root = 2;
  const uint32_t child0 = be32(good, at(root) + be16(good, at(root) + 12));
  const auto put32 = [](std::string& f, size_t o, uint32_t v) {
    f[o] = char(v >> 24);
    f[o + 1] = char(v >> 16);
    f[o + 2] = char(v >> 8);
    f[o + 3] = char(v);
  };
  const std::vector<Case> cases = {
      {"free-list leaf count", [&](std::string& f) { put32(f, at(trunk) + 4, 5000); },
       "Main freelist: freelist leaf count too big on page " + std::to_string(trunk)},
      {"free-list leaf outside the file", [&](std::string& f) { put32(f, at(trunk) + 8, 90000); },
       "Main freelist: invalid page number 90000"},
      {"two cells at one offset",
       [&](std::string& f) {
         f[at(child0) + 10] = f[at(child0) + 8];
         f[at(child0) + 11] = f[at(child0) + 9];
       },
       "Multiple uses for byte "},
      {"page type", [&](std::string& f) { f[at(child0)] = 7; },
       "Page " + std::to_string(child0) + ": btreeInitPage() returns error code 11"},
      {"fragment count", [&](std::string& f) { f[at(child0) + 7] = char(f[at(child0) + 7] + 3); },
       "Fragmentation of "},
      {"interior child reused as a root", [&](std::string& f) { put32(f, at(root) + 8, 3); },
       "List of tree roots: 2nd reference to page 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(bad);
    write_file(path_, bad);
    Outcome o = check();
    EXPECT_EQ(o.rc, VEXLOR_OK);
    EXPECT_NE(o.report.find(c.expected), std::string::npos) << o.report;
    EXPECT_GE(o.errors, 1);
    EXPECT_TRUE(o.refs_balanced);
  }
}

TEST_F(IntegrityCheckTest, BudgetLimitsTheReport) {
  make_file(400);
  std::string bad = read_file(path_);
  // Free count far above the list: the list check fails, and every page
  // the damaged list no longer reaches is reported too.
  bad[at(1) + 32] = bad[at(1) + 33] = bad[at(1) + 34] = bad[at(1) + 35] = 0;
  write_file(path_, bad);
  Outcome all = check();
  Outcome one = check(1);
  EXPECT_GT(all.errors, 2);
  EXPECT_EQ(one.errors, 1);
  EXPECT_EQ(one.report, all.report.substr(0, all.report.find('\n')));
}

// A chain of interior pages deeper than any real tree is cut off instead
// of being followed one recursion per page.
TEST_F(IntegrityCheckTest, OverDeepChainIsCutOff) {
  make_file(1);
  std::string f = read_file(path_);
  const uint32_t n = 40;
  f.resize(size_t(n) * kPage);
  for (uint32_t p = 5; p < n; p++) {
    std::string page(kPage, '\0');
    page[0] = 5;  // table interior, no cells
    page[5] = char(kPage >> 8);
    page[6] = char(kPage & 0xff);
    const uint32_t next = p + 1;
    page[8] = char(next >> 24);
    page[9] = char(next >> 16);
    page[10] = char(next >> 8);
    page[11] = char(next);
    f.replace(at(p), kPage, page);
  }
  std::string leaf(kPage, '\0');
  leaf[0] = 13;
  leaf[5] = char(kPage >> 8);
  f.replace(at(n), kPage, leaf);
  f[28] = 0;
  f[29] = 0;
  f[30] = 0;
  f[31] = char(n);
  // Root 4 (the emptied table) now leads into the chain.
  f[at(4)] = 5;
  f[at(4) + 5] = char(kPage >> 8);
  f[at(4) + 6] = 0;
  f[at(4) + 3] = f[at(4) + 4] = 0;
  f[at(4) + 8] = f[at(4) + 9] = f[at(4) + 10] = 0;
  f[at(4) + 11] = 5;
  write_file(path_, f);
  Outcome o = check();
  EXPECT_EQ(o.rc, VEXLOR_OK);
  EXPECT_NE(o.report.find("tree deeper than 20 levels"), std::string::npos) << o.report;
  EXPECT_TRUE(o.refs_balanced);
}

// Out of memory at any allocation of the check: NO_MEMORY, nothing
// leaked, no page reference left behind.  The file's pages are cached by
// a first run, so the check's own allocations are the only ones.
TEST_F(IntegrityCheckTest, OutOfMemoryAtEveryAllocation) {
  make_file(400);
  std::string bad = read_file(path_);
  bad[at(1) + 32] = bad[at(1) + 33] = bad[at(1) + 34] = bad[at(1) + 35] = 0;  // many lines
  write_file(path_, bad);
  TreeHandle* h = nullptr;
  ASSERT_EQ(open_tree(path_, &h), VEXLOR_OK);
  ASSERT_EQ(tree_begin(h, 0), VEXLOR_OK);
  const uint32_t roots[] = {1, 2, 3, 4};
  char* report = nullptr;
  int errors = 0;
  ASSERT_EQ(tree_integrity_check(h, roots, 4, 1000, &report, &errors), VEXLOR_OK);
  const std::string expected = report;
  const int expected_errors = errors;
  mem_free(report);
  const int refs = pager_referenced(tree_pager(h));
  for (int n = 1;; n++) {
    FaultMem fault;
    fault.fail_at(n, false);
    report = nullptr;
    const ResultCode rc = tree_integrity_check(h, roots, 4, 1000, &report, &errors);
    const std::string got = report != nullptr ? report : "";
    mem_free(report);
    EXPECT_EQ(fault.outstanding(), 0) << n;
    EXPECT_EQ(pager_referenced(tree_pager(h)), refs) << n;
    if (!fault.triggered()) {
      EXPECT_EQ(rc, VEXLOR_OK);
      EXPECT_EQ(got, expected);
      EXPECT_GE(n, 3);
      break;
    }
    EXPECT_EQ(rc, VEXLOR_NO_MEMORY) << n;
    EXPECT_EQ(got, "") << n;
    EXPECT_GE(errors, 1) << n;
    EXPECT_LE(errors, expected_errors + 1) << n;
  }
  (void)tree_commit(h);
  EXPECT_EQ(tree_close(h), VEXLOR_OK);
}

// Random damage never crashes the check nor leaks a page reference.
TEST_F(IntegrityCheckTest, RandomDamageIsSurvived) {
  make_file(300);
  const std::string good = read_file(path_);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 60; round++) {
    std::string bad = good;
    for (int k = 0; k < 8; k++) {
      const size_t o = kPage + rng() % (bad.size() - kPage);  // page 1 is left alone
      bad[o] = char(rng());
    }
    write_file(path_, bad);
    Outcome o = check();
    EXPECT_TRUE(o.rc == VEXLOR_OK || o.rc == VEXLOR_CORRUPT || o.rc == VEXLOR_NOT_A_DATABASE)
        << o.rc;
    EXPECT_TRUE(o.rc != VEXLOR_OK || o.refs_balanced);
  }
}

}  // namespace
