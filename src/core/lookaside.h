// The per-connection small-object pool ("lookaside").
//
// One block carved into equal slots, chained into a free list.  Small,
// short-lived allocations of a connection (parse-tree nodes, expression
// lists, messages) are served from it without touching the heap; see
// conn_alloc in mem.h.  The pool is embedded in the Connection and is
// used only under that connection's mutex, so it needs no lock of its
// own.
#pragma once

#include <cstdint>

#include "core/result.h"

// A free slot: its first bytes link to the next free slot.
struct LookasideSlot {
  LookasideSlot* next;
};

struct Lookaside {
  uint16_t slot_size;        // bytes per slot, a multiple of 8; 0 when there is no pool
  uint8_t enabled;           // 1 while the pool serves requests
  uint8_t owns_memory;       // 1 when `start` was allocated by lookaside_setup
  int32_t slots_out;         // slots currently handed out
  int32_t high_water;        // largest slots_out seen
  int32_t hits;              // requests served from a slot
  int32_t size_misses;       // requests larger than a slot
  int32_t full_misses;       // requests that fit but found no free slot
  LookasideSlot* free_list;  // head of the free slots
  void* start;               // first byte of the slot area (null: no pool)
  void* end;                 // one past the last slot; [start, end) identifies pool memory
};

// (Re)configures the pool with `count` slots of `slot_size` bytes carved
// from `buffer` (borrowed: it must outlive the pool) or, when buffer is
// null, from one heap block that the pool owns.  BUSY while any slot is
// handed out (the pool is left as it was).  The slot size is rounded down
// to a multiple of 8; a size of 8 or less or a count of 0 or less leaves
// the pool disabled.  Failure to allocate the block also leaves it
// disabled but is not an error (the connection simply runs without it).
ResultCode lookaside_setup(Lookaside* pool, void* buffer, int slot_size, int count);

// Releases the pool's memory when it owns it and leaves it empty and
// disabled.  The caller guarantees no slot is still in use.
void lookaside_teardown(Lookaside* pool);

// True when p points into the pool's slot area.
inline bool lookaside_owns(const Lookaside* pool, const void* p) {
  return pool->start != nullptr && p >= pool->start && p < pool->end;
}

// Takes a slot for a request of n bytes (counting hits and misses), or
// returns null when the pool cannot serve it.  Borrowed until
// lookaside_release.
void* lookaside_take(Lookaside* pool, int64_t n);
// Returns a slot to the front of the free list.  p must satisfy
// lookaside_owns.
void lookaside_release(Lookaside* pool, void* p);
