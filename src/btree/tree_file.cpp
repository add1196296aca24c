// Opening and closing a database at the B-tree level, the checks of page
// 1, transactions, savepoints and meta values.
//
// A new database's page 1 is written here (layout in format.h): the
// magic, page size, versions 1 and 1, the reserve, fractions 64/32/32,
// zeros up to byte 99 except the page count 1 at 28, then an empty table
// leaf header at 100.
#include <cstring>

#include "btree/tree_internal.h"
#include "core/connection.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "os/vfs.h"
#include "pager/pager.h"

namespace {

// Handed to pager_open as a callback. Clearing the flag makes the next tree_get_page decode and
// check the page again.
void page_reinit(PageRef* ref) { tree_page_of(ref)->initialized = 0; }

// A power of two has a single bit set, so ps & (ps - 1) is 0 for it alone within this range.
bool valid_page_size(uint32_t ps) { return ps >= 512 && ps <= 65536 && (ps & (ps - 1)) == 0; }

// The two bytes are big-endian, except that 65536 does not fit and is stored as 1. Shifting by 8
// and 16 covers both: bytes 16, 0 give 4096 and bytes 0, 1 give 65536.
uint32_t header_page_size(const uint8_t* d) {
  return (uint32_t(d[HDR_PAGE_SIZE]) << 8) | (uint32_t(d[HDR_PAGE_SIZE + 1]) << 16);
}

// Must run after each change of usable_size, as tree_local_size works from these limits. For u =
// 4096, max_local is 4084 * 64 / 255 - 23 = 1002, min_local is 489 and max_leaf is 4061.
void derive_limits(TreeFile* f) {
  uint32_t u = f->usable_size;
  f->max_local = uint16_t((u - 12) * 64 / 255 - 23);
  f->min_local = uint16_t((u - 12) * 32 / 255 - 23);
  f->max_leaf = uint16_t(u - 35);
  f->min_leaf = f->min_local;
}

// Replaces both buffers to match page_size, which must be set first. The old ones are gone even
// when this fails, and then either pointer may be null.
ResultCode alloc_buffers(TreeFile* f) {
  mem_free(f->scratch);
  mem_free(f->defrag);
  f->scratch = static_cast<uint8_t*>(mem_alloc_zero(f->page_size + 8));
  f->defrag = static_cast<uint8_t*>(mem_alloc(f->page_size));
  return f->scratch != nullptr && f->defrag != nullptr ? VEXLOR_OK : VEXLOR_NO_MEMORY;
}

void release_page1(TreeFile* f) {
  if (f->page1 != nullptr) {
    PageRef* p = f->page1;
    // The field is cleared before the reference is dropped, so nothing reached through the unref
    // can pick up a page that is being let go.
    f->page1 = nullptr;
    pager_unref(p);
  }
}

// Takes a read transaction and checks page 1, adopting the file's page
// size when it differs from the pager's.
ResultCode lock_and_check_page1(TreeFile* f) {
  // Adopting a page size invalidates what was read, so the loop starts over with the new size. A
  // file whose header still disagrees after three passes is refused.
  for (int attempt = 0; attempt < 3; attempt++) {
    ResultCode rc = pager_shared_lock(f->pager);
    if (rc != VEXLOR_OK) return rc;
    PageRef* ref = nullptr;
    rc = pager_get(f->pager, 1, &ref, 0);
    if (rc != VEXLOR_OK) return rc;
    const uint8_t* d = static_cast<const uint8_t*>(page_data(ref));
    uint32_t n_file = pager_page_count(f->pager);
    uint32_t n = get_u32(d + HDR_PAGE_COUNT);
    // The header's count is believed only if the change counter equals the version-valid number. A
    // writer that does not maintain the count leaves them different, and then the file's length
    // decides.
    if (n == 0 || std::memcmp(d + HDR_CHANGE_COUNTER, d + HDR_VERSION_VALID, 4) != 0) n = n_file;
    // An empty file has no header to check. Page 1 is still kept, with n_pages 0, which later
    // tells tree_begin to write a new database.
    if (n > 0) {
      rc = VEXLOR_OK;
      uint32_t ps = header_page_size(d);
      if (std::memcmp(d, kFileMagic, 16) != 0 || d[HDR_READ_VERSION] > 2 ||
          d[HDR_READ_VERSION] == 2 || d[HDR_MAX_FRACTION] != 64 || d[HDR_MIN_FRACTION] != 32 ||
          d[HDR_LEAF_FRACTION] != 32 || !valid_page_size(ps)) {
        rc = VEXLOR_NOT_A_DATABASE;
      } else if (ps != f->page_size || d[HDR_RESERVE] != f->page_size - f->usable_size) {
        int reserve = d[HDR_RESERVE];
        // The reference has to go before the pager changes its page size, because the buffer it
        // points to has the old size. `d` must not be used after this.
        pager_unref(ref);
        uint32_t size = ps;
        rc = pager_set_page_size(f->pager, &size, reserve);
        if (rc != VEXLOR_OK) return rc;
        // The pager reports through `size` what it really uses; anything but the file's own size
        // makes the file unreadable.
        if (size != ps) return VEXLOR_NOT_A_DATABASE;
        f->page_size = ps;
        f->usable_size = ps - uint32_t(reserve);
        if (f->usable_size < MIN_USABLE_SIZE) return VEXLOR_NOT_A_DATABASE;
        derive_limits(f);
        rc = alloc_buffers(f);
        if (rc != VEXLOR_OK) return rc;
        continue;
      } else if (n > n_file) {
        rc = VEXLOR_CORRUPT_BKPT;
      } else if (f->usable_size < MIN_USABLE_SIZE) {
        rc = VEXLOR_NOT_A_DATABASE;
      }
      if (rc != VEXLOR_OK) {
        pager_unref(ref);
        return rc;
      }
      // A write version above 2 still allows reading, while an unknown read version was refused
      // above.
      if (d[HDR_WRITE_VERSION] > 2) f->flags |= TF_READONLY;
      f->auto_vacuum = get_u32(d + HDR_LARGEST_ROOT) != 0;
      f->incr_vacuum = get_u32(d + HDR_INCR_VACUUM) != 0;
      f->flags |= TF_PAGESIZE_FIXED;
    }
    // The reference is kept, not released: holding page 1 is what keeps the read lock until
    // release_page1.
    f->page1 = ref;
    f->n_pages = n;
    TreePage* tp = tree_page_of(ref);
    tp->file = f;
    tp->ref = ref;
    tp->data = static_cast<uint8_t*>(page_data(ref));
    tp->pgno = 1;
    tp->header_offset = DB_HEADER_SIZE;
    return VEXLOR_OK;
  }
  return VEXLOR_NOT_A_DATABASE;
}

// Writes page 1 of an empty database (inside a write transaction).
ResultCode new_database(TreeFile* f) {
  // The pager must know of the write before any byte changes, so that a rollback can restore the
  // page.
  ResultCode rc = pager_write(f->page1);
  if (rc != VEXLOR_OK) return rc;
  uint8_t* d = static_cast<uint8_t*>(page_data(f->page1));
  std::memset(d, 0, DB_HEADER_SIZE);
  std::memcpy(d, kFileMagic, 16);
  // The inverse of header_page_size: 4096 becomes 16, 0 and 65536 becomes 0, 1, as the cast drops
  // the higher bits.
  d[HDR_PAGE_SIZE] = uint8_t(f->page_size >> 8);
  d[HDR_PAGE_SIZE + 1] = uint8_t(f->page_size >> 16);
  d[HDR_WRITE_VERSION] = 1;
  d[HDR_READ_VERSION] = 1;
  d[HDR_RESERVE] = uint8_t(f->page_size - f->usable_size);
  d[HDR_MAX_FRACTION] = 64;
  d[HDR_MIN_FRACTION] = 32;
  d[HDR_LEAF_FRACTION] = 32;
  put_u32(d + HDR_PAGE_COUNT, 1);
  f->n_pages = 1;
  f->flags |= TF_PAGESIZE_FIXED;
  // Relies on lock_and_check_page1 having bound this TreePage with its header offset, so the
  // header just written is left alone.
  tree_page_zero(tree_page_of(f->page1), PAGE_TABLE_LEAF);
  return VEXLOR_OK;
}

// Ends the handle's transaction.  The file keeps page 1 (and with it the
// pager's read lock) while any handle still has a transaction.
void end_transaction(TreeHandle* h) {
  TreeFile* f = h->file;
  if (f->sharable) {
    tree_release_table_locks(h);
    if (f->writer == h) {
      f->writer = nullptr;
      f->flags &= uint16_t(~(TF_EXCLUSIVE | TF_PENDING));
    } else if (f->transactions == 2) {
      f->flags &= uint16_t(~TF_PENDING);
    }
  } else if (f->writer == h) {
    f->writer = nullptr;
  }
  // A handle that never began was not counted, so closing it must not lower the count.
  if (h->in_trans != TREE_TRANS_NONE) f->transactions--;
  h->in_trans = TREE_TRANS_NONE;
  if (f->transactions <= 0) {
    f->transactions = 0;
    f->in_trans = TREE_TRANS_NONE;
    release_page1(f);
  } else {
    f->in_trans = f->writer != nullptr ? TREE_TRANS_WRITE : TREE_TRANS_READ;
  }
}

// Every cursor of the file gives up its pages: with `code` it faults,
// else a valid one saves its position.
ResultCode trip_cursors(TreeFile* f, ResultCode code) {
  ResultCode first = VEXLOR_OK;
  for (TreeCursor* c = f->cursors; c != nullptr; c = c->next) {
    if (code != VEXLOR_OK) {
      cursor_release_all(c);
      mem_free(c->saved_key);
      c->saved_key = nullptr;
      c->state = CURSOR_FAULT;
      // In the fault state skip_next carries the error code.
      c->skip_next = code;
    }
  }
  if (code == VEXLOR_OK) first = cursor_save_others(f, 0, nullptr);
  return first;
}

}  // namespace

// Rereads the count after a rollback has restored page 1, so it must run while page 1 is still
// held. A zero in the header falls back to the pager's count.
void tree_update_page_count(TreeFile* f) {
  if (f->page1 == nullptr) return;
  const uint8_t* d = static_cast<const uint8_t*>(page_data(f->page1));
  uint32_t n = get_u32(d + HDR_PAGE_COUNT);
  f->n_pages = n != 0 ? n : pager_page_count(f->pager);
}

namespace {

// Shared files, under the master mutex.
TreeFile* g_shared_files = nullptr;

// The absolute path of name; owned by the caller (mem_free), null on
// failure.
char* absolute_path(Vfs* vfs, const char* name) {
  // One byte more than the longest path, for the terminator.
  int n = vfs->max_path > 0 ? vfs->max_path + 1 : 4097;
  auto* buf = static_cast<char*>(mem_alloc(n));
  if (buf == nullptr) return nullptr;
  if (vfs->xAbsolutePath(vfs, name, n, buf) != VEXLOR_OK) {
    mem_free(buf);
    return nullptr;
  }
  return buf;
}

// Each handle in the list accounts for one ref_count, which tree_close takes back. For a file
// already in the shared list the caller holds the master mutex.
void add_handle(TreeFile* f, TreeHandle* h) {
  h->file = f;
  h->next_handle = f->handles;
  f->handles = h;
  f->ref_count++;
}

}  // namespace

// Joins a file already open in shared mode, or opens a pager and builds a new TreeFile. `out`
// stays null on failure.
ResultCode tree_open(Vfs* vfs, const char* name, Connection* conn, TreeHandle** out, int,
                     int open_flags) {
  *out = nullptr;
  bool in_memory = name == nullptr || name[0] == 0 || std::strcmp(name, ":memory:") == 0 ||
                   (open_flags & OPEN_MEMORY) ||
                   (name[0] == 0 && conn != nullptr && conn->temp_store == 2);
  // A memory database has no main file, so it is opened under the temp database flag.
  if (in_memory && (open_flags & OPEN_MAIN_DB)) {
    open_flags = (open_flags & ~OPEN_MAIN_DB) | OPEN_TEMP_DB;
  }
  bool sharable = !in_memory && (open_flags & OPEN_SHARED_CACHE) != 0;
  auto* h = static_cast<TreeHandle*>(mem_alloc_zero(sizeof(TreeHandle)));
  if (h == nullptr) return VEXLOR_NO_MEMORY;
  h->conn = conn;
  h->in_memory = in_memory;
  h->sharable = sharable;
  if (sharable) {
    char* full = absolute_path(vfs, name);
    if (full == nullptr) {
      mem_free(h);
      return VEXLOR_NO_MEMORY;
    }
    Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
    mutex_enter(master);
    TreeFile* found = nullptr;
    for (TreeFile* f = g_shared_files; f != nullptr; f = f->next_shared) {
      // Paths are compared in absolute form, and only within the same Vfs.
      if (f->vfs == vfs && std::strcmp(pager_filename(f->pager), full) == 0) {
        found = f;
        break;
      }
    }
    ResultCode rc = VEXLOR_OK;
    if (found != nullptr) {
      // A connection may hold only one handle on a shared file; a second one gets
      // VEXLOR_CONSTRAINT.
      for (TreeHandle* o = found->handles; o != nullptr; o = o->next_handle) {
        if (conn != nullptr && o->conn == conn) rc = VEXLOR_CONSTRAINT;
      }
      if (rc == VEXLOR_OK) {
        // Joining happens under the mutex that tree_close holds while it drops its count, so the
        // file cannot be freed between being found and being joined.
        add_handle(found, h);
        h->read_only = (found->flags & TF_READONLY) != 0;
      }
    }
    mutex_leave(master);
    mem_free(full);
    if (rc != VEXLOR_OK) {
      mem_free(h);
      return rc;
    }
    if (found != nullptr) {
      *out = h;
      return VEXLOR_OK;
    }
  }
  auto* f = static_cast<TreeFile*>(mem_alloc_zero(sizeof(TreeFile)));
  if (f == nullptr) {
    mem_free(h);
    return VEXLOR_NO_MEMORY;
  }
  f->conn = conn;
  f->vfs = vfs;
  ResultCode rc = pager_open(vfs, in_memory ? nullptr : name, TREE_PAGE_EXTRA,
                             in_memory ? PAGER_MEMORY : 0, open_flags, page_reinit, &f->pager);
  if (rc == VEXLOR_OK) {
    uint8_t header[DB_HEADER_SIZE];
    std::memset(header, 0, sizeof header);
    // Reads the header early just to learn the page size; lock_and_check_page1 does the real check
    // later. A header left all zero gives size 0, which is not valid, and the pager keeps its own
    // size.
    if (!in_memory) rc = pager_read_header(f->pager, DB_HEADER_SIZE, header);
    uint32_t ps = header_page_size(header);
    // The subtraction cannot wrap: ps is at least 512 and the reserve is a single byte.
    if (rc == VEXLOR_OK && valid_page_size(ps) && ps - header[HDR_RESERVE] >= MIN_USABLE_SIZE) {
      uint32_t size = ps;
      rc = pager_set_page_size(f->pager, &size, header[HDR_RESERVE]);
      f->flags |= TF_PAGESIZE_FIXED;
      f->auto_vacuum = get_u32(header + HDR_LARGEST_ROOT) != 0;
      f->incr_vacuum = get_u32(header + HDR_INCR_VACUUM) != 0;
    }
  }
  if (rc == VEXLOR_OK) {
    // Sizes come from the pager, not the header, so they are right whether or not a header was
    // adopted.
    f->page_size = pager_page_size(f->pager);
    f->usable_size = f->page_size - uint32_t(pager_reserve(f->pager));
    derive_limits(f);
    if (pager_is_readonly(f->pager)) f->flags |= TF_READONLY;
    h->read_only = pager_is_readonly(f->pager);
    rc = alloc_buffers(f);
  }
  if (rc == VEXLOR_OK) {
    pager_set_cache_size(f->pager, 2000);
    add_handle(f, h);
    if (sharable) {
      // Another connection may have shared the same path meanwhile; both
      // files then live side by side, as two unshared opens would.
      f->sharable = 1;
      Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
      mutex_enter(master);
      f->next_shared = g_shared_files;
      g_shared_files = f;
      mutex_leave(master);
    }
    *out = h;
    return VEXLOR_OK;
  }
  (void)pager_close(f->pager);
  // The TreeFile was zeroed on allocation, so buffers that were never reached are null here.
  mem_free(f->scratch);
  mem_free(f->defrag);
  mem_free(f);
  mem_free(h);
  return rc;
}

ResultCode tree_close(TreeHandle* h) {
  if (h == nullptr) return VEXLOR_OK;
  TreeFile* f = h->file;
  TreeCursor* c = f->cursors;
  while (c != nullptr) {
    // Taken first, because `c` may be gone once it is closed.
    TreeCursor* next = c->next;
    if (c->handle == h) tree_cursor_close(c);
    c = next;
  }
  // An unfinished write is undone. Cursors of other handles are faulted first, so that they hold
  // no pages while the pager restores them, and the page count is reread before end_transaction
  // lets go of page 1.
  if (h->in_trans == TREE_TRANS_WRITE) {
    (void)trip_cursors(f, VEXLOR_ABORT);
    (void)pager_rollback(f->pager);
    tree_update_page_count(f);
  }
  end_transaction(h);
  for (TreeHandle** p = &f->handles; *p != nullptr; p = &(*p)->next_handle) {
    if (*p == h) {
      *p = h->next_handle;
      break;
    }
  }
  mem_free(h);
  ResultCode rc = VEXLOR_OK;
  Mutex* master = f->sharable ? mutex_alloc(MUTEX_STATIC_MASTER) : nullptr;
  mutex_enter(master);
  bool last = --f->ref_count == 0;
  // Leaving the list under the same mutex as the count keeps tree_open from finding a file that is
  // about to be freed.
  if (last && f->sharable) {
    for (TreeFile** p = &g_shared_files; *p != nullptr; p = &(*p)->next_shared) {
      if (*p == f) {
        *p = f->next_shared;
        break;
      }
    }
  }
  mutex_leave(master);
  if (!last) return VEXLOR_OK;
  rc = pager_close(f->pager);
  mem_free(f->scratch);
  mem_free(f->defrag);
  mem_free(f);
  return rc;
}

// `wrflag` is 0 for a read, 1 for a write and 2 for an exclusive write transaction. A handle that
// already has what it asks for returns at once, and a reader asking to write is upgraded.
ResultCode tree_begin(TreeHandle* h, int wrflag) {
  TreeFile* f = h->file;
  if (h->in_trans == TREE_TRANS_WRITE || (h->in_trans == TREE_TRANS_READ && wrflag == 0)) {
    return VEXLOR_OK;
  }
  if (wrflag > 0 && (f->flags & TF_READONLY)) return VEXLOR_READONLY;
  if (f->sharable) {
    // Another handle's write transaction blocks writers, a waiting writer
    // blocks everyone, and an exclusive request needs the file to itself.
    if ((wrflag > 0 && f->writer != nullptr && f->writer != h) ||
        ((f->flags & TF_PENDING) && f->writer != h)) {
      return VEXLOR_LOCKED_SHARED_TABLE;
    }
    if (wrflag == 2) {
      for (TableLock* l = f->locks; l != nullptr; l = l->next) {
        if (l->handle != h) return VEXLOR_LOCKED_SHARED_TABLE;
      }
    }
    // Every transaction on a shared file takes a read lock on root 1 below, so another handle's
    // write lock there blocks any start.
    for (TableLock* l = f->locks; l != nullptr; l = l->next) {
      if (l->root == 1 && l->handle != h && l->kind == 2) return VEXLOR_LOCKED_SHARED_TABLE;
    }
  }
  ResultCode rc;
  // Retries on a busy file only while no handle has a transaction; otherwise waiting here could
  // hold up locks that others are waiting for.
  do {
    rc = VEXLOR_OK;
    if (f->page1 == nullptr) rc = lock_and_check_page1(f);
    if (rc == VEXLOR_OK && wrflag > 0 && f->writer == nullptr) {
      if (f->flags & TF_READONLY) {
        rc = VEXLOR_READONLY;
      } else if (f->auto_vacuum) {
        // Pointer maps are not maintained yet: refuse to write rather
        // than leave an auto-vacuum file inconsistent.
        rc = VEXLOR_READONLY;
      } else {
        bool mem_sub = f->conn != nullptr && f->conn->temp_store == 2;
        rc = pager_begin(f->pager, wrflag == 2, mem_sub);
        // No pages means an empty file, and page 1 is written as part of this transaction, so a
        // rollback removes it again.
        if (rc == VEXLOR_OK && f->n_pages == 0) {
          f->flags |= TF_INITIALLY_EMPTY;
          rc = new_database(f);
        }
      }
    }
    // Page 1 is dropped only if no transaction depends on it, which also gives up the read lock
    // before the busy handler waits.
    if (rc != VEXLOR_OK && f->transactions == 0) release_page1(f);
  } while (rc == VEXLOR_BUSY && f->transactions == 0 && h->conn != nullptr &&
           conn_invoke_busy_handler(h->conn));
  if (rc != VEXLOR_OK) return rc;
  // An upgrade from read to write was already counted.
  if (h->in_trans == TREE_TRANS_NONE) f->transactions++;
  h->in_trans = wrflag > 0 ? TREE_TRANS_WRITE : TREE_TRANS_READ;
  if (h->in_trans > f->in_trans) f->in_trans = h->in_trans;
  if (f->sharable) rc = tree_lock_table(h, 1, false);
  if (rc == VEXLOR_OK && wrflag > 0) {
    f->writer = h;
    if (wrflag == 2) f->flags |= TF_EXCLUSIVE;
    // One pager savepoint for each savepoint the connection has open.
    if (h->conn != nullptr && h->conn->savepoint_count > 0) {
      rc = pager_open_savepoints(f->pager, h->conn->savepoint_count);
      if (rc != VEXLOR_OK) return rc;
    }
    uint8_t* d = static_cast<uint8_t*>(page_data(f->page1));
    // n_pages may come from the file's length instead of the header; writing it back makes the
    // header agree before any page is added.
    if (get_u32(d + HDR_PAGE_COUNT) != f->n_pages) {
      rc = pager_write(f->page1);
      if (rc == VEXLOR_OK) put_u32(d + HDR_PAGE_COUNT, f->n_pages);
    }
  }
  return rc;
}

// Opens pager savepoints up to `index`, so that a single statement can be undone. Outside a write
// transaction there is nothing to undo.
ResultCode tree_begin_statement(TreeHandle* h, int index) {
  if (h->in_trans != TREE_TRANS_WRITE) return VEXLOR_OK;
  return pager_open_savepoints(h->file->pager, index);
}

// The handle stays in its write transaction whatever the result, so a failure can still be rolled
// back.
ResultCode tree_commit_phase_one(TreeHandle* h, const char* master) {
  if (h->in_trans != TREE_TRANS_WRITE) return VEXLOR_OK;
  return pager_commit_phase_one(h->file->pager, master, false);
}

ResultCode tree_commit_phase_two(TreeHandle* h) {
  if (h->in_trans == TREE_TRANS_NONE) return VEXLOR_OK;
  TreeFile* f = h->file;
  ResultCode rc = VEXLOR_OK;
  if (h->in_trans == TREE_TRANS_WRITE) {
    rc = pager_commit_phase_two(f->pager);
    if (rc != VEXLOR_OK) return rc;
    // tree_get_meta adds this to the pager's data version, which hides the handle's own commits.
    // If the commit moves the pager from 7 to 8, this handle goes from 0 to -1 and still reads 7,
    // while others read 8.
    h->data_version--;
    f->flags &= uint16_t(~TF_INITIALLY_EMPTY);
  }
  if (h->conn != nullptr && h->conn->reading_statements > 1) {
    // Statements are still reading: keep a read transaction (and page 1)
    // for them; a writer steps down and its locks become read locks.
    if (f->writer == h) {
      f->writer = nullptr;
      f->flags &= uint16_t(~(TF_EXCLUSIVE | TF_PENDING));
      for (TableLock* l = f->locks; l != nullptr; l = l->next) {
        // Lowered locks no longer clash with readers of the same tables in tree_lock_table.
        if (l->handle == h) l->kind = 1;
      }
    }
    h->in_trans = TREE_TRANS_READ;
    f->in_trans = f->writer != nullptr ? TREE_TRANS_WRITE : TREE_TRANS_READ;
    return VEXLOR_OK;
  }
  end_transaction(h);
  return rc;
}

ResultCode tree_commit(TreeHandle* h) {
  ResultCode rc = tree_commit_phase_one(h, nullptr);
  if (rc == VEXLOR_OK) rc = tree_commit_phase_two(h);
  return rc;
}

// With `trip` VEXLOR_OK cursors save their positions and can go on; any other code faults them
// all.
ResultCode tree_rollback(TreeHandle* h, ResultCode trip) {
  TreeFile* f = h->file;
  ResultCode rc = VEXLOR_OK;
  if (h->in_trans == TREE_TRANS_WRITE) {
    rc = trip_cursors(f, trip);
    f->generation++;
    ResultCode rc2 = pager_rollback(f->pager);
    // The rollback runs even if saving cursors failed, and the first error is the one returned.
    if (rc == VEXLOR_OK) rc = rc2;
    tree_update_page_count(f);
    f->flags &= uint16_t(~TF_INITIALLY_EMPTY);
  }
  end_transaction(h);
  return rc;
}

ResultCode tree_savepoint(TreeHandle* h, int op, int index) {
  TreeFile* f = h->file;
  if (h->in_trans != TREE_TRANS_WRITE) return VEXLOR_OK;
  // Rolling back replaces page contents, so cursors must first save their positions and let go of
  // their pages. Releasing a savepoint changes no page.
  if (op == SAVEPOINT_ROLLBACK) {
    ResultCode rc = cursor_save_others(f, 0, nullptr);
    if (rc != VEXLOR_OK) return rc;
  }
  ResultCode rc = pager_savepoint(f->pager, op, index);
  f->generation++;
  if (rc != VEXLOR_OK) return rc;
  if (index < 0 && (f->flags & TF_INITIALLY_EMPTY)) f->n_pages = 0;
  tree_update_page_count(f);
  // The undo went back to before page 1 was written. The write transaction is still open and needs
  // a valid page 1, so it is written again.
  if (f->n_pages == 0) rc = new_database(f);
  return rc;
}

uint32_t tree_page_size(const TreeHandle* h) { return h->file->page_size; }
uint32_t tree_usable_size(const TreeHandle* h) { return h->file->usable_size; }
uint32_t tree_page_count(const TreeHandle* h) { return h->file->n_pages; }
Pager* tree_pager(TreeHandle* h) { return h->file->pager; }
void tree_set_cache_size(TreeHandle* h, int n) { pager_set_cache_size(h->file->pager, n); }

// A negative `on` only asks for the setting. The flag belongs to the file and so applies to all of
// its handles.
int tree_secure_delete(TreeHandle* h, int on) {
  TreeFile* f = h->file;
  if (on > 0) f->flags |= TF_SECURE_DELETE;
  if (on == 0) f->flags &= uint16_t(~TF_SECURE_DELETE);
  return (f->flags & TF_SECURE_DELETE) ? 1 : 0;
}

// Works only until the size is fixed, by reading a valid header, creating the database or passing
// `fix`. A negative reserve keeps the present one and an invalid size keeps the present size.
ResultCode tree_set_page_size(TreeHandle* h, int size, int reserve, bool fix) {
  TreeFile* f = h->file;
  if (f->flags & TF_PAGESIZE_FIXED) return VEXLOR_READONLY;
  if (reserve < 0) reserve = int(f->page_size - f->usable_size);
  uint32_t ps = f->page_size;
  if (size > 0 && valid_page_size(uint32_t(size))) ps = uint32_t(size);
  if (ps - uint32_t(reserve) < MIN_USABLE_SIZE) return VEXLOR_OK;
  ResultCode rc = pager_set_page_size(f->pager, &ps, reserve);
  if (rc != VEXLOR_OK) return rc;
  f->page_size = ps;
  f->usable_size = ps - uint32_t(pager_reserve(f->pager));
  derive_limits(f);
  rc = alloc_buffers(f);
  if (fix) f->flags |= TF_PAGESIZE_FIXED;
  return rc;
}

// Index 15 is computed and needs no page; 0 to 14 are read from page 1 and so need an open
// transaction on the file.
ResultCode tree_get_meta(TreeHandle* h, int index, uint32_t* out) {
  *out = 0;
  TreeFile* f = h->file;
  if (index == 15) {
    *out = pager_data_version(f->pager) + h->data_version;
    return VEXLOR_OK;
  }
  if (index < 0 || index > 14 || f->page1 == nullptr) return VEXLOR_MISUSE_BKPT;
  *out = get_u32(static_cast<const uint8_t*>(page_data(f->page1)) + meta_offset(index));
  return VEXLOR_OK;
}

// Index 0 can be read but not set here, and 15 is not stored at all.
ResultCode tree_update_meta(TreeHandle* h, int index, uint32_t value) {
  TreeFile* f = h->file;
  if (index < 1 || index > 14 || h->in_trans != TREE_TRANS_WRITE) return VEXLOR_MISUSE_BKPT;
  ResultCode rc = pager_write(f->page1);
  if (rc != VEXLOR_OK) return rc;
  put_u32(static_cast<uint8_t*>(page_data(f->page1)) + meta_offset(index), value);
  // The TreeFile keeps its own copy of this value, which must follow the page.
  if (index == 7) f->incr_vacuum = value != 0;
  return VEXLOR_OK;
}
