// strftime(FORMAT, TIME, MOD, ...).
#include <cstring>

#include "core/fmt.h"
#include "core/mem.h"
#include "functions/datetime.h"
#include "functions/func_util.h"
#include "functions/functions_internal.h"

namespace {

// Bytes a conversion may add beyond the two of its directive; -1 for an
// unknown conversion.
int conversion_room(char c) {
  // Characters in the directive itself are counted by fn_strftime, so %d is estimated at 2 + 1 = 3
  // and %Y at 2 + 8 = 10. The terminating NUL falls to the default case, which makes a lone % at
  // the end of the format unknown.
  switch (c) {
    case 'd': case 'H': case 'm': case 'M': case 'S': case 'W':
      return 1;
    case 'w': case '%':
      return 0;
    case 'f': case 'Y':
      return 8;
    case 'j':
      return 3;
    case 's': case 'J':
      return 50;
    default:
      return -1;
  }
}

}  // namespace

// Works in two passes over the format: the first estimates the size and rejects unknown
// conversions before anything is allocated, the second writes the text. Both must accept the same
// set of conversion letters.
void fn_strftime(FunctionContext* ctx, int argc, VmValue** argv) {
  if (argc == 0) return;
  int nf = 0;
  const unsigned char* uformat = arg_text(argv[0], &nf);
  if (uformat == nullptr) return;
  const char* format = reinterpret_cast<const char*>(uformat);
  TimePoint x;
  if (!date_from_args(ctx, argc - 1, argv + 1, &x)) return;
  int64_t size = 1;
  for (int i = 0; format[i] != 0; i++, size++) {
    if (format[i] != '%') continue;
    int room = conversion_room(format[i + 1]);
    // One unknown conversion abandons the whole call without setting a result; no partial text is
    // produced.
    if (room < 0) return;
    size += room;
    // Together with the loop's own step this skips the conversion letter and counts it, so "%%" is
    // not read as the start of a second directive.
    i++;
    size++;
  }
  if (size > fn_length_limit(ctx)) {
    fn_result_too_big(ctx);
    return;
  }
  // The conversions read both forms of the time: J, s, w, W and j use the millisecond count in jd,
  // the others use the broken-down fields.
  date_compute_jd(&x);
  date_compute_ymd_hms(&x);
  // The estimate above decides the too-big error; the text itself goes
  // through an accumulator so that an unusually wide field (a year far
  // outside 0..9999) can never overrun a buffer.
  char local[100];
  TextAccumulator acc;
  accumulator_init(&acc, ctx->out->conn, local, sizeof local, INT32_MAX, 1);
  for (int i = 0; format[i] != 0; i++) {
    if (format[i] != '%') {
      int j = i;
      while (format[j] != 0 && format[j] != '%') j++;
      accumulator_append(&acc, format + i, j - i);
      // The loop's i++ then lands on the % or the NUL that ended the literal run.
      i = j - 1;
      continue;
    }
    i++;
    switch (format[i]) {
      case 'd':
        accumulator_printf(&acc, 0, "%02d", x.day);
        break;
      case 'f': {
        double s = x.seconds;
        // Without the cap, 59.9996 would be rounded by %06.3f to 60.000, which is no valid seconds
        // value.
        if (s > 59.999) s = 59.999;
        accumulator_printf(&acc, 0, "%06.3f", s);
        break;
      }
      case 'H':
        accumulator_printf(&acc, 0, "%02d", x.hour);
        break;
      case 'W':
      case 'j': {
        // y becomes January 1 of the same year at the same time of day. Clearing jd_valid marks
        // the copied jd as stale so that it is computed again from the changed fields.
        TimePoint y = x;
        y.jd_valid = 0;
        y.month = 1;
        y.day = 1;
        date_compute_jd(&y);
        // Zero-based day of the year. The added half day rounds to the nearest day, so a
        // millisecond of difference between the two values can't lose one.
        int64_t day_index = (x.jd - y.jd + 43200000) / kMsPerDay;
        if (format[i] == 'W') {
          // Julian days begin at noon, so half a day is added to change days at midnight; 0 is
          // Monday.
          int64_t weekday = ((x.jd + 43200000) / kMsPerDay) % 7;
          // Weeks start on Monday, and days before the first Monday are week 00. If January 1 is a
          // Wednesday, it gives (0 + 7 - 2) / 7 = 0, and Monday January 6 gives (5 + 7 - 0) / 7 =
          // 1.
          accumulator_printf(&acc, 0, "%02lld", static_cast<long long>((day_index + 7 - weekday) / 7));
        } else {
          accumulator_printf(&acc, 0, "%03lld", static_cast<long long>(day_index + 1));
        }
        break;
      }
      case 'J':
        accumulator_printf(&acc, 0, "%.16g", static_cast<double>(x.jd) / kMsPerDay);
        break;
      case 'm':
        accumulator_printf(&acc, 0, "%02d", x.month);
        break;
      case 'M':
        accumulator_printf(&acc, 0, "%02d", x.minute);
        break;
      case 's':
        // The constant is the Unix epoch, Julian day 2440587.5, in seconds.
        accumulator_printf(&acc, 0, "%lld", static_cast<long long>(x.jd / 1000 - 210866760000));
        break;
      case 'S':
        accumulator_printf(&acc, 0, "%02d", static_cast<int>(x.seconds));
        break;
      case 'w': {
        // One and a half days are added instead of a half, which shifts the numbering so that 0 is
        // Sunday.
        char c = static_cast<char>('0' + ((x.jd + 129600000) / kMsPerDay) % 7);
        accumulator_append(&acc, &c, 1);
        break;
      }
      case 'Y':
        accumulator_printf(&acc, 0, "%04d", x.year);
        break;
      // Only "%%" gets here, as the first pass has returned for unknown letters.
      default:
        accumulator_append(&acc, "%", 1);
        break;
    }
  }
  int64_t length = acc.length;
  char* text = accumulator_finish(&acc);
  if (text == nullptr) {
    fn_result_no_memory(ctx);
    return;
  }
  // The real length is checked again because a very wide year can exceed its estimate. The text
  // still belongs to this function here, so it is freed before the error is set.
  if (length > fn_length_limit(ctx)) {
    conn_free(acc.conn, text);
    fn_result_too_big(ctx);
    return;
  }
  fn_result_text(ctx, text, static_cast<int>(length), VALUE_ENGINE_OWNED);
}
