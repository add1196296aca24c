// The page cache: a pager's pages in memory.
//
// Two layers.  The upper layer (PageCache, embedded in the Pager) counts
// references, keeps the dirty list in the order pages must be considered
// for writing, and remembers page 1.  The lower layer is a store of page
// buffers keyed by page number behind a process-wide table of functions
// (CacheMethods); the library installs its own LRU store.  The pager never
// allocates page buffers itself: one store allocation holds the buffer,
// the store's header, the PageRef and the pager's per-page bytes.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Pager;
struct PageCache;
struct CacheStore;  // opaque: whatever the installed methods create

// What the store hands out per page.  `extra` points at the extra area,
// whose first bytes hold the PageRef; the store zeroes the first 8 bytes
// of it when it creates the page, so a null PageRef::handle there marks a
// PageRef that is not initialised yet.
struct PageHandle {
  void* buf;
  void* extra;
};

// Page flags.  The cache manages DIRTY and NEED_SYNC; the rest belong to
// the pager.
enum PageFlag : uint16_t {
  PGF_DIRTY = 0x02,
  PGF_NEED_SYNC = 0x04,   // journal must be synced before this page is written
  PGF_NEED_READ = 0x08,   // content not yet read
  PGF_REUSE_UNLIKELY = 0x10,
  PGF_DONT_WRITE = 0x20,
  PGF_MMAP = 0x40,        // points into the mapped file, no cache slot
};

// One cached page.  Lives at the start of the store's extra area; the
// caller's extra bytes follow it.
struct PageRef {
  PageHandle* handle;
  void* data;
  void* extra;               // the caller's extra bytes
  PageRef* sorted_next;      // link of the sorted dirty list the pager writes
  Pager* pager;
  uint32_t pgno;
  uint16_t flags;
  int16_t refs;
  PageCache* cache;
  PageRef* dirty_next;       // towards the tail (older)
  PageRef* dirty_prev;       // towards the head (newer)
};

// The replaceable lower layer (version 1).  Installed as a whole before
// the library initialises.
constexpr int kUnpinRecycleFirst = 2;

struct CacheMethods {
  int version;  // 1
  void* arg;
  ResultCode (*xStartup)(void* arg);
  void (*xTeardown)(void* arg);
  // Owned by the caller (xFreeCache); null on failure.
  CacheStore* (*xNewCache)(int page_size, int extra_size, int purgeable);
  void (*xSetLimit)(CacheStore* c, int pages);
  int (*xCount)(CacheStore* c);
  // Create mode 0: only look up; 1: create if cheap; 2: create even past
  // the limit.  Borrowed until unpinned with discard or the cache freed.
  PageHandle* (*xLookup)(CacheStore* c, uint32_t pgno, int create);
  // discard 0: keep, recyclable; 1: free now; kUnpinRecycleFirst: keep,
  // but recycle it before any other unpinned page (a store may treat it
  // as 0 or 1).
  void (*xUnpin)(CacheStore* c, PageHandle* p, int discard);
  void (*xRenumber)(CacheStore* c, PageHandle* p, uint32_t old_pgno,
                    uint32_t new_pgno);
  // Drops every page numbered >= first (they must be unpinned or unused).
  void (*xDropFrom)(CacheStore* c, uint32_t first);
  void (*xFreeCache)(CacheStore* c);
  void (*xTrim)(CacheStore* c);
};

// ---- Process-wide configuration ----
// Installs a replacement table (copied), or the built-in one for null.
// Only before pcache_global_init.
void pcache_set_methods(const CacheMethods* m);
// The table in use (the built-in one until replaced).
CacheMethods pcache_get_methods();
// Runs the installed xStartup; called once by library initialisation.
ResultCode pcache_global_init();
void pcache_global_shutdown();

// Spill routine called when the cache wants a dirty page written out.
// A result other than OK or BUSY is passed back to the fetcher.
using CacheStress = ResultCode (*)(void* arg, PageRef* page);

// Upper layer, one per pager.  Fields are the cache's own; the pager
// reads them only through the functions below.
struct PageCache {
  PageRef* dirty_head;      // most recently dirtied
  PageRef* dirty_tail;      // oldest dirty page
  PageRef* synced;          // hint: search backwards from here for a page
                            // that needs no journal sync
  int referenced;           // pages with refs > 0
  int cache_size;           // >= 0 pages; < 0 a budget of -N KiB
  int page_size;
  int extra_size;           // caller's bytes per page (multiple of 8)
  uint8_t purgeable;
  uint8_t create_mode;      // 1 or 2
  CacheStress stress;
  void* stress_arg;
  CacheStore* store;
  PageRef* page1;
};

// Bytes of store extra area needed per page for `extra_size` caller bytes.
int pcache_extra_bytes(int extra_size);

// Initialises `pc` (caller storage) and sizes it.  NO_MEMORY when the
// store cannot be created; `pc` is then closed already.
ResultCode pcache_open(int page_size, int extra_size, bool purgeable,
                       CacheStress stress, void* arg, PageCache* pc);
// Re-creates the store for a new page size.  Only with no references and
// no dirty pages.  NO_MEMORY leaves the old store in place.
ResultCode pcache_set_page_size(PageCache* pc, int page_size);
void pcache_close(PageCache* pc);

// The store's page for pgno, or null: create != 0 asks the store to make
// one (create mode = 3 & the cache's create mode).  Borrowed; pass it to
// pcache_finish_fetch or pcache_abandon_fetch.
PageHandle* pcache_fetch(PageCache* pc, uint32_t pgno, int create);
// After a null mode-1 fetch: spills a page if one can be written and
// retries with mode 2.  *out null with OK in mode 2 means no page.
ResultCode pcache_fetch_stress(PageCache* pc, uint32_t pgno,
                               PageHandle** out);
// Turns a fetched handle into a referenced PageRef (never fails).
PageRef* pcache_finish_fetch(PageCache* pc, uint32_t pgno, PageHandle* h);
// Gives back a handle that was fetched but not finished: a fresh page
// (no PageRef yet) is unpinned, an existing one stays as it was.
void pcache_abandon_fetch(PageCache* pc, PageHandle* h);

void pcache_ref(PageRef* p);
void pcache_release(PageRef* p);
// Discards a page whose content cannot be trusted (failed read).
void pcache_drop(PageRef* p);
void pcache_make_dirty(PageRef* p);
void pcache_make_clean(PageRef* p);
// make clean for a page just spilled: it was the coldest dirty page, so
// when unreferenced it is the first to be recycled.
void pcache_make_clean_spilled(PageRef* p);
void pcache_clean_all(PageCache* pc);
void pcache_clear_sync_flags(PageCache* pc);
// Marks every dirty page as needing a journal sync.
void pcache_set_sync_flags(PageCache* pc);
void pcache_move(PageRef* p, uint32_t new_pgno);
// Drops every page numbered above n; n = 0 zeroes page 1 if held.
void pcache_truncate(PageCache* pc, uint32_t n);
// Dirty pages sorted by number through sorted_next; borrowed.
PageRef* pcache_dirty_list(PageCache* pc);
int pcache_referenced(const PageCache* pc);
int pcache_page_count(const PageCache* pc);
int pcache_ref_count(const PageRef* p);
// The store's page limit for the current setting.
int pcache_limit(const PageCache* pc);
void pcache_set_cache_size(PageCache* pc, int n);
void pcache_shrink(PageCache* pc);
// Forgets every page (all must be unreferenced); used on reset.
void pcache_clear(PageCache* pc);
bool pcache_is_dirty(const PageCache* pc);
