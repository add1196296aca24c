// Shared by the fuzz targets that run SQL: executing every statement of
// a text on a connection with a bounded number of VM steps and rows, and
// the limits that keep a fuzzed statement small.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "core/statement_api.h"

namespace fuzz {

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
