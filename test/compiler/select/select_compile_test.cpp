// Compiling selects: the declared types reported for result columns, and
// WITH clauses, views, flattened and co-routine subqueries, INSERT from a
// select and CREATE TABLE AS with the Nth allocation failing (each
// statement reports out of memory and leaves nothing allocated, and
// compiles once memory suffices).

#include <gtest/gtest.h>

#include <string>

#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"
#include "core/statement_api.h"
#include "os/vfs.h"
#include "fault_mem.h"
#include "prepare_faults.h"

namespace {

class SelectCompileTest : public testing::Test {
 protected:
  void SetUp() override {
    (void)lib_initialize();
    ASSERT_EQ(conn_open(":memory:", &conn_, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
    // Without the small-object pool every node is a heap request, so the
    // fault loops see (and fail) each one.
    ASSERT_EQ(conn_config(conn_, 1001, static_cast<void*>(nullptr), 0, 0), VEXLOR_OK);
  }
  void TearDown() override { (void)conn_close(conn_); }

  std::string exec(const char* sql) {
    char* err = nullptr;
    const ResultCode rc = conn_exec(conn_, sql, nullptr, nullptr, &err);
    std::string out = rc == VEXLOR_OK ? "" : (err != nullptr ? err : "error");
    conn_free(conn_, err);
    return out;
  }

  Connection* conn_ = nullptr;
};

// A column's declared type follows it through subqueries, views and
// common table expressions; expressions have none.
TEST_F(SelectCompileTest, DeclaredTypesFollowColumnsThroughSubqueriesAndViews) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b VARCHAR(10), c);"
                 "CREATE VIEW v AS SELECT b AS vb, a + 1 AS va FROM t;"),
            "");
  Statement* stmt = nullptr;
  ASSERT_EQ(stmt_prepare(conn_,
                         "WITH w AS (SELECT b AS wb FROM t) "
                         "SELECT a, b, c, a + 1, (SELECT b FROM t), s.x, v.vb, v.va, w.wb, t.rowid "
                         "FROM t, (SELECT b AS x FROM t LIMIT 5) AS s, v, w",
                         -1, 1, nullptr, &stmt, nullptr),
            VEXLOR_OK);
  const char* expected[] = {"INTEGER", "VARCHAR(10)", nullptr, nullptr, "VARCHAR(10)",
                            "VARCHAR(10)", "VARCHAR(10)", nullptr, "VARCHAR(10)", "INTEGER"};
  ASSERT_EQ(stmt_column_count(stmt), 10);
  for (int i = 0; i < 10; ++i) {
    const char* got = stmt_column_decltype(stmt, i);
    EXPECT_EQ(std::string(got != nullptr ? got : "(none)"),
              std::string(expected[i] != nullptr ? expected[i] : "(none)"))
        << "column " << i;
  }
  (void)stmt_finalize(stmt);
}

// Every row of a statement, one "a|b|..." line per row ("<null>" for NULL).
std::string rows_of(Connection* conn, const char* sql) {
  Statement* stmt = nullptr;
  if (stmt_prepare(conn, sql, -1, 1, nullptr, &stmt, nullptr) != VEXLOR_OK) return "prepare failed";
  std::string out;
  while (stmt_step(stmt) == VEXLOR_ROW) {
    for (int i = 0; i < stmt_column_count(stmt); ++i) {
      const char* z = stmt_column_text(stmt, i);
      out += i > 0 ? "|" : "";
      out += z != nullptr ? z : "<null>";
    }
    out += "\n";
  }
  (void)stmt_finalize(stmt);
  return out;
}

// Merging subqueries into their query and streaming them from
// co-routines are optimisations: with both switched off (every FROM
// subquery stored in an ephemeral table first) each query gives the same
// rows in the same order.
TEST_F(SelectCompileTest, FlatteningAndCoroutinesKeepTheRows) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c);"
                 "INSERT INTO t VALUES(1,'x',5),(2,'y',6),(3,'x',NULL),(4,NULL,8),(5,'Y',2);"
                 "CREATE TABLE n(k INTEGER PRIMARY KEY, v TEXT COLLATE NOCASE);"
                 "INSERT INTO n VALUES(1,'one'),(2,'Two'),(3,'x');"
                 "CREATE VIEW v AS SELECT a, b, c * 2 AS d FROM t WHERE a > 1;"
                 "CREATE VIEW nv AS SELECT k, v FROM n;"),
            "");
  const char* queries[] = {
      "SELECT * FROM v",
      "SELECT a, d FROM v WHERE d > 10 ORDER BY d DESC",
      "SELECT b, count(*), sum(d) FROM v GROUP BY b ORDER BY b",
      "SELECT DISTINCT b FROM v ORDER BY 1",
      "SELECT x FROM (SELECT * FROM (SELECT a AS x FROM t WHERE a > 1) WHERE x < 5)",
      "SELECT t.a, v.d FROM t, v WHERE t.a = v.a - 1 ORDER BY t.a",
      "SELECT * FROM t LEFT JOIN v ON v.a = t.a + 1 ORDER BY t.a",
      "SELECT * FROM v LEFT JOIN n ON n.k = v.a - 1 ORDER BY v.a",
      "SELECT a, (SELECT count(*) FROM v WHERE v.d > t.c) FROM t",
      "SELECT * FROM nv WHERE v = 'TWO'",
      "SELECT k FROM nv WHERE v IN (SELECT b FROM v)",
      "SELECT max(a), min(d) FROM v",
      "SELECT * FROM (SELECT max(a) AS m FROM t) WHERE m > 2",
      "SELECT * FROM (SELECT b, count(*) AS c FROM t GROUP BY b) WHERE c > 1",
      "SELECT * FROM (SELECT a FROM t ORDER BY a DESC LIMIT 2)",
      "SELECT a FROM v UNION SELECT k FROM nv ORDER BY 1",
      "SELECT * FROM (SELECT a FROM t UNION ALL SELECT k FROM n) ORDER BY 1",
      "WITH w AS (SELECT a, b FROM t WHERE c IS NOT NULL) SELECT w.b, x.b FROM w, w AS x WHERE w.a = x.a",
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 4) "
      "SELECT i, (SELECT b FROM t WHERE a = i) FROM r",
      "SELECT a FROM t WHERE EXISTS (SELECT 1 FROM (SELECT k FROM n WHERE k = t.a))",
      "SELECT * FROM (SELECT a, b FROM t ORDER BY b DESC, a)",
      "SELECT a FROM (SELECT a, b FROM t ORDER BY b) WHERE a > 1",
      "SELECT * FROM (SELECT a FROM t LIMIT 2)",
      "SELECT * FROM (SELECT a FROM t LIMIT 3) ORDER BY a DESC",
      "SELECT * FROM (SELECT a FROM t LIMIT 3) WHERE a > 1",
      "SELECT count(*) FROM (SELECT a FROM t LIMIT 3)",
      "SELECT DISTINCT b FROM (SELECT b FROM t ORDER BY a DESC LIMIT 3)",
      "SELECT rowid, a FROM (SELECT a FROM t WHERE a > 1)",
  };
  // The switches take effect: the view is read directly, or stored.
  const char* plan = "EXPLAIN QUERY PLAN SELECT * FROM v";
  EXPECT_EQ(rows_of(conn_, plan), "0|0|0|SEARCH TABLE t USING INTEGER PRIMARY KEY (rowid>?)\n");
  conn_->optimisations_off = 0x0001 | 0x0100;
  EXPECT_EQ(rows_of(conn_, plan),
            "1|0|0|SEARCH TABLE t USING INTEGER PRIMARY KEY (rowid>?)\n0|0|0|SCAN SUBQUERY 1\n");
  for (const char* sql : queries) {
    conn_->optimisations_off = 0;
    const std::string fast = rows_of(conn_, sql);
    conn_->optimisations_off = 0x0001 | 0x0100;
    const std::string stored = rows_of(conn_, sql);
    conn_->optimisations_off = 0;
    EXPECT_NE(fast, "prepare failed") << sql;
    EXPECT_EQ(fast, stored) << sql;
  }
}

TEST_F(SelectCompileTest, EachAllocationFailureWhileCompilingIsClean) {
  ASSERT_EQ(exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT COLLATE NOCASE, c);"
                 "CREATE INDEX tb ON t(b);"
                 "INSERT INTO t VALUES(1, 'x', 5), (2, 'y', 6);"
                 "CREATE TABLE u(p, q);"
                 "CREATE VIEW v AS SELECT a, b, c * 2 AS d FROM t WHERE a > 0;"),
            "");
  const char* statements[] = {
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5 ORDER BY 1) "
      "SELECT x FROM c",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION SELECT x % 3 + 1 FROM c LIMIT 4 OFFSET 1) SELECT x FROM c",
      "WITH c AS (SELECT a FROM t), d(k) AS (SELECT * FROM c) SELECT * FROM d, c WHERE d.k IN (SELECT a FROM c)",
      "SELECT b, d FROM v WHERE a > 1",
      "SELECT * FROM (SELECT max(a) AS m FROM t) WHERE m > 0",
      "SELECT * FROM (SELECT a FROM t LIMIT 1) AS s, t WHERE s.a = t.a",
      "SELECT b, (SELECT count(*) FROM t AS x WHERE x.b = t.b), count(DISTINCT a) FROM t GROUP BY b",
      "INSERT INTO u SELECT b, count(*) FROM t GROUP BY b ORDER BY 2 LIMIT 3",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 9) INSERT INTO u SELECT x, x FROM c",
      "INSERT INTO t(b, c) SELECT b, max(c) FROM t GROUP BY b",
      "CREATE TABLE z AS SELECT a, b, d FROM v",
      "CREATE VIEW w AS SELECT d, b FROM v",
      "SELECT count(*) FROM t",
      "SELECT c, max(b) FROM t WHERE a > 0",
  };
  for (const char* sql : statements) {
    // Compiled once first: what a compilation caches on the schema (view
    // columns, table affinity strings) stays, and is not a leak.
    Statement* warm = nullptr;
    ASSERT_EQ(stmt_prepare(conn_, sql, -1, 1, nullptr, &warm, nullptr), VEXLOR_OK) << sql;
    (void)stmt_finalize(warm);
    expect_prepare_survives_every_allocation_failure(conn_, sql, 5000);
  }
}

}  // namespace
