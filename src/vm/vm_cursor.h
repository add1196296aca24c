// VmCursor: the interpreter's view of one open cursor, and the helpers
// behind the cursor, transaction and schema instructions.
//
// A cursor lives in the own buffer of one of the registers reserved for
// cursors (cursor i in register register_count - i): the structure, then
// the column cache (field_count + 1 offsets and field_count serial
// types).  The B-tree layer allocates the TreeCursor itself.  Opening a
// number that is already open closes the old cursor first; vm_halt closes
// every cursor of the run.
//
// The column cache is valid while cache_generation equals the
// statement's; every move, write, NullRow and result row makes it stale.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;
struct KeyDesc;
struct Statement;
struct TreeCursor;
struct TreeHandle;
struct UnpackedKey;
struct VmOp;
struct VmValue;

// VmCursor::kind.
inline constexpr uint8_t VMC_KIND_TREE = 0;
inline constexpr uint8_t VMC_KIND_PSEUDO = 1;
inline constexpr uint8_t VMC_KIND_SORTER = 2;
inline constexpr uint8_t VMC_KIND_VTAB = 3;

// VmCursor::flags.
inline constexpr uint8_t VMC_EPHEMERAL = 0x01;
inline constexpr uint8_t VMC_RANDOM_ROWID = 0x02;
inline constexpr uint8_t VMC_IS_TABLE = 0x04;
inline constexpr uint8_t VMC_IS_ORDERED = 0x08;

inline constexpr int8_t VMC_POSITION_LOST = 2;

struct VmCursor {
  TreeCursor* tree_cursor;   // null for pseudo-tables, sorters, virtual tables
  TreeHandle* temp_tree;     // owned temporary database (OpenEphemeral)
  KeyDesc* key_desc;         // one reference held; null for table cursors
  int32_t seek_result;       // of the last seek; 0 = exact hit
  int32_t pseudo_register;   // register holding a pseudo-table's record
  int16_t field_count;
  uint16_t header_parsed;    // serial types decoded into the cache
  int8_t database;           // -1 for temporary objects
  uint8_t null_row;
  uint8_t deferred_seek;
  uint8_t flags;             // VMC_*
  uint32_t root_page;
  void* vtab_cursor;
  int64_t sequence;
  int64_t deferred_target;   // row id of a deferred seek / of the row deleted
  void* sorter;
  uint32_t cache_generation; // 0 = stale
  uint32_t payload_size;
  uint32_t in_page_size;
  uint32_t header_read_pos;
  const uint8_t* in_page;    // the record when it lies in one page
  // ---- beyond the published fields ----
  uint8_t kind;              // VMC_KIND_*
  // After a delete the tree cursor is re-seeked next to the removed
  // entry: > 0 it stands on the following entry (Next must not step),
  // < 0 on the preceding one (Prev must not step), 0 nothing pending.
  // VMC_POSITION_LOST after NullRow: the cursor has forgotten where it
  // was, so Next and Prev find no row until it is positioned again.
  int8_t pending_step;
  uint32_t header_size;
  uint32_t* offsets;         // field_count + 1 words
  uint32_t* types;           // field_count words
};

// ---- Savepoints of a connection (newest first) ----
struct Savepoint {
  char* name;                // stored after the record
  int64_t deferred_constraints;
  int64_t deferred_immediate;
  Savepoint* next;
};

// ---- Cursor life ----
// Allocates cursor `index` of the running program with room for `fields`
// columns, closing an old cursor of that number.  Null on out of memory.
VmCursor* vm_cursor_alloc(Statement* stmt, int index, int fields, int database, uint8_t kind);
// Releases what the cursor holds (the storage stays with its register).
void vm_cursor_close(Statement* stmt, VmCursor* c);
// Closes every cursor of the current frame's cursor array.
void vm_close_all_cursors(Statement* stmt);

// Performs a pending deferred seek, or brings back the position of a
// cursor whose tree another cursor changed (the row gone: a null row).
ResultCode vm_cursor_settle(VmCursor* c);

// The Column instruction: field `field` of the cursor's current record
// into `out`; `op` supplies the default value (p4) and the flags (p5).
ResultCode vm_column(Statement* stmt, VmCursor* c, int field, VmValue* out, const VmOp* op);

// Steps a tree cursor; *has_row is true when it stands on an entry.
ResultCode vm_cursor_step(VmCursor* c, bool forward, bool* has_row);

// NewRowid: a new row id for table cursor c.  `autoinc` is the
// AUTOINCREMENT register or null.  FULL when none can be found.
ResultCode vm_new_rowid(Statement* stmt, VmCursor* c, VmValue* autoinc, int64_t* out);

// Deletes the entry under c and re-positions next to it; with
// `reposition` false the cursor is left without a position (the
// program seeks it again before any other use), which saves the seek.
ResultCode vm_cursor_delete(Statement* stmt, VmCursor* c, bool reposition = true);

// p5 of Delete and IdxDelete: the program seeks the cursor again before
// it reads or steps it, so the delete need not re-position it.
inline constexpr uint8_t VM_DELETE_NO_REPOSITION = 0x08;

// Reads the whole payload of the current entry into `out` as a blob.
ResultCode vm_cursor_payload(Statement* stmt, VmCursor* c, VmValue* out);

// The row id at the end of the current index entry.
ResultCode vm_index_entry_rowid(Statement* stmt, VmCursor* c, int64_t* rowid);
// record_compare of the current index entry with key.
ResultCode vm_index_entry_compare(Statement* stmt, VmCursor* c, UnpackedKey* key, int* result);

// ---- Row-id sets (the cell gets VF_ROWSET) ----
ResultCode vm_rowset_add(VmValue* cell, int64_t value);
// Smallest remaining member; false when the set is empty.
bool vm_rowset_next(VmValue* cell, int64_t* value);
// RowSetTest: true when value is in an earlier batch; appends it when
// batch >= 0.  NO_MEMORY through *rc.
bool vm_rowset_test(VmValue* cell, int batch, int64_t value, ResultCode* rc);

// ---- Transactions (vm_txn.cpp) ----
ResultCode vm_op_transaction(Statement* stmt, const VmOp* op);
// AutoCommit / Savepoint: on OK with *done the run ends with DONE (the
// transaction was resolved by vm_halt inside).
ResultCode vm_op_autocommit(Statement* stmt, const VmOp* op, bool* done);
ResultCode vm_op_savepoint(Statement* stmt, const VmOp* op, bool* done);
// Rolls back every database of the connection, aborting other cursors
// with ABORT_ROLLBACK; closes all savepoints; autocommit on.
void vm_rollback_all(Connection* conn, ResultCode trip);
// Frees the connection's savepoint list.
void vm_close_savepoints(Connection* conn);
// Statement savepoint release (op SAVEPOINT_RELEASE) or rollback.
ResultCode vm_statement_savepoint(Statement* stmt, int op);
// Commits every database that is in a transaction.
ResultCode vm_commit_all(Connection* conn);
