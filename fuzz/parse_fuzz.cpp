// Random bytes into the tokenizer, the completeness scanner and the
// compiler (parser, name resolution, code generation).  Any crash,
// sanitizer report, token crossing the terminator or unreleased engine
// memory is a failure.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compiler/tokenize/complete.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"
#include "core/statement_api.h"
#include "os/vfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialised = (static_cast<void>(lib_initialize()), true);
  (void)initialised;
  if (size > 65536) return 0;
  // The first byte picks the mode; the rest is the zero-terminated text.
  const uint8_t mode = size > 0 ? data[0] : 0;
  char* sql = static_cast<char*>(malloc(size + 1));
  if (sql == nullptr) return 0;
  if (size > 1) memcpy(sql, data + 1, size - 1);
  sql[size > 0 ? size - 1 : 0] = 0;
  const size_t length = strlen(sql);

  for (size_t i = 0; i < length;) {
    int kind;
    const int n = next_token(sql + i, &kind);
    if (n < 1 || i + static_cast<size_t>(n) > length) abort();
    i += static_cast<size_t>(n);
  }
  (void)sql_complete(sql);

  // Every statement of the text is compiled on a fresh in-memory
  // connection, as a script's eval would prepare it (nothing is run).
  int64_t before, now, highest;
  (void)status_read(STATUS_MEMORY_USED, &before, &highest, false);
  Connection* conn = nullptr;
  if (conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr) != VEXLOR_OK) abort();
  if (mode & 1) (void)conn_limit(conn, LIMIT_EXPR_DEPTH, 20);
  if (mode & 2) (void)conn_limit(conn, LIMIT_COMPOUND_SELECT, 3);
  const char* z = sql;
  for (int statements = 0; *z != 0 && statements < 64; statements++) {
    Statement* stmt = nullptr;
    const char* tail = nullptr;
    (void)stmt_prepare(conn, z, -1, 1, nullptr, &stmt, &tail);
    (void)stmt_finalize(stmt);
    if (tail == nullptr || tail <= z) break;
    z = tail;
  }
  if (conn_close(conn) != VEXLOR_OK) abort();
  (void)status_read(STATUS_MEMORY_USED, &now, &highest, false);
  if (now != before) abort();  // compilation leaked
  free(sql);
  return 0;
}
