// Busy handling: the handler setters, the retry rule and the default
// handler with its fixed delay table.
#include "core/connection.h"
#include "core/error.h"
#include "core/mutex.h"
#include "os/vfs.h"

namespace {

// Delay of the c-th wait and the total slept before it, in ms.
constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// Entry c is the sum of the first c delays, for example 1 + 2 + 5 = 8 at c = 3, so both tables and
// kSteps must change together.
constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int kSteps = 12;

int vfs_sleep(Vfs* vfs, int micros) {
  if (vfs == nullptr) vfs = vfs_find(nullptr);
  if (vfs == nullptr || vfs->xSleepMicros == nullptr) return 0;
  return vfs->xSleepMicros(vfs, micros);
}

// Replaced only by tests, before any connection sleeps.
SleepHook sleep_hook = vfs_sleep;

}  // namespace

void conn_set_sleep_hook_for_test(SleepHook hook) {
  sleep_hook = hook != nullptr ? hook : vfs_sleep;
}

// Elapsed time comes from the retry count, not a clock. Past the table each wait is 100 ms, so
// retry 12 has 228 + 100 * 1 = 328 ms behind it.
int conn_default_busy_handler(void* arg, int retries) {
  Connection* conn = static_cast<Connection*>(arg);
  int timeout = conn->busy_timeout;
  int delay;
  int total;
  if (retries < kSteps) {
    delay = kDelays[retries];
    total = kTotals[retries];
  } else {
    delay = kDelays[kSteps - 1];
    total = kTotals[kSteps - 1] + delay * (retries - (kSteps - 1));  // 100 * c - 872
  }
  // The last wait is cut to fit. With a timeout of 10, retry 3 has total 8 and delay 10, so it
  // sleeps 2; retry 4 has total 18 and gives up.
  if (total + delay > timeout) {
    delay = timeout - total;
    if (delay <= 0) return 0;
  }
  sleep_hook(conn->vfs, delay * 1000);
  return 1;
}

ResultCode conn_busy_handler(Connection* conn, BusyCallback callback, void* arg) {
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  conn->busy_handler = callback;
  conn->busy_arg = arg;
  conn->busy_retries = 0;
  conn->busy_timeout = 0;
  mutex_leave(conn->mutex);
  return VEXLOR_OK;
}

ResultCode conn_busy_timeout(Connection* conn, int ms) {
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  if (ms > 0) {
    ResultCode rc = conn_busy_handler(conn, conn_default_busy_handler, conn);
    if (rc != VEXLOR_OK) return rc;
    // This must follow conn_busy_handler, which zeroes busy_timeout; set earlier, the value would
    // be lost.
    conn->busy_timeout = ms;
    return VEXLOR_OK;
  }
  return conn_busy_handler(conn, nullptr, nullptr);
}

// Once the handler declines, busy_retries stays at -1 and later calls return false without asking
// it again, until the count is reset, as conn_busy_handler does.
bool conn_invoke_busy_handler(Connection* conn) {
  if (conn->busy_handler == nullptr || conn->busy_retries < 0) return false;
  if (conn->busy_handler(conn->busy_arg, conn->busy_retries) == 0) {
    conn->busy_retries = -1;
    return false;
  }
  conn->busy_retries++;
  return true;
}

int conn_sleep(int ms) {
  Vfs* vfs = vfs_find(nullptr);
  if (vfs == nullptr || vfs->xSleepMicros == nullptr) return 0;
  return vfs->xSleepMicros(vfs, ms * 1000) / 1000;
}
