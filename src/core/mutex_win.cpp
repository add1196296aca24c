// Mutexes over Windows critical sections, the do-nothing methods used
// when core mutexes are off, and the dispatch through the replaceable
// table.  The Windows build uses this file in place of mutex.cpp (the
// build leaves that one out); the dispatch below mirrors it.
//
// Every mutex is recursive (critical sections are).  The "try" method
// always answers BUSY: callers must accept BUSY at any time, and a try
// that never succeeds keeps every caller on its ordinary path.
#if defined(_WIN32)

#include "core/mutex.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstring>

#include "core/global_config.h"
#include "core/mem.h"

struct Mutex {
  CRITICAL_SECTION section;
  int kind;
  // Owner and depth serve only the held/not-held checks of asserts.
  std::atomic<DWORD> owner;
  std::atomic<int> depth;
};

namespace {

constexpr int kStaticFirst = MUTEX_STATIC_MASTER;
constexpr int kStaticLast = MUTEX_STATIC_APP3;
constexpr int kStaticCount = kStaticLast - kStaticFirst + 1;

Mutex static_mutexes[kStaticCount];
// 0: static sections not set up; 1: claimed by the initialising thread;
// `statics_ready` says when they can be used.
std::atomic<int> statics_claimed{0};
std::atomic<bool> statics_ready{false};

int win_init() {
  int expected = 0;
  if (statics_claimed.compare_exchange_strong(expected, 1)) {
    for (int i = 0; i < kStaticCount; i++) {
      InitializeCriticalSection(&static_mutexes[i].section);
      static_mutexes[i].kind = kStaticFirst + i;
      static_mutexes[i].depth.store(0);
    }
    statics_ready.store(true);
  } else {
    while (!statics_ready.load()) Sleep(1);
  }
  return VEXLOR_OK;
}

int win_end() {
  if (statics_claimed.exchange(0) == 1) {
    statics_ready.store(false);
    for (int i = 0; i < kStaticCount; i++) DeleteCriticalSection(&static_mutexes[i].section);
  }
  return VEXLOR_OK;
}

Mutex* win_alloc(int kind) {
  if (kind == MUTEX_FAST || kind == MUTEX_RECURSIVE) {
    Mutex* m = static_cast<Mutex*>(mem_alloc_zero(sizeof(Mutex)));
    if (m == nullptr) return nullptr;
    InitializeCriticalSection(&m->section);
    m->kind = kind;
    return m;
  }
  if (kind < kStaticFirst || kind > kStaticLast) return nullptr;
  return &static_mutexes[kind - kStaticFirst];
}

void win_free(Mutex* m) {
  if (m->kind != MUTEX_FAST && m->kind != MUTEX_RECURSIVE) return;  // statics live on
  DeleteCriticalSection(&m->section);
  mem_free(m);
}

void win_enter(Mutex* m) {
  EnterCriticalSection(&m->section);
  m->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
  m->depth.fetch_add(1, std::memory_order_relaxed);
}

int win_try(Mutex*) { return VEXLOR_BUSY; }

void win_leave(Mutex* m) {
  m->depth.fetch_sub(1, std::memory_order_relaxed);
  LeaveCriticalSection(&m->section);
}

int win_held(Mutex* m) {
  return m == nullptr || (m->depth.load(std::memory_order_relaxed) > 0 &&
                          m->owner.load(std::memory_order_relaxed) == GetCurrentThreadId());
}

int win_notheld(Mutex* m) {
  return m == nullptr || m->depth.load(std::memory_order_relaxed) == 0 ||
         m->owner.load(std::memory_order_relaxed) != GetCurrentThreadId();
}

// With core mutexes off every mutex is this one dummy and nothing locks.
Mutex* noop_alloc(int) { return &static_mutexes[0]; }
int noop_ok() { return VEXLOR_OK; }
void noop_mutex(Mutex*) {}
int noop_try(Mutex*) { return VEXLOR_OK; }
int noop_true(Mutex*) { return 1; }

constexpr MutexMethods kWinMethods = {win_init,  win_end,   win_alloc, win_free,  win_enter,
                                      win_try,   win_leave, win_held,  win_notheld};
constexpr MutexMethods kNoopMethods = {noop_ok,  noop_ok,    noop_alloc, noop_mutex, noop_mutex,
                                       noop_try, noop_mutex, noop_true,  noop_true};

// The table in use, copied from the configuration at initialisation.
// Until then (or when the layer is shut down) every call is a no-op.
// layer_state: 0 down, 1 being brought up by one thread, 2 ready.
MutexMethods active = {};
std::atomic<int> layer_state{0};

bool layer_up() { return layer_state.load(std::memory_order_acquire) == 2; }

}  // namespace

const MutexMethods* mutex_default_methods() { return &kWinMethods; }
const MutexMethods* mutex_noop_methods() { return &kNoopMethods; }

ResultCode mutex_initialize() {
  int expected = 0;
  if (layer_state.compare_exchange_strong(expected, 1)) {
    // A built-in table follows the thread mode chosen since it was taken.
    Mutex* (*alloc)(int) = global_config.mutex_methods.xMutexAlloc;
    if (alloc == nullptr || alloc == kWinMethods.xMutexAlloc || alloc == kNoopMethods.xMutexAlloc) {
      global_config.mutex_methods = global_config.core_mutex ? kWinMethods : kNoopMethods;
    }
    active = global_config.mutex_methods;
    layer_state.store(2, std::memory_order_release);
  } else {
    while (!layer_up()) Sleep(1);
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
  if (m != nullptr && layer_up()) active.xMutexFree(m);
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
  return m == nullptr || !layer_up() || active.xMutexHeld == nullptr || active.xMutexHeld(m) != 0;
}

bool mutex_notheld(Mutex* m) {
  return m == nullptr || !layer_up() || active.xMutexNotheld == nullptr ||
         active.xMutexNotheld(m) != 0;
}

#endif  // _WIN32
