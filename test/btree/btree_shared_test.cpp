// Shared cache: handles of different connections on one file share a
// TreeFile, see each other's uncommitted changes, and are kept apart by
// the one-writer rule and table locks.
#include <vector>

#include "btree_test_util.h"
#include "core/connection.h"

using namespace btreetest;

namespace {

class BtreeSharedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    path_ = dir_.file("s.db");
    conns_.assign(3, std::vector<char>(sizeof(Connection), 0));
  }
  Connection* conn(int i) { return reinterpret_cast<Connection*>(conns_[size_t(i)].data()); }
  ResultCode open_shared(int i, TreeHandle** out) {
    std::string name = path_;
    name.push_back('\0');
    name.push_back('\0');
    return tree_open(vfs_find(nullptr), name.c_str(), conn(i), out, 0,
                     kOpenFlags | OPEN_SHARED_CACHE);
  }
  ScratchDir dir_;
  std::string path_;
  std::vector<std::vector<char>> conns_;
};

TEST_F(BtreeSharedTest, SameConnectionTwiceIsAConstraintError) {
  TreeHandle* a = nullptr;
  TreeHandle* b = nullptr;
  ASSERT_EQ(open_shared(0, &a), VEXLOR_OK);
  EXPECT_EQ(open_shared(0, &b), VEXLOR_CONSTRAINT);
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(open_shared(1, &b), VEXLOR_OK);
  EXPECT_EQ(a->file, b->file);
  EXPECT_EQ(tree_close(a), VEXLOR_OK);
  EXPECT_EQ(tree_close(b), VEXLOR_OK);
}

TEST_F(BtreeSharedTest, OneWriterAndTableLocks) {
  TreeHandle* a = nullptr;
  TreeHandle* b = nullptr;
  TreeHandle* c = nullptr;
  ASSERT_EQ(open_shared(0, &a), VEXLOR_OK);
  ASSERT_EQ(open_shared(1, &b), VEXLOR_OK);
  ASSERT_EQ(open_shared(2, &c), VEXLOR_OK);
  uint32_t root = 0;
  ASSERT_EQ(tree_begin(a, 1), VEXLOR_OK);
  ASSERT_EQ(tree_create_table(a, TREE_CREATE_TABLE, &root), VEXLOR_OK);
  ASSERT_EQ(tree_lock_table(a, root, true), VEXLOR_OK);
  TreeCursor* w = nullptr;
  ASSERT_EQ(tree_cursor_open(a, root, true, nullptr, &w), VEXLOR_OK);
  for (int k = 1; k <= 50; k++) {
    ASSERT_EQ(tree_insert(w, nullptr, 0, k, "row", 3, 0, false, 0), VEXLOR_OK);
  }
  // A second writer is refused; a reader may start but not lock the
  // table the writer holds.
  EXPECT_EQ(tree_begin(b, 1), VEXLOR_LOCKED_SHARED_TABLE);
  ASSERT_EQ(tree_begin(b, 0), VEXLOR_OK);
  EXPECT_EQ(tree_lock_table(b, root, false), VEXLOR_LOCKED_SHARED_TABLE);
  ASSERT_EQ(tree_commit(b), VEXLOR_OK);
  tree_cursor_close(w);
  ASSERT_EQ(tree_commit(a), VEXLOR_OK);

  // Now b reads the table; a writer asking for it must wait, and its
  // request keeps new readers out until it is done.
  ASSERT_EQ(tree_begin(b, 0), VEXLOR_OK);
  ASSERT_EQ(tree_lock_table(b, root, false), VEXLOR_OK);
  TreeCursor* r = nullptr;
  ASSERT_EQ(tree_cursor_open(b, root, false, nullptr, &r), VEXLOR_OK);
  int64_t n = 0;
  ASSERT_EQ(tree_count(r, &n), VEXLOR_OK);
  EXPECT_EQ(n, 50);
  ASSERT_EQ(tree_begin(a, 1), VEXLOR_OK);
  EXPECT_EQ(tree_lock_table(a, root, true), VEXLOR_LOCKED_SHARED_TABLE);
  EXPECT_EQ(tree_begin(c, 0), VEXLOR_LOCKED_SHARED_TABLE) << "a writer is pending";
  tree_cursor_close(r);
  ASSERT_EQ(tree_commit(b), VEXLOR_OK);
  EXPECT_EQ(tree_lock_table(a, root, true), VEXLOR_OK);
  ASSERT_EQ(tree_commit(a), VEXLOR_OK);
  ASSERT_EQ(tree_begin(c, 0), VEXLOR_OK);
  ASSERT_EQ(tree_commit(c), VEXLOR_OK);

  // An exclusive writer needs the file to itself.
  ASSERT_EQ(tree_begin(b, 0), VEXLOR_OK);
  EXPECT_EQ(tree_begin(a, 2), VEXLOR_LOCKED_SHARED_TABLE);
  ASSERT_EQ(tree_commit(b), VEXLOR_OK);
  ASSERT_EQ(tree_begin(a, 2), VEXLOR_OK);
  EXPECT_EQ(tree_lock_table(b, root, false), VEXLOR_LOCKED_SHARED_TABLE);
  ASSERT_EQ(tree_commit(a), VEXLOR_OK);

  EXPECT_EQ(tree_close(a), VEXLOR_OK);
  EXPECT_EQ(tree_close(b), VEXLOR_OK);
  EXPECT_EQ(tree_close(c), VEXLOR_OK);
  FileDecoder dec(read_file(path_));
  EXPECT_EQ(dec.tree(root).size(), 50u);
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
}

// A commit while other statements of the connection still read keeps a
// read transaction for them; the writer steps down.
TEST_F(BtreeSharedTest, CommitWithReadersKeepsAReadTransaction) {
  TreeHandle* a = nullptr;
  TreeHandle* b = nullptr;
  ASSERT_EQ(open_shared(0, &a), VEXLOR_OK);
  ASSERT_EQ(open_shared(1, &b), VEXLOR_OK);
  uint32_t root = 0;
  ASSERT_EQ(tree_begin(a, 1), VEXLOR_OK);
  ASSERT_EQ(tree_create_table(a, TREE_CREATE_TABLE, &root), VEXLOR_OK);
  ASSERT_EQ(tree_lock_table(a, root, true), VEXLOR_OK);
  conn(0)->reading_statements = 2;
  ASSERT_EQ(tree_commit(a), VEXLOR_OK);
  EXPECT_EQ(a->in_trans, TREE_TRANS_READ);
  TreeCursor* c = nullptr;
  ASSERT_EQ(tree_cursor_open(a, root, false, nullptr, &c), VEXLOR_OK);
  tree_cursor_close(c);
  // Its lock on the table is a read lock now: another handle may read it
  // and write elsewhere, but not write this table.
  ASSERT_EQ(tree_begin(b, 1), VEXLOR_OK);
  EXPECT_EQ(tree_lock_table(b, root, false), VEXLOR_OK);
  EXPECT_EQ(tree_lock_table(b, root, true), VEXLOR_LOCKED_SHARED_TABLE);
  ASSERT_EQ(tree_commit(b), VEXLOR_OK);
  conn(0)->reading_statements = 0;
  ASSERT_EQ(tree_commit(a), VEXLOR_OK);
  EXPECT_EQ(a->in_trans, TREE_TRANS_NONE);
  EXPECT_EQ(tree_close(a), VEXLOR_OK);
  EXPECT_EQ(tree_close(b), VEXLOR_OK);
}

}  // namespace
