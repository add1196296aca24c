// Formatting into connection memory.
#include <cstdarg>

#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"

namespace {
// Index of the string-length limit in Connection::limits.
constexpr int kLengthLimit = 0;
constexpr int kNoConnectionMaxSize = 1000000000;
}  // namespace

char* fmt_conn_v(Connection* conn, const char* format, va_list ap) {
  char base[FMT_STACK_BUFFER];
  TextAccumulator acc;
  // Without a connection the text comes from the heap under a fixed limit.
  int max_size = conn != nullptr ? conn->limits[kLengthLimit] : kNoConnectionMaxSize;
  accumulator_init(&acc, conn, base, sizeof(base), max_size, conn != nullptr ? 1 : 2);
  fmt_engine(&acc, FMT_INTERNAL, format, ap);
  char* text = accumulator_finish(&acc);
  if (acc.error != ACC_ERROR_NONE) {
    accumulator_reset(&acc);
    // Only an allocation failure marks the connection; text over the length limit just returns
    // null.
    if (acc.error == ACC_ERROR_NO_MEMORY && conn != nullptr) conn->out_of_memory = 1;
    return nullptr;
  }
  return text;
}

char* fmt_conn(Connection* conn, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = fmt_conn_v(conn, format, ap);
  va_end(ap);
  return text;
}

char* fmt_conn_append(Connection* conn, char* old, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = fmt_conn_v(conn, format, ap);
  va_end(ap);
  // Freed only after formatting, since the arguments may point into old. It is freed even when
  // formatting failed, so the caller must not use old again in either case.
  conn_free(conn, old);
  return text;
}
