// Preparing statements: compiling one statement of a text into a
// Statement, with the retry after a changed schema, and the statement
// list of the connection.

#include <cstring>

#include "btree/tree_handle.h"
#include "compiler/parse/parse_context.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "core/statement_api.h"
#include "core/stmt_internal.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

void link_statement(Connection* conn, Statement* stmt) {
  stmt->prev = nullptr;
  stmt->next = conn->statements;
  if (conn->statements != nullptr) conn->statements->prev = stmt;
  conn->statements = stmt;
}

// The result columns of an EXPLAIN listing, as static texts.
ResultCode set_explain_columns(Statement* stmt, int mode) {
  int count = 0;
  const char* const* names = explain_column_names(mode, &count);
  if (names == nullptr) return VEXLOR_OK;
  Connection* conn = stmt->conn;
  auto* cells = static_cast<VmValue*>(conn_alloc_zero(conn, 2 * count * sizeof(VmValue)));
  if (cells == nullptr) return VEXLOR_NO_MEMORY;
  for (int i = 0; i < 2 * count; ++i) value_init(&cells[i], conn);
  for (int i = 0; i < count; ++i) {
    (void)value_set_text(&cells[i], names[i], -1, ENC_UTF8, VALUE_STATIC);
  }
  if (stmt->column_names != nullptr) {
    for (int c = 0; c < 2 * stmt->column_count; ++c) value_clear(&stmt->column_names[c]);
    conn_free(conn, stmt->column_names);
  }
  stmt->column_names = cells;
  stmt->column_count = static_cast<uint16_t>(count);
  return VEXLOR_OK;
}

// Compilation may have used a cached schema that another connection has
// since changed (a name it did not find, say).  Each database's cookie is
// read from its file; a loaded schema that no longer matches is dropped and the
// answer is VEXLOR_SCHEMA, so that prepare compiles once more against the
// fresh schema.  A failure to read a cookie skips that database.
ResultCode check_schema_cookies(Connection* conn) {
  ResultCode rc = VEXLOR_OK;
  for (int db = 0; db < conn->database_count; ++db) {
    TreeHandle* tree = conn->databases[db].tree;
    if (tree == nullptr) continue;
    const bool opened = tree->in_trans == TREE_TRANS_NONE;
    if (opened) {
      const ResultCode begun = tree_begin(tree, 0);
      if (begun == VEXLOR_NO_MEMORY || begun == VEXLOR_IO_ERROR_NO_MEMORY) conn->out_of_memory = 1;
      if (begun != VEXLOR_OK) continue;
    }
    uint32_t cookie = 0;
    if (tree_get_meta(tree, 1, &cookie) == VEXLOR_OK) {
      const SchemaDef* schema = conn->databases[db].schema;
      if (schema != nullptr && (schema->flags & SCHEMA_LOADED) &&
          schema->schema_cookie != static_cast<int32_t>(cookie)) {
        schema_reset(conn, db);
        rc = VEXLOR_SCHEMA;
      }
    }
    if (opened) (void)tree_commit(tree);
  }
  return rc;
}

}  // namespace

ResultCode stmt_compile(Connection* conn, const char* sql, int length, int save_sql,
                        Statement* old, Statement** out, const char** tail) {
  *out = nullptr;
  if (tail != nullptr) *tail = sql;
  auto* pc = static_cast<ParseContext*>(conn_alloc_zero(conn, sizeof(ParseContext)));
  if (pc == nullptr) {
    set_error(conn, VEXLOR_NO_MEMORY);
    return static_cast<ResultCode>(api_exit(conn, VEXLOR_NO_MEMORY));
  }
  pc->connection = conn;
  pc->reprepared = old;
  // The schema-lock test of shared-cache databases and the release of
  // virtual tables queued for unlocking belong to layers not built yet.

  char* message = nullptr;
  const char* text = sql;
  char* copy = nullptr;
  const char* end_tail = nullptr;
  int rc = VEXLOR_OK;
  if (length >= 0 && (length == 0 || sql[length - 1] != 0)) {
    if (length > conn->limits[LIMIT_SQL_LENGTH]) {
      set_error_message(conn, VEXLOR_TOO_BIG, "statement too long");
      conn_free(conn, pc);
      return static_cast<ResultCode>(api_exit(conn, VEXLOR_TOO_BIG));
    }
    copy = conn_strndup(conn, sql, length);
    if (copy != nullptr) {
      (void)run_parser(pc, copy, &message);
      end_tail = sql + (pc->tail - copy);
    } else {
      end_tail = sql + length;
    }
    text = copy;
  } else {
    (void)run_parser(pc, sql, &message);
    end_tail = pc->tail;
  }
  rc = pc->rc;
  if (conn->out_of_memory) rc = VEXLOR_NO_MEMORY;
  if (rc == VEXLOR_DONE) rc = VEXLOR_OK;
  if (pc->check_schema && rc == VEXLOR_OK) rc = check_schema_cookies(conn);

  Statement* stmt = pc->program;
  pc->program = nullptr;
  if (rc == VEXLOR_OK && stmt != nullptr) {
    if (pc->explain != 0) rc = set_explain_columns(stmt, pc->explain);
    if (rc == VEXLOR_OK && !conn->init_busy && text != nullptr) {
      // `text` is the caller's text or its copy: the same bytes.
      stmt->sql = conn_strndup(conn, text, end_tail - sql);
      if (stmt->sql == nullptr) rc = VEXLOR_NO_MEMORY;
      if (save_sql) stmt->flags |= STMT_SAVED_SQL;
    }
  }
  if (rc != VEXLOR_OK) {
    statement_free(stmt);
    stmt = nullptr;
  }
  if (stmt != nullptr) {
    link_statement(conn, stmt);
    *out = stmt;
  }
  if (tail != nullptr) *tail = end_tail;
  if (rc == VEXLOR_NO_MEMORY) conn->out_of_memory = 1;
  if (message != nullptr) {
    set_error_message(conn, rc, "%s", message);
    conn_free(conn, message);
  } else {
    set_error(conn, rc);
  }
  conn_free(conn, copy);
  conn_free(conn, pc);
  return static_cast<ResultCode>(api_exit(conn, rc));
}

ResultCode stmt_prepare(Connection* conn, const char* sql, int length, int save_sql, Statement* old,
                        Statement** out, const char** tail) {
  if (out != nullptr) *out = nullptr;
  if (!conn_safety_check(conn) || sql == nullptr || out == nullptr) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  // Entering the B-trees of the connection for the compilation belongs
  // to shared-cache locking, which the B-tree layer does not have yet.
  ResultCode rc = stmt_compile(conn, sql, length, save_sql, old, out, tail);
  if (rc == VEXLOR_SCHEMA) {
    stmt_delete(*out);
    *out = nullptr;
    rc = stmt_compile(conn, sql, length, save_sql, old, out, tail);
  }
  mutex_leave(conn->mutex);
  return rc;
}

void stmt_delete(Statement* stmt) {
  if (stmt == nullptr) return;
  Connection* conn = stmt->conn;
  if (conn != nullptr) {
    if (stmt->prev != nullptr) {
      stmt->prev->next = stmt->next;
    } else if (conn->statements == stmt) {
      conn->statements = stmt->next;
    }
    if (stmt->next != nullptr) stmt->next->prev = stmt->prev;
  }
  stmt->prev = stmt->next = nullptr;
  statement_free(stmt);
}
