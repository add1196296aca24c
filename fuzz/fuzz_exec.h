// Shared by the fuzz targets that run SQL: executing every statement of
// a text on a connection with a bounded number of VM steps and rows, and
// the limits that keep a fuzzed statement small.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/connection.h"
#include "core/mem.h"
#include "core/statement_api.h"

namespace fuzz {

// A heap budget: allocations that would take the engine past 256 MB fail
// (out of memory, an ordinary error), so a statement building large
// values row after row within its step budget cannot exhaust the
// fuzzer's memory.  Installed once, after the library is initialised.
inline constexpr int64_t kHeapCap = int64_t(256) << 20;
inline std::atomic<int64_t> g_heap{0};
inline MemMethods g_base_methods;
inline void* cap_malloc(int n) {
  if (g_heap.load() + n > kHeapCap) return nullptr;
  void* p = g_base_methods.xMalloc(n);
  if (p != nullptr) g_heap += g_base_methods.xSize(p);
  return p;
}
inline void cap_free(void* p) {
  if (p != nullptr) g_heap -= g_base_methods.xSize(p);
  g_base_methods.xFree(p);
}
inline void* cap_realloc(void* p, int n) {
  const int64_t old = p != nullptr ? g_base_methods.xSize(p) : 0;
  if (g_heap.load() - old + n > kHeapCap) return nullptr;
  void* q = g_base_methods.xRealloc(p, n);
  if (q != nullptr) g_heap += g_base_methods.xSize(q) - old;
  return q;
}
inline void install_heap_cap() {
  g_base_methods = mem_methods_in_use();
  MemMethods m = g_base_methods;
  m.xMalloc = cap_malloc;
  m.xFree = cap_free;
  m.xRealloc = cap_realloc;
  (void)mem_set_methods_for_test(&m);
}

// Progress callbacks seen by the running statement; past the budget the
// statement is interrupted (a fuzzed recursive query may never end).
inline int g_ticks = 0;
inline int progress(void*) { return ++g_ticks > 200 ? 1 : 0; }

// Small limits: long texts, huge blobs, deep trees and attached files
// are refused (ATTACH must never create files from fuzzed names).
inline void set_limits(Connection* conn) {
  (void)conn_limit(conn, LIMIT_LENGTH, 100000);
  (void)conn_limit(conn, LIMIT_SQL_LENGTH, 100000);
  (void)conn_limit(conn, LIMIT_COLUMN, 100);
  (void)conn_limit(conn, LIMIT_EXPR_DEPTH, 100);
  (void)conn_limit(conn, LIMIT_COMPOUND_SELECT, 10);
  (void)conn_limit(conn, LIMIT_VDBE_OP, 25000);
  (void)conn_limit(conn, LIMIT_FUNCTION_ARG, 8);
  (void)conn_limit(conn, LIMIT_ATTACHED, 0);
  (void)conn_limit(conn, LIMIT_LIKE_PATTERN_LENGTH, 100);
  (void)conn_limit(conn, LIMIT_VARIABLE_NUMBER, 100);
  (void)conn_limit(conn, LIMIT_TRIGGER_DEPTH, 10);
  (void)conn_progress_handler(conn, 1000, progress, nullptr);
}

// Prepares and runs each statement of the zero-terminated `sql` (at most
// `max_statements`), reading every column of up to 500 rows each.
inline void run_all(Connection* conn, const char* sql, int max_statements) {
  const char* z = sql;
  for (int statements = 0; *z != 0 && statements < max_statements; statements++) {
    Statement* stmt = nullptr;
    const char* tail = nullptr;
    (void)stmt_prepare(conn, z, -1, 1, nullptr, &stmt, &tail);
    if (stmt != nullptr) {
      g_ticks = 0;
      for (int rows = 0; rows < 500 && stmt_step(stmt) == VEXLOR_ROW; rows++) {
        const int n = stmt_column_count(stmt);
        for (int i = 0; i < n; i++) {
          (void)stmt_column_type(stmt, i);
          (void)stmt_column_text(stmt, i);
        }
      }
      (void)stmt_finalize(stmt);
    }
    if (tail == nullptr || tail <= z) break;
    z = tail;
  }
}

}  // namespace fuzz
