// The Pager record and the routines its files share.  Internal to
// src/pager.
#pragma once

#include <cstdint>

#include "os/vfs.h"
#include "pager/bitvec.h"
#include "pager/page_cache.h"
#include "pager/pager.h"

struct WalLog;  // the write-ahead log (not built yet; always null)

enum PagerState : uint8_t {
  PAGER_OPEN = 0,            // no lock, nothing cached is trusted
  PAGER_READER = 1,          // shared lock
  PAGER_WRITER_LOCKED = 2,   // reserved lock, nothing written yet
  PAGER_WRITER_CACHEMOD = 3, // journal open, pages changed in cache
  PAGER_WRITER_DBMOD = 4,    // journal synced, database may be written
  PAGER_WRITER_FINISHED = 5, // commit phase one done
  PAGER_ERROR = 6,           // sticky error until every page is released
};

inline constexpr uint8_t LOCK_UNKNOWN = 5;

// do_not_spill bits.
inline constexpr uint8_t SPILLFLAG_OFF = 0x01;
inline constexpr uint8_t SPILLFLAG_ROLLBACK = 0x02;
inline constexpr uint8_t SPILLFLAG_NOSYNC = 0x04;
// Bytes of the staging buffer through which the pager writes a run of
// consecutive pages in one call (32 pages of 1024 bytes).
inline constexpr int kPagerWriteRunBytes = 32768;

struct PagerSavepoint {
  int64_t offset;       // journal offset when opened
  int64_t hdr_offset;   // first header written after it opened; 0 = none
  Bitvec* in_savepoint; // pages saved for this savepoint
  uint32_t orig_size;   // database size when opened
  uint32_t sub_rec;     // statement-journal records when opened
  uint32_t wal_data[4]; // reserved for the log: last frame, checksums, sequence
};

struct Pager {
  Vfs* vfs;
  bool exclusive_mode;
  uint8_t journal_mode;
  bool use_journal;
  bool no_sync;
  bool full_sync;
  uint8_t ckpt_sync_flags;
  uint8_t wal_sync_flags;
  uint8_t sync_flags;
  bool temp_file;
  bool no_lock;
  bool read_only;
  bool mem_db;
  uint8_t state;
  uint8_t lock;
  bool change_counter_done;
  bool set_master;
  uint8_t do_not_spill;
  bool subjournal_in_memory;
  bool has_been_used;         // a read transaction ran before
  uint32_t db_size;
  uint32_t db_orig_size;
  uint32_t db_file_size;
  uint32_t db_hint_size;
  ResultCode err_code;
  int n_rec;
  uint32_t nonce;
  int64_t journal_off;
  int64_t journal_hdr;
  Bitvec* in_journal;
  PagerSavepoint* savepoints;
  int n_savepoint;
  int n_sub_rec;
  uint32_t sector_size;
  int page_size;
  int16_t reserve;
  uint32_t max_pgno;
  int64_t journal_size_limit;
  uint8_t db_file_vers[16];
  uint32_t data_version;
  int64_t stat[3];
  PagerBusy busy_handler;
  void* busy_arg;
  PagerReinit reinit;
  uint8_t* tmp_space;         // one page of scratch
  uint8_t* journal_record;    // page-record buffer of journal_record_size bytes
  int journal_record_size;    //   (null until first used; freed at close)
  uint8_t* write_run;         // kPagerWriteRunBytes of staging: consecutive pages
                              //   written in one call (null for in-memory databases)
  int extra_size;
  int vfs_flags;              // open flags given to pager_open
  int64_t mmap_limit;
  char* filename;             // absolute path (URI parameters follow it)
  char* journal_name;         // path + "-journal"
  char* wal_name;             // path + "-wal"
  OsFile* fd;                 // database
  OsFile* jfd;                // rollback journal (file or in memory)
  OsFile* sjfd;               // statement journal (file or in memory)
  WalLog* wal;
  PagerBackupLink* backups;
  PageCache pcache;
};

inline bool pager_use_wal(const Pager* p) { return p->wal != nullptr; }
inline bool file_is_open(const OsFile* f) { return f->methods != nullptr; }
inline uint32_t pending_page(const Pager* p) { return os_pending_byte() / uint32_t(p->page_size) + 1; }
inline bool is_disk_error(int rc) {
  int prim = result_primary(rc);
  return prim == VEXLOR_IO_ERROR || prim == VEXLOR_FULL;
}

// Big-endian helpers for file layouts.
inline uint32_t get4(const void* b) {
  auto* u = static_cast<const uint8_t*>(b);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}
inline void put4(void* b, uint32_t v) {
  auto* u = static_cast<uint8_t*>(b);
  u[0] = uint8_t(v >> 24);
  u[1] = uint8_t(v >> 16);
  u[2] = uint8_t(v >> 8);
  u[3] = uint8_t(v);
}

// ---- pager_lock.cpp ----
ResultCode pager_raise_lock(Pager* p, int level);
ResultCode pager_lower_lock(Pager* p, int level);
ResultCode pager_wait_for_lock(Pager* p, int level);
void pager_unlock(Pager* p);
// Records a disk-full or I/O error as sticky; returns rc.
ResultCode pager_error(Pager* p, ResultCode rc);
void pager_reset(Pager* p);
void pager_unlock_if_unused(Pager* p);
void pager_set_sector_size(Pager* p);
ResultCode pager_read_file_size(Pager* p, uint32_t* out);

// ---- pager_read.cpp ----
ResultCode pager_read_page(Pager* p, PageRef* page);
// The content a journal must save for `page`: its cached data, or, for a
// page flagged PGF_NEED_READ (zero-filled past a truncated image), the
// file's copy read into the scratch page.  Borrowed until the next use of
// the scratch page.
const void* pager_original_content(Pager* p, PageRef* page, ResultCode* rc);

// ---- pager_write.cpp ----
ResultCode pager_write_list(Pager* p, PageRef* list);
ResultCode pager_spill(void* arg, PageRef* page);
ResultCode subjournal_page(PageRef* page);
bool subjournal_needed(const Pager* p, const PageRef* page);
ResultCode pager_open_temp_db_file(Pager* p);
void pager_stamp_change_counter(Pager* p, PageRef* page1);

// ---- journal.cpp ----
ResultCode journal_open(Pager* p);
ResultCode journal_write_header(Pager* p);
ResultCode journal_write_page(Pager* p, PageRef* page);
ResultCode journal_sync(Pager* p, bool new_header);
ResultCode journal_write_master(Pager* p, const char* master);
ResultCode journal_finalize(Pager* p, bool master_set, bool commit);
ResultCode journal_has_hot(Pager* p, bool* out);
ResultCode journal_playback(Pager* p, bool is_hot);
ResultCode journal_playback_savepoint(Pager* p, PagerSavepoint* sp);
// Reads the master journal name at the end of journal `f` into buf
// (buf_size >= vfs max path + 1); buf[0] = 0 when there is none.
ResultCode journal_read_master(OsFile* f, char* buf, int buf_size);
ResultCode master_journal_delete(Pager* p, const char* master);
bool journal_is_open(const Pager* p);

// ---- pager_commit.cpp ----
ResultCode pager_end_transaction(Pager* p, bool master_set, bool commit);
void pager_release_all_savepoints(Pager* p);
ResultCode pager_sync_database(Pager* p, const char* master);

// ---- mem_journal.cpp ----
// Bytes needed for an in-memory journal's OsFile record.
int mem_journal_record_size();
// Opens an empty in-memory journal in caller storage of
// mem_journal_record_size() bytes.  Never fails.
void mem_journal_open(OsFile* f);
bool mem_journal_is(const OsFile* f);
