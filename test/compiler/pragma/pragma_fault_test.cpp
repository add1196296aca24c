// PRAGMA statements compiled and run with an allocation failing at each
// point in turn: the statement fails with NO_MEMORY or completes, and
// nothing it allocated is left behind.
#include <gtest/gtest.h>

#include <string>

#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"
#include "core/statement_api.h"
#include "fault_mem.h"
#include "os/vfs.h"

namespace {

class PragmaFaultTest : public testing::Test {
 protected:
  void SetUp() override {
    (void)lib_initialize();
    ASSERT_EQ(conn_open(":memory:", &conn_, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
    conn_->lookaside.enabled = 0;  // every request reaches the failing allocator
  }
  void TearDown() override { (void)conn_close(conn_); }

  // Prepares and steps `sql` to its end; the first failure, else OK.
  ResultCode run(const char* sql) {
    Statement* stmt = nullptr;
    ResultCode rc = stmt_prepare(conn_, sql, -1, 1, nullptr, &stmt, nullptr);
    while (rc == VEXLOR_OK && stmt != nullptr) {
      const ResultCode step = stmt_step(stmt);
      if (step == VEXLOR_DONE) break;
      if (step != VEXLOR_ROW) rc = step;
    }
    if (stmt != nullptr) {
      const ResultCode fin = stmt_finalize(stmt);
      if (rc == VEXLOR_OK) rc = fin;
    }
    return rc;
  }

  Connection* conn_ = nullptr;
};

TEST_F(PragmaFaultTest, EachAllocationFailureIsClean) {
  ASSERT_EQ(run("CREATE TABLE t(a INTEGER PRIMARY KEY, b NOT NULL, c UNIQUE)"), VEXLOR_OK);
  ASSERT_EQ(run("CREATE INDEX tb ON t(b, a)"), VEXLOR_OK);
  ASSERT_EQ(run("INSERT INTO t VALUES (1, 'x', 'y'), (2, 'z', NULL)"), VEXLOR_OK);
  struct Case {
    const char* sql;
    bool writes;  // a failed write rolls back and drops the in-memory schema
  } cases[] = {
      {"PRAGMA table_info(t)", false},     {"PRAGMA index_list(t)", false},
      {"PRAGMA index_info(tb)", false},    {"PRAGMA integrity_check", false},
      {"PRAGMA quick_check(5)", false},    {"PRAGMA user_version = 3", true},
      {"PRAGMA main.user_version", false}, {"PRAGMA foreign_keys = yes", false},
      {"PRAGMA collation_list", false},    {"PRAGMA stats", false},
      {"PRAGMA database_list", false},     {"PRAGMA cache_size = -100", false},
      {"PRAGMA compile_options", false},   {"PRAGMA no_such_pragma = -1", false},
  };
  for (const Case& c : cases) {
    const char* sql = c.sql;
    // A first run brings every page into the cache, where it stays.
    ASSERT_EQ(run(sql), VEXLOR_OK) << sql;
    for (int n = 1;; n++) {
      ResultCode rc;
      bool triggered;
      int64_t outstanding;
      {
        FaultMem fault;
        fault.fail_at(n, false);
        rc = run(sql);
        triggered = fault.triggered();
        fault.disarm();
        outstanding = fault.outstanding();
      }
      // The schema dropped by a rolled-back write is freed here (blocks
      // from before the guard); it is read again before the next round.
      if (c.writes) {
        EXPECT_LE(outstanding, 0) << sql << " failing at request " << n;
        ASSERT_EQ(run("PRAGMA table_info(t)"), VEXLOR_OK);
      } else {
        EXPECT_EQ(outstanding, 0) << sql << " failing at request " << n;
      }
      if (!triggered) {
        EXPECT_EQ(rc, VEXLOR_OK) << sql;
        EXPECT_GT(n, 1) << sql << ": the fault must have been met on the way";
        break;
      }
      EXPECT_EQ(rc, VEXLOR_NO_MEMORY) << sql << " failing at request " << n;
      conn_->out_of_memory = 0;
      ASSERT_LT(n, 2000);
    }
  }
}

}  // namespace
