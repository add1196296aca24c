// RC4 key stream over a 256-byte seed from the default vfs.
#include "core/random.h"

#include <cstring>

#include "core/lib.h"
#include "core/mutex.h"
#include "os/vfs.h"

namespace {

// Guarded by static mutex 5.
struct Rc4State {
  bool seeded;
  unsigned char i, j;
  unsigned char s[256];
};
Rc4State rc4;
bool test_seed_pending = false;
unsigned char test_seed[256];

void seed_state() {
  unsigned char key[256];
  if (test_seed_pending) {
    memcpy(key, test_seed, sizeof(key));
    test_seed_pending = false;
  } else {
    // Whatever the vfs cannot provide stays zero: the stream is then
    // predictable but still well-formed.
    memset(key, 0, sizeof(key));
    (void)os_random_seed(static_cast<int>(sizeof(key)), reinterpret_cast<char*>(key));
  }
  for (int k = 0; k < 256; k++) rc4.s[k] = static_cast<unsigned char>(k);
  unsigned char j = 0;
  for (int k = 0; k < 256; k++) {
    j = static_cast<unsigned char>(j + rc4.s[k] + key[k]);
    unsigned char t = rc4.s[k];
    rc4.s[k] = rc4.s[j];
    rc4.s[j] = t;
  }
  rc4.i = 0;
  rc4.j = 0;
  rc4.seeded = true;
}

}  // namespace

void random_bytes(int n, void* buf) {
  // The seed comes from the default vfs, which initialisation registers.
  ResultCode rc = lib_initialize();
  (void)rc;  // without a vfs the seed is zero, the stream still works
  Mutex* m = mutex_alloc(MUTEX_STATIC_PRNG);
  mutex_enter(m);
  if (n <= 0 || buf == nullptr) {
    rc4.seeded = false;
    mutex_leave(m);
    return;
  }
  if (!rc4.seeded) seed_state();
  unsigned char* out = static_cast<unsigned char*>(buf);
  for (int k = 0; k < n; k++) {
    rc4.i++;
    unsigned char t = rc4.s[rc4.i];
    rc4.j = static_cast<unsigned char>(rc4.j + t);
    rc4.s[rc4.i] = rc4.s[rc4.j];
    rc4.s[rc4.j] = t;
    out[k] = rc4.s[static_cast<unsigned char>(rc4.s[rc4.i] + t)];
  }
  mutex_leave(m);
}

void random_set_seed_for_test(const unsigned char* seed) {
  Mutex* m = mutex_alloc(MUTEX_STATIC_PRNG);
  mutex_enter(m);
  test_seed_pending = seed != nullptr;
  if (seed != nullptr) memcpy(test_seed, seed, sizeof(test_seed));
  rc4.seeded = false;
  mutex_leave(m);
}
