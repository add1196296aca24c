// Parser speed: a 1 MB script of mixed statements is parsed statement by
// statement (the placeholder compilers release the trees), and the same
// text is run through the tokenizer alone.
//
// Prints statements per second, megabytes per second and tokens per
// second.  Compile errors of the placeholder compilers are suppressed so
// that the figure is the parser's, not the error formatter's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compiler/parse/parse_context.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"

namespace {

const char* const kStatements[] = {
    "SELECT a, b, c FROM t WHERE a = 1 AND b > 2 ORDER BY c DESC LIMIT 10;\n",
    "INSERT INTO t (a, b, c) VALUES (1, 'text value', 3.5);\n",
    "UPDATE t SET a = a + 1, b = 'x' WHERE c IN (1, 2, 3);\n",
    "DELETE FROM t WHERE a BETWEEN 10 AND 20 OR b LIKE 'abc%';\n",
    "SELECT count(*), max(x) FROM t1 LEFT JOIN t2 ON t1.id = t2.id GROUP BY t1.k HAVING count(*) > 1;\n",
    "CREATE TABLE IF NOT EXISTS log(id INTEGER PRIMARY KEY, at TEXT DEFAULT CURRENT_TIMESTAMP, msg TEXT NOT NULL);\n",
    "WITH r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 10) SELECT n FROM r;\n",
    "SELECT CASE WHEN x IS NULL THEN 0 ELSE x * 2 END AS y FROM (SELECT x FROM u) AS s;\n",
};

}  // namespace

int main() {
  if (lib_initialize() != VEXLOR_OK) return 1;
  std::string script;
  int statements = 0;
  while (script.size() < 1000000) {
    for (const char* s : kStatements) {
      script += s;
      statements++;
    }
  }

  Connection* conn = static_cast<Connection*>(calloc(1, sizeof(Connection)));
  for (int i = 0; i < LIMIT_COUNT; i++) conn->limits[i] = limit_hard_max[i];
  conn->suppress_errors = 1;

  const int rounds = 5;
  auto start = std::chrono::steady_clock::now();
  int parsed = 0;
  for (int r = 0; r < rounds; r++) {
    const char* z = script.c_str();
    while (*z != 0) {
      ParseContext pc{};
      pc.connection = conn;
      char* message = nullptr;
      (void)run_parser(&pc, z, &message);
      conn_free(conn, message);
      parsed++;
      if (pc.tail == nullptr || pc.tail <= z) break;
      z = pc.tail;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("parse_bench: %.0f statements/s, %.1f MB/s (%d statements of %.2f MB, %d rounds)\n",
         parsed / seconds, rounds * script.size() / 1e6 / seconds, statements, script.size() / 1e6, rounds);

  start = std::chrono::steady_clock::now();
  long tokens = 0;
  for (int r = 0; r < rounds; r++) {
    const char* z = script.c_str();
    while (*z != 0) {
      int kind;
      z += next_token(z, &kind);
      tokens++;
    }
  }
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("parse_bench: tokenizer %.0f tokens/s, %.1f MB/s\n", tokens / seconds,
         rounds * script.size() / 1e6 / seconds);
  free(conn);
  return 0;
}
