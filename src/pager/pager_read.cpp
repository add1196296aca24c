// Reading pages: get, lookup, ref and unref.
//
// Page n lives at byte (n - 1) * page size of the database file.  A read
// past the end of the file gives zeros.  The page holding the pending
// byte (the lock bytes) is never handed out.
#include <cstring>

#include "pager/pager_internal.h"

ResultCode pager_read_page(Pager* p, PageRef* page) {
  int64_t offset = int64_t(page->pgno - 1) * p->page_size;
  ResultCode rc = p->fd->methods->xReadAt(p->fd, page->data, p->page_size, offset);
  if (rc == VEXLOR_IO_ERROR_PARTIAL_READ) rc = VEXLOR_OK;
  if (page->pgno == 1) {
    if (rc == VEXLOR_OK) memcpy(p->db_file_vers, static_cast<uint8_t*>(page->data) + 24, 16);
    else memset(p->db_file_vers, 0xff, 16);
  }
  return rc;
}

ResultCode pager_get(Pager* p, uint32_t n, PageRef** out, int flags) {
  *out = nullptr;
  if (n == 0 || n > PAGER_MAX_PGNO || n == pending_page(p)) return VEXLOR_CORRUPT_BKPT;
  if (p->state == PAGER_ERROR) return p->err_code;
  if (p->state == PAGER_OPEN) return VEXLOR_MISUSE_BKPT;

  ResultCode rc = VEXLOR_OK;
  PageHandle* h = pcache_fetch(&p->pcache, n, 3);
  if (h == nullptr) {
    rc = pcache_fetch_stress(&p->pcache, n, &h);
    if (rc == VEXLOR_OK && h == nullptr) rc = VEXLOR_NO_MEMORY;
    if (rc != VEXLOR_OK) {
      pager_unlock_if_unused(p);
      return rc;
    }
  }
  PageRef* page = pcache_finish_fetch(&p->pcache, n, h);
  if (page->pager != nullptr) {
    if ((page->flags & PGF_NEED_READ) && !(page->flags & PGF_DIRTY) && n <= p->db_size &&
        !(flags & PAGER_GET_NOCONTENT)) {
      // Zero-filled while past a truncated image, back inside it now
      // (rolled back): its content is the file's.
      p->stat[PAGER_STAT_MISS]++;
      rc = pager_read_page(p, page);
      if (rc != VEXLOR_OK) goto fail;
      page->flags &= uint16_t(~PGF_NEED_READ);
    } else if (!(flags & PAGER_GET_NOCONTENT)) {
      p->stat[PAGER_STAT_HIT]++;
    }
    *out = page;
    return VEXLOR_OK;
  }
  page->pager = p;
  if (p->mem_db || n > p->db_size || (flags & PAGER_GET_NOCONTENT) || !file_is_open(p->fd)) {
    if (n > p->max_pgno) {
      rc = VEXLOR_FULL;
      goto fail;
    }
    if (flags & PAGER_GET_NOCONTENT) {
      // The caller overwrites the page whole: its old content need not
      // be journalled.  Failing to record that only costs a journal write.
      if (n <= p->db_orig_size) (void)bitvec_set(p->in_journal, n);
      for (int i = 0; i < p->n_savepoint; i++) (void)bitvec_set(p->savepoints[i].in_savepoint, n);
    }
    memset(page->data, 0, size_t(p->page_size));
    // Past a truncated image but within the original file: the image says
    // zeros, but the file still holds the page's original, which is what
    // the journals must save (see pager_original_content).
    if (!(flags & PAGER_GET_NOCONTENT) && !p->mem_db && n <= p->db_orig_size &&
        p->state >= PAGER_WRITER_LOCKED && file_is_open(p->fd)) {
      page->flags |= PGF_NEED_READ;
    }
  } else {
    p->stat[PAGER_STAT_MISS]++;
    rc = pager_read_page(p, page);
    if (rc != VEXLOR_OK) goto fail;
  }
  *out = page;
  return VEXLOR_OK;

fail:
  pcache_drop(page);
  pager_unlock_if_unused(p);
  return rc;
}

const void* pager_original_content(Pager* p, PageRef* page, ResultCode* rc) {
  *rc = VEXLOR_OK;
  if (!(page->flags & PGF_NEED_READ)) return page->data;
  int64_t offset = int64_t(page->pgno - 1) * p->page_size;
  *rc = p->fd->methods->xReadAt(p->fd, p->tmp_space, p->page_size, offset);
  if (*rc == VEXLOR_IO_ERROR_PARTIAL_READ) *rc = VEXLOR_OK;
  return p->tmp_space;
}

PageRef* pager_lookup(Pager* p, uint32_t n) {
  if (n == 0 || p->pcache.store == nullptr) return nullptr;
  PageHandle* h = pcache_fetch(&p->pcache, n, 0);
  if (h == nullptr) return nullptr;
  auto* ref = static_cast<PageRef*>(h->extra);
  bool stale = ref->handle != nullptr && (ref->flags & PGF_NEED_READ) && !(ref->flags & PGF_DIRTY) &&
               n <= p->db_size;
  if (ref->handle == nullptr || ref->pager == nullptr || stale) {
    pcache_abandon_fetch(&p->pcache, h);
    return nullptr;
  }
  return pcache_finish_fetch(&p->pcache, n, h);
}

void pager_ref(PageRef* page) { pcache_ref(page); }

void pager_unref(PageRef* page) {
  if (page == nullptr) return;
  Pager* p = page->pager;
  pcache_release(page);
  pager_unlock_if_unused(p);
}
