// Code generation shared by INSERT, UPDATE and DELETE: opening a table
// with its indexes, the constraint checks of a new row, writing the row
// and its index entries, deleting a row, and the AUTOINCREMENT
// bookkeeping.  Not for other folders.
//
// Register layout of a row being written: r[R] the rowid, r[R+1+i]
// column i in table order (the INTEGER PRIMARY KEY column's register
// holds a soft NULL; its value lives in r[R]).
#pragma once

#include <cstdint>

struct IndexDef;
struct ParseContext;
struct TableDef;

// Conflict actions as the grammar numbers them.
inline constexpr int OE_NONE_ACTION = 0;
inline constexpr int OE_ROLLBACK_ACTION = 1;
inline constexpr int OE_ABORT_ACTION = 2;
inline constexpr int OE_FAIL_ACTION = 3;
inline constexpr int OE_IGNORE_ACTION = 4;
inline constexpr int OE_REPLACE_ACTION = 5;
inline constexpr int OE_DEFAULT_ACTION = 10;

// Register layout of a table without rowid: r[R] is unused (NULL) and
// the row is located by its primary-key values.  Its rows live in the
// primary-key index's tree, which is opened at the data cursor; the
// index's own cursor slot (data+1+i) stays unused.

// The primary-key index of a table without rowid; null for a table with
// rowid.
IndexDef* dml_pk_index(const TableDef* table);
// The cursor of index `ix`, number `i` in the table's list.
int dml_index_cursor(const TableDef* table, const IndexDef* ix, int data, int i);
// Number of registers that locate a row: 1 (the rowid) or the number of
// primary-key columns.
int dml_locator_size(const TableDef* table);
// Positions `data` on the row located by r[locator..]; jumps to `gone`
// when there is no such row.
void dml_locate_row(ParseContext* pc, const TableDef* table, int data, int locator, int gone);

// Slot of the database owning `table`, or -1.
int dml_database_of(ParseContext* pc, const TableDef* table);
// The statement writes the table's database (schema cookie checked);
// `statement_journal` asks for a statement journal.
void dml_begin_write(ParseContext* pc, int database, bool statement_journal);
// Number of indexes of the table.
int dml_index_count(const TableDef* table);
// OpenWrite the table at cursor `data` and its indexes at data+1, ...
// in list order.
void dml_open_table(ParseContext* pc, TableDef* table, int database, int data);
void dml_close_table(ParseContext* pc, TableDef* table, int data);
// The table's affinity string (one letter per column, trailing blob
// letters dropped), built once and owned by the table; null on out of
// memory, "" when no column needs an affinity.
const char* dml_table_affinity(ParseContext* pc, TableDef* table);

// Checks NOT NULL, CHECK, rowid and UNIQUE constraints of the new row
// at r[R].  `old_row` is the old row's locator (rowid, or primary-key
// values) for UPDATE, 0 for INSERT.  `rowid_may_change` says the row's
// key may differ from the old one (always for INSERT); for a table
// without rowid whose key stays, the primary key is not probed.  key_regs[i] receives index i's new record (0: the index is
// not maintained).  A row to be skipped jumps to `ignore`.  Sets
// *may_replace when a REPLACE may have deleted rows.
void dml_constraint_checks(ParseContext* pc, TableDef* table, const int* key_regs, int data,
                           int new_row, int old_row, bool rowid_may_change, int override,
                           int ignore, bool* may_replace);
// Writes the index records in key_regs and then the row.  `update`
// marks the change as an update; `append` hints that the rowid is new.
// `use_seek`: the last move of `data` was the rowid check's NotExists
// of this very rowid, so the row goes where that seek left the cursor.
void dml_complete_insertion(ParseContext* pc, TableDef* table, int data, int new_row,
                            const int* key_regs, bool update, bool append,
                            bool use_seek = false);
// Deletes the row of `data` located by r[rowid_reg..] (its rowid, or its
// primary-key values; skipped when absent), its index entries first.  `count` counts the change.
void dml_row_delete(ParseContext* pc, TableDef* table, int data, int rowid_reg, bool count,
                    bool positioned);
// Reads the columns of index `ix`'s entry for the row under cursor
// `data` into r[range..range + column count).
void dml_index_key_columns(ParseContext* pc, TableDef* table, const IndexDef* ix, int data, int range);
// Deletes the index entries of the row under `data` for the indexes
// whose `which` entry is non-zero (null: all).
void dml_index_deletes(ParseContext* pc, TableDef* table, int data, const int* which);

// AUTOINCREMENT: the register M of the table (0 when it has no
// AUTOINCREMENT), reading the sequence value into it now.
int dml_autoinc_begin(ParseContext* pc, TableDef* table, int database);
// Writes M back into the sequence table.
void dml_autoinc_end(ParseContext* pc, TableDef* table, int database, int reg);

// Marks the statement as counting changes and, with the count-changes
// setting on, returns the counter register (0 otherwise).
int dml_counter_begin(ParseContext* pc);
// ResultRow of the counter under the column name `name`.
void dml_counter_end(ParseContext* pc, int counter, const char* name);

// Binds the single FROM item of an UPDATE or DELETE to `table` at
// cursor `data` and resolves `exprs` (any may be null) against it.
// Non-zero on error.
struct ExprItems;
struct ExprNode;
struct FromList;
int dml_resolve_target(ParseContext* pc, FromList* target, TableDef* table, int data,
                       ExprItems* list, ExprNode* where);
// The rows an UPDATE or DELETE changes, collected before the first
// change: rowids in a row set, or for a table without rowid the
// primary-key values as records of an ephemeral table.
struct RowQueue {
  bool keys;     // ephemeral table of primary-key records
  int handle;    // row-set register, or the ephemeral cursor
  int locator;   // first register of the current row's locator
  int size;      // locator registers
  int loop;      // address of the loop head
};
// The planner's loop over the target (bound at cursor `data`, not yet
// open) collecting the rows where `where` (may be null) holds.  The
// loop is over before the first change is made, and its cursors are
// closed.
RowQueue dml_collect_rows(ParseContext* pc, FromList* target, TableDef* table, int data,
                          ExprNode* where);
// Head of the loop over the collected rows: the next row's locator into
// q->locator; jumps to `done` after the last.
void dml_queue_next(ParseContext* pc, RowQueue* q, int done);
// Tail of that loop (placed where the next row is to be read).
void dml_queue_end(ParseContext* pc, RowQueue* q);
// The table named by the single FROM item, checked to be writable
// (not a view, not read-only); null after reporting an error.  Forms
// not handled yet note the statement kind and return null.
TableDef* dml_locate_target(ParseContext* pc, FromList* target, const char* kind);

// `INSERT INTO dest SELECT * FROM src` between tables of the same shape:
// records and index entries are copied as they are.  Returns false
// (having emitted nothing) when the statement does not qualify.  When
// the copy is only valid into an empty dest, *fallback is set: the
// caller codes the row-by-row insert right after, and a dest that holds
// rows jumps there instead of copying.
struct SelectNode;
bool insert_transfer(ParseContext* pc, TableDef* dest, int database, SelectNode* select,
                     int override, bool* fallback);
