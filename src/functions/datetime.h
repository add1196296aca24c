// The date and time functions' shared model: TimePoint, its conversions
// between julian milliseconds and civil fields, parsing, modifiers and
// the local-time offset.  Internal to src/functions.
#pragma once

#include <cstdint>
#include <ctime>

#include "vm/function_context.h"

// Milliseconds per day, and the Unix epoch as julian milliseconds.
inline constexpr int64_t kMsPerDay = 86400000;
inline constexpr int64_t kUnixEpochMs = 210866760000000;

// One instant in the representations that are currently valid.
struct TimePoint {
  int64_t jd;  // julian day number x 86,400,000 (milliseconds)
  int32_t year, month, day;
  int32_t hour, minute;
  int32_t zone;  // offset in minutes
  double seconds;
  uint8_t date_valid, time_valid, jd_valid, zone_valid;
};

// Civil date and time -> julian milliseconds (no-op when jd is valid).
// A valid zone is subtracted and then date, time and zone are dropped.
void date_compute_jd(TimePoint* p);
// Julian milliseconds -> civil date (no-op when the date is valid).
void date_compute_ymd(TimePoint* p);
// Julian milliseconds -> time of day (no-op when the time is valid).
void date_compute_hms(TimePoint* p);
inline void date_compute_ymd_hms(TimePoint* p) {
  date_compute_ymd(p);
  date_compute_hms(p);
}
inline void date_clear_civil(TimePoint* p) {
  p->date_valid = 0;
  p->time_valid = 0;
  p->zone_valid = 0;
}

// "HH:MM[:SS[.fff]]" with an optional zone when allow_zone; nothing may
// follow but white space (after a zone).  True on success.
bool date_parse_time(const char* z, TimePoint* p, bool allow_zone);

// The current instant: cached on the statement for the rest of the step.
// False when the vfs gives no usable time.
bool date_current(FunctionContext* ctx, TimePoint* p);

// Parses a time value (date, time, "now" or a number).  False on failure.
bool date_parse(FunctionContext* ctx, const char* text, int n, TimePoint* p);

// Applies one modifier.  False on failure; when the failure is an error
// (local time unavailable) it is also set on ctx.
bool date_modify(FunctionContext* ctx, const char* text, TimePoint* p);

// Builds the TimePoint of a call: no argument is now; a number is a
// julian day; a text is parsed; every further argument is a modifier.
// False gives a NULL result (or an error already set on ctx).
bool date_from_args(FunctionContext* ctx, int argc, VmValue** argv, TimePoint* p);

// Local time minus UTC at the instant p, in milliseconds.  On failure
// sets "local time unavailable" on ctx and returns false.
bool date_local_offset(FunctionContext* ctx, const TimePoint* p, int64_t* offset);

// Converts Unix time in seconds to local calendar fields; false when the
// C library cannot.  Tests may replace it (null restores the default).
using LocaltimeFn = bool (*)(int64_t unix_seconds, struct tm* out);
void date_set_localtime_for_test(LocaltimeFn fn);

// Julian milliseconds this library works with: about 47 million years
// either side of the epoch.  Keeping every instant (and every year,
// below) inside these bounds keeps all the millisecond and calendar
// arithmetic clear of 64-bit overflow; an instant outside them is not a
// date, and the call gives NULL.
inline constexpr int64_t kJdBound = INT64_C(1500000000000000000);
inline constexpr int32_t kYearBound = 40000000;
inline bool date_jd_in_range(int64_t jd) { return jd >= -kJdBound && jd <= kJdBound; }

// Range-checked conversion of a double to a 64-bit integer (truncating);
// false for NaN or a magnitude above twice kJdBound.
bool date_double_to_int64(double d, int64_t* out);
