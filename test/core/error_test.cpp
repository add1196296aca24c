// The error state of a connection: set_error, messages, conn_errcode /
// conn_errmsg / conn_errmsg16 and api_exit's out-of-memory rule.
#include <gtest/gtest.h>

#include <string>

#include "core/connection.h"
#include "core/error.h"
#include "os/vfs.h"

namespace {

// Each test gets its own in-memory database, so an error code or message left by one test is not
// seen by the next.
struct ErrorState : ::testing::Test {
  Connection* conn = nullptr;
  void SetUp() override {
    ASSERT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
  }
  void TearDown() override { EXPECT_EQ(conn_close(conn), VEXLOR_OK); }
};

// Reads up to the first zero unit, so z must be non-null and terminated.
std::u16string as_u16(const void* z) { return std::u16string(static_cast<const char16_t*>(z)); }

TEST_F(ErrorState, CodesAreMaskedAndMessagesFallBackToTheStandardText) {
  set_error(conn, VEXLOR_CONSTRAINT_UNIQUE);
  EXPECT_EQ(conn_errcode(conn), VEXLOR_CONSTRAINT);
  EXPECT_EQ(conn_extended_errcode(conn), VEXLOR_CONSTRAINT_UNIQUE);
  EXPECT_STREQ(conn_errmsg(conn), "constraint failed");

  set_error_message(conn, VEXLOR_ERROR, "no such table: %s", "t1");
  EXPECT_STREQ(conn_errmsg(conn), "no such table: t1");
  EXPECT_EQ(as_u16(conn_errmsg16(conn)), u"no such table: t1");
  // A plain set_error drops the message.
  set_error(conn, VEXLOR_BUSY);
  EXPECT_STREQ(conn_errmsg(conn), "database is locked");
  EXPECT_EQ(as_u16(conn_errmsg16(conn)), u"database is locked");
  // A null format is set_error.
  set_error_message(conn, VEXLOR_ERROR, "x");
  set_error_message(conn, VEXLOR_READONLY, nullptr);
  EXPECT_STREQ(conn_errmsg(conn), "attempt to write a readonly database");
}

TEST_F(ErrorState, OutOfMemoryIsReportedOnceByApiExit) {
  // With err_code at VEXLOR_OK, the out-of-memory answers below can come only from the flag.
  set_error(conn, VEXLOR_OK);
  conn->out_of_memory = 1;
  EXPECT_EQ(conn_errcode(conn), VEXLOR_NO_MEMORY);
  EXPECT_STREQ(conn_errmsg(conn), "out of memory");
  // The flag overrides the VEXLOR_OK passed in. api_exit clears it and keeps the result in
  // err_code, which is why the same call returns VEXLOR_OK the next time.
  EXPECT_EQ(api_exit(conn, VEXLOR_OK), VEXLOR_NO_MEMORY);
  EXPECT_EQ(conn->out_of_memory, 0);
  EXPECT_EQ(conn->err_code, VEXLOR_NO_MEMORY);
  EXPECT_EQ(api_exit(conn, VEXLOR_OK), VEXLOR_OK);  // reported once only

  // The flag is clear here, yet this I/O code still comes back as VEXLOR_NO_MEMORY. Other extended
  // codes are cut to their primary code, also without a connection.
  EXPECT_EQ(api_exit(conn, VEXLOR_IO_ERROR_NO_MEMORY), VEXLOR_NO_MEMORY);
  EXPECT_EQ(api_exit(conn, VEXLOR_IO_ERROR_READ), VEXLOR_IO_ERROR);
  EXPECT_EQ(api_exit(nullptr, VEXLOR_IO_ERROR_READ), VEXLOR_IO_ERROR);

  // conn_errmsg16 clears the flag after reading.
  conn->out_of_memory = 1;
  EXPECT_EQ(as_u16(conn_errmsg16(conn)), u"out of memory");
  EXPECT_EQ(conn->out_of_memory, 0);
}

TEST(ErrorNoConnection, NullAndBadStates) {
  EXPECT_EQ(conn_errcode(nullptr), VEXLOR_NO_MEMORY);
  EXPECT_STREQ(conn_errmsg(nullptr), "out of memory");
  EXPECT_EQ(as_u16(conn_errmsg16(nullptr)), u"out of memory");
  // Never opened: apart from state its fields are zero, so it must not be passed to conn_close.
  Connection zombie{};
  zombie.state = CONN_STATE_ZOMBIE;
  EXPECT_EQ(conn_errcode(&zombie), VEXLOR_MISUSE);
  EXPECT_EQ(as_u16(conn_errmsg16(&zombie)), u"library routine called out of sequence");
  EXPECT_FALSE(conn_safety_check(nullptr));
  EXPECT_FALSE(conn_safety_check(&zombie));
}

}  // namespace
