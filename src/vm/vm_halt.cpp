// The end of a run: release what the run holds and resolve the
// transaction the statement took part in.
#include <cstring>

#include "core/connection.h"
#include "core/mem.h"
#include "vm/function_context.h"
#include "vm/statement.h"
#include "vm/vm_conn.h"

namespace {

// Returns to the outermost program: the registers, cursors and once flags
// saved in the root frame become the statement's again.
void unwind_frames(Statement* stmt) {
  VmFrame* f = stmt->frame;
  if (f == nullptr) return;
  while (f->parent != nullptr) f = f->parent;
  stmt->registers = f->registers;
  stmt->register_count = f->register_count;
  stmt->cursors = f->cursors;
  stmt->cursor_count = f->cursor_count;
  stmt->once_flags = f->once_flags;
  stmt->once_count = f->once_count;
  stmt->last_rowid = f->last_rowid;
  stmt->change_count = f->change_count;
  if (stmt->conn != nullptr) stmt->conn->changes = f->conn_change_count;
  stmt->fk_counter = f->fk_counter;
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
  // Cursors are closed by the cursor layer; no instruction opens one yet.
  if (stmt->registers != nullptr) {
    for (int r = 1; r <= stmt->register_count; ++r) {
      VmValue* v = &stmt->registers[r];
      value_clear(v);
      v->flags = VF_UNDEFINED;
    }
  }
  free_deleted_frames(stmt);
  vm_delete_aux(stmt, -1, 0);
  stmt->result_row = nullptr;
}

}  // namespace

ResultCode vm_halt(Statement* stmt) {
  Connection* conn = stmt->conn;
  if (vm_conn_out_of_memory(conn)) stmt->rc = VEXLOR_NO_MEMORY;
  release_run_state(stmt);
  if (stmt->state != STMT_STATE_READY) return VEXLOR_OK;

  if (stmt->pc >= 0 && (stmt->flags & STMT_IS_READER)) {
    // Transaction resolution (commit, statement savepoints, rollback on
    // the special errors) belongs to the B-tree layer; no database is
    // opened by any instruction built so far, so there is nothing to
    // resolve here yet.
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
