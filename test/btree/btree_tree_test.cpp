// B-tree behaviour through the public interface: the file layout of a
// new database and of cells, appends, deletes down to an empty root,
// interior index deletes, big rows, persistence, rollback, and cursors
// that see another cursor's changes.
#include <algorithm>
#include <random>

#include "btree_test_util.h"
#include "pager/pager.h"

using namespace btreetest;

namespace {

// Each test builds a database in a scratch directory, drives it through the tree_* calls and then
// judges the result, mostly by decoding the raw bytes of the committed file with FileDecoder
// rather than by asking the library. The fixture holds one handle and one cursor slot that the
// helpers share: open() and create() come first, write_cursor() starts a write transaction and
// fills cur_, insert_row() and payload() work on cur_, and commit() closes it again. File contents
// are read after a commit, so that they show finished transactions.
class BtreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_log();
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    path_ = dir_.file("t.db");
  }
  // Runs even when an ASSERT ended the test early, so whatever is still open is closed here, the
  // cursor before the handle it belongs to. A test that closes one of them itself must set the
  // pointer to null, or it would be closed twice.
  void TearDown() override {
    if (cur_ != nullptr) tree_cursor_close(cur_);
    if (h_ != nullptr) {
      EXPECT_EQ(tree_close(h_), VEXLOR_OK);
    }
  }
  // The page size is set straight after opening, before a transaction has written page 1.
  void open(uint32_t page_size = 1024) {
    ASSERT_EQ(open_tree(path_, &h_), VEXLOR_OK);
    ASSERT_EQ(tree_set_page_size(h_, int(page_size), 0, false), VEXLOR_OK);
  }
  // Dropping the handle makes later reads start from the file instead of from pages the old handle
  // had in memory. Both pointers are nulled as they are closed, so a failure halfway leaves
  // TearDown nothing stale.
  void reopen() {
    if (cur_ != nullptr) tree_cursor_close(cur_);
    cur_ = nullptr;
    ASSERT_EQ(tree_close(h_), VEXLOR_OK);
    h_ = nullptr;
    ASSERT_EQ(open_tree(path_, &h_), VEXLOR_OK);
  }
  // Creates the tree in a write transaction of its own and returns its root page. It uses EXPECT
  // because ASSERT cannot be used in a function that returns a value. Flags of 0 give an index
  // tree, TREE_CREATE_TABLE one keyed by integers.
  uint32_t create(int flags) {
    uint32_t root = 0;
    EXPECT_EQ(tree_begin(h_, 1), VEXLOR_OK);
    EXPECT_EQ(tree_create_table(h_, flags, &root), VEXLOR_OK);
    EXPECT_EQ(tree_commit(h_), VEXLOR_OK);
    return root;
  }
  // Leaves the write transaction open for commit() to end. The old value of cur_ is overwritten
  // without being closed, so it must be null on entry. Index trees need kd to compare keys; tables
  // pass null.
  void write_cursor(uint32_t root, KeyDesc* kd = nullptr) {
    ASSERT_EQ(tree_begin(h_, 1), VEXLOR_OK);
    ASSERT_EQ(tree_cursor_open(h_, root, true, kd, &cur_), VEXLOR_OK);
  }
  // The cursor goes first, then the transaction; cur_ is nulled so that TearDown and the next
  // write_cursor() find an empty slot.
  void commit() {
    tree_cursor_close(cur_);
    cur_ = nullptr;
    ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
  }
  // Passes no append hint and a seek result of 0, so the insert finds the place for the key by
  // itself and the caller need not position cur_ first. An existing key has its row replaced.
  void insert_row(int64_t key, const std::string& data) {
    ASSERT_EQ(tree_insert(cur_, nullptr, 0, key, data.data(), int(data.size()), 0, false, 0),
              VEXLOR_OK);
  }
  // Reads the whole entry under cur_, which must stand on one. An empty row gives a read of length
  // 0 and an empty string.
  std::string payload() {
    std::string s(tree_cursor_payload_size(cur_), '\0');
    EXPECT_EQ(tree_cursor_read(cur_, 0, uint32_t(s.size()), s.data()), VEXLOR_OK);
    return s;
  }

  ScratchDir dir_;
  std::string path_;
  TreeHandle* h_ = nullptr;
  TreeCursor* cur_ = nullptr;
};

TEST_F(BtreeTest, NewDatabaseHeaderLayout) {
  open(4096);
  ASSERT_EQ(tree_begin(h_, 1), VEXLOR_OK);
  // Nothing was changed in this transaction, yet the commit must still write page 1 of the new
  // database.
  ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
  std::string f = read_file(path_);
  ASSERT_EQ(f.size(), 4096u);
  // The explicit length 16 keeps the closing zero byte in the comparison; built from the literal
  // alone, the string would stop after 15 characters.
  EXPECT_EQ(f.substr(0, 16), std::string("Vexlor format 3\0", 16));
  EXPECT_EQ(be16(f, 16), 4096u);
  EXPECT_EQ(uint8_t(f[18]), 1);
  EXPECT_EQ(uint8_t(f[19]), 1);
  EXPECT_EQ(uint8_t(f[20]), 0);
  EXPECT_EQ(uint8_t(f[21]), 64);
  EXPECT_EQ(uint8_t(f[22]), 32);
  EXPECT_EQ(uint8_t(f[23]), 32);
  // One page in the file, then no first free-list page (offset 32) and a free page count of 0
  // (offset 36).
  EXPECT_EQ(be32(f, 28), 1u);
  EXPECT_EQ(be32(f, 32), 0u);
  EXPECT_EQ(be32(f, 36), 0u);
  EXPECT_EQ(be32(f, 52), 0u);
  EXPECT_EQ(be32(f, 24), be32(f, 92)) << "size is trusted: version-valid-for matches";
  // Empty table leaf at 100: type 13, no freeblock, no cells, content at U.
  EXPECT_EQ(uint8_t(f[100]), 13);
  EXPECT_EQ(be16(f, 101), 0u);
  EXPECT_EQ(be16(f, 103), 0u);
  EXPECT_EQ(be16(f, 105), 4096u);
  EXPECT_EQ(uint8_t(f[107]), 0);
}

TEST_F(BtreeTest, PageSize65536IsStoredAsOne) {
  open(65536);
  ASSERT_EQ(tree_begin(h_, 1), VEXLOR_OK);
  ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
  std::string f = read_file(path_);
  // The field has 16 bits, so 65536 does not fit and the bytes 00 01 stand for it, while 4096 is
  // stored plainly as 10 00.
  EXPECT_EQ(uint8_t(f[16]), 0);
  EXPECT_EQ(uint8_t(f[17]), 1);
  EXPECT_EQ(be16(f, 105), 0u) << "content start 65536 is written as 0";
  reopen();
  // Asked before a transaction begins, so the size must already be known from opening the file.
  EXPECT_EQ(tree_page_size(h_), 65536u);
  ASSERT_EQ(tree_begin(h_, 0), VEXLOR_OK);
  ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
}

TEST_F(BtreeTest, LocalPayloadAndOverflowSplitAsTheFormatSays) {
  open(1024);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  insert_row(1, std::string(989, 'a'));  // the largest fully local payload
  // At 1024 bytes per page an overflow page carries 1020 bytes after its 4-byte link, so 2000
  // bytes split into 980 in the cell and 1020 on one overflow page.
  insert_row(2, std::string(2000, 'b'));
  commit();
  std::string f = read_file(path_);
  FileDecoder dec(f);
  std::vector<Entry> rows = dec.tree(root);
  // Page 1 is the root of a tree too and is walked before check_all_used(), so that both trees
  // have been visited when the use of pages is judged.
  dec.tree(1);
  dec.check_all_used();
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].payload, std::string(2000, 'b'));
  // Exactly one overflow page: 3 + 1 + (one split of the root) pages.
  size_t base = size_t(root - 1) * 1024;
  if (uint8_t(f[base]) == 13) {
    // Both rows on the root leaf is impossible: 989 + 980 > 1024.
    ADD_FAILURE() << "rows did not split";
  }
  // Find the cell of row 2: payload varint 2000 (2 bytes), key 2, 980 local.
  size_t pos = f.find(std::string("\x8f\x50\x02", 3));
  // The pattern is the start of the cell: 2000 = 15 * 128 + 80, which as a varint is 8f (15 with
  // the continue bit) and 50 (80), followed by the key 2.
  ASSERT_NE(pos, std::string::npos);
  EXPECT_EQ(f.substr(pos + 3, 980), std::string(980, 'b'));
  // The number of the first overflow page follows the local bytes directly, in 4 big-endian bytes.
  // Page 1 holds the header, so a valid number is at least 2.
  uint32_t ov = be32(f, pos + 3 + 980);
  ASSERT_GE(ov, 2u);
  EXPECT_EQ(be32(f, size_t(ov - 1) * 1024), 0u) << "single overflow page ends the chain";
  EXPECT_EQ(f.substr(size_t(ov - 1) * 1024 + 4, 1020), std::string(1020, 'b'));
}

TEST_F(BtreeTest, SequentialAppendsLeaveFullLeaves) {
  open(1024);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  for (int64_t k = 1; k <= 10000; k++) {
    int res = 0;
    bool empty = false;
    // Parks the cursor on the last entry, so the search for k starts at the right edge; its result
    // is then handed to the insert together with the append hint.
    ASSERT_EQ(tree_last(cur_, &empty), VEXLOR_OK);
    ASSERT_EQ(tree_move_to(cur_, nullptr, k, true, &res), VEXLOR_OK);
    ASSERT_EQ(tree_insert(cur_, nullptr, 0, k, "0123456789", 10, 0, true, res), VEXLOR_OK);
  }
  commit();
  FileDecoder dec(read_file(path_));
  std::vector<Entry> rows = dec.tree(root);
  // Copied before page 1 is walked, so the list covers the leaves of this tree alone.
  std::vector<int> leaf_free = dec.leaf_free;
  dec.tree(1);
  dec.check_all_used();
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
  ASSERT_EQ(rows.size(), 10000u);
  ASSERT_GT(leaf_free.size(), 2u);
  // The last leaf is left out because it holds whatever rows remained. A leaf with 15 free bytes
  // could have taken one more row: a 13-byte cell and its 2-byte pointer.
  for (size_t i = 0; i + 1 < leaf_free.size(); i++) {
    // The biggest cell here is 1 + 2 + 10 bytes, plus its pointer.
    EXPECT_LT(leaf_free[i], 15) << "leaf " << i;
  }
}

TEST_F(BtreeTest, DeletingEveryRowLeavesAnEmptyRootLeaf) {
  open(512);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  // A fixed seed repeats the same row sizes and the same delete order on each run with the same
  // library.
  std::mt19937 rng(7);
  for (int64_t k = 1; k <= 3000; k++) insert_row(k, std::string(rng() % 300, 'x'));
  commit();
  uint32_t grown = FileDecoder(read_file(path_)).n_pages();
  EXPECT_GT(grown, 100u);
  write_cursor(root);
  std::vector<int64_t> keys;
  for (int64_t k = 1; k <= 3000; k++) keys.push_back(k);
  // Deleting in random order thins out leaves all over the tree instead of emptying it from one
  // end, so pages of many different fill levels have to be merged.
  std::shuffle(keys.begin(), keys.end(), rng);
  for (int64_t k : keys) {
    int res = 0;
    // tree_delete() removes the entry under the cursor, so an exact hit (res 0) is required before
    // it.
    ASSERT_EQ(tree_move_to(cur_, nullptr, k, false, &res), VEXLOR_OK);
    ASSERT_EQ(res, 0) << k;
    ASSERT_EQ(tree_delete(cur_), VEXLOR_OK);
  }
  bool empty = false;
  ASSERT_EQ(tree_first(cur_, &empty), VEXLOR_OK);
  EXPECT_TRUE(empty);
  commit();
  std::string f = read_file(path_);
  FileDecoder dec(f);
  EXPECT_TRUE(dec.tree(root).empty());
  dec.tree(1);
  dec.check_all_used();
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
  EXPECT_EQ(dec.leaves, 2) << "the root and page 1 are single leaves";
  // The file keeps its size after the deletes: of the grown pages, page 1 and the root stay in use
  // and the rest are counted as free at header offset 36.
  EXPECT_EQ(be32(f, 36), grown - 2) << "every other page is free";
}

TEST_F(BtreeTest, InteriorIndexDeleteTakesThePredecessor) {
  open(512);
  uint32_t root = create(0);
  IndexKey ik;
  write_cursor(root, ik.kd());
  for (int i = 0; i < 400; i++) {
    std::string rec = index_record(std::string(40, char('a' + i % 26)), i);
    ASSERT_EQ(tree_insert(cur_, rec.data(), int64_t(rec.size()), 0, nullptr, 0, 0, false, 0),
              VEXLOR_OK);
  }
  commit();
  // Find an entry that sits in an interior page: the root of a tree this
  // size is interior, and its first cell is an entry.
  std::string f = read_file(path_);
  size_t base = size_t(root - 1) * 512;
  ASSERT_EQ(uint8_t(f[base]), 2) << "root is an index interior page";
  // An interior page has a 12-byte header, so its cell pointers start at base + 12; the first one
  // gives the offset of the cell within the page.
  size_t cell = base + be16(f, base + 12);
  size_t o = cell + 4;
  // The cell begins with a 4-byte child page number, then the payload size. One byte is enough for
  // the size, since a record is 3 + 40 + 8 = 51 bytes and a varint below 128 takes one byte.
  uint64_t size = uint8_t(f[o++]);
  std::string victim = f.substr(o, size);
  write_cursor(root, ik.kd());
  std::vector<std::string> all;
  bool end = false;
  ASSERT_EQ(tree_first(cur_, &end), VEXLOR_OK);
  // Collects the entries in cursor order before the delete; this list, less the victim, is what
  // the file must hold afterwards.
  while (!end) {
    all.push_back(payload());
    ASSERT_EQ(tree_next(cur_, &end), VEXLOR_OK);
  }
  ASSERT_EQ(all.size(), 400u);
  auto it = std::find(all.begin(), all.end(), victim);
  ASSERT_NE(it, all.end());
  // Seek the victim by its own fields and delete it.
  std::string blob = victim.substr(3, 40);
  int64_t rowid = 0;
  // The row number is the last 8 bytes of the record, high byte first, after 3 header bytes and
  // the 40-byte blob.
  for (int i = 0; i < 8; i++) rowid = (rowid << 8) | uint8_t(victim[43 + size_t(i)]);
  int res = 0;
  ASSERT_EQ(tree_move_to(cur_, ik.key(blob, rowid), 0, false, &res), VEXLOR_OK);
  ASSERT_EQ(res, 0);
  // The victim separates two subtrees, so its cell cannot simply vanish: another entry has to take
  // its place between them.
  ASSERT_EQ(tree_delete(cur_), VEXLOR_OK);
  all.erase(it);
  commit();
  FileDecoder dec(read_file(path_));
  std::vector<Entry> got = dec.tree(root);
  dec.tree(1);
  dec.check_all_used();
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
  ASSERT_EQ(got.size(), all.size());
  // Compared position by position, so a replacement entry that ended up in the wrong place shows
  // as well as a lost one.
  for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(got[i].payload, all[i]) << i;
}

TEST_F(BtreeTest, HundredKilobyteAndEmptyRowsRoundTrip) {
  open(1024);
  uint32_t root = create(TREE_CREATE_TABLE);
  std::string big(100 * 1024, '\0');
  std::mt19937 rng(3);
  for (auto& c : big) c = char(rng());
  write_cursor(root);
  insert_row(5, big);
  insert_row(6, "");
  // Two bytes of data plus a tail of 5000 zeros that the caller only counts and does not supply,
  // for a payload of 5002 bytes.
  ASSERT_EQ(tree_insert(cur_, nullptr, 0, 7, "ab", 2, 5000, false, 0), VEXLOR_OK);
  commit();
  reopen();
  ASSERT_EQ(tree_begin(h_, 0), VEXLOR_OK);
  ASSERT_EQ(tree_cursor_open(h_, root, false, nullptr, &cur_), VEXLOR_OK);
  int res = 0;
  ASSERT_EQ(tree_move_to(cur_, nullptr, 5, false, &res), VEXLOR_OK);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(payload(), big);
  std::string part(1000, '\0');
  ASSERT_EQ(tree_cursor_read(cur_, 70000, 1000, part.data()), VEXLOR_OK);
  EXPECT_EQ(part, big.substr(70000, 1000));
  // Random access in both directions goes through the cursor's cache of
  // chain pages and must give the same bytes.
  for (uint32_t off : {99000u, 1500u, 50000u, 1017u, 102399u, 0u, 70500u}) {
    std::string one(1, '\0');
    ASSERT_EQ(tree_cursor_read(cur_, off, 1, one.data()), VEXLOR_OK) << off;
    EXPECT_EQ(one[0], big[off]) << off;
  }
  // 102000 + 1000 = 103000 runs beyond the 102400 bytes of the row, so the read is refused
  // although its start lies inside.
  EXPECT_EQ(tree_cursor_read(cur_, 102000, 1000, part.data()), VEXLOR_CORRUPT)
      << "a read past the payload";
  ASSERT_EQ(tree_move_to(cur_, nullptr, 6, false, &res), VEXLOR_OK);
  EXPECT_EQ(payload(), "");
  ASSERT_EQ(tree_move_to(cur_, nullptr, 7, false, &res), VEXLOR_OK);
  EXPECT_EQ(payload(), std::string("ab") + std::string(5000, '\0'));
  tree_cursor_close(cur_);
  cur_ = nullptr;
  ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
}

TEST_F(BtreeTest, RollbackRestoresAndCursorsFault) {
  open(1024);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  for (int k = 1; k <= 500; k++) insert_row(k, std::string(50, 'a'));
  commit();
  write_cursor(root);
  for (int k = 501; k <= 2000; k++) insert_row(k, std::string(50, 'b'));
  // Rolled back while cur_ is still open on the tree. The code passed here is the one the cursor
  // reports on its next use, and the cursor must still be closed by its owner.
  ASSERT_EQ(tree_rollback(h_, VEXLOR_ABORT), VEXLOR_OK);
  bool end = false;
  EXPECT_EQ(tree_next(cur_, &end), VEXLOR_ABORT) << "a tripped cursor reports the error";
  tree_cursor_close(cur_);
  cur_ = nullptr;
  ASSERT_EQ(tree_begin(h_, 0), VEXLOR_OK);
  ASSERT_EQ(tree_cursor_open(h_, root, false, nullptr, &cur_), VEXLOR_OK);
  int64_t n = 0;
  ASSERT_EQ(tree_count(cur_, &n), VEXLOR_OK);
  // Only the first, committed batch is left; the 1500 rows of the second are gone.
  EXPECT_EQ(n, 500);
  tree_cursor_close(cur_);
  cur_ = nullptr;
  ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
  FileDecoder dec(read_file(path_));
  dec.tree(root);
  dec.tree(1);
  dec.check_all_used();
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
}

TEST_F(BtreeTest, SecondCursorResumesAfterAnotherCursorsDelete) {
  open(512);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  // Even keys from 2 to 2000, which leaves odd ones free for the later insert between two
  // neighbours.
  for (int k = 1; k <= 1000; k++) insert_row(k * 2, std::string(30, 'r'));
  TreeCursor* reader = nullptr;
  // The reader works inside the same write transaction as cur_, so it meets uncommitted changes.
  // It is not in the fixture's slot and is closed by the test.
  ASSERT_EQ(tree_cursor_open(h_, root, false, nullptr, &reader), VEXLOR_OK);
  int res = 0;
  ASSERT_EQ(tree_move_to(reader, nullptr, 500, false, &res), VEXLOR_OK);
  ASSERT_EQ(res, 0);
  // Delete the reader's row and many around it (rebalancing pages).
  for (int k = 400; k <= 600; k += 2) {
    ASSERT_EQ(tree_move_to(cur_, nullptr, k, false, &res), VEXLOR_OK);
    ASSERT_EQ(tree_delete(cur_), VEXLOR_OK);
  }
  bool end = false;
  // Row 500, where the reader stood, is gone along with the others from 400 to 600. Moving on must
  // give the first survivor above it, 602, and stepping back from there 398.
  ASSERT_EQ(tree_next(reader, &end), VEXLOR_OK);
  ASSERT_FALSE(end);
  EXPECT_EQ(tree_cursor_intkey(reader), 602);
  ASSERT_EQ(tree_prev(reader, &end), VEXLOR_OK);
  EXPECT_EQ(tree_cursor_intkey(reader), 398);
  // An insert next to the reader's saved position.
  ASSERT_EQ(tree_move_to(reader, nullptr, 398, false, &res), VEXLOR_OK);
  insert_row(399, "new");
  ASSERT_EQ(tree_next(reader, &end), VEXLOR_OK);
  EXPECT_EQ(tree_cursor_intkey(reader), 399);
  tree_cursor_close(reader);
  commit();
}

TEST_F(BtreeTest, SeekPastTheEndThenAppendFastPath) {
  open(1024);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  for (int k = 1; k <= 300; k++) insert_row(k, "v");
  int res = 0;
  ASSERT_EQ(tree_move_to(cur_, nullptr, 1000, false, &res), VEXLOR_OK);
  // A result of -1 means the cursor rests on an entry smaller than the key searched for, here the
  // last one, 300.
  EXPECT_EQ(res, -1);
  EXPECT_EQ(tree_cursor_intkey(cur_), 300);
  bool empty = false;
  ASSERT_EQ(tree_last(cur_, &empty), VEXLOR_OK);
  // The same search again, this time from a cursor that tree_last() has just put on the final
  // entry; the answer must not differ.
  ASSERT_EQ(tree_move_to(cur_, nullptr, 1001, false, &res), VEXLOR_OK);
  EXPECT_EQ(res, -1);
  EXPECT_EQ(tree_cursor_intkey(cur_), 300);
  // Replacing an existing row keeps one entry.
  insert_row(150, "replaced");
  int64_t n = 0;
  ASSERT_EQ(tree_count(cur_, &n), VEXLOR_OK);
  EXPECT_EQ(n, 300);
  ASSERT_EQ(tree_move_to(cur_, nullptr, 150, false, &res), VEXLOR_OK);
  EXPECT_EQ(payload(), "replaced");
  commit();
}

// A cursor left on the last entry (by an append, or by a search past the
// end) answers later searches without a descent; rows another cursor
// adds after it must still be seen, and appends through fresh cursors
// (one per statement) must keep the tree whole.
TEST_F(BtreeTest, CursorOnTheLastEntrySeesLaterAppends) {
  open(1024);
  uint32_t root = create(TREE_CREATE_TABLE);
  ASSERT_EQ(tree_begin(h_, 1), VEXLOR_OK);
  for (int k = 1; k <= 500; k++) {
    TreeCursor* c = nullptr;
    ASSERT_EQ(tree_cursor_open(h_, root, true, nullptr, &c), VEXLOR_OK);
    int res = 0;
    ASSERT_EQ(tree_move_to(c, nullptr, k, false, &res), VEXLOR_OK);
    // The key is new each time, so the search must miss; its nonzero result tells the insert on
    // which side of the cursor the row belongs.
    ASSERT_NE(res, 0);
    ASSERT_EQ(tree_insert(c, nullptr, 0, k, "row", 3, 0, false, res), VEXLOR_OK);
    tree_cursor_close(c);
  }
  ASSERT_EQ(tree_cursor_open(h_, root, true, nullptr, &cur_), VEXLOR_OK);
  int res = 0;
  ASSERT_EQ(tree_move_to(cur_, nullptr, 1000, false, &res), VEXLOR_OK);
  EXPECT_EQ(res, -1);
  TreeCursor* other = nullptr;
  ASSERT_EQ(tree_cursor_open(h_, root, true, nullptr, &other), VEXLOR_OK);
  for (int k = 501; k <= 520; k++) {
    ASSERT_EQ(tree_insert(other, nullptr, 0, k, "later", 5, 0, false, 0), VEXLOR_OK);
  }
  tree_cursor_close(other);
  // cur_ was left on 500 when that was the last entry. If it relied on that memory, it would stop
  // at 500 and miss 510, which the other cursor added since.
  ASSERT_EQ(tree_move_to(cur_, nullptr, 510, false, &res), VEXLOR_OK);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(payload(), "later");
  bool empty = true;
  ASSERT_EQ(tree_last(cur_, &empty), VEXLOR_OK);
  EXPECT_EQ(tree_cursor_intkey(cur_), 520);
  commit();
  FileDecoder dec(read_file(path_));
  std::vector<Entry> rows = dec.tree(root);
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
  ASSERT_EQ(rows.size(), 520u);
  for (size_t i = 0; i < rows.size(); i++) ASSERT_EQ(rows[i].key, int64_t(i + 1));
}

// Skips the open() helper, so the library's own page size applies, and relies on tree_count()
// because no file is decoded. Row lengths run from 0 to 199 bytes.
TEST_F(BtreeTest, InMemoryDatabaseWorks) {
  path_.clear();
  ASSERT_EQ(open_tree("", &h_), VEXLOR_OK);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  for (int k = 1; k <= 2000; k++) insert_row(k, std::string(k % 200, 'm'));
  int64_t n = 0;
  ASSERT_EQ(tree_count(cur_, &n), VEXLOR_OK);
  EXPECT_EQ(n, 2000);
  commit();
}

}  // namespace

namespace {

TEST_F(BtreeTest, SecureDeleteZeroesFreedCellsAndPages) {
  open(1024);
  // Passing -1 asks for the setting without changing it; passing 1 turns it on and returns the new
  // value.
  EXPECT_EQ(tree_secure_delete(h_, -1), 0);
  EXPECT_EQ(tree_secure_delete(h_, 1), 1);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  for (int k = 1; k <= 200; k++) insert_row(k, std::string(60, 'S') + std::to_string(k));
  commit();
  write_cursor(root);
  for (int k = 1; k <= 200; k++) {
    // Every tenth row stays, so 20 rows survive among the deleted ones.
    if (k % 10 == 0) continue;
    int res = 0;
    ASSERT_EQ(tree_move_to(cur_, nullptr, k, false, &res), VEXLOR_OK);
    ASSERT_EQ(tree_delete(cur_), VEXLOR_OK);
  }
  commit();
  std::string f = read_file(path_);
  // Only the 20 remaining rows still carry their bytes anywhere in the file.
  size_t count = 0;
  // The search moves on by one byte, yet a row counts once: its run is exactly 60 letters long and
  // ends at a digit. Stale copies left behind when cells move between pages would raise the count.
  for (size_t pos = f.find(std::string(60, 'S')); pos != std::string::npos;
       pos = f.find(std::string(60, 'S'), pos + 1)) {
    count++;
  }
  EXPECT_EQ(count, 20u);
  // Free-list leaf pages are all zero.
  uint32_t trunk = be32(f, 32);
  ASSERT_NE(trunk, 0u);
  // The page that heads the free list has its number of entries at offset 4 and their page numbers
  // from offset 8. If it were page 5, it would start at 4096, with the count at 4100 and the first
  // number at 4104.
  uint32_t leaves = be32(f, size_t(trunk - 1) * 1024 + 4);
  // Without at least one entry the loop below would pass having checked nothing.
  ASSERT_GT(leaves, 0u);
  for (uint32_t i = 0; i < leaves; i++) {
    uint32_t pg = be32(f, size_t(trunk - 1) * 1024 + 8 + 4 * i);
    EXPECT_EQ(f.substr(size_t(pg - 1) * 1024, 1024), std::string(1024, '\0')) << pg;
  }
}

TEST_F(BtreeTest, MetaValuesAndSavepoints) {
  open(1024);
  uint32_t root = create(TREE_CREATE_TABLE);
  ASSERT_EQ(tree_begin(h_, 1), VEXLOR_OK);
  ASSERT_EQ(tree_update_meta(h_, 1, 77), VEXLOR_OK);
  ASSERT_EQ(tree_update_meta(h_, 6, 0xdeadbeef), VEXLOR_OK);
  // The meta values are written before the statement begins and the rows after it, so rolling back
  // the statement must drop the rows and keep the values.
  ASSERT_EQ(tree_begin_statement(h_, 1), VEXLOR_OK);
  ASSERT_EQ(tree_cursor_open(h_, root, true, nullptr, &cur_), VEXLOR_OK);
  for (int k = 1; k <= 300; k++) insert_row(k, std::string(100, 'p'));
  tree_cursor_close(cur_);
  cur_ = nullptr;
  uint32_t grown = tree_page_count(h_);
  ASSERT_EQ(tree_savepoint(h_, SAVEPOINT_ROLLBACK, 0), VEXLOR_OK);
  EXPECT_LT(tree_page_count(h_), grown) << "the page count is reloaded from page 1";
  ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
  std::string f = read_file(path_);
  // Meta value i sits at header offset 36 + 4 * i: value 1 at 40, value 6 at 60.
  EXPECT_EQ(be32(f, 40), 77u);
  EXPECT_EQ(be32(f, 60), 0xdeadbeefu);
  FileDecoder dec(f);
  EXPECT_TRUE(dec.tree(root).empty());
  dec.tree(1);
  dec.check_all_used();
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
  ASSERT_EQ(tree_begin(h_, 0), VEXLOR_OK);
  uint32_t v = 0;
  ASSERT_EQ(tree_get_meta(h_, 1, &v), VEXLOR_OK);
  EXPECT_EQ(v, 77u);
  ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
}

}  // namespace

namespace {

TEST_F(BtreeTest, PayloadWritesInPlace) {
  open(1024);
  uint32_t root = create(TREE_CREATE_TABLE);
  std::string big(20000, 'w');
  write_cursor(root);
  insert_row(1, big);
  insert_row(2, "tiny");
  int res = 0;
  ASSERT_EQ(tree_move_to(cur_, nullptr, 1, false, &res), VEXLOR_OK);
  for (uint32_t off : {0u, 900u, 979u, 5000u, 19990u}) {
    std::string patch = "PATCH" + std::to_string(off);
    // Keeps a patch from running over the end. At 19990 the ten characters of PATCH19990 fit
    // exactly in the 10 bytes left, so that write ends on the last byte of the row.
    patch.resize(std::min<size_t>(patch.size(), big.size() - off));
    ASSERT_EQ(tree_cursor_write(cur_, off, uint32_t(patch.size()), patch.data()), VEXLOR_OK);
    // The same change is made to the copy in memory, which is the expected row after reopening.
    big.replace(off, patch.size(), patch);
  }
  // 19999 + 5 is beyond 20000. The comparison after reopening also shows that the refused write
  // altered no byte of the row.
  EXPECT_EQ(tree_cursor_write(cur_, 19999, 5, "xxxxx"), VEXLOR_CORRUPT) << "past the payload";
  commit();
  reopen();
  ASSERT_EQ(tree_begin(h_, 0), VEXLOR_OK);
  ASSERT_EQ(tree_cursor_open(h_, root, false, nullptr, &cur_), VEXLOR_OK);
  ASSERT_EQ(tree_move_to(cur_, nullptr, 1, false, &res), VEXLOR_OK);
  EXPECT_EQ(payload(), big);
  // The cursor was opened for reading, so even a write that fits is refused.
  EXPECT_EQ(tree_cursor_write(cur_, 0, 1, "x"), VEXLOR_READONLY);
  tree_cursor_close(cur_);
  cur_ = nullptr;
  ASSERT_EQ(tree_commit(h_), VEXLOR_OK);
}

}  // namespace

namespace {

// Index leaves after ascending inserts: with the bulk hint every leaf left
// of the right edge is full; without it the redistribution leaves room.
TEST_F(BtreeTest, BulkHintKeepsIndexLeavesFull) {
  open(1024);
  IndexKey ik;
  std::vector<int> worst;
  // The order matters: worst[0] is the run without the hint, worst[1] the run with it. Each run
  // builds a new tree in the same file.
  for (bool bulk : {false, true}) {
    uint32_t root = create(0);
    write_cursor(root, ik.kd());
    tree_cursor_bulk_hint(cur_, bulk);
    for (int i = 0; i < 3000; i++) {
      std::string rec = index_record("key", i);
      ASSERT_EQ(tree_insert(cur_, rec.data(), int64_t(rec.size()), 0, nullptr, 0, 0, true, 0),
                VEXLOR_OK);
    }
    commit();
    FileDecoder dec(read_file(path_));
    std::vector<Entry> rows = dec.tree(root);
    EXPECT_EQ(dec.errors(), std::vector<std::string>{});
    ASSERT_EQ(rows.size(), 3000u);
    int most = 0;
    // The right edge itself (the last two leaves) may be partly filled.
    for (size_t i = 0; i + 2 < dec.leaf_free.size(); i++) most = std::max(most, dec.leaf_free[i]);
    worst.push_back(most);
  }
  EXPECT_GT(worst[0], 100) << "without the hint pages are evened out";
  // 15 is the cell: 1 size byte, 3 header bytes, the 3 letters of the key and 8 bytes of row
  // number. The 2 is its pointer.
  EXPECT_LT(worst[1], 2 + 15 + 4) << "with it every left page is full";
}

// Index inserts that arrive in key order are placed after the last entry
// without a descent; keys that do not (smaller ones, an equal one) must
// still land where a search puts them.
TEST_F(BtreeTest, InOrderIndexInsertsMixedWithOthersKeepKeyOrder) {
  open(1024);
  IndexKey ik;
  uint32_t root = create(0);
  write_cursor(root, ik.kd());
  // Ordered by blob, then by row number, as the index is, and like the index it keeps one copy of
  // an equal entry.
  std::set<std::pair<std::string, int64_t>> model;
  auto add = [&](const std::string& blob, int64_t rowid) {
    std::string rec = index_record(blob, rowid);
    ASSERT_EQ(tree_insert(cur_, rec.data(), int64_t(rec.size()), 0, nullptr, 0, 0, false, 0),
              VEXLOR_OK);
    model.insert({blob, rowid});
  };
  char key[16];
  for (int i = 0; i < 4000; i++) {
    // Zero padding to six digits makes text order the same as number order.
    snprintf(key, sizeof key, "k%06d", i * 2);
    add(key, i);
    if (i % 97 == 0) {
      snprintf(key, sizeof key, "k%06d", i);  // behind the last entry
      // The row number is shifted by 100000 so that this entry stays distinct where the key exists
      // already: k000194 comes with row 97 at i = 97 and with row 100194 at i = 194.
      add(key, i + 100000);
    }
    if (i % 89 == 0) add(key, i);  // equal to the entry just added
  }
  commit();
  FileDecoder dec(read_file(path_));
  std::vector<Entry> rows = dec.tree(root);
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
  ASSERT_EQ(rows.size(), model.size());
  size_t k = 0;
  for (const auto& [blob, rowid] : model) {
    EXPECT_EQ(rows[k].payload, index_record(blob, rowid)) << "entry " << k;
    // Stops at the first difference, since one missing entry would shift and fail all that follow.
    if (rows[k].payload != index_record(blob, rowid)) break;
    k++;
  }
}

}  // namespace

namespace {

// With the pending byte moved into page 21, that page is skipped by every
// allocation and the file still decodes with every other page in use.
TEST_F(BtreeTest, LockBytePageIsNeverUsed) {
  // 20 * 512 + 100 = 10340 falls in page 21, which covers bytes 10240 to 10751. It is set before
  // the database is opened, so that every allocation sees it.
  os_set_pending_byte(20 * 512 + 100);
  open(512);
  uint32_t root = create(TREE_CREATE_TABLE);
  write_cursor(root);
  for (int k = 1; k <= 400; k++) insert_row(k, std::string(40 + k % 300, 'L'));
  commit();
  ASSERT_EQ(tree_close(h_), VEXLOR_OK);
  h_ = nullptr;
  std::string f = read_file(path_);
  FileDecoder dec(f);
  std::vector<Entry> rows = dec.tree(root);
  dec.tree(1);
  dec.check_all_used();
  // The setting is not tied to a handle, so it is put back for the tests that follow, after the
  // file has been closed and decoded with the moved value in force.
  os_set_pending_byte(0x40000000);
  // The file must have grown well beyond page 21, or the skipped page would never have come up.
  EXPECT_GT(dec.n_pages(), 40u);
  EXPECT_EQ(dec.errors(), std::vector<std::string>{});
  EXPECT_EQ(rows.size(), 400u);
}

}  // namespace
