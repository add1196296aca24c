// The per-connection small-object pool.
#include "core/lookaside.h"

#include "core/mem.h"

namespace {
// Largest slot size that fits the 16-bit field and is a multiple of 8.
constexpr int kMaxSlotSize = 0xfff8;
}  // namespace

ResultCode lookaside_setup(Lookaside* pool, void* buffer, int slot_size, int count) {
  // Carving the area anew would invalidate slots that callers still hold.
  if (pool->slots_out > 0) return VEXLOR_BUSY;
  // Reads owns_memory and start, so a new pool must be zeroed before its first setup. Every later
  // early return then leaves an empty, disabled pool.
  lookaside_teardown(pool);
  int size = slot_size > kMaxSlotSize ? kMaxSlotSize : slot_size;
  // Rounds down, so 100 becomes 96; the slot must then still have room for the free-list link.
  size = size > 0 ? size & ~7 : 0;
  if (size <= static_cast<int>(sizeof(LookasideSlot*))) size = 0;
  if (count < 0) count = 0;
  if (size == 0 || count == 0) return VEXLOR_OK;
  char* start = static_cast<char*>(buffer);
  if (start == nullptr) {
    start = static_cast<char*>(mem_alloc(static_cast<int64_t>(size) * count));
    if (start == nullptr) return VEXLOR_OK;  // run without a pool
    // Uses any extra room the allocator granted: 10 slots of 16 bytes in a block with 176 usable
    // bytes become 11.
    count = mem_size(start) / size;
  }
  pool->slot_size = static_cast<uint16_t>(size);
  pool->owns_memory = buffer == nullptr ? 1 : 0;
  pool->start = start;
  pool->free_list = nullptr;
  // Chain from the end so that the first slot is at the head of the list.
  for (int i = count - 1; i >= 0; i--) {
    LookasideSlot* slot = reinterpret_cast<LookasideSlot*>(start + static_cast<int64_t>(i) * size);
    slot->next = pool->free_list;
    pool->free_list = slot;
  }
  pool->end = start + static_cast<int64_t>(count) * size;
  pool->enabled = 1;
  return VEXLOR_OK;
}

void lookaside_teardown(Lookaside* pool) {
  if (pool->owns_memory) mem_free(pool->start);
  // Cleared so that a second teardown does not free the block again. The usage counters are kept.
  pool->owns_memory = 0;
  pool->enabled = 0;
  pool->slot_size = 0;
  pool->start = nullptr;
  pool->end = nullptr;
  pool->free_list = nullptr;
}

void* lookaside_take(Lookaside* pool, int64_t n) {
  if (!pool->enabled) return nullptr;
  // Tested before the free list, so an oversized request counts only as a size miss. A disabled
  // pool counts nothing.
  if (n > pool->slot_size) {
    pool->size_misses++;
    return nullptr;
  }
  LookasideSlot* slot = pool->free_list;
  if (slot == nullptr) {
    pool->full_misses++;
    return nullptr;
  }
  pool->free_list = slot->next;
  pool->slots_out++;
  if (pool->slots_out > pool->high_water) pool->high_water = pool->slots_out;
  pool->hits++;
  return slot;
}

void lookaside_release(Lookaside* pool, void* p) {
  LookasideSlot* slot = static_cast<LookasideSlot*>(p);
  // Overwrites the first bytes of the caller's data, which must no longer be used; the next take
  // returns this same slot.
  slot->next = pool->free_list;
  pool->free_list = slot;
  pool->slots_out--;
}
