// Table locks between the handles of a shared TreeFile.  A handle reads
// or writes a tree only under a lock of that kind; locks last until the
// handle's transaction ends.  Files that are not shared need none.
#include "btree/tree_internal.h"
#include "core/mem.h"

ResultCode tree_lock_table(TreeHandle* h, uint32_t root, bool write) {
  TreeFile* f = h->file;
  if (!f->sharable) return VEXLOR_OK;
  uint8_t kind = write ? 2 : 1;
  if ((f->flags & TF_EXCLUSIVE) && f->writer != nullptr && f->writer != h) {
    return VEXLOR_LOCKED_SHARED_TABLE;
  }
  TableLock* mine = nullptr;
  for (TableLock* l = f->locks; l != nullptr; l = l->next) {
    if (l->handle == h) {
      if (l->root == root) mine = l;
      continue;
    }
    if (l->root == root && l->kind != kind) {
      // A writer that has to wait keeps new readers out until it is done.
      if (write) f->flags |= TF_PENDING;
      return VEXLOR_LOCKED_SHARED_TABLE;
    }
  }
  if (mine != nullptr) {
    if (kind > mine->kind) mine->kind = kind;
    return VEXLOR_OK;
  }
  auto* l = static_cast<TableLock*>(mem_alloc(sizeof(TableLock)));
  if (l == nullptr) return VEXLOR_NO_MEMORY;
  l->handle = h;
  l->root = root;
  l->kind = kind;
  l->next = f->locks;
  f->locks = l;
  return VEXLOR_OK;
}

void tree_release_table_locks(TreeHandle* h) {
  TreeFile* f = h->file;
  TableLock** p = &f->locks;
  while (*p != nullptr) {
    if ((*p)->handle == h) {
      TableLock* dead = *p;
      *p = dead->next;
      mem_free(dead);
    } else {
      p = &(*p)->next;
    }
  }
}
