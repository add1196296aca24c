// Changing trees through a write cursor: insert, delete, and whole-tree
// operations (create, clear, drop).
#include <cstring>

#include "btree/tree_internal.h"
#include "core/mem.h"
#include "pager/pager.h"

namespace {

// A faulted cursor hands back the error code kept in skip_next. Otherwise both the cursor's write
// flag and a write transaction on its handle are required; lacking either one gives
// VEXLOR_READONLY.
ResultCode check_writable(TreeCursor* cur) {
  if (cur->state == CURSOR_FAULT) return ResultCode(cur->skip_next);
  if (!(cur->flags & CURF_WRITE) || cur->handle->in_trans != TREE_TRANS_WRITE) {
    return VEXLOR_READONLY;
  }
  return VEXLOR_OK;
}

// True when a table cursor sits right before where `intkey` belongs, so
// that the new entry can go straight after the current one.
bool can_append_after(TreeCursor* cur, int64_t intkey) {
  if (cur->key_desc != nullptr || cur->state != CURSOR_VALID || cur->depth < 0) return false;
  TreePage* p = cur->pages[cur->depth];
  if (!p->leaf) return false;
  cursor_get_info(cur);
  // Only the direct successor qualifies: with the cursor on 7, key 8 passes and 9 does not.
  // Refusing keys of 0 and below also keeps intkey - 1 from overflowing at the smallest int64.
  if (intkey <= 0 || cur->info.key != intkey - 1) return false;
  if (cur->flags & CURF_AT_LAST) return true;
  int i = cur->idx[cur->depth];
  // The next entry, if there is one, lies on another page and can't be compared here, so the
  // caller falls back to a full search.
  if (i + 1 >= p->n_cells) return false;
  CellInfo next;
  tree_parse_cell(p, cell_at(p, i + 1), &next);
  return next.key > intkey;
}

}  // namespace

// seek_result tells where the cursor stands: negative on an entry smaller than the new key,
// positive on a larger one, 0 for unknown, which makes this method search for itself. After that
// search, loc has the same meaning except that 0 stands for an equal entry, which gets replaced.
ResultCode tree_insert(TreeCursor* cur, const void* key, int64_t nkey, int64_t intkey,
                       const void* data, int ndata, int nzero, bool append, int seek_result) {
  ResultCode rc = check_writable(cur);
  if (rc != VEXLOR_OK) return rc;
  TreeFile* f = cur->file;
  bool table = cur->key_desc == nullptr;
  // Restoring may land the cursor elsewhere, so the caller's seek_result no longer describes its
  // position.
  if (cur->state == CURSOR_REQUIRESEEK) {
    rc = cursor_restore(cur);
    if (rc != VEXLOR_OK) return rc;
    seek_result = 0;
  }
  if (table) cursor_invalidate_incrblob(f, cur->root, false, intkey);
  // Other cursors on this tree must save their positions before cells shift, or their page and
  // index would point at the wrong entry.
  rc = cursor_save_others(f, cur->root, cur);
  if (rc != VEXLOR_OK) return rc;
  int loc = seek_result;
  if (table && loc == 0 && can_append_after(cur, intkey)) loc = -1;
  // A nonzero hint is usable only while the cursor holds a page and really stands on the entry it
  // names; otherwise search again.
  if (loc != 0 && (cur->depth < 0 || cur->state == CURSOR_SKIPNEXT)) loc = 0;
  if (loc == 0) {
    if (table) {
      rc = tree_move_to(cur, nullptr, intkey, append, &loc);
    } else {
      rc = cursor_seek_record(cur, key, nkey, &loc);
    }
    if (rc != VEXLOR_OK) return rc;
  }
  if (cur->depth < 0) {
    rc = cursor_move_to_root(cur);
    if (rc != VEXLOR_OK) return rc;
    if (cur->depth < 0) return VEXLOR_CORRUPT_BKPT;  // root 0: nothing to insert into
  }
  TreePage* p = cur->pages[cur->depth];
  uint8_t* cell = f->scratch + 4;
  int size = 0;
  rc = tree_build_cell(p, key, nkey, intkey, data, ndata, nzero, cell, &size);
  if (rc != VEXLOR_OK) return rc;
  rc = pager_write(p->ref);
  if (rc != VEXLOR_OK) return rc;
  int idx = cur->idx[cur->depth];
  if (loc == 0 && cur->state == CURSOR_VALID) {
    // Replace the equal entry.
    uint8_t* old = cell_at(p, idx);
    CellInfo info;
    tree_parse_cell(p, old, &info);
    // tree_build_cell leaves the child pointer bytes in front of the cell unfilled. They must be
    // copied before the old cell is dropped, or the subtree below it would be lost.
    if (!p->leaf) std::memcpy(cell, old, 4);
    // The chain goes first because info.payload points into the cell that tree_drop_cell removes.
    rc = tree_free_overflow(f, &info);
    if (rc == VEXLOR_OK) rc = tree_drop_cell(p, idx, info.size);
    if (rc != VEXLOR_OK) return rc;
  } else if (loc < 0 && p->n_cells > 0) {
    // The current entry is smaller, so the new cell goes behind it: idx 3 becomes 4. With loc > 0
    // the new cell takes idx itself, ahead of the larger entry.
    idx++;
  }
  rc = tree_insert_cell(p, idx, cell, size, 0);
  if (rc != VEXLOR_OK) return rc;
  cur->idx[cur->depth] = uint16_t(idx);
  cur->flags &= uint8_t(~(CURF_VALID_INFO | CURF_AT_LAST));
  // The cell did not fit on the page. Balancing moves cells between pages, so the cursor's path
  // can't be kept and the cursor ends up invalid.
  if (p->n_overflow > 0) {
    rc = tree_balance(cur);
    cursor_release_all(cur);
    cur->state = CURSOR_INVALID;
    return rc;
  }
  cur->state = CURSOR_VALID;
  // An entry added at the end of the tree leaves the cursor on the last
  // entry: the next search for a larger key (rows appended in key order)
  // then needs no descent.
  if (cursor_on_last_entry(cur)) cur->flags |= CURF_AT_LAST;
  return VEXLOR_OK;
}

void tree_cursor_bulk_hint(TreeCursor* cur, bool on) {
  if (on) {
    cur->flags |= CURF_BULK;
  } else {
    cur->flags &= uint8_t(~CURF_BULK);
  }
}

// A leaf cell is simply dropped. An interior cell also separates two subtrees, so its predecessor,
// taken from a leaf below, replaces it. On success the cursor is left at the root, not beside the
// deleted entry.
ResultCode tree_delete(TreeCursor* cur) {
  ResultCode rc = check_writable(cur);
  if (rc != VEXLOR_OK) return rc;
  if (cur->state == CURSOR_REQUIRESEEK) {
    rc = cursor_restore(cur);
    if (rc != VEXLOR_OK) return rc;
  }
  if (cur->state != CURSOR_VALID || cur->depth < 0) return VEXLOR_ERROR;
  TreeFile* f = cur->file;
  int cell_depth = cur->depth;
  TreePage* page = cur->pages[cell_depth];
  int idx = cur->idx[cell_depth];
  if (idx >= page->n_cells) return VEXLOR_ERROR;
  CellInfo info;
  tree_parse_cell(page, cell_at(page, idx), &info);
  // Child 0 later marks the leaf case, where no replacement is needed.
  uint32_t child = page->leaf ? 0 : get_u32(cell_at(page, idx));
  if (cur->key_desc == nullptr) cursor_invalidate_incrblob(f, cur->root, false, info.key);
  if (!page->leaf) {
    bool at_end = false;
    rc = tree_prev(cur, &at_end);
    if (rc != VEXLOR_OK) return rc;
    // The predecessor of an interior entry must lie deeper, in its left subtree; anything else
    // means a damaged tree.
    if (at_end || cur->depth <= cell_depth) return VEXLOR_CORRUPT_BKPT;
  }
  rc = cursor_save_others(f, cur->root, cur);
  if (rc != VEXLOR_OK) return rc;
  rc = pager_write(page->ref);
  if (rc == VEXLOR_OK) rc = tree_free_overflow(f, &info);
  if (rc == VEXLOR_OK) rc = tree_drop_cell(page, idx, info.size);
  if (rc != VEXLOR_OK) return rc;
  uint8_t* moved = nullptr;
  if (child != 0) {
    // The predecessor (last cell of the leaf we stepped to) takes the
    // dropped cell's place, with the dropped cell's child pointer.
    TreePage* leaf = cur->pages[cur->depth];
    if (leaf->n_cells == 0) return VEXLOR_CORRUPT_BKPT;
    uint8_t* last = cell_at(leaf, leaf->n_cells - 1);
    uint16_t size = tree_cell_size(leaf, last);
    // Four extra bytes make room for the child pointer: a 20-byte leaf cell needs a 24-byte
    // buffer.
    moved = static_cast<uint8_t*>(mem_alloc(int64_t(size) + 4));
    if (moved == nullptr) return VEXLOR_NO_MEMORY;
    std::memcpy(moved + 4, last, size);
    rc = pager_write(leaf->ref);
    if (rc == VEXLOR_OK) rc = tree_insert_cell(page, idx, moved, size + 4, child);
    // Only the cell is dropped here; its overflow chain stays, since the moved copy now refers to
    // it.
    if (rc == VEXLOR_OK) rc = tree_drop_cell(leaf, leaf->n_cells - 1, size);
  }
  if (rc == VEXLOR_OK) rc = tree_balance(cur);
  // The leaf lost a cell and was balanced first. If balancing did not already climb to the
  // interior page, whose replaced cell may differ in size, step up and balance there too.
  if (rc == VEXLOR_OK && cur->depth > cell_depth) {
    while (cur->depth > cell_depth) {
      tree_release_page(cur->pages[cur->depth]);
      cur->depth--;
    }
    rc = tree_balance(cur);
  }
  mem_free(moved);
  cursor_release_all(cur);
  cur->state = CURSOR_INVALID;
  if (rc == VEXLOR_OK) rc = cursor_move_to_root(cur);
  return rc;
}

ResultCode tree_create_table(TreeHandle* h, int flags, uint32_t* root) {
  *root = 0;
  TreeFile* f = h->file;
  if (h->in_trans != TREE_TRANS_WRITE) return VEXLOR_MISUSE_BKPT;
  TreePage* p = nullptr;
  ResultCode rc = tree_allocate_page(f, 1, &p);
  if (rc != VEXLOR_OK) return rc;
  tree_page_zero(p, (flags & TREE_CREATE_TABLE) ? PAGE_TABLE_LEAF : PAGE_INDEX_LEAF);
  *root = p->pgno;
  tree_release_page(p);
  return VEXLOR_OK;
}

namespace {

// Frees the subtree from the bottom up, since a page's child numbers must be read before the page
// is given up. With free_it false the page stays as an empty leaf, so a root keeps its number. The
// depth limit ends the recursion when damaged pages form a loop.
ResultCode clear_page(TreeFile* f, uint32_t pgno, bool free_it, int depth, int64_t* rows) {
  if (depth >= MAX_DEPTH) return VEXLOR_CORRUPT_BKPT;
  TreePage* p = nullptr;
  ResultCode rc = tree_get_page(f, pgno, &p, 0);
  if (rc != VEXLOR_OK) return rc;
  for (int i = 0; i < p->n_cells && rc == VEXLOR_OK; i++) {
    uint8_t* cell = cell_at(p, i);
    if (!p->leaf) rc = clear_page(f, get_u32(cell), true, depth + 1, rows);
    if (rc != VEXLOR_OK) break;
    CellInfo info;
    tree_parse_cell(p, cell, &info);
    rc = tree_free_overflow(f, &info);
  }
  if (rc == VEXLOR_OK && !p->leaf) {
    rc = clear_page(f, get_u32(p->data + p->header_offset + PH_RIGHT_CHILD), true, depth + 1, rows);
  }
  // Only table leaves count: leaves of 3 and 5 cells add 8, while interior cells and index entries
  // add nothing.
  if (rc == VEXLOR_OK && p->int_key_leaf) *rows += p->n_cells;
  if (rc == VEXLOR_OK) {
    if (free_it) {
      rc = tree_free_page(f, p);
    } else {
      rc = pager_write(p->ref);
      if (rc == VEXLOR_OK) tree_page_zero(p, p->int_key ? PAGE_TABLE_LEAF : PAGE_INDEX_LEAF);
    }
  }
  tree_release_page(p);
  return rc;
}

}  // namespace

ResultCode tree_clear_table(TreeHandle* h, uint32_t root, int64_t* rows) {
  if (rows != nullptr) *rows = 0;
  TreeFile* f = h->file;
  if (h->in_trans != TREE_TRANS_WRITE) return VEXLOR_MISUSE_BKPT;
  cursor_invalidate_incrblob(f, root, true, 0);
  ResultCode rc = cursor_save_others(f, root, nullptr);
  if (rc != VEXLOR_OK) return rc;
  int64_t n = 0;
  rc = clear_page(f, root, false, 0, &n);
  // Set on failure as well, then holding the rows counted up to that point.
  if (rows != nullptr) *rows = n;
  return rc;
}

ResultCode tree_drop_table(TreeHandle* h, uint32_t root, uint32_t* moved) {
  *moved = 0;
  TreeFile* f = h->file;
  // A cursor on any tree of the file blocks the drop, not just one on this root.
  if (f->cursors != nullptr) return VEXLOR_LOCKED_SHARED_TABLE;
  ResultCode rc = tree_clear_table(h, root, nullptr);
  // Page 1 also holds the file header, so its tree is emptied but the page is never freed.
  if (rc != VEXLOR_OK || root == 1) return rc;
  return tree_free_page_number(f, root);
}
