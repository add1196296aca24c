// The accounted allocator.
//
// All engine memory comes from here so that accounting, limits and
// out-of-memory injection reach it.  Every function may fail and returns
// null; callers handle it.  The methods behind it are a replaceable table
// (MemMethods), installed through the global configuration before the
// library initialises; tests install methods that fail the Nth request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

struct Connection;

// The seven memory methods.  Sizes are in bytes; xRoundup rounds a
// request to what xMalloc will actually hand out (a multiple of 8 for the
// default methods); xSize reports a block's usable size.
struct MemMethods {
  void* (*xMalloc)(int n);
  void (*xFree)(void* p);
  void* (*xRealloc)(void* p, int n);
  int (*xSize)(void* p);
  int (*xRoundup)(int n);
  int (*xInit)(void* app_data);
  void (*xShutdown)(void* app_data);
  void* app_data;
};

// ---- Process heap (no connection) ----
// Owned by the caller; release with mem_free.  Null for n == 0 or for a
// request above 0x7ffffeff bytes (the system allocator is not called).
void* mem_alloc(int64_t n);
void* mem_alloc_zero(int64_t n);
// Reallocation to 0 bytes frees p and returns null.  On failure p is left
// untouched and still owned by the caller.
void* mem_realloc(void* p, int64_t n);
void mem_free(void* p);       // null is a no-op
int mem_size(void* p);        // usable size; 0 for null

// ---- Connection-bound ----
// As above, but served from the connection's small-object pool when the
// request fits a slot, and a failure sets the connection's out_of_memory
// flag (so it is reported once, by api_exit).  A null connection falls
// back to the process heap.  A connection already out of memory fails at
// once.  With a connection, a request of 0 bytes yields a minimal block,
// so that "no elements" is never mistaken for out of memory.
void* conn_alloc(Connection* conn, int64_t n);
void* conn_alloc_zero(Connection* conn, int64_t n);
// conn_realloc of a pool slot to a size that still fits returns it
// unchanged; a larger size moves the bytes into a fresh block.  n <= 0
// frees p and returns null (not a failure).  On failure p is untouched.
void* conn_realloc(Connection* conn, void* p, int64_t n);
// As conn_realloc, but p is freed when the reallocation fails.
void* conn_realloc_or_free(Connection* conn, void* p, int64_t n);
// While the connection measures memory (freed_bytes set) this only adds
// the block's size to the counter and frees nothing.
void conn_free(Connection* conn, void* p);
int conn_size(Connection* conn, void* p);
// Copies of text, owned by the caller (conn_free).  Null in, null out.
char* conn_strdup(Connection* conn, const char* z);
char* conn_strndup(Connection* conn, const char* z, int64_t n);

// Copy of z in the process heap, owned by the caller (mem_free).  Null in,
// null out; null on failure.
char* mem_strdup(const char* z);

// Scratch memory: large, short-lived buffers (one per thread at a time,
// e.g. while a B-tree page is balanced).  Served from the configured
// scratch buffer (lib_config 6) when the request fits a slot and one is
// free, else from the heap; counted in status 3 (slots in use), 4 (heap
// bytes) and 8 (largest request).  Owned by the caller; release with
// scratch_free only.
void* scratch_alloc(int64_t n);
void scratch_free(void* p);

// Installs the memory alarm at n bytes (0 removes it) and returns the
// previous limit; a negative n only reads it.  The alarm asks the engine
// to give memory back, which in this build has nothing to release, so
// the limit is soft in the strongest sense: it never makes a request fail.
int64_t soft_heap_limit(int64_t n);

// The memory alarm behind soft_heap_limit: called with (arg, memory in
// use, request size) when an allocation would bring the memory in use to
// `threshold` or beyond.  Called without the memory mutex held and never
// re-entered.  A null callback removes the alarm.
using MemAlarm = void (*)(void* arg, int64_t used, int64_t request);
void mem_set_alarm(MemAlarm callback, void* arg, int64_t threshold);

// ---- Layer control (lib_initialize / lib_shutdown) ----
// Installs the default methods when none are configured, validates the
// scratch and page-cache buffers and runs the methods' initialiser.
// mem_shutdown runs their shutdown; the methods stay installed so blocks
// still alive can be freed.
ResultCode mem_initialize();
void mem_shutdown();
// The default methods (C library malloc/free/realloc, usable size,
// rounding to 8), e.g. for methods that wrap them.
const MemMethods* mem_default_methods();
// Tests only: replaces the methods while the library runs (single
// thread, nothing allocating concurrently) and returns the previous ones.
// The new methods must accept every block the old ones handed out (and
// report its size the same way), e.g. by delegating to them; see
// test/support/fault_mem.h.
MemMethods mem_set_methods_for_test(const MemMethods* m);
// The methods currently installed (the defaults before initialisation
// when none are configured).
MemMethods mem_methods_in_use();

// ---- Status counters ----
enum StatusCounter : int {
  STATUS_MEMORY_USED = 0,
  STATUS_PAGECACHE_USED = 1,
  STATUS_PAGECACHE_OVERFLOW = 2,
  STATUS_SCRATCH_USED = 3,
  STATUS_SCRATCH_OVERFLOW = 4,
  STATUS_MALLOC_SIZE = 5,
  STATUS_PARSER_STACK = 6,
  STATUS_PAGECACHE_SIZE = 7,
  STATUS_SCRATCH_SIZE = 8,
  STATUS_MALLOC_COUNT = 9,
};
// Reads counter `op` (0..9; otherwise misuse).  With reset, the highest
// value becomes the current one after it is read.
ResultCode status_read(int op, int64_t* current, int64_t* highest, bool reset);
// For the layers that own a counter (page cache, parser): add delta to
// the current value, or set it, raising the highest value as needed.
// Thread-safe; op must be 0..9.
void status_add(int op, int64_t delta);
void status_record(int op, int64_t value);
