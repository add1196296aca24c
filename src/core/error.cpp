// The error state of a connection, the state tests and api_exit.
#include "core/error.h"

#include <cstdarg>

#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "vm/value.h"

namespace {

// Texts returned when there is no connection memory to hold a message.
constexpr char16_t kOutOfMemory16[] = u"out of memory";
constexpr char16_t kMisuse16[] = u"library routine called out of sequence";

void log_bad_pointer(const char* kind) {
  log_message(VEXLOR_MISUSE, "API call with %s database connection pointer", kind);
}

}  // namespace

// Nothing is logged here, whereas conn_safety_check reports each refusal.
bool conn_is_open(const Connection* conn) {
  return conn != nullptr && conn->state == CONN_STATE_OPEN;
}

// The caller must rule out null first, since the state is read at once. Busy and sick pass as well
// as open, so the error readers below still work on a connection that conn_safety_check refuses.
bool conn_state_ok(const Connection* conn) {
  uint32_t s = conn->state;
  if (s == CONN_STATE_OPEN || s == CONN_STATE_BUSY || s == CONN_STATE_SICK) return true;
  log_bad_pointer("invalid");
  return false;
}

bool conn_safety_check(const Connection* conn) {
  if (conn == nullptr) {
    log_bad_pointer("NULL");
    return false;
  }
  if (conn->state != CONN_STATE_OPEN) {
    // conn_state_ok logs "invalid" itself for an unknown state, so "unopened" is added only for
    // busy or sick and a refusal logs one line, not two.
    if (conn_state_ok(conn)) log_bad_pointer("unopened");
    return false;
  }
  return true;
}

void set_error(Connection* conn, int code) {
  conn->err_code = code;
  // Old text left in place would be paired with the new code. Once it is NULL, conn_errmsg falls
  // back to the standard text for err_code.
  if (conn->err_message != nullptr) value_set_null(conn->err_message);
}

void set_error_message(Connection* conn, int code, const char* format, ...) {
  conn->err_code = code;
  if (format == nullptr) {
    set_error(conn, code);
    return;
  }
  if (conn->err_message == nullptr) {
    conn->err_message = value_new(conn);
    if (conn->err_message == nullptr) return;  // the code alone is kept
  }
  va_list ap;
  va_start(ap, format);
  char* text = fmt_conn_v(conn, format, ap);
  va_end(ap);
  if (text == nullptr) {
    // The earlier message belongs to an earlier code, so it goes even though its replacement could
    // not be formatted.
    value_set_null(conn->err_message);
    return;
  }
  if (value_set_text(conn->err_message, text, -1, ENC_UTF8, VALUE_ENGINE_OWNED) != VEXLOR_OK) {
    conn_free(conn, text);
    value_set_null(conn->err_message);
  }
}

int conn_errcode(Connection* conn) {
  if (conn == nullptr) return VEXLOR_NO_MEMORY;
  if (!conn_state_ok(conn)) return VEXLOR_MISUSE_BKPT;
  if (conn->out_of_memory) return VEXLOR_NO_MEMORY;
  // The mask drops the extended bits: with a mask of 0xff, an err_code of 0x10a comes back as
  // 0x0a.
  return conn->err_code & conn->err_mask;
}

int conn_extended_errcode(Connection* conn) {
  if (conn == nullptr) return VEXLOR_NO_MEMORY;
  if (!conn_state_ok(conn)) return VEXLOR_MISUSE_BKPT;
  if (conn->out_of_memory) return VEXLOR_NO_MEMORY;
  return conn->err_code;
}

const char* conn_errmsg(Connection* conn) {
  if (conn == nullptr) return result_code_text(VEXLOR_NO_MEMORY);
  if (!conn_state_ok(conn)) return result_code_text(VEXLOR_MISUSE_BKPT);
  mutex_enter(conn->mutex);
  const char* z = nullptr;
  if (conn->out_of_memory) {
    z = result_code_text(VEXLOR_NO_MEMORY);
  } else {
    if (conn->err_message != nullptr) z = value_text(conn->err_message, ENC_UTF8);
    if (z == nullptr) z = result_code_text(conn->err_code);
  }
  mutex_leave(conn->mutex);
  return z;
}

const void* conn_errmsg16(Connection* conn) {
  if (conn == nullptr) return kOutOfMemory16;
  if (!conn_state_ok(conn)) {
    (void)VEXLOR_MISUSE_BKPT;
    return kMisuse16;
  }
  mutex_enter(conn->mutex);
  const void* z = nullptr;
  if (conn->out_of_memory) {
    z = kOutOfMemory16;
  } else {
    // The UTF-16 text needs a value to hold it after the return, because result_code_text gives
    // UTF-8.
    if (conn->err_message == nullptr) conn->err_message = value_new(conn);
    if (conn->err_message != nullptr) {
      z = value_text(conn->err_message, enc_utf16_native());
      if (z == nullptr) {
        // No specific message: store the standard text and read it back.
        ResultCode rc = value_set_text(conn->err_message, result_code_text(conn->err_code), -1,
                                       ENC_UTF8, VALUE_STATIC);
        if (rc == VEXLOR_OK) z = value_text(conn->err_message, enc_utf16_native());
      }
    }
    // A missing value, a failed store and a failed conversion all end here, so the result is not
    // null.
    if (z == nullptr) z = kOutOfMemory16;
  }
  // Reported now; a failure inside the conversion must not be reported
  // again later.
  conn->out_of_memory = 0;
  mutex_leave(conn->mutex);
  return z;
}

int api_exit(Connection* conn, int code) {
  if (conn == nullptr) return code & 0xff;
  // The I/O variant counts as out of memory even when the flag is clear. Since the flag is reset,
  // set_error must record the condition in err_code for conn_errcode to go on reporting it.
  if (conn->out_of_memory || code == VEXLOR_IO_ERROR_NO_MEMORY) {
    conn->out_of_memory = 0;
    set_error(conn, VEXLOR_NO_MEMORY);
    return VEXLOR_NO_MEMORY;
  }
  return code & conn->err_mask;
}
