// Transactions of a run: the Transaction, AutoCommit and Savepoint
// instructions, commit and rollback over every database of the
// connection, and the statement savepoint.
//
// The savepoint list of a connection is newest first.  savepoint_count
// counts the savepoints that did not open the transaction: a SAVEPOINT
// issued in autocommit mode opens the transaction itself (the
// transaction savepoint) and is not counted.  Pager savepoint k belongs
// to the (k+1)-th counted savepoint; statement savepoints follow them.
#include <cstring>

#include "btree/tree_handle.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_load.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/mem.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/vm_conn.h"
#include "vm/vm_cursor.h"

// Moves a connection between autocommit and an open transaction, and keeps the trees, the
// savepoint list and the deferred constraint counters in step. vm_op_transaction brings one
// database into the transaction and, where needed, gives the statement a savepoint of its own,
// which vm_statement_savepoint later releases or rolls back. vm_op_autocommit and vm_op_savepoint
// commit by setting autocommit and then halting the statement, since the halt reaches
// vm_commit_all only in autocommit. vm_rollback_all is the common way out after a failure and
// leaves the connection in autocommit with no savepoints.
ResultCode vm_halt_resolving(Statement* stmt);

namespace {

bool names_equal(const char* a, const char* b) {
  const int na = static_cast<int>(std::strlen(a));
  const int nb = static_cast<int>(std::strlen(b));
  return na == nb && collation_nocase(nullptr, na, a, nb, b) == 0;
}

// Writing statements other than stmt.
int other_writers(const Statement* stmt) {
  const Connection* conn = stmt->conn;
  int n = conn->writing_statements;
  // The statement is taken off only if it was counted as a writer, the same condition under which
  // the halt lowers the counter.
  if (stmt->counted_active && !(stmt->flags & STMT_READ_ONLY)) --n;
  return n;
}

bool any_write_transaction(const Connection* conn) {
  for (int i = 0; i < conn->database_count; ++i) {
    const TreeHandle* t = conn->databases[i].tree;
    if (t != nullptr && t->in_trans == TREE_TRANS_WRITE) return true;
  }
  return false;
}

// After a rollback the in-memory schema of a database that was written
// may describe objects that no longer exist: it is read again by the
// next statement, and every prepared statement is recompiled.
void forget_written_schemas(Connection* conn, const bool* written) {
  bool any = false;
  for (int i = 0; i < conn->database_count; ++i) {
    if (written[i]) {
      schema_reset(conn, i);
      any = true;
    }
  }
  if (any) conn_expire_statements(conn);
}

// Databases in a write transaction; false for slots beyond the array.
constexpr int kTrackedDatabases = 64;
void written_databases(const Connection* conn, bool* out) {
  for (int i = 0; i < kTrackedDatabases; ++i) {
    const TreeHandle* t = i < conn->database_count ? conn->databases[i].tree : nullptr;
    out[i] = t != nullptr && t->in_trans == TREE_TRANS_WRITE;
  }
}

}  // namespace

// Frees only the connection's own list and counters and tells the trees nothing, so it belongs
// after the commit or rollback that ended their transactions.
void vm_close_savepoints(Connection* conn) {
  while (Savepoint* sp = conn->savepoints) {
    conn->savepoints = sp->next;
    conn_free(conn, sp);
  }
  conn->savepoint_count = 0;
  conn->statement_transactions = 0;
  conn->is_transaction_savepoint = 0;
}

void vm_rollback_all(Connection* conn, ResultCode trip) {
  // Both this flag and the written array have to be taken before the trees roll back, because they
  // are read from in_trans, which describes the transaction about to end.
  const bool was_writing = any_write_transaction(conn);
  bool written[kTrackedDatabases];
  written_databases(conn, written);
  for (int i = 0; i < conn->database_count; ++i) {
    TreeHandle* t = conn->databases[i].tree;
    if (t != nullptr && t->in_trans != TREE_TRANS_NONE) (void)tree_rollback(t, trip);
  }
  vm_close_savepoints(conn);
  forget_written_schemas(conn, written);
  conn->autocommit = 1;
  conn->deferred_constraints = 0;
  conn->deferred_immediate = 0;
  conn->flags &= ~DBF_DEFER_FOREIGN_KEYS;
  // The hook runs last, when the connection is already back in autocommit with its counters
  // cleared, and only if some database was being written.
  if (was_writing && conn->rollback_hook != nullptr) conn->rollback_hook(conn->rollback_arg);
}

ResultCode vm_commit_all(Connection* conn) {
  // The hook is asked before any tree is touched, and a non-zero answer refuses the commit. This
  // function does not roll back on failure; that is left to the caller, as resolve_transaction
  // does.
  if (any_write_transaction(conn) && conn->commit_hook != nullptr &&
      conn->commit_hook(conn->commit_arg) != 0) {
    return VEXLOR_CONSTRAINT_COMMIT_HOOK;
  }
  // Phase one everywhere (journals synced, pages written), then phase
  // two everywhere (journals finished, locks dropped).
  for (int i = 0; i < conn->database_count; ++i) {
    TreeHandle* t = conn->databases[i].tree;
    if (t == nullptr) continue;
    ResultCode rc = tree_commit_phase_one(t, nullptr);
    // An error here returns before any database has entered phase two, so the caller can still
    // roll all of them back.
    if (rc != VEXLOR_OK) return rc;
  }
  for (int i = 0; i < conn->database_count; ++i) {
    TreeHandle* t = conn->databases[i].tree;
    if (t == nullptr) continue;
    ResultCode rc = tree_commit_phase_two(t);
    if (rc != VEXLOR_OK) return rc;
  }
  return VEXLOR_OK;
}

ResultCode vm_statement_savepoint(Statement* stmt, int op) {
  Connection* conn = stmt->conn;
  if (stmt->statement_number <= 0) return VEXLOR_OK;
  // Statement numbers start at 1 and tree savepoints at 0. With two counted savepoints the first
  // statement gets number 3 and so index 2, after the indexes 0 and 1 of the user's savepoints.
  const int index = stmt->statement_number - 1;
  ResultCode first = VEXLOR_OK;
  for (int i = 0; i < conn->database_count; ++i) {
    TreeHandle* t = conn->databases[i].tree;
    if (t == nullptr) continue;
    ResultCode rc = VEXLOR_OK;
    if (op == SAVEPOINT_ROLLBACK) rc = tree_savepoint(t, SAVEPOINT_ROLLBACK, index);
    // A rollback is followed by a release of the same index, so either operation ends the
    // statement's savepoint.
    if (rc == VEXLOR_OK) rc = tree_savepoint(t, SAVEPOINT_RELEASE, index);
    // The first error is kept, but the remaining databases are still processed and the counters
    // below are still lowered.
    if (first == VEXLOR_OK) first = rc;
  }
  --conn->statement_transactions;
  stmt->statement_number = 0;
  if (op == SAVEPOINT_ROLLBACK) {
    // The undone changes may have raised or settled deferred violations, so the counters return to
    // the values vm_op_transaction saved.
    conn->deferred_constraints = stmt->saved_deferred[0];
    conn->deferred_immediate = stmt->saved_deferred[1];
  }
  return first;
}

// p1 is the database index, a non-zero p2 asks for a write transaction, and a non-zero p5 asks for
// the schema check against the cookie in p3 and the generation in p4.
ResultCode vm_op_transaction(Statement* stmt, const VmOp* op) {
  Connection* conn = stmt->conn;
  if (conn == nullptr || op->p1 < 0 || op->p1 >= conn->database_count) return VEXLOR_INTERNAL;
  if (op->p2 != 0 && (conn->flags & DBF_QUERY_ONLY)) return VEXLOR_READONLY;
  DatabaseSlot* db = &conn->databases[op->p1];
  if (db->tree == nullptr && op->p1 == 1) {
    // The temp database is opened by the first statement that uses it.
    static const char kNoName[2] = {0, 0};
    ResultCode rc = tree_open(conn->vfs, kNoName, conn, &db->tree, 0,
                              OPEN_READWRITE | OPEN_CREATE | OPEN_EXCLUSIVE |
                                  OPEN_DELETE_ON_CLOSE | OPEN_TEMP_DB);
    if (rc != VEXLOR_OK) return rc == VEXLOR_IO_ERROR_NO_MEMORY ? VEXLOR_NO_MEMORY : rc;
  }
  TreeHandle* t = db->tree;
  if (t == nullptr) return VEXLOR_OK;
  ResultCode rc = tree_begin(t, op->p2);
  if (rc != VEXLOR_OK) return rc;
  if (op->p2 != 0) {
    // Pager savepoints for the savepoints opened before this database
    // took part in the transaction.
    rc = tree_begin_statement(t, conn->savepoint_count);
    if (rc != VEXLOR_OK) return rc;
    // In autocommit with no other reader a failed statement can be undone by rolling back the
    // whole transaction. Inside a user transaction, or with other readers running, only this
    // statement's changes may be undone, which takes a savepoint of its own.
    if ((stmt->flags & STMT_USES_STMT_JOURNAL) &&
        (!conn->autocommit || conn->reading_statements > 1)) {
      // A statement that writes several databases comes here once for each; they share one number,
      // so one index serves all the trees.
      if (stmt->statement_number == 0) {
        ++conn->statement_transactions;
        stmt->statement_number = conn->savepoint_count + conn->statement_transactions;
      }
      rc = tree_begin_statement(t, stmt->statement_number);
      if (rc != VEXLOR_OK) return rc;
      stmt->saved_deferred[0] = conn->deferred_constraints;
      stmt->saved_deferred[1] = conn->deferred_immediate;
    }
  }
  uint32_t cookie = 0;
  // The cookie is read after tree_begin, so it is the value this transaction sees.
  rc = tree_get_meta(t, 1, &cookie);
  if (rc != VEXLOR_OK) return rc;
  if (op->p5 != 0) {
    const int32_t generation = db->schema != nullptr ? db->schema->generation : 0;
    if (static_cast<int32_t>(cookie) != op->p3 || generation != op->p4.i) {
      statement_set_error(stmt, "database schema has changed");
      // A schema read from an older cookie is stale: it is emptied and
      // read again by the next statement that needs it (the re-compiling
      // step of this one).
      if (db->schema != nullptr && db->schema->schema_cookie != static_cast<int32_t>(cookie)) {
        schema_reset(conn, op->p1);
      }
      stmt->flags |= STMT_EXPIRED;
      return VEXLOR_SCHEMA;
    }
  }
  return VEXLOR_OK;
}

// p1 is the autocommit value wanted, and p2 tells a rollback from a commit. done becomes true on
// every path that returns VEXLOR_OK and stays false on errors.
ResultCode vm_op_autocommit(Statement* stmt, const VmOp* op, bool* done) {
  *done = false;
  Connection* conn = stmt->conn;
  const int desired = op->p1;
  const bool rollback = op->p2 != 0;
  if (desired != conn->autocommit) {
    // Unlike a commit, a rollback does not wait for other writers; the trip code is handed to each
    // tree for the statements it interrupts.
    if (rollback) {
      vm_rollback_all(conn, VEXLOR_ABORT_BY_ROLLBACK);
      conn->autocommit = 1;
    } else if (desired != 0 && other_writers(stmt) > 0) {
      statement_set_error(stmt, "cannot commit transaction - SQL statements in progress");
      return VEXLOR_BUSY;
    } else {
      // Checked before autocommit changes, so the transaction stays open and the commit can be
      // tried again once the violations are settled.
      if (desired != 0 && (conn->deferred_constraints > 0 || conn->deferred_immediate > 0)) {
        stmt->error_action = OE_ABORT;
        statement_set_error(stmt, "FOREIGN KEY constraint failed");
        return VEXLOR_CONSTRAINT_FOREIGN_KEY;
      }
      // This has to come before the halt, which commits only when it finds the connection in
      // autocommit.
      conn->autocommit = static_cast<uint8_t>(desired);
      if (desired == 0) {
        *done = true;
        return VEXLOR_OK;
      }
      if (vm_halt_resolving(stmt) == VEXLOR_BUSY) {
        // The commit did not happen, so the connection goes back to its open transaction (1 - 1 =
        // 0) with its savepoints intact, ready for a retry.
        conn->autocommit = static_cast<uint8_t>(1 - desired);
        return VEXLOR_BUSY;
      }
      vm_close_savepoints(conn);
      *done = true;
      return VEXLOR_OK;
    }
    vm_close_savepoints(conn);
    *done = true;
    return VEXLOR_OK;
  }
  // The connection is already in the mode asked for, so BEGIN, ROLLBACK or COMMIT has nothing to
  // act on, and each gets its own message.
  if (desired == 0) {
    statement_set_error(stmt, "cannot start a transaction within a transaction");
  } else if (rollback) {
    statement_set_error(stmt, "cannot rollback - no transaction is active");
  } else {
    statement_set_error(stmt, "cannot commit - no transaction is active");
  }
  return VEXLOR_ERROR;
}

// p1 of 0 opens a savepoint; otherwise it is the release or rollback operation itself and is
// passed on to the trees. done is set only when releasing the transaction savepoint ends the
// transaction.
ResultCode vm_op_savepoint(Statement* stmt, const VmOp* op, bool* done) {
  *done = false;
  Connection* conn = stmt->conn;
  const char* name = op->p4.z != nullptr ? op->p4.z : "";
  if (op->p1 == 0) {
    if (other_writers(stmt) > 0) {
      statement_set_error(stmt, "cannot open savepoint - SQL statements in progress");
      return VEXLOR_BUSY;
    }
    const size_t n = std::strlen(name);
    // The name lives in the same block, right behind the struct, so one conn_free releases both.
    auto* sp = static_cast<Savepoint*>(
        conn_alloc_zero(conn, static_cast<int64_t>(sizeof(Savepoint) + n + 1)));
    if (sp == nullptr) return VEXLOR_NO_MEMORY;
    sp->name = reinterpret_cast<char*>(sp + 1);
    std::memcpy(sp->name, name, n + 1);
    sp->deferred_constraints = conn->deferred_constraints;
    sp->deferred_immediate = conn->deferred_immediate;
    if (conn->autocommit) {
      conn->autocommit = 0;
      conn->is_transaction_savepoint = 1;
    } else {
      ++conn->savepoint_count;
    }
    // Databases already writing open the pager savepoint now; the others
    // do so when they join the transaction.
    for (int i = 0; i < conn->database_count; ++i) {
      TreeHandle* t = conn->databases[i].tree;
      if (t == nullptr || t->in_trans != TREE_TRANS_WRITE) continue;
      ResultCode rc = tree_begin_statement(t, conn->savepoint_count);
      if (rc != VEXLOR_OK) {
        // The new savepoint is not linked yet, so an empty list together with the flag means that
        // this one opened the transaction; otherwise it was counted. The matching step is undone.
        if (conn->is_transaction_savepoint && conn->savepoints == nullptr) {
          conn->autocommit = 1;
          conn->is_transaction_savepoint = 0;
        } else {
          --conn->savepoint_count;
        }
        conn_free(conn, sp);
        return rc;
      }
    }
    sp->next = conn->savepoints;
    conn->savepoints = sp;
    return VEXLOR_OK;
  }

  int position = 0;
  Savepoint* target = conn->savepoints;
  // The search runs from the newest, so of several savepoints with the same name the innermost is
  // found.
  while (target != nullptr && !names_equal(target->name, name)) {
    target = target->next;
    ++position;
  }
  if (target == nullptr) {
    statement_set_error(stmt, "no such savepoint: %s", name);
    return VEXLOR_ERROR;
  }
  if (op->p1 == SAVEPOINT_RELEASE && other_writers(stmt) > 0) {
    statement_set_error(stmt, "cannot release savepoint - SQL statements in progress");
    return VEXLOR_BUSY;
  }
  // Only the oldest entry can be the transaction savepoint, and only if the transaction was not
  // started by BEGIN.
  const bool is_transaction = target->next == nullptr && conn->is_transaction_savepoint;
  if (is_transaction && op->p1 == SAVEPOINT_RELEASE) {
    if (conn->deferred_constraints > 0 || conn->deferred_immediate > 0) {
      stmt->error_action = OE_ABORT;
      statement_set_error(stmt, "FOREIGN KEY constraint failed");
      return VEXLOR_CONSTRAINT_FOREIGN_KEY;
    }
    // Releasing the transaction savepoint is a commit and takes the same path as in
    // vm_op_autocommit, including the step back to the open transaction on BUSY.
    conn->autocommit = 1;
    if (vm_halt_resolving(stmt) == VEXLOR_BUSY) {
      conn->autocommit = 0;
      return VEXLOR_BUSY;
    }
    vm_close_savepoints(conn);
    *done = true;
    return VEXLOR_OK;
  }
  // Turns a place counted from the newest into an index counted from the oldest. With two counted
  // savepoints the newest has index 2 - 0 - 1 = 1 and the next 0; a transaction savepoint below
  // them gets -1.
  const int index = conn->savepoint_count - position - 1;
  bool written[kTrackedDatabases];
  written_databases(conn, written);
  ResultCode result = VEXLOR_OK;
  for (int i = 0; i < conn->database_count; ++i) {
    TreeHandle* t = conn->databases[i].tree;
    if (t == nullptr) continue;
    ResultCode rc = tree_savepoint(t, op->p1, index);
    if (rc != VEXLOR_OK && result == VEXLOR_OK) result = rc;
  }
  // Comes before the error return, because some databases may have rolled back even if another one
  // failed.
  if (op->p1 == SAVEPOINT_ROLLBACK) forget_written_schemas(conn, written);
  if (result != VEXLOR_OK) return result;
  // Newer savepoints go; release also removes the target itself.
  while (conn->savepoints != target) {
    Savepoint* sp = conn->savepoints;
    conn->savepoints = sp->next;
    conn_free(conn, sp);
    // Entries newer than the target are never the transaction savepoint, which is the oldest, so
    // each of them was counted.
    --conn->savepoint_count;
  }
  if (op->p1 == SAVEPOINT_RELEASE) {
    conn->savepoints = target->next;
    conn_free(conn, target);
    if (!is_transaction) --conn->savepoint_count;
  } else {
    // After a rollback the target stays on the list and can be rolled back to again; the counters
    // return to what they were when it was opened.
    conn->deferred_constraints = target->deferred_constraints;
    conn->deferred_immediate = target->deferred_immediate;
  }
  return VEXLOR_OK;
}
