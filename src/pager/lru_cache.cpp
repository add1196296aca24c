// The built-in page store: an LRU cache of page buffers.
//
// Layout of one page allocation (one block per page):
//
//   [page buffer: page_size bytes][CachedPage][extra area: extra_size bytes]
//
// The extra area holds the upper layer's PageRef and the pager's per-page
// data; its first 8 bytes are zeroed when the page is created.
//
// Grouping.  With core mutexes on (the default) every cache owns a private
// group allocated with it, so caches never share pages and no mutex is
// taken.  With core mutexes off all caches share one process-wide group
// guarded by the static LRU mutex, and unpinned pages are recycled across
// caches.  Within a group, unpinned pages sit on one LRU list (head = most
// recently unpinned) and the tail is recycled or freed first.
#include <cstring>

#include "core/global_config.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "pager/page_cache.h"

namespace {

struct LruCache;

struct CachedPage {
  PageHandle handle;     // must be first: the upper layer sees only this
  uint32_t pgno;
  uint8_t pinned;
  CachedPage* hash_next;
  LruCache* owner;
  CachedPage* lru_next;  // towards the tail (older)
  CachedPage* lru_prev;  // towards the head
};

struct LruGroup {
  Mutex* mutex;              // null for a private group
  unsigned limit_sum;        // sum of page limits of purgeable members
  unsigned min_sum;          // sum of minimum pages of purgeable members
  unsigned max_pinned;       // limit_sum + 10 - min_sum
  unsigned allocated;        // purgeable pages allocated
  CachedPage* lru_head;
  CachedPage* lru_tail;
};

struct LruCache {
  LruGroup* group;
  int page_size;
  int extra_size;
  int purgeable;
  unsigned min_pages;
  unsigned limit;
  unsigned limit90;
  uint32_t max_key;          // largest page number since the last truncation
  unsigned recyclable;
  unsigned pages;
  unsigned buckets;
  CachedPage** table;
};

struct CacheWithGroup {
  LruCache cache;
  LruGroup group;
};

LruGroup g_shared_group;

void group_enter(LruGroup* g) { mutex_enter(g->mutex); }
void group_leave(LruGroup* g) { mutex_leave(g->mutex); }

void lru_unlink(LruGroup* g, CachedPage* p) {
  if (p->lru_prev) p->lru_prev->lru_next = p->lru_next; else g->lru_head = p->lru_next;
  if (p->lru_next) p->lru_next->lru_prev = p->lru_prev; else g->lru_tail = p->lru_prev;
  p->lru_next = p->lru_prev = nullptr;
}

void lru_push_tail(LruGroup* g, CachedPage* p) {
  p->lru_next = nullptr;
  p->lru_prev = g->lru_tail;
  if (g->lru_tail) g->lru_tail->lru_next = p; else g->lru_head = p;
  g->lru_tail = p;
}

void lru_push_head(LruGroup* g, CachedPage* p) {
  p->lru_prev = nullptr;
  p->lru_next = g->lru_head;
  if (g->lru_head) g->lru_head->lru_prev = p; else g->lru_tail = p;
  g->lru_head = p;
}

void hash_remove(LruCache* c, CachedPage* p) {
  CachedPage** pp = &c->table[p->pgno % c->buckets];
  while (*pp != p) pp = &(*pp)->hash_next;
  *pp = p->hash_next;
  c->pages--;
}

int64_t block_bytes(const LruCache* c) {
  return int64_t(c->page_size) + int64_t(sizeof(CachedPage)) + c->extra_size;
}

// No fixed-slot pool is configured, so every page buffer is an overflow
// allocation from the general allocator, counted as such.
void page_free(CachedPage* p) {
  LruCache* c = p->owner;
  if (c->purgeable) c->group->allocated--;
  status_add(STATUS_PAGECACHE_OVERFLOW, -block_bytes(c));
  mem_free(p->handle.buf);
}

// Frees least recently unpinned pages while the group is over its limit.
void enforce_limit(LruGroup* g) {
  while (g->allocated > g->limit_sum && g->lru_tail != nullptr) {
    CachedPage* p = g->lru_tail;
    lru_unlink(g, p);
    p->owner->recyclable--;
    hash_remove(p->owner, p);
    page_free(p);
  }
}

void resize_hash(LruCache* c) {
  unsigned n = c->buckets * 2;
  if (n < 256) n = 256;
  group_leave(c->group);
  auto** table = static_cast<CachedPage**>(mem_alloc_zero(int64_t(n) * sizeof(CachedPage*)));
  group_enter(c->group);
  if (table == nullptr) return;  // keep the old table: only chains get longer
  for (unsigned i = 0; i < c->buckets; i++) {
    CachedPage* p = c->table[i];
    while (p) {
      CachedPage* next = p->hash_next;
      unsigned b = p->pgno % n;
      p->hash_next = table[b];
      table[b] = p;
      p = next;
    }
  }
  mem_free(c->table);
  c->table = table;
  c->buckets = n;
}

CacheStore* lru_new(int page_size, int extra_size, int purgeable) {
  bool private_group = global_config.core_mutex;
  LruCache* c;
  LruGroup* g;
  if (private_group) {
    auto* both = static_cast<CacheWithGroup*>(mem_alloc_zero(sizeof(CacheWithGroup)));
    if (both == nullptr) return nullptr;
    c = &both->cache;
    g = &both->group;
    g->max_pinned = 10;
  } else {
    c = static_cast<LruCache*>(mem_alloc_zero(sizeof(LruCache)));
    if (c == nullptr) return nullptr;
    g = &g_shared_group;
    if (g->mutex == nullptr) g->mutex = mutex_alloc(MUTEX_STATIC_LRU);
  }
  c->group = g;
  c->page_size = page_size;
  c->extra_size = extra_size;
  c->purgeable = purgeable ? 1 : 0;
  c->buckets = 256;
  c->table = static_cast<CachedPage**>(mem_alloc_zero(256 * sizeof(CachedPage*)));
  if (c->table == nullptr) {
    mem_free(c);
    return nullptr;
  }
  if (c->purgeable) {
    c->min_pages = 10;
    group_enter(g);
    g->min_sum += c->min_pages;
    g->max_pinned = g->limit_sum + 10 - g->min_sum;
    group_leave(g);
  }
  return reinterpret_cast<CacheStore*>(c);
}

LruCache* as_lru(CacheStore* s) { return reinterpret_cast<LruCache*>(s); }

void lru_set_limit(CacheStore* s, int pages) {
  LruCache* c = as_lru(s);
  if (!c->purgeable) return;
  unsigned n = pages < 0 ? 0 : unsigned(pages);
  LruGroup* g = c->group;
  group_enter(g);
  g->limit_sum = g->limit_sum + n - c->limit;
  g->max_pinned = g->limit_sum + 10 - g->min_sum;
  c->limit = n;
  c->limit90 = n * 9 / 10;
  enforce_limit(g);
  group_leave(g);
}

int lru_count(CacheStore* s) {
  LruCache* c = as_lru(s);
  group_enter(c->group);
  int n = int(c->pages);
  group_leave(c->group);
  return n;
}

PageHandle* lru_lookup(CacheStore* s, uint32_t pgno, int create) {
  LruCache* c = as_lru(s);
  LruGroup* g = c->group;
  group_enter(g);
  CachedPage* p = c->table[pgno % c->buckets];
  while (p && p->pgno != pgno) p = p->hash_next;
  if (p != nullptr || create == 0) {
    if (p && !p->pinned) {
      lru_unlink(g, p);
      c->recyclable--;
      p->pinned = 1;
    }
    group_leave(g);
    return p ? &p->handle : nullptr;
  }
  // Not cached: create.  Mode 1 declines when pinning more pages would
  // go past the group's or this cache's allowance, so the caller can
  // spill a dirty page instead of growing.
  unsigned pinned = c->pages - c->recyclable;
  if (create == 1 && (pinned >= g->max_pinned || pinned >= c->limit90)) {
    group_leave(g);
    return nullptr;
  }
  if (c->pages >= c->buckets) resize_hash(c);

  CachedPage* fresh = nullptr;
  if (c->purgeable && g->lru_tail != nullptr &&
      (c->pages + 1 >= c->limit || g->allocated >= g->limit_sum)) {
    CachedPage* victim = g->lru_tail;
    lru_unlink(g, victim);
    LruCache* other = victim->owner;
    other->recyclable--;
    hash_remove(other, victim);
    if (other->page_size + other->extra_size != c->page_size + c->extra_size) {
      page_free(victim);
    } else {
      g->allocated += unsigned(c->purgeable) - unsigned(other->purgeable);
      fresh = victim;
    }
  }
  if (fresh == nullptr) {
    int64_t bytes = block_bytes(c);
    group_leave(g);
    void* block = mem_alloc(bytes);
    group_enter(g);
    if (block == nullptr) {
      group_leave(g);
      return nullptr;
    }
    status_record(STATUS_PAGECACHE_SIZE, bytes);
    status_add(STATUS_PAGECACHE_OVERFLOW, bytes);
    fresh = reinterpret_cast<CachedPage*>(static_cast<char*>(block) + c->page_size);
    fresh->handle.buf = block;
    fresh->handle.extra = reinterpret_cast<char*>(fresh) + sizeof(CachedPage);
    if (c->purgeable) g->allocated++;
  }
  fresh->pgno = pgno;
  fresh->pinned = 1;
  fresh->owner = c;
  fresh->lru_next = fresh->lru_prev = nullptr;
  unsigned b = pgno % c->buckets;
  fresh->hash_next = c->table[b];
  c->table[b] = fresh;
  c->pages++;
  memset(fresh->handle.extra, 0, 8);
  if (pgno > c->max_key) c->max_key = pgno;
  group_leave(g);
  return &fresh->handle;
}

CachedPage* as_page(PageHandle* h) { return reinterpret_cast<CachedPage*>(h); }

void lru_unpin(CacheStore* s, PageHandle* h, int discard) {
  LruCache* c = as_lru(s);
  LruGroup* g = c->group;
  CachedPage* p = as_page(h);
  group_enter(g);
  // The upper layer unpins a page of a non-purgeable cache only to
  // discard it: those pages are the only copy of an in-memory database.
  if (discard == 1 || g->allocated > g->limit_sum) {
    hash_remove(c, p);
    page_free(p);
  } else {
    p->pinned = 0;
    c->recyclable++;
    // A page the caller expects to be cold (kUnpinRecycleFirst) is the
    // next one recycled, so that it does not push hot clean pages out.
    if (discard == kUnpinRecycleFirst) lru_push_tail(g, p);
    else lru_push_head(g, p);
  }
  group_leave(g);
}

void lru_renumber(CacheStore* s, PageHandle* h, uint32_t old_pgno, uint32_t new_pgno) {
  LruCache* c = as_lru(s);
  CachedPage* p = as_page(h);
  group_enter(c->group);
  (void)old_pgno;
  hash_remove(c, p);
  p->pgno = new_pgno;
  unsigned b = new_pgno % c->buckets;
  p->hash_next = c->table[b];
  c->table[b] = p;
  c->pages++;
  if (new_pgno > c->max_key) c->max_key = new_pgno;
  group_leave(c->group);
}

void drop_from_locked(LruCache* c, uint32_t first) {
  if (first > c->max_key) return;
  for (unsigned i = 0; i < c->buckets; i++) {
    CachedPage** pp = &c->table[i];
    while (*pp) {
      CachedPage* p = *pp;
      if (p->pgno >= first) {
        if (!p->pinned) {
          lru_unlink(c->group, p);
          c->recyclable--;
        }
        *pp = p->hash_next;
        c->pages--;
        page_free(p);
      } else {
        pp = &p->hash_next;
      }
    }
  }
  c->max_key = first - 1;
}

void lru_drop_from(CacheStore* s, uint32_t first) {
  LruCache* c = as_lru(s);
  group_enter(c->group);
  drop_from_locked(c, first);
  group_leave(c->group);
}

void lru_free(CacheStore* s) {
  LruCache* c = as_lru(s);
  LruGroup* g = c->group;
  group_enter(g);
  drop_from_locked(c, 0);
  if (c->purgeable) {
    g->limit_sum -= c->limit;
    g->min_sum -= c->min_pages;
    g->max_pinned = g->limit_sum + 10 - g->min_sum;
  }
  enforce_limit(g);
  group_leave(g);
  mem_free(c->table);
  mem_free(c);  // a private group lives in the same block
}

void lru_trim(CacheStore* s) {
  LruCache* c = as_lru(s);
  LruGroup* g = c->group;
  group_enter(g);
  unsigned saved = g->limit_sum;
  g->limit_sum = 0;
  enforce_limit(g);
  g->limit_sum = saved;
  group_leave(g);
}

ResultCode lru_startup(void*) { return VEXLOR_OK; }
void lru_teardown(void*) {}

}  // namespace

// The built-in methods; used by page_cache.cpp as the default table.
extern const CacheMethods kLruCacheMethods;
const CacheMethods kLruCacheMethods = {
    1,           nullptr,      lru_startup, lru_teardown,  lru_new,  lru_set_limit,
    lru_count,   lru_lookup,   lru_unpin,   lru_renumber,  lru_drop_from,
    lru_free,    lru_trim,
};
