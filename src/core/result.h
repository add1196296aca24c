// Result codes and the process-wide log hook.
//
// Every fallible engine routine returns a ResultCode.  The type is marked
// [[nodiscard]] so that a dropped result is a compiler warning.  The low
// byte is the primary code; extended codes add 256 * k to it.  Codes 100
// (a row is ready) and 101 (finished) are outcomes, not failures.
#pragma once

#include <cstdint>

enum [[nodiscard]] ResultCode : int32_t {
#define RC(name, value, message) VEXLOR_##name = value,
#include "core/result_codes.def"
#undef RC
};

// Answers of an authorizer callback; they share the integer space with
// the result codes (VEXLOR_OK allows).
inline constexpr int VEXLOR_DENY = 1;
inline constexpr int VEXLOR_IGNORE = 2;

// Primary code of any (possibly extended) code.
constexpr int result_primary(int code) { return code & 0xff; }

// Standard message of a code.  Static text, never null.  516 gives
// "abort due to ROLLBACK"; other extended codes give their primary code's
// message; codes without one give "unknown error".
const char* result_code_text(int code);

// Name of a code as written in the list ("VEXLOR_BUSY"), or null when the
// value is not in the list.  Static text.
const char* result_code_name(int code);

// ---- Log hook ----
// One process-wide (callback, argument) pair, empty by default and set
// through the global configuration before the library is initialised.
using LogCallback = void (*)(void* arg, int code, const char* message);

// Formats with the engine's conversions into a 210-byte stack buffer
// (longer output is cut; never allocates) and passes it to the hook.
// With no hook installed this is a single test.
void log_message(int code, const char* format, ...);

// Each logs one line naming the reporting call site and returns its code
// (21, 11 and 14).  Use through the macros so the line is the caller's.
ResultCode report_misuse(int line);
ResultCode report_corruption(int line);
ResultCode report_cantopen(int line);
#define VEXLOR_MISUSE_BKPT report_misuse(__LINE__)
#define VEXLOR_CORRUPT_BKPT report_corruption(__LINE__)
#define VEXLOR_CANTOPEN_BKPT report_cantopen(__LINE__)
