// Blob handles: the byte ranges a read or write accepts, moving a handle
// to another row, and what an invalid handle answers.  (Opening errors
// and channels are covered by the script tests.)
#include <gtest/gtest.h>

#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/statement_api.h"
#include "os/vfs.h"
#include "vm/blob.h"

namespace {

// Every test starts from its own in-memory database, where rowid 1 holds a ten-byte blob, rowid 2
// the text 'abc' and rowid 3 NULL; the tests pick rows by these rowids. TearDown expects
// conn_close to succeed, so a test closes its blob handle and finalizes its statements before it
// ends.
struct BlobTest : ::testing::Test {
  Connection* conn = nullptr;

  void SetUp() override {
    ASSERT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
    exec("CREATE TABLE t(b); INSERT INTO t VALUES(x'00010203040506070809'), ('abc'), (NULL)");
  }
  void TearDown() override { EXPECT_EQ(conn_close(conn), VEXLOR_OK); }

  // A failed ASSERT here returns from exec only, so the calling test records the failure and
  // carries on.
  void exec(const char* sql) {
    ASSERT_EQ(conn_exec(conn, sql, nullptr, nullptr, nullptr), VEXLOR_OK) << conn_errmsg(conn);
  }
};

TEST_F(BlobTest, ReadsAndWritesStayInsideTheValue) {
  BlobHandle* blob = nullptr;
  ASSERT_EQ(blob_open(conn, "main", "t", "b", 1, 1, &blob), VEXLOR_OK);
  ASSERT_EQ(blob_bytes(blob), 10);
  unsigned char buf[16];
  struct Range {
    int n, offset;
    ResultCode rc;
  } ranges[] = {
      {10, 5, VEXLOR_ERROR},  // runs past the end: nothing transferred
      {0, 10, VEXLOR_OK},     // empty at the very end
      {1, 10, VEXLOR_ERROR},
      {-1, 0, VEXLOR_ERROR},
      {1, -1, VEXLOR_ERROR},
      {3, 7, VEXLOR_OK},
  };
  // The buffer is refilled before each read so that a refused range can be seen to leave its first
  // byte alone. The {3, 7} entry has to stay last: the checks after the loop look at the bytes it
  // read, 7, 8 and 9.
  for (const Range& r : ranges) {
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(blob_read(blob, buf, r.n, r.offset), r.rc) << r.n << " at " << r.offset;
    if (r.rc != VEXLOR_OK) {
      EXPECT_EQ(buf[0], 0xee);
    }
  }
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(buf[2], 9);
  // Two bytes at offset 9 would end at 11, past the ten-byte value; at offset 8 they end exactly
  // at 10 and become the trailing 7879 in the hex text below.
  EXPECT_EQ(blob_write(blob, "xy", 2, 9), VEXLOR_ERROR);
  EXPECT_EQ(blob_write(blob, "xy", 2, 8), VEXLOR_OK);
  EXPECT_EQ(blob_close(blob), VEXLOR_OK);
  Statement* stmt = nullptr;
  ASSERT_EQ(stmt_prepare(conn, "SELECT hex(b) FROM t WHERE rowid = 1", -1, 1, nullptr, &stmt,
                         nullptr),
            VEXLOR_OK);
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_STREQ(stmt_column_text(stmt, 0), "00010203040506077879");
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

TEST_F(BlobTest, ReopenMovesToAnotherRowAndAFailureInvalidates) {
  BlobHandle* blob = nullptr;
  ASSERT_EQ(blob_open(conn, nullptr, "t", "B", 1, 0, &blob), VEXLOR_OK);
  ASSERT_EQ(blob_reopen(blob, 2), VEXLOR_OK);
  EXPECT_EQ(blob_bytes(blob), 3);
  // Zero-filled and one byte longer than the value, so the three bytes read are a terminated
  // string for EXPECT_STREQ.
  char buf[4] = {};
  EXPECT_EQ(blob_read(blob, buf, 3, 0), VEXLOR_OK);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(blob_write(blob, "x", 1, 0), VEXLOR_READONLY);
  // Row 3 holds NULL: the handle is invalid afterwards.
  EXPECT_EQ(blob_reopen(blob, 3), VEXLOR_ERROR);
  EXPECT_STREQ(conn_errmsg(conn), "cannot open value of type null");
  EXPECT_EQ(blob_bytes(blob), 0);
  // On a dead handle even an empty read answers VEXLOR_ABORT, and reopening on the good row 1 does
  // not revive it; closing still succeeds.
  EXPECT_EQ(blob_read(blob, buf, 0, 0), VEXLOR_ABORT);
  EXPECT_EQ(blob_reopen(blob, 1), VEXLOR_ABORT);
  EXPECT_EQ(blob_close(blob), VEXLOR_OK);
  EXPECT_EQ(blob_close(nullptr), VEXLOR_OK);
}

TEST_F(BlobTest, DeletingTheRowInvalidatesTheHandle) {
  BlobHandle* blob = nullptr;
  ASSERT_EQ(blob_open(conn, "main", "t", "b", 2, 1, &blob), VEXLOR_OK);
  exec("DELETE FROM t WHERE rowid = 2");
  char buf[2];
  // The row went away through the same connection while the handle was open, so a read that fitted
  // the old three-byte value is now refused.
  EXPECT_EQ(blob_read(blob, buf, 1, 0), VEXLOR_ABORT);
  EXPECT_EQ(blob_bytes(blob), 0);
  EXPECT_EQ(blob_close(blob), VEXLOR_OK);
}

}  // namespace
