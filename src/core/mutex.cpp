// Dispatch through the replaceable mutex methods, and the do-nothing
// methods used when core mutexes are off.  The platform's own methods
// are in mutex_posix.cpp and mutex_win.cpp (mutex_default_methods).
#include "core/mutex.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/global_config.h"
#include "core/mutex_methods.h"

namespace {

// With core mutexes off every mutex is this one token and nothing locks;
// the no-op methods never look inside it.
alignas(alignof(std::max_align_t)) unsigned char noop_token[16];
Mutex* noop_alloc(int) { return reinterpret_cast<Mutex*>(noop_token); }
int noop_ok() { return VEXLOR_OK; }
void noop_mutex(Mutex*) {}
int noop_try(Mutex*) { return VEXLOR_OK; }
int noop_true(Mutex*) { return 1; }

constexpr MutexMethods kNoopMethods = {noop_ok,    noop_ok,  noop_alloc, noop_mutex, noop_mutex,
                                       noop_try,   noop_mutex, noop_true, noop_true};

void sleep_one_ms() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// The table in use, copied from the configuration at initialisation.
// Until then (or when the layer is shut down) every call is a no-op.
// layer_state: 0 down, 1 being brought up by one thread, 2 ready.
MutexMethods active = {};
std::atomic<int> layer_state{0};

bool layer_up() { return layer_state.load(std::memory_order_acquire) == 2; }

}  // namespace

const MutexMethods* mutex_noop_methods() { return &kNoopMethods; }

ResultCode mutex_initialize() {
  int expected = 0;
  if (layer_state.compare_exchange_strong(expected, 1)) {
    // A built-in table follows the thread mode chosen since it was taken.
    Mutex* (*alloc)(int) = global_config.mutex_methods.xMutexAlloc;
    const MutexMethods* platform = mutex_default_methods();
    if (alloc == nullptr || alloc == platform->xMutexAlloc || alloc == kNoopMethods.xMutexAlloc) {
      global_config.mutex_methods = global_config.core_mutex ? *platform : kNoopMethods;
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
