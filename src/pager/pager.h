// The pager: one database file seen as an array of pages numbered from 1,
// with atomic, durable transactions.
//
// The B-tree layer gets pages (pager_get), makes them writable before
// changing them (pager_write), and begins, commits and rolls back
// transactions and savepoints.  The pager keeps pages in its PageCache,
// takes the file locks of the vfs and protects changes with a rollback
// journal ("<db>-journal").  In-memory and temporary databases use the
// same paths with some steps switched off.
//
// The write-ahead log is not built yet.  Where it plugs in: the pager
// keeps a `wal` pointer (always null for now); every path that would
// branch on it (shared lock, page read, commit phase one, rollback,
// savepoint playback, unlock) tests pager_use_wal() first, and
// pager_set_journal_mode refuses "wal" until the log exists.
//
// All functions run under the owning connection's mutex.  No function
// waits for a lock except through the busy handler.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "pager/page_cache.h"

struct Pager;
struct Vfs;
struct OsFile;

// pager_open flags.
enum PagerOpenFlag : int {
  PAGER_OMIT_JOURNAL = 0x1,  // no journal at all (journal mode off)
  PAGER_MEMORY = 0x2,        // in-memory database: no file
};

// pager_get flags.
enum PagerGetFlag : int {
  PAGER_GET_NOCONTENT = 0x1,  // caller overwrites the page: don't read it
  PAGER_GET_READONLY = 0x2,   // read-only use allowed (mapping candidate)
};

// Journal modes; the numbers are visible through PRAGMA journal_mode.
enum JournalMode : int {
  JOURNAL_QUERY = -1,
  JOURNAL_DELETE = 0,
  JOURNAL_PERSIST = 1,
  JOURNAL_OFF = 2,
  JOURNAL_TRUNCATE = 3,
  JOURNAL_MEMORY = 4,
  JOURNAL_WAL = 5,
};
// "delete", "persist", ... for a mode 0..5; null otherwise.  Static text.
const char* journal_mode_name(int mode);

// Locking modes.
enum PagerLockingMode : int {
  LOCKING_QUERY = -1,
  LOCKING_NORMAL = 0,
  LOCKING_EXCLUSIVE = 1,
};

// Synchronous flags for pager_set_flags: level = flags & 3 (1 OFF,
// 2 NORMAL, 3 FULL) plus the bits below.
enum PagerSyncFlag : unsigned {
  PAGER_SYNCHRONOUS_OFF = 0x01,
  PAGER_SYNCHRONOUS_NORMAL = 0x02,
  PAGER_SYNCHRONOUS_FULL = 0x03,
  PAGER_FULLFSYNC = 0x04,
  PAGER_CKPT_FULLFSYNC = 0x08,
  PAGER_CACHE_SPILL = 0x10,
};

// pager_savepoint operations.
enum SavepointOp : int {
  SAVEPOINT_RELEASE = 1,
  SAVEPOINT_ROLLBACK = 2,
};

// Statistics counters.
enum PagerStat : int {
  PAGER_STAT_HIT = 0,
  PAGER_STAT_MISS = 1,
  PAGER_STAT_WRITE = 2,
};

// Version number stamped at byte 96 of page 1.
inline constexpr uint32_t PAGER_LIBRARY_VERSION = 3008008;
// Largest page number ever addressed.
inline constexpr uint32_t PAGER_MAX_PGNO = 2147483647;

// Called with a page whose content was reloaded under the caller (the
// B-tree layer resets its decoded view of the page).
using PagerReinit = void (*)(PageRef* page);
// Asked whether to retry after a busy lock; returns non-zero to retry.
using PagerBusy = int (*)(void* arg);

// Online backups (and other observers) that must see every page written
// to the database file, and a restart when the cache was reset.  The
// link is caller storage, borrowed until pager_remove_backup.
struct PagerBackupLink {
  void (*xPageWritten)(void* arg, uint32_t pgno, const void* data);
  void (*xRestart)(void* arg);
  void* arg;
  PagerBackupLink* next;
};
void pager_add_backup(Pager* p, PagerBackupLink* link);
void pager_remove_backup(Pager* p, PagerBackupLink* link);

// ---- Open and close ----
// Opens `name` (null or "" = a temporary database, opened on first
// write) through `vfs`.  `name` may be followed by URI parameters
// (NUL-terminated key/value strings ended by an empty string) when
// vfs_flags has OPEN_URI.  *out is owned by the caller (pager_close); null
// on failure.  `extra` bytes of caller data per page (zeroed when a page
// enters the cache).
ResultCode pager_open(Vfs* vfs, const char* name, int extra, int flags, int vfs_flags,
                      PagerReinit reinit, Pager** out);
// Rolls back any transaction, releases locks, closes files, frees all.
// Every page must have been released.  Returns the first failure seen.
ResultCode pager_close(Pager* p);

// ---- Read transactions and pages ----
// Starts a read transaction (shared lock, hot-journal recovery, cache
// validation).  Only with no page references.
ResultCode pager_shared_lock(Pager* p);
// Page n, referenced: *out is borrowed until pager_unref.  Needs a read
// transaction (pager_shared_lock).  CORRUPT for 0 or the lock page.
ResultCode pager_get(Pager* p, uint32_t n, PageRef** out, int flags);
// Page n if cached (no I/O), referenced; else null.
PageRef* pager_lookup(Pager* p, uint32_t n);
void pager_ref(PageRef* page);
// Releases a reference; the last one of the pager ends an idle read
// transaction (and rolls back an unfinished write one).
void pager_unref(PageRef* page);

// Page accessors.
inline void* page_data(PageRef* page) { return page->data; }
inline void* page_extra(PageRef* page) { return page->extra; }
inline uint32_t page_number(const PageRef* page) { return page->pgno; }
inline bool page_is_writable(const PageRef* page) { return (page->flags & PGF_DIRTY) != 0; }

// ---- Write transactions ----
// Reserved lock (and exclusive with `exclusive`); only in a read
// transaction.  `subjournal_in_memory` keeps statement journals in memory.
ResultCode pager_begin(Pager* p, bool exclusive, bool subjournal_in_memory);
// Journals the page (and its sector mates) and marks it dirty.
ResultCode pager_write(PageRef* page);
// Lets commit skip a dirty page whose content no longer matters.
void pager_dont_write(PageRef* page);
// Renumbers a page (auto-vacuum).  `is_commit`: moved during commit.
ResultCode pager_move_page(Pager* p, PageRef* page, uint32_t new_pgno, bool is_commit);
// Makes the image n pages long from the next commit on.
void pager_truncate_image(Pager* p, uint32_t n);
// Syncs the journal and writes every dirty page, syncs the database.
// `master` names the master journal of a multi-file commit, or null.
ResultCode pager_commit_phase_one(Pager* p, const char* master, bool no_sync);
// Finalizes the journal and drops to a shared lock: the commit point of
// a single-file transaction is here.
ResultCode pager_commit_phase_two(Pager* p);
ResultCode pager_rollback(Pager* p);
// Syncs the database file (after phase one with no_sync).
ResultCode pager_sync(Pager* p, const char* master);
// Takes the exclusive lock for a commit (waiting through the busy handler).
ResultCode pager_exclusive_lock(Pager* p);

// ---- Savepoints ----
// Makes n savepoints exist (no-op when n <= current).
ResultCode pager_open_savepoints(Pager* p, int n);
// Release (keep 0..index-1) or roll back to (keep 0..index and undo
// changes since savepoint index was opened); index -1 = everything.
ResultCode pager_savepoint(Pager* p, int op, int index);
int pager_savepoint_count(const Pager* p);

// ---- Multi-file commit ----
// Commits write transactions on several pagers atomically through a
// master journal named after `main_path`.  Pagers of temporary or
// in-memory databases, and a single file, commit directly.  The caller
// has already called any commit hooks; this runs phase one and two.  On
// failure before the commit point the caller rolls back every pager (a
// master journal no child points to may be left; it is harmless).
ResultCode pager_commit_multi(Pager* const* pagers, int n, Vfs* vfs, const char* main_path);

// ---- Settings ----
// Changes the page size when no page is referenced; *size gets the size
// in effect.  A negative reserve keeps the old reserve.
ResultCode pager_set_page_size(Pager* p, uint32_t* size, int reserve);
uint32_t pager_page_size(const Pager* p);
int pager_reserve(const Pager* p);
void pager_set_cache_size(Pager* p, int n);
void pager_shrink(Pager* p);
void pager_set_flags(Pager* p, unsigned flags);
// Sets (or with JOURNAL_QUERY reads) the mode; returns the mode in effect.
int pager_set_journal_mode(Pager* p, int mode);
int pager_locking_mode(Pager* p, int mode);
int64_t pager_journal_size_limit(Pager* p, int64_t limit);
// Sets the maximum page count (0 reads it; never below the current size).
uint32_t pager_max_page_count(Pager* p, uint32_t n);
void pager_set_mmap_limit(Pager* p, int64_t limit);
void pager_set_busy_handler(Pager* p, PagerBusy handler, void* arg);

// ---- Queries ----
// Pages in the image as the current transaction sees it.
uint32_t pager_page_count(Pager* p);
uint32_t pager_data_version(const Pager* p);
const char* pager_filename(const Pager* p);
const char* pager_journal_name(const Pager* p);
int64_t pager_stat(Pager* p, int which, bool reset);
bool pager_in_memory(const Pager* p);
bool pager_is_readonly(const Pager* p);
// The pager's state (0 open .. 6 error) and lock level, for tests and
// the B-tree's assertions.
int pager_state(const Pager* p);
int pager_lock_level(const Pager* p);
int pager_referenced(const Pager* p);
OsFile* pager_file(Pager* p);
// Reads the first n bytes of the database file straight from the file
// (zeros past its end), e.g. the header before the page size is known.
ResultCode pager_read_header(Pager* p, int n, void* buf);
