// Limits, per-connection configuration, counters and callback setters.
#include <cstdarg>

#include "core/connection.h"
#include "core/error.h"
#include "core/lookaside.h"
#include "core/mutex.h"
#include "vm/statement.h"

// The order is that of LimitIndex, since conn_limit uses the same index here and in
// Connection::limits. conn_open copies these values into each new connection, so lowering one also
// lowers its default.
const int32_t limit_hard_max[LIMIT_COUNT] = {
    1000000000,  // length of a string or blob
    1000000000,  // length of an SQL statement
    2000,        // columns
    1000,        // expression depth
    500,         // compound SELECT terms
    25000,       // VM instructions
    127,         // function arguments
    10,          // attached databases
    50000,       // LIKE/GLOB pattern length
    999,         // largest parameter number
    1000,        // trigger recursion depth
    8,           // worker threads
};

int32_t conn_changes(const Connection* conn) { return conn->changes; }
int32_t conn_total_changes(const Connection* conn) { return conn->total_changes; }
int64_t conn_last_rowid(const Connection* conn) { return conn->last_rowid; }

void conn_interrupt(Connection* conn) { conn->interrupted = 1; }

void conn_expire_statements(Connection* conn) {
  for (Statement* s = conn->statements; s != nullptr; s = s->next) s->flags |= STMT_EXPIRED;
}

// Too large a value is capped without an error: asking for 50 attached databases stores 10 and
// returns the old limit. To learn what was stored, call again with a negative value. Zero is a
// real limit, not a query.
int conn_limit(Connection* conn, int index, int value) {
  if (index < 0 || index >= LIMIT_COUNT) return -1;
  int old = conn->limits[index];
  if (value >= 0) {
    conn->limits[index] = value > limit_hard_max[index] ? limit_hard_max[index] : value;
  }
  return old;
}

// The option decides which arguments are read: a pointer and two ints for the lookaside, an int
// and an int pointer for the two switches. The caller must pass exactly those types, since
// variadic arguments are not converted to them. An unknown option reads none and returns an error.
ResultCode conn_config(Connection* conn, int option, ...) {
  va_list ap;
  va_start(ap, option);
  ResultCode rc = VEXLOR_OK;
  switch (option) {
    case CONN_CONFIG_LOOKASIDE: {
      void* buffer = va_arg(ap, void*);
      int slot_size = va_arg(ap, int);
      int count = va_arg(ap, int);
      rc = lookaside_setup(&conn->lookaside, buffer, slot_size, count);
      break;
    }
    case CONN_CONFIG_ENABLE_FKEY:
    case CONN_CONFIG_ENABLE_TRIGGER: {
      int32_t bit = option == CONN_CONFIG_ENABLE_FKEY ? DBF_FOREIGN_KEYS : DBF_ENABLE_TRIGGER;
      int value = va_arg(ap, int);
      int* out = va_arg(ap, int*);
      int32_t old = conn->flags;
      // Above zero sets the bit, zero clears it, and a negative value leaves it alone, so -1 with
      // an out pointer is a pure query.
      if (value > 0) {
        conn->flags |= bit;
      } else if (value == 0) {
        conn->flags &= ~bit;
      }
      // Statements are expired only on a real change, so a query or a repeated setting costs no
      // recompiling.
      if (conn->flags != old) conn_expire_statements(conn);
      // This reports the setting after the change, unlike conn_limit, which returns the value
      // before it.
      if (out != nullptr) *out = (conn->flags & bit) != 0 ? 1 : 0;
      break;
    }
    default:
      rc = VEXLOR_ERROR;
      break;
  }
  // Every case leaves the switch by break so that va_end is reached; a return inside a case would
  // skip it.
  va_end(ap);
  return rc;
}

// A count of zero or less removes the handler whatever callback is passed, and clears all three
// fields together.
ResultCode conn_progress_handler(Connection* conn, int instructions, ProgressCallback callback,
                                 void* arg) {
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  if (instructions > 0) {
    conn->progress = callback;
    conn->progress_arg = arg;
    conn->progress_interval = instructions;
  } else {
    conn->progress = nullptr;
    conn->progress_arg = nullptr;
    conn->progress_interval = 0;
  }
  mutex_leave(conn->mutex);
  return VEXLOR_OK;
}

ResultCode conn_set_authorizer(Connection* conn, AuthorizerCallback callback, void* arg) {
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  conn->authorizer = callback;
  conn->authorizer_arg = arg;
  // Statements already compiled were authorized under the previous callback, so they are expired
  // even when the authorizer is being removed.
  conn_expire_statements(conn);
  mutex_leave(conn->mutex);
  return VEXLOR_OK;
}

namespace {

// Installs (callback, argument) into the two fields and returns the old
// argument, under the mutex.
template <typename Callback>
void* swap_hook(Connection* conn, Callback* slot, void** arg_slot, Callback callback, void* arg) {
  // Callback and argument change within one hold of the mutex, so code holding it cannot see a new
  // callback paired with an old argument. The previous callback is not reported; the old argument
  // is returned so that the caller can dispose of it.
  mutex_enter(conn->mutex);
  void* old = *arg_slot;
  *slot = callback;
  *arg_slot = arg;
  mutex_leave(conn->mutex);
  return old;
}

}  // namespace

// This setter and the five after it differ only in the field pair they pass. Both fields must
// belong to the same hook, which the compiler cannot check for the untyped argument slot.
void* conn_trace(Connection* conn, TraceCallback callback, void* arg) {
  return swap_hook(conn, &conn->trace, &conn->trace_arg, callback, arg);
}
void* conn_profile(Connection* conn, ProfileCallback callback, void* arg) {
  return swap_hook(conn, &conn->profile, &conn->profile_arg, callback, arg);
}
void* conn_commit_hook(Connection* conn, CommitCallback callback, void* arg) {
  return swap_hook(conn, &conn->commit_hook, &conn->commit_arg, callback, arg);
}
void* conn_rollback_hook(Connection* conn, RollbackCallback callback, void* arg) {
  return swap_hook(conn, &conn->rollback_hook, &conn->rollback_arg, callback, arg);
}
void* conn_update_hook(Connection* conn, UpdateCallback callback, void* arg) {
  return swap_hook(conn, &conn->update_hook, &conn->update_arg, callback, arg);
}
void* conn_wal_hook(Connection* conn, WalCallback callback, void* arg) {
  return swap_hook(conn, &conn->wal_hook, &conn->wal_arg, callback, arg);
}

ResultCode conn_collation_needed(Connection* conn, void* arg, CollationNeeded callback) {
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  conn->collation_needed = callback;
  // The UTF-16 form shares collation_needed_arg, so it is cleared here; otherwise it would be left
  // paired with an argument meant for the new callback.
  conn->collation_needed16 = nullptr;
  conn->collation_needed_arg = arg;
  mutex_leave(conn->mutex);
  return VEXLOR_OK;
}
