// Online backup: stepping page by page, pages written to the source
// between steps, and the errors of init.
#include <gtest/gtest.h>

#include <string>

#include "../support/scratch_dir.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/statement_api.h"
#include "os/vfs.h"
#include "pager/backup.h"

namespace {

// Copies one database file into another through the backup API and checks the progress counts, the
// result and the refusals of init. Each test gets two fresh connections, src and dest, on files in
// its own scratch directory, and TearDown expects both to close cleanly. The tests fill src
// through exec, drive a Backup from init through step to finish, and compare the two databases by
// the text that rows builds.
struct BackupTest : ::testing::Test {
  ScratchDir dir{"vexlor-backup"};
  Connection* src = nullptr;
  Connection* dest = nullptr;

  void SetUp() override {
    ASSERT_EQ(conn_open(dir.file("src.db").c_str(), &src, OPEN_READWRITE | OPEN_CREATE, nullptr),
              VEXLOR_OK);
    ASSERT_EQ(conn_open(dir.file("dest.db").c_str(), &dest, OPEN_READWRITE | OPEN_CREATE, nullptr),
              VEXLOR_OK);
  }
  void TearDown() override {
    EXPECT_EQ(conn_close(src), VEXLOR_OK);
    EXPECT_EQ(conn_close(dest), VEXLOR_OK);
  }

  // A failed ASSERT returns only from this helper, so the test records the failure and carries on.
  static void exec(Connection* conn, const char* sql) {
    ASSERT_EQ(conn_exec(conn, sql, nullptr, nullptr, nullptr), VEXLOR_OK) << conn_errmsg(conn);
  }
  // Every row of t, as one text.
  static std::string rows(Connection* conn) {
    std::string out;
    char* error = nullptr;
    // hex() keeps zero bytes in a random blob from cutting the C string short, and ORDER BY makes
    // the text independent of storage order.
    EXPECT_EQ(conn_exec(
                  conn, "SELECT a, hex(b) FROM t ORDER BY a",
                  [](void* arg, int n, char** values, char**) {
                    for (int i = 0; i < n; ++i) {
                      *static_cast<std::string*>(arg) += values[i] != nullptr ? values[i] : "-";
                      *static_cast<std::string*>(arg) += ' ';
                    }
                    return 0;
                  },
                  &out, &error),
              VEXLOR_OK);
    return out;
  }
};

TEST_F(BackupTest, StepsCountDownAndPagesWrittenMeanwhileAreCopiedAgain) {
  exec(src, "CREATE TABLE t(a, b); BEGIN");
  for (int i = 0; i < 40; ++i) exec(src, "INSERT INTO t VALUES(random(), randomblob(900))");
  exec(src, "COMMIT");
  Backup* b = backup_init(dest, "main", src, "main");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(backup_step(b, 1), VEXLOR_OK);
  const uint32_t total = backup_page_count(b);
  ASSERT_GT(total, 10u);
  // The counts are read after a step; with 12 pages, say, one step leaves 11 and the next leaves
  // 10.
  EXPECT_EQ(backup_remaining(b), total - 1);
  ASSERT_EQ(backup_step(b, 1), VEXLOR_OK);
  EXPECT_EQ(backup_remaining(b), total - 2);
  // Changes every page, those already copied included (no new pages).
  exec(src, "UPDATE t SET b = randomblob(900)");
  ResultCode rc;
  // An error ends this loop as well as completion does, so rc is checked afterwards.
  while ((rc = backup_step(b, 3)) == VEXLOR_OK) {
  }
  EXPECT_EQ(rc, VEXLOR_DONE);
  EXPECT_EQ(backup_remaining(b), 0u);
  EXPECT_EQ(backup_finish(b), VEXLOR_OK);
  EXPECT_EQ(rows(dest), rows(src));
}

TEST_F(BackupTest, InitRefusesTheSameConnectionUnknownNamesAndABusyDestination) {
  EXPECT_EQ(backup_init(src, "main", src, "main"), nullptr);
  EXPECT_STREQ(conn_errmsg(src), "source and destination must be distinct");
  // The message is read from dest, although the unknown name belongs to the source.
  EXPECT_EQ(backup_init(dest, "main", src, "nosuch"), nullptr);
  EXPECT_STREQ(conn_errmsg(dest), "unknown database nosuch");
  exec(dest, "CREATE TABLE x(y); BEGIN; INSERT INTO x VALUES(1)");
  EXPECT_EQ(backup_init(dest, "main", src, "main"), nullptr);
  EXPECT_STREQ(conn_errmsg(dest), "destination database is in use");
  // Ends the write transaction that made dest busy, so the next init can succeed.
  exec(dest, "COMMIT");
  // The temp database of the source is opened on demand; it is empty.
  Backup* b = backup_init(dest, "main", src, "temp");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(backup_step(b, -1), VEXLOR_DONE);
  EXPECT_EQ(backup_finish(b), VEXLOR_OK);
  EXPECT_EQ(backup_finish(nullptr), VEXLOR_OK);
}

}  // namespace
