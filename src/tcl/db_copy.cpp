// The copy method: loads a delimited text file into a table with
// INSERT OR <conflict>, in one transaction that is rolled back when any
// line fails, so a failed load leaves the table as it was.
#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "core/statement_api.h"
#include "tcl/db_handle.h"

namespace {

// One line of the file at a time, in a buffer that grows as needed
// (lines may be of any length).  The line feed is removed; a carriage
// return before it is kept.
struct LineReader {
  FILE* file;
  char* buffer;  // Tcl_Alloc
  size_t capacity;
};

// False at the end of the file (nothing read).
bool read_line(LineReader* r, size_t* length) {
  size_t n = 0;
  for (;;) {
    if (r->capacity - n < 100) {
      r->capacity = r->capacity * 2 + 100;
      r->buffer = Tcl_Realloc(r->buffer, static_cast<unsigned>(r->capacity));
    }
    if (std::fgets(r->buffer + n, static_cast<int>(r->capacity - n), r->file) == nullptr) {
      if (n == 0) return false;
      break;
    }
    n += std::strlen(r->buffer + n);
    if (n > 0 && r->buffer[n - 1] == '\n') {
      r->buffer[--n] = 0;
      break;
    }
  }
  *length = n;
  return true;
}

void append_connection_error(Tcl_Interp* interp, Connection* conn) {
  Tcl_AppendResult(interp, "Error: ", conn_errmsg(conn), static_cast<char*>(nullptr));
}

// The number of columns of `table`, 0 with the message set when the
// table cannot be read.
int table_columns(DbHandle* db, Tcl_Interp* interp, const char* table) {
  char* sql = fmt_alloc("SELECT * FROM '%q'", table);
  if (sql == nullptr) {
    Tcl_AppendResult(interp, "Error: no such table: ", table, static_cast<char*>(nullptr));
    return 0;
  }
  Statement* stmt = nullptr;
  const ResultCode rc = stmt_prepare(db->conn, sql, -1, 0, nullptr, &stmt, nullptr);
  mem_free(sql);
  if (rc != VEXLOR_OK) {
    append_connection_error(interp, db->conn);
    return 0;
  }
  const int columns = stmt_column_count(stmt);
  (void)stmt_finalize(stmt);
  return columns;
}

// INSERT OR <conflict> INTO '<table>' VALUES(?, ... one per column).
Statement* prepare_insert(DbHandle* db, Tcl_Interp* interp, const char* conflict,
                          const char* table, int columns) {
  char* head = fmt_alloc("INSERT OR %q INTO '%q' VALUES(?", conflict, table);
  if (head == nullptr) {
    Tcl_AppendResult(interp, "Error: can't malloc()", static_cast<char*>(nullptr));
    return nullptr;
  }
  Tcl_DString sql;
  Tcl_DStringInit(&sql);
  Tcl_DStringAppend(&sql, head, -1);
  mem_free(head);
  for (int i = 1; i < columns; ++i) Tcl_DStringAppend(&sql, ",?", 2);
  Tcl_DStringAppend(&sql, ")", 1);
  Statement* stmt = nullptr;
  const ResultCode rc =
      stmt_prepare(db->conn, Tcl_DStringValue(&sql), -1, 0, nullptr, &stmt, nullptr);
  Tcl_DStringFree(&sql);
  if (rc != VEXLOR_OK) {
    append_connection_error(interp, db->conn);
    return nullptr;
  }
  return stmt;
}

ResultCode run(DbHandle* db, const char* sql) {
  return conn_exec(db->conn, sql, nullptr, nullptr, nullptr);
}

}  // namespace

int db_copy(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  const char* conflict = Tcl_GetString(objv[2]);
  const char* table = Tcl_GetString(objv[3]);
  const char* file_name = Tcl_GetString(objv[4]);
  int separator_length = 1;
  const char* separator = objc >= 6 ? Tcl_GetStringFromObj(objv[5], &separator_length) : "\t";
  int null_length = 0;
  const char* null_text = objc >= 7 ? Tcl_GetStringFromObj(objv[6], &null_length) : "";
  if (separator_length == 0) {
    Tcl_AppendResult(interp, "Error: non-null separator required for copy",
                     static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  static const char* const kConflicts[] = {"rollback", "abort", "fail", "ignore", "replace"};
  bool known = false;
  for (const char* c : kConflicts) known = known || std::strcmp(conflict, c) == 0;
  if (!known) {
    Tcl_AppendResult(interp, "Error: \"", conflict,
                     "\", conflict-algorithm must be one of: rollback, abort, fail, ignore, or "
                     "replace",
                     static_cast<char*>(nullptr));
    return TCL_ERROR;
  }

  const int columns = table_columns(db, interp, table);
  if (columns == 0) return TCL_ERROR;
  Statement* insert = prepare_insert(db, interp, conflict, table, columns);
  if (insert == nullptr) return TCL_ERROR;
  FILE* file = std::fopen(file_name, "rb");
  if (file == nullptr) {
    Tcl_AppendResult(interp, "Error: cannot open file: ", file_name, static_cast<char*>(nullptr));
    (void)stmt_finalize(insert);
    return TCL_ERROR;
  }
  auto** pieces = reinterpret_cast<char**>(
      Tcl_Alloc(static_cast<unsigned>(sizeof(char*)) * static_cast<unsigned>(columns)));

  const bool began = run(db, "BEGIN") == VEXLOR_OK;
  bool failed = false;
  int line_number = 0;
  LineReader reader = {file, nullptr, 0};
  size_t length = 0;
  while (!failed && read_line(&reader, &length)) {
    ++line_number;
    // Split at every occurrence of the separator (as a whole string).
    char* line = reader.buffer;
    int found = 0;
    for (char* p = line;;) {
      if (found < columns) pieces[found] = p;
      ++found;
      char* next = std::strstr(p, separator);
      if (next == nullptr) break;
      *next = 0;
      p = next + separator_length;
    }
    if (found != columns) {
      Tcl_SetObjResult(interp, Tcl_ObjPrintf(
                                   "Error: %s line %d: expected %d columns of data but found %d",
                                   file_name, line_number, columns, found));
      failed = true;
      break;
    }
    for (int i = 0; i < columns; ++i) {
      const size_t n = std::strlen(pieces[i]);
      if (n == 0 || (null_length > 0 && std::strcmp(pieces[i], null_text) == 0)) {
        (void)stmt_bind_null(insert, i + 1);
      } else {
        // The line buffer stays as it is until the row is inserted.
        (void)stmt_bind_text(insert, i + 1, pieces[i], static_cast<int>(n), VALUE_STATIC);
      }
    }
    (void)stmt_step(insert);
    if (stmt_reset(insert) != VEXLOR_OK) {
      append_connection_error(interp, db->conn);
      failed = true;
    }
  }
  // No binding may outlive the line buffer.
  (void)stmt_clear_bindings(insert);
  Tcl_Free(reader.buffer);
  Tcl_Free(reinterpret_cast<char*>(pieces));
  std::fclose(file);
  (void)stmt_finalize(insert);

  if (db->conn == nullptr) {
    // A callback closed the command during the load.
    Tcl_SetObjResult(interp, Tcl_NewStringObj("Error: database closed", -1));
    return TCL_ERROR;
  }
  if (failed) {
    (void)run(db, "ROLLBACK");
    char number[24];
    std::snprintf(number, sizeof number, "%d", line_number);
    Tcl_AppendResult(interp, ", failed while processing line: ", number,
                     static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  if (run(db, "COMMIT") != VEXLOR_OK && began) {
    // The load's own transaction did not commit (a commit hook refused
    // it, or the file stayed locked): the rows are not in the table, so
    // the load fails.
    Tcl_ResetResult(interp);
    append_connection_error(interp, db->conn);
    if (!db->conn->autocommit) (void)run(db, "ROLLBACK");
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(line_number));
  return TCL_OK;
}
