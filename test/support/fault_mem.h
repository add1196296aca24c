// Out-of-memory injection for unit tests.
//
//   FaultMem fault;              // wraps the installed memory methods
//   fault.fail_at(3, true);      // 3rd request from now fails, and all after
//   ... run the operation, check its result code ...
//   EXPECT_EQ(fault.outstanding(), 0);  // every block allocated was freed
//
// How it is installed: the library is initialised, then
// mem_set_methods_for_test swaps in methods that delegate to the ones in
// place, so blocks allocated before, during and after the guard's life
// are all compatible and the library keeps running (no lib_shutdown
// needed, open connections stay valid).  The destructor puts the previous
// methods back.  One FaultMem at a time; install and remove it while no
// other thread allocates.
//
// A "request" is every call of xMalloc or xRealloc.  outstanding() is the
// net number of blocks allocated minus freed since the guard was created
// (a block allocated before and freed during it makes the figure
// negative).  A typical exhaustive loop:
//
//   for (int n = 1;; n++) {
//     FaultMem fault;
//     fault.fail_at(n, true);
//     ResultCode rc = operation();
//     undo_everything();
//     EXPECT_EQ(fault.outstanding(), 0) << n;
//     if (!fault.triggered()) { EXPECT_EQ(rc, VEXLOR_OK); break; }
//     EXPECT_EQ(rc, VEXLOR_NO_MEMORY) << n;
//   }
#pragma once

#include <atomic>
#include <cstdint>

#include "core/lib.h"
#include "core/mem.h"

class FaultMem {
 public:
  FaultMem() {
    (void)lib_initialize();
    State& s = state();
    s.countdown = 0;
    s.persistent = false;
    s.failures = 0;
    s.requests = 0;
    s.outstanding = 0;
    MemMethods wrapped = mem_methods_in_use();
    s.base = wrapped;
    MemMethods m = wrapped;
    m.xMalloc = fault_malloc;
    m.xFree = fault_free;
    m.xRealloc = fault_realloc;
    previous_ = mem_set_methods_for_test(&m);
  }
  ~FaultMem() { (void)mem_set_methods_for_test(&previous_); }
  FaultMem(const FaultMem&) = delete;
  FaultMem& operator=(const FaultMem&) = delete;

  // The nth request from now (1 = the next) fails; with persistent, every
  // later one fails too.  n <= 0 disarms.
  void fail_at(int n, bool persistent) {
    State& s = state();
    s.failures = 0;
    s.persistent = persistent;
    s.countdown = n > 0 ? n : 0;
  }
  void disarm() { state().countdown = 0; }

  bool triggered() const { return state().failures > 0; }
  int failures() const { return state().failures; }
  int64_t requests() const { return state().requests; }
  int64_t outstanding() const { return state().outstanding; }

 private:
  struct State {
    std::atomic<int> countdown;   // 0: not armed; 1: the next request fails
    std::atomic<bool> persistent;
    std::atomic<int> failures;
    std::atomic<int64_t> requests;
    std::atomic<int64_t> outstanding;
    MemMethods base;
  };
  static State& state() {
    static State s;
    return s;
  }
  static bool should_fail() {
    State& s = state();
    s.requests++;
    int c = s.countdown.load();
    if (c == 0) return false;
    if (c == 1) {
      if (!s.persistent) s.countdown = 0;
      s.failures++;
      return true;
    }
    s.countdown = c - 1;
    return false;
  }
  static void* fault_malloc(int n) {
    if (should_fail()) return nullptr;
    void* p = state().base.xMalloc(n);
    if (p != nullptr) state().outstanding++;
    return p;
  }
  static void fault_free(void* p) {
    if (p != nullptr) state().outstanding--;
    state().base.xFree(p);
  }
  static void* fault_realloc(void* p, int n) {
    if (should_fail()) return nullptr;
    return state().base.xRealloc(p, n);
  }

  MemMethods previous_;
};
