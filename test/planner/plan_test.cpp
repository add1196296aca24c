// The planner's arithmetic and statistics: LogCost values, the default
// estimates of an index, and the statistics table read at schema load
// changing the estimates and the chosen plans.

#include <gtest/gtest.h>

#include <string>

#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/hash.h"
#include "core/lib.h"
#include "core/mem.h"
#include "core/statement_api.h"
#include "os/vfs.h"
#include "planner/plan_internal.h"
#include "scratch_dir.h"

namespace {

// Checks the planner at three levels: the logarithmic cost arithmetic, the estimates attached to
// loaded table and index definitions, and the plan text and rows that result. The fixture keeps
// one connection on a database file in a scratch directory. Tests change vexlor_stat1 with plain
// SQL, then close and reopen the connection, because the estimates are filled in when the schema
// loads. Definition pointers belong to the current connection's schema and have to be fetched
// again after each reopen.
TEST(LogCostTest, ValuesAndSums) {
  const struct {
    uint64_t n;
    // Ten times the binary logarithm, rounded to an integer: 8 gives 30 and 3 gives 16 (15.8).
    // Zero has no logarithm and shares the value 0 with 1.
    LogCost want;
  } cases[] = {{0, 0}, {1, 0}, {2, 10}, {3, 16}, {8, 30}, {10, 33}, {25, 46}, {100, 66}, {1048576, 200}};
  for (const auto& c : cases) EXPECT_EQ(log_cost(c.n), c.want) << c.n;
  EXPECT_EQ(log_cost_add(33, 33), 43);   // 10 + 10 = 20
  EXPECT_EQ(log_cost_add(0, 200), 200);  // far apart: the larger
  // A gap of 40 means a factor of 16, so the sum is 17/16 of the larger term, which adds about 1.
  EXPECT_EQ(log_cost_add(240, 200), 241);
  EXPECT_EQ(log_cost_add(30, 33), log_cost_add(33, 30));
  EXPECT_EQ(est_log(10), 0);
  // Subtracting 33 divides by ten. Taking 200 as the cost of 1048576 rows, the result is the cost
  // of 20, the binary logarithm of that row count.
  EXPECT_EQ(est_log(200), log_cost(200) - 33);
  EXPECT_EQ(log_cost_of_double(0.5), 0);
  EXPECT_EQ(log_cost_of_double(100.7), 66);
  // 1e10 lies between 2^33 and 2^34 and is taken up to 34, hence 340 where the exact figure is
  // about 332.
  EXPECT_EQ(log_cost_of_double(1e10), 340);  // from the binary exponent
}

class PlanStatsTest : public testing::Test {
 protected:
  void SetUp() override {
    (void)lib_initialize();
    path_ = dir_.file("stats.db");
    open();
  }
  void TearDown() override { (void)conn_close(conn_); }

  void open() {
    ASSERT_EQ(conn_open(path_.c_str(), &conn_, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
    // The flag lives in the connection object, so every open has to set it again.
    conn_->flags |= DBF_WRITABLE_SCHEMA;
  }
  void reopen() {
    // A failed ASSERT leaves this helper only; the calling test carries on.
    ASSERT_EQ(conn_close(conn_), VEXLOR_OK);
    open();
  }

  std::string exec(const char* sql) {
    char* err = nullptr;
    const ResultCode rc = conn_exec(conn_, sql, nullptr, nullptr, &err);
    // Success is the empty string, so callers compare with "" and a failure prints the message.
    // The text is copied before the buffer is released.
    std::string out = rc == VEXLOR_OK ? "" : (err != nullptr ? err : "error");
    conn_free(conn_, err);
    return out;
  }

  // The plan lines of sql, joined by "; ".
  std::string plan(const std::string& sql) {
    Statement* stmt = nullptr;
    const std::string q = "EXPLAIN QUERY PLAN " + sql;
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value;
    // the null check below does the early exit.
    EXPECT_EQ(stmt_prepare(conn_, q.c_str(), -1, 1, nullptr, &stmt, nullptr), VEXLOR_OK);
    if (stmt == nullptr) return "prepare failed";
    std::string out;
    while (stmt_step(stmt) == VEXLOR_ROW) {
      if (!out.empty()) out += "; ";
      out += stmt_column_text(stmt, 3);
    }
    EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
    return out;
  }

  IndexDef* index(const char* name) {
    // Any statement loads the schema.
    EXPECT_EQ(exec("SELECT 1 FROM vexlor_master LIMIT 0"), "");
    return static_cast<IndexDef*>(hash_find(&conn_->databases[0].schema->indexes, name));
  }
  // Does not load the schema itself: after a reopen, call index() or prepare a statement first.
  TableDef* table(const char* name) {
    return static_cast<TableDef*>(hash_find(&conn_->databases[0].schema->tables, name));
  }

  ScratchDir dir_{"vexlor-planner"};
  std::string path_;
  Connection* conn_ = nullptr;
};

TEST_F(PlanStatsTest, DefaultEstimates) {
  ASSERT_EQ(exec("CREATE TABLE t(a, b, c, d); CREATE INDEX i3 ON t(a, b, c);"
                 "CREATE UNIQUE INDEX u2 ON t(c, d)"),
            "");
  for (int pass = 0; pass < 2; ++pass) {  // as created, then as loaded
    IndexDef* i3 = index("i3");
    IndexDef* u2 = index("u2");
    ASSERT_NE(i3, nullptr);
    ASSERT_NE(u2, nullptr);
    EXPECT_EQ(table("t")->estimated_rows, 200);
    // As row counts: 2^20 rows in the table, then about 10, 9 and 8 rows for each value of the
    // one-, two- and three-column prefix.
    const LogCost want3[] = {200, 33, 32, 30};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(i3->row_estimates[k], want3[k]) << pass << " " << k;
    EXPECT_EQ(u2->row_estimates[1], 33);
    EXPECT_EQ(u2->row_estimates[2], 0);  // the whole key of a unique index: one row
    reopen();
  }
}

TEST_F(PlanStatsTest, StatisticsTableChangesEstimatesAndPlans) {
  ASSERT_EQ(exec("CREATE TABLE t(a, b, c); CREATE INDEX tb ON t(b); CREATE INDEX tc ON t(c);"
                 "CREATE TABLE w(x); CREATE INDEX wx ON w(x);"
                 "CREATE TABLE vexlor_stat1(tbl, idx, stat);"),
            "");
  // Without statistics the two indexes look alike and the first one
  // found serves b = ? AND c = ?.
  const std::string before = plan("SELECT * FROM t WHERE b = 1 AND c = 2");
  // In stat, the first number is the rows in the index and the next the rows per value of its
  // first column; words such as sz=40 and unordered follow. The rows with an unknown table or NULL
  // fields must not disturb the load.
  ASSERT_EQ(exec("INSERT INTO vexlor_stat1 VALUES('t', 'tb', '10000 5000 sz=40'),"
                 "('t', 'tc', '10000 2'), ('w', 'wx', '100 1 unordered'), ('nosuch', NULL, '5'),"
                 "('w', NULL, NULL)"),
            "");
  reopen();
  IndexDef* tb = index("tb");
  ASSERT_NE(tb, nullptr);
  EXPECT_EQ(tb->row_estimates[0], log_cost(10000));
  EXPECT_EQ(tb->row_estimates[1], log_cost(5000));
  EXPECT_EQ(tb->estimated_row_size, log_cost(40));
  EXPECT_EQ(table("t")->estimated_rows, log_cost(10000));
  EXPECT_TRUE(index("wx")->unordered);
  EXPECT_EQ(table("w")->estimated_rows, log_cost(100));
  // An equality on c is expected to leave 2 rows, one on b 5000, so tc wins.
  EXPECT_EQ(plan("SELECT * FROM t WHERE b = 1 AND c = 2"), "SEARCH TABLE t USING INDEX tc (c=?)");
  EXPECT_NE(before, "");
  // An unordered index serves no range and no ORDER BY, only equality.
  EXPECT_EQ(plan("SELECT x FROM w WHERE x > 5"), "SCAN TABLE w");
  // The query needs x alone, which the index holds, so the table is not read.
  EXPECT_EQ(plan("SELECT x FROM w WHERE x = 5"), "SEARCH TABLE w USING COVERING INDEX wx (x=?)");
  // Dropping the statistics brings the defaults back at the next load.
  ASSERT_EQ(exec("DELETE FROM vexlor_stat1"), "");
  reopen();
  EXPECT_FALSE(index("wx")->unordered);
  EXPECT_EQ(index("tb")->row_estimates[1], 33);
}

// Rows of sql as "v v v|v v v|..." (NULL as "-").
std::string rows_text(Connection* conn, const char* sql) {
  Statement* stmt = nullptr;
  EXPECT_EQ(stmt_prepare(conn, sql, -1, 1, nullptr, &stmt, nullptr), VEXLOR_OK);
  if (stmt == nullptr) return "prepare failed";
  std::string out;
  while (stmt_step(stmt) == VEXLOR_ROW) {
    if (!out.empty()) out += "|";
    for (int i = 0; i < stmt_column_count(stmt); ++i) {
      const char* t = stmt_column_text(stmt, i);
      if (i > 0) out += ' ';
      out += t != nullptr ? t : "-";
    }
  }
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
  return out;
}

TEST_F(PlanStatsTest, SkipScanNeedsEighteenRowsPerLeadingValue) {
  // The table has seven rows while the statistics claim 1000 with 18 per value of a; the plan
  // follows the statistics.
  ASSERT_EQ(exec("CREATE TABLE s(a INTEGER, b INTEGER, c); CREATE INDEX sab ON s(a, b);"
                 "CREATE TABLE vexlor_stat1(tbl, idx, stat);"
                 "INSERT INTO s VALUES(1,4,'p'),(1,5,'q'),(2,4,'r'),(3,1,'s'),(3,4,'t'),(NULL,4,'u'),(2,5,'v');"
                 "INSERT INTO vexlor_stat1 VALUES('s', 'sab', '1000 18 1')"),
            "");
  reopen();
  const char* query = "SELECT a, c FROM s WHERE b = 4 ORDER BY a, c";
  // ANY(a) steps through the distinct values of a and seeks b = 4 under each. Column c is not in
  // the index, so the ordering still needs a sorter.
  EXPECT_EQ(plan(query), "SEARCH TABLE s USING INDEX sab (ANY(a) AND b=?); USE TEMP B-TREE FOR ORDER BY");
  EXPECT_EQ(rows_text(conn_, query), "- u|1 p|2 r|3 t");
  // The same query without the index must give the same rows; NULL sorts first.
  EXPECT_EQ(rows_text(conn_, "SELECT a, c FROM s NOT INDEXED WHERE b = 4 ORDER BY a, c"), "- u|1 p|2 r|3 t");
  // Backwards through the prefixes, the order coming from the index.
  const char* reverse = "SELECT c FROM s WHERE b = 4 ORDER BY a DESC";
  EXPECT_EQ(plan(reverse), "SEARCH TABLE s USING INDEX sab (ANY(a) AND b=?)");
  EXPECT_EQ(rows_text(conn_, reverse), "t|r|p|u");
  ASSERT_EQ(exec("UPDATE vexlor_stat1 SET stat = '1000 17 1'"), "");
  reopen();
  // One row fewer per value of a drops the skip-scan: the index is now walked in full and b = 4 is
  // tested on each entry.
  EXPECT_EQ(plan(query), "SCAN TABLE s USING INDEX sab; USE TEMP B-TREE FOR ORDER BY");
}

}  // namespace
