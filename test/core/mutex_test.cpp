/*
 * Checks mutual exclusion and ownership of the core mutexes, mostly by having a second thread try
 * a mutex whose state the main thread controls. Static kinds are compared by pointer, since a
 * repeated request must return the same object.
 */
#include "core/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/lib.h"

namespace {

TEST(Mutex, RecursiveEnterAndTryFromAnotherThread) {
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  for (int kind : {MUTEX_FAST, MUTEX_RECURSIVE}) {
    Mutex* m = mutex_alloc(kind);
    ASSERT_NE(m, nullptr);
    mutex_enter(m);
    mutex_enter(m);  // every mutex is recursive
    EXPECT_TRUE(mutex_held(m));
    ResultCode other = VEXLOR_OK;
    // Joined at once, so the write to other is finished before the main thread reads it, and both
    // enters are still in force during the try.
    std::thread([&] {
      other = mutex_try(m);
      EXPECT_TRUE(mutex_notheld(m));
    }).join();
    EXPECT_EQ(other, VEXLOR_BUSY);
    mutex_leave(m);
    mutex_leave(m);
    EXPECT_TRUE(mutex_notheld(m));
    std::thread([&] {
      other = mutex_try(m);
      // The thread that got the mutex must also leave it, before the main thread frees it.
      if (other == VEXLOR_OK) mutex_leave(m);
    }).join();
    EXPECT_EQ(other, VEXLOR_OK);
    mutex_free(m);
  }
}

TEST(Mutex, StaticKindsAreSharedAndOutOfRangeIsNull) {
  for (int kind = MUTEX_STATIC_MASTER; kind <= MUTEX_STATIC_APP3; kind++) {
    Mutex* m = mutex_alloc(kind);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mutex_alloc(kind), m);
    if (kind > MUTEX_STATIC_MASTER) {
      EXPECT_NE(mutex_alloc(kind - 1), m);
    }
    mutex_free(m);  // a no-op for static mutexes
    EXPECT_EQ(mutex_alloc(kind), m);
  }
  EXPECT_EQ(mutex_alloc(11), nullptr);
  EXPECT_EQ(mutex_alloc(-1), nullptr);
}

TEST(Mutex, ExcludesOtherThreads) {
  Mutex* m = mutex_alloc(MUTEX_FAST);
  ASSERT_NE(m, nullptr);
  long counter = 0;  // deliberately not atomic
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        mutex_enter(m);
        counter++;
        mutex_leave(m);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 20000 increments; overlapping increments could lose updates and leave a
  // smaller sum.
  EXPECT_EQ(counter, 80000);
  mutex_free(m);
}

}  // namespace
