// The variable-length integer of the file format and big-endian helpers.
//
// A varint is 1 to 9 bytes, most significant group first: in bytes 1-8
// the high bit says another byte follows and the low 7 bits are data; a
// 9th byte contributes all 8 bits.  Every integer of the file is
// big-endian.
#pragma once

#include <cstdint>

inline constexpr int VARINT_MAX = 9;

// Writes v at p; returns the number of bytes written (1..9).
int varint_put(uint8_t* p, uint64_t v);
// Bytes varint_put would write for v.
int varint_length(uint64_t v);
// Reads a varint at p into *v; returns the bytes consumed (1..9).  Reads
// at most 9 bytes: the caller guarantees they are addressable.  Inline:
// every cell parse and record header walk reads several, most of them
// one or two bytes long.
inline int varint_get(const uint8_t* p, uint64_t* v) {
  if ((p[0] & 0x80) == 0) {
    *v = p[0];
    return 1;
  }
  uint64_t x = p[0] & 0x7f;
  for (int i = 1; i < 8; i++) {
    x = (x << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      *v = x;
      return i + 1;
    }
  }
  *v = (x << 8) | p[8];
  return 9;
}
// As varint_get, but never reads at or past `end`; returns 0 when the
// varint would run past it (*v is then 0).  Page checks call it for every
// cell: away from the end of the page it is the plain read.
int varint_get_near_end(const uint8_t* p, const uint8_t* end, uint64_t* v);
inline int varint_get_bounded(const uint8_t* p, const uint8_t* end, uint64_t* v) {
  if (end - p >= VARINT_MAX) return varint_get(p, v);
  // Record headers are short, so their serial types are always near
  // their end; most are one byte.
  if (p < end && (p[0] & 0x80) == 0) {
    *v = p[0];
    return 1;
  }
  return varint_get_near_end(p, end, v);
}
// 32-bit read: a value that does not fit gives 0xFFFFFFFF.
int varint_get32(const uint8_t* p, uint32_t* v);

inline uint32_t get_u16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t get_u32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put_u16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
