// Date and time modifiers ('+N unit', 'start of ...', 'weekday N',
// 'unixepoch', 'localtime', 'utc') and the local-time offset.
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/mutex.h"
#include "functions/datetime.h"
#include "functions/func_util.h"
#include "vm/value.h"

namespace {

// The longest modifier looked at; the rest of a longer one is ignored.
constexpr int kModifierMax = 29;

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The C library's conversion of Unix time to local calendar fields.  It
// is not re-entrant everywhere, so every call holds the master mutex.
bool c_localtime(int64_t unix_seconds, struct tm* out) {
  time_t t = static_cast<time_t>(unix_seconds);
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
#if defined(_WIN32)
  // localtime_s takes its arguments in the opposite order to localtime_r and reports success as
  // zero.
  bool ok = localtime_s(out, &t) == 0;
#else
  bool ok = localtime_r(&t, out) != nullptr;
#endif
  mutex_leave(master);
  return ok;
}

// The converter that date_local_offset calls. It is never null, since the setter puts c_localtime
// back when given null.
LocaltimeFn localtime_fn = c_localtime;

// Adds r units of `scale` milliseconds, rounded half away from zero.
bool add_ms(TimePoint* p, double r, double scale) {
  int64_t delta = 0;
  // jd must already be valid. The half carries the sign of r because the conversion truncates
  // toward zero: -1.5 seconds become -1500.5 and then -1500. The delta is at most 3.0e18 and an
  // in-range jd at most 1.5e18, so the sum fits in 64 bits.
  if (!date_double_to_int64(r * scale + (r < 0 ? -0.5 : 0.5), &delta)) return false;
  p->jd += delta;
  return date_jd_in_range(p->jd);
}

// Whole part of r as a 32-bit count, refusing what does not fit.
bool whole_int(double r, int32_t* out) {
  // The check comes before the cast, which is undefined for a value that does not fit; NaN fails
  // it too. The cast drops the fraction, so 2.5 gives 2 and -2.5 gives -2.
  if (!(r > -2147483648.0 && r < 2147483648.0)) return false;
  *out = static_cast<int32_t>(r);
  return true;
}

// '+N unit', '-N unit' and '[+-]HH:MM[:SS[.fff]]'.
bool modify_offset(const char* z, TimePoint* p) {
  // date_modify has already seen a sign or a digit in z[0], so the scan for the end of the number
  // can start at the second character.
  int n = 1;
  while (z[n] != 0 && z[n] != ':' && !is_space(z[n])) n++;
  double r = 0;
  if (!text_to_real(z, n, ENC_UTF8, &r)) return false;
  if (z[n] == ':') {
    // A time of day to add or subtract.
    const char* t = z;
    // Only the sign is skipped, because date_parse_time expects two digits first. The sign is
    // applied to the total below: "-01:30" gives -5400000 ms.
    if (!is_digit(*t)) t++;
    TimePoint tx;
    memset(&tx, 0, sizeof tx);
    if (!date_parse_time(t, &tx, false)) return false;
    int64_t ms = tx.hour * INT64_C(3600000) + tx.minute * INT64_C(60000) +
                 static_cast<int64_t>(tx.seconds * 1000);
    if (z[0] == '-') ms = -ms;
    // jd has to be derived while the civil fields are still valid; once it moves they are stale
    // and must go.
    date_compute_jd(p);
    date_clear_civil(p);
    p->jd += ms;
    return true;
  }
  const char* unit = z + n;
  while (is_space(*unit)) unit++;
  int units = static_cast<int>(strlen(unit));
  if (units < 3 || units > 10) return false;
  // One plural 's' is dropped, so "days" and "day" compare equal. The text is already in lower
  // case, and the comparison needs an exact length, so trailing characters make the unit unknown.
  if (unit[units - 1] == 's') units--;
  auto is = [&](const char* word) {
    return static_cast<int>(strlen(word)) == units && memcmp(unit, word, units) == 0;
  };
  date_compute_jd(p);
  bool ok = true;
  if (is("day")) {
    ok = add_ms(p, r, 86400000.0);
  } else if (is("hour")) {
    ok = add_ms(p, r, 3600000.0);
  } else if (is("minute")) {
    ok = add_ms(p, r, 60000.0);
  } else if (is("second")) {
    ok = add_ms(p, r, 1000.0);
  } else if (is("month")) {
    date_compute_ymd_hms(p);
    int32_t whole = 0;
    if (!whole_int(r, &whole)) return false;
    int64_t month = static_cast<int64_t>(p->month) + whole;
    // x is the number of years to carry, chosen so that the month lands in 1..12. March plus 14 is
    // 17, so x = 1 and the month is 5; January minus 1 is 0, so x = -1 and the month is 12 of the
    // year before.
    int64_t x = month > 0 ? (month - 1) / 12 : (month - 12) / 12;
    int64_t year = p->year + x;
    if (year < -kYearBound || year > kYearBound) return false;
    p->year = static_cast<int32_t>(year);
    p->month = static_cast<int32_t>(month - x * 12);
    p->jd_valid = 0;
    // The day is not clamped to the new month: 2015-01-31 plus one month is counted as February
    // 31, which comes out as 2015-03-03.
    date_compute_jd(p);
    // The fraction of a month counts as a share of 30 days, so 1.5 months is one calendar month
    // and 15 days.
    if (r != whole) ok = add_ms(p, r - whole, 30.0 * 86400000.0);
  } else if (is("year")) {
    date_compute_ymd_hms(p);
    int32_t whole = 0;
    if (!whole_int(r, &whole)) return false;
    int64_t year = static_cast<int64_t>(p->year) + whole;
    if (year < -kYearBound || year > kYearBound) return false;
    p->year = static_cast<int32_t>(year);
    p->jd_valid = 0;
    date_compute_jd(p);
    // A fraction of a year is taken from 365 days: half a year adds 182.5 days.
    if (r != whole) ok = add_ms(p, r - whole, 365.0 * 86400000.0);
  } else {
    ok = false;
  }
  // Only jd carries the result, and the next reader derives the civil fields from it.
  date_clear_civil(p);
  return ok;
}

}  // namespace

void date_set_localtime_for_test(LocaltimeFn fn) {
  localtime_fn = fn != nullptr ? fn : c_localtime;
}

bool date_local_offset(FunctionContext* ctx, const TimePoint* p, int64_t* offset) {
  // The work is done on a copy, so the caller's point keeps its fields and flags.
  TimePoint x = *p;
  date_compute_ymd_hms(&x);
  // Outside these years the offset at the start of 2000 is used instead. A signed 32-bit time_t
  // ends in January 2038, so 2037 is the last full year it can hold.
  if (x.year < 1971 || x.year > 2037) {
    x.year = 2000;
    x.month = 1;
    x.day = 1;
    x.hour = 0;
    x.minute = 0;
    x.seconds = 0.0;
  } else {
    // The C library works in whole seconds. Rounding x first keeps milliseconds out of the
    // difference taken at the end; a result of 60 is harmless, as the seconds are simply added
    // into jd.
    x.seconds = static_cast<int>(x.seconds + 0.5);
  }
  x.zone = 0;
  x.zone_valid = 0;
  x.jd_valid = 0;
  date_compute_jd(&x);
  // This is kUnixEpochMs in seconds, so t is Unix time.
  int64_t t = x.jd / 1000 - 210866760000;
  struct tm local;
  memset(&local, 0, sizeof local);
  if (!localtime_fn(t, &local)) {
    fn_result_error(ctx, "local time unavailable", -1);
    return false;
  }
  TimePoint y;
  memset(&y, 0, sizeof y);
  // struct tm counts years from 1900 and months from 0.
  y.year = local.tm_year + 1900;
  y.month = local.tm_mon + 1;
  y.day = local.tm_mday;
  y.hour = local.tm_hour;
  y.minute = local.tm_min;
  y.seconds = local.tm_sec;
  y.date_valid = 1;
  y.time_valid = 1;
  // The local fields are converted as if they were UTC, so the difference of the two values is the
  // offset: a clock two hours ahead gives 7200000.
  date_compute_jd(&y);
  *offset = y.jd - x.jd;
  return true;
}

bool date_modify(FunctionContext* ctx, const char* text, TimePoint* p) {
  char z[kModifierMax + 1];
  int n = 0;
  for (; n < kModifierMax && text[n] != 0; n++) {
    char c = text[n];
    // Only ASCII letters are folded, independent of the C locale, so the keywords below can be
    // compared in lower case.
    z[n] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  z[n] = 0;
  switch (z[0]) {
    case 'l':
      if (strcmp(z, "localtime") == 0) {
        date_compute_jd(p);
        int64_t offset = 0;
        if (!date_local_offset(ctx, p, &offset)) return false;
        p->jd += offset;
        date_clear_civil(p);
        return true;
      }
      return false;
    case 'u':
      // The number was read as a julian day, so this needs a jd that is still valid; a plain date
      // text has none and is refused.
      if (strcmp(z, "unixepoch") == 0 && p->jd_valid) {
        // A number N was stored as N * 86400000, but it means seconds. Dividing by 86400 leaves N
        // * 1000 milliseconds, with half the divisor added for rounding, and the epoch moves it to
        // julian time.
        p->jd = (p->jd + 43200) / 86400 + kUnixEpochMs;
        date_clear_civil(p);
        return true;
      }
      if (strcmp(z, "utc") == 0) {
        date_compute_jd(p);
        int64_t c1 = 0;
        if (!date_local_offset(ctx, p, &c1)) return false;
        p->jd -= c1;
        date_clear_civil(p);
        int64_t c2 = 0;
        if (!date_local_offset(ctx, p, &c2)) return false;
        // The first offset was looked up with local time treated as UTC, which can fall on the
        // wrong side of a clock change. The second is taken at the corrected instant and replaces
        // it: with c1 two hours and c2 one hour, the net shift is one hour back.
        p->jd += c1 - c2;
        return true;
      }
      return false;
    case 'w': {
      if (strncmp(z, "weekday ", 8) != 0) return false;
      double r = 0;
      if (!text_to_real(z + 8, static_cast<int>(strlen(z + 8)), ENC_UTF8, &r)) return false;
      int64_t day = static_cast<int64_t>(r);
      if (!(r >= 0 && r < 7) || static_cast<double>(day) != r) return false;
      date_compute_ymd_hms(p);
      p->zone_valid = 0;
      p->jd_valid = 0;
      date_compute_jd(p);
      // Adding a day and a half makes 0 stand for Sunday: 2000-01-01 gives 2451546 % 7 = 6, a
      // Saturday.
      int64_t w = ((p->jd + 129600000) / kMsPerDay) % 7;
      // This makes the move go forward or not at all: from Saturday to weekday 1, w becomes -1 and
      // the date moves two days, while a date already on the wanted day stays.
      if (w > day) w -= 7;
      p->jd += (day - w) * kMsPerDay;
      date_clear_civil(p);
      return true;
    }
    case 's': {
      if (strncmp(z, "start of ", 9) != 0) return false;
      const char* what = z + 9;
      date_compute_ymd(p);
      p->time_valid = 1;
      p->hour = 0;
      p->minute = 0;
      p->seconds = 0.0;
      p->zone_valid = 0;
      // The result is left in the civil fields, so jd must be invalid or later conversions would
      // use the old instant.
      p->jd_valid = 0;
      if (strcmp(what, "month") == 0) {
        p->day = 1;
      } else if (strcmp(what, "year") == 0) {
        p->month = 1;
        p->day = 1;
      } else if (strcmp(what, "day") != 0) {
        return false;
      }
      return true;
    }
    case '+':
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return modify_offset(z, p);
    default:
      return false;
  }
}
