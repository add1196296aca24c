// Cursor instructions against real B-trees: hand-assembled programs on a
// database file and in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/mem.h"
#include "fault_mem.h"
#include "os/vfs.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "scratch_dir.h"
#include "vm_fixture.h"

namespace {

// Removes the database and its journal so that a reused name starts from nothing. Removing a file
// that does not exist merely returns false, so no check is needed first.
std::string scratch_file(const char* name) {
  // One folder for the whole binary, removed when it exits.
  static ScratchDir dir("vexlor-vmcur");
  std::string path = dir.file(name);
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  return path;
}

// An empty path selects an in-memory database. Tests declare their Prog objects after the Db, so
// that statements are freed before the connection is closed and the close can succeed.
struct Db {
  Connection* conn = nullptr;
  explicit Db(const std::string& path) {
    EXPECT_EQ(conn_open(path.empty() ? ":memory:" : path.c_str(), &conn,
                        OPEN_READWRITE | OPEN_CREATE, nullptr),
              VEXLOR_OK);
  }
  ~Db() { EXPECT_EQ(conn_close(conn), VEXLOR_OK); }
};

// A program over a real connection; cursors get the registers after the
// program's own.
struct Prog {
  Statement* stmt;
  explicit Prog(Connection* conn) : stmt(statement_new(conn)) {}
  ~Prog() { statement_free(stmt); }
  Program* prog() { return &stmt->program; }
  // The adding helpers return the address of the new instruction. Addresses count from 0 and serve
  // as jump targets or are patched later through program_change_p2().
  int op(int opcode, int p1 = 0, int p2 = 0, int p3 = 0) {
    return program_add_op(prog(), opcode, p1, p2, p3);
  }
  int op_int(int opcode, int p1, int p2, int p3, int p4) {
    return program_add_op4_int(prog(), opcode, p1, p2, p3, p4);
  }
  int op_text(int opcode, int p1, int p2, int p3, const char* text) {
    return program_add_op4(prog(), opcode, p1, p2, p3, text, 0);
  }
  void p5(int addr, int v) { program_change_p5(prog(), addr, static_cast<uint8_t>(v)); }
  // Call this after the last instruction has been added. Registers are numbered from 1, so the
  // count must reach the highest number the program uses; cursors are numbered from 0.
  ResultCode ready(int registers, int cursors) {
    ProgramLayout layout{registers, cursors, 0, 1, false, false};
    return program_make_ready(stmt, &layout);
  }
  // Runs to the end; rows as "a|b|c".
  std::vector<std::string> rows(int columns, ResultCode* end = nullptr) {
    std::vector<std::string> out;
    ResultCode rc;
    while ((rc = vm_execute(stmt)) == VEXLOR_ROW) {
      std::string row;
      for (int k = 0; k < columns; ++k) {
        if (k) row += "|";
        row += text_of(&stmt->result_row[k]);
      }
      out.push_back(row);
    }
    if (end != nullptr) *end = rc;
    return out;
  }
  std::string error() const { return stmt->error_text ? stmt->error_text : ""; }
};

// Creates a table of two columns (i, 'row') holding rows 1..n in one
// transaction; the root page is the result row.  With several ranges the
// row ids are NewRowid's.
int64_t create_table(Connection* conn, int n) {
  Prog p(conn);
  p.op(OP_Transaction, 0, 1, 0);
  p.op(OP_CreateTable, 0, 1);
  // The root page is known only once CreateTable has run, so P2 names register 1 here, whereas
  // scan() passes the page number itself.
  int open = p.op_int(OP_OpenWrite, 0, 1, 0, 2);
  p.p5(open, 0x02);
  p.op(OP_Integer, 1, 4);
  p.op(OP_Integer, n, 7);
  int loop = p.op(OP_NewRowid, 0, 2, 0);
  p.op_text(OP_String8, 0, 5, 0, "row");
  p.op(OP_MakeRecord, 4, 2, 3);
  int ins = p.op(OP_Insert, 0, 3, 2);
  p.p5(ins, 0x01);
  p.op(OP_AddImm, 4, 1);
  // Jumps back while register 4 is at most register 7. For n = 3 the counter becomes 2, 3 and then
  // 4, which ends the loop after three rows.
  p.op(OP_Le, 7, loop, 4);
  p.op(OP_Close, 0);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  EXPECT_EQ(p.ready(8, 1), VEXLOR_OK);
  ResultCode end;
  std::vector<std::string> r = p.rows(1, &end);
  EXPECT_EQ(end, VEXLOR_DONE) << p.error();
  EXPECT_EQ(r.size(), 1u);
  // A failed run has no row; 0 is returned then, after the checks above have reported the failure.
  return r.empty() ? 0 : std::stoll(r[0]);
}

// Rows of the table at `root` as "rowid|i|text", forwards or backwards.
std::vector<std::string> scan(Connection* conn, int64_t root, bool backwards = false) {
  Prog p(conn);
  p.op(OP_Transaction, 0, 0, 0);
  p.op_int(OP_OpenRead, 0, static_cast<int>(root), 0, 2);
  // Jump targets are plain addresses: 8 is the Halt and 3, used by the step instruction below, is
  // the Rowid. Adding an instruction in between means renumbering both. On an empty table the jump
  // to 8 gives no rows at all.
  p.op(backwards ? OP_Last : OP_Rewind, 0, 8);
  p.op(OP_Rowid, 0, 1);
  p.op(OP_Column, 0, 0, 2);
  p.op(OP_Column, 0, 1, 3);
  p.op(OP_ResultRow, 1, 3);
  p.op(backwards ? OP_Prev : OP_Next, 0, 3);
  p.op(OP_Halt);
  EXPECT_EQ(p.ready(4, 1), VEXLOR_OK);
  ResultCode end;
  std::vector<std::string> r = p.rows(3, &end);
  EXPECT_EQ(end, VEXLOR_DONE) << p.error();
  return r;
}

}  // namespace

// The parameter chooses the storage: true gives a database file, false an empty path, which Db
// turns into an in-memory database.
class CursorOnStorage : public ::testing::TestWithParam<bool> {
 protected:
  std::string path() { return GetParam() ? scratch_file("t.db") : std::string(); }
};

TEST_P(CursorOnStorage, InsertThenScanBothWays) {
  Db db(path());
  int64_t root = create_table(db.conn, 3);
  // create_table() returns 0 when its program gave no row, so this check also catches a failed
  // creation.
  EXPECT_GE(root, 2);
  EXPECT_EQ(scan(db.conn, root),
            (std::vector<std::string>{"1|1|row", "2|2|row", "3|3|row"}));
  EXPECT_EQ(scan(db.conn, root, true),
            (std::vector<std::string>{"3|3|row", "2|2|row", "1|1|row"}));
  // The programs started a transaction and did not end it explicitly, so this shows that Halt
  // committed and put the connection back into autocommit.
  EXPECT_EQ(db.conn->autocommit, 1);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, CursorOnStorage, ::testing::Bool());

TEST(CursorFile, CommittedRowsSurviveReopen) {
  std::string file = scratch_file("reopen.db");
  int64_t root;
  {
    Db db(file);
    // The block closes the first connection before the file is opened again, so the rows found
    // afterwards can come only from the file. The root page number stays valid across the
    // reopening.
    root = create_table(db.conn, 200);  // several pages
  }
  Db db(file);
  std::vector<std::string> r = scan(db.conn, root);
  ASSERT_EQ(r.size(), 200u);
  EXPECT_EQ(r[0], "1|1|row");
  EXPECT_EQ(r[199], "200|200|row");
}

namespace {

// OP_Integer carries only an int in P1, so a double travels as a pointer in P4. The memory comes
// from the connection and passes to the program with the operand; the test does not free it.
void load_real(Prog& p, Connection* conn, int reg, double v) {
  auto* d = static_cast<double*>(conn_alloc(conn, sizeof(double)));
  *d = v;
  program_add_op4(p.prog(), OP_Real, 0, reg, 0, d, ARG4_REAL);
}

void load_int64(Prog& p, Connection* conn, int reg, int64_t v) {
  auto* d = static_cast<int64_t*>(conn_alloc(conn, sizeof(int64_t)));
  *d = v;
  program_add_op4(p.prog(), OP_Int64, 0, reg, 0, d, ARG4_INT64);
}

// key serves the "real" and "int" kinds, the latter cast to int, while text serves only the "text"
// kind and is null otherwise.
struct SeekCase {
  int opcode;
  const char* kind;  // "real", "int", "text"
  double key;
  const char* text;
  const char* expect;  // row id reached, or "jump"
};

}  // namespace

// Row ids are whole numbers, so a fractional key has to be adjusted to fit the operator. Cutting
// 4.5 to 4 and keeping the operator would make SeekGE stop at 4 and SeekLT at 3, where 5 and 4 are
// right. Text that is a number is used as one, and other text sorts after all numbers, so SeekGE
// finds nothing.
TEST(CursorSeek, TableSeeksAdjustRealAndTextKeys) {
  Db db("");
  int64_t root = create_table(db.conn, 10);
  const SeekCase cases[] = {
      {OP_SeekGE, "real", 4.5, nullptr, "5"},  {OP_SeekGT, "real", 4.0, nullptr, "5"},
      {OP_SeekLE, "real", 4.5, nullptr, "4"},  {OP_SeekLT, "real", 4.5, nullptr, "4"},
      {OP_SeekGT, "real", -0.5, nullptr, "1"}, {OP_SeekLE, "real", -3.5, nullptr, "jump"},
      {OP_SeekGE, "text", 0, "abc", "jump"},   {OP_SeekGE, "text", 0, "7", "7"},
      {OP_SeekLT, "int", 1, nullptr, "jump"},  {OP_SeekGT, "int", 10, nullptr, "jump"},
      {OP_SeekLE, "int", 99, nullptr, "10"},   {OP_SeekGE, "int", 10, nullptr, "10"},
  };
  for (const SeekCase& c : cases) {
    Prog p(db.conn);
    p.op(OP_Transaction, 0, 0, 0);
    p.op_int(OP_OpenRead, 0, static_cast<int>(root), 0, 2);
    // Each branch adds exactly one instruction, which keeps the fixed jump target 7 valid for all
    // kinds of key.
    if (std::string(c.kind) == "real") {
      load_real(p, db.conn, 1, c.key);
    } else if (std::string(c.kind) == "text") {
      p.op_text(OP_String8, 0, 1, 0, c.text);
    } else {
      p.op(OP_Integer, static_cast<int>(c.key), 1);
    }
    p.op(c.opcode, 0, 7, 1);
    p.op(OP_Rowid, 0, 2);
    p.op(OP_ResultRow, 2, 1);
    p.op(OP_Halt);
    // Address 7, reached only when the seek finds no row. It overwrites register 2, so both
    // outcomes are reported the same way.
    p.op_text(OP_String8, 0, 2, 0, "jump");
    p.op(OP_ResultRow, 2, 1);
    p.op(OP_Halt);
    ASSERT_EQ(p.ready(2, 1), VEXLOR_OK);
    EXPECT_EQ(p.rows(1), std::vector<std::string>{c.expect})
        << opcode_name(c.opcode) << " " << c.key << " " << (c.text ? c.text : "");
  }
}

TEST(CursorRowid, LargestRowidSwitchesToRandomAndAutoincrementIsFull) {
  Db db("");
  Prog p(db.conn);
  p.op(OP_Transaction, 0, 1, 0);
  p.op(OP_CreateTable, 0, 1);
  int open = p.op_int(OP_OpenWrite, 0, 1, 0, 1);
  p.p5(open, 0x02);
  // With the largest possible row id in use, "largest plus one" no longer exists and NewRowid has
  // to look for a free id at random.
  load_int64(p, db.conn, 2, INT64_MAX);
  p.op(OP_Null, 0, 3);
  p.op(OP_Insert, 0, 3, 2);
  p.op(OP_NewRowid, 0, 4, 0);
  // The first random id is stored as a row so that the second one has to differ from it.
  p.op(OP_Insert, 0, 3, 4);
  p.op(OP_NewRowid, 0, 5, 0);
  p.op(OP_ResultRow, 4, 2);
  p.op(OP_Integer, 0, 6);
  // P3 names a register here, which asks for strictly growing ids. The largest is taken already,
  // so no random substitute is allowed and the program stops with an error after its one result
  // row.
  p.op(OP_NewRowid, 0, 5, 6);  // AUTOINCREMENT after random row ids
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(6, 1), VEXLOR_OK);
  ResultCode end;
  std::vector<std::string> r = p.rows(2, &end);
  ASSERT_EQ(r.size(), 1u);
  int64_t a = std::stoll(r[0].substr(0, r[0].find('|')));
  int64_t b = std::stoll(r[0].substr(r[0].find('|') + 1));
  EXPECT_GE(a, 1);
  EXPECT_LE(a, int64_t(1) << 62);
  EXPECT_NE(a, b);
  // vm_execute() returns the general VEXLOR_ERROR, and the precise reason stays in the statement's
  // rc. Autocommit being back on shows that the failed run closed its transaction.
  EXPECT_EQ(end, VEXLOR_ERROR);
  EXPECT_EQ(p.stmt->rc, VEXLOR_FULL);
  EXPECT_EQ(db.conn->autocommit, 1);
}

// Deleting the row under a scanning cursor does not skip its neighbour,
// in either direction.
TEST(CursorDelete, ScanDeletingEveryRowVisitsAll) {
  for (bool backwards : {false, true}) {
    Db db("");
    // With 300 rows the tree spans several leaves, so the scan also crosses from one page to the
    // next while pages are being emptied.
    int64_t root = create_table(db.conn, 300);  // several leaves
    Prog p(db.conn);
    p.op(OP_Transaction, 0, 1, 0);
    p.op_int(OP_OpenWrite, 0, static_cast<int>(root), 0, 2);
    p.op(backwards ? OP_Last : OP_Rewind, 0, 7);
    // The row id is read before the deletion, as the row is gone afterwards. The step instruction
    // jumps back to this address, 3.
    p.op(OP_Rowid, 0, 1);
    int del = p.op(OP_Delete, 0, 1);
    (void)del;
    p.op(OP_ResultRow, 1, 1);
    p.op(backwards ? OP_Prev : OP_Next, 0, 3);
    p.op(OP_Halt);
    ASSERT_EQ(p.ready(1, 1), VEXLOR_OK);
    ResultCode end;
    std::vector<std::string> r = p.rows(1, &end);
    EXPECT_EQ(end, VEXLOR_DONE) << p.error();
    ASSERT_EQ(r.size(), 300u) << backwards;
    for (int k = 0; k < 300; ++k) {
      // Backwards, result k must be 300 - k, so the list starts at 300 and ends at 1; forwards it
      // is k + 1. A skipped or repeated neighbour shifts all later entries.
      EXPECT_EQ(r[static_cast<size_t>(k)], std::to_string(backwards ? 300 - k : k + 1));
    }
    // Adding the statement's count and the connection's makes the check independent of which of
    // them holds the total after Halt.
    EXPECT_EQ(p.stmt->change_count + db.conn->changes, 300);
    EXPECT_TRUE(scan(db.conn, root).empty());
  }
}

TEST(CursorIndex, InsertSeekFoundAndDelete) {
  Db db("");
  KeyDesc* kd = key_desc_new(db.conn, 1, 1);
  ASSERT_NE(kd, nullptr);
  Prog p(db.conn);
  p.op(OP_Transaction, 0, 1, 0);
  p.op(OP_CreateIndex, 0, 1);
  // The program gets a reference of its own to the key description. The test keeps the first one
  // and gives it up at the end.
  int open = program_add_op4(p.prog(), OP_OpenWrite, 0, 1, 0, key_desc_ref(kd), ARG4_KEYDESC);
  p.p5(open, 0x02);
  // Inserted out of order with row ids 1, 2 and 3, so 'b' has 1 and 'a' has 2. The listing at the
  // end must come out by key, not by insertion. Each index record is the key followed by its row
  // id.
  const char* keys[] = {"b", "a", "c"};
  for (int k = 0; k < 3; ++k) {
    p.op_text(OP_String8, 0, 2, 0, keys[k]);
    p.op(OP_Integer, k + 1, 3);
    p.op(OP_MakeRecord, 2, 2, 4);
    p.op(OP_IdxInsert, 0, 4);
  }
  // SeekGE 'b' lands on ('b', 1).
  p.op_text(OP_String8, 0, 2, 0, "b");
  // P2 is 0 for now because the target is not known yet; it is patched below. The final 1 limits
  // the comparison to the first field, so the row id in the record plays no part.
  int seek = p.op_int(OP_SeekGE, 0, 0, 2, 1);
  p.op(OP_IdxRowid, 0, 5);
  // Found / NotFound / NoConflict on one field.
  int found = p.op_int(OP_Found, 0, 0, 2, 1);
  p.op(OP_Integer, 0, 6);
  // This is the address of the next instruction to be added, just past the Integer that a
  // successful Found must skip.
  int nf_addr = program_current_address(p.prog());
  p.op_text(OP_String8, 0, 2, 0, "zz");
  int notfound = p.op_int(OP_NotFound, 0, 0, 2, 1);
  p.op(OP_Integer, 0, 7);
  p.op(OP_Null, 0, 2);
  int noconflict = p.op_int(OP_NoConflict, 0, 0, 2, 1);
  p.op(OP_Integer, 0, 8);
  // IdxDelete ('a', 2), then list what is left.
  p.op_text(OP_String8, 0, 2, 0, "a");
  p.op(OP_Integer, 2, 3);
  // Both fields, in registers 2 and 3, are given, so exactly the entry ('a', 2) is removed.
  p.op(OP_IdxDelete, 0, 2, 2);
  p.op(OP_ResultRow, 5, 4);
  int rewind = p.op(OP_Rewind, 0, 0);
  int loop = p.op(OP_Column, 0, 0, 9);
  p.op(OP_IdxRowid, 0, 10);
  p.op(OP_ResultRow, 9, 2);
  p.op(OP_Next, 0, loop);
  int end = p.op(OP_Halt);
  // Jump targets: the Integer 0 after each test is skipped when it jumps.
  program_change_p2(p.prog(), seek, end);
  program_change_p2(p.prog(), found, nf_addr);
  program_change_p2(p.prog(), notfound, notfound + 2);
  program_change_p2(p.prog(), noconflict, noconflict + 2);
  program_change_p2(p.prog(), rewind, end);
  ASSERT_EQ(p.ready(10, 1), VEXLOR_OK);
  // r6..r8 start as 1 so that a jump leaves them at 1.
  for (int r : {6, 7, 8}) value_set_int64(&p.stmt->registers[r], 1);
  ResultCode rc;
  std::vector<std::string> r = p.rows(4, &rc);
  EXPECT_EQ(rc, VEXLOR_DONE) << p.error();
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0], "1|1|1|1");  // rowid of 'b'; Found, NotFound and NoConflict (NULL) all jumped
  std::vector<std::string> rest;
  for (size_t k = 1; k < r.size(); ++k) rest.push_back(r[k].substr(0, r[k].find('|', 2)));
  EXPECT_EQ(rest, (std::vector<std::string>{"b|1", "c|3"}));
  key_desc_unref(kd);
}

// The record has one field, but three columns are read. Column 0 is "x", column 1 is missing and
// takes the default 7 from P4, and column 2 is missing without a default and gives NULL. No
// transaction is needed, since the cursor reads a register and not the database.
TEST(CursorPseudo, ShortRecordGivesTheDefaultValue) {
  Db db("");
  Prog p(db.conn);
  p.op_text(OP_String8, 0, 1, 0, "x");
  p.op(OP_MakeRecord, 1, 1, 2);
  p.op(OP_OpenPseudo, 0, 2, 3);
  p.op(OP_Column, 0, 0, 3);
  VmValue* def = value_new(db.conn);
  value_set_int64(def, 7);
  program_add_op4(p.prog(), OP_Column, 0, 1, 4, def, ARG4_VALUE);
  p.op(OP_Column, 0, 2, 5);
  p.op(OP_ResultRow, 3, 3);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(5, 1), VEXLOR_OK);
  EXPECT_EQ(p.rows(3), std::vector<std::string>{"x|7|<null>"});
}

TEST(CursorRowSet, ReadsSortedWithoutDuplicatesAndTestsBatches) {
  Db db("");
  Prog p(db.conn);
  for (int v : {5, 3, 5, 1}) {
    p.op(OP_Integer, v, 2);
    p.op(OP_RowSetAdd, 1, 2);
  }
  // Takes the smallest remaining value into register 3, or jumps out once the set is empty. The
  // duplicate 5 was added twice but is read once.
  int loop = p.op(OP_RowSetRead, 1, 0, 3);
  p.op(OP_ResultRow, 3, 1);
  p.op(OP_Goto, 0, loop);
  int tests = program_current_address(p.prog());
  program_change_p2(p.prog(), loop, tests);
  // Batch 0 inserts 4; batch 1 finds it and does not find 9.
  p.op(OP_Integer, 4, 2);
  // Register 4 holds a second set. The jump target 0 is not taken here, because batch 0 only adds;
  // a jump would restart the program.
  p.op_int(OP_RowSetTest, 4, 0, 2, 0);
  // Finding 4 skips the "missed 4" row, whereas the later test for 9 falls through and gives the
  // "no 9" row. Together they cover both outcomes.
  int t1 = p.op_int(OP_RowSetTest, 4, 0, 2, 1);
  p.op_text(OP_String8, 0, 5, 0, "missed 4");
  p.op(OP_ResultRow, 5, 1);
  int after1 = program_current_address(p.prog());
  p.op(OP_Integer, 9, 2);
  int t2 = p.op_int(OP_RowSetTest, 4, 0, 2, 1);
  p.op_text(OP_String8, 0, 5, 0, "no 9");
  p.op(OP_ResultRow, 5, 1);
  int end = p.op(OP_Halt);
  program_change_p2(p.prog(), t1, after1);
  program_change_p2(p.prog(), t2, end);
  ASSERT_EQ(p.ready(5, 0), VEXLOR_OK);
  EXPECT_EQ(p.rows(1), (std::vector<std::string>{"1", "3", "5", "no 9"}));
}

// Every allocation failure while creating and filling a table ends the
// run with NOMEM, rolls back and leaks nothing.
TEST(CursorOom, CreateAndInsertFailCleanly) {
  // One database serves all rounds, so each failed run must leave it fit for the next.
  Db db("");
  int n = 1;
  for (;; ++n) {
    ResultCode end;
    bool triggered;
    {
      Prog p(db.conn);
      p.op(OP_Transaction, 0, 1, 0);
      p.op(OP_CreateTable, 0, 1);
      int open = p.op_int(OP_OpenWrite, 0, 1, 0, 2);
      p.p5(open, 0x02);
      p.op(OP_NewRowid, 0, 2, 0);
      p.op_text(OP_String8, 0, 4, 0, "some text");
      p.op(OP_MakeRecord, 4, 2, 3);
      p.op(OP_Insert, 0, 3, 2);
      // Address 10 is the Halt. The row just inserted means that the Column and RowSetAdd
      // instructions run too, and with them their allocations.
      p.op(OP_Rewind, 0, 10);
      p.op(OP_Column, 0, 0, 5);
      p.op(OP_RowSetAdd, 6, 2);
      p.op(OP_Halt);
      FaultMem fault;
      // The program is already assembled at this point, so n counts allocations from ready()
      // onwards.
      fault.fail_at(n, false);
      end = p.ready(6, 1);
      if (end == VEXLOR_OK) p.rows(0, &end);
      triggered = fault.triggered();
    }
    // The flag stays set after a failed allocation and is cleared by hand, so that the next round
    // starts without it.
    db.conn->out_of_memory = 0;
    if (!triggered) {
      EXPECT_EQ(end, VEXLOR_DONE);
      break;
    }
    // The code depends on where the failure struck, while preparing or while running, so either
    // one is accepted.
    EXPECT_TRUE(end == VEXLOR_ERROR || end == VEXLOR_NO_MEMORY) << n;
    EXPECT_EQ(db.conn->autocommit, 1);
    ASSERT_LT(n, 500);
  }
  EXPECT_GT(n, 5);  // the run allocates: some failures were injected
}

// Cursors opened by a trigger sub-program are closed when it returns and
// when the run fails inside it: afterwards the tree can be dropped (a
// drop is refused while any cursor is open on the file).
TEST(CursorFrames, SubprogramCursorsAreClosed) {
  // The first round lets the sub-program return normally, the second makes it fail with a
  // constraint error while its cursor is open.
  for (int halt_code : {0, static_cast<int>(VEXLOR_CONSTRAINT)}) {
    Db db("");
    int64_t root = create_table(db.conn, 3);
    VmOp body[3] = {};
    body[0].opcode = OP_OpenRead;
    body[0].p2 = static_cast<int>(root);
    body[0].p4_kind = ARG4_INT32;
    body[0].p4.i = 2;
    // Address 2 is the Halt, which is also the next instruction, so it is reached whether or not
    // the table has rows.
    body[1].opcode = OP_Rewind;
    body[1].p2 = 2;
    body[2].opcode = OP_Halt;
    body[2].p1 = halt_code;
    body[2].p2 = OE_ABORT;
    // These instructions are built by hand and do not pass through program_add_op(), so their
    // properties have to be filled in here.
    for (VmOp& o : body) o.properties = opcode_properties(o.opcode);
    TriggerProgram sub{body, 3, 1, 1, 0, &body, nullptr};
    {
      Prog p(db.conn);
      p.op(OP_Transaction, 0, 0, 0);
      // The operand points to sub on the stack, which is declared outside the block and so
      // outlives the program using it.
      program_add_op4(p.prog(), OP_Program, 0, 2, 1, &sub, ARG4_SUBPROGRAM);
      p.op(OP_Halt);
      ASSERT_EQ(p.ready(1, 0), VEXLOR_OK);
      ResultCode end;
      p.rows(0, &end);
      EXPECT_EQ(end, halt_code == 0 ? VEXLOR_DONE : VEXLOR_ERROR);
    }
    Prog drop(db.conn);
    drop.op(OP_Transaction, 0, 1, 0);
    drop.op(OP_Destroy, static_cast<int>(root), 1, 0);
    drop.op(OP_Halt);
    ASSERT_EQ(drop.ready(1, 0), VEXLOR_OK);
    ResultCode end;
    drop.rows(0, &end);
    EXPECT_EQ(end, VEXLOR_DONE) << drop.error();
  }
}

// A row deleted through another cursor reads as NULL from a cursor that
// still stands on it; a row that stays is read again correctly.
TEST(CursorRestore, ReadsAfterAnotherCursorChangedTheTree) {
  Db db("");
  int64_t root = create_table(db.conn, 3);
  Prog p(db.conn);
  p.op(OP_Transaction, 0, 1, 0);
  p.op_int(OP_OpenRead, 0, static_cast<int>(root), 0, 2);
  p.op_int(OP_OpenWrite, 1, static_cast<int>(root), 0, 2);
  p.op(OP_Rewind, 0, 14);
  p.op(OP_Column, 0, 1, 1);  // 'row' of row 1
  p.op(OP_Integer, 2, 5);
  // Moves cursor 1 to the row id in register 5. If the row were missing, the jump to Halt at 14
  // would skip the ResultRow and the comparison would fail.
  p.op(OP_NotExists, 1, 14, 5);
  p.op(OP_Delete, 1, 0);  // row 2: cursor 0 keeps row 1
  // Cursor 0 must find row 1 again although the tree changed beneath it, so register 2 becomes 1.
  p.op(OP_Column, 0, 0, 2);
  p.op(OP_Integer, 1, 5);
  p.op(OP_NotExists, 1, 14, 5);
  p.op(OP_Delete, 1, 0);  // row 1, under cursor 0
  // Row 1 is gone now, so the read gives NULL instead of the neighbouring row 3 or stale data.
  // With the earlier values the result is "row|1|<null>".
  p.op(OP_Column, 0, 0, 3);
  p.op(OP_ResultRow, 1, 3);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(5, 2), VEXLOR_OK);
  ResultCode end;
  EXPECT_EQ(p.rows(3, &end), std::vector<std::string>{"row|1|<null>"});
  EXPECT_EQ(end, VEXLOR_DONE) << p.error();
  EXPECT_EQ(scan(db.conn, root), std::vector<std::string>{"3|3|row"});
}
