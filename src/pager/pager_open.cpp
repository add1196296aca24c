// Opening and closing a pager, its settings and queries.
//
// One allocation holds the Pager (with its PageCache), the three OsFile
// records and the three names:
//
//   [Pager][db OsFile][journal OsFile][statement OsFile][path\0params\0\0]
//   [path-journal\0][path-wal\0]
#include <cstring>

#include "core/mem.h"
#include "pager/pager_internal.h"

namespace {

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16. pager_open applies it to each
// record so that the next one carved from the block stays aligned.
constexpr int round8(int n) { return (n + 7) & ~7; }

// Looks up a URI parameter in the key/value list that follows `path`.
const char* uri_param(const char* path, const char* key) {
  // The list is key, value, key, value, each ending in a zero byte, and an empty key closes it.
  // The path must therefore be followed by at least one empty string, even without parameters. The
  // first match wins, and the result points into the caller's list.
  const char* z = path + strlen(path) + 1;
  while (*z) {
    const char* value = z + strlen(z) + 1;
    if (strcmp(z, key) == 0) return value;
    z = value + strlen(value) + 1;
  }
  return nullptr;
}

bool uri_true(const char* v) {
  return v && (strcmp(v, "1") == 0 || strcmp(v, "true") == 0 || strcmp(v, "yes") == 0 ||
               strcmp(v, "on") == 0);
}

// Length of name plus its parameter list (through the final empty string).
int params_length(const char* name) {
  const char* z = name + strlen(name) + 1;
  while (*z) {
    z += strlen(z) + 1;
    z += strlen(z) + 1;
  }
  // z rests on the closing zero byte, which is not counted: "nolock", "1" gives 7 + 2 = 9.
  // pager_open adds the closing byte when it sizes the block.
  return int(z - (name + strlen(name) + 1));
}

}  // namespace

// The mode number is the index, so the order of the names must follow the mode constants. Any
// other number gives null.
const char* journal_mode_name(int mode) {
  static const char* const kNames[] = {"delete", "persist", "off", "truncate", "memory", "wal"};
  return mode >= 0 && mode <= 5 ? kNames[mode] : nullptr;
}

ResultCode pager_open(Vfs* vfs, const char* name, int extra, int flags, int vfs_flags,
                      PagerReinit reinit, Pager** out) {
  *out = nullptr;
  bool mem_db = (flags & PAGER_MEMORY) != 0;
  // A null or empty name means a temporary database: no path is resolved and no file is opened
  // here.
  bool temp = mem_db || name == nullptr || name[0] == 0;
  if (vfs == nullptr && !mem_db) return VEXLOR_MISUSE_BKPT;
  int max_path = vfs ? vfs->max_path : 512;
  int rec = vfs ? vfs->file_record_size : 0;
  // The rollback and statement journals can each be a file or live in memory, so their slots take
  // the larger of the two record sizes.
  int jrec = rec > mem_journal_record_size() ? rec : mem_journal_record_size();

  // The absolute path, with any URI parameters copied after it.
  char* path = nullptr;
  int path_len = 0;
  int param_len = 1;  // just the terminating empty string
  if (!temp) {
    path = static_cast<char*>(mem_alloc(max_path + 1));
    if (path == nullptr) return VEXLOR_NO_MEMORY;
    ResultCode rc = vfs->xAbsolutePath(vfs, name, max_path + 1, path);
    if (rc != VEXLOR_OK) {
      mem_free(path);
      return rc;
    }
    path_len = int(strlen(path));
    // The longest derived name adds the 8 characters of "-journal", and it must fit the vfs limit
    // as well.
    if (path_len + 8 > max_path) {
      mem_free(path);
      return VEXLOR_CANTOPEN_BKPT;
    }
    if (vfs_flags & OPEN_URI) param_len = params_length(name);
  }

  // The path part counts its terminator, the parameters and the closing zero byte; +9 and +5 are
  // the two suffixes with their terminators.
  int64_t bytes = round8(sizeof(Pager)) + round8(rec) + round8(jrec) + round8(jrec) +
                  (path_len + 1 + param_len + 1) + (path_len + 9) + (path_len + 5);
  // Zeroed memory supplies every string terminator the copies below leave out, and the null or
  // zero start of each field not set explicitly.
  auto* block = static_cast<char*>(mem_alloc_zero(bytes));
  if (block == nullptr) {
    mem_free(path);
    return VEXLOR_NO_MEMORY;
  }
  Pager* p = reinterpret_cast<Pager*>(block);
  char* cursor = block + round8(sizeof(Pager));
  p->fd = reinterpret_cast<OsFile*>(cursor);
  cursor += round8(rec);
  p->jfd = reinterpret_cast<OsFile*>(cursor);
  cursor += round8(jrec);
  p->sjfd = reinterpret_cast<OsFile*>(cursor);
  cursor += round8(jrec);
  p->filename = cursor;
  if (path) {
    memcpy(cursor, path, size_t(path_len));
    if (vfs_flags & OPEN_URI) memcpy(cursor + path_len + 1, name + strlen(name) + 1, size_t(param_len));
  }
  cursor += path_len + 1 + param_len + 1;
  p->journal_name = cursor;
  if (path) {
    memcpy(cursor, path, size_t(path_len));
    memcpy(cursor + path_len, "-journal", 8);
  }
  cursor += path_len + 9;
  p->wal_name = cursor;
  if (path) {
    memcpy(cursor, path, size_t(path_len));
    memcpy(cursor + path_len, "-wal", 4);
  }
  mem_free(path);

  p->vfs = vfs;
  p->mem_db = mem_db;
  p->temp_file = temp;
  p->reinit = reinit;
  p->extra_size = round8(extra);
  p->page_size = 1024;
  p->sector_size = 512;

  ResultCode rc = VEXLOR_OK;
  bool read_only = false;
  bool immutable = false;
  p->vfs_flags = vfs_flags;
  if (!temp) {
    int out_flags = 0;
    rc = vfs->xOpenFile(vfs, p->filename, p->fd, vfs_flags & 0x87f7f, &out_flags);
    read_only = (out_flags & OPEN_READONLY) != 0;
    if (rc == VEXLOR_OK) {
      if (!read_only) {
        pager_set_sector_size(p);
        // Larger sectors raise the default page size, up to 8192: a sector of 4096 gives pages of
        // 4096, one of 65536 gives 8192, and 512 leaves 1024.
        if (p->sector_size > 1024) p->page_size = p->sector_size > 8192 ? 8192 : int(p->sector_size);
      }
      // With no_lock set, the lock routines still track the level in p->lock but skip the vfs
      // calls.
      p->no_lock = uri_true(uri_param(p->filename, "nolock"));
      int dev = p->fd->methods->xDeviceFlags(p->fd);
      immutable = (dev & DevImmutable) || uri_true(uri_param(p->filename, "immutable"));
    }
  }
  if (rc == VEXLOR_OK) {
    // Allocated only now because the scratch page must match the page size, which the sector size
    // may just have changed.
    p->tmp_space = static_cast<uint8_t*>(mem_alloc_zero(p->page_size));
    if (p->tmp_space == nullptr) rc = VEXLOR_NO_MEMORY;
  }
  if (rc == VEXLOR_OK && !mem_db) {
    p->write_run = static_cast<uint8_t*>(mem_alloc(kPagerWriteRunBytes));
    if (p->write_run == nullptr) rc = VEXLOR_NO_MEMORY;
  }
  if (rc == VEXLOR_OK) {
    // An in-memory database has no file to write pages to, so its cache gets no spill callback.
    rc = pcache_open(p->page_size, p->extra_size, !mem_db, mem_db ? nullptr : pager_spill, p,
                     &p->pcache);
  }
  if (rc != VEXLOR_OK) {
    (void)close_os_file(p->fd);
    mem_free(p->tmp_space);
    mem_free(p->write_run);
    // The file records and names lie inside this block and go with it, so the file has to be
    // closed first.
    mem_free(p);
    return rc;
  }

  p->read_only = read_only;
  p->use_journal = (flags & PAGER_OMIT_JOURNAL) == 0;
  p->max_pgno = 1073741823;
  p->journal_size_limit = -1;
  p->state = PAGER_OPEN;
  p->lock = LOCK_NONE;
  if (temp || immutable) {
    // No locks, no journal recovery, no syncs.  An immutable file is
    // read as it stands, like a temporary file nobody else can change.
    p->state = PAGER_READER;
    // Starting as a reader with the top lock makes pager_shared_lock skip locking and recovery,
    // and exclusive mode keeps pager_unlock from undoing this.
    p->lock = LOCK_EXCLUSIVE;
    p->no_lock = true;
    p->exclusive_mode = true;
    p->change_counter_done = true;
    p->no_sync = true;
    p->temp_file = true;
    p->read_only = immutable;
    // pager_shared_lock reads the size only from the open state, which this pager has already
    // left, so the size is taken here.
    if (immutable) (void)pager_read_file_size(p, &p->db_size);
  } else {
    p->full_sync = true;
    p->sync_flags = SYNC_NORMAL;
    p->ckpt_sync_flags = SYNC_NORMAL;
    p->wal_sync_flags = SYNC_NORMAL | 0x20;
  }
  if (!p->use_journal) p->journal_mode = JOURNAL_OFF;
  else if (mem_db) p->journal_mode = JOURNAL_MEMORY;
  else p->journal_mode = JOURNAL_DELETE;
  *out = p;
  return VEXLOR_OK;
}

// Every step runs even after a failure, and the first error is returned. The pager is freed in
// either case, so the caller must not use it again.
ResultCode pager_close(Pager* p) {
  if (p == nullptr) return VEXLOR_OK;
  ResultCode first = VEXLOR_OK;
  if (p->state >= PAGER_WRITER_LOCKED && p->state != PAGER_ERROR) {
    // An open write transaction at close is rolled back.
    ResultCode rc = pager_rollback(p);
    if (first == VEXLOR_OK) first = rc;
  }
  // Leaving exclusive mode makes pager_unlock give up the file lock. The rollback has to come
  // before it, since unlocking discards the journal state.
  p->exclusive_mode = false;
  pager_unlock(p);
  ResultCode rc = close_os_file(p->jfd);
  if (first == VEXLOR_OK) first = rc;
  rc = close_os_file(p->sjfd);
  if (first == VEXLOR_OK) first = rc;
  rc = close_os_file(p->fd);
  if (first == VEXLOR_OK) first = rc;
  pcache_close(&p->pcache);
  mem_free(p->tmp_space);
  mem_free(p->journal_record);
  mem_free(p->write_run);
  mem_free(p);
  return first;
}

// An unsuitable request is ignored without an error, and *size always returns the size in force.
// Asking for 1000 fails the power-of-two test (1000 & 999 is 992), so 1024 would stay. Referenced
// pages also block a change, because their buffers have the old size.
ResultCode pager_set_page_size(Pager* p, uint32_t* size, int reserve) {
  uint32_t want = *size;
  ResultCode rc = VEXLOR_OK;
  if (want != 0 && want != uint32_t(p->page_size) && pcache_referenced(&p->pcache) == 0 &&
      (!p->mem_db || p->db_size == 0) && want >= 512 && want <= 65536 && (want & (want - 1)) == 0) {
    // Allocated before the cache is emptied, so running out of memory here changes nothing.
    auto* tmp = static_cast<uint8_t*>(mem_alloc_zero(want));
    if (tmp == nullptr) {
      rc = VEXLOR_NO_MEMORY;
    } else {
      pager_reset(p);
      rc = pcache_set_page_size(&p->pcache, int(want));
      if (rc == VEXLOR_OK) {
        mem_free(p->tmp_space);
        p->tmp_space = tmp;
        p->page_size = int(want);
        // db_size counts pages, so it must be recomputed: 8192 bytes are 8 pages of 1024 but 2 of
        // 4096. In the open state the next pager_shared_lock does this.
        if (p->state != PAGER_OPEN || p->temp_file) (void)pager_read_file_size(p, &p->db_size);
      } else {
        mem_free(tmp);
      }
    }
  }
  *size = uint32_t(p->page_size);
  // A negative reserve keeps the current value.
  if (rc == VEXLOR_OK && reserve >= 0) p->reserve = int16_t(reserve);
  return rc;
}

uint32_t pager_page_size(const Pager* p) { return uint32_t(p->page_size); }
int pager_reserve(const Pager* p) { return p->reserve; }
void pager_set_cache_size(Pager* p, int n) { pcache_set_cache_size(&p->pcache, n); }
void pager_shrink(Pager* p) { pcache_shrink(&p->pcache); }

// The low two bits choose the sync level: 1 turns syncing off and 3 asks for full sync. Temporary
// files never sync, whatever the level.
void pager_set_flags(Pager* p, unsigned flags) {
  unsigned level = flags & 3;
  if (p->temp_file) {
    p->no_sync = true;
    p->full_sync = false;
  } else {
    p->no_sync = level == 1;
    p->full_sync = level == 3;
  }
  if (p->no_sync) {
    p->sync_flags = 0;
    p->ckpt_sync_flags = 0;
  } else if (flags & PAGER_FULLFSYNC) {
    p->sync_flags = SYNC_FULL;
    p->ckpt_sync_flags = SYNC_FULL;
  } else if (flags & PAGER_CKPT_FULLFSYNC) {
    p->sync_flags = SYNC_NORMAL;
    p->ckpt_sync_flags = SYNC_FULL;
  } else {
    p->sync_flags = SYNC_NORMAL;
    p->ckpt_sync_flags = SYNC_NORMAL;
  }
  p->wal_sync_flags = uint8_t(p->sync_flags | (p->full_sync ? 0x20 : 0));
  // Only the OFF bit changes; the rollback and no-sync bits belong to operations in progress.
  if (flags & PAGER_CACHE_SPILL) p->do_not_spill &= uint8_t(~SPILLFLAG_OFF);
  else p->do_not_spill |= SPILLFLAG_OFF;
}

// Returns the mode in force afterwards, so a refused change shows as the old mode rather than as
// an error.
int pager_set_journal_mode(Pager* p, int mode) {
  int old = p->journal_mode;
  if (mode < 0 || mode > JOURNAL_WAL) return old;
  if (mode == JOURNAL_WAL) return old;  // the log is not built yet
  if (p->mem_db && mode != JOURNAL_MEMORY && mode != JOURNAL_OFF) return old;
  if (mode == old) return old;
  // The journal of a transaction that changed pages cannot be switched
  // under it.
  if (p->state > PAGER_WRITER_LOCKED && p->state != PAGER_ERROR) return old;
  p->journal_mode = uint8_t(mode);
  // Leaving persist or truncate for a mode that never leaves a journal
  // behind: delete the one left over now.
  if (!p->exclusive_mode && (old == JOURNAL_PERSIST || old == JOURNAL_TRUNCATE) &&
      (mode == JOURNAL_DELETE || mode == JOURNAL_OFF || mode == JOURNAL_MEMORY) && !p->temp_file) {
    (void)close_os_file(p->jfd);
    // Deleting needs the reserved lock, so that no other connection is writing through that
    // journal. If it is already held, the file can go at once.
    if (p->lock >= LOCK_RESERVED) {
      (void)p->vfs->xRemove(p->vfs, p->journal_name, 0);
    } else {
      // Otherwise the lock is borrowed and the starting state restored: a reader drops back to
      // shared, an open pager unlocks fully. Failures are ignored, as the mode has already
      // changed.
      uint8_t state = p->state;
      ResultCode rc = VEXLOR_OK;
      if (state == PAGER_OPEN) rc = pager_shared_lock(p);
      if (p->state == PAGER_READER && rc == VEXLOR_OK) {
        rc = pager_raise_lock(p, LOCK_RESERVED);
        if (rc == VEXLOR_OK) (void)p->vfs->xRemove(p->vfs, p->journal_name, 0);
        if (rc == VEXLOR_OK && state == PAGER_READER) (void)pager_lower_lock(p, LOCK_SHARED);
        else if (state == PAGER_OPEN) pager_unlock(p);
      }
    }
  }
  return p->journal_mode;
}

// A negative mode only queries. Returning to normal mode releases no lock here; that waits for the
// next unlock.
int pager_locking_mode(Pager* p, int mode) {
  if (mode >= 0 && !p->temp_file) p->exclusive_mode = mode == LOCKING_EXCLUSIVE;
  return p->exclusive_mode ? LOCKING_EXCLUSIVE : LOCKING_NORMAL;
}

int64_t pager_journal_size_limit(Pager* p, int64_t limit) {
  // Values below -1 only query the limit.
  if (limit >= -1) p->journal_size_limit = limit;
  return p->journal_size_limit;
}

uint32_t pager_max_page_count(Pager* p, uint32_t n) {
  if (n > 0) {
    // The limit cannot fall below the current size: with 100 pages, asking for 50 gives 100. Zero
    // only queries.
    if (n < p->db_size) n = p->db_size;
    p->max_pgno = n;
  }
  return p->max_pgno;
}

void pager_set_mmap_limit(Pager* p, int64_t limit) {
  // Pages are always read through the cache; the limit is only handed
  // to the file so that the vfs can size its view.
  p->mmap_limit = limit;
  if (file_is_open(p->fd)) {
    int64_t v = limit;
    (void)p->fd->methods->xControl(p->fd, CtlMmapSize, &v);
  }
}

// pager_wait_for_lock retries a busy lock for as long as the handler returns true; with a null
// handler it reports busy at once.
void pager_set_busy_handler(Pager* p, PagerBusy handler, void* arg) {
  p->busy_handler = handler;
  p->busy_arg = arg;
}

// The link is the caller's storage and must stay valid until removed, because pager_reset walks
// this list to restart each backup.
void pager_add_backup(Pager* p, PagerBackupLink* link) {
  link->next = p->backups;
  p->backups = link;
}

void pager_remove_backup(Pager* p, PagerBackupLink* link) {
  // Walking the address of each next pointer lets the head be unlinked like any other entry. A
  // link not in the list is ignored.
  for (PagerBackupLink** pp = &p->backups; *pp; pp = &(*pp)->next) {
    if (*pp == link) {
      *pp = link->next;
      return;
    }
  }
}

// In the open state this may be out of date, since pager_shared_lock refreshes it.
uint32_t pager_page_count(Pager* p) { return p->db_size; }
// Goes up with each pager_reset, so a changed value means the cached content was dropped.
uint32_t pager_data_version(const Pager* p) { return p->data_version; }
const char* pager_filename(const Pager* p) { return p->filename; }
const char* pager_journal_name(const Pager* p) { return p->journal_name; }
bool pager_in_memory(const Pager* p) { return p->mem_db; }
bool pager_is_readonly(const Pager* p) { return p->read_only; }
int pager_state(const Pager* p) { return p->state; }
int pager_lock_level(const Pager* p) { return p->lock; }
int pager_referenced(const Pager* p) { return pcache_referenced(&p->pcache); }
OsFile* pager_file(Pager* p) { return p->fd; }

int64_t pager_stat(Pager* p, int which, bool reset) {
  if (which < 0 || which > 2) return 0;
  int64_t v = p->stat[which];
  if (reset) p->stat[which] = 0;
  return v;
}

ResultCode pager_read_header(Pager* p, int n, void* buf) {
  // Clearing first makes a short or absent file read as zeros, which is why a partial read counts
  // as success below.
  memset(buf, 0, size_t(n));
  if (!file_is_open(p->fd)) return VEXLOR_OK;
  ResultCode rc = p->fd->methods->xReadAt(p->fd, buf, n, 0);
  return rc == VEXLOR_IO_ERROR_PARTIAL_READ ? VEXLOR_OK : rc;
}
