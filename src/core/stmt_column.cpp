// Reading the current row and the result-column names of a statement.

#include "core/connection.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/statement_api.h"
#include "core/stmt_internal.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

// What an accessor sees outside the row: a NULL that nothing changes
// (no encoding conversion applies to NULL).
VmValue null_cell() {
  VmValue v{};
  v.flags = VF_NULL;
  return v;
}
VmValue g_null = null_cell();

// The cell of column i, with the mutex entered (leave through column_end).
VmValue* column_begin(Statement* stmt, int i) {
  if (stmt == nullptr) return &g_null;
  Connection* conn = stmt->conn;
  if (conn == nullptr) return &g_null;
  mutex_enter(conn->mutex);
  if (stmt->result_row != nullptr && i >= 0 && i < stmt->column_count) {
    return &stmt->result_row[i];
  }
  set_error(conn, VEXLOR_OUT_OF_RANGE);
  return &g_null;
}

// A conversion that ran out of memory is reported as out of memory.
void column_end(Statement* stmt) {
  if (stmt == nullptr || stmt->conn == nullptr) return;
  Connection* conn = stmt->conn;
  stmt->rc = static_cast<ResultCode>(api_exit(conn, stmt->rc));
  mutex_leave(conn->mutex);
}

const char* name_text(Statement* stmt, int i, int which) {
  if (stmt == nullptr || stmt->conn == nullptr || stmt->column_names == nullptr || i < 0 ||
      i >= stmt->column_count) {
    return nullptr;
  }
  Connection* conn = stmt->conn;
  mutex_enter(conn->mutex);
  VmValue* cell = &stmt->column_names[which * stmt->column_count + i];
  const char* z = value_text(cell, ENC_UTF8);
  if (z == nullptr && !(cell->flags & VF_NULL)) conn->out_of_memory = 0;
  mutex_leave(conn->mutex);
  return z;
}

}  // namespace

int stmt_column_count(Statement* stmt) { return stmt != nullptr ? stmt->column_count : 0; }

int stmt_data_count(Statement* stmt) {
  return stmt != nullptr && stmt->result_row != nullptr ? stmt->column_count : 0;
}

int stmt_column_type(Statement* stmt, int i) {
  VmValue* v = column_begin(stmt, i);
  const int t = value_type(v);
  column_end(stmt);
  return t;
}

int64_t stmt_column_int64(Statement* stmt, int i) {
  VmValue* v = column_begin(stmt, i);
  const int64_t x = value_int64(v);
  column_end(stmt);
  return x;
}

double stmt_column_double(Statement* stmt, int i) {
  VmValue* v = column_begin(stmt, i);
  const double x = value_double(v);
  column_end(stmt);
  return x;
}

const char* stmt_column_text(Statement* stmt, int i) {
  VmValue* v = column_begin(stmt, i);
  const char* z = value_text(v, ENC_UTF8);
  column_end(stmt);
  return z;
}

const void* stmt_column_blob(Statement* stmt, int i) {
  VmValue* v = column_begin(stmt, i);
  const void* z = value_blob(v);
  column_end(stmt);
  return z;
}

int stmt_column_bytes(Statement* stmt, int i) {
  VmValue* v = column_begin(stmt, i);
  const int n = value_bytes(v, ENC_UTF8);
  column_end(stmt);
  return n;
}

const char* stmt_column_name(Statement* stmt, int i) { return name_text(stmt, i, 0); }

const char* stmt_column_decltype(Statement* stmt, int i) { return name_text(stmt, i, 1); }
