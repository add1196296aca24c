// Online backup (see backup.h).
//
// Source page n covers the bytes [(n-1) * S, n * S) of the database
// image (S the source page size); those bytes go to the destination
// pages that cover the same range (D the destination page size), so
// the destination becomes a byte copy of the source image whatever its
// own page size.  The page that receives image offset 0 gets the
// source's page count in bytes 28..31 (the in-header size), except when
// a page is copied again as an update.  The lock-byte page (the page
// holding the pending byte of the OS layer) is never copied.
#include "pager/backup.h"

#include <cstring>

#include "btree/tree_handle.h"
#include "btree/tree_internal.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "os/vfs.h"
#include "pager/pager.h"

struct Backup {
  Connection* dest_conn;
  TreeHandle* dest;
  Connection* src_conn;
  TreeHandle* src;
  uint32_t next_page;     // next source page to copy (from 1)
  uint8_t dest_locked;    // the destination's write transaction is ours
  uint32_t dest_cookie;   // its schema cookie when it was locked
  ResultCode rc;          // of the last step
  uint32_t page_count;
  uint32_t remaining;
  uint8_t attached;       // link is in the source pager's list
  PagerBackupLink link;
};

namespace {

bool is_fatal(ResultCode rc) {
  return rc != VEXLOR_OK && rc != VEXLOR_BUSY && rc != VEXLOR_LOCKED &&
         result_primary(rc) != VEXLOR_BUSY && result_primary(rc) != VEXLOR_LOCKED;
}

uint32_t lock_byte_page(uint32_t page_size) { return os_pending_byte() / page_size + 1; }

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The slot of database `name` in conn (opening the temp database on
// demand); -1 with the message on `report` when there is none.
int find_database(Connection* conn, const char* name, Connection* report) {
  for (int i = 0; i < conn->database_count; ++i) {
    const char* a = conn->databases[i].name;
    const char* b = name;
    while (*a != 0 && ((*a | 0x20) == (*b | 0x20))) ++a, ++b;
    if (*a != 0 || *b != 0) continue;
    if (conn->databases[i].tree == nullptr && i == 1) {
      static const char kNoName[2] = {0, 0};
      ResultCode rc = tree_open(conn->vfs, kNoName, conn, &conn->databases[1].tree, 0,
                                OPEN_READWRITE | OPEN_CREATE | OPEN_EXCLUSIVE |
                                    OPEN_DELETE_ON_CLOSE | OPEN_TEMP_DB);
      if (rc != VEXLOR_OK) {
        if (rc == VEXLOR_NO_MEMORY || rc == VEXLOR_IO_ERROR_NO_MEMORY) {
          set_error_message(report, VEXLOR_NO_MEMORY, "out of memory");
        } else {
          set_error(report, rc);
        }
        return -1;
      }
    }
    if (conn->databases[i].tree == nullptr) break;
    return i;
  }
  set_error_message(report, VEXLOR_ERROR, "unknown database %s", name);
  return -1;
}

// Writes source page `pgno` (`data`, S bytes) into the destination.
ResultCode copy_page(Backup* b, uint32_t pgno, const uint8_t* data, bool is_update) {
  Pager* dest = tree_pager(b->dest);
  const int64_t s = tree_page_size(b->src);
  const int64_t d = tree_page_size(b->dest);
  if (pager_in_memory(dest) && s != d) return VEXLOR_READONLY;
  const uint32_t skip = lock_byte_page(static_cast<uint32_t>(d));
  const int64_t start = static_cast<int64_t>(pgno - 1) * s;
  const int64_t n = s < d ? s : d;
  for (int64_t at = start; at < start + s; at += d) {
    const uint32_t dest_pgno = static_cast<uint32_t>(at / d + 1);
    if (dest_pgno == skip) continue;
    PageRef* ref = nullptr;
    ResultCode rc = pager_get(dest, dest_pgno, &ref, 0);
    if (rc == VEXLOR_OK) rc = pager_write(ref);
    if (rc == VEXLOR_OK) {
      uint8_t* out = static_cast<uint8_t*>(page_data(ref));
      std::memcpy(out + at % d, data + (at - start), static_cast<size_t>(n));
      if (at == 0 && !is_update) put_be32(out + 28, pager_page_count(tree_pager(b->src)));
      // The B-tree's decoded view of this page no longer matches it.
      tree_page_of(ref)->initialized = 0;
    }
    if (ref != nullptr) pager_unref(ref);
    if (rc != VEXLOR_OK) return rc;
  }
  return VEXLOR_OK;
}

void on_source_page_written(void* arg, uint32_t pgno, const void* data) {
  Backup* b = static_cast<Backup*>(arg);
  if (is_fatal(b->rc) || pgno >= b->next_page) return;
  mutex_enter(b->dest_conn != nullptr ? b->dest_conn->mutex : nullptr);
  const ResultCode rc = copy_page(b, pgno, static_cast<const uint8_t*>(data), true);
  if (rc != VEXLOR_OK) b->rc = rc;
  mutex_leave(b->dest_conn != nullptr ? b->dest_conn->mutex : nullptr);
}

void on_source_restart(void* arg) { static_cast<Backup*>(arg)->next_page = 1; }

// The last step: the destination gets its final size, a new schema
// cookie and is committed.
ResultCode complete(Backup* b, uint32_t count) {
  Pager* dest = tree_pager(b->dest);
  const uint32_t s = tree_page_size(b->src);
  const uint32_t d = tree_page_size(b->dest);
  // Every connection to the destination reads its schema again: the
  // cookie moves, and this process's destination connection forgets its
  // schema at once.  An empty source leaves an empty file, which is an
  // empty database (cookie 0).
  ResultCode rc = VEXLOR_OK;
  if (count > 0) rc = tree_update_meta(b->dest, 1, b->dest_cookie + 1);
  if (rc != VEXLOR_OK) return rc;
  if (b->dest_conn != nullptr) schema_reset_all(b->dest_conn);
  uint32_t final_pages;
  if (count == 0) {
    final_pages = 0;
  } else if (s < d) {
    // Writing the pages beyond a lock-byte page straight into the file
    // is not supported: refuse rather than leave a partial copy.
    if (static_cast<int64_t>(count) * s > os_pending_byte()) return VEXLOR_READONLY;
    const uint32_t ratio = d / s;
    final_pages = (count + ratio - 1) / ratio;
    if (final_pages == lock_byte_page(d)) --final_pages;
  } else {
    final_pages = count * (s / d);
  }
  pager_truncate_image(dest, final_pages);
  tree_update_page_count(b->dest->file);
  rc = tree_commit_phase_one(b->dest, nullptr);
  if (rc == VEXLOR_OK) rc = tree_commit_phase_two(b->dest);
  if (rc == VEXLOR_OK) b->dest_locked = 0;
  return rc == VEXLOR_OK ? VEXLOR_DONE : rc;
}

}  // namespace

Backup* backup_init(Connection* dest, const char* dest_name, Connection* src,
                    const char* src_name) {
  mutex_enter(src->mutex);
  mutex_enter(dest->mutex);
  Backup* b = nullptr;
  if (dest == src) {
    set_error_message(dest, VEXLOR_ERROR, "source and destination must be distinct");
  } else {
    const int dest_db = find_database(dest, dest_name, dest);
    const int src_db = dest_db < 0 ? -1 : find_database(src, src_name, dest);
    if (src_db >= 0) {
      TreeHandle* d = dest->databases[dest_db].tree;
      TreeHandle* s = src->databases[src_db].tree;
      const ResultCode size_rc =
          tree_set_page_size(d, static_cast<int>(tree_page_size(s)), -1, false);
      if (size_rc == VEXLOR_NO_MEMORY) {
        set_error_message(dest, VEXLOR_NO_MEMORY, "out of memory");
      } else if (d->in_trans != TREE_TRANS_NONE) {
        set_error_message(dest, VEXLOR_ERROR, "destination database is in use");
      } else {
        b = static_cast<Backup*>(mem_alloc(sizeof(Backup)));
        if (b == nullptr) {
          set_error_message(dest, VEXLOR_NO_MEMORY, "out of memory");
        } else {
          std::memset(b, 0, sizeof(Backup));
          b->dest_conn = dest;
          b->dest = d;
          b->src_conn = src;
          b->src = s;
          b->next_page = 1;
          b->link.xPageWritten = on_source_page_written;
          b->link.xRestart = on_source_restart;
          b->link.arg = b;
          // Both connections count the backup, so neither can be
          // released under it (a close meanwhile is deferred).
          ++s->backup_count;
          ++d->backup_count;
        }
      }
    }
  }
  mutex_leave(dest->mutex);
  mutex_leave(src->mutex);
  return b;
}

ResultCode backup_step(Backup* b, int n) {
  if (is_fatal(b->rc)) return b->rc;
  mutex_enter(b->src_conn->mutex);
  mutex_enter(b->dest_conn != nullptr ? b->dest_conn->mutex : nullptr);
  ResultCode rc = VEXLOR_OK;
  bool opened_read = false;
  if (b->dest_conn != nullptr && b->src->file->in_trans == TREE_TRANS_WRITE) rc = VEXLOR_BUSY;
  if (rc == VEXLOR_OK && !b->dest_locked) {
    rc = tree_begin(b->dest, 2);
    if (rc == VEXLOR_OK) {
      b->dest_locked = 1;
      rc = tree_get_meta(b->dest, 1, &b->dest_cookie);
    }
  }
  if (rc == VEXLOR_OK && b->src->in_trans == TREE_TRANS_NONE) {
    rc = tree_begin(b->src, 0);
    opened_read = rc == VEXLOR_OK;
  }
  Pager* src_pager = tree_pager(b->src);
  const uint32_t count = pager_page_count(src_pager);
  const uint32_t skip = lock_byte_page(tree_page_size(b->src));
  for (int copied = 0; rc == VEXLOR_OK && (n < 0 || copied < n) && b->next_page <= count;) {
    const uint32_t pgno = b->next_page;
    if (pgno != skip) {
      PageRef* ref = nullptr;
      rc = pager_get(src_pager, pgno, &ref, PAGER_GET_READONLY);
      if (rc == VEXLOR_OK) {
        rc = copy_page(b, pgno, static_cast<const uint8_t*>(page_data(ref)), false);
      }
      if (ref != nullptr) pager_unref(ref);
      ++copied;
    }
    if (rc == VEXLOR_OK) ++b->next_page;
  }
  if (rc == VEXLOR_OK) {
    b->page_count = count;
    b->remaining = count + 1 - b->next_page;
    if (b->next_page <= count) {
      if (!b->attached) {
        pager_add_backup(src_pager, &b->link);
        b->attached = 1;
      }
    } else {
      rc = complete(b, count);
    }
  }
  if (opened_read) {
    const ResultCode end = tree_commit(b->src);
    if (rc == VEXLOR_OK || rc == VEXLOR_DONE) rc = end == VEXLOR_OK ? rc : end;
  }
  if (rc == VEXLOR_IO_ERROR_NO_MEMORY) rc = VEXLOR_NO_MEMORY;
  b->rc = rc;
  mutex_leave(b->dest_conn != nullptr ? b->dest_conn->mutex : nullptr);
  mutex_leave(b->src_conn->mutex);
  return rc;
}

ResultCode backup_finish(Backup* b) {
  if (b == nullptr) return VEXLOR_OK;
  Connection* src = b->src_conn;
  Connection* dest = b->dest_conn;
  mutex_enter(src->mutex);
  mutex_enter(dest != nullptr ? dest->mutex : nullptr);
  --b->src->backup_count;
  --b->dest->backup_count;
  if (b->attached) pager_remove_backup(tree_pager(b->src), &b->link);
  if (b->dest_locked && b->dest->in_trans != TREE_TRANS_NONE) {
    (void)tree_rollback(b->dest, VEXLOR_OK);
  }
  const ResultCode rc = b->rc == VEXLOR_DONE ? VEXLOR_OK : b->rc;
  if (dest != nullptr) set_error(dest, rc);
  mem_free(b);
  // A connection closed while the backup ran goes now.
  if (dest != nullptr) conn_leave_and_release_zombie(dest);
  conn_leave_and_release_zombie(src);
  return rc;
}

uint32_t backup_remaining(const Backup* b) { return b->remaining; }
uint32_t backup_page_count(const Backup* b) { return b->page_count; }
