// Readings of PRAGMA value texts: the on/off words, the 32-bit and the
// 64-bit integer readings.  A value that cannot be read is never an
// error: each caller falls back to its default.
#include <cstring>

#include "compiler/pragma/pragma_internal.h"
#include "vm/value.h"

namespace {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool hex_prefix(const char* z) {
  return z[0] == '0' && (z[1] == 'x' || z[1] == 'X') && hex_value(z[2]) >= 0;
}

bool word_eq_n(const char* a, int n, const char* b) {
  if (static_cast<int>(std::strlen(b)) != n) return false;
  for (int i = 0; i < n; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool pragma_word_eq(const char* a, const char* b) {
  return a != nullptr && b != nullptr && word_eq_n(b, static_cast<int>(std::strlen(b)), a);
}

int pragma_word_value(const char* z, bool omit_full, int dflt) {
  if (z == nullptr) return dflt;
  if (is_digit(z[0])) return pragma_int32_plain(z);
  // The seven words packed into one text, in the order they are tried.
  static const char kText[] = "onoffalseyestruefull";
  // The words overlap: offset 1 with length 2 picks "no" out of "onoff", and offset 4 with length
  // 5 picks "false", which begins on the last f of "off". The three arrays are indexed together
  // and must stay in step.
  static const uint8_t kOffset[] = {0, 1, 2, 4, 9, 12, 16};
  static const uint8_t kLength[] = {2, 2, 3, 5, 3, 4, 4};
  static const uint8_t kValue[] = {1, 0, 0, 0, 1, 1, 2};
  const int n = static_cast<int>(std::strlen(z));
  for (int i = 0; i < 7; ++i) {
    if (kLength[i] != n) continue;
    bool same = true;
    for (int k = 0; k < n && same; ++k) same = lower(z[k]) == kText[kOffset[i] + k];
    if (same && (!omit_full || kValue[i] <= 1)) return kValue[i];
  }
  return dflt;
}

bool pragma_boolean(const char* z) { return pragma_word_value(z, true, 0) != 0; }

int pragma_safety_level(const char* z) { return pragma_word_value(z, false, 1); }

bool pragma_int32(const char* z, int32_t* out) {
  *out = 0;
  if (z == nullptr) return false;
  bool negative = false;
  if (*z == '-' || *z == '+') {
    negative = *z == '-';
    ++z;
  }
  if (hex_prefix(z)) {
    z += 2;
    while (*z == '0') ++z;
    uint32_t u = 0;
    int i = 0;
    for (; i < 8 && hex_value(z[i]) >= 0; ++i) u = u * 16 + static_cast<uint32_t>(hex_value(z[i]));
    // A ninth significant digit or a set top bit means the value is above 0x7fffffff.
    if ((u & 0x80000000u) != 0 || hex_value(z[i]) >= 0) return false;
    *out = static_cast<int32_t>(u);
    return true;
  }
  while (*z == '0') ++z;
  int64_t v = 0;
  int digits = 0;
  for (; is_digit(z[digits]); ++digits) {
    // Leading zeros are gone, so an eleventh digit is certain overflow, while ten digits still fit
    // in v.
    if (digits >= 10) return false;
    v = v * 10 + (z[digits] - '0');
  }
  // The negative range reaches one further: 2147483648 passes with a minus sign and fails without
  // one.
  if (v - (negative ? 1 : 0) > 2147483647) return false;
  *out = static_cast<int32_t>(negative ? -v : v);
  return true;
}

int32_t pragma_int32_plain(const char* z) {
  int32_t v = 0;
  return pragma_int32(z, &v) ? v : 0;
}

bool pragma_int64(const char* z, int64_t* out) {
  *out = 0;
  if (z == nullptr) return false;
  if (hex_prefix(z)) {
    const char* p = z + 2;
    while (*p == '0') ++p;
    uint64_t u = 0;
    int i = 0;
    for (; hex_value(p[i]) >= 0; ++i) u = u * 16 + static_cast<uint64_t>(hex_value(p[i]));
    *out = static_cast<int64_t>(u);
    // Sixteen significant digits fill all 64 bits, so 0xffffffffffffffff reads as -1. Longer
    // numbers and trailing text fail.
    return p[i] == 0 && i <= 16;
  }
  return text_to_int64(z, static_cast<int>(std::strlen(z)), ENC_UTF8, out) == 0;
}
