// Random bytes into the tokenizer, the completeness scanner and the
// parser.  Any crash, sanitizer report, token crossing the terminator or
// unreleased engine memory is a failure.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compiler/parse/parse_context.h"
#include "compiler/tokenize/complete.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"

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

  Connection* conn = static_cast<Connection*>(calloc(1, sizeof(Connection)));
  for (int i = 0; i < LIMIT_COUNT; i++) conn->limits[i] = limit_hard_max[i];
  if (mode & 1) conn->limits[LIMIT_EXPR_DEPTH] = 20;
  if (mode & 2) conn->limits[LIMIT_COMPOUND_SELECT] = 3;
  int64_t before, now, highest;
  (void)status_read(STATUS_MEMORY_USED, &before, &highest, false);
  const char* z = sql;
  for (int statements = 0; *z != 0 && statements < 64; statements++) {
    ParseContext pc{};
    pc.connection = conn;
    pc.nested = (mode & 4) ? 1 : 0;
    char* message = nullptr;
    (void)run_parser(&pc, z, &message);
    conn_free(conn, message);
    conn->out_of_memory = 0;
    if (pc.tail == nullptr || pc.tail <= z) break;
    z = pc.tail;
  }
  (void)status_read(STATUS_MEMORY_USED, &now, &highest, false);
  if (now != before) abort();  // parse trees leaked
  free(conn);
  free(sql);
  return 0;
}
