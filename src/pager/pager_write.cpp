// Making pages writable, the statement journal, spilling and writing
// dirty pages to the database file.
//
// Write-ahead rule: a page within the original database size is copied to
// the rollback journal before it is first marked dirty, and no dirty page
// reaches the database file before the journal holding its original is
// synced (PGF_NEED_SYNC marks pages still waiting for that sync).  Pages
// beyond the original size have no original, but they too wait for the
// sync: the synced journal header records the size to truncate back to.
//
// Statement journal layout (no header, no checksum; P = page size):
//
//   record i at offset i * (P + 4): [page number: 4][content: P]
#include <cstring>

#include "core/mem.h"
#include "pager/pager_internal.h"

void pager_stamp_change_counter(Pager* p, PageRef* page1) {
  (void)p;
  auto* d = static_cast<uint8_t*>(page1->data);
  uint32_t counter = get4(d + 24) + 1;
  put4(d + 24, counter);
  put4(d + 92, counter);
  put4(d + 96, PAGER_LIBRARY_VERSION);
}

bool subjournal_needed(const Pager* p, const PageRef* page) {
  for (int i = 0; i < p->n_savepoint; i++) {
    const PagerSavepoint* sp = &p->savepoints[i];
    if (page->pgno <= sp->orig_size && !bitvec_test(sp->in_savepoint, page->pgno)) return true;
  }
  return false;
}

namespace {

ResultCode open_subjournal(Pager* p) {
  if (file_is_open(p->sjfd)) return VEXLOR_OK;
  if (p->journal_mode == JOURNAL_MEMORY || p->subjournal_in_memory || p->mem_db || p->vfs == nullptr) {
    mem_journal_open(p->sjfd);
    return VEXLOR_OK;
  }
  return p->vfs->xOpenFile(p->vfs, nullptr, p->sjfd,
                           OPEN_SUBJOURNAL | OPEN_READWRITE | OPEN_CREATE | OPEN_EXCLUSIVE |
                               OPEN_DELETE_ON_CLOSE,
                           nullptr);
}

}  // namespace

ResultCode subjournal_page(PageRef* page) {
  Pager* p = page->pager;
  ResultCode rc = VEXLOR_OK;
  if (p->journal_mode != JOURNAL_OFF) {
    rc = open_subjournal(p);
    if (rc != VEXLOR_OK) return rc;
    const void* data = pager_original_content(p, page, &rc);
    if (rc != VEXLOR_OK) return rc;
    int64_t offset = int64_t(p->n_sub_rec) * (p->page_size + 4);
    uint8_t num[4];
    put4(num, page->pgno);
    rc = p->sjfd->methods->xWriteAt(p->sjfd, num, 4, offset);
    if (rc == VEXLOR_OK) rc = p->sjfd->methods->xWriteAt(p->sjfd, data, p->page_size, offset + 4);
    if (rc != VEXLOR_OK) return rc;
  }
  p->n_sub_rec++;
  for (int i = 0; i < p->n_savepoint; i++) {
    PagerSavepoint* sp = &p->savepoints[i];
    if (page->pgno <= sp->orig_size) {
      ResultCode r = bitvec_set(sp->in_savepoint, page->pgno);
      if (r != VEXLOR_OK) rc = r;
    }
  }
  return rc;
}

namespace {

ResultCode write_one(PageRef* page) {
  Pager* p = page->pager;
  ResultCode rc = VEXLOR_OK;
  if (p->state == PAGER_WRITER_LOCKED) {
    rc = journal_open(p);
    if (rc != VEXLOR_OK) return rc;
  }
  if (journal_is_open(p) && !bitvec_test(p->in_journal, page->pgno)) {
    if (page->pgno <= p->db_orig_size) {
      // Journal first: a page must never be dirty without its original
      // saved, or a later write would skip the journal.
      rc = journal_write_page(p, page);
      if (rc != VEXLOR_OK) return rc;
    } else if (p->state != PAGER_WRITER_DBMOD) {
      page->flags |= PGF_NEED_SYNC;
    }
  }
  pcache_make_dirty(page);
  if (p->n_savepoint > 0 && subjournal_needed(p, page)) {
    rc = subjournal_page(page);
    if (rc != VEXLOR_OK) return rc;
  }
  // Both journals now hold what the file had; from here on the cached
  // content is the page's own.
  page->flags &= uint16_t(~PGF_NEED_READ);
  if (p->db_size < page->pgno) p->db_size = page->pgno;
  return VEXLOR_OK;
}

// Journals every page of the sector holding `page` together, so that a
// torn sector write at a crash can be undone whole.
ResultCode write_sector(PageRef* page) {
  Pager* p = page->pager;
  uint32_t per = p->sector_size / uint32_t(p->page_size);
  uint32_t first = ((page->pgno - 1) & ~(per - 1)) + 1;
  uint32_t size = p->db_size > page->pgno ? p->db_size : page->pgno;
  uint32_t last = first + per - 1;
  if (last > size) last = size;
  p->do_not_spill |= SPILLFLAG_NOSYNC;
  ResultCode rc = VEXLOR_OK;
  bool need_sync = false;
  for (uint32_t n = first; n <= last && rc == VEXLOR_OK; n++) {
    if (n == pending_page(p)) continue;
    if (n == page->pgno || !bitvec_test(p->in_journal, n)) {
      PageRef* q = nullptr;
      rc = pager_get(p, n, &q, 0);
      if (rc == VEXLOR_OK) {
        rc = write_one(q);
        if (q->flags & PGF_NEED_SYNC) need_sync = true;
        pager_unref(q);
      }
    } else if (PageRef* q = pager_lookup(p, n)) {
      if (q->flags & PGF_NEED_SYNC) need_sync = true;
      pager_unref(q);
    }
  }
  if (rc == VEXLOR_OK && need_sync) {
    for (uint32_t n = first; n <= last; n++) {
      if (PageRef* q = pager_lookup(p, n)) {
        q->flags |= PGF_NEED_SYNC;
        pager_unref(q);
      }
    }
  }
  p->do_not_spill &= uint8_t(~SPILLFLAG_NOSYNC);
  return rc;
}

}  // namespace

ResultCode pager_write(PageRef* page) {
  Pager* p = page->pager;
  if (p->state == PAGER_ERROR) return p->err_code;
  if (p->read_only) return VEXLOR_READONLY;
  if (p->state < PAGER_WRITER_LOCKED) return VEXLOR_MISUSE_BKPT;
  if ((page->flags & PGF_DIRTY) && p->db_size >= page->pgno &&
      (p->n_savepoint == 0 || !subjournal_needed(p, page))) {
    return VEXLOR_OK;
  }
  if (p->sector_size > uint32_t(p->page_size) && !p->temp_file) return write_sector(page);
  return write_one(page);
}

void pager_dont_write(PageRef* page) {
  Pager* p = page->pager;
  if ((page->flags & PGF_DIRTY) && p->n_savepoint == 0) page->flags |= PGF_DONT_WRITE;
}

void pager_truncate_image(Pager* p, uint32_t n) { p->db_size = n; }

ResultCode pager_open_temp_db_file(Pager* p) {
  int flags = (p->vfs_flags & 0x87f7f) | OPEN_READWRITE | OPEN_CREATE | OPEN_EXCLUSIVE |
              OPEN_DELETE_ON_CLOSE;
  return p->vfs->xOpenFile(p->vfs, nullptr, p->fd, flags, nullptr);
}

namespace {

constexpr int kSpillBatch = 32;

}  // namespace

ResultCode pager_write_list(Pager* p, PageRef* list) {
  ResultCode rc = VEXLOR_OK;
  if (!file_is_open(p->fd)) {
    rc = pager_open_temp_db_file(p);
    if (rc != VEXLOR_OK) return rc;
  }
  if (list && p->db_size > p->db_hint_size && (list->sorted_next || list->pgno > p->db_hint_size)) {
    int64_t bytes = int64_t(p->db_size) * p->page_size;
    (void)p->fd->methods->xControl(p->fd, CtlSizeHint, &bytes);
    p->db_hint_size = p->db_size;
  }
  PageRef* q = list;
  while (q && rc == VEXLOR_OK) {
    if (q->pgno > p->db_size || (q->flags & PGF_DONT_WRITE)) {
      q = q->sorted_next;
      continue;
    }
    // A run of consecutive page numbers goes out in one write through the
    // staging buffer (one system call instead of one per page).
    PageRef* end = q->sorted_next;
    int run = 1;
    const int run_limit = p->write_run ? kPagerWriteRunBytes / p->page_size : 1;
    while (end && run < run_limit && end->pgno == q->pgno + uint32_t(run) &&
           end->pgno <= p->db_size && !(end->flags & PGF_DONT_WRITE)) {
      end = end->sorted_next;
      run++;
    }
    int64_t offset = int64_t(q->pgno - 1) * p->page_size;
    if (run == 1) {
      rc = p->fd->methods->xWriteAt(p->fd, q->data, p->page_size, offset);
    } else {
      uint8_t* dst = p->write_run;
      for (PageRef* r = q; r != end; r = r->sorted_next, dst += p->page_size) {
        memcpy(dst, r->data, size_t(p->page_size));
      }
      rc = p->fd->methods->xWriteAt(p->fd, p->write_run, run * p->page_size, offset);
    }
    if (rc != VEXLOR_OK) break;
    for (PageRef* r = q; r != end; r = r->sorted_next) {
      if (r->pgno == 1) memcpy(p->db_file_vers, static_cast<uint8_t*>(r->data) + 24, 16);
      if (r->pgno > p->db_file_size) p->db_file_size = r->pgno;
      p->stat[PAGER_STAT_WRITE]++;
      for (PagerBackupLink* b = p->backups; b; b = b->next) {
        if (b->xPageWritten) b->xPageWritten(b->arg, r->pgno, r->data);
      }
    }
    q = end;
  }
  return rc;
}

ResultCode pager_spill(void* arg, PageRef* page) {
  auto* p = static_cast<Pager*>(arg);
  if (p->err_code != VEXLOR_OK || p->state == PAGER_ERROR) return VEXLOR_OK;
  if (p->do_not_spill & (SPILLFLAG_OFF | SPILLFLAG_ROLLBACK)) return VEXLOR_OK;
  if ((p->do_not_spill & SPILLFLAG_NOSYNC) && (page->flags & PGF_NEED_SYNC)) return VEXLOR_OK;
  page->sorted_next = nullptr;
  ResultCode rc = VEXLOR_OK;
  if ((page->flags & PGF_NEED_SYNC) || p->state == PAGER_WRITER_CACHEMOD) {
    rc = journal_sync(p, true);
  }
  if (rc == VEXLOR_OK && page->pgno > p->db_size && subjournal_needed(p, page)) {
    rc = subjournal_page(page);
  }
  // The victim is the coldest dirty page; the ones dirtied just after it
  // would be the next victims.  Those that may be written now (no
  // reference, journal synced, inside the image) go with it, in page
  // order, so that a run of them costs one write.
  PageRef* list = page;
  if (rc == VEXLOR_OK) {
    int n = 1;
    for (PageRef* q = page->dirty_prev; q && n < kSpillBatch; q = q->dirty_prev) {
      if (q->refs != 0 || (q->flags & (PGF_NEED_SYNC | PGF_DONT_WRITE)) || q->pgno > p->db_size) {
        continue;
      }
      PageRef** at = &list;
      while (*at && (*at)->pgno < q->pgno) at = &(*at)->sorted_next;
      q->sorted_next = *at;
      *at = q;
      n++;
    }
    rc = pager_write_list(p, list);
  }
  if (rc == VEXLOR_OK) {
    for (PageRef* q = list; q;) {
      PageRef* next = q->sorted_next;
      pcache_make_clean_spilled(q);
      q = next;
    }
  }
  return pager_error(p, rc);
}

ResultCode pager_move_page(Pager* p, PageRef* page, uint32_t new_pgno, bool is_commit) {
  if (p->state == PAGER_ERROR) return p->err_code;
  ResultCode rc = VEXLOR_OK;
  if (p->mem_db) {
    rc = pager_write(page);
    if (rc != VEXLOR_OK) return rc;
  }
  if ((page->flags & PGF_DIRTY) && subjournal_needed(p, page)) {
    rc = subjournal_page(page);
    if (rc != VEXLOR_OK) return rc;
  }
  uint32_t need_sync_pgno = 0;
  if ((page->flags & PGF_NEED_SYNC) && !is_commit) need_sync_pgno = page->pgno;
  page->flags &= uint16_t(~PGF_NEED_SYNC);
  PageRef* parked = nullptr;
  if (PageRef* old = pager_lookup(p, new_pgno)) {
    page->flags |= old->flags & PGF_NEED_SYNC;
    if (p->mem_db) {
      parked = old;
      pcache_move(old, p->db_size + 1);
    } else {
      pcache_drop(old);
    }
  }
  uint32_t orig = page->pgno;
  pcache_move(page, new_pgno);
  pcache_make_dirty(page);
  if (parked) {
    pcache_move(parked, orig);
    pager_unref(parked);
  }
  if (need_sync_pgno) {
    PageRef* q = nullptr;
    rc = pager_get(p, need_sync_pgno, &q, 0);
    if (rc != VEXLOR_OK) {
      if (need_sync_pgno <= p->db_orig_size) bitvec_clear(p->in_journal, need_sync_pgno, p->tmp_space);
      return rc;
    }
    q->flags |= PGF_NEED_SYNC;
    pcache_make_dirty(q);
    pager_unref(q);
  }
  return VEXLOR_OK;
}
