// The B-tree layer's interface: TreeHandle (one connection's view of one
// database file), transactions, meta values, whole trees, and TreeCursor.
//
// A TreeHandle owns a TreeFile, which owns the Pager of the file.  Every
// table and index is a B-tree rooted at a page; a cursor walks one tree.
// Table trees have 64-bit integer keys and carry their data in leaves;
// index trees have records (vm/record.h) as keys and no data.
//
// All functions run under the owning connection's mutex.  Outcomes that
// are not failures (end of tree, empty tree) are reported through flags,
// never as error codes.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;
struct KeyDesc;
struct OsFile;
struct TreeFile;
struct TreeCursor;
struct UnpackedKey;
struct Vfs;

// Transaction states of a handle and a file.
enum TreeTransaction : uint8_t {
  TREE_TRANS_NONE = 0,
  TREE_TRANS_READ = 1,
  TREE_TRANS_WRITE = 2,
};

struct TreeHandle {
  Connection* conn;
  TreeFile* file;         // owned, or shared with other connections' handles
  TreeHandle* next_handle;  // the file's other handles
  uint8_t in_trans;       // TreeTransaction
  uint8_t sharable;       // opened with shared cache
  uint8_t read_only;      // the file could only be opened read-only
  uint8_t in_memory;
  int32_t backup_count;   // backups in progress from or to this database
  uint32_t data_version;  // subtracted from the pager's to hide our own commits
};

// ---- Open and close ----
// Opens `name` (a parsed name block: the path followed by its URI
// parameters, ended by an empty name) through `vfs` with `open_flags`.
// ":memory:", an empty name or OPEN_MEMORY give an in-memory database,
// and the main-database bit then becomes the temp-database bit.  `flags`
// is reserved for B-tree options.  *out is owned by the caller
// (tree_close), or null on failure.  No page is read: a bad file is found
// by the first transaction.  Results: OK, NO_MEMORY or the vfs's open
// failure.
ResultCode tree_open(Vfs* vfs, const char* name, Connection* conn, TreeHandle** out, int flags,
                     int open_flags);
// With OPEN_SHARED_CACHE in `open_flags`, a named file already open with
// shared cache in this process is shared (CONSTRAINT when `conn` already
// has a handle on it).
//
// tree_close rolls back the handle's transaction, closes its cursors, and
// closes the pager and the file with the last handle; null is a no-op.
ResultCode tree_close(TreeHandle* tree);

// ---- Transactions ----
// wrflag 0 read, 1 write, 2 exclusive write.  NOT_A_DATABASE for a file
// that is not in this format, CORRUPT for a header size beyond the file,
// READONLY for a write on a read-only file, BUSY after the busy handler
// gave up.
ResultCode tree_begin(TreeHandle* tree, int wrflag);
// Opens statement savepoints up to `index` (1-based count).
ResultCode tree_begin_statement(TreeHandle* tree, int index);
ResultCode tree_commit_phase_one(TreeHandle* tree, const char* master);
ResultCode tree_commit_phase_two(TreeHandle* tree);
// Both phases; ends the transaction.
ResultCode tree_commit(TreeHandle* tree);
// Rolls back; every cursor of the file goes to the fault state with
// `trip` (ABORT when OK is passed) or, for read-only cursors when
// `trip` is OK, saves its position.
ResultCode tree_rollback(TreeHandle* tree, ResultCode trip);
// op SAVEPOINT_RELEASE / SAVEPOINT_ROLLBACK; index -1 = everything.
ResultCode tree_savepoint(TreeHandle* tree, int op, int index);

// ---- Settings and queries ----
uint32_t tree_page_size(const TreeHandle* tree);
uint32_t tree_usable_size(const TreeHandle* tree);
// Before the first page is written: a power of two 512..65536; negative
// reserve keeps the reserve.  READONLY once the size is fixed.
ResultCode tree_set_page_size(TreeHandle* tree, int size, int reserve, bool fix);
void tree_set_cache_size(TreeHandle* tree, int n);
// Secure delete: 1 on (freed cell bytes and freed pages are zeroed), 0
// off, negative only asks.  Returns the setting in effect.
int tree_secure_delete(TreeHandle* tree, int on);
// Pages in the database as the current transaction sees it.
uint32_t tree_page_count(const TreeHandle* tree);
struct Pager* tree_pager(TreeHandle* tree);

// ---- Table locks (shared files only; a no-op otherwise) ----
// Takes a read or write lock on the tree at root for the handle's
// transaction.  LOCKED_SHARED_TABLE when another handle holds a lock of
// the other kind (a write request then blocks new readers until the
// writer finishes) or holds the file exclusively.
ResultCode tree_lock_table(TreeHandle* tree, uint32_t root, bool write);

// ---- Meta values (1..15; 0 reads the free-page count), inside a transaction ----
ResultCode tree_get_meta(TreeHandle* tree, int index, uint32_t* out);
// Needs a write transaction.
ResultCode tree_update_meta(TreeHandle* tree, int index, uint32_t value);

// ---- Whole trees (write transaction) ----
inline constexpr int TREE_CREATE_TABLE = 1;  // integer keys; else an index tree
ResultCode tree_create_table(TreeHandle* tree, int flags, uint32_t* root);
// Frees every page of the tree except the root, which becomes an empty
// leaf.  *rows (may be null) gets the number of table rows removed.
ResultCode tree_clear_table(TreeHandle* tree, uint32_t root, int64_t* rows);
// Clears the tree and frees its root (root 1 is only cleared).  LOCKED
// while a cursor is open on the file.  *moved gets 0 (no auto-vacuum move).
ResultCode tree_drop_table(TreeHandle* tree, uint32_t root, uint32_t* moved);

// ---- Integrity check and auto-vacuum mode (integrity_check.cpp) ----
// Checks the file's free list and the trees at roots[0..n_roots) (0
// entries skipped) with their overflow chains, and reports pages never
// used or used twice.  At most max_errors problems are reported.
// *report gets the messages, one per line (owned by the caller,
// mem_free), or null when none was found; *error_count their number.
// Needs a transaction.  NO_MEMORY (with *error_count one above the
// problems found) when the check could not finish.
ResultCode tree_integrity_check(TreeHandle* tree, const uint32_t* roots, int n_roots,
                                int max_errors, char** report, int* error_count);
// 0 none, 1 full, 2 incremental.
int tree_auto_vacuum(const TreeHandle* tree);
// READONLY when the file's content fixes the mode (switching between
// none and full/incremental) and, since pointer maps are not kept yet,
// for any request that would make a file an auto-vacuum file.
ResultCode tree_set_auto_vacuum(TreeHandle* tree, int mode);

// ---- Cursors ----
// A cursor on the tree at `root`.  `kd` (borrowed for the cursor's life,
// null for table trees) describes index keys.  READONLY for a write
// cursor on a read-only file; needs a transaction.  *out is owned by the
// caller (tree_cursor_close).
ResultCode tree_cursor_open(TreeHandle* tree, uint32_t root, bool write, KeyDesc* kd,
                            TreeCursor** out);
void tree_cursor_close(TreeCursor* cur);

// Positioning.  *empty / *at_end are set on every path.
ResultCode tree_first(TreeCursor* cur, bool* empty);
ResultCode tree_last(TreeCursor* cur, bool* empty);
ResultCode tree_next(TreeCursor* cur, bool* at_end);
ResultCode tree_prev(TreeCursor* cur, bool* at_end);
// Seeks `key` (index trees) or `intkey` (table trees).  *result: 0 the
// cursor is on an equal entry; -1 it is on an entry smaller than the key;
// +1 on a larger one; -1 with the cursor invalid for an empty tree.
// `bias_right` makes the search probe the last cell first (appends).
ResultCode tree_move_to(TreeCursor* cur, UnpackedKey* key, int64_t intkey, bool bias_right,
                        int* result);
// True when the cursor points at no entry.
bool tree_cursor_eof(const TreeCursor* cur);

// Current entry (cursor valid).  The integer key of a table entry.
int64_t tree_cursor_intkey(TreeCursor* cur);
// Payload size: the data of a table entry, the key of an index entry.
uint32_t tree_cursor_payload_size(TreeCursor* cur);
// Copies payload bytes [offset, offset+amount).  CORRUPT when the
// overflow chain ends early, ABORT on an invalid cursor.
ResultCode tree_cursor_read(TreeCursor* cur, uint32_t offset, uint32_t amount, void* buf);
// Overwrites payload bytes [offset, offset+amount) of the current entry in
// place (incremental blob writes): the size never changes.  Needs a write
// cursor in a write transaction; other cursors on the tree are saved.
ResultCode tree_cursor_write(TreeCursor* cur, uint32_t offset, uint32_t amount, const void* buf);
// Marks a table cursor as the cursor of a blob handle: a later insert,
// replacement or deletion of its row, or clearing its table, through
// any other cursor of the file makes it invalid (reads then give ABORT).
void tree_cursor_set_incrblob(TreeCursor* cur);
// The part of the payload stored in the page: borrowed until the cursor
// moves; *local gets its size.  Null when the cursor is invalid.
const void* tree_cursor_fetch(TreeCursor* cur, uint32_t* local);
// Entries in the tree (leaf cells, and interior cells of index trees);
// the cursor is left at the root.
ResultCode tree_count(TreeCursor* cur, int64_t* count);

// ---- Changes (write cursor, write transaction) ----
// Table tree: row id `intkey` with payload data[0..ndata) followed by
// nzero zero bytes.  Index tree: the record key[0..nkey).  `seek_result`
// 0 = search first, else the cursor is already next to the insertion
// point with that comparison result.  An equal key is replaced.
ResultCode tree_insert(TreeCursor* cur, const void* key, int64_t nkey, int64_t intkey,
                       const void* data, int ndata, int nzero, bool append, int seek_result);
// Hint that inserts through the cursor come in ascending key order (bulk
// load): rebalancing at the right edge then keeps the left pages full.
void tree_cursor_bulk_hint(TreeCursor* cur, bool on);
// Deletes the entry under the cursor; the cursor is left at the root (it
// must be re-positioned).  ERROR when the cursor is on no entry.
ResultCode tree_delete(TreeCursor* cur);
