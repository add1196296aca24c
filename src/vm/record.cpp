// Building and decoding records (layout in record.h).
#include "vm/record.h"

#include <cmath>
#include <cstring>

#include "btree/varint.h"
#include "core/mem.h"
#include "vm/key_desc.h"
#include "vm/value.h"

namespace {

// Sets *out to borrowed bytes without copying them.
void set_borrowed(VmValue* out, uint16_t type, const uint8_t* p, uint32_t n, uint8_t enc) {
  // Whatever the cell owned goes first, since replacing z and flags would lose track of it.
  if (out->flags & VF_NEEDS_RELEASE) value_release(out);
  out->flags = uint16_t(type | VF_EPHEMERAL);
  out->z = const_cast<char*>(reinterpret_cast<const char*>(p));
  out->n = int32_t(n);
  out->enc = enc;
}

void set_int(VmValue* out, int64_t i) {
  if (out->flags & VF_NEEDS_RELEASE) value_release(out);
  out->flags = VF_INT;
  out->u.i = i;
}

void set_null(VmValue* out) {
  if (out->flags & VF_NEEDS_RELEASE) value_release(out);
  out->flags = VF_NULL;
}

int64_t decode_int(const uint8_t* p, uint32_t len) {
  // Sign-extend the first byte, then shift in the rest.
  int64_t x = int8_t(p[0]);
  // Shifting as unsigned avoids a left shift of a negative number. Bytes FE 0C start as -2, become
  // -512 and end as -500.
  for (uint32_t i = 1; i < len; i++) x = int64_t(uint64_t(x) << 8) | p[i];
  return x;
}

}  // namespace

uint32_t record_serial_type(const VmValue* v, int file_format, uint32_t* length) {
  uint16_t f = v->flags;
  if (f & VF_NULL) {
    *length = 0;
    return 0;
  }
  if (f & VF_INT) {
    int64_t i = v->u.i;
    // The complement lets both signs share the limits below: -128 gives 127 and fits one byte,
    // while 128 needs two.
    uint64_t u = i < 0 ? ~uint64_t(i) : uint64_t(i);
    if (u <= 127) {
      if ((i == 0 || i == 1) && file_format >= 4) {
        *length = 0;
        return 8 + uint32_t(i);
      }
      *length = 1;
      return 1;
    }
    if (u <= 32767) return *length = 2, 2;
    if (u <= 8388607) return *length = 3, 3;
    if (u <= 2147483647) return *length = 4, 4;
    // Type and length part ways from here: type 5 holds 6 bytes and type 6 holds 8.
    if (u <= 140737488355327ULL) return *length = 6, 5;
    *length = 8;
    return 6;
  }
  if (f & VF_REAL) {
    *length = 8;
    return 7;
  }
  uint32_t n = uint32_t(v->n);
  if ((f & VF_ZERO) && (f & VF_BLOB)) n += uint32_t(v->u.zeros);
  *length = n;
  // The low bit separates text from blob: 3 bytes give 18 as a blob and 19 as text.
  return n * 2 + 12 + ((f & VF_TEXT) ? 1 : 0);
}

void record_decode_field(const uint8_t* p, uint64_t t, uint8_t enc, VmValue* out) {
  switch (t) {
    case 0:
    case 10:
    case 11:
      set_null(out);
      return;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      set_int(out, decode_int(p, kSmallTypeLength[t]));
      return;
    case 7: {
      uint64_t bits = 0;
      for (int i = 0; i < 8; i++) bits = (bits << 8) | p[i];
      double d;
      std::memcpy(&d, &bits, 8);
      if (std::isnan(d)) {
        set_null(out);
      } else {
        if (out->flags & VF_NEEDS_RELEASE) value_release(out);
        out->flags = VF_REAL;
        out->u.r = d;
      }
      return;
    }
    case 8:
    case 9:
      set_int(out, int64_t(t - 8));
      return;
    default:
      set_borrowed(out, (t & 1) ? VF_TEXT : VF_BLOB, p, serial_type_length(t), enc);
      return;
  }
}

// Works in two passes: the first totals the sizes of the chosen serial types, the second writes
// header and body side by side. The fields are changed on the way, by affinities, by expanded
// zeros and by the scratch type.
ResultCode record_make(VmValue* fields, int count, const char* affinities, int file_format,
                       int64_t length_limit, VmValue* out) {
  if (affinities != nullptr) {
    for (int i = 0; i < count && affinities[i] != 0; i++) {
      value_apply_affinity(&fields[i], affinities[i], ENC_UTF8);
    }
  }
  // Last to first: a zero-filled blob with no content after it keeps its
  // zeros pending instead of materialising them.
  uint64_t content = 0;
  uint64_t header = 0;
  int64_t pending_zeros = 0;
  for (int i = count - 1; i >= 0; i--) {
    VmValue* v = &fields[i];
    if ((v->flags & VF_ZERO) && (v->flags & VF_BLOB)) {
      if (content > 0) {
        ResultCode rc = value_expand_zeroblob(v);
        if (rc != VEXLOR_OK) return rc;
      }
    }
    uint32_t len = 0;
    uint32_t t = record_serial_type(v, file_format, &len);
    // Kept so that the second pass writes exactly the types whose sizes were counted here.
    v->scratch = t;
    if ((v->flags & VF_ZERO) && (v->flags & VF_BLOB)) {
      pending_zeros += v->u.zeros;
      content += uint32_t(v->n);
    } else {
      content += len;
    }
    header += uint64_t(varint_length(t));
  }
  // The header size counts its own varint. Up to 126 type bytes, one more byte is enough; with 127
  // the first guess is 128, which itself takes two bytes, so the next line raises it to 129.
  uint64_t hsize = header <= 126 ? header + 1 : header + uint64_t(varint_length(header));
  if (header > 126 && varint_length(hsize) > varint_length(header)) hsize++;
  uint64_t total = hsize + content;
  // The length limit counts the pending zeros, which the buffer does not hold; the second bound
  // keeps the buffer size within the int used below.
  if (int64_t(total + uint64_t(pending_zeros)) > length_limit || total > 0x7ffffff0ULL) {
    return VEXLOR_TOO_BIG;
  }
  ResultCode rc = value_grow(out, int(total), false);
  if (rc != VEXLOR_OK) return rc;
  uint8_t* p = reinterpret_cast<uint8_t*>(out->z);
  uint8_t* h = p + varint_put(p, hsize);
  uint8_t* body = p + hsize;
  for (int i = 0; i < count; i++) {
    VmValue* v = &fields[i];
    uint32_t t = v->scratch;
    h += varint_put(h, t);
    if (t == 0 || (t >= 8 && t < 12)) continue;
    if (t <= 6) {
      uint32_t len = kSmallTypeLength[t];
      uint64_t u = uint64_t(v->u.i);
      // Fills from the last byte backwards, which gives big-endian order and drops only high bytes
      // that the chosen type showed to be copies of the sign.
      for (uint32_t k = len; k > 0; k--) {
        body[k - 1] = uint8_t(u);
        u >>= 8;
      }
      body += len;
    } else if (t == 7) {
      uint64_t bits;
      std::memcpy(&bits, &v->u.r, 8);
      for (int k = 7; k >= 0; k--) {
        body[k] = uint8_t(bits);
        bits >>= 8;
      }
      body += 8;
    } else if (v->n > 0) {
      // Only stored bytes are copied; zeros counted in the serial type but still pending are
      // reported through VF_ZERO below.
      std::memcpy(body, v->z, size_t(v->n));
      body += v->n;
    }
  }
  out->flags = VF_BLOB;
  out->n = int32_t(total);
  out->enc = ENC_UTF8;
  if (pending_zeros > 0) {
    out->flags |= VF_ZERO;
    out->u.zeros = int32_t(pending_zeros);
  }
  return VEXLOR_OK;
}

void record_unpack(KeyDesc* kd, int size, const void* bytes, UnpackedKey* key, int capacity) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  key->key_desc = kd;
  key->default_result = 0;
  // Set before any check so that an empty or malformed record leaves a key with no fields.
  key->field_count = 0;
  if (size <= 0) return;
  const uint8_t* end = p + size;
  uint64_t hsize = 0;
  int pos = varint_get_bounded(p, end, &hsize);
  if (pos == 0 || hsize > uint64_t(size)) return;
  uint64_t offset = hsize;
  uint8_t enc = kd != nullptr ? kd->encoding : ENC_UTF8;
  int n = 0;
  while (uint64_t(pos) < hsize && n < capacity) {
    uint64_t t = 0;
    // Bounded by the end of the header, so a cut-off type cannot read on into the body.
    int k = varint_get_bounded(p + pos, p + hsize, &t);
    if (k == 0) break;
    pos += k;
    uint32_t len = serial_type_length(t);
    // A field reaching past the record ends the decoding; the fields before it stay usable and are
    // counted.
    if (offset + len > uint64_t(size)) break;
    VmValue* v = &key->values[n];
    if (kd != nullptr) v->conn = kd->conn;
    record_decode_field(p + offset, t, enc, v);
    offset += len;
    n++;
  }
  key->field_count = uint16_t(n);
}

// The caller sets *ok to true beforehand, because this function only ever writes false to it. A
// null result alone does not mean failure, so check both.
char* record_field_text(Connection* conn, const uint8_t* data, uint32_t size, int field, bool* ok) {
  uint64_t header = 0;
  const uint8_t* end = data + size;
  int n = varint_get_bounded(data, end, &header);
  if (n == 0 || header > size || header < static_cast<uint64_t>(n)) {
    *ok = false;
    return nullptr;
  }
  const uint8_t* h = data + n;
  const uint8_t* h_end = data + header;
  uint64_t offset = header;
  for (int i = 0; h < h_end; ++i) {
    uint64_t type = 0;
    const int k = varint_get_bounded(h, h_end, &type);
    if (k == 0) break;
    h += k;
    const uint64_t length = serial_type_length(type);
    if (offset + length > size) {
      *ok = false;
      return nullptr;
    }
    if (i == field) {
      VmValue v;
      value_init(&v, conn);
      record_decode_field(data + offset, type, ENC_UTF8, &v);
      char* out = nullptr;
      if (value_type(&v) != 5) {
        const char* t = value_text(&v, ENC_UTF8);
        if (t != nullptr) out = conn_strdup(conn, t);
        if (out == nullptr) *ok = false;
      }
      // The copy is made before this, because the text may belong to v.
      value_clear(&v);
      return out;
    }
    offset += length;
  }
  return nullptr;
}
