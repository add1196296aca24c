// The statement interface: prepare and its tail, the step / reset /
// finalize life cycle, binding, column access, misuse, expiry and
// re-compilation, conn_exec and table building, on SELECT without FROM.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/fault_mem.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/global_config.h"
#include "core/lookaside.h"
#include "core/statement_api.h"
#include "os/vfs.h"
#include "vm/statement.h"

namespace {

// Shared by the whole process because the log callback is a plain function. SetUp empties it, and
// tests empty it again when a message must come from one particular call.
std::vector<std::pair<int, std::string>> g_log;
void capture_log(void*, int code, const char* message) { g_log.emplace_back(code, message); }

// Counts destructor calls without freeing anything, so a test keeps ownership of its buffers and
// may still use them after the callback has run.
int g_destroyed = 0;
void count_destroy(void*) { ++g_destroyed; }

// Gives each test a fresh in-memory connection and routes the library's log into g_log. The log
// callback is global, so the old one is kept and put back in TearDown.
struct StatementTest : ::testing::Test {
  Connection* conn = nullptr;
  LogCallback saved_log = nullptr;

  void SetUp() override {
    ASSERT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
    saved_log = global_config.log_callback;
    global_config.log_callback = capture_log;
    g_log.clear();
    g_destroyed = 0;
  }
  void TearDown() override {
    global_config.log_callback = saved_log;
    // Closing reports VEXLOR_BUSY while statements are open, so this also checks that the test
    // finalized what it prepared.
    EXPECT_EQ(conn_close(conn), VEXLOR_OK);
  }

  // Returns null after a recorded failure, since EXPECT does not stop the test. With save_sql 0
  // the statement keeps no text, which changes its error reporting and rules out re-compilation.
  Statement* prepare(const char* sql, int save_sql = 1) {
    Statement* stmt = nullptr;
    EXPECT_EQ(stmt_prepare(conn, sql, -1, save_sql, nullptr, &stmt, nullptr), VEXLOR_OK)
        << sql << ": " << conn_errmsg(conn);
    return stmt;
  }

  // Compares the whole message and ignores the logged code.
  bool logged(const std::string& text) const {
    for (const auto& l : g_log) {
      if (l.second == text) return true;
    }
    return false;
  }
};

// ---- Prepare ----

TEST_F(StatementTest, PrepareCompilesTheFirstStatementAndReturnsTheTail) {
  const char* sql = "SELECT 1; SELECT 2";
  Statement* stmt = nullptr;
  const char* tail = nullptr;
  ASSERT_EQ(stmt_prepare(conn, sql, -1, 1, nullptr, &stmt, &tail), VEXLOR_OK);
  ASSERT_NE(stmt, nullptr);
  // The tail begins right after the semicolon, inside the caller's own buffer, so it can be passed
  // to the next prepare. The semicolon itself belongs to the saved text of the first statement.
  EXPECT_STREQ(tail, " SELECT 2");
  EXPECT_STREQ(stmt_sql(stmt), "SELECT 1;");
  EXPECT_EQ(conn->statements, stmt);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
  EXPECT_EQ(conn->statements, nullptr);

  // Without saved SQL there is no text to report.
  stmt = prepare("SELECT 1", 0);
  EXPECT_EQ(stmt_sql(stmt), nullptr);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

TEST_F(StatementTest, TextsWithoutStatementsGiveNoStatement) {
  for (const char* sql : {"", "   ", "-- a comment", "/* c */"}) {
    // A junk pointer, so the null check below proves that prepare stores null itself even when it
    // returns VEXLOR_OK.
    Statement* stmt = reinterpret_cast<Statement*>(1);
    const char* tail = nullptr;
    EXPECT_EQ(stmt_prepare(conn, sql, -1, 1, nullptr, &stmt, &tail), VEXLOR_OK) << sql;
    EXPECT_EQ(stmt, nullptr) << sql;
    // Compared as an address: the tail must be the terminator of the input, which tells a caller
    // looping over tails that nothing is left.
    EXPECT_EQ(tail, sql + strlen(sql)) << sql;
  }
}

TEST_F(StatementTest, ALengthLimitsTheText) {
  const char sql[] = "SELECT 12junk";
  Statement* stmt = nullptr;
  const char* tail = nullptr;
  // Nine bytes are exactly "SELECT 12". The cut falls inside what would otherwise be read on as
  // "12junk", so the tokenizer must not look past the given length.
  ASSERT_EQ(stmt_prepare(conn, sql, 9, 1, nullptr, &stmt, &tail), VEXLOR_OK);
  EXPECT_EQ(tail, sql + 9);
  EXPECT_STREQ(stmt_sql(stmt), "SELECT 12");
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_EQ(stmt_column_int64(stmt, 0), 12);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);

  (void)conn_limit(conn, LIMIT_SQL_LENGTH, 5);
  EXPECT_EQ(stmt_prepare(conn, sql, 9, 1, nullptr, &stmt, &tail), VEXLOR_TOO_BIG);
  // Before this call stmt still held the finalized statement, so null here shows that a failed
  // prepare overwrites the output.
  EXPECT_EQ(stmt, nullptr);
  EXPECT_STREQ(conn_errmsg(conn), "statement too long");
}

TEST_F(StatementTest, CompileErrorsLeaveNoStatementAndTheMessage) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT FROM", "near \"FROM\": syntax error"},
      {"SELECT nosuch", "no such column: nosuch"},
      {"SELECT 1 FROM t", "no such table: t"},
      {"SELECT 'a", "unrecognized token: \"'a\""},
  };
  // One case each for the parser, column lookup, table lookup and the tokenizer. In each of them
  // the half-built statement must also be gone from the connection's list.
  for (const Case& c : cases) {
    Statement* stmt = nullptr;
    EXPECT_EQ(stmt_prepare(conn, c.sql, -1, 1, nullptr, &stmt, nullptr), VEXLOR_ERROR) << c.sql;
    EXPECT_EQ(stmt, nullptr);
    EXPECT_STREQ(conn_errmsg(conn), c.message);
    EXPECT_EQ(conn->statements, nullptr);
  }
  // A later prepare clears the error.
  Statement* stmt = prepare("SELECT 1");
  EXPECT_EQ(conn_errcode(conn), VEXLOR_OK);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

// ---- Life cycle ----

TEST_F(StatementTest, StepAfterDoneRunsAgainFromTheStart) {
  Statement* stmt = prepare("SELECT 7, 'x'");
  // There is no reset between rounds: the step that follows VEXLOR_DONE rewinds by itself and
  // yields the row again.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW) << round;
    EXPECT_EQ(stmt_column_int64(stmt, 0), 7);
    EXPECT_STREQ(stmt_column_text(stmt, 1), "x");
    EXPECT_EQ(stmt_step(stmt), VEXLOR_DONE);
    // After the run has ended there is no current row, although the statement still has two result
    // columns.
    EXPECT_EQ(stmt_data_count(stmt), 0);
  }
  EXPECT_EQ(stmt_reset(stmt), VEXLOR_OK);
  EXPECT_EQ(stmt_step(stmt), VEXLOR_ROW);
  // Finalizing in the middle of a run is fine.
  EXPECT_EQ(conn->active_statements, 1);
  // The statement stopped on a row and still counts as active; finalizing must end that run and
  // take it out of the count.
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
  EXPECT_EQ(conn->active_statements, 0);
}

TEST_F(StatementTest, RunTimeErrorsWithAndWithoutSavedSql) {
  (void)conn_limit(conn, LIMIT_LENGTH, 50);
  // The blob of 100 bytes breaks the limit of 50 when the function runs, so prepare succeeds and
  // the error arises in step.
  const char* sql = "SELECT randomblob(100)";
  // Saved SQL: step reports the specific code and the message at once.
  Statement* stmt = prepare(sql, 1);
  EXPECT_EQ(stmt_step(stmt), VEXLOR_TOO_BIG);
  EXPECT_STREQ(conn_errmsg(conn), "string or blob too big");
  // Reset returns the error of the run it ends, and doing so clears it, hence VEXLOR_OK from the
  // second reset.
  EXPECT_EQ(stmt_reset(stmt), VEXLOR_TOO_BIG);
  EXPECT_EQ(stmt_reset(stmt), VEXLOR_OK);  // the error was reported
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
  // Without: the generic code, the specific one from reset.
  stmt = prepare(sql, 0);
  EXPECT_EQ(stmt_step(stmt), VEXLOR_ERROR);
  EXPECT_EQ(stmt_reset(stmt), VEXLOR_TOO_BIG);
  EXPECT_STREQ(conn_errmsg(conn), "string or blob too big");
  // The reset above cleared the first failure, so this step fails afresh. Finalize then has an
  // unreported error and returns the specific code just as reset would.
  EXPECT_EQ(stmt_step(stmt), VEXLOR_ERROR);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_TOO_BIG);
}

TEST_F(StatementTest, ExpiredStatementsRecompileWhenTheyKeepTheirText) {
  Statement* saved = prepare("SELECT $a + 1", 1);
  Statement* unsaved = prepare("SELECT 5", 0);
  // The value is bound before the expiry, so the result 42 = 41 + 1 is possible only if the
  // binding is carried over to the new program.
  ASSERT_EQ(stmt_bind_int64(saved, 1, 41), VEXLOR_OK);
  conn_expire_statements(conn);
  // Transparent re-compilation; the binding moved to the new program.
  ASSERT_EQ(stmt_step(saved), VEXLOR_ROW);
  EXPECT_EQ(stmt_column_int64(saved, 0), 42);
  // Re-compilation may change the list order, so either handle is accepted at the head. The point
  // is that the caller's handles stay valid and no temporary statement is left in front of them.
  EXPECT_EQ(conn->statements == saved || conn->statements == unsaved, true);
  EXPECT_STREQ(stmt_sql(saved), "SELECT $a + 1");
  // No text to compile again: the run fails and reset tells why.
  EXPECT_EQ(stmt_step(unsaved), VEXLOR_ERROR);
  // Reset hands out the stored VEXLOR_SCHEMA and clears it, which is why the finalize below
  // returns VEXLOR_OK.
  EXPECT_EQ(stmt_reset(unsaved), VEXLOR_SCHEMA);
  EXPECT_EQ(stmt_finalize(unsaved), VEXLOR_OK);
  EXPECT_EQ(stmt_finalize(saved), VEXLOR_OK);
  EXPECT_EQ(conn->statements, nullptr);
}

TEST_F(StatementTest, TheStatementListAndClosing) {
  Statement* a = prepare("SELECT 1");
  Statement* b = prepare("SELECT 2");
  EXPECT_EQ(conn->statements, b);  // new ones go to the head
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(a->prev, b);
  // A refused close must leave the connection and both statements intact, as the finalizes below
  // still use them.
  EXPECT_EQ(conn_close(conn), VEXLOR_BUSY);
  EXPECT_EQ(stmt_finalize(b), VEXLOR_OK);
  EXPECT_EQ(conn->statements, a);
  // Removing the head has to clear the back link of the new head, or it would point to the freed
  // statement.
  EXPECT_EQ(a->prev, nullptr);
  EXPECT_EQ(stmt_finalize(a), VEXLOR_OK);
}

TEST_F(StatementTest, ADeferredCloseCompletesWithTheLastFinalize) {
  Statement* stmt = prepare("SELECT 1");
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_EQ(conn_close_deferred(conn), VEXLOR_OK);
  // Reading conn is still valid here because the unfinished statement keeps the connection
  // allocated. After the finalize below the pointer dangles.
  EXPECT_EQ(conn->state, CONN_STATE_ZOMBIE);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);  // frees the connection
  // TearDown closes conn, so the test must replace the freed connection with a live one.
  ASSERT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
}

TEST_F(StatementTest, MisuseIsLoggedNeverCrashes) {
  EXPECT_EQ(stmt_step(nullptr), VEXLOR_MISUSE);
  EXPECT_TRUE(logged("API called with NULL prepared statement"));
  // Null is a harmless no-op for reset and finalize, whereas step and bind report it as misuse.
  EXPECT_EQ(stmt_reset(nullptr), VEXLOR_OK);
  EXPECT_EQ(stmt_finalize(nullptr), VEXLOR_OK);
  EXPECT_EQ(stmt_bind_int64(nullptr, 1, 1), VEXLOR_MISUSE);
  // A statement no longer attached to a connection.
  Statement detached{};
  // Emptied so that the next match must come from the detached statement, whose fields are all
  // zero and which therefore has no connection.
  g_log.clear();
  EXPECT_EQ(stmt_step(&detached), VEXLOR_MISUSE);
  EXPECT_TRUE(logged("API called with finalized prepared statement"));
  EXPECT_EQ(stmt_finalize(&detached), VEXLOR_MISUSE);
  EXPECT_EQ(stmt_bind_null(&detached, 1), VEXLOR_MISUSE);
  // Column readers have no result code to return, so misuse shows up as a NULL value or a null
  // pointer.
  EXPECT_EQ(stmt_column_type(&detached, 0), VALUE_NULL);
  EXPECT_EQ(stmt_column_text(nullptr, 0), nullptr);
  // Preparing on no connection or without a text.
  Statement* stmt = nullptr;
  EXPECT_EQ(stmt_prepare(nullptr, "SELECT 1", -1, 1, nullptr, &stmt, nullptr), VEXLOR_MISUSE);
  EXPECT_EQ(stmt_prepare(conn, nullptr, -1, 1, nullptr, &stmt, nullptr), VEXLOR_MISUSE);
}

// ---- Binding ----

TEST_F(StatementTest, ParametersShareOneNumbering) {
  Statement* stmt = prepare("SELECT ?, :b, ?5, $c, :b, @d");
  // The count is the highest number, not how many parameters are written. A bare ? takes 1, :b
  // takes 2, ?5 sets 5, $c follows with 6, the second :b reuses 2 and @d takes 7.
  EXPECT_EQ(stmt_bind_parameter_count(stmt), 7);
  // Entry i - 1 belongs to parameter i. Number 1 is anonymous, 3 and 4 were skipped by ?5, and all
  // three have a null name.
  const char* names[] = {nullptr, ":b", nullptr, nullptr, "?5", "$c", "@d"};
  for (int i = 1; i <= 7; ++i) {
    const char* got = stmt_bind_parameter_name(stmt, i);
    if (names[i - 1] == nullptr) {
      EXPECT_EQ(got, nullptr) << i;
    } else {
      EXPECT_STREQ(got, names[i - 1]) << i;
    }
  }
  EXPECT_EQ(stmt_bind_parameter_index(stmt, ":b"), 2);
  EXPECT_EQ(stmt_bind_parameter_index(stmt, "$c"), 6);
  // Numbers start at 1, which leaves 0 free to mean that no parameter has this name.
  EXPECT_EQ(stmt_bind_parameter_index(stmt, "$zz"), 0);
  EXPECT_EQ(stmt_bind_parameter_name(stmt, 0), nullptr);
  EXPECT_EQ(stmt_bind_parameter_name(stmt, 8), nullptr);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

TEST_F(StatementTest, BoundValuesOfEveryKind) {
  Statement* stmt = prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7");
  // The leading zero byte shows that the length decides and not a terminator. VALUE_STATIC
  // bindings need storage that outlives their use, hence the static arrays.
  static const char blob[] = {'\x00', '\x01', '\xff'};
  static const char16_t utf16[] = u"h\u00e9";
  ASSERT_EQ(stmt_bind_int64(stmt, 1, INT64_MIN), VEXLOR_OK);
  ASSERT_EQ(stmt_bind_double(stmt, 2, 0.5), VEXLOR_OK);
  ASSERT_EQ(stmt_bind_text(stmt, 3, "text", -1, VALUE_TRANSIENT), VEXLOR_OK);
  ASSERT_EQ(stmt_bind_blob(stmt, 4, blob, 3, VALUE_STATIC), VEXLOR_OK);
  ASSERT_EQ(stmt_bind_null(stmt, 5), VEXLOR_OK);
  // The fourth argument counts bytes, not characters: two 16-bit units make 4, without the
  // terminator.
  ASSERT_EQ(stmt_bind_text(stmt, 6, reinterpret_cast<const char*>(utf16), 4, VALUE_STATIC, 4),
            VEXLOR_OK);
  // Unbound parameters are NULL (7).
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  // Indexes shift by one between the two interfaces: parameters count from 1, columns from 0, so
  // column i shows parameter i + 1.
  const int types[] = {VALUE_INTEGER, VALUE_REAL, VALUE_TEXT, VALUE_BLOB,
                       VALUE_NULL,    VALUE_TEXT, VALUE_NULL};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(stmt_column_type(stmt, i), types[i]) << i;
  EXPECT_EQ(stmt_column_int64(stmt, 0), INT64_MIN);
  EXPECT_EQ(stmt_column_double(stmt, 1), 0.5);
  EXPECT_STREQ(stmt_column_text(stmt, 2), "text");
  EXPECT_EQ(stmt_column_bytes(stmt, 3), 3);
  EXPECT_EQ(memcmp(stmt_column_blob(stmt, 3), blob, 3), 0);
  EXPECT_EQ(stmt_column_text(stmt, 4), nullptr);
  EXPECT_STREQ(stmt_column_text(stmt, 5), "h\xc3\xa9");  // converted to UTF-8
  // The length is that of the converted text: one byte for h and two for the accented letter. It
  // was 4 bytes in UTF-16.
  EXPECT_EQ(stmt_column_bytes(stmt, 5), 3);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

TEST_F(StatementTest, BindingARunningStatementIsMisuseAndBindingsSurviveReset) {
  Statement* stmt = prepare("SELECT ?1 + 1");
  // The statement has one parameter, so 0 and 2 are the nearest invalid indexes on both sides.
  EXPECT_EQ(stmt_bind_int64(stmt, 0, 1), VEXLOR_OUT_OF_RANGE);
  EXPECT_EQ(stmt_bind_int64(stmt, 2, 1), VEXLOR_OUT_OF_RANGE);
  EXPECT_EQ(conn_errcode(conn), VEXLOR_OUT_OF_RANGE);
  ASSERT_EQ(stmt_bind_int64(stmt, 1, 9), VEXLOR_OK);
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  g_log.clear();
  // Binding is refused from the first step until reset, because the program may still read its
  // parameters.
  EXPECT_EQ(stmt_bind_int64(stmt, 1, 1), VEXLOR_MISUSE);
  EXPECT_TRUE(logged("bind on a busy prepared statement: [SELECT ?1 + 1]"));
  EXPECT_EQ(conn_errcode(conn), VEXLOR_MISUSE);
  EXPECT_EQ(stmt_column_int64(stmt, 0), 10);  // the run is not disturbed
  EXPECT_EQ(stmt_reset(stmt), VEXLOR_OK);
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_EQ(stmt_column_int64(stmt, 0), 10);  // kept across reset
  EXPECT_EQ(stmt_reset(stmt), VEXLOR_OK);
  // Reset leaves bindings alone, so dropping them takes this separate call. The parameter is then
  // NULL, and NULL + 1 is NULL.
  ASSERT_EQ(stmt_clear_bindings(stmt), VEXLOR_OK);
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_EQ(stmt_column_type(stmt, 0), VALUE_NULL);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

TEST_F(StatementTest, DestroyCallbacksRunExactlyOnce) {
  Statement* stmt = prepare("SELECT ?1");
  char* a = strdup("a");
  char* b = strdup("b");
  char* c = strdup("c");
  // Replaced by a later binding.
  ASSERT_EQ(stmt_bind_text(stmt, 1, a, -1, count_destroy), VEXLOR_OK);
  ASSERT_EQ(stmt_bind_text(stmt, 1, b, -1, count_destroy), VEXLOR_OK);
  // Replacing a binding releases the old value at once rather than at finalize.
  EXPECT_EQ(g_destroyed, 1);
  // Refused bindings hand the bytes back through the callback.
  EXPECT_EQ(stmt_bind_text(stmt, 9, c, -1, count_destroy), VEXLOR_OUT_OF_RANGE);
  EXPECT_EQ(g_destroyed, 2);
  // The size is 2147483648, one more than a signed 32-bit length can hold. It must be refused on
  // the number alone, since c has just two bytes. Passing c a second time works because
  // count_destroy does not free it.
  EXPECT_EQ(stmt_bind_blob64(stmt, 1, c, int64_t{1} << 31, count_destroy), VEXLOR_TOO_BIG);
  EXPECT_EQ(g_destroyed, 3);
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  // The refused calls left the earlier binding in place, including the one aimed at the same
  // parameter.
  EXPECT_STREQ(stmt_column_text(stmt, 0), "b");
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
  // One call for a when it was replaced, two for c when it was refused, and one for b at finalize.
  EXPECT_EQ(g_destroyed, 4);
  free(a);
  free(b);
  free(c);
}

// ---- Columns ----

TEST_F(StatementTest, ColumnsOutsideTheRowReadAsNullAndSetRange) {
  Statement* stmt = prepare("SELECT 1 AS one, 2");
  EXPECT_EQ(stmt_column_count(stmt), 2);
  EXPECT_STREQ(stmt_column_name(stmt, 0), "one");
  // Without an alias the column is named after the text of its expression.
  EXPECT_STREQ(stmt_column_name(stmt, 1), "2");
  EXPECT_EQ(stmt_column_name(stmt, 2), nullptr);
  EXPECT_EQ(stmt_column_name(stmt, -1), nullptr);
  // A declared type comes from a table column; a plain expression has none.
  EXPECT_EQ(stmt_column_decltype(stmt, 0), nullptr);
  // No row yet.
  EXPECT_EQ(stmt_column_type(stmt, 0), VALUE_NULL);
  EXPECT_EQ(conn_errcode(conn), VEXLOR_OUT_OF_RANGE);
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_EQ(stmt_data_count(stmt), 2);
  EXPECT_EQ(stmt_column_text(stmt, -1), nullptr);
  EXPECT_EQ(conn_errcode(conn), VEXLOR_OUT_OF_RANGE);
  // Index 2 is one past the last column; numeric readers answer 0 there as they do for NULL.
  EXPECT_EQ(stmt_column_int64(stmt, 2), 0);
  EXPECT_EQ(stmt_column_bytes(stmt, 2), 0);
  // Conversions between the views of one value.
  EXPECT_STREQ(stmt_column_text(stmt, 1), "2");
  // The text view was read just before, so this also shows that converting to text does not spoil
  // the numeric value.
  EXPECT_EQ(stmt_column_double(stmt, 1), 2.0);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

TEST_F(StatementTest, ExplainListsTheProgram) {
  Statement* stmt = prepare("EXPLAIN SELECT 1");
  ASSERT_EQ(stmt_column_count(stmt), 8);
  const char* names[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(stmt_column_name(stmt, i), names[i]);
  std::vector<std::string> opcodes;
  while (stmt_step(stmt) == VEXLOR_ROW) {
    // The number of rows collected so far must equal the address, so the listing counts 0, 1, 2
    // without gaps.
    EXPECT_EQ(stmt_column_int64(stmt, 0), static_cast<int64_t>(opcodes.size()));
    opcodes.emplace_back(stmt_column_text(stmt, 1));
  }
  ASSERT_GE(opcodes.size(), 3u);
  EXPECT_EQ(opcodes.front(), "Init");
  // Looks for the opcode anywhere after Init, so the test does not depend on the exact program
  // layout.
  EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), "ResultRow"), opcodes.end());
  // Listed again from the start.
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_STREQ(stmt_column_text(stmt, 1), "Init");
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);

  stmt = prepare("EXPLAIN QUERY PLAN SELECT 1");
  EXPECT_EQ(stmt_column_count(stmt), 4);
  EXPECT_STREQ(stmt_column_name(stmt, 3), "detail");
  // With no table to scan the plan is empty, yet its four columns are known from prepare on.
  EXPECT_EQ(stmt_step(stmt), VEXLOR_DONE);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

TEST_F(StatementTest, CountersAreReadAndCleared) {
  Statement* stmt = prepare("SELECT 1");
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_EQ(stmt_step(stmt), VEXLOR_DONE);
  // The last argument asks to clear the counter after reading it, so the second read gives 0.
  EXPECT_GT(stmt_status(stmt, STMT_COUNTER_VM_STEP, true), 0u);
  EXPECT_EQ(stmt_status(stmt, STMT_COUNTER_VM_STEP, false), 0u);
  EXPECT_EQ(stmt_status(stmt, STMT_COUNTER_SORT, false), 0u);
  EXPECT_EQ(stmt_status(stmt, 9, false), 0u);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

// Not part of the fixture, so SetUp does not empty it; the test that uses it does.
std::vector<std::string> g_profiled;
void profile_cb(void*, const char* sql, uint64_t) { g_profiled.emplace_back(sql); }

TEST_F(StatementTest, TheProfileCallbackSeesEachFinishedRun) {
  g_profiled.clear();
  (void)conn_profile(conn, profile_cb, nullptr);
  Statement* stmt = prepare("SELECT 1");
  ASSERT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_TRUE(g_profiled.empty());  // not while rows come
  EXPECT_EQ(stmt_step(stmt), VEXLOR_DONE);
  // Exactly one entry, reported by the step that returned VEXLOR_DONE and thus before finalize.
  EXPECT_EQ(g_profiled, std::vector<std::string>{"SELECT 1"});
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
  (void)conn_profile(conn, nullptr, nullptr);
}

// ---- Scripts and tables ----

struct Rows {
  std::vector<std::string> seen;
  // Negative means no stop. Otherwise collect asks for an abort once more than this many rows are
  // stored, so 0 stops at the first row.
  int stop_after = -1;
};

// Turns a row into one "name=value;" string per column. A null values array stands for an empty
// result and gives "<end>", while a single null entry is an SQL NULL and gives "NULL".
int collect(void* arg, int n, char** values, char** names) {
  auto* rows = static_cast<Rows*>(arg);
  std::string line;
  for (int i = 0; i < n; ++i) {
    line += std::string(names[i]) + "=" + (values == nullptr ? "<end>" : values[i] ? values[i] : "NULL") +
            ";";
  }
  rows->seen.push_back(line);
  // A nonzero return makes conn_exec abort. The current row has already been stored, so it counts.
  return rows->stop_after >= 0 && static_cast<int>(rows->seen.size()) > rows->stop_after;
}

TEST_F(StatementTest, ExecRunsEveryStatementWithTheCallback) {
  Rows rows;
  // A junk pointer, to show that conn_exec sets it to null on success.
  char* error = reinterpret_cast<char*>(1);
  EXPECT_EQ(conn_exec(conn, "SELECT 1 AS a, NULL AS b; -- c\n SELECT 'x' AS c WHERE 0; SELECT 2 AS d",
                      collect, &rows, &error),
            VEXLOR_OK);
  EXPECT_EQ(error, nullptr);
  // The WHERE 0 statement leaves no trace, since the callback is normally called for rows alone.
  EXPECT_EQ(rows.seen, (std::vector<std::string>{"a=1;b=NULL;", "d=2;"}));

  // Empty results reach the callback when the connection asks for it.
  conn->flags |= DBF_EMPTY_RESULT_CALLBACKS;
  rows.seen.clear();
  EXPECT_EQ(conn_exec(conn, "SELECT 'x' AS c WHERE 0", collect, &rows, nullptr), VEXLOR_OK);
  EXPECT_EQ(rows.seen, (std::vector<std::string>{"c=<end>;"}));
  conn->flags &= ~DBF_EMPTY_RESULT_CALLBACKS;

  // A null script is treated as having nothing to run.
  EXPECT_EQ(conn_exec(conn, nullptr, collect, &rows, nullptr), VEXLOR_OK);
  EXPECT_EQ(conn->statements, nullptr);
}

TEST_F(StatementTest, ExecStopsAtAnAbortOrAnError) {
  Rows rows;
  rows.stop_after = 0;
  char* error = nullptr;
  EXPECT_EQ(conn_exec(conn, "SELECT 1 AS a; SELECT 2 AS a", collect, &rows, &error), VEXLOR_ABORT);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "callback requested query abort");
  // The message is allocated for the caller, who must release it with mem_free.
  mem_free(error);
  EXPECT_EQ(rows.seen.size(), 1u);

  // Also puts stop_after back to -1, so the next script ends because of its syntax error.
  rows = Rows{};
  EXPECT_EQ(conn_exec(conn, "SELECT 1 AS a; SELEC; SELECT 3 AS a", collect, &rows, &error),
            VEXLOR_ERROR);
  EXPECT_STREQ(error, "near \"SELEC\": syntax error");
  mem_free(error);
  // Statements are compiled one at a time: the first has already delivered its row when the second
  // fails to compile, and the third is not reached.
  EXPECT_EQ(rows.seen, (std::vector<std::string>{"a=1;"}));
  EXPECT_EQ(conn->statements, nullptr);
}

TEST_F(StatementTest, GetTableBuildsNamesThenValues) {
  char** table = nullptr;
  int rows = -1;
  int columns = -1;
  char* error = nullptr;
  ASSERT_EQ(vexlor3_get_table(conn, "SELECT 1 AS a, 'x' AS b", &table, &rows, &columns, &error),
            VEXLOR_OK);
  // The row of names is not counted, so the array holds (1 + 1) * 2 = 4 entries.
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(columns, 2);
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table[0], "a");
  EXPECT_STREQ(table[1], "b");
  EXPECT_STREQ(table[2], "1");
  EXPECT_STREQ(table[3], "x");
  vexlor3_free_table(table);

  // Many rows grow the array; NULL stays null.
  std::string sql;
  // Thirty one-row statements add up to one table. Their column names differ, but it is the column
  // count that must agree.
  for (int i = 0; i < 30; ++i) sql += "SELECT " + std::to_string(i) + ", NULL;";
  ASSERT_EQ(vexlor3_get_table(conn, sql.c_str(), &table, &rows, &columns, nullptr), VEXLOR_OK);
  EXPECT_EQ(rows, 30);
  // The names fill the first 2 entries and each row takes 2 more, so row 29 starts at 2 + 2 * 29 =
  // 60.
  EXPECT_STREQ(table[2 + 2 * 29], "29");
  EXPECT_EQ(table[3 + 2 * 29], nullptr);
  vexlor3_free_table(table);

  EXPECT_EQ(vexlor3_get_table(conn, "SELECT 1; SELECT 1, 2", &table, &rows, &columns, &error),
            VEXLOR_ERROR);
  // The first query had already added its row, so a failure must discard the partial table and not
  // return it.
  EXPECT_EQ(table, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "vexlor3_get_table() called with two or more incompatible queries");
  mem_free(error);
}

// ---- Out of memory ----

TEST_F(StatementTest, EveryAllocationFailureIsCleanAndReported) {
  // Without the small-object pool every allocation reaches the heap.
  ASSERT_EQ(lookaside_setup(&conn->lookaside, nullptr, 0, 0), VEXLOR_OK);
  // Set before a FaultMem exists, so memory the connection keeps for its message is not counted as
  // outstanding in the sweep.
  set_error_message(conn, VEXLOR_ERROR, "a message cell exists from here on");
  int sweeps = 0;
  // Round n makes the nth allocation fail. The sweep ends with the first round in which n lies
  // beyond the last allocation.
  for (int n = 1;; n++) {
    FaultMem fault;
    fault.fail_at(n, true);
    Statement* stmt = nullptr;
    ResultCode rc = stmt_prepare(conn, "SELECT $a || 'x', 1 + 2, upper('q')", -1, 1, nullptr,
                                 &stmt, nullptr);
    if (rc == VEXLOR_OK) {
      rc = stmt_bind_text(stmt, 1, "abc", -1, VALUE_TRANSIENT);
      if (rc == VEXLOR_OK) rc = stmt_step(stmt);
      if (rc == VEXLOR_ROW) rc = stmt_step(stmt);
      if (rc == VEXLOR_DONE) rc = VEXLOR_OK;
      // Finalize has to run after a failed bind or step too, or the statement would leak. Its code
      // is used only when nothing failed earlier, so the first error is the one checked.
      const ResultCode fin = stmt_finalize(stmt);
      if (rc == VEXLOR_OK) rc = fin;
    } else {
      EXPECT_EQ(stmt, nullptr) << n;
    }
    // Saved before fail_at is called again, so the answer belongs to this round.
    const bool triggered = fault.triggered();
    fault.fail_at(0, false);
    EXPECT_EQ(fault.outstanding(), 0) << n;
    EXPECT_EQ(conn->statements, nullptr) << n;
    EXPECT_EQ(conn->out_of_memory, 0) << n;
    if (!triggered) {
      // No failure was injected, so the whole sequence ran undisturbed and must succeed.
      EXPECT_EQ(rc, VEXLOR_OK);
      break;
    }
    ++sweeps;
    EXPECT_EQ(rc, VEXLOR_NO_MEMORY) << n;
    // Keeps the loop from running forever if the fault goes on triggering at each n.
    ASSERT_LT(n, 1000);
  }
  // Guards against an empty sweep that would pass without having tested failures.
  EXPECT_GT(sweeps, 20);
  // The connection still works.
  Statement* stmt = prepare("SELECT 3");
  EXPECT_EQ(stmt_step(stmt), VEXLOR_ROW);
  EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
}

}  // namespace
