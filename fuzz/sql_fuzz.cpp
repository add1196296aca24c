// SQL text into a fresh in-memory database, compiled and executed
// statement by statement with small limits and a bounded number of VM
// steps (fuzz_exec.h).  Any crash, sanitizer report or engine memory
// still allocated after the connection closes is a failure.  The keyword
// dictionary is fuzz/sql_fuzz.dict.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/lib.h"
#include "core/mem.h"
#include "fuzz_exec.h"
#include "os/vfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (static_cast<void>(lib_initialize()), fuzz::install_heap_cap(), true);
  (void)initialised;
  if (size > 100000) return 0;
  char* sql = static_cast<char*>(malloc(size + 1));
  if (sql == nullptr) return 0;
  if (size > 0) memcpy(sql, data, size);
  sql[size] = 0;
  int64_t before, now, highest;
  (void)status_read(STATUS_MEMORY_USED, &before, &highest, false);
  Connection* conn = nullptr;
  if (conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr) != VEXLOR_OK) abort();
  fuzz::set_limits(conn);
  fuzz::run_all(conn, sql, 64);
  if (conn_close(conn) != VEXLOR_OK) abort();
  (void)status_read(STATUS_MEMORY_USED, &now, &highest, false);
  if (now != before) abort();  // something leaked
  free(sql);
  return 0;
}
