// A sparse set of page numbers 1..N in 512-byte nodes.
//
// A node covering N numbers is one of: a plain bitmap when N <= 3968; an
// open-addressing hash of up to 124 values (bucket = (i - 1) mod 124,
// linear probing) while fewer than 62 values are present; or 62 child
// nodes each covering ceil(N / 62) numbers.  A hash node that reaches 62
// values turns into children and re-inserts them.  Used for the pages
// already journalled, the per-savepoint page sets and integrity checks.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Bitvec;

// Owned by the caller (bitvec_destroy); null when out of memory.
Bitvec* bitvec_create(uint32_t bound);
// True when i (1..bound) is in the set; false for i = 0, i > bound and a
// null set.
bool bitvec_test(const Bitvec* b, uint32_t i);
// Adds i (1..bound).  NO_MEMORY when a child node cannot be allocated;
// the set is unchanged then.  A null set is OK (nothing recorded).
ResultCode bitvec_set(Bitvec* b, uint32_t i);
// Removes i.  `scratch` is a buffer of at least 496 bytes (a page).
void bitvec_clear(Bitvec* b, uint32_t i, void* scratch);
uint32_t bitvec_bound(const Bitvec* b);
void bitvec_destroy(Bitvec* b);  // null is a no-op
