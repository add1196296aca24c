// Mutexes over POSIX threads: the default mutex methods on every
// platform but Windows (mutex_win.cpp).  The dispatch through the
// replaceable table is in mutex.cpp.
//
// Every mutex is recursive.  The "try" method really tries
// (pthread_mutex_trylock) and answers OK or BUSY; callers must accept
// BUSY at any time.
#if !defined(_WIN32)

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "core/mem.h"
#include "core/mutex.h"
#include "core/mutex_methods.h"

struct Mutex {
  pthread_mutex_t lock;
  int kind;
  // Owner and depth serve only the held/not-held checks of asserts.
  std::atomic<pthread_t> owner;
  std::atomic<int> depth;
};

namespace {


Mutex static_mutexes[kStaticCount];
// 0: static mutexes not set up; 1: claimed by the initialising thread;
// `statics_ready` says when they can be used.
std::atomic<int> statics_claimed{0};
std::atomic<bool> statics_ready{false};

void init_recursive(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

void sleep_one_ms() {
  timespec ts = {0, 1000000};
  nanosleep(&ts, nullptr);
}

int posix_init() {
  int expected = 0;
  if (statics_claimed.compare_exchange_strong(expected, 1)) {
    for (int i = 0; i < kStaticCount; i++) {
      init_recursive(&static_mutexes[i].lock);
      static_mutexes[i].kind = kStaticFirst + i;
      static_mutexes[i].depth.store(0);
    }
    statics_ready.store(true);
  } else {
    while (!statics_ready.load()) sleep_one_ms();
  }
  return VEXLOR_OK;
}

int posix_end() {
  if (statics_claimed.exchange(0) == 1) {
    statics_ready.store(false);
    for (int i = 0; i < kStaticCount; i++) pthread_mutex_destroy(&static_mutexes[i].lock);
  }
  return VEXLOR_OK;
}

Mutex* posix_alloc(int kind) {
  if (kind == MUTEX_FAST || kind == MUTEX_RECURSIVE) {
    Mutex* m = static_cast<Mutex*>(mem_alloc_zero(sizeof(Mutex)));
    if (m == nullptr) return nullptr;
    init_recursive(&m->lock);
    m->kind = kind;
    return m;
  }
  if (kind < kStaticFirst || kind > kStaticLast) return nullptr;
  return &static_mutexes[kind - kStaticFirst];
}

void posix_free(Mutex* m) {
  if (m->kind != MUTEX_FAST && m->kind != MUTEX_RECURSIVE) return;  // statics live on
  pthread_mutex_destroy(&m->lock);
  mem_free(m);
}

void posix_enter(Mutex* m) {
  pthread_mutex_lock(&m->lock);
  m->owner.store(pthread_self(), std::memory_order_relaxed);
  m->depth.fetch_add(1, std::memory_order_relaxed);
}

int posix_try(Mutex* m) {
  if (pthread_mutex_trylock(&m->lock) != 0) return VEXLOR_BUSY;
  m->owner.store(pthread_self(), std::memory_order_relaxed);
  m->depth.fetch_add(1, std::memory_order_relaxed);
  return VEXLOR_OK;
}

void posix_leave(Mutex* m) {
  m->depth.fetch_sub(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&m->lock);
}

int posix_held(Mutex* m) {
  return m == nullptr ||
         (m->depth.load(std::memory_order_relaxed) > 0 &&
          pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self()));
}

int posix_notheld(Mutex* m) {
  return m == nullptr || m->depth.load(std::memory_order_relaxed) == 0 ||
         !pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self());
}

constexpr MutexMethods kPosixMethods = {posix_init,  posix_end,  posix_alloc,
                                        posix_free,  posix_enter, posix_try,
                                        posix_leave, posix_held, posix_notheld};

}  // namespace

const MutexMethods* mutex_default_methods() { return &kPosixMethods; }

#endif  // !_WIN32
