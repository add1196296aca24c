// Comparing a stored record with an unpacked key, and the fast paths for
// a first field that is an integer or binary text.
#include <cstring>

#include "btree/varint.h"
#include "vm/key_desc.h"
#include "vm/record.h"
#include "vm/value.h"

namespace {

// Reads a big-endian signed integer of serial type 1 to 6, or the constants 0 and 1 of types 8 and
// 9, which have no content bytes. Callers must rule out every other type, since t indexes a table
// of seven lengths.
int64_t decode_int(const uint8_t* p, uint64_t t) {
  static constexpr uint8_t kLen[7] = {0, 1, 2, 3, 4, 6, 8};
  if (t == 8) return 0;
  if (t == 9) return 1;
  // Only the first byte is sign-extended; the shifts carry the sign up. Type 2 with bytes FF 38
  // gives -1, then -256 | 0x38 = -200.
  int64_t x = int8_t(p[0]);
  for (int i = 1; i < kLen[t]; i++) x = int64_t(uint64_t(x) << 8) | p[i];
  return x;
}

double decode_real(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) bits = (bits << 8) | p[i];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

int compare_bytes(const uint8_t* a, int na, const char* b, int nb) {
  int n = na < nb ? na : nb;
  // An empty side skips memcmp, so its pointer is never read.
  int c = n > 0 ? std::memcmp(a, b, size_t(n)) : 0;
  // On a common prefix the shorter string sorts first: "ab" against "abc" gives 2 - 3 = -1.
  return c != 0 ? c : na - nb;
}

// A NaN would compare equal to everything here, which is why compare_field filters a stored NaN
// first.
int compare_doubles(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// A stored integer against a key real, without losing precision for
// integers beyond 2^53.
int compare_int_real(int64_t a, double b) {
  // These two range checks also keep the cast to int64_t below defined.
  if (b < -9223372036854775808.0) return 1;
  if (b >= 9223372036854775808.0) return -1;
  double da = double(a);
  if (da < b) return -1;
  if (da > b) return 1;
  // double(a) may have been rounded, so a tie is settled on integers. For a = 9007199254740993 and
  // b = 9007199254740992.0 both doubles are equal, yet the result is 1.
  int64_t bi = int64_t(b);
  return a < bi ? -1 : (a > bi ? 1 : 0);
}

// Compares one stored field (type t, content at p, `len` bytes) with key
// value r under field index i.  Sets *corrupt for text or blob past the
// record end (the caller checks bounds and passes `fits`).
int compare_field(const uint8_t* p, uint64_t t, uint32_t len, bool fits, VmValue* r,
                  UnpackedKey* key, int i) {
  // The result has the sign of stored minus key, before any descending order is applied. Kinds
  // rank NULL, numbers, text, blob, so a kind mismatch is decided from t alone without touching
  // the content.
  uint16_t rf = r->flags;
  if (rf & VF_INT) {
    if (t >= 12) return 1;
    if (t == 0 || t == 10 || t == 11) return -1;
    // The 0 returned here does not mean equal; record_compare tests error_code before it looks at
    // the result.
    if (!fits) return key->error_code = VEXLOR_CORRUPT, 0;
    if (t == 7) {
      double d = decode_real(p);
      if (d != d) return -1;  // a stored NaN reads as NULL
      // The helper takes the integer first, which here is the key, so the sign is turned back to
      // stored against key.
      return -compare_int_real(r->u.i, d);
    }
    int64_t a = decode_int(p, t);
    return a < r->u.i ? -1 : (a > r->u.i ? 1 : 0);
  }
  if (rf & VF_REAL) {
    if (t >= 12) return 1;
    if (t == 0 || t == 10 || t == 11) return -1;
    if (!fits) return key->error_code = VEXLOR_CORRUPT, 0;
    if (t == 7) {
      double d = decode_real(p);
      if (d != d) return -1;
      return compare_doubles(d, r->u.r);
    }
    return compare_int_real(decode_int(p, t), r->u.r);
  }
  if (rf & VF_TEXT) {
    if (t < 12) return -1;
    // From 12 up, even types are blobs and odd ones text.
    if ((t & 1) == 0) return 1;
    if (!fits) return key->error_code = VEXLOR_CORRUPT, 0;
    KeyDesc* kd = key->key_desc;
    CollationDef* coll = (kd != nullptr && i < kd->key_fields + kd->extra_fields)
                             ? kd->collations[i]
                             : nullptr;
    if (coll != nullptr) {
      VmValue left;
      value_init(&left, kd->conn);
      record_decode_field(p, t, kd->encoding, &left);
      bool oom = false;
      int c = value_compare(&left, r, coll, &oom);
      value_clear(&left);
      if (oom) key->error_code = VEXLOR_NO_MEMORY;
      return c;
    }
    return compare_bytes(p, int(len), r->z, r->n);
  }
  if (rf & VF_BLOB) {
    if (t < 12 || (t & 1) == 1) return -1;
    if (!fits) return key->error_code = VEXLOR_CORRUPT, 0;
    if (rf & VF_ZERO) {
      // Compare against the stored bytes followed by the implied zeros.
      int n = r->n + r->u.zeros;
      int m = int(len) < n ? int(len) : n;
      for (int k = 0; k < m; k++) {
        int b = k < r->n ? uint8_t(r->z[k]) : 0;
        if (p[k] != b) return p[k] - b;
      }
      return int(len) - n;
    }
    return compare_bytes(p, int(len), r->z, r->n);
  }
  // Key NULL.
  return (t == 0 || t == 10 || t == 11) ? 0 : 1;
}

bool descending(const UnpackedKey* key, int i) {
  const KeyDesc* kd = key->key_desc;
  return kd != nullptr && kd->sort_orders != nullptr && i < kd->key_fields + kd->extra_fields &&
         kd->sort_orders[i] != 0;
}

}  // namespace

int record_compare(int size, const void* bytes, UnpackedKey* key, bool skip) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // An empty record sorts before any key that has fields.
  if (size <= 0) return key->field_count > 0 ? -1 : key->default_result;
  const uint8_t* end = p + size;
  uint64_t hsize = 0;
  int pos = varint_get_bounded(p, end, &hsize);
  if (pos == 0 || hsize > uint64_t(size) || hsize > RECORD_MAX_HEADER) {
    key->error_code = VEXLOR_CORRUPT;
    return 0;
  }
  uint64_t offset = hsize;
  int i = 0;
  // The caller has already found the first field equal, so only its type is read, to move offset
  // past its content.
  if (skip) {
    uint64_t t = 0;
    int k = varint_get_bounded(p + pos, p + hsize, &t);
    if (k == 0) return key->default_result;
    pos += k;
    offset += serial_type_length(t);
    i = 1;
  }
  // Running out of header, key fields or body ends the loop without a difference, so a record that
  // is a prefix of the key yields default_result.
  while (uint64_t(pos) < hsize && i < key->field_count && offset <= uint64_t(size)) {
    uint64_t t = 0;
    int k = varint_get_bounded(p + pos, p + hsize, &t);
    if (k == 0) {
      key->error_code = VEXLOR_CORRUPT;
      return 0;
    }
    pos += k;
    uint32_t len = serial_type_length(t);
    bool fits = offset + len <= uint64_t(size);
    int c = compare_field(p + offset, t, len, fits, &key->values[i], key, i);
    // error_code must be 0 on entry, or a leftover error turns the first field's result into 0.
    if (key->error_code != 0) return 0;
    if (c != 0) {
      if (descending(key, i)) c = -c;
      return c < 0 ? -1 : 1;
    }
    offset += len;
    i++;
  }
  return key->default_result;
}

int record_compare_int(int size, const void* bytes, UnpackedKey* key, bool) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // The fast path needs a one-byte header size that leaves room for a type byte at p[1].
  if (size < 2 || p[0] > 0x7f || p[0] < 2) return record_compare(size, bytes, key, false);
  uint32_t t = p[1];
  uint32_t off = p[0];
  static constexpr uint8_t kLen[10] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  // NULL, reals, text, blobs and content past the end go to the general comparison, which ranks or
  // reports them.
  if (t == 0 || t == 7 || t > 9 || off + kLen[t] > uint32_t(size)) {
    return record_compare(size, bytes, key, false);
  }
  int64_t stored = decode_int(p + off, t);
  int64_t v = key->values[0].u.i;
  // r1 is the answer for a record below the key and r2 for one above; record_choose_compare has
  // already put the sort direction into them. Bytes 02 02 01 2C hold 300, so a key of 500 returns
  // r1.
  if (v > stored) return key->r1;
  if (v < stored) return key->r2;
  if (key->field_count > 1) return record_compare(size, bytes, key, true);
  return key->default_result;
}

int record_compare_text(int size, const void* bytes, UnpackedKey* key, bool) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (size < 2 || p[0] > 0x7f) return record_compare(size, bytes, key, false);
  uint64_t t = 0;
  if (varint_get_bounded(p + 1, p + size, &t) == 0) {
    key->error_code = VEXLOR_CORRUPT;
    return 0;
  }
  if (t < 12) return key->r1;
  if ((t & 1) == 0) return key->r2;
  uint32_t off = p[0];
  // Type 19 means (19 - 13) / 2 = 3 bytes of text.
  uint64_t len = (t - 13) / 2;
  if (off + len > uint64_t(size)) {
    key->error_code = VEXLOR_CORRUPT;
    return 0;
  }
  const VmValue* r = &key->values[0];
  int c = compare_bytes(p + off, int(len), r->z, r->n);
  if (c < 0) return key->r1;
  if (c > 0) return key->r2;
  // The first field is known equal, so the general comparison resumes at the second.
  if (key->field_count > 1) return record_compare(size, bytes, key, true);
  return key->default_result;
}

// The choice depends on the kind of values[0] and on the first sort order, so it must be made
// again when either changes.
RecordCompareFn record_choose_compare(UnpackedKey* key) {
  key->error_code = 0;
  const KeyDesc* kd = key->key_desc;
  if (kd == nullptr || key->field_count == 0 || kd->key_fields + kd->extra_fields > 13) {
    return record_compare;
  }
  bool desc = kd->sort_orders != nullptr && kd->sort_orders[0] != 0;
  key->r1 = desc ? 1 : -1;
  key->r2 = desc ? -1 : 1;
  uint16_t f = key->values[0].flags;
  if (f & VF_INT) return record_compare_int;
  // Text with a collation must go through value_compare; the text fast path compares raw bytes
  // only.
  if ((f & (VF_REAL | VF_NULL | VF_BLOB)) == 0 && (f & VF_TEXT) &&
      (kd->collations == nullptr || kd->collations[0] == nullptr)) {
    return record_compare_text;
  }
  return record_compare;
}
