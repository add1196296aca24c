// Internal records and helpers of the B-tree layer.  Nothing outside
// src/btree includes this.
#pragma once

#include <cstdint>

#include "btree/format.h"
#include "btree/tree_handle.h"
#include "btree/varint.h"
#include "core/result.h"

struct Pager;
struct PageRef;

// The decoded header of one B-tree page, kept in the extra bytes of its
// PageRef.  `initialized` is cleared whenever the pager reloads the page;
// tree_get_page decodes it again (with full validation) before use.
struct TreePage {
  uint8_t initialized;
  uint8_t n_overflow;     // cells held outside the page during an insert
  uint8_t int_key;        // table page
  uint8_t int_key_leaf;   // table leaf
  uint8_t no_payload;     // table interior
  uint8_t leaf;
  uint8_t header_offset;  // 100 on page 1, else 0
  uint8_t child_size;     // 4 on interior pages, 0 on leaves
  uint16_t max_local;
  uint16_t min_local;
  uint16_t max_1byte;     // min(max local of index pages, 127)
  uint16_t cell_offset;   // offset of the cell pointer array
  uint16_t n_cells;
  uint16_t overflow_index[MAX_OVERFLOW_CELLS];
  int32_t free_bytes;
  uint8_t* overflow_cells[MAX_OVERFLOW_CELLS];  // borrowed: scratch or a balance buffer
  TreeFile* file;
  uint8_t* data;
  PageRef* ref;
  uint32_t pgno;
};

inline constexpr int TREE_PAGE_EXTRA = (int(sizeof(TreePage)) + 7) & ~7;

// TreeFile flags.
inline constexpr uint16_t TF_READONLY = 0x01;
inline constexpr uint16_t TF_PAGESIZE_FIXED = 0x02;
inline constexpr uint16_t TF_SECURE_DELETE = 0x04;
inline constexpr uint16_t TF_INITIALLY_EMPTY = 0x08;
inline constexpr uint16_t TF_EXCLUSIVE = 0x20;  // the writer asked for exclusive access
inline constexpr uint16_t TF_PENDING = 0x40;    // a writer waits: no new readers

// A table lock of one handle on a shared file: kind 1 read, 2 write.
struct TableLock {
  TreeHandle* handle;
  uint32_t root;
  uint8_t kind;
  TableLock* next;
};

// One per database file and connection, or one per file for all
// connections that opened it with shared cache (`sharable`).  The fields
// below `handles` are only used by shared files.
struct TreeFile {
  Pager* pager;
  Connection* conn;     // the connection that opened it
  Vfs* vfs;
  TreeCursor* cursors;  // open cursors, linked through TreeCursor::next
  PageRef* page1;       // held while a transaction is open
  uint8_t auto_vacuum;
  uint8_t incr_vacuum;
  uint8_t in_trans;     // TreeTransaction
  uint16_t flags;       // TF_*
  uint16_t max_local;   // index pages
  uint16_t min_local;
  uint16_t max_leaf;    // table leaves
  uint16_t min_leaf;
  uint32_t page_size;
  uint32_t usable_size;
  uint32_t n_pages;
  uint8_t* scratch;     // page_size + 8 bytes: where a new cell is built
  uint8_t* defrag;      // page_size bytes for defragmentation
  TreeHandle* handles;  // every handle on the file, linked through next_handle
  int ref_count;        // handles on the file
  int transactions;     // handles with a transaction open
  uint8_t sharable;
  TreeFile* next_shared;  // process-wide list of shared files (master mutex)
  TreeHandle* writer;     // the handle holding the write transaction
  TableLock* locks;
  uint64_t generation;    // bumped by every change of any tree or page allocation
};

// Cursor states.
enum CursorState : uint8_t {
  CURSOR_INVALID = 0,
  CURSOR_VALID = 1,
  CURSOR_SKIPNEXT = 2,
  CURSOR_REQUIRESEEK = 3,
  CURSOR_FAULT = 4,
};

// Cursor flags.
inline constexpr uint8_t CURF_WRITE = 0x01;
inline constexpr uint8_t CURF_VALID_INFO = 0x02;
inline constexpr uint8_t CURF_AT_LAST = 0x08;
inline constexpr uint8_t CURF_BULK = 0x20;  // keys arrive presorted: keep left pages full
inline constexpr uint8_t CURF_INCRBLOB = 0x40;  // a blob handle reads/writes through it

// Page numbers of one payload's overflow chain, learned as it is read.
// Valid for the chain starting at `first` while the file's generation is
// unchanged (a freed and reused first page then cannot be mistaken).
struct OverflowCache {
  uint32_t* pages;   // owned; pages[0..known) are the chain's first pages
  uint32_t size;     // allocated entries
  uint32_t known;
  uint32_t first;
  uint64_t generation;
};

// What a cell says about itself.
struct CellInfo {
  int64_t key;         // row id (table pages) or payload size (index pages)
  uint8_t* payload;    // start of the payload in the page
  uint32_t n_payload;  // total payload bytes
  uint16_t n_local;    // bytes of payload stored in the page
  uint16_t size;       // bytes of the cell in the page (at least 4)
};

struct TreeCursor {
  TreeHandle* handle;
  TreeFile* file;
  TreeCursor* next;
  KeyDesc* key_desc;   // null for table cursors
  CellInfo info;       // of the current cell when CURF_VALID_INFO
  OverflowCache ovfl;
  void* saved_key;     // owned: the index key while REQUIRESEEK
  int64_t saved_nkey;  // saved key size, or the row id of a table cursor
  uint32_t root;
  int32_t skip_next;   // deferred-step value, or the error code in FAULT
  uint8_t flags;
  uint8_t state;       // CursorState
  int8_t depth;        // -1: no page held
  uint16_t idx[MAX_DEPTH];
  TreePage* pages[MAX_DEPTH];
};

// ---- Pages (page_decode.cpp) ----
// Page n, referenced and decoded: *out is borrowed until
// tree_release_page.  CORRUPT for n = 0, n beyond the database or a page
// that fails validation.
ResultCode tree_get_page(TreeFile* f, uint32_t n, TreePage** out, int pager_flags);
// Page n without decoding (a new page about to be zeroed).
ResultCode tree_get_raw_page(TreeFile* f, uint32_t n, TreePage** out, int pager_flags);
void tree_release_page(TreePage* p);
TreePage* tree_page_of(PageRef* ref);
// Decodes and validates the header, cell pointers, cells and freeblocks.
ResultCode tree_page_init(TreePage* p);
// Makes p an empty B-tree page of `type`.
void tree_page_zero(TreePage* p, uint8_t type);
// Sets the type-dependent fields from the type byte; CORRUPT if unknown.
ResultCode tree_page_decode_type(TreePage* p, uint8_t type);
inline uint8_t* cell_at(const TreePage* p, int i) {
  const uint8_t* ptr = p->data + p->cell_offset + 2 * i;
  return p->data + ((uint32_t(ptr[0]) << 8) | ptr[1]);
}
void tree_parse_cell(const TreePage* p, const uint8_t* cell, CellInfo* info);
uint16_t tree_cell_size(const TreePage* p, const uint8_t* cell);
inline uint32_t cell_overflow_pgno(const CellInfo* info) {
  return get_u32(info->payload + info->n_local);
}
uint32_t tree_lock_page(const TreeFile* f);
// Local bytes of a payload of n bytes on page p.
uint32_t tree_local_size(const TreePage* p, uint64_t n);

// ---- Editing pages (cell_edit.cpp) ----
ResultCode tree_insert_cell(TreePage* p, int i, uint8_t* cell, int size, uint32_t child);
ResultCode tree_drop_cell(TreePage* p, int i, int size);
ResultCode tree_defragment(TreePage* p);
// Rebuilds p from scratch as a page of `type` holding cells[0..n).
ResultCode tree_assemble(TreePage* p, uint8_t type, int n, uint8_t* const* cells,
                         const uint16_t* sizes);

// ---- Free pages (freelist.cpp) ----
// A writable page, not yet initialised.  `hint` 0 = any.
ResultCode tree_allocate_page(TreeFile* f, uint32_t hint, TreePage** out);
ResultCode tree_free_page(TreeFile* f, TreePage* p);
ResultCode tree_free_page_number(TreeFile* f, uint32_t n);

// ---- Payload and overflow (overflow.cpp) ----
// Copies bytes [offset, offset+amount) of the payload of a cell.  With
// `cache` (may be null), known chain pages are skipped without reading
// them and newly read ones are remembered.
ResultCode tree_read_payload(TreeFile* f, const CellInfo* info, uint32_t offset, uint32_t amount,
                             uint8_t* buf, OverflowCache* cache = nullptr);
// Overwrites bytes of the payload of a cell on `page` (made writable).
ResultCode tree_write_payload(TreeFile* f, TreePage* page, const CellInfo* info, uint32_t offset,
                              uint32_t amount, const uint8_t* buf);
// Frees the overflow chain of a cell.
ResultCode tree_free_overflow(TreeFile* f, const CellInfo* info);
// Builds a cell for the page kind of p into f->scratch + 4 (so 4 bytes can
// precede it); allocates overflow pages.  *size gets the cell's size.
ResultCode tree_build_cell(TreePage* p, const void* key, int64_t nkey, int64_t intkey,
                           const void* data, int ndata, int nzero, uint8_t* cell, int* size);

// ---- Cursors (cursor_move.cpp, cursor_seek.cpp) ----
ResultCode cursor_move_to_root(TreeCursor* cur);
ResultCode cursor_move_to_child(TreeCursor* cur, uint32_t child);
void cursor_release_all(TreeCursor* cur);
// True when the cursor is on the last entry of its tree: on a leaf's last
// cell with every page above it followed through its right child.
inline bool cursor_on_last_entry(const TreeCursor* cur) {
  if (cur->state != CURSOR_VALID || cur->depth < 0) return false;
  const TreePage* leaf = cur->pages[cur->depth];
  if (!leaf->leaf || leaf->n_cells == 0 || cur->idx[cur->depth] != leaf->n_cells - 1) return false;
  for (int d = 0; d < cur->depth; d++) {
    if (cur->idx[d] != cur->pages[d]->n_cells) return false;
  }
  return true;
}
void cursor_get_info(TreeCursor* cur);
// Saves every other cursor on `root` (all for 0) so the tree can change.
ResultCode cursor_save_others(TreeFile* f, uint32_t root, TreeCursor* except);
// Before the row `intkey` of the table at `root` is inserted, replaced or
// deleted (every row when `whole_table`): each blob-handle cursor on that
// row becomes invalid, so that its handle reports ABORT instead of
// reading or writing at offsets of a record that is gone (incrblob.cpp).
void cursor_invalidate_incrblob(TreeFile* f, uint32_t root, bool whole_table, int64_t intkey);
// Re-seeks a cursor in REQUIRESEEK.
ResultCode cursor_restore(TreeCursor* cur);
// Moves to the key of a saved index record (or row id when key is null).
ResultCode cursor_seek_record(TreeCursor* cur, const void* key, int64_t nkey, int* result);

// ---- Balancing (balance.cpp) ----
ResultCode tree_balance(TreeCursor* cur);

// ---- File (tree_file.cpp, table_lock.cpp) ----
void tree_update_page_count(TreeFile* f);
// Drops every table lock of the handle.
void tree_release_table_locks(TreeHandle* h);
