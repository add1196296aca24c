// Mutexes.  Kinds 0 (fast) and 1 (recursive) allocate a new mutex; kinds
// 2..10 return one of the process-wide static mutexes.  All mutexes are
// recursive.  When core mutexes are off every operation is a no-op and
// mutex_alloc returns a non-null dummy.  The methods are a replaceable
// table (MutexMethods), set through the global configuration.
#pragma once

#include "core/result.h"

struct Mutex;

enum MutexKind : int {
  MUTEX_FAST = 0,
  MUTEX_RECURSIVE = 1,
  MUTEX_STATIC_MASTER = 2,
  MUTEX_STATIC_MEM = 3,
  MUTEX_STATIC_OPEN = 4,
  MUTEX_STATIC_PRNG = 5,
  MUTEX_STATIC_LRU = 6,
  MUTEX_STATIC_PMEM = 7,
  MUTEX_STATIC_APP1 = 8,
  MUTEX_STATIC_APP2 = 9,
  MUTEX_STATIC_APP3 = 10,
};

struct MutexMethods {
  int (*xMutexInit)();
  int (*xMutexEnd)();
  Mutex* (*xMutexAlloc)(int kind);
  void (*xMutexFree)(Mutex*);
  void (*xMutexEnter)(Mutex*);
  int (*xMutexTry)(Mutex*);
  void (*xMutexLeave)(Mutex*);
  int (*xMutexHeld)(Mutex*);
  int (*xMutexNotheld)(Mutex*);
};

// Null (out of memory or static kind out of range) is possible for
// kinds 0 and 1; owned by the caller (mutex_free).  Static mutexes are
// borrowed for the life of the process.
Mutex* mutex_alloc(int kind);
void mutex_free(Mutex* m);      // null is a no-op
void mutex_enter(Mutex* m);     // null is a no-op
ResultCode mutex_try(Mutex* m); // OK or BUSY
void mutex_leave(Mutex* m);     // null is a no-op

// For asserts: true when the calling thread holds m (notheld: does not).
// Both answer true for null and when the methods cannot tell.
bool mutex_held(Mutex* m);
bool mutex_notheld(Mutex* m);

// ---- Layer control (lib_initialize / lib_shutdown) ----
// Chooses the methods (the configured table, else the POSIX ones when
// core mutexes are on, else the do-nothing ones) and runs their
// initialiser.  Safe to call from several threads and more than once.
// mutex_alloc calls it on demand.
ResultCode mutex_initialize();
ResultCode mutex_shutdown();
// The built-in tables, for tests and for configuration that wraps them.
const MutexMethods* mutex_default_methods();
const MutexMethods* mutex_noop_methods();
