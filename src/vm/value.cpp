// VmValue life cycle, setters, buffers and copies.
//
// Ownership invariant: at most one of VF_DYNAMIC, VF_STATIC, VF_EPHEMERAL
// is set on a text or blob; with none of them, z equals own_buffer.  The
// own buffer outlives the values stored in the cell and is reused; it is
// freed only by value_clear / value_free (or when value_grow replaces it).
#include "vm/value.h"

#include <cstring>

#include "core/mem.h"
#include "vm/vm_conn.h"

namespace {

// Manages cells that hold a number, text, a blob or an engine object, along with the memory behind
// them. Setters first release the old value, then store the new one; releasing runs destructors
// but keeps the cell's own buffer for reuse. Code that needs private, writable bytes goes through
// value_grow, which moves them into that buffer and clears the ownership bits. Copies start as
// borrowed views and become private only when the source bytes are not static.
constexpr uint16_t kOwnershipBits = VF_DYNAMIC | VF_STATIC | VF_EPHEMERAL;

// Leaves z alone, so a caller whose z pointed into the buffer must reset it.
void drop_own_buffer(VmValue* v) {
  if (v->own_buffer != nullptr) conn_free(v->conn, v->own_buffer);
  v->own_buffer = nullptr;
  v->own_size = 0;
}

}  // namespace

uint8_t enc_utf16_native() {
  const uint16_t probe = 1;
  // The value 1 has its low byte first in memory only on a little-endian machine, so first is 1
  // there and 0 otherwise.
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1 ? ENC_UTF16LE : ENC_UTF16BE;
}

// Overwrites the cell without releasing it, so it must not be used on one that still owns
// something.
void value_init(VmValue* v, Connection* conn, uint16_t flags) {
  std::memset(v, 0, sizeof(*v));
  v->flags = flags;
  v->enc = ENC_UTF8;
  v->conn = conn;
}

VmValue* value_new(Connection* conn) {
  auto* v = static_cast<VmValue*>(conn_alloc(conn, sizeof(VmValue)));
  if (v == nullptr) return nullptr;
  value_init(v, conn);
  return v;
}

void value_release_slow(VmValue* v) {
  uint16_t f = v->flags;
  if (f & VF_AGG) {
    // The finaliser sees the accumulated context; its result is discarded.
    vm_finalize_aggregate(v);
    // Finalising may change what the cell holds, so the ownership tests below need fresh flags.
    f = v->flags;
  }
  if (f & VF_DYNAMIC) {
    ValueDestructor d = v->destructor;
    char* z = v->z;
    // Cleared before the call, so the cell no longer claims the bytes once their destructor runs.
    v->flags &= static_cast<uint16_t>(~VF_DYNAMIC);
    if (d != nullptr && z != nullptr) d(z);
  }
  if (f & VF_ROWSET) vm_release_rowset(v);
  if (f & VF_FRAME) vm_release_frame(v);
  v->flags = VF_NULL;
  v->z = nullptr;
}

void value_release(VmValue* v) {
  if (v->flags & VF_NEEDS_RELEASE) {
    value_release_slow(v);
  } else {
    // On this quick path z and n keep stale values; the flags alone say that the cell is NULL.
    v->flags = VF_NULL;
  }
}

void value_clear(VmValue* v) {
  value_release(v);
  drop_own_buffer(v);
  v->z = nullptr;
  v->n = 0;
}

void value_free(VmValue* v) {
  if (v == nullptr) return;
  value_clear(v);
  conn_free(v->conn, v);
}

void value_set_null(VmValue* v) { value_release(v); }

void value_set_int64(VmValue* v, int64_t i) {
  if (v->flags & VF_NEEDS_RELEASE) value_release_slow(v);
  v->u.i = i;
  v->flags = VF_INT;
}

void value_set_double(VmValue* v, double r) {
  if (v->flags & VF_NEEDS_RELEASE) value_release_slow(v);
  // NaN is the one double that differs from itself; the cell becomes NULL instead.
  if (r != r) {  // NaN is never stored
    v->flags = VF_NULL;
    return;
  }
  v->u.r = r;
  v->flags = VF_REAL;
}

// Stores just the count and allocates no bytes; value_expand_zeroblob writes the zeros when they
// are needed. A negative k counts as 0.
void value_set_zeroblob(VmValue* v, int k) {
  value_release(v);
  v->flags = VF_BLOB | VF_ZERO;
  v->n = 0;
  v->enc = ENC_UTF8;
  v->z = nullptr;
  v->u.zeros = k > 0 ? k : 0;
}

// Makes z point to an own buffer of at least `size` bytes, keeping the first n bytes if `preserve`
// is set. It does not change n. On failure the cell is NULL and has no buffer.
ResultCode value_grow(VmValue* v, int size, bool preserve) {
  bool bytes_in_place = v->z != nullptr && v->z == v->own_buffer;
  if (v->own_size < size) {
    // The floor of 32 spares small values a reallocation: after a request for 10 bytes, one for 30
    // fits.
    int want = size < 32 ? 32 : size;
    char* p;
    if (preserve && bytes_in_place) {
      p = static_cast<char*>(conn_realloc(v->conn, v->own_buffer, want));
      // A failed realloc leaves the old block allocated, and own_buffer is about to be
      // overwritten.
      if (p == nullptr) conn_free(v->conn, v->own_buffer);
    } else {
      drop_own_buffer(v);
      p = static_cast<char*>(conn_alloc(v->conn, want));
      bytes_in_place = false;
    }
    v->own_buffer = p;
    if (p == nullptr) {
      v->own_size = 0;
      if (bytes_in_place) v->z = nullptr;  // freed with the old block
      value_release(v);
      v->z = nullptr;
      v->n = 0;
      return VEXLOR_NO_MEMORY;
    }
    int usable = conn_size(v->conn, p);
    v->own_size = usable >= want ? usable : want;
    if (bytes_in_place) v->z = p;  // realloc carried the bytes along
  }
  // Bytes held elsewhere must be copied before the destructor below frees them.
  if (preserve && v->z != nullptr && v->z != v->own_buffer && v->n > 0) {
    std::memcpy(v->own_buffer, v->z, static_cast<size_t>(v->n));
  }
  if ((v->flags & VF_DYNAMIC) && v->z != nullptr && v->z != v->own_buffer &&
      v->destructor != nullptr) {
    v->destructor(v->z);
  }
  v->z = v->own_buffer;
  v->flags &= static_cast<uint16_t>(~kOwnershipBits);
  return VEXLOR_OK;
}

ResultCode value_make_writable(VmValue* v) {
  if (v->flags & VF_ZERO) {
    ResultCode rc = value_expand_zeroblob(v);
    if (rc != VEXLOR_OK) return rc;
  }
  // Bytes already in the own buffer are writable as they are, so this case adds no terminator.
  // Others move there with two zero bytes behind them, enough to end UTF-8 or UTF-16 text.
  if ((v->flags & (VF_TEXT | VF_BLOB)) && (v->z != v->own_buffer || v->z == nullptr)) {
    ResultCode rc = value_grow(v, v->n + 2, true);
    if (rc != VEXLOR_OK) return rc;
    v->z[v->n] = 0;
    v->z[v->n + 1] = 0;
    v->flags |= VF_TERM;
  }
  return VEXLOR_OK;
}

ResultCode value_expand_zeroblob(VmValue* v) {
  if (!(v->flags & VF_ZERO)) return VEXLOR_OK;
  int zeros = v->u.zeros;
  // Summed in 64 bits, since n plus the zeros may not fit an int.
  int64_t total = static_cast<int64_t>(v->n) + zeros;
  if (total > 0x7ffffeff) {
    value_release(v);
    return VEXLOR_TOO_BIG;
  }
  // An empty result still asks for one byte, so z ends up non-null.
  int size = total > 0 ? static_cast<int>(total) : 1;
  ResultCode rc = value_grow(v, size, true);
  if (rc != VEXLOR_OK) return rc;
  // With n = 3 and 5 zeros, bytes 3 to 7 are filled and n becomes 8.
  std::memset(v->z + v->n, 0, static_cast<size_t>(zeros));
  v->n += zeros;
  v->flags &= static_cast<uint16_t>(~(VF_ZERO | VF_TERM));
  return VEXLOR_OK;
}

// The destructor decides who owns the bytes: VALUE_TRANSIENT copies them, VALUE_ENGINE_OWNED
// adopts them as the own buffer, null borrows them for good, and another function is called on
// release. An enc of 0 stores a blob, and a negative n measures up to the terminator.
ResultCode value_set_text(VmValue* v, const char* bytes, int n, uint8_t enc,
                          ValueDestructor destructor) {
  const bool adopt = destructor == VALUE_ENGINE_OWNED;
  const bool copy = destructor == VALUE_TRANSIENT;
  if (bytes == nullptr) {
    value_release(v);
    return VEXLOR_OK;
  }
  const int64_t limit = vm_length_limit(v->conn);
  uint16_t flags = enc == 0 ? VF_BLOB : VF_TEXT;
  int64_t len = n;
  if (n < 0) {
    if (enc == 0 || enc == ENC_UTF8) {
      len = static_cast<int64_t>(std::strlen(bytes) & 0x3fffffff);
      // One past the limit is enough to fail the check below.
      if (len > limit) len = limit + 1;
    } else {
      len = 0;
      while (len <= limit && (bytes[len] | bytes[len + 1]) != 0) len += 2;
    }
    flags |= VF_TERM;
  }
  if (len > limit) {
    // Nothing is stored and nothing is taken: the caller keeps the bytes.
    value_release(v);
    return VEXLOR_TOO_BIG;
  }
  // The old value goes before the new bytes are read, so `bytes` must not point into it.
  value_release(v);
  if (copy) {
    // A measured string is copied with its terminator: "hello" in UTF-8 needs 6 bytes, though n
    // becomes 5.
    int64_t need = len + ((flags & VF_TERM) ? (enc >= ENC_UTF16LE ? 2 : 1) : 0);
    if (value_grow(v, static_cast<int>(need < 32 ? 32 : need), false) != VEXLOR_OK) {
      return VEXLOR_NO_MEMORY;
    }
    std::memcpy(v->z, bytes, static_cast<size_t>(need));
  } else if (adopt) {
    // The adopted block must come from the connection's allocator, which reports its size here and
    // frees it later.
    drop_own_buffer(v);
    v->own_buffer = const_cast<char*>(bytes);
    v->own_size = conn_size(v->conn, v->own_buffer);
    v->z = v->own_buffer;
  } else {
    v->z = const_cast<char*>(bytes);
    if (destructor != nullptr) {
      v->destructor = destructor;
      flags |= VF_DYNAMIC;
    } else {
      flags |= VF_STATIC;
    }
  }
  v->n = static_cast<int32_t>(len);
  v->flags = flags;
  v->enc = enc == 0 ? ENC_UTF8 : enc;
  if (enc >= ENC_UTF16LE && v->n > 1) {
    auto b0 = static_cast<unsigned char>(v->z[0]);
    auto b1 = static_cast<unsigned char>(v->z[1]);
    uint8_t bom = 0;
    if (b0 == 0xFE && b1 == 0xFF) bom = ENC_UTF16BE;
    if (b0 == 0xFF && b1 == 0xFE) bom = ENC_UTF16LE;
    if (bom != 0) {
      // Removing the byte order mark shifts the text in place, so borrowed bytes must become
      // private first.
      ResultCode rc = value_make_writable(v);
      if (rc != VEXLOR_OK) return rc;
      // Bytes FF FE 41 00 leave n = 2 and little-endian text; the two bytes gained hold the
      // terminator.
      v->n -= 2;
      std::memmove(v->z, v->z + 2, static_cast<size_t>(v->n));
      v->z[v->n] = 0;
      v->z[v->n + 1] = 0;
      v->flags |= VF_TERM;
      v->enc = bom;
    }
  }
  return VEXLOR_OK;
}

void value_shallow_copy(VmValue* to, const VmValue* from, uint16_t ownership) {
  if (to->flags & VF_NEEDS_RELEASE) value_release_slow(to);
  to->u = from->u;
  to->enc = from->enc;
  to->n = from->n;
  to->z = from->z;
  // A borrowed view never owns anything: the release-needing markers of
  // the source stay with the source.
  uint16_t f = from->flags & static_cast<uint16_t>(~(VF_AGG | VF_ROWSET | VF_FRAME));
  // Static bytes outlive the source, so that flag carries over. Otherwise the view takes
  // `ownership`, never the source's VF_DYNAMIC, which would run the destructor twice.
  if (!(f & VF_STATIC)) {
    f &= static_cast<uint16_t>(~kOwnershipBits);
    if (f & (VF_TEXT | VF_BLOB)) f |= ownership;
  }
  to->flags = f;
}

ResultCode value_copy(VmValue* to, const VmValue* from) {
  value_shallow_copy(to, from, VF_EPHEMERAL);
  // Static bytes are shared; others are copied into the target's own buffer, and a zeroblob is
  // expanded on the way.
  if ((to->flags & (VF_TEXT | VF_BLOB)) && !(from->flags & VF_STATIC)) {
    return value_make_writable(to);
  }
  return VEXLOR_OK;
}

void value_move(VmValue* to, VmValue* from) {
  if (to == from) return;
  // Frees the target's own buffer, whose pointer the struct assignment overwrites.
  value_clear(to);
  *to = *from;
  // The source is emptied without a release, because its bytes and buffer now belong to the
  // target.
  from->flags = VF_NULL;
  from->z = nullptr;
  from->n = 0;
  from->own_buffer = nullptr;
  from->own_size = 0;
}

int value_type(const VmValue* v) {
  static constexpr uint8_t kTypes[32] = {
      4, 5, 3, 5, 1, 5, 1, 5, 2, 5, 2, 5, 1, 5, 1, 5,
      4, 5, 3, 5, 1, 5, 1, 5, 2, 5, 2, 5, 1, 5, 1, 5,
  };
  // The mask must keep the index within the table's 32 entries.
  return kTypes[v->flags & VF_TYPE_MASK];
}

int64_t value_int64(const VmValue* v) { return value_int(v); }
double value_double(const VmValue* v) { return value_real(v); }
