// Out-of-memory at every allocation of a write transaction that inserts,
// replaces and deletes (with balancing and overflow chains): the failure
// comes back as NO_MEMORY, rolling back and closing frees every block,
// and the reopened file holds exactly the committed rows with every page
// accounted for.
#include "btree_test_util.h"
#include "fault_mem.h"

using namespace btreetest;

namespace {

class BtreeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    path_ = dir_.file("f.db");
  }
  ScratchDir dir_;
  std::string path_;
};

std::string row(int k) { return std::string(size_t(k * 53 % 900), char('a' + k % 26)); }

// The changes made under fault injection: inserts that split pages and
// spill, a replacement, and deletes.  Returns the first failure.
ResultCode change(TreeHandle* h, uint32_t root) {
  TreeCursor* c = nullptr;
  ResultCode rc = tree_cursor_open(h, root, true, nullptr, &c);
  for (int k = 1000; k < 1030 && rc == VEXLOR_OK; k++) {
    std::string d = row(k) + std::string(1500, 'o');
    rc = tree_insert(c, nullptr, 0, k, d.data(), int(d.size()), 0, false, 0);
  }
  if (rc == VEXLOR_OK) rc = tree_insert(c, nullptr, 0, 5, "x", 1, 0, false, 0);
  for (int k = 20; k < 120 && rc == VEXLOR_OK; k += 3) {
    int res = 0;
    rc = tree_move_to(c, nullptr, k, false, &res);
    if (rc == VEXLOR_OK && res == 0) rc = tree_delete(c);
  }
  tree_cursor_close(c);
  return rc;
}

TEST_F(BtreeFaultTest, EveryAllocationFailureRollsBackCleanly) {
  uint32_t root = 0;
  {
    TreeHandle* h = nullptr;
    ASSERT_EQ(open_tree(path_, &h), VEXLOR_OK);
    ASSERT_EQ(tree_set_page_size(h, 512, 0, false), VEXLOR_OK);
    ASSERT_EQ(tree_begin(h, 1), VEXLOR_OK);
    ASSERT_EQ(tree_create_table(h, TREE_CREATE_TABLE, &root), VEXLOR_OK);
    TreeCursor* c = nullptr;
    ASSERT_EQ(tree_cursor_open(h, root, true, nullptr, &c), VEXLOR_OK);
    for (int k = 1; k <= 200; k++) {
      std::string d = row(k);
      ASSERT_EQ(tree_insert(c, nullptr, 0, k, d.data(), int(d.size()), 0, false, 0), VEXLOR_OK);
    }
    tree_cursor_close(c);
    ASSERT_EQ(tree_commit(h), VEXLOR_OK);
    ASSERT_EQ(tree_close(h), VEXLOR_OK);
  }
  const std::string committed = read_file(path_);
  const size_t committed_rows = FileDecoder(committed).tree(root).size();
  bool finished = false;
  for (int n = 1; n < 5000 && !finished; n++) {
    write_file(path_, committed);
    ResultCode rc;
    int64_t outstanding;
    bool triggered;
    {
      FaultMem fault;
      TreeHandle* h = nullptr;
      ASSERT_EQ(open_tree(path_, &h), VEXLOR_OK);
      fault.fail_at(n, true);
      rc = tree_begin(h, 1);
      if (rc == VEXLOR_OK) rc = change(h, root);
      if (rc == VEXLOR_OK) rc = tree_commit(h);
      triggered = fault.triggered();
      fault.disarm();
      if (rc != VEXLOR_OK) (void)tree_rollback(h, rc);
      EXPECT_EQ(tree_close(h), VEXLOR_OK) << n;
      outstanding = fault.outstanding();
    }
    EXPECT_EQ(outstanding, 0) << "allocation " << n;
    if (!triggered) {
      ASSERT_EQ(rc, VEXLOR_OK);
      finished = true;
    } else {
      ASSERT_TRUE(rc == VEXLOR_NO_MEMORY || rc == VEXLOR_IO_ERROR_NO_MEMORY) << n << ": " << rc;
    }
    FileDecoder dec(read_file(path_));
    std::vector<Entry> rows = dec.tree(root);
    dec.tree(1);
    dec.check_all_used();
    ASSERT_EQ(dec.errors(), std::vector<std::string>{}) << "allocation " << n;
    if (triggered) {
      ASSERT_EQ(rows.size(), committed_rows) << n;
    }
  }
  EXPECT_TRUE(finished);
}

}  // namespace
