// Cursors of blob handles: they read and write one row's payload in
// place at offsets computed when the handle was opened, so a change of
// that row by any other cursor must end them (the offsets would point
// into a record that no longer exists).
#include "btree/tree_handle.h"
#include "btree/tree_internal.h"

void tree_cursor_set_incrblob(TreeCursor* cur) { cur->flags |= CURF_INCRBLOB; }

void cursor_invalidate_incrblob(TreeFile* f, uint32_t root, bool whole_table, int64_t intkey) {
  for (TreeCursor* c = f->cursors; c != nullptr; c = c->next) {
    if (!(c->flags & CURF_INCRBLOB) || c->root != root) continue;
    bool hit = whole_table;
    if (!hit && (c->state == CURSOR_VALID || c->state == CURSOR_SKIPNEXT)) {
      cursor_get_info(c);
      hit = c->info.key == intkey;
    } else if (!hit && c->state == CURSOR_REQUIRESEEK) {
      hit = c->saved_nkey == intkey;
    }
    if (!hit) continue;
    cursor_release_all(c);
    c->state = CURSOR_INVALID;
  }
}
