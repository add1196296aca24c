// Transaction, savepoint and schema-cookie instructions, and the commit
// or rollback at the end of a run, against real databases.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/connection.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "scratch_dir.h"
#include "vm_fixture.h"

namespace {

// Runs small hand-assembled programs against in-memory and on-disk databases and checks result
// codes, messages and the rows left behind. A test opens a TxnDb (an empty path means an in-memory
// database), and the helpers hand a build callback to run(), which creates a statement, steps it
// to its end and frees it. Transaction state therefore passes between helper calls only through
// the Connection. create_root_2 must come before insert_row and values, which both open root 2.
// Tests that need a paused statement or a statement journal assemble theirs directly.
struct TxnDb {
  Connection* conn = nullptr;
  explicit TxnDb(const std::string& path) {
    EXPECT_EQ(conn_open(path.empty() ? ":memory:" : path.c_str(), &conn,
                        OPEN_READWRITE | OPEN_CREATE, nullptr),
              VEXLOR_OK);
  }
  ~TxnDb() { EXPECT_EQ(conn_close(conn), VEXLOR_OK); }
};

// Deletes any file left at the path, so a test starts empty. Call it once per database: a second
// call before a reopen would delete the data under test.
std::string txn_file(const char* name) {
  // One folder for the whole binary, removed when it exits.
  static ScratchDir dir("vexlor-vmtxn");
  std::string path = dir.file(name);
  std::filesystem::remove(path);
  return path;
}

// Runs one hand-built program to its end: the result code, the message
// and the first column of each row.
struct Outcome {
  // rc is what the last vm_execute returned, while stmt_rc is the code kept in the statement. They
  // can differ: a schema mismatch gives VEXLOR_ERROR here and VEXLOR_SCHEMA in stmt_rc.
  ResultCode rc = VEXLOR_OK;
  int stmt_rc = 0;
  std::string error;
  std::vector<std::string> rows;
};

// The layout holds no parameters and no statement journal. Registers are indexed from 0, so a
// program whose highest register is 3 must ask for 4.
template <typename Build>
Outcome run(Connection* conn, int registers, int cursors, Build build) {
  Statement* stmt = statement_new(conn);
  build(&stmt->program);
  ProgramLayout layout{registers, cursors, 0, 1, false, false};
  Outcome out;
  EXPECT_EQ(program_make_ready(stmt, &layout), VEXLOR_OK);
  while ((out.rc = vm_execute(stmt)) == VEXLOR_ROW) out.rows.push_back(text_of(stmt->result_row));
  // The code and message belong to the statement, so both are copied out before it is freed.
  out.stmt_rc = stmt->rc;
  out.error = stmt->error_text ? stmt->error_text : "";
  statement_free(stmt);
  return out;
}

// on=0 begins a transaction; on=1 ends it, committing with rollback=0 and rolling back with
// rollback=1.
Outcome autocommit(Connection* conn, int on, int rollback) {
  return run(conn, 1, 0, [&](Program* p) {
    program_add_op(p, OP_AutoCommit, on, rollback, 0);
    program_add_op(p, OP_Halt, 0, 0, 0);
  });
}

// op 0 opens a savepoint of that name; SAVEPOINT_RELEASE and SAVEPOINT_ROLLBACK act on an existing
// one.
Outcome savepoint(Connection* conn, int op, const char* name) {
  return run(conn, 1, 0, [&](Program* p) {
    program_add_op4(p, OP_Savepoint, op, 0, 0, name, 0);
    program_add_op(p, OP_Halt, 0, 0, 0);
  });
}

// Table at root 2 (created by the first insert): one row per call.
Outcome insert_row(Connection* conn, int value) {
  // Register 1 holds the new rowid, 2 the value and 3 the one-column record built from it. Nothing
  // here creates the table, so root 2 must already exist.
  return run(conn, 4, 1, [&](Program* p) {
    program_add_op(p, OP_Transaction, 0, 1, 0);
    program_add_op4_int(p, OP_OpenWrite, 0, 2, 0, 1);
    program_add_op(p, OP_NewRowid, 0, 1, 0);
    program_add_op(p, OP_Integer, value, 2, 0);
    program_add_op(p, OP_MakeRecord, 2, 1, 3);
    program_add_op(p, OP_Insert, 0, 3, 1);
    program_add_op(p, OP_Halt, 0, 0, 0);
  });
}

// Returns the new table's root as its single row. Callers assert "2" because the other helpers
// have that number built in.
Outcome create_root_2(Connection* conn) {
  return run(conn, 1, 0, [&](Program* p) {
    program_add_op(p, OP_Transaction, 0, 1, 0);
    program_add_op(p, OP_CreateTable, 0, 1, 0);
    program_add_op(p, OP_ResultRow, 1, 1, 0);
    program_add_op(p, OP_Halt, 0, 0, 0);
  });
}

std::vector<std::string> values(Connection* conn) {
  return run(conn, 2, 1, [&](Program* p) {
           program_add_op(p, OP_Transaction, 0, 0, 0);
           program_add_op4_int(p, OP_OpenRead, 0, 2, 0, 1);
           // Jump targets are instruction addresses counted from 0: an empty table jumps to the
           // Halt at 6, and Next at 5 loops back to the Column at 3. Adding or removing an
           // instruction means renumbering both.
           program_add_op(p, OP_Rewind, 0, 6, 0);
           program_add_op(p, OP_Column, 0, 0, 1);
           program_add_op(p, OP_ResultRow, 1, 1, 0);
           program_add_op(p, OP_Next, 0, 3, 0);
           program_add_op(p, OP_Halt, 0, 0, 0);
         }).rows;
}

// The comma is added only once s has text, so {"1", "3"} gives "1,3" and no rows give "".
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

}  // namespace

TEST(VmTxn, AutoCommitMisuseMessages) {
  TxnDb db("");
  struct Case {
    int on, rollback;
    const char* message;
  } cases[] = {
      {1, 0, "cannot commit - no transaction is active"},
      {1, 1, "cannot rollback - no transaction is active"},
  };
  // These cases need a connection with no transaction, so they run before the first successful
  // begin below.
  for (const Case& c : cases) {
    Outcome r = autocommit(db.conn, c.on, c.rollback);
    EXPECT_EQ(r.rc, VEXLOR_ERROR);
    EXPECT_EQ(r.error, c.message);
  }
  EXPECT_EQ(autocommit(db.conn, 0, 0).rc, VEXLOR_DONE);
  Outcome again = autocommit(db.conn, 0, 0);
  EXPECT_EQ(again.rc, VEXLOR_ERROR);
  EXPECT_EQ(again.error, "cannot start a transaction within a transaction");
  // The refused second begin must leave the first transaction open, which the commit that follows
  // relies on.
  EXPECT_EQ(db.conn->autocommit, 0);
  EXPECT_EQ(autocommit(db.conn, 1, 0).rc, VEXLOR_DONE);
  EXPECT_EQ(db.conn->autocommit, 1);
}

TEST(VmTxn, RollbackDiscardsCommitKeepsAcrossReopen) {
  std::string file = txn_file("commit.db");
  {
    // The inner scope closes the connection, so the final check reads what reached the file and
    // not state held by this connection. Row 1 commits by itself, row 2 is rolled back and row 3
    // is committed, leaving "1,3".
    TxnDb db(file);
    ASSERT_EQ(joined(create_root_2(db.conn).rows), "2");
    ASSERT_EQ(insert_row(db.conn, 1).rc, VEXLOR_DONE);  // autocommit
    ASSERT_EQ(autocommit(db.conn, 0, 0).rc, VEXLOR_DONE);
    ASSERT_EQ(insert_row(db.conn, 2).rc, VEXLOR_DONE);
    EXPECT_EQ(joined(values(db.conn)), "1,2");  // the transaction sees its own row
    ASSERT_EQ(autocommit(db.conn, 1, 1).rc, VEXLOR_DONE);  // ROLLBACK
    EXPECT_EQ(joined(values(db.conn)), "1");
    ASSERT_EQ(autocommit(db.conn, 0, 0).rc, VEXLOR_DONE);
    ASSERT_EQ(insert_row(db.conn, 3).rc, VEXLOR_DONE);
    ASSERT_EQ(autocommit(db.conn, 1, 0).rc, VEXLOR_DONE);  // COMMIT
  }
  TxnDb db(file);
  EXPECT_EQ(joined(values(db.conn)), "1,3");
}

TEST(VmTxn, SavepointsReleaseAndRollBackNested) {
  // The same sequence runs on an in-memory database and on a file, as both must give the same
  // results.
  for (const char* file : {"", "sp.db"}) {
    TxnDb db(*file ? txn_file(file) : std::string());
    ASSERT_EQ(joined(create_root_2(db.conn).rows), "2");
    Outcome missing = savepoint(db.conn, SAVEPOINT_RELEASE, "nope");
    EXPECT_EQ(missing.rc, VEXLOR_ERROR);
    EXPECT_EQ(missing.error, "no such savepoint: nope");

    ASSERT_EQ(savepoint(db.conn, 0, "outer").rc, VEXLOR_DONE);  // opens the transaction
    EXPECT_EQ(db.conn->autocommit, 0);
    ASSERT_EQ(insert_row(db.conn, 1).rc, VEXLOR_DONE);
    ASSERT_EQ(savepoint(db.conn, 0, "a").rc, VEXLOR_DONE);
    ASSERT_EQ(insert_row(db.conn, 2).rc, VEXLOR_DONE);
    ASSERT_EQ(savepoint(db.conn, 0, "b").rc, VEXLOR_DONE);
    ASSERT_EQ(insert_row(db.conn, 3).rc, VEXLOR_DONE);
    EXPECT_EQ(joined(values(db.conn)), "1,2,3");
    // Undoes rows 2 and 3, both inserted after "a", and drops the nested "b". "a" itself stays
    // open, so it can still be released further down.
    ASSERT_EQ(savepoint(db.conn, SAVEPOINT_ROLLBACK, "A").rc, VEXLOR_DONE);  // any case
    EXPECT_EQ(joined(values(db.conn)), "1");
    EXPECT_EQ(savepoint(db.conn, SAVEPOINT_RELEASE, "b").error, "no such savepoint: b");
    ASSERT_EQ(insert_row(db.conn, 4).rc, VEXLOR_DONE);
    // Releasing an inner savepoint commits nothing: row 4 now belongs to "outer", and autocommit
    // stays 0.
    ASSERT_EQ(savepoint(db.conn, SAVEPOINT_RELEASE, "a").rc, VEXLOR_DONE);
    EXPECT_EQ(db.conn->autocommit, 0);
    // Removes rows 1 and 4. The table survives because it was created before "outer", and "outer"
    // stays open to take row 5.
    ASSERT_EQ(savepoint(db.conn, SAVEPOINT_ROLLBACK, "outer").rc, VEXLOR_DONE);
    EXPECT_EQ(joined(values(db.conn)), "");
    ASSERT_EQ(insert_row(db.conn, 5).rc, VEXLOR_DONE);
    ASSERT_EQ(savepoint(db.conn, SAVEPOINT_RELEASE, "outer").rc, VEXLOR_DONE);  // commits
    EXPECT_EQ(db.conn->autocommit, 1);
    EXPECT_EQ(db.conn->savepoints, nullptr);
    EXPECT_EQ(joined(values(db.conn)), "5");
  }
}

TEST(VmTxn, CookieCheckGivesSchemaErrorWhenTheCookieMoved) {
  TxnDb db("");
  Outcome set = run(db.conn, 1, 0, [](Program* p) {
    program_add_op(p, OP_Transaction, 0, 1, 0);
    program_add_op(p, OP_Integer, 41, 1, 0);
    // The value 41 reaches the cookie through register 1, loaded by the instruction before.
    program_add_op(p, OP_SetCookie, 0, 1, 1);
    program_add_op(p, OP_Halt, 0, 0, 0);
  });
  ASSERT_EQ(set.rc, VEXLOR_DONE) << set.error;
  for (int cookie : {41, 40}) {
    Outcome r = run(db.conn, 1, 0, [&](Program* p) {
      // p3 carries the cookie value the program expects. The returned address t is needed to set
      // p5 on this same instruction. With 41 stored, the pass expecting 41 returns a row and the
      // pass expecting 40 fails.
      int t = program_add_op4_int(p, OP_Transaction, 0, 0, cookie, 0);
      program_change_p5(p, t, 1);
      program_add_op(p, OP_ReadCookie, 0, 1, 1);
      program_add_op(p, OP_ResultRow, 1, 1, 0);
      program_add_op(p, OP_Halt, 0, 0, 0);
    });
    if (cookie == 41) {
      EXPECT_EQ(r.rc, VEXLOR_DONE) << r.error;
      EXPECT_EQ(joined(r.rows), "41");
    } else {
      EXPECT_EQ(r.rc, VEXLOR_ERROR);
      EXPECT_EQ(r.stmt_rc, VEXLOR_SCHEMA);
      EXPECT_EQ(r.error, "database schema has changed");
    }
  }
  // The failed check must not leave a transaction open on the connection.
  EXPECT_EQ(db.conn->autocommit, 1);
}

TEST(VmTxn, QueryOnlyRefusesWrites) {
  TxnDb db("");
  // The database is opened for reading and writing, so the READONLY result below comes from this
  // flag.
  db.conn->flags |= DBF_QUERY_ONLY;
  Outcome r = create_root_2(db.conn);
  EXPECT_EQ(r.rc, VEXLOR_ERROR);
  EXPECT_EQ(r.stmt_rc, VEXLOR_READONLY);
}

// A failing statement inside a transaction undoes only its own changes
// (statement savepoint) and leaves the transaction open.
TEST(VmTxn, StatementSavepointUndoesOnlyTheFailingStatement) {
  TxnDb db("");
  ASSERT_EQ(joined(create_root_2(db.conn).rows), "2");
  ASSERT_EQ(autocommit(db.conn, 0, 0).rc, VEXLOR_DONE);
  ASSERT_EQ(insert_row(db.conn, 1).rc, VEXLOR_DONE);
  // Assembled here because run() passes false for the last two layout fields, which this case
  // needs set to true.
  Statement* stmt = statement_new(db.conn);
  Program* p = &stmt->program;
  program_add_op(p, OP_Transaction, 0, 1, 0);
  program_add_op4_int(p, OP_OpenWrite, 0, 2, 0, 1);
  program_add_op(p, OP_NewRowid, 0, 1, 0);
  program_add_op(p, OP_Integer, 9, 2, 0);
  program_add_op(p, OP_MakeRecord, 2, 1, 3);
  program_add_op(p, OP_Insert, 0, 3, 1);
  // The row with 9 is already inserted when this Halt fails the statement, so there is a change to
  // undo. Row 1 came from an earlier statement and must remain.
  program_add_op4(p, OP_Halt, VEXLOR_CONSTRAINT, OE_ABORT, 0, "boom", 0);
  ProgramLayout layout{4, 1, 0, 1, true, true};  // uses a statement journal
  ASSERT_EQ(program_make_ready(stmt, &layout), VEXLOR_OK);
  EXPECT_EQ(vm_execute(stmt), VEXLOR_ERROR);
  EXPECT_EQ(std::string(stmt->error_text), "boom");
  statement_free(stmt);
  EXPECT_EQ(db.conn->autocommit, 0);
  EXPECT_EQ(joined(values(db.conn)), "1");
  ASSERT_EQ(autocommit(db.conn, 1, 0).rc, VEXLOR_DONE);
  EXPECT_EQ(joined(values(db.conn)), "1");
}

TEST(VmTxn, JournalModeQueriesAndRefusesWalInsideTransaction) {
  TxnDb db(txn_file("jm.db"));
  auto journal_mode = [&](int mode) {
    return run(db.conn, 1, 0, [&](Program* p) {
      program_add_op(p, OP_JournalMode, 0, 1, mode);
      program_add_op(p, OP_ResultRow, 1, 1, 0);
      program_add_op(p, OP_Halt, 0, 0, 0);
    });
  };
  Outcome q = journal_mode(JOURNAL_QUERY);
  EXPECT_EQ(joined(q.rows), "delete") << q.error;
  EXPECT_EQ(joined(journal_mode(JOURNAL_TRUNCATE).rows), "truncate");
  ASSERT_EQ(autocommit(db.conn, 0, 0).rc, VEXLOR_DONE);
  // The open transaction has neither read nor written anything yet; having begun it is enough for
  // the switch to be refused.
  Outcome wal = journal_mode(JOURNAL_WAL);
  EXPECT_EQ(wal.rc, VEXLOR_ERROR);
  EXPECT_EQ(wal.error, "cannot change into wal mode from within a transaction");
  ASSERT_EQ(autocommit(db.conn, 1, 1).rc, VEXLOR_DONE);
}

TEST(VmTxn, TempDatabaseOpensOnFirstUse) {
  TxnDb db(txn_file("main.db"));
  // Slot 1 has no tree until a program starts a transaction on it. Its first table also gets root
  // 2, as each database numbers its own pages.
  ASSERT_EQ(db.conn->databases[1].tree, nullptr);
  Outcome r = run(db.conn, 1, 0, [](Program* p) {
    program_add_op(p, OP_Transaction, 1, 1, 0);
    program_add_op(p, OP_CreateTable, 1, 1, 0);
    program_add_op(p, OP_ResultRow, 1, 1, 0);
    program_add_op(p, OP_Halt, 0, 0, 0);
  });
  EXPECT_EQ(r.rc, VEXLOR_DONE) << r.error;
  EXPECT_EQ(joined(r.rows), "2");
  EXPECT_NE(db.conn->databases[1].tree, nullptr);
}

// COMMIT meeting a reader of another connection returns BUSY, keeps the
// transaction, and succeeds when resumed after the reader is gone.
TEST(VmTxn, BusyCommitKeepsTheTransactionAndResumes) {
  std::string file = txn_file("busy.db");
  TxnDb a(file);
  TxnDb b(file);
  ASSERT_EQ(joined(create_root_2(a.conn).rows), "2");
  ASSERT_EQ(insert_row(a.conn, 1).rc, VEXLOR_DONE);

  // run() would step the reader to its end, but this test needs it paused on a row. The program is
  // the same scan as in values(), with the same jump targets.
  Statement* reader = statement_new(a.conn);
  Program* rp = &reader->program;
  program_add_op(rp, OP_Transaction, 0, 0, 0);
  program_add_op4_int(rp, OP_OpenRead, 0, 2, 0, 1);
  program_add_op(rp, OP_Rewind, 0, 6, 0);
  program_add_op(rp, OP_Column, 0, 0, 1);
  program_add_op(rp, OP_ResultRow, 1, 1, 0);
  program_add_op(rp, OP_Next, 0, 3, 0);
  program_add_op(rp, OP_Halt, 0, 0, 0);
  ProgramLayout rl{2, 1, 0, 1, false, false};
  ASSERT_EQ(program_make_ready(reader, &rl), VEXLOR_OK);
  reader->flags |= STMT_READ_ONLY | STMT_IS_READER;
  ASSERT_EQ(vm_execute(reader), VEXLOR_ROW);  // holds a read lock

  ASSERT_EQ(autocommit(b.conn, 0, 0).rc, VEXLOR_DONE);
  ASSERT_EQ(insert_row(b.conn, 7).rc, VEXLOR_DONE);
  Statement* commit = statement_new(b.conn);
  program_add_op(&commit->program, OP_AutoCommit, 1, 0, 0);
  program_add_op(&commit->program, OP_Halt, 0, 0, 0);
  ProgramLayout cl{1, 0, 0, 1, false, false};
  ASSERT_EQ(program_make_ready(commit, &cl), VEXLOR_OK);
  // The commit statement is kept, not freed or rebuilt, because the same one is executed again
  // once the reader has finished.
  EXPECT_EQ(vm_execute(commit), VEXLOR_BUSY);
  EXPECT_EQ(b.conn->autocommit, 0);  // still in the transaction

  // The table has one row as this reader sees it, so this step runs from Next into Halt and ends
  // the read that blocked the commit.
  EXPECT_EQ(vm_execute(reader), VEXLOR_DONE);
  statement_free(reader);
  EXPECT_EQ(vm_execute(commit), VEXLOR_DONE);
  statement_free(commit);
  EXPECT_EQ(b.conn->autocommit, 1);
  // Read through the other connection, so row 7 shows that the commit reached the shared file.
  EXPECT_EQ(joined(values(a.conn)), "1,7");
}
