/*
 * Tests the library's process-wide start-up and shutdown: options, threading mode, scratch memory
 * and failures during initialisation. Options go into global_config through lib_config, which
 * refuses them once lib_initialize has succeeded, so the order is shutdown, configure, initialise.
 * Since this state is shared by the whole process, the Reconfigure fixture shuts down before each
 * of its tests and restores the memory methods, threading mode and scratch buffer afterwards.
 * Tests that change other options set them back themselves.
 */
#include "core/lib.h"
#include "pager/page_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/fmt.h"
#include "core/global_config.h"
#include "core/mem.h"
#include "core/mutex.h"

namespace {

// Each test that reconfigures shuts the library down first and leaves it
// initialised with the defaults again.
struct Reconfigure : ::testing::Test {
  void SetUp() override { ASSERT_EQ(lib_shutdown(), VEXLOR_OK); }
  void TearDown() override {
    (void)lib_shutdown();
    // Undoes the method tables that tests install with a failing or counting function; the
    // initialisation below would otherwise run with them.
    global_config.mem_methods = *mem_default_methods();
    EXPECT_EQ(lib_config(3), VEXLOR_OK);
    // Tests register static arrays as scratch memory; a null buffer detaches them.
    EXPECT_EQ(lib_config(6, static_cast<void*>(nullptr), 0, 0), VEXLOR_OK);
    EXPECT_EQ(lib_initialize(), VEXLOR_OK);
  }
};

TEST_F(Reconfigure, ConfigurationIsRefusedOnceInitialised) {
  EXPECT_EQ(lib_config(17, 1), VEXLOR_OK);
  EXPECT_TRUE(global_config.open_uri);
  EXPECT_EQ(lib_config(17, 0), VEXLOR_OK);
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  EXPECT_EQ(lib_initialize(), VEXLOR_OK);  // idempotent
  EXPECT_EQ(lib_config(17, 1), VEXLOR_MISUSE);
  EXPECT_FALSE(global_config.open_uri);
  // The check for an initialised library comes before the option is looked at: 99 gives MISUSE
  // here but ERROR while the library is shut down.
  EXPECT_EQ(lib_config(99), VEXLOR_MISUSE);
}

TEST_F(Reconfigure, OptionsSetWhatTheyName) {
  EXPECT_EQ(lib_config(99), VEXLOR_ERROR);
  EXPECT_EQ(lib_config(14), VEXLOR_OK);
  int header = 0;
  EXPECT_EQ(lib_config(24, &header), VEXLOR_OK);
  EXPECT_EQ(header, 248);
  EXPECT_EQ(lib_config(13, 64, 10), VEXLOR_OK);
  EXPECT_EQ(global_config.lookaside_slot_size, 64);
  EXPECT_EQ(global_config.lookaside_slot_count, 10);
  // The fixture does not restore this option, so the test does; the same goes for options 25 and
  // 20 below.
  EXPECT_EQ(lib_config(13, 128, 500), VEXLOR_OK);
  EXPECT_EQ(lib_config(25, 100), VEXLOR_OK);
  EXPECT_EQ(global_config.sorter_merge_size, 100);
  EXPECT_EQ(lib_config(25, 250), VEXLOR_OK);
  EXPECT_EQ(lib_config(20, 0), VEXLOR_OK);
  EXPECT_FALSE(global_config.covering_index_scan);
  EXPECT_EQ(lib_config(20, 1), VEXLOR_OK);

  // A negative or too large maximum becomes 0x7fff0000, a size of -1 becomes 0, and a size above
  // the maximum is cut to it: 200 with a maximum of 100 gives 100.
  struct MmapCase {
    int64_t size, max, want_size, want_max;
  } mmap_cases[] = {{10, 100, 10, 100},
                    {200, 100, 100, 100},
                    {-1, 100, 0, 100},
                    {5, -1, 5, 0x7fff0000},
                    {int64_t{1} << 40, int64_t{1} << 40, 0x7fff0000, 0x7fff0000},
                    {0, 0x7fff0000, 0, 0x7fff0000}};
  for (const MmapCase& c : mmap_cases) {
    EXPECT_EQ(lib_config(22, c.size, c.max), VEXLOR_OK);
    EXPECT_EQ(global_config.mmap_size, c.want_size) << c.size << " " << c.max;
    EXPECT_EQ(global_config.mmap_max, c.want_max) << c.size << " " << c.max;
  }

  // Get/set of the method tables round-trips.
  MemMethods mem = {};
  EXPECT_EQ(lib_config(5, &mem), VEXLOR_OK);
  EXPECT_NE(mem.xMalloc, nullptr);
  EXPECT_EQ(lib_config(4, &mem), VEXLOR_OK);
  MutexMethods mutex = {};
  EXPECT_EQ(lib_config(11, &mutex), VEXLOR_OK);
  EXPECT_NE(mutex.xMutexAlloc, nullptr);
  EXPECT_EQ(lib_config(10, &mutex), VEXLOR_OK);
  CacheMethods pcache = {};
  EXPECT_EQ(lib_config(19, &pcache), VEXLOR_OK);
  EXPECT_NE(pcache.xNewCache, nullptr);
  CacheMethods custom = pcache;
  // Clearing one pointer makes the custom table distinguishable from the default when it is read
  // back.
  custom.xTrim = nullptr;
  EXPECT_EQ(lib_config(18, &custom), VEXLOR_OK);
  CacheMethods got = {};
  EXPECT_EQ(lib_config(19, &got), VEXLOR_OK);
  EXPECT_EQ(got.xTrim, nullptr);
  // A null table brings the default methods back, which the next read confirms through xTrim.
  // Without this, the initialisation below would use a table lacking that function.
  EXPECT_EQ(lib_config(18, static_cast<const CacheMethods*>(nullptr)), VEXLOR_OK);
  EXPECT_EQ(lib_config(19, &got), VEXLOR_OK);
  EXPECT_EQ(got.xTrim, pcache.xTrim);

  // Buffers too small to be worth it are dropped at initialisation.
  static char scratch[64 * 4];
  EXPECT_EQ(lib_config(6, static_cast<void*>(scratch), 64, 4), VEXLOR_OK);
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  EXPECT_EQ(global_config.scratch, nullptr);
}

TEST_F(Reconfigure, SingleThreadModeHasDummyMutexes) {
  ASSERT_EQ(lib_config(1), VEXLOR_OK);
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  Mutex* m = mutex_alloc(MUTEX_RECURSIVE);
  ASSERT_NE(m, nullptr);
  // Even a static mutex and a recursive one share a single object in this mode.
  EXPECT_EQ(mutex_alloc(MUTEX_STATIC_MEM), m);  // all the same dummy
  mutex_enter(m);
  ResultCode other = VEXLOR_BUSY;
  // The attempt must come from another thread, because the owner may re-enter a recursive mutex
  // anyway. Starting from BUSY shows that the call really set the result.
  std::thread([&] { other = mutex_try(m); }).join();
  EXPECT_EQ(other, VEXLOR_OK);  // nothing is really locked
  mutex_leave(m);
  mutex_free(m);
  // Memory still works (the accounting mutex is a no-op too).
  void* p = mem_alloc(10);
  EXPECT_NE(p, nullptr);
  mem_free(p);
}

// Reads without resetting, so the highest value stays intact for other readers.
int64_t status_now(int op) {
  int64_t cur = 0, hi = 0;
  EXPECT_EQ(status_read(op, &cur, &hi, false), VEXLOR_OK);
  return cur;
}

TEST_F(Reconfigure, ScratchSlotsFirstThenTheHeap) {
  // Static because the library keeps using the buffer until TearDown detaches it.
  alignas(8) static char buffer[2 * 128];
  ASSERT_EQ(lib_config(6, static_cast<void*>(buffer), 128, 2), VEXLOR_OK);
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  int64_t used = status_now(STATUS_SCRATCH_USED);
  int64_t overflow = status_now(STATUS_SCRATCH_OVERFLOW);
  void* a = scratch_alloc(100);
  void* b = scratch_alloc(128);
  void* c = scratch_alloc(50);   // no slot left
  void* d = scratch_alloc(129);  // larger than a slot
  auto in_buffer = [&](void* p) { return p >= buffer && p < buffer + sizeof(buffer); };
  EXPECT_TRUE(in_buffer(a));
  EXPECT_TRUE(in_buffer(b));
  EXPECT_FALSE(in_buffer(c));
  EXPECT_FALSE(in_buffer(d));
  // The requests for 100 and 128 bytes each take a slot. Used scratch is counted in slots,
  // overflow in bytes of the heap blocks.
  EXPECT_EQ(status_now(STATUS_SCRATCH_USED), used + 2);
  EXPECT_EQ(status_now(STATUS_SCRATCH_OVERFLOW), overflow + mem_size(c) + mem_size(d));
  EXPECT_EQ(status_now(STATUS_SCRATCH_SIZE), 129);
  // The order matters for the check below: b is freed after a, so its slot comes first on the free
  // list.
  for (void* p : {a, b, c, d}) scratch_free(p);
  EXPECT_EQ(status_now(STATUS_SCRATCH_USED), used);
  EXPECT_EQ(status_now(STATUS_SCRATCH_OVERFLOW), overflow);
  void* again = scratch_alloc(10);
  EXPECT_EQ(again, b);  // the slot freed last is reused first
  scratch_free(again);
}

// Atomic because several threads would call counting_init at once if the guarantee under test
// broke.
std::atomic<int> init_calls{0};
int counting_init(void*) {
  init_calls++;
  // Give a racing thread the chance to get in.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return VEXLOR_OK;
}

TEST_F(Reconfigure, ConcurrentInitialisationRunsOnce) {
  MemMethods m = *mem_default_methods();
  m.xInit = counting_init;
  ASSERT_EQ(lib_config(4, &m), VEXLOR_OK);
  init_calls = 0;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      if (lib_initialize() != VEXLOR_OK) failures++;
    });
  }
  for (auto& t : threads) t.join();
  // Every thread must get OK, including those that did not run the initialisation themselves.
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(init_calls, 1);
  EXPECT_TRUE(global_config.initialized.load());
}

int failing_init(void*) { return VEXLOR_NO_MEMORY; }

TEST_F(Reconfigure, FailedMemoryInitialisationIsReportedAndRetried) {
  MemMethods m = *mem_default_methods();
  m.xInit = failing_init;
  ASSERT_EQ(lib_config(4, &m), VEXLOR_OK);
  EXPECT_EQ(lib_initialize(), VEXLOR_NO_MEMORY);
  // The flag stays false after a failure, so a later lib_initialize tries again; TearDown relies
  // on that.
  EXPECT_FALSE(global_config.initialized.load());
  // Nothing that needs the library works meanwhile; nothing crashes.
  EXPECT_EQ(mem_alloc(10), nullptr);
  EXPECT_EQ(fmt_alloc("%d", 1), nullptr);
}

std::atomic<int> mallocs_left{0};
void* rationed_malloc(int n) {
  // The old value is tested: with 1 left, the first call sees 1 and succeeds, the second sees 0
  // and fails. The counter then goes negative, so later calls fail too.
  if (mallocs_left-- <= 0) return nullptr;
  return mem_default_methods()->xMalloc(n);
}

TEST_F(Reconfigure, InitialisationNeedsItsMutexAndTheTestAllocation) {
  MemMethods m = *mem_default_methods();
  m.xMalloc = rationed_malloc;
  ASSERT_EQ(lib_config(4, &m), VEXLOR_OK);
  // Allowing 0 fails at the first allocation and allowing 1 at the second, so each step's error
  // path is taken in turn.
  for (int allowed : {0, 1}) {  // the initialisation mutex, then the probe
    mallocs_left = allowed;
    EXPECT_EQ(lib_initialize(), VEXLOR_NO_MEMORY) << allowed;
    EXPECT_FALSE(global_config.initialized.load());
  }
  mallocs_left = 1000000;
  // Neither failed attempt may leave anything behind that blocks a complete one.
  EXPECT_EQ(lib_initialize(), VEXLOR_OK);  // a later call succeeds
}

TEST(Version, NumberAndBuildIdentifier) {
  EXPECT_STREQ(lib_version(), "3.8.8.1");
  const char* id = lib_build_id();
  // 19 characters, a separator and 40 hexadecimal digits make 60. This is an ASSERT because the
  // loop reads up to id[59].
  ASSERT_EQ(strlen(id), 19u + 1 + 40);
  for (int i = 20; i < 60; i++) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(id[i]))) << i;
}

}  // namespace
