// The pseudo-random generator: an RC4 key stream seeded from the default
// vfs's randomness.  Process-wide, guarded by static mutex 5.
#pragma once

#include <cstdint>

// Fills buf[0..n) with pseudo-random bytes.  n <= 0 or a null buffer asks
// for a reseed from the vfs at the next use instead.
void random_bytes(int n, void* buf);

// Tests only: the next seeding uses these 256 bytes instead of asking the
// vfs (once; later reseeds ask the vfs again).  Null cancels it.
void random_set_seed_for_test(const unsigned char* seed);
