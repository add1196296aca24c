// Creation, rewinding and destruction of the Statement record.
#include "vm/statement.h"

#include <cstdarg>
#include <cstring>

#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "vm/function_context.h"

// Sets up, resets and tears down statements. A new record starts zeroed and gets its few non-zero
// defaults; rewinding puts the per-run ones back and moves the state to ready. Freeing halts a
// program in mid-run first, while the record is still whole, and only then releases the cells and
// blocks behind it. Restoring a frame hands the caller's arrays and counters back after a
// sub-program.
Statement* statement_new(Connection* conn) {
  auto* stmt = static_cast<Statement*>(conn_alloc_zero(conn, sizeof(Statement)));
  if (stmt == nullptr) return nullptr;
  stmt->conn = conn;
  stmt->state = STMT_STATE_INIT;
  stmt->pc = -1;
  stmt->cache_generation = 1;
  stmt->min_write_format = 255;
  stmt->error_action = OE_ABORT;
  program_init(&stmt->program, conn);
  return stmt;
}

// Frees nothing: bound parameters and the error text stay, and result_row is merely forgotten.
void statement_rewind(Statement* stmt) {
  stmt->pc = -1;
  stmt->rc = VEXLOR_OK;
  stmt->error_action = OE_ABORT;
  stmt->state = STMT_STATE_READY;
  stmt->change_count = 0;
  stmt->min_write_format = 255;
  stmt->statement_number = 0;
  stmt->fk_counter = 0;
  stmt->result_row = nullptr;
  stmt->run_ops = nullptr;
}

void statement_set_error(Statement* stmt, const char* format, ...) {
  // The old text is freed before the new one is formatted, so no argument may point into it.
  conn_free(stmt->conn, stmt->error_text);
  va_list ap;
  va_start(ap, format);
  stmt->error_text = fmt_conn_v(stmt->conn, format, ap);
  va_end(ap);
}

void statement_free(Statement* stmt) {
  if (stmt == nullptr) return;
  Connection* conn = stmt->conn;
  if (stmt->state == STMT_STATE_READY && stmt->pc >= 0) (void)vm_halt(stmt);
  vm_delete_aux(stmt, -1, 0);
  if (stmt->registers != nullptr) {
    // The bound is inclusive because cell 0 exists too: 3 registers make 4 cells, 0 to 3.
    for (int r = 0; r <= stmt->register_count; ++r) value_clear(&stmt->registers[r]);
  }
  for (int p = 0; p < stmt->parameter_count; ++p) value_clear(&stmt->parameters[p]);
  if (stmt->parameter_names != nullptr) {
    for (int p = 0; p < stmt->parameter_count; ++p) conn_free(conn, stmt->parameter_names[p]);
  }
  if (stmt->column_names != nullptr) {
    for (int c = 0; c < 2 * stmt->column_count; ++c) value_clear(&stmt->column_names[c]);
    conn_free(conn, stmt->column_names);
  }
  program_clear(&stmt->program);
  conn_free(conn, stmt->run_block);
  conn_free(conn, stmt->error_text);
  conn_free(conn, stmt->sql);
  conn_free(conn, stmt);
}

// Leaves pc, run_ops and frame as they are.
void frame_restore_caller_state(Statement* stmt, const VmFrame* f) {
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
}
