// The busy handler: the retry rule and the default handler's delay table.
#include <gtest/gtest.h>

#include <vector>

#include "core/connection.h"
#include "core/error.h"
#include "os/vfs.h"

namespace {

std::vector<int> slept_us;
int record_sleep(Vfs*, int micros) {
  slept_us.push_back(micros);
  return micros;
}

struct SleepRecorder {
  SleepRecorder() {
    slept_us.clear();
    conn_set_sleep_hook_for_test(record_sleep);
  }
  ~SleepRecorder() { conn_set_sleep_hook_for_test(nullptr); }
};

Connection* open_memory() {
  Connection* conn = nullptr;
  EXPECT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
  return conn;
}

// Runs the default handler until it gives up; returns the delays in ms.
std::vector<int> delays_for_timeout(Connection* conn, int timeout) {
  SleepRecorder rec;
  EXPECT_EQ(conn_busy_timeout(conn, timeout), VEXLOR_OK);
  int calls = 0;
  while (conn_invoke_busy_handler(conn)) calls++;
  EXPECT_EQ(static_cast<size_t>(calls), slept_us.size());
  std::vector<int> ms;
  for (int us : slept_us) ms.push_back(us / 1000);
  return ms;
}

TEST(BusyHandler, DefaultDelayTable) {
  Connection* conn = open_memory();
  EXPECT_EQ(delays_for_timeout(conn, 10), (std::vector<int>{1, 2, 5, 2}));
  EXPECT_EQ(delays_for_timeout(conn, 1), (std::vector<int>{1}));
  EXPECT_EQ(delays_for_timeout(conn, 228),
            (std::vector<int>{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50}));
  // Past the table every wait is 100 ms; the total of retry c is 100c - 872.
  EXPECT_EQ(delays_for_timeout(conn, 500),
            (std::vector<int>{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100, 100, 72}));
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

TEST(BusyHandler, RetryCountAndGivingUpForTheRestOfTheRun) {
  Connection* conn = open_memory();
  static std::vector<int> seen;
  seen.clear();
  auto handler = [](void*, int retries) {
    seen.push_back(retries);
    return retries < 2 ? 1 : 0;
  };
  ASSERT_EQ(conn_busy_handler(conn, handler, nullptr), VEXLOR_OK);
  EXPECT_TRUE(conn_invoke_busy_handler(conn));
  EXPECT_TRUE(conn_invoke_busy_handler(conn));
  EXPECT_FALSE(conn_invoke_busy_handler(conn));
  EXPECT_EQ(conn->busy_retries, -1);
  EXPECT_FALSE(conn_invoke_busy_handler(conn));  // not called again
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));

  // Installing resets the count and the timeout; ms <= 0 removes.
  ASSERT_EQ(conn_busy_timeout(conn, 50), VEXLOR_OK);
  EXPECT_EQ(conn->busy_retries, 0);
  EXPECT_EQ(conn->busy_timeout, 50);
  ASSERT_EQ(conn_busy_handler(conn, handler, nullptr), VEXLOR_OK);
  EXPECT_EQ(conn->busy_timeout, 0);
  ASSERT_EQ(conn_busy_timeout(conn, 0), VEXLOR_OK);
  EXPECT_EQ(conn->busy_handler, nullptr);
  EXPECT_FALSE(conn_invoke_busy_handler(conn));
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

}  // namespace
