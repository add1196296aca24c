// Cursor instructions against real B-trees: hand-assembled programs on a
// database file and in memory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/connection.h"
#include "fault_mem.h"
#include "os/vfs.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "vm_fixture.h"

namespace {

std::string scratch_file(const char* name) {
  static std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "vexlor-vmcur-XXXXXX").string();
    EXPECT_NE(mkdtemp(t.data()), nullptr);
    return t;
  }();
  std::string path = dir + "/" + name;
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  return path;
}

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
  p.op(OP_Le, 7, loop, 4);
  p.op(OP_Close, 0);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  EXPECT_EQ(p.ready(8, 1), VEXLOR_OK);
  ResultCode end;
  std::vector<std::string> r = p.rows(1, &end);
  EXPECT_EQ(end, VEXLOR_DONE) << p.error();
  EXPECT_EQ(r.size(), 1u);
  return r.empty() ? 0 : std::stoll(r[0]);
}

// Rows of the table at `root` as "rowid|i|text", forwards or backwards.
std::vector<std::string> scan(Connection* conn, int64_t root, bool backwards = false) {
  Prog p(conn);
  p.op(OP_Transaction, 0, 0, 0);
  p.op_int(OP_OpenRead, 0, static_cast<int>(root), 0, 2);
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

class CursorOnStorage : public ::testing::TestWithParam<bool> {
 protected:
  std::string path() { return GetParam() ? scratch_file("t.db") : std::string(); }
};

TEST_P(CursorOnStorage, InsertThenScanBothWays) {
  Db db(path());
  int64_t root = create_table(db.conn, 3);
  EXPECT_GE(root, 2);
  EXPECT_EQ(scan(db.conn, root),
            (std::vector<std::string>{"1|1|row", "2|2|row", "3|3|row"}));
  EXPECT_EQ(scan(db.conn, root, true),
            (std::vector<std::string>{"3|3|row", "2|2|row", "1|1|row"}));
  EXPECT_EQ(db.conn->autocommit, 1);
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, CursorOnStorage, ::testing::Bool());

TEST(CursorFile, CommittedRowsSurviveReopen) {
  std::string file = scratch_file("reopen.db");
  int64_t root;
  {
    Db db(file);
    root = create_table(db.conn, 200);  // several pages
  }
  Db db(file);
  std::vector<std::string> r = scan(db.conn, root);
  ASSERT_EQ(r.size(), 200u);
  EXPECT_EQ(r[0], "1|1|row");
  EXPECT_EQ(r[199], "200|200|row");
}
