// The built-in SQL function library: the process-wide list of built-ins,
// the flag bits the rest of the engine reads from them, the LIKE/GLOB
// pattern descriptions and the per-connection pattern registration.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "core/result.h"

// FunctionDef flag bits used by built-ins (the low two bits are the text
// encoding, UTF-8 for every built-in).
inline constexpr uint16_t FN_LIKE = 0x0004;             // user data is a PatternInfo
inline constexpr uint16_t FN_CASE_SENSITIVE = 0x0008;   // the pattern function distinguishes case
inline constexpr uint16_t FN_EPHEMERAL = 0x0010;        // per-statement copy
inline constexpr uint16_t FN_NEEDS_COLLATION = 0x0020;  // CollSeq precedes the call
inline constexpr uint16_t FN_LENGTH = 0x0040;           // length()
inline constexpr uint16_t FN_TYPEOF = 0x0080;           // typeof()
inline constexpr uint16_t FN_COUNT = 0x0100;            // count() without arguments
inline constexpr uint16_t FN_COALESCE = 0x0200;         // coalesce(), ifnull(): inline
inline constexpr uint16_t FN_LIKELIHOOD = 0x0400;       // likely() & co: removed by resolution
inline constexpr uint16_t FN_CONSTANT = 0x0800;         // deterministic
inline constexpr uint16_t FN_MINMAX = 0x1000;           // one-argument min()/max() aggregates

// How a pattern function reads its pattern.
struct PatternInfo {
  uint8_t match_all;         // any-string wildcard
  uint8_t match_one;         // one-character wildcard
  uint8_t match_set;         // set opener, 0 for none
  uint8_t case_insensitive;  // ASCII letters match either case
};
extern const PatternInfo glob_info;
extern const PatternInfo like_info_nocase;
extern const PatternInfo like_info_case;

// Inserts every built-in (core, aggregate, date and time) into the
// process-wide registry.  Idempotent: a second call finds the list
// already linked and does nothing.  Called while the library initialises.
ResultCode builtin_functions_register();

// Registers like (2 and 3 arguments) and glob (2 arguments) in the
// connection's own registry with the case rule asked for
// (PRAGMA case_sensitive_like).  NO_MEMORY when a definition cannot be
// made.
ResultCode register_like(Connection* conn, bool case_sensitive);

// 1 when s matches pattern under info; escape is a code point, or 0 for
// none.  Both texts are UTF-8 and end at their zero byte.
int pattern_compare(const unsigned char* pattern, const unsigned char* s,
                    const PatternInfo* info, uint32_t escape);

// The compile options this library reports, in order, and their count.
extern const char* const compile_options[];
extern const int compile_option_count;
