// Binding parameter values to a prepared statement.

#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/statement_api.h"
#include "core/stmt_internal.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

// Puts values into the numbered parameters of a prepared statement. A value bind goes through
// bind_begin, which checks, takes the connection's mutex and clears the slot, then stores its
// value, then ends in bind_finish, which reports the result and releases the mutex. Text and blobs
// share bind_bytes, where encoding 0 means blob, and text ends up in the database's encoding. A
// changed value can mark the statement expired, so that the next stmt_step compiles it again. The
// constant below stands for UTF-16 in the machine's own order and is resolved before it is stored.
constexpr uint8_t kNativeUtf16 = 4;

// The three named values are markers rather than functions, so they must be ruled out before the
// destructor is called.
bool owns_callback(ValueDestructor d) {
  return d != VALUE_STATIC && d != VALUE_TRANSIENT && d != VALUE_ENGINE_OWNED;
}

// The common part of every bind: checks the statement and the index and
// leaves parameter `index` NULL.  Enters the mutex on success (the caller
// leaves it through finish); on failure the mutex is not held.
ResultCode bind_begin(Statement* stmt, int index) {
  if (!stmt_usable(stmt)) return VEXLOR_MISUSE_BKPT;
  Connection* conn = stmt->conn;
  mutex_enter(conn->mutex);
  // A pc of 0 or more means a run has begun. Its parameters must not change underneath it, so the
  // caller has to reset the statement first.
  if (stmt->state != STMT_STATE_READY || stmt->pc >= 0) {
    set_error(conn, VEXLOR_MISUSE);
    mutex_leave(conn->mutex);
    log_message(VEXLOR_MISUSE, "bind on a busy prepared statement: [%s]",
                stmt->sql != nullptr ? stmt->sql : "");
    return VEXLOR_MISUSE_BKPT;
  }
  if (index < 1 || index > stmt->parameter_count) {
    set_error(conn, VEXLOR_OUT_OF_RANGE);
    mutex_leave(conn->mutex);
    return VEXLOR_OUT_OF_RANGE;
  }
  // Parameters are numbered from 1 and stored from 0: index 3 is parameters[2].
  VmValue* v = &stmt->parameters[index - 1];
  // The old value is released before the flags are overwritten, because the flags alone are
  // changed next.
  value_release(v);
  v->flags = VF_NULL;
  set_error(conn, VEXLOR_OK);
  // A plan that depends on this value must be made again.
  if ((stmt->flags & STMT_SAVED_SQL) &&
      ((index <= 32 && (stmt->expire_mask & (1u << (index - 1))) != 0) ||
       stmt->expire_mask == 0xffffffffu)) {
    // Bit index - 1 of expire_mask stands for a parameter: index 3 tests 1u << 2, which is 4.
    // Indexes above 32 have no bit, so they expire the plan only when the whole mask is set.
    // Without saved SQL nothing could be compiled again, hence the first test.
    stmt->flags |= STMT_EXPIRED;
  }
  return VEXLOR_OK;
}

// Must follow a successful bind_begin, whose mutex it releases. The error is recorded and api_exit
// run while the mutex is still held.
ResultCode bind_finish(Statement* stmt, ResultCode rc) {
  Connection* conn = stmt->conn;
  if (rc != VEXLOR_OK) set_error(conn, rc);
  rc = static_cast<ResultCode>(api_exit(conn, rc));
  mutex_leave(conn->mutex);
  return rc;
}

// Text (enc 1..4) or blob (enc 0) bytes.
ResultCode bind_bytes(Statement* stmt, int index, const char* bytes, int64_t n,
                      ValueDestructor destructor, uint8_t enc) {
  // The largest length let through is 2147483647, so the cast to int further down cannot overflow
  // upwards. This runs before bind_begin, so there is no mutex to leave.
  if (n >= 0x80000000LL) {
    if (owns_callback(destructor) && bytes != nullptr) destructor(const_cast<char*>(bytes));
    return VEXLOR_TOO_BIG;
  }
  ResultCode rc = bind_begin(stmt, index);
  if (rc != VEXLOR_OK) {
    // A failed bind still disposes of the caller's buffer, so the caller need not free it after an
    // error.
    if (owns_callback(destructor) && bytes != nullptr) destructor(const_cast<char*>(bytes));
    return rc;
  }
  if (bytes == nullptr) return bind_finish(stmt, VEXLOR_OK);  // stays NULL
  VmValue* v = &stmt->parameters[index - 1];
  // Turned into a concrete byte order here, since the comparison with db_enc below needs one.
  if (enc == kNativeUtf16) enc = enc_utf16_native();
  rc = value_set_text(v, bytes, static_cast<int>(n), enc, destructor);
  if (rc == VEXLOR_TOO_BIG && owns_callback(destructor)) destructor(const_cast<char*>(bytes));
  Connection* conn = stmt->conn;
  const uint8_t db_enc = conn->text_encoding != 0 ? conn->text_encoding : ENC_UTF8;
  // Blobs, with enc 0, are never converted.
  if (rc == VEXLOR_OK && enc != 0 && enc != db_enc) rc = value_translate(v, db_enc);
  return bind_finish(stmt, rc);
}

}  // namespace

ResultCode stmt_bind_null(Statement* stmt, int index) {
  ResultCode rc = bind_begin(stmt, index);
  return rc != VEXLOR_OK ? rc : bind_finish(stmt, VEXLOR_OK);
}

ResultCode stmt_bind_int64(Statement* stmt, int index, int64_t value) {
  ResultCode rc = bind_begin(stmt, index);
  if (rc != VEXLOR_OK) return rc;
  value_set_int64(&stmt->parameters[index - 1], value);
  return bind_finish(stmt, VEXLOR_OK);
}

ResultCode stmt_bind_double(Statement* stmt, int index, double value) {
  ResultCode rc = bind_begin(stmt, index);
  if (rc != VEXLOR_OK) return rc;
  value_set_double(&stmt->parameters[index - 1], value);
  return bind_finish(stmt, VEXLOR_OK);
}

ResultCode stmt_bind_text(Statement* stmt, int index, const char* text, int n,
                          ValueDestructor destructor, uint8_t enc) {
  // An encoding of 0 would make bind_bytes treat the text as a blob, so values outside the range
  // fall back to UTF-8.
  if (enc < ENC_UTF8 || enc > kNativeUtf16) enc = ENC_UTF8;
  return bind_bytes(stmt, index, text, n, destructor, enc);
}

ResultCode stmt_bind_text64(Statement* stmt, int index, const char* text, int64_t n,
                            ValueDestructor destructor, uint8_t enc) {
  if (enc < ENC_UTF8 || enc > kNativeUtf16) enc = ENC_UTF8;
  return bind_bytes(stmt, index, text, n, destructor, enc);
}

ResultCode stmt_bind_blob(Statement* stmt, int index, const void* bytes, int n,
                          ValueDestructor destructor) {
  // A blob has no terminator to measure up to.
  if (n < 0) n = 0;
  return bind_bytes(stmt, index, static_cast<const char*>(bytes), n, destructor, 0);
}

ResultCode stmt_bind_blob64(Statement* stmt, int index, const void* bytes, int64_t n,
                            ValueDestructor destructor) {
  if (n < 0) n = 0;
  return bind_bytes(stmt, index, static_cast<const char*>(bytes), n, destructor, 0);
}

int stmt_bind_parameter_count(Statement* stmt) {
  return stmt != nullptr ? stmt->parameter_count : 0;
}

const char* stmt_bind_parameter_name(Statement* stmt, int index) {
  if (stmt == nullptr || stmt->parameter_names == nullptr || index < 1 ||
      index > stmt->parameter_count) {
    return nullptr;
  }
  return stmt->parameter_names[index - 1];
}

// Returns the 1-based number that the binds take, which leaves 0 free to mean not found. Names
// must match exactly, and the first match wins.
int stmt_bind_parameter_index(Statement* stmt, const char* name) {
  if (stmt == nullptr || name == nullptr || stmt->parameter_names == nullptr) return 0;
  for (int i = 0; i < stmt->parameter_count; ++i) {
    const char* p = stmt->parameter_names[i];
    if (p != nullptr && std::strcmp(p, name) == 0) return i + 1;
  }
  return 0;
}

ResultCode stmt_clear_bindings(Statement* stmt) {
  if (!stmt_usable(stmt)) return VEXLOR_MISUSE_BKPT;
  Connection* conn = stmt->conn;
  mutex_enter(conn->mutex);
  for (int i = 0; i < stmt->parameter_count; ++i) value_set_null(&stmt->parameters[i]);
  mutex_leave(conn->mutex);
  return VEXLOR_OK;
}
