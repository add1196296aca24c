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
// once.
void* conn_alloc(Connection* conn, int64_t n);
void* conn_alloc_zero(Connection* conn, int64_t n);
void* conn_realloc(Connection* conn, void* p, int64_t n);
void conn_free(Connection* conn, void* p);
int conn_size(Connection* conn, void* p);
// Copies of text, owned by the caller (conn_free).  Null in, null out.
char* conn_strdup(Connection* conn, const char* z);
char* conn_strndup(Connection* conn, const char* z, int64_t n);

// Installs the memory alarm at n bytes (0 or less removes it); returns the
// previous limit.
int64_t soft_heap_limit(int64_t n);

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
