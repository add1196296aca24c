// Conversions between the representations of a VmValue: text to number,
// number to text, affinities, CAST, and UTF-8 / UTF-16 translation.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/fmt.h"
#include "core/mem.h"
#include "vm/value.h"
#include "vm/vm_conn.h"

namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();

// Ownership bits survive the change of type, so bytes still held at z can be released later
// although the cell no longer shows them.
inline void set_type(VmValue* v, uint16_t type) {
  v->flags = static_cast<uint16_t>((v->flags & VF_KEEP_ON_RETYPE) | type);
}

inline bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A byte view of text in any encoding: UTF-16 is read one byte per unit
// (the low-order byte).  `end` stops before the first unit whose other
// byte is non-zero; `foreign` tells that such a unit exists.
struct ByteView {
  const unsigned char* z;
  int i;
  int end;
  int step;
  bool foreign;
  unsigned char at(int k) const { return z[k]; }
};

// Sets up the positions the number parsers walk. "12" in UTF-16BE is 00 31 00 32: i starts at 1,
// step is 2, and end is cut from 5 to 4, so the parsers see positions 1 and 3. An odd last byte is
// ignored.
ByteView make_view(const char* text, int length, uint8_t enc) {
  ByteView view{reinterpret_cast<const unsigned char*>(text), 0, length < 0 ? 0 : length, 1,
                false};
  enc &= static_cast<uint8_t>(~ENC_ALIGNED);
  if (enc == ENC_UTF16LE || enc == ENC_UTF16BE) {
    view.step = 2;
    int units_end = view.end & ~1;
    int other = enc == ENC_UTF16LE ? 1 : 0;
    view.i = enc == ENC_UTF16LE ? 0 : 1;
    int k = 0;
    for (; k < units_end; k += 2) {
      if (view.z[k + other] != 0) {
        view.foreign = true;
        break;
      }
    }
    // With a foreign unit at k, end is the position of its low-order byte, so a parser stops just
    // before that unit.
    view.end = k + view.i;
    if (view.end > units_end) view.end = units_end;
  }
  return view;
}

}  // namespace

// Stores a value whatever the result code, so callers can use the numeric prefix: "12abc" stores
// 12 and returns 1. Trailing whitespace counts as junk here, while text_to_real accepts it.
int text_to_int64(const char* text, int length, uint8_t enc, int64_t* out) {
  ByteView s = make_view(text, length, enc);
  int i = s.i;
  while (i < s.end && is_space(s.at(i))) i += s.step;
  bool neg = false;
  if (i < s.end) {
    if (s.at(i) == '-') {
      neg = true;
      i += s.step;
    } else if (s.at(i) == '+') {
      i += s.step;
    }
  }
  const int after_sign = i;
  while (i < s.end && s.at(i) == '0') i += s.step;
  // Leading zeros are left out of the digit count, so they cannot push a small number over the
  // 19-digit limit.
  const int first_digit = i;
  uint64_t acc = 0;
  int digits = 0;
  for (; i < s.end && is_digit(s.at(i)); i += s.step) {
    if (digits < 20) acc = acc * 10 + static_cast<uint64_t>(s.at(i) - '0');
    ++digits;
  }
  // Twenty or more digits always exceed the range; the accumulator may
  // have wrapped, so saturate it.
  if (digits >= 20) acc = std::numeric_limits<uint64_t>::max();
  // A magnitude of 2^63 or more is stored as kSmallest or kLargest. For "-9223372036854775808"
  // that is the exact value, and the digit comparison below confirms it.
  if (acc > static_cast<uint64_t>(kLargest)) {
    *out = neg ? kSmallest : kLargest;
  } else {
    *out = neg ? -static_cast<int64_t>(acc) : static_cast<int64_t>(acc);
  }
  // Zeros alone move i past after_sign and so count as a number; empty text or a lone sign does
  // not.
  if ((digits == 0 && i == after_sign) || i < s.end || s.foreign) return 1;
  if (digits < 19) return 0;
  if (digits > 19) return 1;
  // Only 19-digit numbers need this comparison, since shorter ones fit and longer ones do not.
  // Equality with 2^63 fits with a minus sign (0) and is one too large without it (2).
  static const char kEdge[] = "9223372036854775808";
  int cmp = 0;
  for (int k = 0; k < 19 && cmp == 0; ++k) {
    cmp = static_cast<int>(s.at(first_digit + k * s.step)) - kEdge[k];
  }
  if (cmp < 0) return 0;
  if (cmp > 0) return 1;
  return neg ? 0 : 2;
}

// Gathers the leading significant digits in sig and a power of ten in e, then computes sig * 10^e.
// "1.25e3" gives sig 125 and shift -2, so e becomes 3 - 2 = 1; sig absorbs that power and the
// result is 1250.
bool text_to_real(const char* text, int length, uint8_t enc, double* out) {
  *out = 0.0;
  ByteView s = make_view(text, length, enc);
  int i = s.i;
  while (i < s.end && is_space(s.at(i))) i += s.step;
  if (i >= s.end) return false;
  int sign = 1;
  if (s.at(i) == '-') {
    sign = -1;
    i += s.step;
  } else if (s.at(i) == '+') {
    i += s.step;
  }
  // Below this bound one more digit cannot overflow: 922337203685477578 * 10 + 9 still fits.
  // Further integer digits are dropped but raise shift to keep the magnitude; further fraction
  // digits are dropped without a trace in the value.
  constexpr int64_t kBound = (kLargest - 9) / 10;  // 922337203685477579
  int64_t sig = 0;
  int shift = 0;
  int digits = 0;
  while (i < s.end && is_digit(s.at(i)) && sig < kBound) {
    sig = sig * 10 + (s.at(i) - '0');
    i += s.step;
    ++digits;
  }
  while (i < s.end && is_digit(s.at(i))) {
    ++shift;
    ++digits;
    i += s.step;
  }
  if (i < s.end && s.at(i) == '.') {
    i += s.step;
    while (i < s.end && is_digit(s.at(i))) {
      if (sig < kBound) {
        sig = sig * 10 + (s.at(i) - '0');
        --shift;
      }
      ++digits;
      i += s.step;
    }
  }
  bool exponent_ok = true;
  int esign = 1;
  int e = 0;
  if (i < s.end && (s.at(i) == 'e' || s.at(i) == 'E')) {
    i += s.step;
    // An exponent letter needs at least one digit after it: "1e" stores 1.0 but returns false.
    exponent_ok = false;
    if (i < s.end && s.at(i) == '-') {
      esign = -1;
      i += s.step;
    } else if (i < s.end && s.at(i) == '+') {
      i += s.step;
    }
    while (i < s.end && is_digit(s.at(i))) {
      // The cap keeps e at 99999 or less, so a very long exponent cannot overflow the int.
      e = e < 10000 ? e * 10 + (s.at(i) - '0') : 10000;
      exponent_ok = true;
      i += s.step;
    }
  }
  if (digits > 0 && exponent_ok) {
    while (i < s.end && is_space(s.at(i))) i += s.step;
  }

  e = e * esign + shift;
  double result;
  if (sig == 0) {
    result = (sign < 0 && digits > 0) ? -0.0 : 0.0;
  } else {
    // Moves as much of the power as possible into sig, where integer arithmetic is exact: 2500
    // with e = -2 becomes 25 with e = 0. The sign is applied afterwards, because the bound test
    // expects a positive sig.
    if (e > 0) {
      while (sig < kLargest / 10 && e > 0) {
        --e;
        sig *= 10;
      }
    } else if (e < 0) {
      while (sig % 10 == 0 && e < 0) {
        ++e;
        sig /= 10;
      }
    }
    if (sign < 0) sig = -sig;
    if (e == 0) {
      result = static_cast<double>(sig);
    } else {
      const bool down = e < 0;
      int mag = down ? -e : e;
      double scale = 1.0;
      // Powers above 10^308 do not fit a double, so the scaling is done in two steps: for mag 310,
      // scale becomes 100 and 1e308 follows separately.
      if (mag >= 308 && mag <= 341) {
        while (mag % 308) {
          scale *= 1.0e+1;
          --mag;
        }
        if (down) {
          result = static_cast<double>(sig) / scale;
          result /= 1.0e+308;
        } else {
          result = static_cast<double>(sig) * scale;
          result *= 1.0e+308;
        }
      } else if (mag >= 342) {
        // Multiplying by sig carries its sign over to the zero or the infinity.
        result = down ? 0.0 * static_cast<double>(sig)
                      : static_cast<double>(sig) * std::numeric_limits<double>::infinity();
      } else {
        // Powers of ten up to 10^22 are exact in a double, so large steps keep the roundings few:
        // mag 25 takes three factors of 10 and one of 10^22.
        while (mag % 22) {
          scale *= 1.0e+1;
          --mag;
        }
        while (mag > 0) {
          scale *= 1.0e+22;
          mag -= 22;
        }
        result = down ? static_cast<double>(sig) / scale : static_cast<double>(sig) * scale;
      }
    }
  }
  *out = result;
  return i >= s.end && digits > 0 && exponent_ok && !s.foreign;
}

namespace {

// Converting a double outside the int64_t range is undefined in C++, hence the saturation first.
// Values in range are cut toward zero, and NaN gives 0.
int64_t real_to_int64(double r) {
  if (r != r) return 0;
  if (r <= -9223372036854775808.0) return kSmallest;
  if (r >= 9223372036854775808.0) return kLargest;
  return static_cast<int64_t>(r);
}

}  // namespace

int64_t value_int(const VmValue* v) {
  uint16_t f = v->flags;
  if (f & VF_INT) return v->u.i;
  if (f & VF_REAL) return real_to_int64(v->u.r);
  if ((f & (VF_TEXT | VF_BLOB)) && v->z != nullptr) {
    // The result code is not needed, as i receives the prefix value: "12.9" gives 12 and "abc"
    // gives 0.
    int64_t i = 0;
    (void)text_to_int64(v->z, v->n, v->enc, &i);
    return i;
  }
  return 0;
}

double value_real(const VmValue* v) {
  uint16_t f = v->flags;
  if (f & VF_REAL) return v->u.r;
  if (f & VF_INT) return static_cast<double>(v->u.i);
  if ((f & (VF_TEXT | VF_BLOB)) && v->z != nullptr) {
    double r = 0.0;
    (void)text_to_real(v->z, v->n, v->enc, &r);
    return r;
  }
  return 0.0;
}

// Expects u.r to be valid. 3.0 becomes the integer 3, and 3.5 stays as it is. On success any text
// view goes too, because set_type replaces all type bits.
void value_integer_affinity(VmValue* v) {
  int64_t i = real_to_int64(v->u.r);
  // The two extremes are refused because real_to_int64 also returns them for values it had to
  // clamp.
  if (v->u.r == static_cast<double>(i) && i != kSmallest && i != kLargest) {
    v->u.i = i;
    set_type(v, VF_INT);
  }
}

// Leaves a NULL cell NULL and gives text or blob a number in any case: "1e3" fails as an integer,
// is read as 1000.0 and then becomes the integer 1000, while "abc" becomes 0.
ResultCode value_numerify(VmValue* v) {
  if ((v->flags & (VF_INT | VF_REAL | VF_NULL)) == 0) {
    int64_t i = 0;
    if (v->z != nullptr && text_to_int64(v->z, v->n, v->enc, &i) == 0) {
      v->u.i = i;
      set_type(v, VF_INT);
    } else {
      v->u.r = value_real(v);
      set_type(v, VF_REAL);
      value_integer_affinity(v);
    }
  }
  v->flags &= static_cast<uint16_t>(~(VF_TEXT | VF_BLOB));
  return VEXLOR_OK;
}

// For text or blob the number is put into u but the flags stay unchanged, so only the returned
// flag tells the caller which member of u to read.
uint16_t value_numeric_type(VmValue* v) {
  uint16_t f = v->flags;
  if (f & VF_INT) return VF_INT;
  if (f & VF_REAL) return VF_REAL;
  if ((f & (VF_TEXT | VF_BLOB)) && !(f & VF_NULL)) {
    double r = 0.0;
    if (v->z == nullptr || !text_to_real(v->z, v->n, v->enc, &r)) return 0;
    int64_t i = 0;
    if (text_to_int64(v->z, v->n, v->enc, &i) == 0) {
      v->u.i = i;
      return VF_INT;
    }
    v->u.r = r;
    return VF_REAL;
  }
  return 0;
}

namespace {

// Decimal digits of i into buf (at least 21 bytes); returns the length.
int format_int64(char* buf, int64_t i) {
  char tmp[24];
  int k = 0;
  // Negating in unsigned arithmetic also works for the smallest integer, whose magnitude 2^63 has
  // no int64_t form.
  uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  do {
    tmp[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int n = 0;
  if (i < 0) buf[n++] = '-';
  while (k > 0) buf[n++] = tmp[--k];
  buf[n] = 0;
  return n;
}

}  // namespace

// Expects VF_INT or VF_REAL; with both set, the integer is printed. The number is saved before the
// buffer changes and put back afterwards, so without force the cell holds both number and text.
ResultCode value_stringify(VmValue* v, uint8_t enc, bool force) {
  uint16_t f = v->flags;
  int64_t i = v->u.i;
  double r = v->u.r;
  ResultCode rc = value_grow(v, 32, false);
  if (rc != VEXLOR_OK) return rc;
  if (f & VF_INT) {
    v->n = format_int64(v->z, i);
    v->u.i = i;
  } else {
    fmt_buffer(32, v->z, "%!.15g", r);
    v->n = static_cast<int32_t>(std::strlen(v->z));
    v->u.r = r;
  }
  // The old ownership bits are dropped here, since z now points to the own buffer.
  v->flags = static_cast<uint16_t>(f & (VF_INT | VF_REAL)) | VF_TEXT | VF_TERM;
  v->enc = ENC_UTF8;
  if (force) v->flags &= static_cast<uint16_t>(~(VF_INT | VF_REAL));
  uint8_t target = enc & static_cast<uint8_t>(~ENC_ALIGNED);
  if (target != ENC_UTF8 && target != 0) return value_translate(v, target);
  return VEXLOR_OK;
}

// Expects a non-null z. "12 " gains a real, not an integer, because text_to_int64 rejects the
// trailing space.
uint16_t value_text_gain_number(VmValue* v) {
  double r = 0.0;
  if (!text_to_real(v->z, v->n, v->enc, &r)) return 0;
  int64_t i = 0;
  if (text_to_int64(v->z, v->n, v->enc, &i) == 0) {
    v->u.i = i;
    v->flags |= VF_INT;
    return VF_INT;
  }
  v->u.r = r;
  v->flags |= VF_REAL;
  return VF_REAL;
}

void value_apply_affinity(VmValue* v, char aff, uint8_t enc) {
  uint16_t f = v->flags;
  // The letters are ordered, so 'C', 'D' and 'E' are handled alike: numeric text gains a number,
  // and a real with an integral value becomes an integer, even for AFF_REAL.
  if (aff >= AFF_NUMERIC) {
    if (f & VF_INT) return;
    if (f & VF_REAL) {
      value_integer_affinity(v);
      return;
    }
    if ((f & VF_TEXT) && v->z != nullptr && value_text_gain_number(v) == VF_REAL) {
      value_integer_affinity(v);
    }
  } else if (aff == AFF_TEXT) {
    if (!(f & VF_TEXT) && (f & (VF_INT | VF_REAL))) (void)value_stringify(v, enc, true);
  }
}

void value_cast(VmValue* v, char aff, uint8_t enc) {
  if (v->flags & VF_NULL) return;
  switch (aff) {
    case AFF_BLOB:
      if (v->flags & VF_BLOB) {
        v->flags &= static_cast<uint16_t>(~(VF_TYPE_MASK & ~VF_BLOB));
      } else {
        // A number becomes text first, and the blob is made of those characters. If
        // value_stringify runs out of memory the cell is NULL and must stay so, hence the next
        // test.
        value_apply_affinity(v, AFF_TEXT, enc);
        if (!(v->flags & VF_NULL)) set_type(v, VF_BLOB);
      }
      break;
    case AFF_NUMERIC:
      (void)value_numerify(v);
      break;
    case AFF_INTEGER: {
      // The value is read before u is overwritten. Only the integer prefix counts, so "1e3" gives
      // 1 here but 1000 under AFF_NUMERIC.
      int64_t i = value_int(v);
      v->u.i = i;
      set_type(v, VF_INT);
      break;
    }
    case AFF_REAL: {
      double r = value_real(v);
      v->u.r = r;
      set_type(v, VF_REAL);
      break;
    }
    default:
      // The bytes of a blob are taken as text as they stand, without any conversion.
      if (v->flags & VF_BLOB) v->flags |= VF_TEXT;
      value_apply_affinity(v, AFF_TEXT, enc);
      v->flags &= static_cast<uint16_t>(~(VF_INT | VF_REAL | VF_BLOB | VF_ZERO));
      break;
  }
}

namespace {

// Initial bits of a UTF-8 lead byte 0xC0..0xFF.
constexpr uint8_t kUtf8Lead[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    0,  1,  2,  3,  4,  5,  6,  7,  0,  1,  2,  3,  0,  1,  0,  0,
};

inline void put16(unsigned char*& out, uint32_t unit, bool big_endian) {
  if (big_endian) {
    *out++ = static_cast<unsigned char>(unit >> 8);
    *out++ = static_cast<unsigned char>(unit);
  } else {
    *out++ = static_cast<unsigned char>(unit);
    *out++ = static_cast<unsigned char>(unit >> 8);
  }
}

}  // namespace

// Between the two UTF-16 orders the bytes are swapped in place; otherwise a new block is filled
// and becomes the own buffer. VEXLOR_TOO_BIG leaves the cell unchanged, while VEXLOR_NO_MEMORY
// leaves it NULL.
ResultCode value_translate(VmValue* v, uint8_t target) {
  target &= static_cast<uint8_t>(~ENC_ALIGNED);
  if (target == v->enc || !(v->flags & (VF_TEXT | VF_BLOB))) return VEXLOR_OK;
  if (v->enc != ENC_UTF8 && target != ENC_UTF8) {
    // The swap writes into z, so borrowed bytes must be copied first.
    ResultCode rc = value_make_writable(v);
    if (rc != VEXLOR_OK) return rc;
    for (int k = 0; k + 1 < v->n; k += 2) {
      char t = v->z[k];
      v->z[k] = v->z[k + 1];
      v->z[k + 1] = t;
    }
    v->enc = target;
    return VEXLOR_OK;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(v->z);
  const int n = v->n;
  // Upper bounds with terminator: a UTF-8 byte yields at most two bytes of UTF-16, and a two-byte
  // unit at most three bytes of UTF-8. The loops below write without checking and depend on this.
  int64_t size = target == ENC_UTF8 ? 2 * static_cast<int64_t>(n) + 1
                                    : 2 * static_cast<int64_t>(n) + 2;
  if (size > 0x7ffffeff) return VEXLOR_TOO_BIG;
  auto* buf = static_cast<unsigned char*>(conn_alloc(v->conn, size));
  if (buf == nullptr) {
    value_release(v);
    return VEXLOR_NO_MEMORY;
  }
  unsigned char* out = buf;
  if (target != ENC_UTF8) {
    const bool be = target == ENC_UTF16BE;
    int k = 0;
    while (k < n) {
      uint32_t c = in[k++];
      if (c >= 0xC0) {
        c = kUtf8Lead[c - 0xC0];
        while (k < n && (in[k] & 0xC0) == 0x80) c = (c << 6) + (in[k++] & 0x3F);
        // Overlong forms, surrogates, non-characters and values past the
        // last code point all become the replacement character.
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE ||
            c > 0x10FFFF) {
          c = 0xFFFD;
        }
      }
      if (c <= 0xFFFF) {
        put16(out, c, be);
      } else {
        // U+1F600 leaves w = 0xF600, which is split into 0xD83D and 0xDE00.
        uint32_t w = c - 0x10000;
        put16(out, 0xD800 + (w >> 10), be);
        put16(out, 0xDC00 + (w & 0x3FF), be);
      }
    }
    *out++ = 0;
    *out++ = 0;
    v->n = static_cast<int32_t>(out - buf - 2);
  } else {
    const bool be = v->enc == ENC_UTF16BE;
    const int units = n / 2;
    for (int u = 0; u < units; ++u) {
      uint32_t c = be ? (static_cast<uint32_t>(in[2 * u]) << 8) | in[2 * u + 1]
                      : (static_cast<uint32_t>(in[2 * u + 1]) << 8) | in[2 * u];
      // The test of u + 1 keeps the second read inside the text. 0xD83D and 0xDE00 give 0xF600 +
      // 0x10000 = 0x1F600.
      if (c >= 0xD800 && c <= 0xDFFF && u + 1 < units) {
        ++u;
        uint32_t c2 = be ? (static_cast<uint32_t>(in[2 * u]) << 8) | in[2 * u + 1]
                         : (static_cast<uint32_t>(in[2 * u + 1]) << 8) | in[2 * u];
        c = (((c & 0x3FF) << 10) | (c2 & 0x3FF)) + 0x10000;
      }
      if (c < 0x80) {
        *out++ = static_cast<unsigned char>(c);
      } else if (c < 0x800) {
        *out++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        *out++ = static_cast<unsigned char>(0xE0 | (c >> 12));
        *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      } else {
        *out++ = static_cast<unsigned char>(0xF0 | (c >> 18));
        *out++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      }
    }
    *out++ = 0;
    v->n = static_cast<int32_t>(out - buf - 1);
  }
  // Let go of the old bytes; the new block becomes the own buffer.
  if ((v->flags & VF_DYNAMIC) && v->z != nullptr && v->destructor != nullptr) {
    v->destructor(v->z);
  }
  // Possible only now, because in may have pointed into this buffer during the conversion.
  if (v->own_buffer != nullptr) conn_free(v->conn, v->own_buffer);
  v->own_buffer = reinterpret_cast<char*>(buf);
  v->own_size = conn_size(v->conn, buf);
  if (v->own_size < size) v->own_size = static_cast<int32_t>(size);
  v->z = v->own_buffer;
  // Other type bits stay, so a numeric view in u remains valid beside the converted text.
  v->flags = static_cast<uint16_t>((v->flags & ~(VF_DYNAMIC | VF_STATIC | VF_EPHEMERAL)) |
                                   VF_TEXT | VF_TERM);
  v->enc = target;
  return VEXLOR_OK;
}

namespace {

// Zero-terminates the bytes of a text cell in its own encoding.
ResultCode terminate(VmValue* v) {
  if (v->flags & VF_TERM) return VEXLOR_OK;
  // Terminators are written only into the own buffer, never behind borrowed bytes. Two zero bytes
  // serve UTF-8 and UTF-16 alike.
  if (v->z != v->own_buffer || v->own_size < v->n + 2) {
    ResultCode rc = value_grow(v, v->n + 2, true);
    if (rc != VEXLOR_OK) return rc;
  }
  v->z[v->n] = 0;
  v->z[v->n + 1] = 0;
  v->flags |= VF_TERM;
  return VEXLOR_OK;
}

}  // namespace

// Returns z at once when the text already has the right encoding, terminator and alignment.
// Otherwise the order matters: zeros are expanded before translation, which sees only the n stored
// bytes, and the terminator comes last because earlier steps may replace the buffer.
const char* value_text(VmValue* v, uint8_t enc) {
  const uint8_t want = enc & static_cast<uint8_t>(~ENC_ALIGNED);
  const uint16_t f = v->flags;
  if ((f & (VF_TEXT | VF_TERM)) == (VF_TEXT | VF_TERM) && v->enc == want &&
      !(f & (VF_NULL | VF_ZERO)) &&
      (!(enc & ENC_ALIGNED) || (reinterpret_cast<uintptr_t>(v->z) & 1) == 0)) {
    return v->z;
  }
  if (f & VF_NULL) return nullptr;
  ResultCode rc = VEXLOR_OK;
  if (f & (VF_TEXT | VF_BLOB)) {
    // A blob read as text keeps this flag, so later calls treat it as text too.
    v->flags |= VF_TEXT;
    if (f & VF_ZERO) rc = value_expand_zeroblob(v);
    if (rc == VEXLOR_OK && v->enc != want) rc = value_translate(v, want);
    if (rc == VEXLOR_OK && (enc & ENC_ALIGNED) && (reinterpret_cast<uintptr_t>(v->z) & 1)) {
      rc = value_make_writable(v);
    }
    if (rc == VEXLOR_OK) rc = terminate(v);
  } else if (f & (VF_INT | VF_REAL)) {
    // Without force the number stays valid, and value_compare still orders the cell as a number.
    rc = value_stringify(v, want, false);
  } else {
    return nullptr;
  }
  if (rc != VEXLOR_OK) {
    vm_note_oom(v->conn, rc);
    return nullptr;
  }
  return v->enc == want ? v->z : nullptr;
}

const void* value_blob(VmValue* v) {
  uint16_t f = v->flags;
  if (f & (VF_TEXT | VF_BLOB)) {
    if ((f & VF_ZERO) && value_expand_zeroblob(v) != VEXLOR_OK) return nullptr;
    return v->n > 0 ? v->z : nullptr;
  }
  if (f & VF_NULL) return nullptr;
  // A number has no stored bytes, so its UTF-8 text is returned.
  return value_text(v, ENC_UTF8);
}

int value_bytes(VmValue* v, uint8_t enc) {
  uint16_t f = v->flags;
  const uint8_t want = enc & static_cast<uint8_t>(~ENC_ALIGNED);
  if ((f & VF_BLOB) && !(f & VF_TEXT)) {
    // Counts the unstored zeros without expanding them: n = 2 with 5 zeros gives 7.
    return v->n + ((f & VF_ZERO) ? v->u.zeros : 0);
  }
  if ((f & VF_TEXT) && v->enc == want) return v->n;
  if (f & VF_NULL) return 0;
  // The conversion changes the cell, so n is read after it: "abc" in UTF-8 asked for in UTF-16
  // gives 6. Pointers obtained earlier in another encoding are no longer valid.
  return value_text(v, enc) != nullptr ? v->n : 0;
}
