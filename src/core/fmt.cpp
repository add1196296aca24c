// The formatting engine: directive parsing, argument fetching and the
// production of each kind of field.  The accumulator and the allocating
// front ends live in fmt_accumulator.cpp.
//
// Every field is produced into a 70-byte stack buffer, or into a scratch
// block when it cannot fit (integers with a precision of 60 or more,
// floats needing more than 55 bytes, quoted text longer than 70 bytes),
// then padded to its width and appended.
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "core/fmt.h"
#include "core/mem.h"
#include "core/token.h"

FmtFromItemHook fmt_fromitem_hook = nullptr;

namespace {

constexpr int kBufSize = 70;

enum Kind : uint8_t {
  K_INTEGER,
  K_FIXED,
  K_EXP,
  K_GENERAL,
  K_SIZE,
  K_STRING,
  K_HEAP_STRING,
  K_PERCENT,
  K_CHAR,
  K_SQL_TEXT,     // %q
  K_SQL_LITERAL,  // %Q
  K_SQL_IDENT,    // %w
  K_TOKEN,
  K_FROM_ITEM,
  K_POINTER,
  K_ORDINAL,
};

constexpr uint8_t F_SIGNED = 1;
constexpr uint8_t F_INTERNAL = 2;
constexpr uint8_t F_STRING = 4;

struct Conversion {
  char letter;
  uint8_t base;
  uint8_t flags;
  Kind kind;
  uint8_t digits;  // offset into kDigits
  uint8_t prefix;  // offset into kPrefix, 0 for none
};

constexpr char kDigits[] = "0123456789ABCDEF0123456789abcdef";
// Alternate-form prefixes, each stored reversed and zero-terminated:
// offset 1 "x0" gives 0x, offset 2 "0" gives 0, offset 4 "X0" gives 0X.
constexpr char kPrefix[] = "-x0\000X0";

// Searched in this order.
constexpr Conversion kConversions[] = {
    {'d', 10, F_SIGNED, K_INTEGER, 0, 0},
    {'s', 0, F_STRING, K_STRING, 0, 0},
    {'g', 0, F_SIGNED, K_GENERAL, 30, 0},
    {'z', 0, F_STRING, K_HEAP_STRING, 0, 0},
    {'q', 0, F_STRING, K_SQL_TEXT, 0, 0},
    {'Q', 0, F_STRING, K_SQL_LITERAL, 0, 0},
    {'w', 0, F_STRING, K_SQL_IDENT, 0, 0},
    {'c', 0, 0, K_CHAR, 0, 0},
    {'o', 8, 0, K_INTEGER, 0, 2},
    {'u', 10, 0, K_INTEGER, 0, 0},
    {'x', 16, 0, K_INTEGER, 16, 1},
    {'X', 16, 0, K_INTEGER, 0, 4},
    {'f', 0, F_SIGNED, K_FIXED, 0, 0},
    {'e', 0, F_SIGNED, K_EXP, 30, 0},
    {'E', 0, F_SIGNED, K_EXP, 14, 0},
    {'G', 0, F_SIGNED, K_GENERAL, 14, 0},
    {'i', 10, F_SIGNED, K_INTEGER, 0, 0},
    {'n', 0, 0, K_SIZE, 0, 0},
    {'%', 0, 0, K_PERCENT, 0, 0},
    {'p', 16, 0, K_POINTER, 0, 1},
    {'T', 0, F_INTERNAL, K_TOKEN, 0, 0},
    {'S', 0, F_INTERNAL, K_FROM_ITEM, 0, 0},
    {'r', 10, F_SIGNED | F_INTERNAL, K_ORDINAL, 0, 0},
};

const Conversion* find_conversion(char c) {
  for (const Conversion& conv : kConversions) {
    if (conv.letter == c) return &conv;
  }
  return nullptr;
}

// Where the arguments come from.  va_list is wrapped in a struct so that
// it can be passed by pointer portably.
struct Args {
  va_list ap;
  FmtValueArgs* values;  // non-null in value-array mode

  VmValue* next_value() {
    if (values->next >= values->count) return nullptr;
    return values->values[values->next++];
  }
  int64_t int_arg() {
    VmValue* v = next_value();
    return v != nullptr && values->xInt64 != nullptr ? values->xInt64(v) : 0;
  }
  double double_arg() {
    VmValue* v = next_value();
    return v != nullptr && values->xDouble != nullptr ? values->xDouble(v) : 0.0;
  }
  const char* text_arg() {
    VmValue* v = next_value();
    return v != nullptr && values->xText != nullptr ? values->xText(v) : nullptr;
  }
};

// Width and precision arguments of '*'.
int star_arg(Args* a) {
  int64_t v = a->values != nullptr ? a->int_arg() : va_arg(a->ap, int);
  if (v > 0x7fffffff) v = 0x7fffffff;
  if (v < -0x7fffffff) v = -0x7fffffff;
  return static_cast<int>(v);
}

// Decimal digits of a width or precision, saturating instead of overflowing.
int read_number(const char** fmt) {
  int64_t v = 0;
  while (**fmt >= '0' && **fmt <= '9') {
    if (v < 0x7fffffff) v = v * 10 + (**fmt - '0');
    (*fmt)++;
  }
  return static_cast<int>(v > 0x7fffffff ? 0x7fffffff : v);
}

struct Directive {
  bool left;
  bool plus;
  bool blank;
  bool alternate;
  bool alternate2;
  bool zero_pad;
  bool is_long;
  bool is_long_long;
  int width;
  int precision;  // -1: not given
};

// Takes the next digit of a value scaled to [1, 10): the integer part,
// then the value minus it times ten.  After `budget` significant digits
// every digit is '0'.
char next_digit(double* value, int* budget) {
  if (*budget <= 0) return '0';
  (*budget)--;
  int digit = static_cast<int>(*value);
  *value = (*value - digit) * 10.0;
  return static_cast<char>('0' + digit);
}

// A produced field: `text` of `length` bytes, plus an optional scratch
// block to free afterwards.
struct Field {
  const char* text;
  int length;
  char* scratch;  // mem_alloc'ed; freed after the field is appended
};

// True (and the accumulator fails with too big) when a field of at least
// n bytes cannot fit a growing accumulator anyway.  Spares the scratch
// block such a field would need, which may be huge: widths and
// precisions come from user formats through the SQL function printf.
// (The fixed-buffer forms serve the engine's own formats only; there a
// field is built whole and then cut.)
bool certainly_too_big(TextAccumulator* acc, int64_t n) {
  if (acc->memory_mode == 0 || acc->length + n < acc->max_size) return false;
  accumulator_reset(acc);
  acc->error = ACC_ERROR_TOO_BIG;
  acc->capacity = 0;
  return true;
}

// Integer, pointer and ordinal fields.  False when formatting must stop.
bool integer_field(TextAccumulator* acc, Args* a, const Conversion* conv, Directive* d,
                   char* buf, Field* out) {
  uint64_t magnitude;
  char prefix = 0;
  bool wide = d->is_long_long || conv->kind == K_POINTER;
  if (conv->flags & F_SIGNED) {
    int64_t v;
    if (a->values != nullptr) {
      v = a->int_arg();
    } else if (wide) {
      v = va_arg(a->ap, long long);
    } else if (d->is_long) {
      v = va_arg(a->ap, long);
    } else {
      v = va_arg(a->ap, int);
    }
    if (v < 0) {
      magnitude = static_cast<uint64_t>(0) - static_cast<uint64_t>(v);
      prefix = '-';
    } else {
      magnitude = static_cast<uint64_t>(v);
      prefix = d->plus ? '+' : d->blank ? ' ' : 0;
    }
  } else if (a->values != nullptr) {
    magnitude = static_cast<uint64_t>(a->int_arg());
  } else if (conv->kind == K_POINTER) {
    magnitude = reinterpret_cast<uintptr_t>(va_arg(a->ap, void*));
  } else if (wide) {
    magnitude = va_arg(a->ap, unsigned long long);
  } else if (d->is_long) {
    magnitude = va_arg(a->ap, unsigned long);
  } else {
    magnitude = va_arg(a->ap, unsigned int);
  }
  bool alternate = d->alternate && magnitude != 0;
  int precision = d->precision;
  int prefix_len = prefix != 0 ? 1 : 0;
  if (d->zero_pad && precision < d->width - prefix_len) precision = d->width - prefix_len;

  char* area = buf;
  int64_t area_size = kBufSize;
  if (certainly_too_big(acc, precision)) return false;
  if (precision >= kBufSize - 10) {
    area_size = static_cast<int64_t>(precision) + 10;
    area = static_cast<char*>(mem_alloc(area_size));
    if (area == nullptr) {
      acc->error = ACC_ERROR_NO_MEMORY;
      acc->capacity = 0;
      return false;
    }
    out->scratch = area;
  }
  // Written backwards from the end of the area.
  char* end = area + area_size - 1;
  char* p = end;
  if (conv->kind == K_ORDINAL) {
    static constexpr char kSuffix[] = "thstndrd";
    int unit = static_cast<int>(magnitude % 10);
    if (unit >= 4 || (magnitude / 10) % 10 == 1) unit = 0;
    *--p = kSuffix[unit * 2 + 1];
    *--p = kSuffix[unit * 2];
  }
  const char* digits = &kDigits[conv->digits];
  do {
    *--p = digits[magnitude % conv->base];
    magnitude /= conv->base;
  } while (magnitude > 0);
  for (int64_t zeros = precision - (end - p); zeros > 0; zeros--) *--p = '0';
  if (prefix != 0) *--p = prefix;
  if (alternate && conv->prefix != 0) {
    for (const char* pre = &kPrefix[conv->prefix]; *pre != 0; pre++) *--p = *pre;
  }
  out->text = p;
  out->length = static_cast<int>(end - p);
  return true;
}

// Fixed, exponent and general float fields.  False when formatting must stop.
bool float_field(TextAccumulator* acc, Args* a, const Conversion* conv, Directive* d, char* buf,
                 Field* out) {
  double value = a->values != nullptr ? a->double_arg() : va_arg(a->ap, double);
  Kind kind = conv->kind;
  int precision = d->precision < 0 ? 6 : d->precision;
  char prefix;
  if (value < 0.0) {
    value = -value;
    prefix = '-';
  } else {
    prefix = d->plus ? '+' : d->blank ? ' ' : 0;
  }
  // When trailing zeros are removed, a precision beyond 400 only adds
  // zeros that are removed again: at most 26 digits are significant, the
  // exponent stays within 350 and the rounder has underflowed to 0 long
  // before.  Cap it so that a huge precision costs nothing.  Otherwise
  // the field has at least `precision` bytes.
  bool trims = kind == K_GENERAL ? !d->alternate : d->alternate2;
  if (trims && precision > 400) precision = 400;
  if ((!trims && certainly_too_big(acc, precision)) || certainly_too_big(acc, d->width)) {
    return false;
  }
  if (kind == K_GENERAL && precision > 0) precision--;
  double rounder = 0.5;
  for (int i = precision; i > 0 && rounder != 0.0; i--) rounder *= 0.1;  // 0 after ~330 steps
  if (kind == K_FIXED) value += rounder;
  if (std::isnan(value)) {
    out->text = "NaN";
    out->length = 3;
    return true;
  }
  int exp = 0;
  if (value > 0.0) {
    double scale = 1.0;
    while (value >= 1e100 * scale && exp <= 350) {
      scale *= 1e100;
      exp += 100;
    }
    while (value >= 1e64 * scale && exp <= 350) {
      scale *= 1e64;
      exp += 64;
    }
    while (value >= 1e8 * scale && exp <= 350) {
      scale *= 1e8;
      exp += 8;
    }
    while (value >= 10.0 * scale && exp <= 350) {
      scale *= 10.0;
      exp++;
    }
    value /= scale;
    while (value < 1e-8) {
      value *= 1e8;
      exp -= 8;
    }
    while (value < 1.0) {
      value *= 10.0;
      exp--;
    }
    if (exp > 350) {
      out->text = prefix == '-' ? "-Inf" : prefix == '+' ? "+Inf" : "Inf";
      out->length = static_cast<int>(strlen(out->text));
      return true;
    }
  }
  if (kind != K_FIXED) {
    value += rounder;
    if (value >= 10.0) {
      value *= 0.1;
      exp++;
    }
  }
  bool trim_zeros;
  if (kind == K_GENERAL) {
    trim_zeros = !d->alternate;
    if (exp < -4 || exp > precision) {
      kind = K_EXP;
    } else {
      precision -= exp;
      kind = K_FIXED;
    }
  } else {
    trim_zeros = d->alternate2;
  }
  int int_exp = kind == K_EXP ? 0 : exp;  // exponent of the leading digit as written
  int64_t need = static_cast<int64_t>(int_exp > 0 ? int_exp : 0) + precision + d->width;
  char* area = buf;
  if (need > kBufSize - 15) {
    area = static_cast<char*>(mem_alloc(need + 15));
    if (area == nullptr) {
      acc->error = ACC_ERROR_NO_MEMORY;
      acc->capacity = 0;
      return false;
    }
    out->scratch = area;
  }
  char* p = area;
  int budget = d->alternate2 ? 26 : 16;
  bool point = precision > 0 || d->alternate || d->alternate2;
  if (prefix != 0) *p++ = prefix;
  if (int_exp < 0) {
    *p++ = '0';
  } else {
    for (int e = int_exp; e >= 0; e--) *p++ = next_digit(&value, &budget);
  }
  if (point) *p++ = '.';
  // Zeros between the point and the first significant digit.
  for (int e = int_exp + 1; e < 0 && precision > 0; e++, precision--) *p++ = '0';
  while (precision-- > 0) *p++ = next_digit(&value, &budget);
  if (trim_zeros && point) {
    while (p[-1] == '0') p--;
    if (p[-1] == '.') {
      if (d->alternate2) {
        *p++ = '0';
      } else {
        p--;
      }
    }
  }
  if (kind == K_EXP) {
    *p++ = kDigits[conv->digits];
    int e = exp;
    if (e < 0) {
      *p++ = '-';
      e = -e;
    } else {
      *p++ = '+';
    }
    if (e >= 100) {
      *p++ = static_cast<char>('0' + e / 100);
      e %= 100;
    }
    *p++ = static_cast<char>('0' + e / 10);
    *p++ = static_cast<char>('0' + e % 10);
  }
  int length = static_cast<int>(p - area);
  if (d->zero_pad && !d->left && length < d->width) {
    // Move the field right and fill with zeros after the sign.
    int pad = d->width - length;
    memmove(area + pad, area, static_cast<size_t>(length));
    int at = prefix != 0 ? 1 : 0;
    if (at) area[0] = prefix;
    memset(area + at, '0', static_cast<size_t>(pad));
    length = d->width;
  }
  out->text = area;
  out->length = length;
  return true;
}

// %q, %Q and %w.  False on out of memory.
bool escape_field(TextAccumulator* acc, Args* a, const Conversion* conv, Directive* d, char* buf,
                  Field* out) {
  const char* arg = a->values != nullptr ? a->text_arg() : va_arg(a->ap, const char*);
  char quote = conv->kind == K_SQL_IDENT ? '"' : '\'';
  bool is_null = arg == nullptr;
  if (is_null) arg = conv->kind == K_SQL_LITERAL ? "NULL" : "(NULL)";
  bool enclose = !is_null && conv->kind == K_SQL_LITERAL;
  // Bytes to copy (at most the precision) and quotes among them.
  int64_t n = 0;
  int64_t quotes = 0;
  for (int64_t left = d->precision; left != 0 && arg[n] != 0; n++, left--) {
    if (arg[n] == quote) quotes++;
  }
  int64_t size = n + quotes + (enclose ? 2 : 0) + 1;
  char* area = buf;
  if (size > kBufSize) {
    area = static_cast<char*>(mem_alloc(size));
    if (area == nullptr) {
      acc->error = ACC_ERROR_NO_MEMORY;
      acc->capacity = 0;
      return false;
    }
    out->scratch = area;
  }
  char* p = area;
  if (enclose) *p++ = quote;
  for (int64_t i = 0; i < n; i++) {
    *p++ = arg[i];
    if (arg[i] == quote) *p++ = quote;
  }
  if (enclose) *p++ = quote;
  out->text = area;
  out->length = static_cast<int>(p - area);
  return true;
}

}  // namespace

void fmt_engine(TextAccumulator* acc, int mode, const char* format, va_list ap,
                FmtValueArgs* values) {
  Args a;
  va_copy(a.ap, ap);
  a.values = (mode & FMT_VALUE_ARRAY) != 0 ? values : nullptr;
  if ((mode & FMT_VALUE_ARRAY) != 0 && values == nullptr) {
    va_end(a.ap);
    return;
  }
  bool internal = (mode & FMT_INTERNAL) != 0;
  char buf[kBufSize];
  const char* f = format;
  while (*f != 0) {
    if (*f != '%') {
      const char* start = f;
      while (*f != 0 && *f != '%') f++;
      accumulator_append(acc, start, static_cast<int>(f - start));
      if (*f == 0) break;
    }
    f++;  // the '%'
    if (*f == 0) {
      accumulator_append(acc, "%", 1);
      break;
    }
    Directive d = {};
    for (bool more = true; more;) {
      switch (*f) {
        case '-': d.left = true; break;
        case '+': d.plus = true; break;
        case ' ': d.blank = true; break;
        case '#': d.alternate = true; break;
        case '!': d.alternate2 = true; break;
        case '0': d.zero_pad = true; break;
        default: more = false; continue;
      }
      f++;
    }
    if (*f == '*') {
      d.width = star_arg(&a);
      if (d.width < 0) {
        d.left = true;
        d.width = -d.width;
      }
      f++;
    } else {
      d.width = read_number(&f);
    }
    if (*f == '.') {
      f++;
      if (*f == '*') {
        d.precision = star_arg(&a);
        if (d.precision < 0) d.precision = -d.precision;
        f++;
      } else {
        d.precision = read_number(&f);
      }
    } else {
      d.precision = -1;
    }
    if (*f == 'l') {
      d.is_long = true;
      f++;
      if (*f == 'l') {
        d.is_long_long = true;
        f++;
      }
    }
    const Conversion* conv = find_conversion(*f);
    if (conv == nullptr || ((conv->flags & F_INTERNAL) != 0 && !internal)) break;
    if (*f != 0) f++;

    Field field = {"", 0, nullptr};
    char* heap_arg = nullptr;  // %z argument, freed after use
    bool ok = true;
    switch (conv->kind) {
      case K_INTEGER:
      case K_POINTER:
      case K_ORDINAL:
        ok = integer_field(acc, &a, conv, &d, buf, &field);
        break;
      case K_FIXED:
      case K_EXP:
      case K_GENERAL:
        ok = float_field(acc, &a, conv, &d, buf, &field);
        break;
      case K_SIZE:
        if (a.values == nullptr) *va_arg(a.ap, int*) = acc->length;
        d.width = 0;
        break;
      case K_PERCENT:
        field.text = "%";
        field.length = 1;
        break;
      case K_CHAR: {
        char c;
        if (a.values != nullptr) {
          const char* t = a.text_arg();
          c = t != nullptr ? t[0] : 0;
        } else {
          c = static_cast<char>(va_arg(a.ap, int));
        }
        if (d.precision > 1) {
          d.width -= d.precision - 1;
          if (d.width > 1 && !d.left) {
            accumulator_append_char(acc, d.width - 1, ' ');
            d.width = 0;
          }
          accumulator_append_char(acc, d.precision - 1, c);
        }
        buf[0] = c;
        field.text = buf;
        field.length = 1;
        break;
      }
      case K_STRING:
      case K_HEAP_STRING: {
        const char* s = a.values != nullptr ? a.text_arg() : va_arg(a.ap, const char*);
        if (s == nullptr) {
          s = "";
        } else if (conv->kind == K_HEAP_STRING && a.values == nullptr) {
          heap_arg = const_cast<char*>(s);
        }
        int64_t n = 0;
        if (d.precision >= 0) {
          while (n < d.precision && s[n] != 0) n++;
        } else {
          n = static_cast<int64_t>(strlen(s));
        }
        if (n > 0x7fffffff) n = 0x7fffffff;
        field.text = s;
        field.length = static_cast<int>(n);
        break;
      }
      case K_SQL_TEXT:
      case K_SQL_LITERAL:
      case K_SQL_IDENT:
        ok = escape_field(acc, &a, conv, &d, buf, &field);
        break;
      case K_TOKEN: {
        // Never reached in value-array mode: internal conversions are not
        // allowed there.
        const Token* t = va_arg(a.ap, const Token*);
        if (t != nullptr && t->length != 0) {
          accumulator_append(acc, t->text, static_cast<int>(t->length));
        }
        d.width = 0;
        break;
      }
      case K_FROM_ITEM: {
        FromList* list = va_arg(a.ap, FromList*);
        int index = va_arg(a.ap, int);
        if (fmt_fromitem_hook != nullptr && list != nullptr) {
          const char* database = nullptr;
          const char* table = nullptr;
          fmt_fromitem_hook(list, index, &database, &table);
          if (database != nullptr) {
            accumulator_append(acc, database, -1);
            accumulator_append(acc, ".", 1);
          }
          if (table != nullptr) accumulator_append(acc, table, -1);
        }
        d.width = 0;
        break;
      }
    }
    if (!ok) break;
    int pad = d.width - field.length;
    if (pad > 0 && !d.left) accumulator_append_char(acc, pad, ' ');
    accumulator_append(acc, field.text, field.length);
    if (pad > 0 && d.left) accumulator_append_char(acc, pad, ' ');
    mem_free(field.scratch);
    if (heap_arg != nullptr) conn_free(acc->conn, heap_arg);
  }
  va_end(a.ap);
}

void accumulator_printf(TextAccumulator* acc, int mode, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fmt_engine(acc, mode, format, ap);
  va_end(ap);
}
