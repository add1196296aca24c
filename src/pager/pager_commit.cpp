// Write transactions: begin, the two commit phases, rollback, savepoints
// and the multi-file commit through a master journal.
//
// Commit order (rollback journal modes):
//   1. stamp the change counter on page 1 (once per transaction)
//   2. append the master journal pointer (multi-file commits)
//   3. sync the journal: from here on it can undo anything
//   4. write the dirty pages in page-number order, grow the file
//   5. sync the database file
//   6. finalize the journal (delete, truncate, zero the header): the
//      commit point of a single-file transaction
// A crash before 6 leaves a hot journal that restores the old state; a
// crash after it leaves the new state.  Any I/O error on this path
// leaves the pager in the error state: nothing is retried.
#include <cstdio>
#include <cstring>

#include "core/mem.h"
#include "core/random.h"
#include "pager/pager_internal.h"

// Savepoints live no longer than the write transaction, so pager_end_transaction runs this for
// commit and rollback alike. Only an in-memory subjournal is closed; one backed by a file stays
// open. Resetting n_sub_rec makes the next savepoint count its subjournal records from zero.
void pager_release_all_savepoints(Pager* p) {
  for (int i = 0; i < p->n_savepoint; i++) bitvec_destroy(p->savepoints[i].in_savepoint);
  if (file_is_open(p->sjfd) && mem_journal_is(p->sjfd)) (void)close_os_file(p->sjfd);
  mem_free(p->savepoints);
  p->savepoints = nullptr;
  p->n_savepoint = 0;
  p->n_sub_rec = 0;
}

// Hands the master name (or null) to the file through CtlSync before flushing. A file that doesn't
// know the control answers VEXLOR_UNKNOWN_OP, which counts as success. With no_sync the control
// still runs and only the flush is skipped.
ResultCode pager_sync_database(Pager* p, const char* master) {
  if (!file_is_open(p->fd)) return VEXLOR_OK;
  ResultCode rc = p->fd->methods->xControl(p->fd, CtlSync, const_cast<char*>(master));
  if (rc == VEXLOR_UNKNOWN_OP) rc = VEXLOR_OK;
  if (rc == VEXLOR_OK && !p->no_sync) rc = p->fd->methods->xFlush(p->fd, p->sync_flags);
  return rc;
}

// Shared ending of commit and rollback. A failed step doesn't stop the later ones: the cache is
// still cleaned, the lock lowered and the state reset, and the first failure is returned, with the
// journal's result ahead of the rest. Callers must save what they need from the state beforehand,
// because it is PAGER_READER afterwards.
ResultCode pager_end_transaction(Pager* p, bool master_set, bool commit) {
  if (p->state < PAGER_WRITER_LOCKED && p->lock < LOCK_RESERVED) return VEXLOR_OK;
  pager_release_all_savepoints(p);
  ResultCode rc = journal_finalize(p, master_set, commit);
  bitvec_destroy(p->in_journal);
  p->in_journal = nullptr;
  p->n_rec = 0;
  pcache_clean_all(&p->pcache);
  // Pages past the end of the image must not be found in the cache later. With db_size 10, pages
  // 11 and up are dropped.
  pcache_truncate(&p->pcache, p->db_size);
  ResultCode rc2 = VEXLOR_OK;
  // A shrunken image cuts the file here, after the journal was finalized and before the lock is
  // lowered below. Going from 12 to 10 pages of 4096 bytes sets the file to 40960 bytes.
  if (commit && !pager_use_wal(p) && file_is_open(p->fd) && p->db_size < p->db_file_size) {
    rc2 = p->fd->methods->xSetSize(p->fd, int64_t(p->db_size) * p->page_size);
    if (rc2 == VEXLOR_OK) p->db_file_size = p->db_size;
  }
  if (rc == VEXLOR_OK && rc2 == VEXLOR_OK && commit && file_is_open(p->fd)) {
    ResultCode r = p->fd->methods->xControl(p->fd, CtlCommitPhaseTwo, nullptr);
    if (r != VEXLOR_UNKNOWN_OP && r != VEXLOR_OK) rc2 = r;
  }
  if (!p->exclusive_mode) {
    ResultCode r = pager_lower_lock(p, LOCK_SHARED);
    if (rc2 == VEXLOR_OK) rc2 = r;
  }
  p->state = PAGER_READER;
  p->set_master = false;
  // Temporary files start out marked as done, so bump_change_counter leaves their page 1 alone.
  p->change_counter_done = p->temp_file;
  return rc != VEXLOR_OK ? rc : rc2;
}

ResultCode pager_begin(Pager* p, bool exclusive, bool subjournal_in_memory) {
  if (p->state == PAGER_ERROR) return p->err_code;
  p->subjournal_in_memory = subjournal_in_memory;
  // A nested begin on an open write transaction changes just the subjournal setting; it doesn't
  // raise the lock even when exclusive is asked for.
  if (p->state >= PAGER_WRITER_LOCKED) return VEXLOR_OK;
  if (p->state != PAGER_READER) return VEXLOR_MISUSE_BKPT;
  if (p->read_only) return VEXLOR_READONLY;
  ResultCode rc = pager_raise_lock(p, LOCK_RESERVED);
  if (rc == VEXLOR_OK && exclusive) {
    rc = pager_wait_for_lock(p, LOCK_EXCLUSIVE);
    // Gives the reserved lock back, so that a failed begin leaves the pager a plain reader. In
    // exclusive mode locks are kept between transactions and stay as they are.
    if (rc != VEXLOR_OK && !p->exclusive_mode) (void)pager_lower_lock(p, LOCK_SHARED);
  }
  if (rc != VEXLOR_OK) return rc;
  p->state = PAGER_WRITER_LOCKED;
  p->db_hint_size = p->db_size;
  p->db_orig_size = p->db_size;
  // Phase one and pager_end_transaction compare db_size with this value to decide whether the file
  // has to grow or shrink.
  p->db_file_size = p->db_size;
  p->journal_off = 0;
  return VEXLOR_OK;
}

ResultCode pager_exclusive_lock(Pager* p) {
  if (p->state == PAGER_ERROR) return p->err_code;
  if (p->state < PAGER_WRITER_LOCKED) return VEXLOR_OK;
  return pager_wait_for_lock(p, LOCK_EXCLUSIVE);
}

ResultCode pager_sync(Pager* p, const char* master) {
  if (p->state == PAGER_ERROR) return p->err_code;
  // Returns before CtlSync is sent, unlike pager_sync_database, which skips the flush alone.
  if (p->no_sync) return VEXLOR_OK;
  return pager_error(p, pager_sync_database(p, master));
}

namespace {

ResultCode bump_change_counter(Pager* p) {
  // An empty image has no page 1 to stamp.
  if (p->change_counter_done || p->db_size == 0) return VEXLOR_OK;
  PageRef* pg1 = nullptr;
  ResultCode rc = pager_get(p, 1, &pg1, 0);
  if (rc != VEXLOR_OK) return rc;
  // Page 1 must be journaled before it is stamped, so that a rollback also restores the old
  // counter. This is why the bump comes before the journal sync in phase one.
  rc = pager_write(pg1);
  if (rc == VEXLOR_OK) {
    pager_stamp_change_counter(p, pg1);
    p->change_counter_done = true;
  }
  // Released straight to the cache: pager_unref on the pager's last reference would roll back the
  // write transaction being committed.
  pcache_release(pg1);
  return rc;
}

}  // namespace

ResultCode pager_commit_phase_one(Pager* p, const char* master, bool no_sync) {
  if (p->state == PAGER_ERROR) return p->err_code;
  // A transaction that holds its lock but has changed no page has nothing to write.
  if (p->state < PAGER_WRITER_CACHEMOD) return VEXLOR_OK;
  if (p->mem_db) {
    for (PagerBackupLink* b = p->backups; b; b = b->next) {
      if (b->xRestart) b->xRestart(b->arg);
    }
    return VEXLOR_OK;
  }
  ResultCode rc = bump_change_counter(p);
  if (rc == VEXLOR_OK) rc = journal_write_master(p, master);
  if (rc == VEXLOR_OK) rc = journal_sync(p, false);
  if (rc == VEXLOR_OK) rc = pager_write_list(p, pcache_dirty_list(&p->pcache));
  if (rc == VEXLOR_OK) {
    pcache_clean_all(&p->pcache);
    if (p->db_size > p->db_file_size && file_is_open(p->fd)) {
      // When the image ends exactly on the pending page, the file is grown to one page less, and
      // db_file_size records that shorter length.
      uint32_t n = p->db_size - (p->db_size == pending_page(p) ? 1 : 0);
      rc = p->fd->methods->xSetSize(p->fd, int64_t(n) * p->page_size);
      if (rc == VEXLOR_OK) p->db_file_size = n;
    }
  }
  if (rc == VEXLOR_OK && !no_sync) rc = pager_sync_database(p, master);
  if (rc != VEXLOR_OK) return pager_error(p, rc);
  p->state = PAGER_WRITER_FINISHED;
  return VEXLOR_OK;
}

ResultCode pager_commit_phase_two(Pager* p) {
  if (p->state == PAGER_ERROR) return p->err_code;
  if (p->state < PAGER_WRITER_LOCKED) return VEXLOR_OK;
  // Nothing was changed and exclusive mode keeps the lock, so there is neither a journal to
  // finalize nor a lock to lower.
  if (p->state == PAGER_WRITER_LOCKED && p->exclusive_mode && p->journal_mode == JOURNAL_PERSIST) {
    p->state = PAGER_READER;
    return VEXLOR_OK;
  }
  p->data_version++;
  return pager_error(p, pager_end_transaction(p, p->set_master, true));
}

ResultCode pager_rollback(Pager* p) {
  if (p->state == PAGER_ERROR) return p->err_code;
  if (p->state <= PAGER_READER) return VEXLOR_OK;
  ResultCode rc;
  if (!journal_is_open(p) || p->state == PAGER_WRITER_LOCKED) {
    // Read before pager_end_transaction, which sets the state back to PAGER_READER.
    bool changed = p->state > PAGER_WRITER_LOCKED;
    rc = pager_end_transaction(p, false, false);
    if (changed && !p->mem_db) {
      // Changes that no journal can undo: the cache must not be trusted.
      p->err_code = VEXLOR_ABORT;
      p->state = PAGER_ERROR;
      return rc != VEXLOR_OK ? rc : VEXLOR_ABORT;
    }
    return rc;
  }
  // Keeps the cache from spilling pages to the file while playback is restoring them.
  p->do_not_spill |= SPILLFLAG_ROLLBACK;
  rc = journal_playback(p, false);
  p->do_not_spill &= uint8_t(~SPILLFLAG_ROLLBACK);
  if (rc != VEXLOR_OK && !is_disk_error(rc)) {
    // A playback cut short (out of memory) leaves the cache half
    // restored: only the file and its journal, read afresh once the
    // pager is unlocked, can be trusted now.
    p->err_code = rc;
    p->state = PAGER_ERROR;
    return rc;
  }
  return pager_error(p, rc);
}

// ---- Savepoints ----

ResultCode pager_open_savepoints(Pager* p, int n) {
  if (n <= p->n_savepoint) return VEXLOR_OK;
  auto* a = static_cast<PagerSavepoint*>(mem_realloc(p->savepoints, int64_t(n) * sizeof(PagerSavepoint)));
  if (a == nullptr) return VEXLOR_NO_MEMORY;
  p->savepoints = a;
  for (int i = p->n_savepoint; i < n; i++) {
    PagerSavepoint* sp = &a[i];
    memset(sp, 0, sizeof(*sp));
    // Marks where journal records written after this savepoint begin. If nothing has been
    // journaled yet, they will start after the header, one sector in: at offset 512 for 512-byte
    // sectors.
    sp->offset = (journal_is_open(p) && p->journal_off > 0) ? p->journal_off : p->sector_size;
    sp->orig_size = p->db_size;
    sp->sub_rec = uint32_t(p->n_sub_rec);
    sp->in_savepoint = bitvec_create(p->db_size);
    if (sp->in_savepoint == nullptr) return VEXLOR_NO_MEMORY;
    // Counted only once its bitvec exists, so the release code never meets a half-built entry. If
    // a later allocation fails, the savepoints made so far remain.
    p->n_savepoint = i + 1;
  }
  return VEXLOR_OK;
}

int pager_savepoint_count(const Pager* p) { return p->n_savepoint; }

ResultCode pager_savepoint(Pager* p, int op, int index) {
  if (p->state == PAGER_ERROR) return p->err_code;
  if (index >= p->n_savepoint) return VEXLOR_OK;
  // With savepoints 0, 1 and 2 open and index 1, a release keeps just 0, while a rollback keeps 0
  // and 1, since the target itself stays open. Index -1 keeps none either way.
  int keep = index + (op == SAVEPOINT_ROLLBACK ? 1 : 0);
  if (keep < 0) keep = 0;
  for (int i = keep; i < p->n_savepoint; i++) bitvec_destroy(p->savepoints[i].in_savepoint);
  p->n_savepoint = keep;
  ResultCode rc = VEXLOR_OK;
  if (op == SAVEPOINT_RELEASE) {
    // The records can go only when no savepoint is left, because an outer one may still need them
    // to roll back.
    if (keep == 0 && file_is_open(p->sjfd) && mem_journal_is(p->sjfd)) {
      rc = p->sjfd->methods->xSetSize(p->sjfd, 0);
      p->n_sub_rec = 0;
    }
  } else if (journal_is_open(p) || file_is_open(p->sjfd)) {
    // Null stands for undoing the whole transaction. Otherwise the entry is still valid, as keep
    // is index + 1 and its bitvec was not destroyed above.
    PagerSavepoint* sp = index >= 0 ? &p->savepoints[index] : nullptr;
    p->do_not_spill |= SPILLFLAG_ROLLBACK;
    rc = journal_playback_savepoint(p, sp);
    p->do_not_spill &= uint8_t(~SPILLFLAG_ROLLBACK);
    rc = pager_error(p, rc);
  }
  return rc;
}

// ---- Multi-file commit ----

namespace {

// True if the pager has a journal on disk that can carry a master pointer; one held in memory
// would not survive a crash.
bool has_journal_file(const Pager* p) {
  return !p->temp_file && !p->mem_db && p->journal_mode != JOURNAL_MEMORY &&
         p->journal_mode != JOURNAL_OFF && file_is_open(p->jfd) && !mem_journal_is(p->jfd);
}

// Builds "<main>-mjXXXXXX9XX" in `name` (size >= strlen(main) + 13) and
// creates the file exclusively.
ResultCode create_master(Vfs* vfs, const char* main_path, char* name, OsFile* f) {
  size_t base = strlen(main_path);
  memcpy(name, main_path, base);
  for (int tries = 1;; tries++) {
    uint32_t r = 0;
    random_bytes(4, &r);
    // The suffix is 3 + 6 + 1 + 2 = 12 characters plus the NUL, hence 13. For r = 0x12345678 it is
    // "-mj123456978".
    snprintf(name + base, 13, "-mj%06X9%02X", (r >> 8) & 0xffffff, r & 0xff);
    int exists = 0;
    ResultCode rc = vfs->xProbe(vfs, name, PROBE_EXISTS, &exists);
    if (rc != VEXLOR_OK) return rc;
    if (!exists) break;
    if (tries == 2) log_message(VEXLOR_FULL, "MJ collide: %s", name);
    // After 101 taken names in a row, the last one is removed and reused, so the loop ends.
    if (tries > 100) {
      log_message(VEXLOR_FULL, "MJ delete: %s", name);
      (void)vfs->xRemove(vfs, name, 0);
      break;
    }
  }
  // OPEN_EXCLUSIVE covers the gap between probe and open: a file created there by another process
  // makes the open fail instead of being shared.
  return vfs->xOpenFile(vfs, name, f,
                        OPEN_MASTER_JOURNAL | OPEN_EXCLUSIVE | OPEN_CREATE | OPEN_READWRITE, nullptr);
}

}  // namespace

ResultCode pager_commit_multi(Pager* const* pagers, int n, Vfs* vfs, const char* main_path) {
  int writers = 0;
  for (int i = 0; i < n; i++) {
    if (pagers[i]->state >= PAGER_WRITER_CACHEMOD && !pagers[i]->temp_file) writers++;
  }
  ResultCode rc = VEXLOR_OK;
  // With at most one writer, its own journal already makes the commit atomic.
  bool simple = writers <= 1 || main_path == nullptr || main_path[0] == 0;
  if (simple) {
    // Every pager must get through phase one before any journal is finalized, so a failure up to
    // then can still be rolled back everywhere.
    for (int i = 0; i < n && rc == VEXLOR_OK; i++) rc = pager_commit_phase_one(pagers[i], nullptr, false);
    for (int i = 0; i < n && rc == VEXLOR_OK; i++) rc = pager_commit_phase_two(pagers[i]);
    return rc;
  }

  size_t name_size = strlen(main_path) + 16;
  // One block holds the file record followed by the name. It is zeroed because the cleanup below
  // tests the record with file_is_open even if create_master failed before opening it.
  auto* mem = static_cast<char*>(mem_alloc_zero(int64_t(vfs->file_record_size) + int64_t(name_size)));
  if (mem == nullptr) return VEXLOR_NO_MEMORY;
  auto* mf = reinterpret_cast<OsFile*>(mem);
  char* name = mem + vfs->file_record_size;
  rc = create_master(vfs, main_path, name, mf);
  int64_t off = 0;
  bool all_no_sync = true;
  for (int i = 0; i < n && rc == VEXLOR_OK; i++) {
    Pager* p = pagers[i];
    if (p->state < PAGER_WRITER_CACHEMOD || !has_journal_file(p)) continue;
    if (!p->no_sync) all_no_sync = false;
    // The NUL is written too and separates the names: "a.db-journal" takes 13 bytes, so the next
    // name starts at offset 13.
    int len = int(strlen(p->journal_name)) + 1;
    rc = mf->methods->xWriteAt(mf, p->journal_name, len, off);
    off += len;
  }
  // The list must be on disk before phase one writes this name into a child journal, or a crash
  // could leave children pointing to an incomplete master. Sequential devices keep that order by
  // themselves.
  if (rc == VEXLOR_OK && !all_no_sync && !(mf->methods->xDeviceFlags(mf) & DevSequential)) {
    rc = mf->methods->xFlush(mf, SYNC_NORMAL);
  }
  if (rc != VEXLOR_OK) {
    bool opened = file_is_open(mf);
    (void)close_os_file(mf);
    // Removed only if this call opened it; otherwise the name may belong to someone else's file.
    if (opened) (void)vfs->xRemove(vfs, name, 0);
    mem_free(mem);
    return rc;
  }
  for (int i = 0; i < n && rc == VEXLOR_OK; i++) rc = pager_commit_phase_one(pagers[i], name, false);
  ResultCode rc_close = close_os_file(mf);
  if (rc == VEXLOR_OK) rc = rc_close;
  // Deleting the master journal is the commit point.
  if (rc == VEXLOR_OK) rc = vfs->xRemove(vfs, name, 1);
  if (rc == VEXLOR_OK) {
    // The commit is already decided, so an error while ending one pager is not returned and
    // doesn't keep the others from finishing.
    for (int i = 0; i < n; i++) (void)pager_commit_phase_two(pagers[i]);
  }
  mem_free(mem);
  return rc;
}
