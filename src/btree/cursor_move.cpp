// TreeCursor: opening and closing, the page stack, first/last/next/prev,
// saving and restoring positions, and reading the current entry.
//
// The cursor holds a reference on every page from the root down to
// pages[depth]; idx[i] is the cell index at level i (on an interior page
// idx == n_cells means the right child).  Table trees keep entries only
// in leaves; index trees have entries in interior cells too.
#include <cstring>

#include "btree/tree_internal.h"
#include "core/mem.h"
#include "pager/pager.h"
#include "vm/key_desc.h"

// Walks one B-tree through a stack of referenced pages: descending pushes a page, climbing
// releases one, and a single step may do both. Each move clears the cached cell info, which the
// read functions refill on demand. All open cursors of a file sit on one list, so a writer can
// first have cursor_save_others turn positions into saved keys and drop the page references. The
// next step or write then seeks that key again through cursor_restore. In the fault state
// skip_next holds an error code; after an inexact restore it holds the side on which the cursor
// landed.
void cursor_release_all(TreeCursor* cur) {
  for (int i = 0; i <= cur->depth; i++) tree_release_page(cur->pages[i]);
  cur->depth = -1;
  cur->flags &= uint8_t(~(CURF_VALID_INFO | CURF_AT_LAST));
}

// Only sets up the cursor and links it into the file's list; no page is read until the first move.
// A transaction must already be open on the handle, and a write cursor needs a write transaction
// on a writable file.
ResultCode tree_cursor_open(TreeHandle* h, uint32_t root, bool write, KeyDesc* kd,
                            TreeCursor** out) {
  *out = nullptr;
  TreeFile* f = h->file;
  if (h->in_trans == TREE_TRANS_NONE) return VEXLOR_MISUSE_BKPT;
  if (write && ((f->flags & TF_READONLY) || h->in_trans != TREE_TRANS_WRITE)) {
    return VEXLOR_READONLY;
  }
  auto* c = static_cast<TreeCursor*>(mem_alloc_zero(sizeof(TreeCursor)));
  if (c == nullptr) return VEXLOR_NO_MEMORY;
  c->handle = h;
  c->file = f;
  c->key_desc = kd;
  // With no pages in the file, root 1 becomes 0, which cursor_move_to_root treats as an empty tree
  // instead of fetching a page.
  c->root = (root == 1 && f->n_pages == 0) ? 0 : root;
  c->flags = write ? CURF_WRITE : 0;
  c->state = CURSOR_INVALID;
  c->depth = -1;
  c->next = f->cursors;
  f->cursors = c;
  *out = c;
  return VEXLOR_OK;
}

void tree_cursor_close(TreeCursor* cur) {
  if (cur == nullptr) return;
  TreeFile* f = cur->file;
  // Walking by pointer to link lets the head and a middle cursor be unlinked the same way. This
  // must happen before the free, or cursor_save_others would follow a dead pointer.
  for (TreeCursor** p = &f->cursors; *p != nullptr; p = &(*p)->next) {
    if (*p == cur) {
      *p = cur->next;
      break;
    }
  }
  cursor_release_all(cur);
  mem_free(cur->saved_key);
  mem_free(cur->ovfl.pages);
  mem_free(cur);
}

// Leaves the cursor on cell 0 of the root, or invalid if the tree is empty. A root page already on
// the stack keeps its reference, so a repeated call fetches nothing. A saved position is
// discarded, which is why cursor_restore takes the key away first.
ResultCode cursor_move_to_root(TreeCursor* cur) {
  if (cur->state == CURSOR_FAULT) return ResultCode(cur->skip_next);
  if (cur->state == CURSOR_REQUIRESEEK) {
    mem_free(cur->saved_key);
    cur->saved_key = nullptr;
  }
  cur->flags &= uint8_t(~(CURF_VALID_INFO | CURF_AT_LAST));
  cur->skip_next = 0;
  if (cur->depth >= 0) {
    for (int i = 1; i <= cur->depth; i++) tree_release_page(cur->pages[i]);
    cur->depth = 0;
  } else {
    if (cur->root == 0) {
      cur->state = CURSOR_INVALID;
      return VEXLOR_OK;
    }
    TreePage* p = nullptr;
    ResultCode rc = tree_get_page(cur->file, cur->root, &p,
                                  (cur->flags & CURF_WRITE) ? 0 : PAGER_GET_READONLY);
    if (rc != VEXLOR_OK) {
      cur->state = CURSOR_INVALID;
      return rc;
    }
    cur->pages[0] = p;
    cur->depth = 0;
  }
  TreePage* root = cur->pages[0];
  // A cursor without a key descriptor must meet a table page, and one with a descriptor an index
  // page.
  if (!root->initialized || (root->int_key != 0) != (cur->key_desc == nullptr)) {
    cursor_release_all(cur);
    cur->state = CURSOR_INVALID;
    return VEXLOR_CORRUPT_BKPT;
  }
  cur->idx[0] = 0;
  if (root->n_cells > 0) {
    cur->state = CURSOR_VALID;
  } else if (!root->leaf) {
    // An interior root without cells is accepted only on page 1. Its idx 0 then equals n_cells,
    // meaning the right child, so later steps climb past it as finished.
    if (root->pgno != 1) {
      cursor_release_all(cur);
      cur->state = CURSOR_INVALID;
      return VEXLOR_CORRUPT_BKPT;
    }
    cur->state = CURSOR_VALID;
    return cursor_move_to_child(cur, get_u32(root->data + root->header_offset + PH_RIGHT_CHILD));
  } else {
    cur->state = CURSOR_INVALID;
  }
  return VEXLOR_OK;
}

// Pushes a child page and stands on its cell 0. Each check comes before the push, so on failure
// the stack is as it was and the new page is released. Refusing children without cells is what
// lets move_to_rightmost subtract 1 from n_cells.
ResultCode cursor_move_to_child(TreeCursor* cur, uint32_t child) {
  // Page 1 is the schema table's root and is never anyone's child.
  if (cur->depth + 1 >= MAX_DEPTH || child <= 1) return VEXLOR_CORRUPT_BKPT;
  TreePage* p = nullptr;
  ResultCode rc = tree_get_page(cur->file, child, &p,
                                (cur->flags & CURF_WRITE) ? 0 : PAGER_GET_READONLY);
  if (rc != VEXLOR_OK) return rc;
  TreePage* parent = cur->pages[cur->depth];
  if (p->n_cells == 0 || p->int_key != parent->int_key) {
    tree_release_page(p);
    return VEXLOR_CORRUPT_BKPT;
  }
  // A page that is already on the stack would make the walk loop forever.
  for (int i = 0; i <= cur->depth; i++) {
    if (cur->pages[i]->pgno == child) {
      tree_release_page(p);
      return VEXLOR_CORRUPT_BKPT;
    }
  }
  cur->depth++;
  cur->pages[cur->depth] = p;
  cur->idx[cur->depth] = 0;
  cur->flags &= uint8_t(~CURF_VALID_INFO);
  return VEXLOR_OK;
}

namespace {

// An interior page with 3 cells has 4 children: i = 0 to 2 read the left child stored at the start
// of the cell, and i = 3 reads the right child from the page header.
uint32_t child_at(const TreePage* p, int i) {
  if (i >= p->n_cells) return get_u32(p->data + p->header_offset + PH_RIGHT_CHILD);
  return get_u32(cell_at(p, i));
}

ResultCode move_to_leftmost(TreeCursor* cur) {
  for (;;) {
    TreePage* p = cur->pages[cur->depth];
    if (p->leaf) return VEXLOR_OK;
    ResultCode rc = cursor_move_to_child(cur, child_at(p, cur->idx[cur->depth]));
    if (rc != VEXLOR_OK) return rc;
  }
}

ResultCode move_to_rightmost(TreeCursor* cur) {
  for (;;) {
    TreePage* p = cur->pages[cur->depth];
    if (p->leaf) {
      cur->idx[cur->depth] = uint16_t(p->n_cells - 1);
      return VEXLOR_OK;
    }
    cur->idx[cur->depth] = p->n_cells;
    ResultCode rc = cursor_move_to_child(cur, child_at(p, p->n_cells));
    if (rc != VEXLOR_OK) return rc;
  }
}

// The parent's idx is left alone, so it still tells which child the cursor came from. Must not be
// called at depth 0.
void move_to_parent(TreeCursor* cur) {
  tree_release_page(cur->pages[cur->depth]);
  cur->depth--;
  cur->flags &= uint8_t(~CURF_VALID_INFO);
}

// Brings a cursor that is not plainly valid to a state next/prev can
// step from.  *done: the step is finished (end, or a deferred step).
ResultCode prepare_step(TreeCursor* cur, bool forward, bool* done, bool* at_end) {
  *done = false;
  if (cur->state == CURSOR_FAULT) return ResultCode(cur->skip_next);
  if (cur->state == CURSOR_REQUIRESEEK) {
    ResultCode rc = cursor_restore(cur);
    if (rc != VEXLOR_OK) return rc;
  }
  if (cur->state == CURSOR_INVALID) {
    *done = true;
    *at_end = true;
    return VEXLOR_OK;
  }
  if (cur->state == CURSOR_SKIPNEXT) {
    cur->state = CURSOR_VALID;
    int skip = cur->skip_next;
    cur->skip_next = 0;
    // Say key 5 was saved and then deleted. If the seek landed on 7, skip is positive and a
    // forward step is already complete; if it landed on 3, the forward step still has to move on
    // from 3. Backward is the mirror image.
    if ((forward && skip > 0) || (!forward && skip < 0)) *done = true;
  }
  return VEXLOR_OK;
}

}  // namespace

ResultCode tree_first(TreeCursor* cur, bool* empty) {
  *empty = true;
  ResultCode rc = cursor_move_to_root(cur);
  if (rc != VEXLOR_OK) return rc;
  if (cur->state != CURSOR_VALID) return VEXLOR_OK;
  rc = move_to_leftmost(cur);
  if (rc == VEXLOR_OK) *empty = false;
  return rc;
}

ResultCode tree_last(TreeCursor* cur, bool* empty) {
  *empty = true;
  // The flag survives only while the cursor stays put, so a repeated call needs no descent.
  if (cur->state == CURSOR_VALID && (cur->flags & CURF_AT_LAST)) {
    *empty = false;
    return VEXLOR_OK;
  }
  ResultCode rc = cursor_move_to_root(cur);
  if (rc != VEXLOR_OK) return rc;
  if (cur->state != CURSOR_VALID) return VEXLOR_OK;
  rc = move_to_rightmost(cur);
  if (rc != VEXLOR_OK) return rc;
  cur->flags |= CURF_AT_LAST;
  *empty = false;
  return VEXLOR_OK;
}

// On a leaf, takes the next cell or climbs until a parent has a cell to the right of the child
// just left. On an index interior cell, the next entry is the leftmost one of the following child.
ResultCode tree_next(TreeCursor* cur, bool* at_end) {
  *at_end = false;
  bool done = false;
  ResultCode rc = prepare_step(cur, true, &done, at_end);
  if (rc != VEXLOR_OK || done) return rc;
  cur->flags &= uint8_t(~(CURF_VALID_INFO | CURF_AT_LAST));
  TreePage* p = cur->pages[cur->depth];
  int i = ++cur->idx[cur->depth];
  if (i < p->n_cells) {
    if (p->leaf) return VEXLOR_OK;
    return move_to_leftmost(cur);
  }
  if (!p->leaf) return move_to_leftmost(cur);  // i == n_cells: the right child
  for (;;) {
    if (cur->depth == 0) {
      cur->state = CURSOR_INVALID;
      *at_end = true;
      return VEXLOR_OK;
    }
    move_to_parent(cur);
    p = cur->pages[cur->depth];
    if (cur->idx[cur->depth] < p->n_cells) break;
  }
  // After climbing from child 1 of a table page, the nested call raises idx to 2 and descends to
  // the first entry of that child.
  if (p->int_key) return tree_next(cur, at_end);  // interior table cells are not entries
  return VEXLOR_OK;
}

ResultCode tree_prev(TreeCursor* cur, bool* at_end) {
  *at_end = false;
  bool done = false;
  ResultCode rc = prepare_step(cur, false, &done, at_end);
  if (rc != VEXLOR_OK || done) return rc;
  cur->flags &= uint8_t(~(CURF_VALID_INFO | CURF_AT_LAST));
  TreePage* p = cur->pages[cur->depth];
  if (!p->leaf) {
    // On an index interior cell: the previous entry is the last of its
    // left subtree.
    rc = cursor_move_to_child(cur, child_at(p, cur->idx[cur->depth]));
    if (rc != VEXLOR_OK) return rc;
    return move_to_rightmost(cur);
  }
  // Index 0 means nothing is left on this page, so climb until some ancestor has a cell before the
  // child just left.
  while (cur->idx[cur->depth] == 0) {
    if (cur->depth == 0) {
      cur->state = CURSOR_INVALID;
      *at_end = true;
      return VEXLOR_OK;
    }
    move_to_parent(cur);
  }
  cur->idx[cur->depth]--;
  p = cur->pages[cur->depth];
  // On a table divider the nested call takes the interior branch above and ends on the last entry
  // of that cell's left child.
  if (p->int_key && !p->leaf) return tree_prev(cur, at_end);
  return VEXLOR_OK;
}

// True for every state but valid, so also for a cursor whose position is saved and not yet
// restored.
bool tree_cursor_eof(const TreeCursor* cur) { return cur->state != CURSOR_VALID; }

// Parses the current cell once per position. The cursor must have a page and an idx below n_cells,
// and code that changes either must clear CURF_VALID_INFO, or the old entry's key and payload
// would be returned.
void cursor_get_info(TreeCursor* cur) {
  if (cur->flags & CURF_VALID_INFO) return;
  TreePage* p = cur->pages[cur->depth];
  tree_parse_cell(p, cell_at(p, cur->idx[cur->depth]), &cur->info);
  cur->flags |= CURF_VALID_INFO;
}

int64_t tree_cursor_intkey(TreeCursor* cur) {
  if (cur->state != CURSOR_VALID) return 0;
  cursor_get_info(cur);
  return cur->info.key;
}

uint32_t tree_cursor_payload_size(TreeCursor* cur) {
  if (cur->state != CURSOR_VALID) return 0;
  cursor_get_info(cur);
  return cur->info.n_payload;
}

ResultCode tree_cursor_read(TreeCursor* cur, uint32_t offset, uint32_t amount, void* buf) {
  if (cur->state != CURSOR_VALID) return VEXLOR_ABORT;
  cursor_get_info(cur);
  return tree_read_payload(cur->file, &cur->info, offset, amount, static_cast<uint8_t*>(buf),
                           &cur->ovfl);
}

ResultCode tree_cursor_write(TreeCursor* cur, uint32_t offset, uint32_t amount, const void* buf) {
  if (cur->state == CURSOR_FAULT) return ResultCode(cur->skip_next);
  if (!(cur->flags & CURF_WRITE) || cur->handle->in_trans != TREE_TRANS_WRITE) {
    return VEXLOR_READONLY;
  }
  if (cur->state == CURSOR_REQUIRESEEK) {
    ResultCode rc = cursor_restore(cur);
    if (rc != VEXLOR_OK) return rc;
  }
  // A restore that landed on a neighbour leaves the skip state, so the write is refused here
  // rather than changing a different entry.
  if (cur->state != CURSOR_VALID) return VEXLOR_ABORT;
  // The other cursors on this tree must save their keys before the bytes change, since index keys
  // are read from the payload itself.
  ResultCode rc = cursor_save_others(cur->file, cur->root, cur);
  if (rc != VEXLOR_OK) return rc;
  cursor_get_info(cur);
  return tree_write_payload(cur->file, cur->pages[cur->depth], &cur->info, offset, amount,
                            static_cast<const uint8_t*>(buf));
}

// Gives only the part of the payload stored in the page; when local is below the payload size, the
// rest needs tree_cursor_read. Don't keep the pointer after the cursor moves, as its page may be
// released.
const void* tree_cursor_fetch(TreeCursor* cur, uint32_t* local) {
  *local = 0;
  if (cur->state != CURSOR_VALID) return nullptr;
  cursor_get_info(cur);
  *local = cur->info.n_local;
  return cur->info.payload;
}

// Visits every page but reads no entries, adding each page's cell count once, on arrival from
// above. Interior cells count only for indexes.
ResultCode tree_count(TreeCursor* cur, int64_t* count) {
  *count = 0;
  ResultCode rc = cursor_move_to_root(cur);
  if (rc != VEXLOR_OK || cur->state != CURSOR_VALID) return rc;
  int64_t n = 0;
  for (;;) {
    TreePage* p = cur->pages[cur->depth];
    if (p->leaf || !p->int_key) n += p->n_cells;
    if (!p->leaf) {
      rc = cursor_move_to_child(cur, child_at(p, cur->idx[cur->depth]));
      if (rc != VEXLOR_OK) return rc;
      continue;
    }
    // Climb to the next unvisited child.
    for (;;) {
      if (cur->depth == 0) {
        *count = n;
        return cursor_move_to_root(cur);
      }
      move_to_parent(cur);
      p = cur->pages[cur->depth];
      // Going up to n_cells inclusive makes the right child the last one visited.
      if (cur->idx[cur->depth] < p->n_cells) {
        cur->idx[cur->depth]++;
        break;
      }
    }
    rc = cursor_move_to_child(cur, child_at(p, cur->idx[cur->depth]));
    if (rc != VEXLOR_OK) return rc;
  }
}

// A root of 0 means every tree in the file. On failure the cursor at fault keeps its position,
// while those before it in the list are already saved and will seek again when used.
ResultCode cursor_save_others(TreeFile* f, uint32_t root, TreeCursor* except) {
  for (TreeCursor* c = f->cursors; c != nullptr; c = c->next) {
    if (c == except || (root != 0 && c->root != root)) continue;
    if (c->state == CURSOR_VALID || c->state == CURSOR_SKIPNEXT) {
      cursor_get_info(c);
      if (c->key_desc == nullptr) {
        c->saved_nkey = c->info.key;
      } else {
        uint32_t n = c->info.n_payload;
        void* key = mem_alloc(int64_t(n) + 1);
        if (key == nullptr) return VEXLOR_NO_MEMORY;
        ResultCode rc = tree_read_payload(f, &c->info, 0, n, static_cast<uint8_t*>(key));
        if (rc != VEXLOR_OK) {
          mem_free(key);
          return rc;
        }
        mem_free(c->saved_key);
        c->saved_key = key;
        c->saved_nkey = n;
      }
      cursor_release_all(c);
      c->state = CURSOR_REQUIRESEEK;
    } else if (c->state == CURSOR_INVALID) {
      // A cursor that ran off the end can still hold the root page, so it is released too.
      cursor_release_all(c);
    }
  }
  return VEXLOR_OK;
}

// Expects a saved position. The key is detached first because the seek passes through
// cursor_move_to_root, and it is freed here whatever the outcome. If the tree is now empty, the
// cursor stays invalid and the call still succeeds.
ResultCode cursor_restore(TreeCursor* cur) {
  if (cur->state == CURSOR_FAULT) return ResultCode(cur->skip_next);
  void* key = cur->saved_key;
  int64_t nkey = cur->saved_nkey;
  cur->saved_key = nullptr;
  cur->state = CURSOR_INVALID;
  int c = 0;
  ResultCode rc = cursor_seek_record(cur, key, nkey, &c);
  mem_free(key);
  if (rc != VEXLOR_OK) return rc;
  // c is the sign of the found entry against the saved key: 1 if it is larger, -1 if smaller.
  if (cur->state == CURSOR_VALID && c != 0) {
    cur->skip_next = c;
    cur->state = CURSOR_SKIPNEXT;
  }
  return VEXLOR_OK;
}
