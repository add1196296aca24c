// The statement interface: preparing SQL text into a Statement, running
// it row by row, binding parameter values, reading result columns,
// resetting and finalizing, and running a whole script with a callback.
//
// Every operation takes the owning connection's mutex and ends with
// api_exit (core/error.h).  Misuse (a null or finalized statement,
// binding a running statement) is logged and returns VEXLOR_MISUSE; it
// never crashes.  A Statement belongs to its connection's list from
// prepare to finalize; a finalized statement is freed and must not be
// used again.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "vm/value.h"

struct Connection;
struct Statement;

// ---- Life cycle ----
// Compiles the first statement of sql[0..length) (length < 0: up to the
// terminating zero).  *out receives the statement, owned by the caller
// (stmt_finalize), or null on error and for a text holding only white
// space or comments.  *tail (when non-null) points just after the
// compiled statement, inside `sql`.  With save_sql the text is kept for
// re-compilation and for stmt_sql.  `old` is the statement being
// re-compiled (its bound values may be consulted), or null.
ResultCode stmt_prepare(Connection* conn, const char* sql, int length, int save_sql, Statement* old,
                        Statement** out, const char** tail);
// VEXLOR_ROW (a row is ready), VEXLOR_DONE, or an error code.  A
// statement that finished or failed starts again from the beginning.
ResultCode stmt_step(Statement* stmt);
// Ends the current run; the result of the last run is returned.
// Bindings are kept.  A null statement gives VEXLOR_OK.
ResultCode stmt_reset(Statement* stmt);
// Resets and frees the statement; the result of the last run is
// returned.  A null statement gives VEXLOR_OK.
ResultCode stmt_finalize(Statement* stmt);

// The saved SQL text (borrowed until finalize), or null.
const char* stmt_sql(Statement* stmt);
// The connection a statement belongs to (null for null).
Connection* stmt_connection(Statement* stmt);
// True once the statement has been stepped and not yet reset.
bool stmt_busy(Statement* stmt);

// ---- Binding ----
// Each (stmt, index >= 1, value ...) -> result code.  RANGE for an index
// outside 1..parameter count; MISUSE for a statement that has started
// running (the connection's code becomes MISUSE and a log line names the
// statement's text).  `destructor` is VALUE_STATIC, VALUE_TRANSIENT or a
// callback the statement calls when it no longer needs the bytes (also
// called when binding fails).  Negative n: up to the zero terminator.
ResultCode stmt_bind_null(Statement* stmt, int index);
ResultCode stmt_bind_int64(Statement* stmt, int index, int64_t value);
ResultCode stmt_bind_double(Statement* stmt, int index, double value);
// enc: ENC_UTF8, ENC_UTF16LE, ENC_UTF16BE, or 4 for UTF-16 in the
// machine's byte order.
ResultCode stmt_bind_text(Statement* stmt, int index, const char* text, int n,
                          ValueDestructor destructor, uint8_t enc = ENC_UTF8);
ResultCode stmt_bind_blob(Statement* stmt, int index, const void* bytes, int n,
                          ValueDestructor destructor);
// 64-bit lengths: 2^31 bytes or more give TOO_BIG.
ResultCode stmt_bind_text64(Statement* stmt, int index, const char* text, int64_t n,
                            ValueDestructor destructor, uint8_t enc = ENC_UTF8);
ResultCode stmt_bind_blob64(Statement* stmt, int index, const void* bytes, int64_t n,
                            ValueDestructor destructor);
int stmt_bind_parameter_count(Statement* stmt);
// The name of parameter `index` ("$x", ":y", "@z", "?3"), null for an
// anonymous one or an index out of range.  Borrowed until finalize.
const char* stmt_bind_parameter_name(Statement* stmt, int index);
// The index of the parameter named `name`, 0 when there is none.
int stmt_bind_parameter_index(Statement* stmt, const char* name);
// Every parameter becomes NULL (also while the statement runs: the
// values are read again only when a new run binds them).
ResultCode stmt_clear_bindings(Statement* stmt);

// ---- Result columns ----
// Columns of the result (0 for a statement without results).
int stmt_column_count(Statement* stmt);
// Columns of the current row: the column count while a row is
// available, else 0.
int stmt_data_count(Statement* stmt);
// VALUE_INTEGER .. VALUE_NULL of column i of the current row.  An index
// outside the columns, or no current row, reads as NULL and sets the
// connection's code to RANGE.
int stmt_column_type(Statement* stmt, int i);
int64_t stmt_column_int64(Statement* stmt, int i);
double stmt_column_double(Statement* stmt, int i);
// UTF-8 text (borrowed until the row changes), null for NULL.
const char* stmt_column_text(Statement* stmt, int i);
// Bytes of a blob or text (borrowed until the row changes), null when
// empty.
const void* stmt_column_blob(Statement* stmt, int i);
int stmt_column_bytes(Statement* stmt, int i);
// Name and declared type of result column i (borrowed until finalize),
// null for an index out of range or a column without a declared type.
const char* stmt_column_name(Statement* stmt, int i);
const char* stmt_column_decltype(Statement* stmt, int i);

// ---- Counters ----
// Statement counter `op` (STMT_COUNTER_FULLSCAN_STEP .. _VM_STEP); with
// reset it is cleared after reading.  0 for an unknown counter.
uint32_t stmt_status(Statement* stmt, int op, bool reset);

// ---- Whole scripts ----
// Called once per result row (values: the row's texts, null for NULL),
// and once at the end of a statement without rows when the connection
// asks for empty-result callbacks (values then null).  A non-zero answer
// stops the script with VEXLOR_ABORT.
using ExecCallback = int (*)(void* arg, int columns, char** values, char** names);
// Runs every statement of sql.  With an error and a non-null `error`,
// *error receives a copy of the message (owned by the caller, mem_free);
// without an error it is set to null.
ResultCode conn_exec(Connection* conn, const char* sql, ExecCallback callback, void* arg,
                     char** error);
// Runs sql and collects the result as one array of texts: the column
// names, then each row's values (null for NULL).  *table is owned by the
// caller (vexlor3_free_table); *rows excludes the name row.
ResultCode vexlor3_get_table(Connection* conn, const char* sql, char*** table, int* rows,
                             int* columns, char** error);
void vexlor3_free_table(char** table);
