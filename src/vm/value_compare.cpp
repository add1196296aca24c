// The engine's total order of values: NULL < numbers < text < blob, with
// text compared through a collation when one is given.
#include <cstring>

#include "vm/value.h"
#include "vm/vm_conn.h"

namespace {

int compare_bytes(const VmValue* a, const VmValue* b) {
  int n = a->n < b->n ? a->n : b->n;
  // The length test also keeps memcmp away from z when there are no bytes to compare.
  int c = n > 0 ? std::memcmp(a->z, b->z, static_cast<size_t>(n)) : 0;
  if (c != 0) return c;
  // Equal up to the shorter length, the shorter value sorts first: "ab" against "abc" gives 2 - 3
  // = -1.
  return a->n - b->n;
}

int compare_collated(const VmValue* a, const VmValue* b, const CollationDef* coll, bool* oom) {
  const uint8_t enc = coll->encoding & static_cast<uint8_t>(~ENC_ALIGNED);
  if (a->enc == enc && b->enc == enc) {
    return coll->compare(coll->user_data, a->n, a->z, b->n, b->z);
  }
  // Convert shallow copies so that the operands keep their encoding.
  VmValue ca;
  VmValue cb;
  value_init(&ca, a->conn);
  value_init(&cb, b->conn);
  value_shallow_copy(&ca, a, VF_EPHEMERAL);
  value_shallow_copy(&cb, b, VF_EPHEMERAL);
  const char* za = value_text(&ca, coll->encoding);
  // The lengths are read after value_text because a conversion changes n. A failed conversion is
  // compared as empty text.
  int na = za != nullptr ? ca.n : 0;
  const char* zb = value_text(&cb, coll->encoding);
  int nb = zb != nullptr ? cb.n : 0;
  int r = coll->compare(coll->user_data, na, za, nb, zb);
  // Cleared only after the collation has run, since za and zb may point into the copies' own
  // buffers.
  value_clear(&ca);
  value_clear(&cb);
  if ((za == nullptr || zb == nullptr) && oom != nullptr) *oom = true;
  return r;
}

}  // namespace

int value_compare(const VmValue* a, const VmValue* b, const CollationDef* coll, bool* oom) {
  const uint16_t fa = a->flags;
  const uint16_t fb = b->flags;
  const uint16_t both = fa | fb;
  // VF_NULL is 1, so the difference is the order itself: NULL against a number gives 0 - 1 = -1,
  // and two NULLs give 0.
  if (both & VF_NULL) return (fb & VF_NULL) - (fa & VF_NULL);
  if (both & (VF_INT | VF_REAL)) {
    // Two integers are not compared as doubles, where large neighbours such as 2^53 and 2^53 + 1
    // become equal.
    if ((fa & fb & VF_INT) != 0) {
      if (a->u.i < b->u.i) return -1;
      return a->u.i > b->u.i ? 1 : 0;
    }
    if (!(fa & (VF_INT | VF_REAL))) return 1;
    if (!(fb & (VF_INT | VF_REAL))) return -1;
    double ra = (fa & VF_INT) ? static_cast<double>(a->u.i) : a->u.r;
    double rb = (fb & VF_INT) ? static_cast<double>(b->u.i) : b->u.r;
    if (ra < rb) return -1;
    return ra > rb ? 1 : 0;
  }
  if (both & VF_TEXT) {
    if (!(fa & VF_TEXT)) return 1;
    if (!(fb & VF_TEXT)) return -1;
    if (coll != nullptr && coll->compare != nullptr) return compare_collated(a, b, coll, oom);
  }
  return compare_bytes(a, b);
}
