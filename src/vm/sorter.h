// The external sorter behind a sorter cursor (SorterOpen and friends).
//
// A sorter collects records (in the format of record.h) and
// hands them back in the order of the cursor's KeyDesc.  Records stay in
// memory until the in-memory limit is reached; the list is then sorted
// and written as a sorted run to a temporary file opened through the
// connection's vfs.  Rewinding either sorts the in-memory list alone or
// merges every run through a tree of 16-way merges.  Records with equal
// keys come back in the order they were inserted.
//
// Life cycle: sorter_init (SorterOpen), any number of sorter_write
// (SorterInsert), one sorter_rewind (SorterSort), sorter_next
// (SorterNext) to the end, then sorter_reset to collect again or
// sorter_close with the cursor.  Every call runs in the statement's
// thread.
#pragma once

#include "core/result.h"

struct Connection;
struct VmCursor;
struct VmSorter;
struct VmValue;

// Creates cursor->sorter from cursor->key_desc (which must stay
// referenced by the cursor while the sorter lives).  A non-zero
// `field_count` limits the compared fields to the first field_count.
// NO_MEMORY leaves the cursor without a sorter.
ResultCode sorter_init(Connection* conn, int field_count, VmCursor* cursor);

// Adds the record held by blob `value` (bytes copied).  May write a run;
// an I/O error of that write is returned, but the record is kept.
ResultCode sorter_write(VmCursor* cursor, const VmValue* value);

// Sorts and positions on the first record; *at_end when there is none.
ResultCode sorter_rewind(VmCursor* cursor, bool* at_end);

// Moves to the next record; *at_end after the last one.
ResultCode sorter_next(Connection* conn, VmCursor* cursor, bool* at_end);

// The current record into `out`, as a blob of its own.
ResultCode sorter_rowkey(VmCursor* cursor, VmValue* out);

// Compares the record in blob `value` with the current record over the
// first `key_fields` fields: *result < 0, 0, > 0 as `value` sorts before,
// equal to, after it; a current record with a NULL among those fields
// never compares equal (*result is -1).
ResultCode sorter_compare(VmCursor* cursor, VmValue* value, int key_fields, int* result);

// Back to empty, settings kept (ResetSorter).  Null is a no-op.
void sorter_reset(Connection* conn, VmSorter* sorter);

// Resets and frees the cursor's sorter; cursor->sorter becomes null.
void sorter_close(Connection* conn, VmCursor* cursor);
