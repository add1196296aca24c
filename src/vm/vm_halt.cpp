// The end of a run: release what the run holds and resolve the
// transaction the statement took part in.
#include <cstring>

#include "btree/tree_handle.h"
#include "core/connection.h"
#include "core/mem.h"
#include "pager/pager.h"
#include "vm/function_context.h"
#include "vm/statement.h"
#include "vm/vm_conn.h"
#include "vm/vm_cursor.h"

namespace {

// The largest own buffer a register keeps from one run to the next.
constexpr int32_t kKeptBufferBytes = 512;

// Returns to the outermost program: the registers, cursors and once flags
// saved in the root frame become the statement's again.
void unwind_frames(Statement* stmt) {
  VmFrame* f = stmt->frame;
  if (f == nullptr) return;
  // Cursors opened by sub-programs on every level below the root are
  // closed on the way up; the root's are closed by the caller.
  vm_close_all_cursors(stmt);
  for (; f->parent != nullptr; f = f->parent) {
    stmt->cursors = f->cursors;
    stmt->cursor_count = f->cursor_count;
    vm_close_all_cursors(stmt);
  }
  frame_restore_caller_state(stmt, f);
  stmt->frame = nullptr;
  stmt->frame_depth = 0;
  stmt->run_ops = nullptr;
}

void free_deleted_frames(Statement* stmt) {
  while (VmFrame* f = stmt->frames_to_delete) {
    stmt->frames_to_delete = f->next_to_delete;
    // Child registers may hold frames of deeper calls; those join the list.
    auto* child = reinterpret_cast<VmValue*>(f + 1);
    for (int r = 0; r <= f->child_register_count; ++r) value_clear(&child[r]);
    conn_free(stmt->conn, f);
  }
}

void release_run_state(Statement* stmt) {
  if (stmt->once_flags != nullptr && stmt->once_count > 0) {
    std::memset(stmt->once_flags, 0, static_cast<size_t>(stmt->once_count));
  }
  unwind_frames(stmt);
  if (stmt->once_flags != nullptr && stmt->once_count > 0) {
    std::memset(stmt->once_flags, 0, static_cast<size_t>(stmt->once_count));
  }
  vm_close_all_cursors(stmt);
  if (stmt->registers != nullptr) {
    // A small own buffer stays with its register for the next run (text
    // columns, record building, the cursors' own storage), so that a
    // statement run again and again does not allocate each time; larger
    // ones go back to the allocator.
    for (int r = 1; r <= stmt->register_count; ++r) {
      VmValue* v = &stmt->registers[r];
      if (v->own_size > kKeptBufferBytes) {
        value_clear(v);
      } else {
        value_release(v);
        v->z = nullptr;
        v->n = 0;
      }
      v->flags = VF_UNDEFINED;
    }
  }
  free_deleted_frames(stmt);
  vm_delete_aux(stmt, -1, 0);
  stmt->result_row = nullptr;
}


bool special_error(int code) {
  const int prim = result_primary(code);
  return prim == VEXLOR_NO_MEMORY || prim == VEXLOR_INTERRUPT || prim == VEXLOR_IO_ERROR ||
         prim == VEXLOR_FULL;
}

bool is_constraint(int code) { return result_primary(code) == VEXLOR_CONSTRAINT; }

// Other statements that block a commit: other writers, or for a
// statement that does not write any other active statement.
bool alone(const Statement* stmt) {
  const Connection* conn = stmt->conn;
  const bool counted = stmt->counted_active != 0;
  const bool writes = !(stmt->flags & STMT_READ_ONLY);
  const int writers = conn->writing_statements - (counted && writes ? 1 : 0);
  const int active = conn->active_statements - (counted ? 1 : 0);
  return writes ? writers == 0 : active == 0 && writers == 0;
}

// Commit or roll back what the run did.  BUSY from a commit of a
// statement that only reads is returned (the statement stays resumable);
// so is BUSY from the commit that COMMIT or RELEASE asks for (`ending`),
// which keeps the transaction for a retry.
ResultCode resolve_transaction(Statement* stmt, bool ending) {
  Connection* conn = stmt->conn;
  const bool read_only = (stmt->flags & STMT_READ_ONLY) != 0;
  bool rolled_back = false;
  bool statement_rolled_back = false;
  if (special_error(stmt->rc)) {
    const int prim = result_primary(stmt->rc);
    if (!(read_only && prim == VEXLOR_INTERRUPT)) {
      if ((prim == VEXLOR_NO_MEMORY || prim == VEXLOR_FULL) &&
          (stmt->flags & STMT_USES_STMT_JOURNAL)) {
        stmt->error_action = OE_ABORT;
      } else {
        vm_rollback_all(conn, VEXLOR_ABORT_BY_ROLLBACK);
        stmt->change_count = 0;
        rolled_back = true;
        stmt->statement_number = 0;
      }
    }
  }
  if (stmt->rc == VEXLOR_OK && stmt->fk_counter > 0) {
    stmt->rc = VEXLOR_CONSTRAINT_FOREIGN_KEY;
    stmt->error_action = OE_ABORT;
    statement_set_error(stmt, "FOREIGN KEY constraint failed");
  }
  if (!rolled_back && conn->autocommit && alone(stmt)) {
    if (stmt->rc == VEXLOR_OK ||
        (stmt->error_action == OE_FAIL && !special_error(stmt->rc))) {
      if (conn->deferred_constraints > 0 || conn->deferred_immediate > 0) {
        stmt->rc = VEXLOR_CONSTRAINT_FOREIGN_KEY;
        stmt->error_action = OE_ABORT;
        statement_set_error(stmt, "FOREIGN KEY constraint failed");
        if (read_only) return VEXLOR_ERROR;
        vm_rollback_all(conn, VEXLOR_ABORT_BY_ROLLBACK);
      } else {
        ResultCode rc = vm_commit_all(conn);
        if (rc == VEXLOR_BUSY && (read_only || ending)) return VEXLOR_BUSY;
        if (rc != VEXLOR_OK) {
          stmt->rc = rc;
          if (rc == VEXLOR_CONSTRAINT_COMMIT_HOOK) {
            statement_set_error(stmt, "%s", result_code_text(rc));
          }
          vm_rollback_all(conn, VEXLOR_OK);
        } else {
          conn->deferred_constraints = 0;
          conn->deferred_immediate = 0;
          conn->flags &= ~DBF_DEFER_FOREIGN_KEYS;
        }
      }
    } else {
      vm_rollback_all(conn, VEXLOR_OK);
    }
    stmt->statement_number = 0;
    conn->statement_transactions = 0;
  } else if (!rolled_back) {
    ResultCode rc = VEXLOR_OK;
    if (stmt->rc == VEXLOR_OK || stmt->error_action == OE_FAIL) {
      rc = vm_statement_savepoint(stmt, SAVEPOINT_RELEASE);
    } else if (stmt->error_action == OE_ROLLBACK) {
      vm_rollback_all(conn, VEXLOR_ABORT_BY_ROLLBACK);
      stmt->change_count = 0;
      stmt->statement_number = 0;
    } else {
      rc = vm_statement_savepoint(stmt, SAVEPOINT_ROLLBACK);
      statement_rolled_back = true;
    }
    if (rc != VEXLOR_OK) {
      if (stmt->rc == VEXLOR_OK || is_constraint(stmt->rc)) {
        stmt->rc = rc;
        conn_free(conn, stmt->error_text);
        stmt->error_text = nullptr;
      }
      vm_rollback_all(conn, VEXLOR_ABORT_BY_ROLLBACK);
      stmt->change_count = 0;
    }
  }
  if (statement_rolled_back) stmt->change_count = 0;
  return VEXLOR_OK;
}

ResultCode halt(Statement* stmt, bool resolve) {
  Connection* conn = stmt->conn;
  if (vm_conn_out_of_memory(conn)) stmt->rc = VEXLOR_NO_MEMORY;
  // A halted run released everything already (the reset after the Halt
  // instruction comes here a second time).
  if (stmt->state == STMT_STATE_HALTED) return VEXLOR_OK;
  release_run_state(stmt);
  if (stmt->state != STMT_STATE_READY) return VEXLOR_OK;

  if (conn != nullptr && stmt->pc >= 0 && (resolve || (stmt->flags & STMT_IS_READER))) {
    if (resolve_transaction(stmt, resolve) == VEXLOR_BUSY) {
      stmt->rc = VEXLOR_BUSY;
      return VEXLOR_BUSY;
    }
  }
  if (conn != nullptr && (stmt->flags & STMT_COUNT_CHANGES) && stmt->pc >= 0) {
    conn->changes = stmt->change_count;
    conn->total_changes += stmt->change_count;
    stmt->change_count = 0;
  }
  if (conn != nullptr && stmt->counted_active) {
    --conn->active_statements;
    if (!(stmt->flags & STMT_READ_ONLY)) --conn->writing_statements;
    if (stmt->flags & STMT_IS_READER) --conn->reading_statements;
    stmt->counted_active = 0;
  }
  stmt->state = STMT_STATE_HALTED;
  return stmt->rc == VEXLOR_BUSY ? VEXLOR_BUSY : VEXLOR_OK;
}

}  // namespace

ResultCode vm_halt(Statement* stmt) { return halt(stmt, false); }

// The halt of AutoCommit and of a transaction-ending RELEASE: resolves
// the transaction even for a program that opened no database.
ResultCode vm_halt_resolving(Statement* stmt) { return halt(stmt, true); }
