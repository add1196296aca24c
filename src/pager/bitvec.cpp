#include "pager/bitvec.h"

#include <cstring>

#include "core/mem.h"

namespace {

constexpr int kUsable = 496;                          // bytes of payload per node
constexpr uint32_t kBitmapBits = kUsable * 8;         // 3968
constexpr uint32_t kHashSlots = kUsable / 4;          // 124
constexpr uint32_t kHashLimit = kHashSlots / 2;       // 62
constexpr uint32_t kChildren = kUsable / sizeof(void*);  // 62

}  // namespace

struct Bitvec {
  uint32_t bound;
  uint32_t count;    // values in the hash (hash form only)
  uint32_t divisor;  // numbers per child (child form only), else 0
  union {
    uint8_t bitmap[kUsable];
    uint32_t hash[kHashSlots];
    Bitvec* child[kChildren];
  } u;
};

static_assert(sizeof(Bitvec) <= 512);

Bitvec* bitvec_create(uint32_t bound) {
  auto* b = static_cast<Bitvec*>(mem_alloc_zero(sizeof(Bitvec)));
  if (b) b->bound = bound;
  return b;
}

uint32_t bitvec_bound(const Bitvec* b) { return b ? b->bound : 0; }

bool bitvec_test(const Bitvec* b, uint32_t i) {
  if (b == nullptr || i == 0 || i > b->bound) return false;
  i--;  // 0-based from here
  while (b->divisor) {
    uint32_t bin = i / b->divisor;
    i %= b->divisor;
    b = b->u.child[bin];
    if (b == nullptr) return false;
  }
  if (b->bound <= kBitmapBits) return (b->u.bitmap[i / 8] >> (i & 7)) & 1;
  uint32_t h = i % kHashSlots;
  while (b->u.hash[h]) {
    if (b->u.hash[h] == i + 1) return true;
    h = (h + 1) % kHashSlots;
  }
  return false;
}

static ResultCode set0(Bitvec* b, uint32_t i) {  // i is 0-based
  while (b->divisor) {
    uint32_t bin = i / b->divisor;
    i %= b->divisor;
    if (b->u.child[bin] == nullptr) {
      b->u.child[bin] = bitvec_create(b->divisor);
      if (b->u.child[bin] == nullptr) return VEXLOR_NO_MEMORY;
    }
    b = b->u.child[bin];
  }
  if (b->bound <= kBitmapBits) {
    b->u.bitmap[i / 8] |= uint8_t(1 << (i & 7));
    return VEXLOR_OK;
  }
  uint32_t v = i + 1;
  uint32_t h = i % kHashSlots;
  while (b->u.hash[h]) {
    if (b->u.hash[h] == v) return VEXLOR_OK;
    h = (h + 1) % kHashSlots;
  }
  if (b->count + 1 < kHashLimit) {
    b->u.hash[h] = v;
    b->count++;
    return VEXLOR_OK;
  }
  // Too full: split into children and re-insert every value.  Children
  // are allocated lazily by set0; a failure part way leaves some values
  // in children and the rest lost, so work on a copy and restore it.
  uint32_t saved[kHashSlots];
  memcpy(saved, b->u.hash, sizeof(saved));
  uint32_t saved_count = b->count;
  memset(&b->u, 0, sizeof(b->u));
  b->divisor = (b->bound + kChildren - 1) / kChildren;
  b->count = 0;
  ResultCode rc = set0(b, i);
  for (uint32_t k = 0; k < kHashSlots && rc == VEXLOR_OK; k++) {
    if (saved[k]) rc = set0(b, saved[k] - 1);
  }
  if (rc != VEXLOR_OK) {
    for (uint32_t k = 0; k < kChildren; k++) bitvec_destroy(b->u.child[k]);
    b->divisor = 0;
    memcpy(b->u.hash, saved, sizeof(saved));
    b->count = saved_count;
  }
  return rc;
}

ResultCode bitvec_set(Bitvec* b, uint32_t i) {
  if (b == nullptr || i == 0 || i > b->bound) return VEXLOR_OK;
  return set0(b, i - 1);
}

void bitvec_clear(Bitvec* b, uint32_t i, void* scratch) {
  if (b == nullptr || i == 0 || i > b->bound) return;
  i--;
  while (b->divisor) {
    uint32_t bin = i / b->divisor;
    i %= b->divisor;
    b = b->u.child[bin];
    if (b == nullptr) return;
  }
  if (b->bound <= kBitmapBits) {
    b->u.bitmap[i / 8] &= uint8_t(~(1 << (i & 7)));
    return;
  }
  // Rebuild the hash without the value (probing chains must stay intact).
  auto* old = static_cast<uint32_t*>(scratch);
  memcpy(old, b->u.hash, sizeof(b->u.hash));
  memset(b->u.hash, 0, sizeof(b->u.hash));
  b->count = 0;
  for (uint32_t k = 0; k < kHashSlots; k++) {
    if (old[k] && old[k] != i + 1) {
      uint32_t h = (old[k] - 1) % kHashSlots;
      while (b->u.hash[h]) h = (h + 1) % kHashSlots;
      b->u.hash[h] = old[k];
      b->count++;
    }
  }
}

void bitvec_destroy(Bitvec* b) {
  if (b == nullptr) return;
  if (b->divisor) {
    for (uint32_t k = 0; k < kChildren; k++) bitvec_destroy(b->u.child[k]);
  }
  mem_free(b);
}
