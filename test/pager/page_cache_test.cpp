// The page cache's upper layer and the built-in LRU store, and the bit
// vector, driven directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "core/global_config.h"
#include "core/lib.h"
#include "fault_mem.h"
#include "pager/bitvec.h"
#include "pager/page_cache.h"

namespace {

// Drives the page cache and the bit vector without a pager or a database file. PageCacheTest opens
// a cache with record_spill as its spill callback; get fetches a page the way the pager would, and
// a fetch under pressure may call record_spill, which logs the page number in Spills and, if clean
// is set, makes the page clean so that it can be recycled. Tests then check the log, the page
// count and the order of the dirty list. Each reference taken by get has to be given back with
// pcache_release. The bit vector tests compare a Bitvec with a std::set that receives the same
// changes.
struct Spills {
  std::vector<uint32_t> pages;
  bool clean = true;  // make the spilled page clean, as the pager does
};

// Returns VEXLOR_OK even when the page stays dirty; the cache then has nothing to recycle and has
// to grow past its limit.
ResultCode record_spill(void* arg, PageRef* page) {
  auto* s = static_cast<Spills*>(arg);
  s->pages.push_back(page->pgno);
  if (s->clean) pcache_make_clean_spilled(page);
  return VEXLOR_OK;
}

class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(lib_initialize(), VEXLOR_OK); }
  void TearDown() override {
    // Some tests use caches of their own and never call open, so pc_ is closed only if it was
    // opened.
    if (open_) pcache_close(&pc_);
  }
  void open(int page_size, int extra, bool purgeable) {
    ASSERT_EQ(pcache_open(page_size, extra, purgeable, record_spill, &spills_, &pc_), VEXLOR_OK);
    open_ = true;
  }
  // The pager's fetch path: cheap create, then spill and force.
  PageRef* get(uint32_t n) {
    // Null means no page could be had cheaply, which is not yet a failure; the stress call may
    // spill a dirty page to make room.
    PageHandle* h = pcache_fetch(&pc_, n, 3);
    if (h == nullptr) {
      EXPECT_EQ(pcache_fetch_stress(&pc_, n, &h), VEXLOR_OK);
      if (h == nullptr) return nullptr;
    }
    return pcache_finish_fetch(&pc_, n, h);
  }
  std::vector<uint32_t> dirty_order() {
    std::vector<uint32_t> v;
    for (PageRef* p = pc_.dirty_head; p; p = p->dirty_next) v.push_back(p->pgno);
    return v;
  }

  PageCache pc_{};
  Spills spills_;
  bool open_ = false;
};

TEST_F(PageCacheTest, NegativeCacheSizeIsAKibibyteBudget) {
  open(4096, 120, true);
  // A negative size counts KiB: 2000 * 1024 = 2048000 bytes, and a page costs 4096 + 120 bytes.
  // The quotient 485.7 is rounded down. A positive size, as below, is the page limit itself.
  pcache_set_cache_size(&pc_, -2000);
  EXPECT_EQ(pcache_limit(&pc_), 485);  // 2048000 / 4216
  pcache_set_cache_size(&pc_, 77);
  EXPECT_EQ(pcache_limit(&pc_), 77);
}

TEST_F(PageCacheTest, SpillPrefersPagesThatNeedNoJournalSync) {
  open(1024, 16, true);
  pcache_set_cache_size(&pc_, 10);
  spills_.clean = false;  // setup: let the cache grow past its limit
  for (uint32_t n = 1; n <= 20; n++) {
    PageRef* p = get(n);
    ASSERT_NE(p, nullptr);
    pcache_make_dirty(p);
    pcache_release(p);
  }
  // Growing to 20 pages with a limit of 10 already called the spill callback, so those entries are
  // dropped before the part under test.
  spills_.pages.clear();
  spills_.clean = true;
  // Only 7 and 13 are left without PGF_NEED_SYNC. The list runs from the newest page, 20, to the
  // oldest, 1, and the spill order expected below starts from the old end.
  for (PageRef* p = pc_.dirty_head; p; p = p->dirty_next) {
    if (p->pgno != 7 && p->pgno != 13) p->flags |= PGF_NEED_SYNC;
  }
  for (uint32_t n = 21; n <= 23; n++) {
    PageRef* p = get(n);
    ASSERT_NE(p, nullptr);
    pcache_release(p);
  }
  // 7 and 13 need no sync; after them the oldest dirty page goes.
  EXPECT_EQ(spills_.pages, (std::vector<uint32_t>{7, 13, 1}));
}

// Dirty pages fill 90% of the cache; the clean page left is hot
// (read on every operation, like interior B-tree pages).  A spilled page
// must be the one recycled, never a hot clean page.
TEST_F(PageCacheTest, SpilledPageIsRecycledBeforeHotCleanPages) {
  open(512, 8, true);
  pcache_set_cache_size(&pc_, 20);
  pcache_release(get(1));  // hot, clean
  for (uint32_t n = 100; n < 300; n++) {
    PageRef* p = get(n);
    ASSERT_NE(p, nullptr);
    pcache_make_dirty(p);
    pcache_release(p);
    for (uint32_t hot = 1; hot <= 1; hot++) {
      // Create mode 0 only looks the page up, so null means it was evicted. A hit also counts as a
      // use, which keeps the page hot.
      PageHandle* h = pcache_fetch(&pc_, hot, 0);
      ASSERT_NE(h, nullptr) << "hot page " << hot << " evicted at " << n;
      pcache_release(pcache_finish_fetch(&pc_, hot, h));
    }
    EXPECT_LE(pcache_page_count(&pc_), 20);
  }
  // Without at least one spill the loop would have proved nothing about which page is recycled.
  EXPECT_FALSE(spills_.pages.empty());
}

TEST_F(PageCacheTest, InMemoryCacheNeverEvicts) {
  open(512, 8, false);
  pcache_set_cache_size(&pc_, 10);
  for (uint32_t n = 1; n <= 100; n++) {
    PageRef* p = get(n);
    ASSERT_NE(p, nullptr);
    memset(p->data, int(n), 512);
    pcache_make_dirty(p);
    pcache_release(p);
  }
  // Once clean and unreferenced, these pages would be recyclable in a purgeable cache; here all
  // 100 must stay despite the limit of 10.
  pcache_clean_all(&pc_);
  EXPECT_EQ(pcache_page_count(&pc_), 100);
  EXPECT_TRUE(spills_.pages.empty());
  for (uint32_t n = 1; n <= 100; n++) {
    PageHandle* h = pcache_fetch(&pc_, n, 0);
    ASSERT_NE(h, nullptr) << n;
    EXPECT_EQ(static_cast<uint8_t*>(h->buf)[100], uint8_t(n));
    pcache_release(pcache_finish_fetch(&pc_, n, h));
  }
}

TEST_F(PageCacheTest, CleanPagesAreRecycledWithinTheLimit) {
  open(512, 8, true);
  pcache_set_cache_size(&pc_, 5);
  for (uint32_t n = 1; n <= 50; n++) {
    PageRef* p = get(n);
    ASSERT_NE(p, nullptr);
    pcache_release(p);
    EXPECT_LE(pcache_page_count(&pc_), 5);
  }
  pcache_shrink(&pc_);
  EXPECT_EQ(pcache_page_count(&pc_), 0);
}

TEST_F(PageCacheTest, TruncateToZeroKeepsPageOneZeroed) {
  open(512, 8, true);
  // Page 1 stays referenced across the truncation, so p1->data can still be read afterwards; page
  // 2 is released while dirty and must vanish from the dirty list too.
  PageRef* p1 = get(1);
  PageRef* p2 = get(2);
  memset(p1->data, 0xab, 512);
  pcache_make_dirty(p2);
  pcache_release(p2);
  pcache_truncate(&pc_, 0);
  EXPECT_EQ(pcache_page_count(&pc_), 1);
  EXPECT_FALSE(pcache_is_dirty(&pc_));
  auto* d = static_cast<uint8_t*>(p1->data);
  EXPECT_TRUE(std::all_of(d, d + 512, [](uint8_t b) { return b == 0; }));
  pcache_release(p1);
}

TEST_F(PageCacheTest, ReleasingADirtyPageMovesItToTheHead) {
  open(512, 8, true);
  std::vector<PageRef*> held;
  for (uint32_t n = 1; n <= 4; n++) {
    held.push_back(get(n));
    pcache_make_dirty(held.back());
  }
  EXPECT_EQ(dirty_order(), (std::vector<uint32_t>{4, 3, 2, 1}));
  // held is indexed from 0, so held[1] is page 2 and held[2] is page 3. Releasing 2 moves it to
  // the front, and cleaning 3 takes it off the list while its reference remains.
  pcache_release(held[1]);  // page 2
  EXPECT_EQ(dirty_order(), (std::vector<uint32_t>{2, 4, 3, 1}));
  pcache_make_clean(held[2]);
  EXPECT_EQ(dirty_order(), (std::vector<uint32_t>{2, 4, 1}));
  for (PageRef* p : {held[0], held[2], held[3]}) pcache_release(p);
}

TEST_F(PageCacheTest, SortedDirtyListIsAscendingForAnyOrder) {
  // A cache that is not purgeable keeps all 3000 dirty pages, so no spill can shorten the list.
  open(512, 8, false);
  std::mt19937 rng(12345);
  std::vector<uint32_t> order(3000);
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i + 1;
  std::shuffle(order.begin(), order.end(), rng);
  for (uint32_t n : order) {
    PageRef* p = get(n);
    pcache_make_dirty(p);
    pcache_release(p);
  }
  uint32_t expect = 1;
  for (PageRef* p = pcache_dirty_list(&pc_); p; p = p->sorted_next) EXPECT_EQ(p->pgno, expect++);
  // The count ends one past the last page, which shows that the list held all 3000 and did not
  // stop early.
  EXPECT_EQ(expect, 3001u);
  pcache_clean_all(&pc_);
}

TEST_F(PageCacheTest, MovedPageIsFoundUnderItsNewNumber) {
  open(512, 8, true);
  PageRef* p = get(5);
  memset(p->data, 0x55, 512);
  pcache_move(p, 9);
  EXPECT_EQ(pcache_fetch(&pc_, 5, 0), nullptr);
  // This lookup is not followed by pcache_finish_fetch, so it takes no reference, and the single
  // release below matches get.
  PageHandle* h = pcache_fetch(&pc_, 9, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(static_cast<PageRef*>(h->extra), p);
  pcache_release(p);
}

// With core mutexes off all caches share one group: clean pages one cache
// released are recycled by another once the group is at its limit.
TEST_F(PageCacheTest, SharedGroupRecyclesAcrossCaches) {
  bool saved = global_config.core_mutex;
  global_config.core_mutex = false;
  PageCache a{}, b{};
  ASSERT_EQ(pcache_open(1024, 8, true, nullptr, nullptr, &a), VEXLOR_OK);
  ASSERT_EQ(pcache_open(1024, 8, true, nullptr, nullptr, &b), VEXLOR_OK);
  // The setting matters while the caches are opened, so it can be restored before the first fetch.
  global_config.core_mutex = saved;
  pcache_set_cache_size(&a, 10);
  pcache_set_cache_size(&b, 2);
  auto touch = [](PageCache* pc, uint32_t n) {
    PageHandle* h = pcache_fetch(pc, n, 2);
    ASSERT_NE(h, nullptr);
    pcache_release(pcache_finish_fetch(pc, n, h));
  };
  for (uint32_t n = 1; n <= 20; n++) touch(&a, n);
  EXPECT_EQ(pcache_page_count(&a), 9);  // a recycles its own beyond its limit
  // b holds one page of its own after the first touch. The next two each take a page from a, so a
  // drops from 9 to 7 and b reaches 3, above its own limit of 2.
  for (uint32_t n = 1; n <= 3; n++) touch(&b, n);
  // From b's second page on, b takes a's least recently used pages.
  EXPECT_EQ(pcache_page_count(&a), 7);
  EXPECT_EQ(pcache_page_count(&b), 3);
  pcache_close(&a);
  pcache_close(&b);
}

TEST_F(PageCacheTest, StoreCreationFailureIsOutOfMemory) {
  // Each round moves the failure one allocation later, until open succeeds without reaching it.
  // Every allocation made by open is thus failed once, and each round must leave nothing
  // outstanding.
  for (int n = 1;; n++) {
    FaultMem fault;
    fault.fail_at(n, true);
    PageCache pc{};
    ResultCode rc = pcache_open(1024, 8, true, nullptr, nullptr, &pc);
    if (rc == VEXLOR_OK) pcache_close(&pc);
    EXPECT_EQ(fault.outstanding(), 0) << n;
    if (!fault.triggered()) {
      EXPECT_EQ(rc, VEXLOR_OK);
      break;
    }
    EXPECT_EQ(rc, VEXLOR_NO_MEMORY) << n;
  }
}

// ---- Bit vector, against a std::set ----

TEST(Bitvec, MatchesASetForEveryNodeKind) {
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  std::vector<uint8_t> scratch(4096);
  for (uint32_t bound : {100u, 3968u, 3969u, 100000u, 2147483647u}) {
    // Unsigned arithmetic wraps for the largest bound, which is well defined; bound 100 gives seed
    // 701. The seed is printed on a mismatch so that the run can be repeated.
    uint32_t seed = bound * 7 + 1;
    std::mt19937 rng(seed);
    Bitvec* b = bitvec_create(bound);
    ASSERT_NE(b, nullptr);
    std::set<uint32_t> model;
    for (int i = 0; i < 5000; i++) {
      // Capping the range at 200000 makes repeated sets and clears of the same number likely even
      // for huge bounds. Adding 1 below keeps values in 1..range, as 0 is never a member.
      uint32_t range = std::min<uint32_t>(bound, 200000);
      uint32_t v = rng() % range + 1;
      if (rng() % 4 == 0) {
        bitvec_clear(b, v, scratch.data());
        model.erase(v);
      } else {
        ASSERT_EQ(bitvec_set(b, v), VEXLOR_OK);
        model.insert(v);
      }
      uint32_t probe = rng() % range + 1;
      ASSERT_EQ(bitvec_test(b, probe), model.count(probe) == 1) << "seed " << seed << " v " << probe;
    }
    for (uint32_t v : model) ASSERT_TRUE(bitvec_test(b, v)) << bound << " " << v;
    EXPECT_FALSE(bitvec_test(b, 0));
    if (bound < 2147483647u) {
      EXPECT_FALSE(bitvec_test(b, bound + 1));
    }
    bitvec_destroy(b);
  }
}

TEST(Bitvec, OutOfMemoryLeavesTheSetUsable) {
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  Bitvec* b = bitvec_create(1000000);
  ASSERT_NE(b, nullptr);
  std::set<uint32_t> model;
  {
    // Declared after bitvec_create and in its own scope, so allocation fails only during the sets,
    // not during creation or the checks that follow.
    FaultMem fault;
    fault.fail_at(1, true);
    ResultCode last = VEXLOR_OK;
    for (uint32_t v = 1; v < 200000; v += 1999) {
      ResultCode rc = bitvec_set(b, v);
      // Only numbers whose set succeeded enter the model. last keeps the latest error even if
      // later calls succeed, which proves that at least one set failed.
      if (rc == VEXLOR_OK) model.insert(v);
      else last = rc;
    }
    EXPECT_EQ(last, VEXLOR_NO_MEMORY);
  }
  for (uint32_t v : model) EXPECT_TRUE(bitvec_test(b, v)) << v;
  bitvec_destroy(b);
}

}  // namespace
