// Running statements: step (with automatic re-compilation of an expired
// statement), reset and finalize.

#include <cstring>
#include <utility>

#include "core/connection.h"
#include "core/error.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "core/statement_api.h"
#include "core/stmt_internal.h"
#include "os/vfs.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

// Drives a prepared statement through its life: stepping to the next row, rewinding for another
// run, and freeing. stmt_step calls step_once, and when that answers VEXLOR_SCHEMA it has
// recompile swap in a program built from the saved text, then tries again, up to the limit below.
// Callers keep the same Statement pointer throughout. A pc below 0 means the run has not begun,
// and much of the logic turns on it. Errors gather in the statement and are copied to the
// connection by publish_error. The helpers here expect the connection's mutex to be held already.
constexpr int kMaxRecompiles = 50;

int64_t now_millis(Connection* conn) {
  int64_t t = 0;
  if (conn->vfs != nullptr && conn->vfs->xJulianMillis != nullptr) {
    // A missing or failing clock gives 0 instead of an error, since the time is used only for
    // profiling.
    if (conn->vfs->xJulianMillis(conn->vfs, &t) != VEXLOR_OK) t = 0;
  }
  return t;
}

// Copies the statement's error (its text, or the standard text of its
// code) to the connection.
void publish_error(Statement* stmt) {
  Connection* conn = stmt->conn;
  if (stmt->error_text != nullptr) {
    set_error_message(conn, stmt->rc, "%s", stmt->error_text);
  } else {
    set_error(conn, stmt->rc);
  }
}

// One run up to the next row or the end.
ResultCode step_once(Statement* stmt) {
  Connection* conn = stmt->conn;
  ResultCode rc;
  if (stmt->state != STMT_STATE_READY) (void)stmt_reset_locked(stmt);
  if (conn->out_of_memory) {
    stmt->rc = VEXLOR_NO_MEMORY;
    rc = VEXLOR_NO_MEMORY;
  } else if (stmt->pc <= 0 && (stmt->flags & STMT_EXPIRED)) {
    // The two codes differ on purpose. With saved SQL, the end of this function replaces rc by
    // stmt->rc, so stmt_step sees VEXLOR_SCHEMA and recompiles. Without it the caller gets a plain
    // VEXLOR_ERROR, as there is no text to compile from.
    stmt->rc = VEXLOR_SCHEMA;
    rc = VEXLOR_ERROR;
  } else {
    const bool first = stmt->pc < 0;
    if (first) {
      // An interrupt is cleared only when no statement is active, so that one aimed at statements
      // still running is not lost.
      if (conn->active_statements == 0) conn->interrupted = 0;
      if (conn->profile != nullptr && !conn->init_busy) stmt->start_time = now_millis(conn);
      conn->active_statements++;
      if (!(stmt->flags & STMT_READ_ONLY)) conn->writing_statements++;
      if (stmt->flags & STMT_IS_READER) conn->reading_statements++;
      stmt->counted_active = 1;
      // Marks the run as begun, so later steps of the same run skip the counting above.
      stmt->pc = 0;
    }
    if (stmt->program.explain != 0) {
      // The listing's row counter starts before the first instruction.
      if (first) stmt->pc = -1;
      rc = explain_listing(stmt);
      // A listing that did not move the counter would otherwise look like a run that never began,
      // and the next step would count it as active again.
      if (first && stmt->pc < 0) stmt->pc = 0;
      if (rc != VEXLOR_ROW) (void)vm_halt(stmt);
    } else {
      rc = vm_execute(stmt);
    }
    // Reports once the run stops, not at each row, so the time includes what the caller spent
    // between steps. Milliseconds become nanoseconds: 3 gives 3000000. A clock that went backwards
    // counts as 0.
    if (rc != VEXLOR_ROW && conn->profile != nullptr && !conn->init_busy && stmt->sql != nullptr) {
      const int64_t elapsed = now_millis(conn) - stmt->start_time;
      conn->profile(conn->profile_arg, stmt->sql,
                    static_cast<uint64_t>(elapsed > 0 ? elapsed : 0) * 1000000u);
    }
    // The write-ahead-log callbacks run here once the log exists.
  }
  conn->err_code = rc;
  if (api_exit(conn, stmt->rc) == VEXLOR_NO_MEMORY) stmt->rc = VEXLOR_NO_MEMORY;
  if ((stmt->flags & STMT_SAVED_SQL) && rc != VEXLOR_ROW && rc != VEXLOR_DONE) {
    rc = stmt->rc;
    publish_error(stmt);
  }
  return static_cast<ResultCode>(rc & conn->err_mask);
}

// Compiles the saved text again and gives the statement the new program,
// keeping its identity, list links, text and bindings.
ResultCode recompile(Statement* stmt) {
  Connection* conn = stmt->conn;
  if (!(stmt->flags & STMT_SAVED_SQL)) return VEXLOR_MISUSE_BKPT;
  Statement* fresh = nullptr;
  // Calls stmt_compile and not stmt_prepare, because the mutex is already held and the retry loop
  // is in stmt_step. On failure the statement keeps its old program.
  ResultCode rc = stmt_compile(conn, stmt->sql, -1, 0, stmt, &fresh, nullptr);
  if (rc != VEXLOR_OK) {
    if (rc == VEXLOR_NO_MEMORY) conn->out_of_memory = 1;
    return rc;
  }
  if (fresh == nullptr) return VEXLOR_ERROR;  // the saved text always holds a statement
  // The contents of the two objects are exchanged, so the caller's pointer now holds the new
  // program and fresh holds the old one.
  Statement saved = *stmt;
  *stmt = *fresh;
  *fresh = saved;
  // What stays with each object: its list links, its text and its
  // saved-SQL flag.
  std::swap(stmt->prev, fresh->prev);
  // The neighbours in the connection's list point at the objects by address, so each object needs
  // its own links back. Otherwise deleting fresh would unlink the wrong entry.
  std::swap(stmt->next, fresh->next);
  std::swap(stmt->sql, fresh->sql);
  const uint16_t stmt_saved = saved.flags & STMT_SAVED_SQL;
  const uint16_t fresh_saved = stmt->flags & STMT_SAVED_SQL;
  // The fresh statement was compiled with save_sql 0. Without this the statement would lose its
  // flag and could not be recompiled a second time.
  stmt->flags = static_cast<uint16_t>((stmt->flags & ~STMT_SAVED_SQL) | stmt_saved);
  fresh->flags = static_cast<uint16_t>((fresh->flags & ~STMT_SAVED_SQL) | fresh_saved);
  // The bound values move to the new program.
  for (int i = 0; i < stmt->parameter_count && i < fresh->parameter_count; ++i) {
    // After the exchange the old bindings sit in fresh, so they must be moved out before it is
    // deleted.
    value_move(&stmt->parameters[i], &fresh->parameters[i]);
    stmt->parameters[i].conn = conn;
  }
  stmt_delete(fresh);
  return VEXLOR_OK;
}

}  // namespace

bool stmt_usable(const Statement* stmt) {
  if (stmt == nullptr) {
    log_message(VEXLOR_MISUSE, "API called with NULL prepared statement");
    return false;
  }
  if (stmt->conn == nullptr) {
    log_message(VEXLOR_MISUSE, "API called with finalized prepared statement");
    return false;
  }
  return true;
}

ResultCode stmt_step(Statement* stmt) {
  if (!stmt_usable(stmt)) return VEXLOR_MISUSE_BKPT;
  Connection* conn = stmt->conn;
  mutex_enter(conn->mutex);
  stmt->flags = static_cast<uint16_t>(stmt->flags & ~STMT_RERUNNING);
  ResultCode rc = step_once(stmt);
  ResultCode failure = VEXLOR_OK;
  // Another schema change can arrive between compiling and running, hence a loop. With the limit
  // of 50 step_once runs at most 51 times, after which VEXLOR_SCHEMA goes to the caller.
  for (int n = 0; rc == VEXLOR_SCHEMA && n < kMaxRecompiles; ++n) {
    // Read before recompile, which replaces the whole structure including pc. A value of 0 or more
    // shows that the run had already begun, and the new attempt is then flagged as a rerun.
    const int32_t saved_pc = stmt->pc;
    failure = recompile(stmt);
    if (failure != VEXLOR_OK) break;
    (void)stmt_reset_locked(stmt);
    if (saved_pc >= 0) stmt->flags |= STMT_RERUNNING;
    rc = step_once(stmt);
  }
  if (failure != VEXLOR_OK) {
    conn_free(conn, stmt->error_text);
    stmt->error_text = nullptr;
    if (failure == VEXLOR_NO_MEMORY || conn->out_of_memory) {
      stmt->rc = VEXLOR_NO_MEMORY;
      rc = VEXLOR_NO_MEMORY;
    } else {
      const char* message = conn_errmsg(conn);
      // Keeps the compiler's message with the statement, so that a later publish_error can report
      // it again.
      stmt->error_text = conn_strdup(conn, message);
      stmt->rc = failure;
      rc = failure;
    }
  }
  rc = static_cast<ResultCode>(api_exit(conn, rc));
  mutex_leave(conn->mutex);
  return rc;
}

// Halts first, then publishes the error, then rewinds. The second branch covers an expired
// statement that failed before its run began, whose error would otherwise go unreported.
ResultCode stmt_reset_locked(Statement* stmt) {
  Connection* conn = stmt->conn;
  (void)vm_halt(stmt);
  if (stmt->pc >= 0) {
    publish_error(stmt);
    conn_free(conn, stmt->error_text);
    stmt->error_text = nullptr;
    if (stmt->flags & STMT_RUN_ONCE) stmt->flags |= STMT_EXPIRED;
  } else if (stmt->rc != VEXLOR_OK && (stmt->flags & STMT_EXPIRED)) {
    publish_error(stmt);
    conn_free(conn, stmt->error_text);
    stmt->error_text = nullptr;
  }
  // Taken before the rewind, which prepares the statement for a fresh run.
  const ResultCode last = stmt->rc;
  stmt->result_row = nullptr;
  stmt->state = STMT_STATE_INIT;
  statement_rewind(stmt);
  return last;
}

ResultCode stmt_reset(Statement* stmt) {
  if (stmt == nullptr) return VEXLOR_OK;
  if (!stmt_usable(stmt)) return VEXLOR_MISUSE_BKPT;
  Connection* conn = stmt->conn;
  mutex_enter(conn->mutex);
  const ResultCode last = stmt_reset_locked(stmt);
  const auto rc = static_cast<ResultCode>(api_exit(conn, last & conn->err_mask));
  mutex_leave(conn->mutex);
  return rc;
}

// Returns the error of the last run, if there was one, and not a failure of the freeing itself. A
// null statement is accepted and does nothing.
ResultCode stmt_finalize(Statement* stmt) {
  if (stmt == nullptr) return VEXLOR_OK;
  if (!stmt_usable(stmt)) return VEXLOR_MISUSE_BKPT;
  Connection* conn = stmt->conn;
  mutex_enter(conn->mutex);
  ResultCode rc = VEXLOR_OK;
  // In other states there is no run to end, so the statement is deleted directly.
  if (stmt->state == STMT_STATE_READY || stmt->state == STMT_STATE_HALTED) {
    rc = stmt_reset_locked(stmt);
  }
  stmt_delete(stmt);
  rc = static_cast<ResultCode>(api_exit(conn, rc));
  // Leaves the mutex; frees a connection whose close was deferred when
  // this was its last statement.
  conn_leave_and_release_zombie(conn);
  return rc;
}

// stmt_compile may keep the text even when saving was not requested, so the flag decides whether
// it is shown.
const char* stmt_sql(Statement* stmt) {
  return stmt != nullptr && (stmt->flags & STMT_SAVED_SQL) ? stmt->sql : nullptr;
}

Connection* stmt_connection(Statement* stmt) { return stmt != nullptr ? stmt->conn : nullptr; }

// True from the first step until the run is ended or reset. bind_begin refuses a statement in this
// condition.
bool stmt_busy(Statement* stmt) {
  return stmt != nullptr && stmt->state == STMT_STATE_READY && stmt->pc >= 0;
}

uint32_t stmt_status(Statement* stmt, int op, bool reset) {
  // The range check comes first because op is used directly as an array index.
  if (stmt == nullptr || op < STMT_COUNTER_FULLSCAN_STEP || op > STMT_COUNTER_VM_STEP) return 0;
  const uint32_t v = stmt->counters[op];
  if (reset) stmt->counters[op] = 0;
  return v;
}
