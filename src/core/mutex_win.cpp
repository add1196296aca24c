// Mutexes over Windows critical sections: the default mutex methods of
// the Windows build.  The dispatch through the replaceable table is in
// mutex.cpp.
//
// Every mutex is recursive (critical sections are).  The "try" method
// always answers BUSY: callers must accept BUSY at any time, and a try
// that never succeeds keeps every caller on its ordinary path.
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstring>

#include "core/mem.h"
#include "core/mutex.h"
#include "core/mutex_methods.h"

struct Mutex {
  CRITICAL_SECTION section;
  int kind;
  // Owner and depth serve only the held/not-held checks of asserts.
  std::atomic<DWORD> owner;
  std::atomic<int> depth;
};

namespace {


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

constexpr MutexMethods kWinMethods = {win_init,  win_end,   win_alloc, win_free,  win_enter,
                                      win_try,   win_leave, win_held,  win_notheld};

}  // namespace

const MutexMethods* mutex_default_methods() { return &kWinMethods; }

#endif  // _WIN32
