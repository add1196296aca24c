// Mutexes over POSIX threads, the do-nothing methods used when core
// mutexes are off, and the dispatch through the replaceable table.
//
// Every mutex is recursive.  mutex_try really tries (pthread_mutex_trylock)
// and answers OK or BUSY; callers must accept BUSY at any time.
#include "core/mutex.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "core/global_config.h"
#include "core/mem.h"

struct Mutex {
  pthread_mutex_t lock;
  int kind;
  // Owner and depth serve only the held/not-held checks of asserts.
  std::atomic<pthread_t> owner;
  std::atomic<int> depth;
};

namespace {

constexpr int kStaticFirst = MUTEX_STATIC_MASTER;
constexpr int kStaticLast = MUTEX_STATIC_APP3;
constexpr int kStaticCount = kStaticLast - kStaticFirst + 1;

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

// With core mutexes off every mutex is this one dummy and nothing locks.
Mutex* noop_alloc(int) { return &static_mutexes[0]; }
int noop_ok() { return VEXLOR_OK; }
void noop_mutex(Mutex*) {}
int noop_try(Mutex*) { return VEXLOR_OK; }
int noop_true(Mutex*) { return 1; }

constexpr MutexMethods kPosixMethods = {posix_init,  posix_end,  posix_alloc,
                                        posix_free,  posix_enter, posix_try,
                                        posix_leave, posix_held, posix_notheld};
constexpr MutexMethods kNoopMethods = {noop_ok,    noop_ok,  noop_alloc, noop_mutex, noop_mutex,
                                       noop_try,   noop_mutex, noop_true, noop_true};

// The table in use, copied from the configuration at initialisation.
// Until then (or when the layer is shut down) every call is a no-op.
// layer_state: 0 down, 1 being brought up by one thread, 2 ready.
MutexMethods active = {};
std::atomic<int> layer_state{0};

bool layer_up() { return layer_state.load(std::memory_order_acquire) == 2; }

}  // namespace

const MutexMethods* mutex_default_methods() { return &kPosixMethods; }
const MutexMethods* mutex_noop_methods() { return &kNoopMethods; }

ResultCode mutex_initialize() {
  int expected = 0;
  if (layer_state.compare_exchange_strong(expected, 1)) {
    // A built-in table follows the thread mode chosen since it was taken.
    Mutex* (*alloc)(int) = global_config.mutex_methods.xMutexAlloc;
    if (alloc == nullptr || alloc == kPosixMethods.xMutexAlloc || alloc == kNoopMethods.xMutexAlloc) {
      global_config.mutex_methods = global_config.core_mutex ? kPosixMethods : kNoopMethods;
    }
    active = global_config.mutex_methods;
    layer_state.store(2, std::memory_order_release);
  } else {
    while (!layer_up()) sleep_one_ms();
  }
  return static_cast<ResultCode>(active.xMutexInit());
}

ResultCode mutex_shutdown() {
  if (!layer_up()) return VEXLOR_OK;
  int rc = active.xMutexEnd();
  layer_state.store(0, std::memory_order_release);
  return static_cast<ResultCode>(rc);
}

Mutex* mutex_alloc(int kind) {
  if (!layer_up()) {
    // Static mutexes may be wanted before the library is up (lib_initialize
    // itself needs the master mutex); bring the layer up on demand.
    if (mutex_initialize() != VEXLOR_OK) return nullptr;
  }
  return active.xMutexAlloc(kind);
}

void mutex_free(Mutex* m) {
  // Also after mutex_shutdown (the table stays in place), so that a mutex
  // that outlived the layer is still released rather than leaked.
  if (m != nullptr && active.xMutexFree != nullptr) active.xMutexFree(m);
}

void mutex_enter(Mutex* m) {
  if (m != nullptr && layer_up()) active.xMutexEnter(m);
}

ResultCode mutex_try(Mutex* m) {
  if (m == nullptr || !layer_up()) return VEXLOR_OK;
  return static_cast<ResultCode>(active.xMutexTry(m));
}

void mutex_leave(Mutex* m) {
  if (m != nullptr && layer_up()) active.xMutexLeave(m);
}

bool mutex_held(Mutex* m) {
  return m == nullptr || !layer_up() || active.xMutexHeld == nullptr ||
         active.xMutexHeld(m) != 0;
}

bool mutex_notheld(Mutex* m) {
  return m == nullptr || !layer_up() || active.xMutexNotheld == nullptr ||
         active.xMutexNotheld(m) != 0;
}
