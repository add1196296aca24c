// BlobHandle: byte-level reading and writing of one blob or text value
// of one row of a rowid table, without loading the whole value.
//
// The handle owns a small program that opens a table cursor and seeks
// the row; once the program has produced its (empty) result row it stays
// active, so the transaction it began lasts until the handle is closed
// or becomes invalid, and the handle reads and writes the value's bytes
// in place through the program's B-tree cursor.  A handle never changes
// the size of its value.  A change of its row by any other statement
// (or a rollback) makes it invalid: reads and writes then give ABORT,
// blob_bytes answers 0, and it must still be closed.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;
struct Statement;
struct TreeCursor;

struct BlobHandle {
  int32_t write;       // 1 when opened for writing
  int32_t size;        // bytes of the value
  int32_t offset;      // of the value's first byte in the row's record
  int32_t column;      // index of the column in the table
  TreeCursor* cursor;  // borrowed from the program's cursor 0
  Statement* program;  // null once the handle is invalid
  Connection* conn;
};

// Opens the value of `column` (case-insensitive) in row `rowid` of
// `table` in `database` (null: temp, main, then the attached ones).  On
// success *out is owned by the caller (blob_close); on failure it is
// null and the connection holds the code and message: "no such table",
// "cannot open view/virtual table/table without rowid: %s", "no such
// column: \"%s\"", "cannot open indexed column for writing", "cannot
// open value of type %s", "no such rowid: %lld" (all ERROR).
ResultCode blob_open(Connection* conn, const char* database, const char* table,
                     const char* column, int64_t rowid, int write, BlobHandle** out);
// Points the handle at row `rowid` of the same table.  After a failure
// the handle is invalid.
ResultCode blob_reopen(BlobHandle* blob, int64_t rowid);
// n bytes at `offset` of the value.  ERROR (nothing transferred) when
// the range leaves the value, ABORT for an invalid handle, READONLY for a
// write through a handle opened for reading.
ResultCode blob_read(BlobHandle* blob, void* buffer, int n, int offset);
ResultCode blob_write(BlobHandle* blob, const void* buffer, int n, int offset);
// Bytes of the value; 0 for an invalid handle.
int blob_bytes(BlobHandle* blob);
// Ends the handle's program (committing or rolling back its transaction
// by the usual rules) and frees the handle.  A null handle gives OK.
ResultCode blob_close(BlobHandle* blob);
