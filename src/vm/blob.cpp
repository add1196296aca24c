// Incremental blob I/O: the handle's program, opening a value, moving to
// another row, and reading and writing in place.
//
// The program (cursor 0 on the table, register 1 the row id, parameter 1
// the row id asked for):
//   0 Transaction  D write cookie generation(p4) p5=1
//   1 TableLock    D root write name(p4)
//   2 OpenRead     0 root D N+1(p4)     (Noop when writing)
//   3 OpenWrite    0 root D N+1(p4)     (Noop when reading)
//   4 Variable     1 1
//   5 NotExists    0 10 1
//   6 Column       0 N 1                (the extra column: fills the header cache)
//   7 ResultRow    1 0
//   8 Goto         0 4
//   9 Close        0
//  10 Halt
// The cursor has one column more than the table, so the Column at 6
// decodes the whole record header (serial type and offset of every
// field) and yields NULL.  Stepping again after the result row goes back
// to 4, reads the parameter anew and seeks another row.
#include "vm/blob.h"

#include <cstring>

#include "btree/tree_handle.h"
#include "btree/tree_internal.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "core/statement_api.h"
#include "vm/program.h"
#include "vm/record.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "vm/vm_cursor.h"

namespace {

constexpr int kMaxAttempts = 50;

bool name_equal_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// The statement list of the connection holds the program, so that
// schema changes expire it and close waits for it like for any other.
void link_program(Connection* conn, Statement* stmt) {
  stmt->prev = nullptr;
  stmt->next = conn->statements;
  if (conn->statements != nullptr) conn->statements->prev = stmt;
  conn->statements = stmt;
}

// Finalizes and drops the handle's program: the handle is invalid from
// now on.  The result of the program's last run.
ResultCode drop_program(BlobHandle* blob) {
  Statement* program = blob->program;
  blob->program = nullptr;
  blob->cursor = nullptr;
  return program != nullptr ? stmt_finalize(program) : VEXLOR_OK;
}

// Builds the program for column `column` of `table` in database slot
// `db`.  Null on out of memory.
Statement* build_program(Connection* conn, const TableDef* table, int db, int column, int write) {
  (void)column;
  Statement* stmt = statement_new(conn);
  if (stmt == nullptr) return nullptr;
  Program* prog = &stmt->program;
  const SchemaDef* schema = conn->databases[db].schema;
  const int root = table->root_page;
  const int fields = table->column_count + 1;
  int addr = program_add_op4_int(prog, OP_Transaction, db, write, schema->schema_cookie,
                                 schema->generation);
  program_change_p5(prog, addr, 1);
  (void)program_add_op4(prog, OP_TableLock, db, root, write, table->name, 0);
  if (write) {
    (void)program_add_op(prog, OP_Noop, 0, 0, 0);
    (void)program_add_op4_int(prog, OP_OpenWrite, 0, root, db, fields);
  } else {
    (void)program_add_op4_int(prog, OP_OpenRead, 0, root, db, fields);
    (void)program_add_op(prog, OP_Noop, 0, 0, 0);
  }
  (void)program_add_op(prog, OP_Variable, 1, 1, 0);
  (void)program_add_op(prog, OP_NotExists, 0, 10, 1);
  (void)program_add_op(prog, OP_Column, 0, fields - 1, 1);
  (void)program_add_op(prog, OP_ResultRow, 1, 0, 0);
  (void)program_add_op(prog, OP_Goto, 0, 4, 0);
  (void)program_add_op(prog, OP_Close, 0, 0, 0);
  (void)program_add_op(prog, OP_Halt, 0, 0, 0);
  ProgramLayout layout = {};
  layout.registers = 1;
  layout.cursors = 1;
  layout.parameters = 1;
  if (conn->out_of_memory || prog->op_count != 11 ||
      program_make_ready(stmt, &layout) != VEXLOR_OK) {
    statement_free(stmt);
    return nullptr;
  }
  link_program(conn, stmt);
  return stmt;
}

// Seeks row `rowid` with the handle's program.  On failure the program
// is dropped and *message (connection memory, may stay null) explains.
ResultCode seek_row(BlobHandle* blob, int64_t rowid, char** message) {
  Connection* conn = blob->conn;
  *message = nullptr;
  Statement* stmt = blob->program;
  value_set_int64(&stmt->parameters[0], rowid);
  const ResultCode step = stmt_step(stmt);
  if (step == VEXLOR_ROW) {
    VmCursor* c = stmt->cursors[0];
    const uint32_t type = blob->column < c->header_parsed ? c->types[blob->column] : 0;
    if (type < 12) {
      const char* word = type == 0 ? "null" : type == 7 ? "real" : "integer";
      *message = fmt_conn(conn, "cannot open value of type %s", word);
      (void)drop_program(blob);
      return VEXLOR_ERROR;
    }
    blob->offset = static_cast<int32_t>(c->offsets[blob->column]);
    blob->size = static_cast<int32_t>(serial_type_length(type));
    blob->cursor = c->tree_cursor;
    tree_cursor_set_incrblob(blob->cursor);
    return VEXLOR_OK;
  }
  const ResultCode rc = drop_program(blob);
  if (rc == VEXLOR_OK) {
    *message = fmt_conn(conn, "no such rowid: %lld", static_cast<long long>(rowid));
    return VEXLOR_ERROR;
  }
  *message = fmt_conn(conn, "%s", conn_errmsg(conn));
  return rc;
}

// One attempt of blob_open; *message as for seek_row.
ResultCode open_attempt(BlobHandle* blob, const char* database, const char* table_name,
                        const char* column_name, int64_t rowid, char** message) {
  Connection* conn = blob->conn;
  *message = nullptr;
  // Every schema not yet read is read: main, the attached ones, temp.
  for (int pass = 0; pass < conn->database_count; ++pass) {
    const int db = pass == conn->database_count - 1 ? 1 : (pass == 0 ? 0 : pass + 1);
    if (db >= conn->database_count) continue;
    SchemaDef* schema = schema_get(conn, db);
    if (schema == nullptr) return VEXLOR_NO_MEMORY;
    if (schema->flags & SCHEMA_LOADED) continue;
    char* error = nullptr;
    const ResultCode rc = schema_init(conn, db, &error);
    if (rc != VEXLOR_OK) {
      if (error != nullptr) *message = fmt_conn(conn, "%s", error);
      conn_free(conn, error);
      return rc;
    }
  }

  TableDef* table = schema_find_table(conn, table_name, database);
  if (table == nullptr) {
    *message = database != nullptr
                   ? fmt_conn(conn, "no such table: %s.%s", database, table_name)
                   : fmt_conn(conn, "no such table: %s", table_name);
    return VEXLOR_ERROR;
  }
  if (table_is_virtual(table)) {
    *message = fmt_conn(conn, "cannot open virtual table: %s", table_name);
    return VEXLOR_ERROR;
  }
  if (!table_has_rowid(table)) {
    *message = fmt_conn(conn, "cannot open table without rowid: %s", table_name);
    return VEXLOR_ERROR;
  }
  if (table->select != nullptr) {
    *message = fmt_conn(conn, "cannot open view: %s", table_name);
    return VEXLOR_ERROR;
  }
  int column = -1;
  for (int i = 0; i < table->column_count && column < 0; ++i) {
    if (name_equal_nocase(table->columns[i].name, column_name)) column = i;
  }
  if (column < 0) {
    *message = fmt_conn(conn, "no such column: \"%s\"", column_name);
    return VEXLOR_ERROR;
  }
  if (blob->write) {
    // Writing in place would leave an index entry (or a child key) that
    // no longer matches its row.  Foreign-key records do not exist in
    // this schema layer yet, so only indexes are checked.
    for (const IndexDef* ix = table->indexes; ix != nullptr; ix = ix->next) {
      for (int k = 0; k < ix->key_column_count; ++k) {
        if (ix->columns[k] == column) {
          *message = fmt_conn(conn, "cannot open %s column for writing", "indexed");
          return VEXLOR_ERROR;
        }
      }
    }
  }
  int db = -1;
  for (int i = 0; i < conn->database_count && db < 0; ++i) {
    if (conn->databases[i].schema == table->schema) db = i;
  }
  if (db < 0) return VEXLOR_INTERNAL;
  blob->column = column;
  blob->program = build_program(conn, table, db, column, blob->write);
  if (blob->program == nullptr) return VEXLOR_NO_MEMORY;
  return seek_row(blob, rowid, message);
}

}  // namespace

ResultCode blob_open(Connection* conn, const char* database, const char* table,
                     const char* column, int64_t rowid, int write, BlobHandle** out) {
  if (out != nullptr) *out = nullptr;
  if (!conn_safety_check(conn) || table == nullptr || column == nullptr || out == nullptr) {
    return VEXLOR_MISUSE_BKPT;
  }
  mutex_enter(conn->mutex);
  auto* blob = static_cast<BlobHandle*>(conn_alloc_zero(conn, sizeof(BlobHandle)));
  ResultCode rc = VEXLOR_NO_MEMORY;
  char* message = nullptr;
  if (blob != nullptr) {
    blob->conn = conn;
    blob->write = write != 0 ? 1 : 0;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      conn_free(conn, message);
      message = nullptr;
      (void)drop_program(blob);
      rc = open_attempt(blob, database, table, column, rowid, &message);
      if (rc != VEXLOR_SCHEMA) break;
    }
  }
  if (rc == VEXLOR_OK) {
    *out = blob;
    set_error(conn, VEXLOR_OK);
  } else {
    if (blob != nullptr) (void)drop_program(blob);
    conn_free(conn, blob);
    if (rc == VEXLOR_NO_MEMORY) conn->out_of_memory = 1;
    if (message != nullptr) {
      set_error_message(conn, rc, "%s", message);
    } else {
      set_error(conn, rc);
    }
  }
  conn_free(conn, message);
  rc = static_cast<ResultCode>(api_exit(conn, rc));
  mutex_leave(conn->mutex);
  return rc;
}

ResultCode blob_reopen(BlobHandle* blob, int64_t rowid) {
  if (blob == nullptr) return VEXLOR_MISUSE_BKPT;
  Connection* conn = blob->conn;
  mutex_enter(conn->mutex);
  ResultCode rc = VEXLOR_ABORT;
  char* message = nullptr;
  if (blob->program != nullptr) rc = seek_row(blob, rowid, &message);
  if (message != nullptr) {
    set_error_message(conn, rc, "%s", message);
    conn_free(conn, message);
  } else {
    set_error(conn, rc);
  }
  rc = static_cast<ResultCode>(api_exit(conn, rc));
  mutex_leave(conn->mutex);
  return rc;
}

namespace {

// The common part of blob_read and blob_write.
ResultCode transfer(BlobHandle* blob, void* buffer, int n, int offset, bool writing) {
  if (blob == nullptr) return VEXLOR_MISUSE_BKPT;
  Connection* conn = blob->conn;
  mutex_enter(conn->mutex);
  ResultCode rc = VEXLOR_OK;
  if (n < 0 || offset < 0 || static_cast<int64_t>(offset) + n > blob->size) {
    rc = VEXLOR_ERROR;
  } else if (blob->program == nullptr) {
    rc = VEXLOR_ABORT;
  } else {
    TreeCursor* cur = blob->cursor;
    // Another cursor's change of the table saved this cursor's position
    // (a change of this very row would have invalidated it instead).
    if (cur->state == CURSOR_REQUIRESEEK) rc = cursor_restore(cur);
    if (rc == VEXLOR_OK && cur->state != CURSOR_VALID) rc = VEXLOR_ABORT;
    if (rc == VEXLOR_OK && writing && !blob->write) rc = VEXLOR_READONLY;
    if (rc == VEXLOR_OK && n > 0) {
      const uint32_t at = static_cast<uint32_t>(blob->offset) + static_cast<uint32_t>(offset);
      rc = writing ? tree_cursor_write(cur, at, static_cast<uint32_t>(n), buffer)
                   : tree_cursor_read(cur, at, static_cast<uint32_t>(n), buffer);
    }
    if (rc == VEXLOR_ABORT) {
      (void)drop_program(blob);
    } else if (rc != VEXLOR_OK && rc != VEXLOR_READONLY) {
      // Closing the handle then ends the transaction by this result.
      blob->program->rc = rc;
    }
  }
  set_error(conn, rc);
  rc = static_cast<ResultCode>(api_exit(conn, rc));
  mutex_leave(conn->mutex);
  return rc;
}

}  // namespace

ResultCode blob_read(BlobHandle* blob, void* buffer, int n, int offset) {
  return transfer(blob, buffer, n, offset, false);
}

ResultCode blob_write(BlobHandle* blob, const void* buffer, int n, int offset) {
  return transfer(blob, const_cast<void*>(buffer), n, offset, true);
}

int blob_bytes(BlobHandle* blob) {
  return blob != nullptr && blob->program != nullptr ? blob->size : 0;
}

ResultCode blob_close(BlobHandle* blob) {
  if (blob == nullptr) return VEXLOR_OK;
  Statement* program = blob->program;
  // Freed first: finalizing the last statement of a closed connection
  // releases the connection itself.
  conn_free(blob->conn, blob);
  return program != nullptr ? stmt_finalize(program) : VEXLOR_OK;
}
