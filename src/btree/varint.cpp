// Varint encoding and decoding (layout in varint.h).
#include "btree/varint.h"

int varint_length(uint64_t v) {
  // Eight 7-bit groups hold 56 bits; the loop alone would count ten bytes, not nine, once bit 63
  // is set.
  if (v > 0x00ffffffffffffffULL) return 9;
  int n = 1;
  while (v > 0x7f) {
    v >>= 7;
    n++;
  }
  return n;
}

int varint_put(uint8_t* p, uint64_t v) {
  if (v <= 0x7f) {
    p[0] = uint8_t(v);
    return 1;
  }
  if (v > 0x00ffffffffffffffULL) {
    // Nine bytes: the last carries 8 bits, the first eight 7 bits each.
    p[8] = uint8_t(v);
    v >>= 8;
    for (int i = 7; i >= 0; i--) {
      p[i] = uint8_t((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  uint8_t tmp[10];
  int n = 0;
  do {
    tmp[n++] = uint8_t((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v != 0);
  // Groups were collected lowest first, so tmp[0] is stored last and must lose its continuation
  // bit: 300 becomes 0x82 0x2C.
  tmp[0] &= 0x7f;
  for (int i = 0; i < n; i++) p[i] = tmp[n - 1 - i];
  return n;
}

int varint_get_near_end(const uint8_t* p, const uint8_t* end, uint64_t* v) {
  *v = 0;
  uint64_t x = 0;
  for (int i = 0; p + i < end; i++) {
    // Eight continued bytes have filled 56 bits of x, so the ninth is taken whole, high bit
    // included.
    if (i == 8) {
      *v = (x << 8) | p[8];
      return 9;
    }
    x = (x << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      *v = x;
      return i + 1;
    }
  }
  return 0;
}

int varint_get32(const uint8_t* p, uint32_t* v) {
  if ((p[0] & 0x80) == 0) {
    *v = p[0];
    return 1;
  }
  uint64_t x = 0;
  int n = varint_get(p, &x);
  *v = x > 0xffffffffULL ? 0xffffffffU : uint32_t(x);
  // Still the full encoded length when the value was clamped, so the caller can step past it.
  return n;
}
