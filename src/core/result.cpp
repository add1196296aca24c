// Result-code tables, generated from result_codes.def, and the log hook.
#include "core/result.h"

#include <cstdarg>

#include "core/fmt.h"
#include "core/global_config.h"
#include "core/lib.h"

namespace {

struct MessageTable {
  const char* text[27] = {};
};

// Standard messages indexed by the low byte, 0..26, built from the list.
constexpr MessageTable make_messages() {
  MessageTable t;
#define RC(name, value, message) \
  if (value < 27) t.text[value] = message;
#include "core/result_codes.def"
#undef RC
  return t;
}
constexpr MessageTable kMessages = make_messages();

// First ten characters of the check-in hash in the build identifier.
const char* build_hash_prefix() { return lib_build_id() + 20; }

ResultCode report_at(ResultCode code, const char* what, int line) {
  log_message(code, "%s at line %d of [%.10s]", what, line, build_hash_prefix());
  return code;
}

}  // namespace

const char* result_code_text(int code) {
  if (code == VEXLOR_ABORT_BY_ROLLBACK) return "abort due to ROLLBACK";
  int primary = code & 0xff;
  if (primary < 27 && kMessages.text[primary] != nullptr) return kMessages.text[primary];
  return "unknown error";
}

const char* result_code_name(int code) {
  switch (code) {
#define RC(name, value, message) \
  case value:                    \
    return "VEXLOR_" #name;
#include "core/result_codes.def"
#undef RC
  }
  return nullptr;
}

void log_message(int code, const char* format, ...) {
  LogCallback hook = global_config.log_callback;
  if (hook == nullptr) return;
  // Fixed stack buffer, no connection, no growth: logging never allocates,
  // so it is safe on out-of-memory paths; longer lines are cut.
  char buf[FMT_LOG_BUFFER];
  TextAccumulator acc;
  accumulator_init(&acc, nullptr, buf, sizeof(buf), 0, 0);
  va_list ap;
  va_start(ap, format);
  fmt_engine(&acc, 0, format, ap);
  va_end(ap);
  hook(global_config.log_arg, code, accumulator_finish(&acc));
}

ResultCode report_misuse(int line) { return report_at(VEXLOR_MISUSE, "misuse", line); }
ResultCode report_corruption(int line) {
  return report_at(VEXLOR_CORRUPT, "database corruption", line);
}
ResultCode report_cantopen(int line) { return report_at(VEXLOR_CANNOT_OPEN, "cannot open file", line); }
