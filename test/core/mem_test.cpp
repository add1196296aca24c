/*
 * Tests memory allocation at two levels: the global mem_ functions with their counters, alarm and
 * limit, and the conn_ functions, which serve small requests from a connection's lookaside pool
 * and the rest from the heap. The counters belong to the whole process, so tests compare them with
 * a value read beforehand and not with fixed numbers. FaultMem counts the requests that reach the
 * heap methods and makes chosen ones fail while it is in scope.
 */
#include "core/mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "fault_mem.h"

namespace {

int64_t status_now(int op) {
  int64_t cur = 0, hi = 0;
  EXPECT_EQ(status_read(op, &cur, &hi, false), VEXLOR_OK);
  return cur;
}

TEST(Mem, AccountingReturnsToItsValueAfterFree) {
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  int64_t used = status_now(STATUS_MEMORY_USED);
  int64_t count = status_now(STATUS_MALLOC_COUNT);
  void* a = mem_alloc(100);
  void* b = mem_alloc(3000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_GE(mem_size(a), 104);  // rounded to a multiple of 8
  // The counter adds up the sizes of the blocks as given, not as requested, hence mem_size.
  EXPECT_EQ(status_now(STATUS_MEMORY_USED), used + mem_size(a) + mem_size(b));
  EXPECT_EQ(status_now(STATUS_MALLOC_COUNT), count + 2);
  EXPECT_EQ(status_now(STATUS_MALLOC_SIZE), 3000);
  // Growing keeps the contents and the accounting exact.
  memset(a, 'x', 100);
  a = mem_realloc(a, 5000);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<char*>(a)[99], 'x');
  EXPECT_EQ(status_now(STATUS_MEMORY_USED), used + mem_size(a) + mem_size(b));
  // A reallocation changes the bytes in use but not the number of blocks.
  EXPECT_EQ(status_now(STATUS_MALLOC_COUNT), count + 2);
  mem_free(a);
  EXPECT_EQ(mem_realloc(b, 0), nullptr);  // reallocation to 0 frees
  EXPECT_EQ(status_now(STATUS_MEMORY_USED), used);
  EXPECT_EQ(status_now(STATUS_MALLOC_COUNT), count);
}

TEST(Mem, RequestLimitsNeverReachTheMethods) {
  FaultMem fault;
  // Zero, a negative size, the lowest refused size and one that does not fit in 32 bits.
  for (int64_t n : {int64_t{0}, int64_t{-5}, int64_t{0x7fffff00}, int64_t{0x100000000}}) {
    EXPECT_EQ(mem_alloc(n), nullptr) << n;
    EXPECT_EQ(mem_alloc_zero(n), nullptr) << n;
  }
  void* p = mem_alloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mem_realloc(p, 0x7fffff00), nullptr);  // refused, p kept
  // Only the 16-byte request got through; the refused ones were stopped before the heap methods.
  // The block p is still the caller's to free.
  EXPECT_EQ(fault.requests(), 1);
  mem_free(p);
  EXPECT_EQ(fault.outstanding(), 0);
}

TEST(Mem, ReallocWithinTheRoundedSizeKeepsTheBlock) {
  FaultMem fault;
  void* p = mem_alloc(20);
  ASSERT_NE(p, nullptr);
  // 20 bytes are rounded up to at least 24, so growing to the reported size needs no new memory.
  int size = mem_size(p);
  EXPECT_EQ(mem_realloc(p, size), p);
  EXPECT_EQ(fault.requests(), 1);
  mem_free(p);
}

TEST(Mem, FailedRequestLeavesTheBlockAndTheCounters) {
  void* p = mem_alloc(40);
  ASSERT_NE(p, nullptr);
  int64_t used = status_now(STATUS_MEMORY_USED);
  {
    FaultMem fault;
    fault.fail_at(1, false);
    // On failure the old block stays valid and counted, so the caller must keep its pointer and
    // not overwrite it with the null result.
    EXPECT_EQ(mem_realloc(p, 4000), nullptr);
    void* q = mem_alloc(10);  // only that one request failed
    EXPECT_NE(q, nullptr);
    mem_free(q);
    EXPECT_EQ(fault.failures(), 1);
  }
  EXPECT_EQ(status_now(STATUS_MEMORY_USED), used);
  mem_free(p);
}

TEST(Mem, StatusReadRejectsUnknownCountersAndResetsHighest) {
  int64_t cur = 1, hi = 1;
  // Counters run from 0 to 9, so 10 and -1 are the nearest values outside. The outputs are cleared
  // even when the call is refused.
  EXPECT_EQ(status_read(10, &cur, &hi, false), VEXLOR_MISUSE);
  EXPECT_EQ(status_read(-1, &cur, &hi, false), VEXLOR_MISUSE);
  EXPECT_EQ(cur, 0);
  void* big = mem_alloc(1 << 20);
  mem_free(big);
  // With reset set, the call first returns the old highest value, which still includes the freed
  // megabyte, then lowers it to the current one. The next read therefore finds both equal.
  ASSERT_EQ(status_read(STATUS_MEMORY_USED, &cur, &hi, true), VEXLOR_OK);
  EXPECT_GE(hi, cur + (1 << 20));
  ASSERT_EQ(status_read(STATUS_MEMORY_USED, &cur, &hi, false), VEXLOR_OK);
  EXPECT_EQ(hi, cur);
}

struct AlarmLog {
  int calls = 0;
  int64_t request = 0;
};

void record_alarm(void* arg, int64_t, int64_t request) {
  auto* log = static_cast<AlarmLog*>(arg);
  log->calls++;
  log->request = request;
  // The memory mutex is released: allocating here must not deadlock.
  mem_free(mem_alloc(8));
}

TEST(Mem, AlarmFiresNearTheThresholdAndSoftLimitIsOnlyAdvice) {
  AlarmLog log;
  int64_t used = status_now(STATUS_MEMORY_USED);
  // The threshold is relative to present use: 100 more bytes stay below it, 2000000 pass it.
  mem_set_alarm(record_alarm, &log, used + 1000000);
  mem_free(mem_alloc(100));
  EXPECT_EQ(log.calls, 0);
  void* p = mem_alloc(2000000);
  EXPECT_NE(p, nullptr);
  // One call, although the callback itself allocates: its small request does not set off the alarm
  // again.
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.request, 2000000);
  mem_free(p);
  // The alarm holds a pointer to the local log, so it must be removed before the test ends.
  mem_set_alarm(nullptr, nullptr, 0);

  // Each call returns the limit in force before it. A negative argument only asks, and 0 removes
  // the limit.
  EXPECT_EQ(soft_heap_limit(-1), 0);
  EXPECT_EQ(soft_heap_limit(1000), 0);
  EXPECT_EQ(soft_heap_limit(-1), 1000);
  void* q = mem_alloc(100000);  // above the limit, still served
  EXPECT_NE(q, nullptr);
  mem_free(q);
  EXPECT_EQ(soft_heap_limit(0), 1000);
  EXPECT_EQ(soft_heap_limit(-1), 0);
}

TEST(MemConn, PoolServesSmallRequestsAndCountsMisses) {
  BareConnection c(true);
  Lookaside& pool = c->lookaside;
  ASSERT_EQ(pool.slot_size, 128);
  // Worked out from the region's bounds because the block may hold more than the 500 slots asked
  // for.
  int slots = static_cast<int>((static_cast<char*>(pool.end) - static_cast<char*>(pool.start)) / 128);
  EXPECT_GE(slots, 500);

  void* small = conn_alloc(c.conn, 128);
  EXPECT_TRUE(lookaside_owns(&pool, small));
  // The size of a pooled block is that of its slot, whatever was requested.
  EXPECT_EQ(conn_size(c.conn, small), 128);
  void* large = conn_alloc(c.conn, 129);
  EXPECT_FALSE(lookaside_owns(&pool, large));
  EXPECT_EQ(pool.hits, 1);
  // 129 bytes do not fit a slot, which counts as a size miss. A full miss is a request that fits
  // but finds no free slot.
  EXPECT_EQ(pool.size_misses, 1);
  EXPECT_EQ(pool.full_misses, 0);
  EXPECT_EQ(pool.slots_out, 1);

  // Growing within the slot keeps it; beyond moves the bytes out.
  memcpy(small, "pool", 5);
  EXPECT_EQ(conn_realloc(c.conn, small, 100), small);
  void* moved = conn_realloc(c.conn, small, 300);
  ASSERT_NE(moved, nullptr);
  EXPECT_FALSE(lookaside_owns(&pool, moved));
  EXPECT_STREQ(static_cast<char*>(moved), "pool");
  // Moving to the heap gave the slot back at once.
  EXPECT_EQ(pool.slots_out, 0);
  conn_free(c.conn, moved);
  conn_free(c.conn, large);

  // A freed slot goes to the front of the free list.
  void* a = conn_alloc(c.conn, 10);
  conn_free(c.conn, a);
  EXPECT_EQ(conn_alloc(c.conn, 10), a);
  conn_free(c.conn, a);

  // Exhausting the pool: the next fitting request is a full miss.
  std::vector<void*> taken;
  for (int i = 0; i < slots; i++) taken.push_back(conn_alloc(c.conn, 64));
  EXPECT_EQ(pool.high_water, slots);
  void* extra = conn_alloc(c.conn, 64);
  EXPECT_FALSE(lookaside_owns(&pool, extra));
  EXPECT_EQ(pool.full_misses, 1);
  // The region cannot be replaced while slots are in use, since their pointers lead into it.
  EXPECT_EQ(lookaside_setup(&pool, nullptr, 64, 10), VEXLOR_BUSY);
  conn_free(c.conn, extra);
  for (void* p : taken) conn_free(c.conn, p);
  EXPECT_EQ(pool.slots_out, 0);
}

TEST(Lookaside, SetupRoundsAndDisables) {
  struct Case {
    int size, count;
    // The size is rounded down to a multiple of 8, so 100 becomes 96, and capped at 0xfff8, so
    // 70000 becomes 65528. Slots of 8 bytes or fewer, or a count that is not positive, switch the
    // pool off.
    int slot_size;  // expected, 0 = disabled
  } cases[] = {{128, 500, 128}, {100, 10, 96}, {8, 10, 0}, {7, 10, 0},
               {16, 0, 0},      {16, -3, 0},  {-64, 10, 0}, {70000, 1, 0xfff8}};
  for (const Case& k : cases) {
    Lookaside pool = {};
    ASSERT_EQ(lookaside_setup(&pool, nullptr, k.size, k.count), VEXLOR_OK);
    EXPECT_EQ(pool.slot_size, k.slot_size) << k.size << "x" << k.count;
    EXPECT_EQ(pool.enabled, k.slot_size != 0 ? 1 : 0) << k.size << "x" << k.count;
    EXPECT_EQ(lookaside_take(&pool, 1) != nullptr, k.slot_size != 0);
    // The slot taken above is not returned, so the count is cleared by hand before the teardown.
    pool.slots_out = 0;
    lookaside_teardown(&pool);
  }
  // A caller's buffer is used as given and not freed.
  alignas(8) static char buffer[10 * 64];
  Lookaside pool = {};
  ASSERT_EQ(lookaside_setup(&pool, buffer, 64, 10), VEXLOR_OK);
  EXPECT_EQ(pool.start, buffer);
  EXPECT_EQ(pool.end, buffer + sizeof(buffer));
  EXPECT_EQ(pool.owns_memory, 0);
  lookaside_teardown(&pool);
}

TEST(Lookaside, WithoutMemoryTheConnectionRunsWithoutAPool) {
  BareConnection c;
  {
    FaultMem fault;
    fault.fail_at(1, false);
    // The pool is only an optimisation: failing to get it still returns OK and does not mark the
    // connection as out of memory.
    EXPECT_EQ(lookaside_setup(&c->lookaside, nullptr, 128, 500), VEXLOR_OK);
    EXPECT_EQ(fault.failures(), 1);
  }
  EXPECT_EQ(c->lookaside.enabled, 0);
  void* p = conn_alloc(c.conn, 10);
  EXPECT_NE(p, nullptr);
  EXPECT_FALSE(lookaside_owns(&c->lookaside, p));
  EXPECT_EQ(c->out_of_memory, 0);
  conn_free(c.conn, p);
}

TEST(MemConn, FailureIsRecordedOnceAndLaterRequestsFailAtOnce) {
  BareConnection c;
  FaultMem fault;
  fault.fail_at(1, false);
  EXPECT_EQ(conn_alloc(c.conn, 50), nullptr);
  EXPECT_EQ(c->out_of_memory, 1);
  // The flag alone makes the next request fail, without asking the heap.
  int64_t before = fault.requests();
  EXPECT_EQ(conn_alloc(c.conn, 50), nullptr);
  EXPECT_EQ(conn_strdup(c.conn, "x"), nullptr);
  EXPECT_EQ(fault.requests(), before);
  // The flag stays set until it is cleared; only then are requests served again.
  c->out_of_memory = 0;
  void* p = conn_alloc(c.conn, 0);  // zero bytes is a block, not a failure
  EXPECT_NE(p, nullptr);
  conn_free(c.conn, p);
  EXPECT_EQ(c->out_of_memory, 0);
  EXPECT_EQ(fault.outstanding(), 0);
}

TEST(MemConn, MeasuringCountsInsteadOfFreeing) {
  BareConnection c(true);
  void* slot = conn_alloc(c.conn, 10);
  void* heap = conn_alloc(c.conn, 1000);
  int freed = 0;
  // While this pointer is set, conn_free adds the block's size to it and releases nothing. Both
  // blocks thus remain valid and are freed for real once it is null again.
  c->freed_bytes = &freed;
  conn_free(c.conn, slot);
  conn_free(c.conn, heap);
  // The pooled block counts as its full 128-byte slot, although only 10 bytes were requested.
  EXPECT_EQ(freed, 128 + mem_size(heap));
  EXPECT_EQ(c->lookaside.slots_out, 1);
  c->freed_bytes = nullptr;
  conn_free(c.conn, slot);
  conn_free(c.conn, heap);
}

}  // namespace
