// Locking, read transactions, hot-journal recovery on the way in, and the
// unlock/reset/error paths on the way out.
//
// Lock protocol on the database file (levels of os/vfs.h):
//   none -> shared        start of every read transaction
//   shared -> reserved    begin of a write transaction (one writer)
//   reserved -> exclusive before the first database page is overwritten
//   shared -> exclusive   hot-journal recovery, never through reserved, so
//                         no other reader can conclude the file is safe
// A lock is lowered to shared when a write transaction ends and to none
// when the pager is idle, except in exclusive locking mode.  A failed
// unlock in the error state leaves the lock "unknown" (5): the next raise
// always calls the vfs.
#include <cstring>

#include "core/mem.h"
#include "pager/pager_internal.h"

ResultCode pager_raise_lock(Pager* p, int level) {
  if (p->lock < level || p->lock == LOCK_UNKNOWN) {
    ResultCode rc = VEXLOR_OK;
    if (!p->no_lock && file_is_open(p->fd)) rc = p->fd->methods->xRaiseLock(p->fd, level);
    if (rc != VEXLOR_OK) return rc;
    if (p->lock != LOCK_UNKNOWN || level == LOCK_EXCLUSIVE) p->lock = uint8_t(level);
  }
  return VEXLOR_OK;
}

ResultCode pager_lower_lock(Pager* p, int level) {
  ResultCode rc = VEXLOR_OK;
  if (!p->no_lock && file_is_open(p->fd)) rc = p->fd->methods->xLowerLock(p->fd, level);
  if (p->lock != LOCK_UNKNOWN) p->lock = uint8_t(level);
  return rc;
}

ResultCode pager_wait_for_lock(Pager* p, int level) {
  for (;;) {
    ResultCode rc = pager_raise_lock(p, level);
    if (rc != VEXLOR_BUSY || p->busy_handler == nullptr || !p->busy_handler(p->busy_arg)) return rc;
  }
}

ResultCode pager_error(Pager* p, ResultCode rc) {
  if (is_disk_error(rc)) {
    p->err_code = rc;
    p->state = PAGER_ERROR;
  }
  return rc;
}

void pager_reset(Pager* p) {
  p->data_version++;
  for (PagerBackupLink* b = p->backups; b; b = b->next) {
    if (b->xRestart) b->xRestart(b->arg);
  }
  pcache_clear(&p->pcache);
}

void pager_unlock(Pager* p) {
  pager_release_all_savepoints(p);
  bitvec_destroy(p->in_journal);
  p->in_journal = nullptr;
  // In the error state the cache and the file may disagree: give up the
  // locks even in exclusive mode so that the next read transaction goes
  // through hot-journal detection and restores the file.
  bool was_error = p->state == PAGER_ERROR;
  bool full = !p->exclusive_mode || (was_error && !p->temp_file);
  if (full) {
    if (file_is_open(p->jfd)) {
      bool keep_open = (p->fd->methods &&
                        (p->fd->methods->xDeviceFlags(p->fd) & DevUndeletableWhenOpen)) &&
                       (p->journal_mode == JOURNAL_PERSIST || p->journal_mode == JOURNAL_TRUNCATE) &&
                       !mem_journal_is(p->jfd);
      if (!keep_open) (void)close_os_file(p->jfd);
    }
    ResultCode rc = pager_lower_lock(p, LOCK_NONE);
    if (rc != VEXLOR_OK && was_error) p->lock = LOCK_UNKNOWN;
    if (!p->temp_file) p->state = PAGER_OPEN;
  }
  if (was_error) {
    pager_reset(p);
    p->change_counter_done = p->temp_file;
    p->state = p->temp_file ? PAGER_READER : PAGER_OPEN;
    p->err_code = VEXLOR_OK;
  }
  p->journal_off = 0;
  p->journal_hdr = 0;
  p->set_master = false;
}

void pager_unlock_if_unused(Pager* p) {
  if (pcache_referenced(&p->pcache) != 0) return;
  if (p->do_not_spill & SPILLFLAG_ROLLBACK) return;  // inside a playback
  if (p->state != PAGER_ERROR && p->state != PAGER_OPEN) {
    if (p->state >= PAGER_WRITER_LOCKED) {
      (void)pager_rollback(p);
    } else if (!p->exclusive_mode) {
      (void)pager_end_transaction(p, false, false);
    }
  }
  if (!p->exclusive_mode || p->state == PAGER_ERROR) pager_unlock(p);
}

void pager_set_sector_size(Pager* p) {
  if (p->temp_file || !file_is_open(p->fd) ||
      (p->fd->methods->xDeviceFlags(p->fd) & DevPowersafeOverwrite)) {
    p->sector_size = 512;
    return;
  }
  int s = p->fd->methods->xSectorBytes ? p->fd->methods->xSectorBytes(p->fd) : 4096;
  if (s < 32) s = 512;
  if (s > 65536) s = 65536;
  p->sector_size = uint32_t(s);
}

namespace {

// Pages of a database file of `bytes` bytes (a partial last page counts);
// raises the largest page number seen.
uint32_t pages_of_size(Pager* p, int64_t bytes) {
  int64_t pages = (bytes + p->page_size - 1) / p->page_size;
  if (pages > PAGER_MAX_PGNO) pages = PAGER_MAX_PGNO;
  if (uint32_t(pages) > p->max_pgno) p->max_pgno = uint32_t(pages);
  return uint32_t(pages);
}

}  // namespace

ResultCode pager_read_file_size(Pager* p, uint32_t* out) {
  *out = 0;
  if (!file_is_open(p->fd)) return VEXLOR_OK;
  int64_t bytes = 0;
  ResultCode rc = p->fd->methods->xGetSize(p->fd, &bytes);
  if (rc != VEXLOR_OK) return rc;
  *out = pages_of_size(p, bytes);
  return VEXLOR_OK;
}

namespace {

// Recovery of a hot journal found by pager_shared_lock.  Holds the
// exclusive lock on return only when the pager is left in a write state
// (never); on success the lock is shared again.
ResultCode recover_hot_journal(Pager* p) {
  if (p->read_only) return VEXLOR_READONLY_HOT_JOURNAL;
  ResultCode rc = pager_raise_lock(p, LOCK_EXCLUSIVE);
  if (rc != VEXLOR_OK) return rc;
  if (!file_is_open(p->jfd)) {
    int exists = 0;
    rc = p->vfs->xProbe(p->vfs, p->journal_name, PROBE_EXISTS, &exists);
    if (rc != VEXLOR_OK) return rc;
    if (exists) {
      int out_flags = 0;
      rc = p->vfs->xOpenFile(p->vfs, p->journal_name, p->jfd, OPEN_READWRITE | OPEN_MAIN_JOURNAL,
                             &out_flags);
      if (rc == VEXLOR_OK && (out_flags & OPEN_READONLY)) {
        (void)close_os_file(p->jfd);
        rc = VEXLOR_CANTOPEN_BKPT;
      }
      if (rc != VEXLOR_OK) return rc;
    }
  }
  if (!file_is_open(p->jfd)) {
    // Another process finished the recovery meanwhile.
    return pager_lower_lock(p, LOCK_SHARED);
  }
  if (!p->no_sync) {
    rc = p->jfd->methods->xFlush(p->jfd, p->sync_flags);
    if (rc != VEXLOR_OK) return rc;
  }
  int64_t size = 0;
  rc = p->jfd->methods->xGetSize(p->jfd, &size);
  if (rc != VEXLOR_OK) return rc;
  p->journal_hdr = size;
  p->state = PAGER_OPEN;
  rc = journal_playback(p, true);
  p->state = PAGER_OPEN;
  return rc;
}

}  // namespace

ResultCode pager_shared_lock(Pager* p) {
  if (p->state == PAGER_ERROR) return p->err_code;
  // With pages referenced a read transaction is already running.
  if (pcache_referenced(&p->pcache) != 0) return p->state == PAGER_OPEN ? VEXLOR_MISUSE_BKPT : VEXLOR_OK;
  ResultCode rc = VEXLOR_OK;
  if (!pager_use_wal(p) && p->state == PAGER_OPEN) {
    rc = pager_wait_for_lock(p, LOCK_SHARED);
    if (rc != VEXLOR_OK) goto failed;
    if (p->lock <= LOCK_SHARED) {
      bool hot = false;
      rc = journal_has_hot(p, &hot);
      if (rc != VEXLOR_OK) goto failed;
      if (hot) {
        rc = recover_hot_journal(p);
        if (rc != VEXLOR_OK) {
          (void)pager_error(p, rc);
          goto failed;
        }
      }
    }
    // The size read for the change-counter check is still the file's size
    // below: no other connection can write the file while this shared
    // lock is held, so it is asked for once.
    bool sized = false;
    if (p->has_been_used && !p->temp_file) {
      uint8_t vers[16];
      memset(vers, 0, sizeof(vers));
      int64_t bytes = 0;
      rc = p->fd->methods->xGetSize(p->fd, &bytes);
      if (rc != VEXLOR_OK) goto failed;
      if (bytes > 24) {
        rc = p->fd->methods->xReadAt(p->fd, vers, 16, 24);
        if (rc == VEXLOR_IO_ERROR_PARTIAL_READ) rc = VEXLOR_OK;
        if (rc != VEXLOR_OK) goto failed;
      }
      if (memcmp(vers, p->db_file_vers, 16) != 0) pager_reset(p);
      p->db_size = pages_of_size(p, bytes);
      sized = true;
    }
    // The log is not built: a database left in wal mode reads as delete.
    if (p->journal_mode == JOURNAL_WAL) p->journal_mode = JOURNAL_DELETE;
    p->has_been_used = true;
    if (!sized) {
      rc = pager_read_file_size(p, &p->db_size);
      if (rc != VEXLOR_OK) goto failed;
    }
  }

failed:
  if (rc != VEXLOR_OK) {
    pager_unlock(p);
    return rc;
  }
  if (p->state == PAGER_OPEN) p->state = PAGER_READER;
  return VEXLOR_OK;
}
