// Fuzzed database files opened through the whole engine: the schema is
// read, every table and index named in it is scanned, lookups go through
// the indexes, and changes are made and rolled back.
//
// An input that starts with the file magic is the database file itself;
// any other input is a list of 3-byte patches (offset high, offset low,
// value) applied to a small valid database built at start-up with SQL
// (tables with an index, overflow pages, a free list), which reaches
// deep into the decoders without a corpus.  Every failure must be a
// result code; closing the connection must give back every byte.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/lib.h"
#include "core/mem.h"
#include "fuzz_exec.h"
#include "fuzz_file.h"
#include "os/vfs.h"

namespace {

std::string g_path;
std::string g_base;

const char kSchema[] =
    "CREATE TABLE t1(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c);"
    "CREATE INDEX t1c ON t1(c, b);"
    "CREATE TABLE t2(x, y NOT NULL);"
    "CREATE VIEW v1 AS SELECT a, x FROM t1 JOIN t2 ON y = a;"
    "INSERT INTO t1(b, c) VALUES('one', 1), ('two', 2.5), ('three', x'00ff'), ('four', NULL);"
    "INSERT INTO t1(b, c) SELECT b || a, hex(zeroblob(a * 300)) FROM t1;"
    "INSERT INTO t2 SELECT c, a FROM t1;"
    "CREATE TABLE gone(z); INSERT INTO gone SELECT hex(zeroblob(2000)) FROM t1; DROP TABLE gone;";

const char kWork[] =
    "SELECT * FROM t1 WHERE b > 'm' ORDER BY b;"
    "SELECT c, count(*) FROM t1 GROUP BY c;"
    "SELECT * FROM t1 WHERE c = 1;"
    "SELECT * FROM v1;"
    "SELECT sum(length(x)), max(y) FROM t2;"
    "BEGIN;"
    "INSERT INTO t1(b, c) VALUES('five', hex(zeroblob(1500)));"
    "UPDATE t1 SET c = c || 'x' WHERE a % 2 = 0;"
    "DELETE FROM t2 WHERE y > 3;"
    "INSERT INTO t2 SELECT b, a FROM t1;"
    "ROLLBACK;";

Connection* open_db() {
  Connection* conn = nullptr;
  if (conn_open(g_path.c_str(), &conn, OPEN_READWRITE | OPEN_CREATE, nullptr) != VEXLOR_OK) {
    (void)conn_close(conn);
    return nullptr;
  }
  return conn;
}

void build_base() {
  fuzz_write_file(g_path, std::string());
  Connection* conn = open_db();
  if (conn == nullptr) return;
  fuzz::run_all(conn, kSchema, 64);
  (void)conn_close(conn);
  g_base = fuzz_read_file(g_path);
}

// The names of the schema's tables and indexes, read through the engine.
std::vector<std::string> schema_names(Connection* conn) {
  std::vector<std::string> names;
  Statement* stmt = nullptr;
  if (stmt_prepare(conn, "SELECT name FROM vexlor_master WHERE type IN ('table', 'view')", -1, 1, nullptr,
                   &stmt, nullptr) != VEXLOR_OK) {
    return names;
  }
  fuzz::g_ticks = 0;
  while (names.size() < 20 && stmt_step(stmt) == VEXLOR_ROW) {
    const char* z = stmt_column_text(stmt, 0);
    if (z != nullptr) names.emplace_back(z);
  }
  (void)stmt_finalize(stmt);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_path.empty()) {
    if (lib_initialize() != VEXLOR_OK) return 0;
    fuzz::install_heap_cap();
    g_path = "/tmp/vexlor-dbfile-fuzz-" + std::to_string(getpid()) + ".db";
    build_base();
  }
  fuzz_write_file(g_path, fuzz_file_image(g_base, data, size));
  int64_t before = 0, after = 0, highest = 0;
  (void)status_read(STATUS_MEMORY_USED, &before, &highest, false);
  Connection* conn = open_db();
  if (conn != nullptr) {
    fuzz::set_limits(conn);
    for (const std::string& name : schema_names(conn)) {
      std::string q = "SELECT * FROM \"" + name + "\"; SELECT count(*) FROM \"" + name + "\";";
      fuzz::run_all(conn, q.c_str(), 4);
    }
    fuzz::run_all(conn, kWork, 64);
    if (conn_close(conn) != VEXLOR_OK) abort();
  }
  (void)status_read(STATUS_MEMORY_USED, &after, &highest, false);
  if (after != before) abort();  // the engine leaked
  return 0;
}
