// Date and time: conversions between julian milliseconds and civil
// fields, parsing of time values, the current time, and the functions
// julianday, date, time, datetime and current_*.
#include "functions/datetime.h"

#include <cstring>

#include "core/fmt.h"
#include "functions/func_util.h"
#include "functions/functions_internal.h"
#include "os/vfs.h"
#include "vm/statement.h"

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

// Reads exactly `digits` digits at *z into *out if the value lies in
// lo..hi; advances *z on success.
bool read_number(const char** z, int digits, int lo, int hi, int* out) {
  // The terminating zero is not a digit, so a text that is too short fails here before anything
  // past its end is read. *z and *out change only on success.
  int v = 0;
  const char* p = *z;
  for (int i = 0; i < digits; i++) {
    if (!is_digit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  *z = p + digits;
  return true;
}

// The zone suffix of a time: white space, then "Z" or "+HH:MM"/"-HH:MM",
// then only white space.  An empty suffix is fine.
bool parse_zone(const char* z, TimePoint* p) {
  while (is_space(*z)) z++;
  // The zone is cleared first, so a "Z" or an empty suffix leaves an offset of 0.
  p->zone = 0;
  int sign = 0;
  if (*z == '-') {
    sign = -1;
  } else if (*z == '+') {
    sign = 1;
  } else if (*z == 'Z' || *z == 'z') {
    z++;
  } else {
    return *z == 0;
  }
  if (sign != 0) {
    z++;
    int hh = 0;
    int mm = 0;
    if (!read_number(&z, 2, 0, 14, &hh) || *z++ != ':' || !read_number(&z, 2, 0, 59, &mm)) {
      return false;
    }
    // The offset is kept in signed minutes: "+05:30" gives 5 * 60 + 30 = 330 and "-05:30" gives
    // -330.
    p->zone = sign * (hh * 60 + mm);
  }
  while (is_space(*z)) z++;
  // An offset of zero counts as no zone, so "Z" and "+00:00" leave the civil fields as they are;
  // only a real offset makes date_compute_jd subtract it and drop them.
  p->zone_valid = p->zone != 0;
  return *z == 0;
}

// Reads "YYYY-MM-DD", with an optional leading minus and an optional time after white space or
// 'T'. The date fields are stored after the time has been parsed, so a false return can leave time
// fields behind; date_parse clears the point before it tries the next form.
bool parse_date(const char* z, TimePoint* p) {
  bool negative = false;
  if (*z == '-') {
    negative = true;
    z++;
  }
  int y = 0;
  int m = 0;
  int d = 0;
  if (!read_number(&z, 4, 0, 9999, &y) || *z++ != '-' || !read_number(&z, 2, 1, 12, &m) ||
      *z++ != '-' || !read_number(&z, 2, 1, 31, &d)) {
    return false;
  }
  while (is_space(*z) || *z == 'T') z++;
  if (*z != 0) {
    if (!date_parse_time(z, p, true)) return false;
  } else {
    // With no time given the time stays invalid. date_compute_jd then yields midnight, and
    // date_compute_hms derives 00:00:00 from that.
    p->time_valid = 0;
  }
  p->jd_valid = 0;
  p->date_valid = 1;
  p->year = negative ? -y : y;
  p->month = m;
  p->day = d;
  if (d > 28) {
    // A day past the end of its month rolls over into the next month
    // (2015-02-31 is 2015-03-03).  Only the date is redone: the time
    // keeps its exact seconds.
    TimePoint day_only;
    memset(&day_only, 0, sizeof day_only);
    day_only.year = p->year;
    day_only.month = m;
    day_only.day = d;
    day_only.date_valid = 1;
    // The round trip does the rollover: the day count accepts a day such as February 31, and
    // converting back gives a real calendar date. date_valid has to be dropped in between, or
    // date_compute_ymd would return at once with the fields unchanged.
    date_compute_jd(&day_only);
    day_only.date_valid = 0;
    date_compute_ymd(&day_only);
    p->year = day_only.year;
    p->month = day_only.month;
    p->day = day_only.day;
  }
  // The zone is applied only now, once the date is final, because the subtraction can move the
  // instant to another day: 2015-03-01 01:00+02:00 is 23:00 on February 28 in UTC.
  if (p->zone_valid) date_compute_jd(p);
  return true;
}

Vfs* time_vfs() { return vfs_find(nullptr); }

}  // namespace

bool date_double_to_int64(double d, int64_t* out) {
  constexpr double kLimit = 2.0 * static_cast<double>(kJdBound);
  // The test is written as a negated range check so that NaN, for which both comparisons are
  // false, is refused too. The limit of 3.0e18 is below the int64_t maximum, which keeps the cast
  // defined.
  if (!(d >= -kLimit && d <= kLimit)) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

void date_compute_jd(TimePoint* p) {
  if (p->jd_valid) return;
  // These defaults serve a point without a date, such as a bare "12:00", which is taken to be on
  // 2000-01-01.
  int64_t y = 2000;
  int64_t m = 1;
  int64_t d = 1;
  if (p->date_valid) {
    y = p->year;
    m = p->month;
    d = p->day;
  }
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  if (m <= 2) {
    y--;
    m += 12;
  }
  int64_t a = y / 100;
  int64_t b = 2 - a + a / 4;
  int64_t x1 = 36525 * (y + 4716) / 100;
  int64_t x2 = 306001 * (m + 1) / 10000;
  // Julian days begin at noon, hence the half day in 1524.5. For 2000-01-01, y is 1999 and m is
  // 13, so b = -13, x1 = 2452653 and x2 = 428, and the sum gives 2451544.5, the midnight that
  // starts the day.
  double days = static_cast<double>(x1 + x2 + d + b) - 1524.5;
  p->jd = static_cast<int64_t>(days * kMsPerDay);
  p->jd_valid = 1;
  if (p->time_valid) {
    p->jd += p->hour * INT64_C(3600000) + p->minute * INT64_C(60000) +
             static_cast<int64_t>(p->seconds * 1000);
    if (p->zone_valid) {
      p->jd -= p->zone * INT64_C(60000);
      // The civil fields still hold the time in its own zone while jd is now UTC. They are dropped
      // so that later reads derive them from jd and the zone is not subtracted twice.
      date_clear_civil(p);
    }
  }
}

void date_compute_ymd(TimePoint* p) {
  if (p->date_valid) return;
  if (!p->jd_valid) {
    p->year = 2000;
    p->month = 1;
    p->day = 1;
  } else {
    // Half a day is added so that the count changes at midnight instead of noon. For 2000-01-01
    // 00:00, 2451544.5 days become z = 2451545.
    int64_t z = (p->jd + 43200000) / kMsPerDay;
    int64_t a = static_cast<int64_t>((static_cast<double>(z) - 1867216.25) / 36524.25);
    a = z + 1 + a - a / 4;
    int64_t b = a + 1524;
    int64_t c = static_cast<int64_t>((static_cast<double>(b) - 122.1) / 365.25);
    int64_t d = (36525 * c) / 100;
    int64_t e = static_cast<int64_t>(static_cast<double>(b - d) / 30.6001);
    int64_t x1 = static_cast<int64_t>(30.6001 * static_cast<double>(e));
    p->day = static_cast<int32_t>(b - d - x1);
    // e counts months with January and February at the end, as in date_compute_jd. For 2000-01-01,
    // e is 14, giving month 1, and c is 6715, giving year 6715 - 4715 = 2000.
    p->month = static_cast<int32_t>(e < 14 ? e - 1 : e - 13);
    p->year = static_cast<int32_t>(p->month > 2 ? c - 4716 : c - 4715);
  }
  p->date_valid = 1;
}

void date_compute_hms(TimePoint* p) {
  if (p->time_valid) return;
  // jd may not be known yet, as after parsing a date without a time; this call derives it, and
  // does nothing if it is already valid.
  date_compute_jd(p);
  int64_t ms = (p->jd + 43200000) % kMsPerDay;
  double seconds = static_cast<double>(ms) / 1000.0;
  int whole = static_cast<int>(seconds);
  // The fraction is split off before the integer divisions and added back to the seconds, so
  // milliseconds survive: 3661.25 seconds become 1, 1 and 1.25.
  seconds -= whole;
  p->hour = whole / 3600;
  whole -= p->hour * 3600;
  p->minute = whole / 60;
  p->seconds = seconds + (whole - p->minute * 60);
  p->time_valid = 1;
}

bool date_parse_time(const char* z, TimePoint* p, bool allow_zone) {
  int h = 0;
  int m = 0;
  int s = 0;
  double fraction = 0;
  if (!read_number(&z, 2, 0, 24, &h) || *z++ != ':' || !read_number(&z, 2, 0, 59, &m)) {
    return false;
  }
  if (*z == ':') {
    z++;
    if (!read_number(&z, 2, 0, 59, &s)) return false;
    // A point counts as a fraction only with a digit after it. In "12:00:00." the point is left
    // over, and the check for trailing text then refuses the value.
    if (*z == '.' && is_digit(z[1])) {
      double scale = 1.0;
      z++;
      while (is_digit(*z)) {
        fraction = fraction * 10.0 + (*z - '0');
        scale *= 10.0;
        z++;
      }
      // The digits are gathered as a whole number and scaled once: ".75" gives 75 / 100.
      fraction /= scale;
    }
  }
  // New civil fields make an earlier jd stale, so it is marked invalid here and has to be computed
  // again from them.
  p->jd_valid = 0;
  p->time_valid = 1;
  p->hour = h;
  p->minute = m;
  p->seconds = s + fraction;
  p->zone_valid = 0;
  p->zone = 0;
  if (allow_zone) return parse_zone(z, p);
  return *z == 0;
}

bool date_current(FunctionContext* ctx, TimePoint* p) {
  Statement* stmt = ctx->stmt;
  int64_t now = stmt != nullptr ? stmt->current_time : 0;
  // Zero on the statement means that no time has been read yet. Later calls that find a cached
  // value reuse it, so they agree on one instant even if the clock moves between them.
  if (now == 0) {
    Vfs* vfs = time_vfs();
    if (vfs == nullptr) return false;
    // The version is checked before the member is looked at. xJulianDay is used when the
    // millisecond method is absent, not when it has failed.
    if (vfs->version >= 2 && vfs->xJulianMillis != nullptr) {
      if (vfs->xJulianMillis(vfs, &now) != VEXLOR_OK) now = 0;
    } else if (vfs->xJulianDay != nullptr) {
      double day = 0;
      if (vfs->xJulianDay(vfs, &day) != VEXLOR_OK ||
          !date_double_to_int64(day * kMsPerDay, &now)) {
        now = 0;
      }
    }
    if (now <= 0 || !date_jd_in_range(now)) return false;
    // The time is stored only after the range check, so a failed reading is not cached and the
    // next call asks again.
    if (stmt != nullptr) stmt->current_time = now;
  }
  p->jd = now;
  p->jd_valid = 1;
  return true;
}

bool date_parse(FunctionContext* ctx, const char* text, int n, TimePoint* p) {
  // Each form starts from a clean point: a failed attempt may have
  // filled some fields.
  memset(p, 0, sizeof *p);
  if (parse_date(text, p)) return true;
  memset(p, 0, sizeof *p);
  if (date_parse_time(text, p, true)) return true;
  memset(p, 0, sizeof *p);
  // Setting bit 0x20 folds an ASCII capital to lower case, so "NOW" and "Now" are accepted as
  // well.
  if (n == 3 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'o' && (text[2] | 0x20) == 'w') {
    return date_current(ctx, p);
  }
  double r = 0;
  if (text_to_real(text, n, ENC_UTF8, &r)) {
    // A plain number is a julian day. The added half rounds a positive value to the nearest
    // millisecond, because the conversion truncates.
    if (!date_double_to_int64(r * kMsPerDay + 0.5, &p->jd) || !date_jd_in_range(p->jd)) {
      return false;
    }
    p->jd_valid = 1;
    return true;
  }
  return false;
}

bool date_from_args(FunctionContext* ctx, int argc, VmValue** argv, TimePoint* p) {
  memset(p, 0, sizeof *p);
  if (argc == 0) return date_current(ctx, p);
  int type = value_type(argv[0]);
  if (type == VALUE_INTEGER || type == VALUE_REAL) {
    if (!date_double_to_int64(value_real(argv[0]) * kMsPerDay + 0.5, &p->jd) ||
        !date_jd_in_range(p->jd)) {
      return false;
    }
    p->jd_valid = 1;
  } else {
    int n = 0;
    const unsigned char* z = arg_text(argv[0], &n);
    // A NULL argument also comes this way: arg_text returns null for it and the whole call fails.
    if (z == nullptr || !date_parse(ctx, reinterpret_cast<const char*>(z), n, p)) return false;
  }
  // Modifiers run from left to right, each on the result of the one before, so their order
  // matters: 'start of month' then '+1 day' gives the 2nd, while the reverse order gives the 1st.
  for (int i = 1; i < argc; i++) {
    int n = 0;
    const unsigned char* z = arg_text(argv[i], &n);
    if (z == nullptr || !date_modify(ctx, reinterpret_cast<const char*>(z), p)) return false;
  }
  return true;
}

void fn_julianday(FunctionContext* ctx, int argc, VmValue** argv) {
  TimePoint x;
  // On failure no result is set here, so an error that date_modify has put on ctx stays in place.
  if (!date_from_args(ctx, argc, argv, &x)) return;
  date_compute_jd(&x);
  // The division is done in double to keep the fraction of the day: the Unix epoch,
  // 210866760000000 ms, gives 2440587.5.
  fn_result_double(ctx, static_cast<double>(x.jd) / kMsPerDay);
}

void fn_datetime(FunctionContext* ctx, int argc, VmValue** argv) {
  TimePoint x;
  if (!date_from_args(ctx, argc, argv, &x)) return;
  date_compute_ymd_hms(&x);
  char buf[100];
  // Seconds are cut, not rounded, so 59.999 prints as 59 and "60" does not arise from rounding.
  fmt_buffer(sizeof buf, buf, "%04d-%02d-%02d %02d:%02d:%02d", x.year, x.month, x.day, x.hour,
             x.minute, static_cast<int>(x.seconds));
  fn_result_text(ctx, buf, -1, VALUE_TRANSIENT);
}

void fn_time(FunctionContext* ctx, int argc, VmValue** argv) {
  TimePoint x;
  if (!date_from_args(ctx, argc, argv, &x)) return;
  date_compute_hms(&x);
  char buf[100];
  fmt_buffer(sizeof buf, buf, "%02d:%02d:%02d", x.hour, x.minute, static_cast<int>(x.seconds));
  fn_result_text(ctx, buf, -1, VALUE_TRANSIENT);
}

void fn_date(FunctionContext* ctx, int argc, VmValue** argv) {
  TimePoint x;
  if (!date_from_args(ctx, argc, argv, &x)) return;
  date_compute_ymd(&x);
  char buf[100];
  fmt_buffer(sizeof buf, buf, "%04d-%02d-%02d", x.year, x.month, x.day);
  fn_result_text(ctx, buf, -1, VALUE_TRANSIENT);
}

// With argc 0 date_from_args goes straight to date_current and does not touch argv, so passing
// null is fine. The arguments of the call itself are ignored.
void fn_current_time(FunctionContext* ctx, int, VmValue**) { fn_time(ctx, 0, nullptr); }
void fn_current_date(FunctionContext* ctx, int, VmValue**) { fn_date(ctx, 0, nullptr); }
void fn_current_timestamp(FunctionContext* ctx, int, VmValue**) { fn_datetime(ctx, 0, nullptr); }
