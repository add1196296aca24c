// The rollback journal: format, writing, syncing, finalizing, hot-journal
// detection and playback.
//
// All integers are 32-bit big-endian.  S = sector size, P = page size.
//
// Journal header, at offset 0 and at every later header position (always
// a multiple of S); a header occupies exactly S bytes:
//
//   0   8  magic D9 D5 05 F9 20 A1 63 D7 (zero until the journal is synced)
//   8   4  record count of this segment; 0xFFFFFFFF = count from file size
//   12  4  nonce: checksum initialiser of this segment
//   16  4  database size in pages before the transaction
//   20  4  sector size S
//   24  4  page size P
//   28  .. zero
//
// The header block written is min(S, P) bytes, repeated until S bytes.
//
// Page record, following a header:
//
//   0    4  page number
//   4    P  original page content
//   4+P  4  checksum = nonce + content[P-200] + content[P-400] + ...
//            (every 200th byte while the offset is > 0, 32-bit wrap)
//
// Master journal pointer, after the last record of a multi-file commit
// (at a header position when full sync is on):
//
//   0    4  the pending-byte page number (never a real record)
//   4    N  master journal file name, no terminator
//   4+N  4  N
//   8+N  4  checksum: sum of the name's bytes as signed 8-bit values
//   12+N 8  magic
//
// A journal is valid for rollback only once its header magic and record
// count are synced; until then the database file is never written.
// Playback treats a bad header or checksum as the end of valid data.
#include <cstring>

#include "core/mem.h"
#include "core/random.h"
#include "pager/pager_internal.h"

namespace {

constexpr uint8_t kMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
constexpr int kHeaderFields = 28;
// Outcome of reading a header or a record: the end of valid journal data.
constexpr ResultCode kEndOfSegment = VEXLOR_DONE;

int64_t header_position(const Pager* p, int64_t off) {
  int64_t s = p->sector_size;
  return off == 0 ? 0 : ((off + s - 1) / s) * s;
}

uint32_t record_checksum(const Pager* p, const uint8_t* data) {
  uint32_t sum = p->nonce;
  for (int i = p->page_size - 200; i > 0; i -= 200) sum += data[i];
  return sum;
}

int journal_device_flags(const Pager* p) {
  return file_is_open(p->fd) ? p->fd->methods->xDeviceFlags(p->fd) : 0;
}

bool is_file_journal(const Pager* p) {
  return file_is_open(p->jfd) && !mem_journal_is(p->jfd);
}

ResultCode read4(OsFile* f, int64_t off, uint32_t* out) {
  uint8_t b[4];
  ResultCode rc = f->methods->xReadAt(f, b, 4, off);
  *out = get4(b);
  return rc;
}

ResultCode write4(OsFile* f, int64_t off, uint32_t v) {
  uint8_t b[4];
  put4(b, v);
  return f->methods->xWriteAt(f, b, 4, off);
}

// Makes the database file exactly n pages long, when the file may have
// been written by this transaction (or is being recovered).
ResultCode truncate_db_file(Pager* p, uint32_t n) {
  if (!file_is_open(p->fd) || (p->state < PAGER_WRITER_DBMOD && p->state != PAGER_OPEN)) {
    return VEXLOR_OK;
  }
  int64_t size = 0;
  ResultCode rc = p->fd->methods->xGetSize(p->fd, &size);
  int64_t want = int64_t(n) * p->page_size;
  if (rc == VEXLOR_OK && size != want) rc = p->fd->methods->xSetSize(p->fd, want);
  if (rc == VEXLOR_OK) p->db_file_size = n;
  return rc;
}

// Reads the header at the next header position.  kEndOfSegment when
// there is no valid header there.  The first header also sets the page
// size and the sector size used to read the rest.
ResultCode read_header(Pager* p, bool hot, int64_t file_size, uint32_t* n_rec,
                       uint32_t* db_size) {
  int64_t pos = header_position(p, p->journal_off);
  p->journal_off = pos;
  // The first header's size is the journal's own sector size, read from
  // it: a journal written with smaller sectors than ours must not be
  // mistaken for an empty one.
  if (pos + (pos == 0 ? kHeaderFields : int64_t(p->sector_size)) > file_size) return kEndOfSegment;
  OsFile* f = p->jfd;
  uint8_t buf[kHeaderFields];
  ResultCode rc = f->methods->xReadAt(f, buf, kHeaderFields, pos);
  if (rc == VEXLOR_IO_ERROR_PARTIAL_READ) return kEndOfSegment;
  if (rc != VEXLOR_OK) return rc;
  if ((hot || pos != p->journal_hdr) && memcmp(buf, kMagic, 8) != 0) return kEndOfSegment;
  *n_rec = get4(buf + 8);
  p->nonce = get4(buf + 12);
  *db_size = get4(buf + 16);
  if (pos == 0) {
    uint32_t sector = get4(buf + 20);
    uint32_t psize = get4(buf + 24);
    if (psize == 0) psize = uint32_t(p->page_size);
    if (psize < 512 || sector < 32 || psize > 65536 || sector > 65536 || (psize & (psize - 1)) ||
        (sector & (sector - 1))) {
      return kEndOfSegment;
    }
    uint32_t got = psize;
    rc = pager_set_page_size(p, &got, -1);
    if (rc != VEXLOR_OK) return rc;
    if (got != psize) return VEXLOR_CORRUPT_BKPT;
    if (pos + sector > file_size) return kEndOfSegment;
    p->sector_size = sector;
  }
  p->journal_off += p->sector_size;
  return VEXLOR_OK;
}

// Plays back the record at *off.  kEndOfSegment for a record that ends
// the segment (number 0, the lock page, bad checksum);
// IO_ERROR_PARTIAL_READ for a short read.
ResultCode playback_one(Pager* p, int64_t* off, Bitvec* done, bool main_journal,
                        bool savepoint) {
  OsFile* f = main_journal ? p->jfd : p->sjfd;
  uint8_t* buf = p->tmp_space;
  int64_t start = *off;
  uint32_t pgno = 0;
  ResultCode rc = read4(f, start, &pgno);
  if (rc != VEXLOR_OK) return rc;
  rc = f->methods->xReadAt(f, buf, p->page_size, start + 4);
  if (rc != VEXLOR_OK) return rc;
  *off = start + 4 + p->page_size + (main_journal ? 4 : 0);
  if (pgno == 0 || pgno == pending_page(p)) return kEndOfSegment;
  if (pgno > p->db_size || bitvec_test(done, pgno)) return VEXLOR_OK;
  if (main_journal && !savepoint) {
    uint32_t sum = 0;
    rc = read4(f, start + 4 + p->page_size, &sum);
    if (rc != VEXLOR_OK) return rc;
    if (sum != record_checksum(p, buf)) return kEndOfSegment;
  }
  rc = bitvec_set(done, pgno);
  if (rc != VEXLOR_OK) return rc;
  if (pgno == 1 && p->reserve != buf[20]) p->reserve = buf[20];

  PageRef* pg = pager_use_wal(p) ? nullptr : pager_lookup(p, pgno);
  bool synced = main_journal ? (p->no_sync || start < p->journal_hdr)
                             : (pg == nullptr || !(pg->flags & PGF_NEED_SYNC));
  if (file_is_open(p->fd) && (p->state >= PAGER_WRITER_DBMOD || p->state == PAGER_OPEN) && synced) {
    rc = p->fd->methods->xWriteAt(p->fd, buf, p->page_size, int64_t(pgno - 1) * p->page_size);
    if (rc != VEXLOR_OK) {
      if (pg) pcache_release(pg);
      return rc;
    }
    if (pgno > p->db_file_size) p->db_file_size = pgno;
    for (PagerBackupLink* b = p->backups; b; b = b->next) {
      if (b->xPageWritten) b->xPageWritten(b->arg, pgno, buf);
    }
  } else if (!main_journal && pg == nullptr) {
    // The page left the cache after it was changed: bring it back empty
    // and dirty, to be filled from the record below.
    p->do_not_spill |= SPILLFLAG_ROLLBACK;
    rc = pager_get(p, pgno, &pg, PAGER_GET_NOCONTENT);
    p->do_not_spill &= uint8_t(~SPILLFLAG_ROLLBACK);
    if (rc != VEXLOR_OK) return rc;
    pg->flags &= uint16_t(~PGF_NEED_READ);
    pcache_make_dirty(pg);
  }
  if (pg) {
    memcpy(pg->data, buf, size_t(p->page_size));
    pg->flags &= uint16_t(~PGF_NEED_READ);
    if (p->reinit) p->reinit(pg);
    if (main_journal && (!savepoint || start < p->journal_hdr)) pcache_make_clean(pg);
    if (pgno == 1) memcpy(p->db_file_vers, buf + 24, 16);
    pcache_release(pg);
  }
  return VEXLOR_OK;
}

bool file_exists(Pager* p, const char* name, ResultCode* rc) {
  int exists = 0;
  *rc = p->vfs->xProbe(p->vfs, name, PROBE_EXISTS, &exists);
  return *rc == VEXLOR_OK && exists != 0;
}

}  // namespace

bool journal_is_open(const Pager* p) { return file_is_open(p->jfd); }

ResultCode journal_write_header(Pager* p) {
  for (int i = 0; i < p->n_savepoint; i++) {
    if (p->savepoints[i].hdr_offset == 0) p->savepoints[i].hdr_offset = p->journal_off;
  }
  p->journal_off = p->journal_hdr = header_position(p, p->journal_off);
  uint32_t block = p->sector_size < uint32_t(p->page_size) ? p->sector_size : uint32_t(p->page_size);
  uint8_t* h = p->tmp_space;
  memset(h, 0, block);
  if (p->no_sync || p->journal_mode == JOURNAL_MEMORY || !is_file_journal(p) ||
      (journal_device_flags(p) & DevSafeAppend)) {
    memcpy(h, kMagic, 8);
    put4(h + 8, 0xffffffffu);
  }
  random_bytes(4, &p->nonce);
  put4(h + 12, p->nonce);
  put4(h + 16, p->db_orig_size);
  put4(h + 20, p->sector_size);
  put4(h + 24, uint32_t(p->page_size));
  for (uint32_t done = 0; done < p->sector_size; done += block) {
    ResultCode rc = p->jfd->methods->xWriteAt(p->jfd, h, int(block), p->journal_hdr + done);
    if (rc != VEXLOR_OK) return rc;
  }
  p->journal_off += p->sector_size;
  return VEXLOR_OK;
}

ResultCode journal_open(Pager* p) {
  if (p->journal_mode == JOURNAL_OFF || pager_use_wal(p)) {
    p->state = PAGER_WRITER_CACHEMOD;
    return VEXLOR_OK;
  }
  // Sized to the original size, not the current one: the image may have
  // been truncated before the first write, and a page beyond the set's
  // bound could never be recorded as journalled (it would then be
  // journalled again, with changed content, on its next write).
  p->in_journal = bitvec_create(p->db_orig_size > p->db_size ? p->db_orig_size : p->db_size);
  if (p->in_journal == nullptr) return VEXLOR_NO_MEMORY;
  ResultCode rc = VEXLOR_OK;
  if (!file_is_open(p->jfd)) {
    if (p->journal_mode == JOURNAL_MEMORY || p->mem_db) {
      mem_journal_open(p->jfd);
    } else {
      if (p->db_size > 0 && !p->temp_file) {
        int moved = 0;
        ResultCode r = p->fd->methods->xControl(p->fd, CtlHasMoved, &moved);
        if (r == VEXLOR_OK && moved) rc = VEXLOR_READONLY_FILE_MOVED;
      }
      if (rc == VEXLOR_OK) {
        int flags = OPEN_READWRITE | OPEN_CREATE |
                    (p->temp_file ? OPEN_DELETE_ON_CLOSE | OPEN_TEMP_JOURNAL : OPEN_MAIN_JOURNAL);
        rc = p->vfs->xOpenFile(p->vfs, p->temp_file ? nullptr : p->journal_name, p->jfd, flags,
                               nullptr);
      }
    }
  }
  if (rc == VEXLOR_OK) {
    p->n_rec = 0;
    p->journal_off = 0;
    p->journal_hdr = 0;
    p->set_master = false;
    rc = journal_write_header(p);
  }
  if (rc != VEXLOR_OK) {
    bitvec_destroy(p->in_journal);
    p->in_journal = nullptr;
    return rc;
  }
  p->state = PAGER_WRITER_CACHEMOD;
  return VEXLOR_OK;
}

ResultCode journal_write_page(Pager* p, PageRef* page) {
  page->flags |= PGF_NEED_SYNC;
  ResultCode rc;
  auto* data = static_cast<const uint8_t*>(pager_original_content(p, page, &rc));
  if (rc != VEXLOR_OK) return rc;
  uint32_t sum = record_checksum(p, data);
  // The record goes out in one write when the record buffer is there
  // (three writes per page would triple the system calls of a large
  // transaction); without it, in three writes of the same bytes.
  const int record_size = p->page_size + 8;
  if (p->journal_record_size != record_size) {
    mem_free(p->journal_record);
    p->journal_record = static_cast<uint8_t*>(mem_alloc(record_size));
    p->journal_record_size = p->journal_record != nullptr ? record_size : 0;
  }
  if (p->journal_record != nullptr) {
    uint8_t* r = p->journal_record;
    put4(r, page->pgno);
    std::memcpy(r + 4, data, size_t(p->page_size));
    put4(r + 4 + p->page_size, sum);
    rc = p->jfd->methods->xWriteAt(p->jfd, r, record_size, p->journal_off);
  } else {
    rc = write4(p->jfd, p->journal_off, page->pgno);
    if (rc == VEXLOR_OK) rc = p->jfd->methods->xWriteAt(p->jfd, data, p->page_size, p->journal_off + 4);
    if (rc == VEXLOR_OK) rc = write4(p->jfd, p->journal_off + 4 + p->page_size, sum);
  }
  if (rc != VEXLOR_OK) return rc;
  p->journal_off += p->page_size + 8;
  p->n_rec++;
  rc = bitvec_set(p->in_journal, page->pgno);
  for (int i = 0; i < p->n_savepoint; i++) {
    ResultCode r = bitvec_set(p->savepoints[i].in_savepoint, page->pgno);
    if (r != VEXLOR_OK) rc = r;
  }
  return rc;
}

ResultCode journal_sync(Pager* p, bool new_header) {
  ResultCode rc = pager_wait_for_lock(p, LOCK_EXCLUSIVE);
  if (rc != VEXLOR_OK) return rc;
  if (!p->no_sync) {
    if (is_file_journal(p) && p->journal_mode != JOURNAL_MEMORY) {
      int dev = journal_device_flags(p);
      if (!(dev & DevSafeAppend)) {
        // A valid header left at the next header position by an earlier
        // persistent journal would make the rest of this one look valid.
        int64_t next = header_position(p, p->journal_off);
        uint8_t old[8];
        rc = p->jfd->methods->xReadAt(p->jfd, old, 8, next);
        if (rc == VEXLOR_OK && memcmp(old, kMagic, 8) == 0) {
          static const uint8_t zero = 0;
          rc = p->jfd->methods->xWriteAt(p->jfd, &zero, 1, next);
        }
        if (rc == VEXLOR_IO_ERROR_PARTIAL_READ) rc = VEXLOR_OK;
        if (rc != VEXLOR_OK) return rc;
        if (p->full_sync && !(dev & DevSequential)) {
          rc = p->jfd->methods->xFlush(p->jfd, p->sync_flags);
          if (rc != VEXLOR_OK) return rc;
        }
        uint8_t h[12];
        memcpy(h, kMagic, 8);
        put4(h + 8, uint32_t(p->n_rec));
        rc = p->jfd->methods->xWriteAt(p->jfd, h, 12, p->journal_hdr);
        if (rc != VEXLOR_OK) return rc;
      }
      if (!(dev & DevSequential)) {
        int flags = p->sync_flags | (p->sync_flags == SYNC_FULL ? SYNC_DATA_ONLY : 0);
        rc = p->jfd->methods->xFlush(p->jfd, flags);
        if (rc != VEXLOR_OK) return rc;
      }
      p->journal_hdr = p->journal_off;
      if (new_header && !(dev & DevSafeAppend)) {
        p->n_rec = 0;
        rc = journal_write_header(p);
        if (rc != VEXLOR_OK) return rc;
      }
    } else {
      p->journal_hdr = p->journal_off;
    }
  }
  pcache_clear_sync_flags(&p->pcache);
  p->state = PAGER_WRITER_DBMOD;
  return VEXLOR_OK;
}

ResultCode journal_write_master(Pager* p, const char* master) {
  if (master == nullptr || p->journal_mode == JOURNAL_MEMORY || !is_file_journal(p)) return VEXLOR_OK;
  p->set_master = true;
  if (p->full_sync) p->journal_off = header_position(p, p->journal_off);
  int n = int(strlen(master));
  uint32_t sum = 0;
  for (int i = 0; i < n; i++) sum += uint32_t(int32_t(int8_t(master[i])));
  int64_t off = p->journal_off;
  OsFile* f = p->jfd;
  ResultCode rc = write4(f, off, pending_page(p));
  if (rc == VEXLOR_OK) rc = f->methods->xWriteAt(f, master, n, off + 4);
  if (rc == VEXLOR_OK) rc = write4(f, off + 4 + n, uint32_t(n));
  if (rc == VEXLOR_OK) rc = write4(f, off + 8 + n, sum);
  if (rc == VEXLOR_OK) rc = f->methods->xWriteAt(f, kMagic, 8, off + 12 + n);
  if (rc != VEXLOR_OK) return rc;
  p->journal_off += n + 20;
  int64_t size = 0;
  rc = f->methods->xGetSize(f, &size);
  if (rc == VEXLOR_OK && size > p->journal_off) rc = f->methods->xSetSize(f, p->journal_off);
  return rc;
}

ResultCode journal_read_master(OsFile* f, char* buf, int buf_size) {
  buf[0] = 0;
  int64_t size = 0;
  ResultCode rc = f->methods->xGetSize(f, &size);
  if (rc != VEXLOR_OK) return rc;
  if (size < 16) return VEXLOR_OK;
  uint8_t tail[16];
  rc = f->methods->xReadAt(f, tail, 16, size - 16);
  if (rc == VEXLOR_IO_ERROR_PARTIAL_READ) return VEXLOR_OK;
  if (rc != VEXLOR_OK) return rc;
  uint32_t n = get4(tail);
  uint32_t sum = get4(tail + 4);
  if (memcmp(tail + 8, kMagic, 8) != 0 || n == 0 || int64_t(n) >= buf_size || int64_t(n) > size - 20) {
    return VEXLOR_OK;
  }
  rc = f->methods->xReadAt(f, buf, int(n), size - 16 - n);
  if (rc == VEXLOR_IO_ERROR_PARTIAL_READ) {
    buf[0] = 0;
    return VEXLOR_OK;
  }
  if (rc != VEXLOR_OK) {
    buf[0] = 0;
    return rc;
  }
  uint32_t got = 0;
  for (uint32_t i = 0; i < n; i++) got += uint32_t(int32_t(int8_t(buf[i])));
  if (got != sum || memchr(buf, 0, n) != nullptr) {
    buf[0] = 0;
    return VEXLOR_OK;
  }
  buf[n] = 0;
  return VEXLOR_OK;
}

ResultCode journal_finalize(Pager* p, bool master_set, bool commit) {
  (void)commit;
  if (!file_is_open(p->jfd)) return VEXLOR_OK;
  ResultCode rc = VEXLOR_OK;
  OsFile* f = p->jfd;
  if (mem_journal_is(f)) {
    (void)close_os_file(f);
  } else if (p->journal_mode == JOURNAL_TRUNCATE) {
    if (p->journal_off != 0) {
      rc = f->methods->xSetSize(f, 0);
      if (rc == VEXLOR_OK && p->full_sync) rc = f->methods->xFlush(f, p->sync_flags);
    }
    p->journal_off = 0;
  } else if (p->journal_mode == JOURNAL_PERSIST ||
             (p->exclusive_mode && p->journal_mode != JOURNAL_WAL)) {
    if (p->journal_off != 0) {
      if (master_set || p->journal_size_limit == 0) {
        rc = f->methods->xSetSize(f, 0);
      } else {
        static const uint8_t zeros[kHeaderFields] = {};
        rc = f->methods->xWriteAt(f, zeros, kHeaderFields, 0);
      }
      if (rc == VEXLOR_OK && !p->no_sync) rc = f->methods->xFlush(f, p->sync_flags | SYNC_DATA_ONLY);
      if (rc == VEXLOR_OK && p->journal_size_limit > 0) {
        int64_t size = 0;
        rc = f->methods->xGetSize(f, &size);
        if (rc == VEXLOR_OK && size > p->journal_size_limit) rc = f->methods->xSetSize(f, p->journal_size_limit);
      }
    }
    p->journal_off = 0;
  } else {
    (void)close_os_file(f);
    if (!p->temp_file) {
      rc = p->vfs->xRemove(p->vfs, p->journal_name, 0);
      if (rc == VEXLOR_IO_ERROR_REMOVE_MISSING) rc = VEXLOR_OK;
    }
  }
  return rc;
}

ResultCode journal_has_hot(Pager* p, bool* out) {
  *out = false;
  if (p->temp_file || !file_is_open(p->fd)) return VEXLOR_OK;
  // A persistent journal kept open between transactions may have been
  // deleted (and another made in its place) by a connection in another
  // journal mode while no lock was held: test the file by its name, not
  // through the old handle.
  if (file_is_open(p->jfd) && !mem_journal_is(p->jfd)) (void)close_os_file(p->jfd);
  bool open = file_is_open(p->jfd);
  ResultCode rc = VEXLOR_OK;
  if (!open && !file_exists(p, p->journal_name, &rc)) return rc;
  int reserved = 0;
  rc = p->fd->methods->xTestReserved(p->fd, &reserved);
  if (rc != VEXLOR_OK || reserved) return rc;
  uint32_t pages = 0;
  rc = pager_read_file_size(p, &pages);
  if (rc != VEXLOR_OK) return rc;
  if (pages == 0) {
    // A journal next to an empty database has nothing to restore.
    // Failures here are harmless: the journal is simply left behind.
    if (pager_raise_lock(p, LOCK_RESERVED) == VEXLOR_OK) {
      if (open) (void)close_os_file(p->jfd);
      (void)p->vfs->xRemove(p->vfs, p->journal_name, 0);
      if (!p->exclusive_mode) (void)pager_lower_lock(p, LOCK_SHARED);
    }
    return VEXLOR_OK;
  }
  uint8_t first = 0;
  if (open) {
    rc = p->jfd->methods->xReadAt(p->jfd, &first, 1, 0);
  } else {
    rc = p->vfs->xOpenFile(p->vfs, p->journal_name, p->jfd, OPEN_READONLY | OPEN_MAIN_JOURNAL,
                           nullptr);
    if (rc == VEXLOR_OK) {
      rc = p->jfd->methods->xReadAt(p->jfd, &first, 1, 0);
      (void)close_os_file(p->jfd);
    } else if (result_primary(rc) == VEXLOR_CANNOT_OPEN) {
      // It exists but cannot be opened: assume the worst.
      *out = true;
      return VEXLOR_OK;
    }
  }
  if (rc == VEXLOR_IO_ERROR_PARTIAL_READ) {
    first = 0;
    rc = VEXLOR_OK;
  }
  *out = rc == VEXLOR_OK && first != 0;
  return rc;
}

ResultCode journal_playback(Pager* p, bool is_hot) {
  int64_t size = 0;
  ResultCode rc = p->jfd->methods->xGetSize(p->jfd, &size);
  if (rc != VEXLOR_OK) return rc;
  int buf_size = (p->vfs ? p->vfs->max_path : 512) + 1;
  auto* master = static_cast<char*>(mem_alloc(buf_size));
  if (master == nullptr) return VEXLOR_NO_MEMORY;
  int played = 0;
  bool first_header = true;
  rc = journal_read_master(p->jfd, master, buf_size);
  if (rc == VEXLOR_OK && master[0] != 0) {
    ResultCode r;
    if (!file_exists(p, master, &r)) {
      rc = r;
      goto end_playback;  // the multi-file transaction committed
    }
  }
  if (rc != VEXLOR_OK) goto end_playback;
  p->journal_off = 0;
  for (;;) {
    uint32_t n_rec = 0;
    uint32_t hdr_db_size = 0;
    int64_t hdr_pos = header_position(p, p->journal_off);
    rc = read_header(p, is_hot, size, &n_rec, &hdr_db_size);
    if (rc == kEndOfSegment) {
      rc = VEXLOR_OK;
      break;
    }
    if (rc != VEXLOR_OK) goto end_playback;
    int64_t rec_size = p->page_size + 8;
    if (n_rec == 0xffffffffu) {
      n_rec = uint32_t((size - p->sector_size) / rec_size);
    } else if (n_rec == 0 && !is_hot && hdr_pos == p->journal_hdr) {
      n_rec = uint32_t((size - p->journal_off) / rec_size);
    }
    if (first_header) {
      rc = truncate_db_file(p, hdr_db_size);
      if (rc != VEXLOR_OK) goto end_playback;
      p->db_size = hdr_db_size;
      first_header = false;
    }
    for (uint32_t u = 0; u < n_rec; u++) {
      if (is_hot && played == 0) pager_reset(p);
      rc = playback_one(p, &p->journal_off, nullptr, true, false);
      if (rc == kEndOfSegment) {
        p->journal_off = size;
        rc = VEXLOR_OK;
        break;
      }
      if (rc == VEXLOR_IO_ERROR_PARTIAL_READ) {
        rc = VEXLOR_OK;
        goto end_playback;
      }
      if (rc != VEXLOR_OK) goto end_playback;
      played++;
    }
  }

end_playback:
  if (rc == VEXLOR_OK) {
    p->change_counter_done = p->temp_file;
    rc = journal_read_master(p->jfd, master, buf_size);
  }
  if (rc == VEXLOR_OK && (p->state >= PAGER_WRITER_DBMOD || p->state == PAGER_OPEN)) {
    rc = pager_sync_database(p, nullptr);
  }
  if (rc == VEXLOR_OK) rc = pager_end_transaction(p, master[0] != 0, false);
  if (rc == VEXLOR_OK && master[0] != 0) {
    ResultCode r;
    if (file_exists(p, master, &r)) rc = master_journal_delete(p, master);
  }
  if (rc == VEXLOR_OK && is_hot && played > 0) {
    log_message(VEXLOR_NOTICE_JOURNAL_RECOVERED, "recovered %d pages from %s", played,
                p->journal_name);
  }
  mem_free(master);
  pager_set_sector_size(p);
  return rc;
}

ResultCode journal_playback_savepoint(Pager* p, PagerSavepoint* sp) {
  Bitvec* done = nullptr;
  if (sp) {
    done = bitvec_create(sp->orig_size);
    if (done == nullptr) return VEXLOR_NO_MEMORY;
  }
  p->db_size = sp ? sp->orig_size : p->db_orig_size;
  int64_t end = p->journal_off;
  ResultCode rc = VEXLOR_OK;
  bool have_journal = file_is_open(p->jfd);
  if (sp && have_journal) {
    int64_t hdr = sp->hdr_offset ? sp->hdr_offset : end;
    p->journal_off = sp->offset;
    while (rc == VEXLOR_OK && p->journal_off < hdr) {
      rc = playback_one(p, &p->journal_off, done, true, true);
    }
  } else {
    p->journal_off = 0;
  }
  while (have_journal && rc == VEXLOR_OK && p->journal_off < end) {
    uint32_t n_rec = 0;
    uint32_t dummy = 0;
    int64_t hdr_pos = header_position(p, p->journal_off);
    rc = read_header(p, false, end, &n_rec, &dummy);
    if (rc == kEndOfSegment) {
      rc = VEXLOR_OK;
      break;
    }
    if (rc != VEXLOR_OK) break;
    int64_t rec_size = p->page_size + 8;
    if (n_rec == 0xffffffffu) n_rec = uint32_t((end - p->sector_size) / rec_size);
    else if (n_rec == 0 && hdr_pos == p->journal_hdr) n_rec = uint32_t((end - p->journal_off) / rec_size);
    for (uint32_t u = 0; u < n_rec && rc == VEXLOR_OK && p->journal_off < end; u++) {
      rc = playback_one(p, &p->journal_off, done, true, true);
    }
  }
  if (rc == kEndOfSegment) rc = VEXLOR_OK;
  if (sp && rc == VEXLOR_OK && file_is_open(p->sjfd)) {
    int64_t off = int64_t(sp->sub_rec) * (p->page_size + 4);
    for (int i = int(sp->sub_rec); i < p->n_sub_rec && rc == VEXLOR_OK; i++) {
      rc = playback_one(p, &off, done, false, true);
    }
    if (rc == kEndOfSegment) rc = VEXLOR_OK;
  }
  bitvec_destroy(done);
  if (rc == VEXLOR_OK) p->journal_off = end;
  return rc;
}

ResultCode master_journal_delete(Pager* p, const char* master) {
  Vfs* vfs = p->vfs;
  int rec = vfs->file_record_size;
  int name_size = vfs->max_path + 1;
  auto* mem = static_cast<char*>(mem_alloc_zero(int64_t(rec) * 2 + name_size));
  if (mem == nullptr) return VEXLOR_NO_MEMORY;
  auto* mf = reinterpret_cast<OsFile*>(mem);
  auto* cf = reinterpret_cast<OsFile*>(mem + rec);
  char* child_master = mem + 2 * rec;
  char* list = nullptr;
  int64_t size = 0;
  bool referenced = false;
  ResultCode rc = vfs->xOpenFile(vfs, master, mf, OPEN_READONLY | OPEN_MASTER_JOURNAL, nullptr);
  if (rc == VEXLOR_OK) rc = mf->methods->xGetSize(mf, &size);
  // A list of paths; anything larger is not one of ours and is left alone.
  constexpr int64_t kMaxMasterBytes = 16 << 20;
  if (rc == VEXLOR_OK && size > kMaxMasterBytes) referenced = true;
  if (rc == VEXLOR_OK && size > 0 && !referenced) {
    list = static_cast<char*>(mem_alloc(size + 2));
    if (list == nullptr) rc = VEXLOR_NO_MEMORY;
    if (rc == VEXLOR_OK) rc = mf->methods->xReadAt(mf, list, int(size), 0);
    if (rc == VEXLOR_OK) {
      list[size] = 0;
      list[size + 1] = 0;
      for (char* child = list; child < list + size; child += strlen(child) + 1) {
        if (*child == 0) continue;
        ResultCode r;
        if (!file_exists(p, child, &r)) {
          if (r != VEXLOR_OK) rc = r;
          if (rc != VEXLOR_OK) break;
          continue;
        }
        rc = vfs->xOpenFile(vfs, child, cf, OPEN_READONLY | OPEN_MAIN_JOURNAL, nullptr);
        if (rc != VEXLOR_OK) break;
        rc = journal_read_master(cf, child_master, name_size);
        (void)close_os_file(cf);
        if (rc != VEXLOR_OK) break;
        if (strcmp(child_master, master) == 0) {
          referenced = true;  // another child still needs it
          break;
        }
      }
    }
  }
  (void)close_os_file(mf);
  if (rc == VEXLOR_OK && !referenced) rc = vfs->xRemove(vfs, master, 0);
  if (rc == VEXLOR_IO_ERROR_REMOVE_MISSING) rc = VEXLOR_OK;
  mem_free(list);
  mem_free(mem);
  return rc;
}
