// The upper layer of the page cache: references, the dirty list, page 1.
//
// Dirty list invariants:
//  - every page with PGF_DIRTY is on the list exactly once, and no other;
//  - head = most recently dirtied (or most recently released while dirty),
//    tail = oldest; the pager spills from the tail end;
//  - `synced`, when set, is a dirty page without PGF_NEED_SYNC, and no
//    page between it and the tail is a better spill candidate.
// A dirty page stays pinned in the store even with no references; a
// clean unreferenced page of a purgeable cache is unpinned (recyclable).
#include <cstring>

#include "core/mem.h"
#include "pager/page_cache.h"

// Adds reference counts and dirty tracking to pages held by a pluggable store, reached through one
// process-wide method table. A lookup goes through pcache_fetch, falls back to pcache_fetch_stress
// to spill a dirty page when that yields nothing, and becomes usable only after
// pcache_finish_fetch has set up the PageRef in the handle's extra area. Releasing the last
// reference either unpins a clean page or moves a dirty one to the head of the dirty list. The
// dirty list also drives create_mode, which decides how hard the store tries to allocate.
extern const CacheMethods kLruCacheMethods;

namespace {

CacheMethods g_methods = kLruCacheMethods;
bool g_methods_set = false;

// Installs the built-in table on first use unless pcache_set_methods has already chosen one.
const CacheMethods& methods() {
  if (!g_methods_set) {
    g_methods = kLruCacheMethods;
    g_methods_set = true;
  }
  return g_methods;
}

// Rounded up to a multiple of 8 so the pager's data after the PageRef stays aligned; a size of 84
// would give (84 + 7) & ~7 = 88.
constexpr int kRefBytes = (int(sizeof(PageRef)) + 7) & ~7;

void dirty_remove(PageRef* p) {
  PageCache* pc = p->cache;
  if (pc->synced == p) {
    // The spill cursor moves towards the head, to the next newer page that needs no sync, or to
    // null. This must happen before p's links are cleared.
    PageRef* q = p->dirty_prev;
    while (q && (q->flags & PGF_NEED_SYNC)) q = q->dirty_prev;
    pc->synced = q;
  }
  if (p->dirty_next) p->dirty_next->dirty_prev = p->dirty_prev;
  else pc->dirty_tail = p->dirty_prev;
  if (p->dirty_prev) p->dirty_prev->dirty_next = p->dirty_next;
  else pc->dirty_head = p->dirty_next;
  p->dirty_next = p->dirty_prev = nullptr;
  // With nothing left to spill, declining an allocation would gain nothing, so creation becomes
  // unconditional.
  if (pc->dirty_head == nullptr && pc->purgeable) pc->create_mode = 2;
}

void dirty_add(PageRef* p) {
  PageCache* pc = p->cache;
  p->dirty_prev = nullptr;
  p->dirty_next = pc->dirty_head;
  if (pc->dirty_head) {
    pc->dirty_head->dirty_prev = p;
  } else {
    pc->dirty_tail = p;
    if (pc->purgeable) pc->create_mode = 1;
  }
  pc->dirty_head = p;
  if (pc->synced == nullptr && !(p->flags & PGF_NEED_SYNC)) pc->synced = p;
}

// A non-purgeable cache keeps its pages pinned. For a purgeable one, page1 is cleared first
// because the store may recycle or free the page at once, so p must not be used afterwards.
void unpin(PageRef* p) {
  PageCache* pc = p->cache;
  if (pc->purgeable) {
    if (p->pgno == 1) pc->page1 = nullptr;
    methods().xUnpin(pc->store, p->handle, 0);
  }
}

// Merges two lists sorted through sorted_next; stable (a before b on ties).
PageRef* merge(PageRef* a, PageRef* b) {
  PageRef head;
  PageRef* tail = &head;
  while (a && b) {
    if (a->pgno <= b->pgno) {
      tail->sorted_next = a;
      tail = a;
      a = a->sorted_next;
    } else {
      tail->sorted_next = b;
      tail = b;
      b = b->sorted_next;
    }
  }
  tail->sorted_next = a ? a : b;
  return head.sorted_next;
}

constexpr int kSortBuckets = 32;

// Bottom-up merge sort that works like a binary counter: bucket i is empty or holds a sorted run
// of 2^i pages. The second page merges with bucket 0 and the pair lands in bucket 1; the third
// goes into bucket 0. The last bucket takes whatever carries that far, so no run is lost.
PageRef* sort_list(PageRef* in) {
  PageRef* bucket[kSortBuckets] = {};
  while (in) {
    PageRef* p = in;
    in = p->sorted_next;
    p->sorted_next = nullptr;
    int i = 0;
    for (; i < kSortBuckets - 1; i++) {
      if (bucket[i] == nullptr) {
        bucket[i] = p;
        break;
      }
      p = merge(bucket[i], p);
      bucket[i] = nullptr;
    }
    if (i == kSortBuckets - 1) bucket[i] = merge(bucket[i], p);
  }
  PageRef* out = bucket[0];
  for (int i = 1; i < kSortBuckets; i++) {
    if (bucket[i] == nullptr) continue;
    out = out ? merge(bucket[i], out) : bucket[i];
  }
  return out;
}

}  // namespace

// Stores are called through whichever table is current, so the table must not change while a cache
// has one open.
void pcache_set_methods(const CacheMethods* m) {
  g_methods = m ? *m : kLruCacheMethods;
  g_methods_set = true;
}

CacheMethods pcache_get_methods() { return methods(); }

ResultCode pcache_global_init() {
  const CacheMethods& m = methods();
  return m.xStartup ? m.xStartup(m.arg) : VEXLOR_OK;
}

void pcache_global_shutdown() {
  const CacheMethods& m = methods();
  if (m.xTeardown) m.xTeardown(m.arg);
}

int pcache_extra_bytes(int extra_size) { return kRefBytes + extra_size; }

int pcache_limit(const PageCache* pc) {
  // A negative size is a memory budget in KiB. With -2000 and 4096 + 104 bytes per page, 2048000 /
  // 4200 gives 487 pages.
  if (pc->cache_size >= 0) return pc->cache_size;
  return int((-1024 * int64_t(pc->cache_size)) / (pc->page_size + pc->extra_size));
}

ResultCode pcache_open(int page_size, int extra_size, bool purgeable, CacheStress stress,
                       void* arg, PageCache* pc) {
  memset(pc, 0, sizeof(*pc));
  // Any non-zero value will do: pcache_set_page_size creates a store only when page_size is not 0.
  pc->page_size = 1;
  pc->extra_size = extra_size;
  pc->purgeable = purgeable ? 1 : 0;
  pc->create_mode = 2;
  pc->stress = stress;
  pc->stress_arg = arg;
  pc->cache_size = 100;
  return pcache_set_page_size(pc, page_size);
}

// The new store is created before the old one is freed, so running out of memory leaves the cache
// as it was. Freeing the old store also frees its PageRefs while the dirty list is left alone, so
// no page may be dirty or referenced here.
ResultCode pcache_set_page_size(PageCache* pc, int page_size) {
  if (pc->page_size != 0) {
    const CacheMethods& m = methods();
    CacheStore* s = m.xNewCache(page_size, pcache_extra_bytes(pc->extra_size), pc->purgeable);
    if (s == nullptr) return VEXLOR_NO_MEMORY;
    // Must precede xSetLimit, since pcache_limit divides by the page size.
    pc->page_size = page_size;
    m.xSetLimit(s, pcache_limit(pc));
    if (pc->store) m.xFreeCache(pc->store);
    pc->store = s;
    pc->page1 = nullptr;
  }
  pc->page_size = page_size;
  return VEXLOR_OK;
}

void pcache_close(PageCache* pc) {
  if (pc->store) methods().xFreeCache(pc->store);
  pc->store = nullptr;
  pc->page1 = nullptr;
  pc->dirty_head = pc->dirty_tail = pc->synced = nullptr;
  pc->referenced = 0;
}

PageHandle* pcache_fetch(PageCache* pc, uint32_t pgno, int create) {
  // A create value of 3 becomes 2 (always try) with no dirty pages, or 1 (may decline) when a
  // purgeable cache has some; 0 stays a pure lookup.
  int mode = create & pc->create_mode;
  return methods().xLookup(pc->store, pgno, mode);
}

ResultCode pcache_fetch_stress(PageCache* pc, uint32_t pgno, PageHandle** out) {
  *out = nullptr;
  // No dirty page could be spilled to help. The result is VEXLOR_OK with a null *out, so callers
  // must test the pointer too.
  if (pc->create_mode == 2) return VEXLOR_OK;
  if (pc->stress != nullptr) {
    PageRef* victim = nullptr;
    // Prefer an unreferenced page that can be written without a sync, and remember where the
    // search stopped; only then take the oldest unreferenced page of either kind.
    for (victim = pc->synced; victim && (victim->refs > 0 || (victim->flags & PGF_NEED_SYNC));
         victim = victim->dirty_prev) {
    }
    pc->synced = victim;
    if (victim == nullptr) {
      for (victim = pc->dirty_tail; victim && victim->refs > 0; victim = victim->dirty_prev) {
      }
    }
    if (victim != nullptr) {
      ResultCode rc = pc->stress(pc->stress_arg, victim);
      // A busy spill is tolerated because mode 2 below can still grow the cache past its
      // allowance.
      if (rc != VEXLOR_OK && rc != VEXLOR_BUSY) return rc;
    }
  }
  *out = methods().xLookup(pc->store, pgno, 2);
  return *out ? VEXLOR_OK : VEXLOR_NO_MEMORY;
}

PageRef* pcache_finish_fetch(PageCache* pc, uint32_t pgno, PageHandle* h) {
  auto* p = static_cast<PageRef*>(h->extra);
  // The store zeroes the start of the extra area for a new or recycled page, so a null handle
  // marks a PageRef not yet set up.
  if (p->handle == nullptr) {
    memset(p, 0, sizeof(*p));
    p->handle = h;
    p->data = h->buf;
    p->extra = static_cast<char*>(h->extra) + kRefBytes;
    memset(p->extra, 0, size_t(pc->extra_size));
    p->cache = pc;
    p->pgno = pgno;
  }
  if (p->refs == 0) pc->referenced++;
  p->refs++;
  if (pgno == 1) pc->page1 = p;
  return p;
}

void pcache_abandon_fetch(PageCache* pc, PageHandle* h) {
  auto* p = static_cast<PageRef*>(h->extra);
  // A page never set up is discarded; a clean, unreferenced one gives back the pin its lookup
  // took. Referenced or dirty pages must stay pinned.
  if (p->handle == nullptr) {
    methods().xUnpin(pc->store, h, 1);
  } else if (p->refs == 0 && !(p->flags & PGF_DIRTY)) {
    unpin(p);
  }
}

void pcache_ref(PageRef* p) {
  if (p->refs == 0) p->cache->referenced++;
  p->refs++;
}

void pcache_release(PageRef* p) {
  p->refs--;
  if (p->refs > 0) return;
  PageCache* pc = p->cache;
  pc->referenced--;
  if (!(p->flags & PGF_DIRTY)) {
    unpin(p);
  } else if (pc->dirty_head != p) {
    dirty_remove(p);
    dirty_add(p);
  }
}

// Discards the page whatever its reference count, so no other holder may still use it.
void pcache_drop(PageRef* p) {
  PageCache* pc = p->cache;
  if (p->flags & PGF_DIRTY) dirty_remove(p);
  p->flags &= uint16_t(~(PGF_DIRTY | PGF_NEED_SYNC));
  if (p->refs > 0) pc->referenced--;
  if (p->pgno == 1) pc->page1 = nullptr;
  methods().xUnpin(pc->store, p->handle, 1);
}

void pcache_make_dirty(PageRef* p) {
  p->flags &= uint16_t(~PGF_DONT_WRITE);
  if (!(p->flags & PGF_DIRTY)) {
    p->flags |= PGF_DIRTY;
    dirty_add(p);
  }
}

void pcache_make_clean(PageRef* p) {
  if (!(p->flags & PGF_DIRTY)) return;
  dirty_remove(p);
  p->flags &= uint16_t(~(PGF_DIRTY | PGF_NEED_SYNC));
  // Only its dirtiness kept this page pinned; p may be gone after this.
  if (p->refs == 0) unpin(p);
}

void pcache_make_clean_spilled(PageRef* p) {
  if (!(p->flags & PGF_DIRTY)) return;
  dirty_remove(p);
  p->flags &= uint16_t(~(PGF_DIRTY | PGF_NEED_SYNC));
  PageCache* pc = p->cache;
  if (p->refs == 0 && pc->purgeable) {
    if (p->pgno == 1) pc->page1 = nullptr;
    // Marks the page as cold, so the built-in store puts it at the LRU tail and recycles it before
    // other unpinned pages.
    methods().xUnpin(pc->store, p->handle, kUnpinRecycleFirst);
  }
}

void pcache_clean_all(PageCache* pc) {
  while (pc->dirty_head) pcache_make_clean(pc->dirty_head);
}

void pcache_clear_sync_flags(PageCache* pc) {
  for (PageRef* p = pc->dirty_head; p; p = p->dirty_next) p->flags &= uint16_t(~PGF_NEED_SYNC);
  // Every dirty page now qualifies, so the search restarts from the oldest.
  pc->synced = pc->dirty_tail;
}

void pcache_set_sync_flags(PageCache* pc) {
  for (PageRef* p = pc->dirty_head; p; p = p->dirty_next) p->flags |= PGF_NEED_SYNC;
  pc->synced = nullptr;
}

// A page already cached under new_pgno is not removed here or by the built-in store, so the caller
// must drop it first.
void pcache_move(PageRef* p, uint32_t new_pgno) {
  PageCache* pc = p->cache;
  methods().xRenumber(pc->store, p->handle, p->pgno, new_pgno);
  if (pc->page1 == p) pc->page1 = nullptr;
  p->pgno = new_pgno;
  if (new_pgno == 1) pc->page1 = p;
  if ((p->flags & PGF_DIRTY) && (p->flags & PGF_NEED_SYNC)) {
    dirty_remove(p);
    dirty_add(p);
  }
}

void pcache_truncate(PageCache* pc, uint32_t n) {
  if (pc->store == nullptr) return;
  PageRef* next;
  for (PageRef* p = pc->dirty_head; p; p = next) {
    // Saved first because cleaning unlinks p and may let the store free it.
    next = p->dirty_next;
    if (p->pgno > n) pcache_make_clean(p);
  }
  // A page 1 still in use is zeroed and kept rather than freed under its holder; the drop then
  // starts at page 2 instead of 1.
  if (n == 0 && pc->page1) {
    memset(pc->page1->data, 0, size_t(pc->page_size));
    n = 1;
  }
  methods().xDropFrom(pc->store, n + 1);
}

// Sorts by ascending page number through sorted_next, leaving the dirty list's own order intact.
PageRef* pcache_dirty_list(PageCache* pc) {
  for (PageRef* p = pc->dirty_head; p; p = p->dirty_next) p->sorted_next = p->dirty_next;
  return sort_list(pc->dirty_head);
}

int pcache_referenced(const PageCache* pc) { return pc->referenced; }

int pcache_page_count(const PageCache* pc) {
  return pc->store ? methods().xCount(pc->store) : 0;
}

int pcache_ref_count(const PageRef* p) { return p->refs; }

void pcache_set_cache_size(PageCache* pc, int n) {
  pc->cache_size = n;
  if (pc->store) methods().xSetLimit(pc->store, pcache_limit(pc));
}

void pcache_shrink(PageCache* pc) {
  if (pc->store) methods().xTrim(pc->store);
}

void pcache_clear(PageCache* pc) {
  pcache_clean_all(pc);
  pc->page1 = nullptr;
  if (pc->store) methods().xDropFrom(pc->store, 1);
}

bool pcache_is_dirty(const PageCache* pc) { return pc->dirty_head != nullptr; }
