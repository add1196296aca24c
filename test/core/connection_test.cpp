// Opening and closing connections: flag checks and adjustments, the
// state of a new connection, failures, out of memory, plain and deferred
// close, limits and per-connection configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "btree/tree_handle.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/lib.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "fault_mem.h"
#include "os/vfs.h"
#include "vm/statement.h"

namespace {

// The usual access mode of these tests; other option bits are added to it with |.
constexpr int RWC = OPEN_READWRITE | OPEN_CREATE;

// The directory is made on the first call and its path kept in a static, so later calls, from
// other tests too, get the same one.
std::string scratch_dir() {
  static std::string dir = [] {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/vexlor-conn-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d != nullptr ? d : "/tmp");
  }();
  return dir;
}

TEST(ConnOpen, AccessCombinationsOtherThanRoRwRwcAreMisuse) {
  const int bad[] = {0, OPEN_READONLY | OPEN_READWRITE, OPEN_CREATE,
                     OPEN_READONLY | OPEN_CREATE, 7};
  for (int flags : bad) {
    // Starts as a non-null dummy, so the null check below proves that conn_open itself clears the
    // result on misuse.
    Connection* conn = reinterpret_cast<Connection*>(1);
    EXPECT_EQ(conn_open(":memory:", &conn, flags, nullptr), VEXLOR_MISUSE) << flags;
    EXPECT_EQ(conn, nullptr);
  }
  const int good[] = {OPEN_READONLY, OPEN_READWRITE, RWC};
  for (int flags : good) {
    Connection* conn = nullptr;
    EXPECT_EQ(conn_open(":memory:", &conn, flags, nullptr), VEXLOR_OK) << flags;
    EXPECT_EQ(conn_close(conn), VEXLOR_OK);
  }
}

TEST(ConnOpen, NewConnectionState) {
  Connection* conn = nullptr;
  // The extra bits are there to be stripped: the mutex request shows up as conn->mutex, and
  // open_flags keeps only the access bits.
  ASSERT_EQ(conn_open(":memory:", &conn, RWC | OPEN_FULL_MUTEX | OPEN_MAIN_DB | OPEN_WAL, nullptr),
            VEXLOR_OK);
  EXPECT_EQ(conn->state, CONN_STATE_OPEN);
  EXPECT_NE(conn->mutex, nullptr);  // full mutex asked for
  // File-kind, mutex and WAL bits are cleared.
  EXPECT_EQ(conn->open_flags, RWC);
  EXPECT_EQ(conn->flags, DBF_DEFAULTS);
  EXPECT_EQ(conn->err_mask, 0xff);
  EXPECT_EQ(conn->autocommit, 1);
  EXPECT_EQ(conn->next_autovacuum, 255);
  EXPECT_EQ(conn->max_sorter_mmap, 0x7fffffff);
  EXPECT_EQ(conn->database_count, 2);
  EXPECT_STREQ(conn->databases[0].name, "main");
  EXPECT_EQ(conn->databases[0].safety_level, 3);
  EXPECT_STREQ(conn->databases[1].name, "temp");
  EXPECT_EQ(conn->databases[1].safety_level, 1);
  // Only main has a tree right after opening; code that walks the databases must expect a null
  // tree for temp.
  EXPECT_EQ(conn->databases[1].tree, nullptr);
  EXPECT_NE(conn->databases[0].tree, nullptr);
  EXPECT_EQ(conn->limits[LIMIT_LENGTH], 1000000000);
  EXPECT_EQ(conn->limits[LIMIT_VDBE_OP], 25000);
  EXPECT_EQ(conn->limits[LIMIT_WORKER_THREADS], 0);
  EXPECT_EQ(conn_errcode(conn), VEXLOR_OK);
  // MATCH is overloaded with two arguments, BINARY is the default.
  EXPECT_NE(conn_find_function(conn, "match", 5, 2, TEXT_ENC_UTF8, false), nullptr);
  ASSERT_NE(conn->default_collation, nullptr);
  EXPECT_STREQ(conn->default_collation->name, "BINARY");
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);

  // The counterpart of the full mutex case: conn->mutex is null, so code that locks a connection
  // can meet either.
  ASSERT_EQ(conn_open(":memory:", &conn, RWC | OPEN_NO_MUTEX, nullptr), VEXLOR_OK);
  EXPECT_EQ(conn->mutex, nullptr);
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

TEST(ConnOpen, FlagAdjustments) {
  // The flags passed in, the open_flags expected on the connection, and whether it gets a mutex.
  struct Case {
    int flags;
    int open_flags;
    bool has_mutex;
  };
  // When both of a pair are given, no-mutex beats full-mutex and private cache beats shared cache.
  // Delete-on-close, exclusive and temp-journal bits are dropped, while the URI and memory bits
  // are kept.
  const Case cases[] = {
      {RWC, RWC, true},  // serialised by default
      {RWC | OPEN_NO_MUTEX, RWC, false},
      {RWC | OPEN_NO_MUTEX | OPEN_FULL_MUTEX, RWC, false},
      {RWC | OPEN_SHARED_CACHE | OPEN_PRIVATE_CACHE, RWC | OPEN_PRIVATE_CACHE, true},
      {RWC | OPEN_SHARED_CACHE, RWC | OPEN_SHARED_CACHE, true},
      {RWC | OPEN_DELETE_ON_CLOSE | OPEN_EXCLUSIVE | OPEN_TEMP_JOURNAL, RWC, true},
      {OPEN_READONLY | OPEN_URI | OPEN_MEMORY, OPEN_READONLY | OPEN_URI | OPEN_MEMORY, true},
  };
  for (const Case& c : cases) {
    Connection* conn = nullptr;
    ASSERT_EQ(conn_open(":memory:", &conn, c.flags, nullptr), VEXLOR_OK) << c.flags;
    EXPECT_EQ(conn->open_flags, c.open_flags) << c.flags;
    EXPECT_EQ(conn->mutex != nullptr, c.has_mutex) << c.flags;
    EXPECT_EQ(conn_close(conn), VEXLOR_OK);
  }
}

// Apart from running out of memory, a failed open still hands back a connection, so that the
// caller can read the code and message from it. The caller must close it as well.
TEST(ConnOpen, FailuresReturnASickConnection) {
  struct Case {
    std::string name;
    int flags;
    // Null except in the row that asks for an unknown name.
    const char* vfs;
    int rc;
    const char* message;
  };
  const std::string dir = scratch_dir();
  const Case cases[] = {
      {dir + "/no/such/dir/x.db", RWC, nullptr, VEXLOR_CANNOT_OPEN,
       "unable to open database file"},
      {dir + "/missing.db", OPEN_READONLY, nullptr, VEXLOR_CANNOT_OPEN,
       "unable to open database file"},
      {dir + "/x.db", RWC, "nosuch", VEXLOR_ERROR, "no such vfs: nosuch"},
      {"file://host/x.db", RWC | OPEN_URI, nullptr, VEXLOR_ERROR, "invalid uri authority: host"},
      {"file:x.db?mode=rwc", OPEN_READONLY | OPEN_URI, nullptr, VEXLOR_ACCESS_DENIED,
       "access mode not allowed: rwc"},
  };
  for (const Case& c : cases) {
    Connection* conn = nullptr;
    EXPECT_EQ(conn_open(c.name.c_str(), &conn, c.flags, c.vfs), c.rc) << c.name;
    // An assertion rather than an expectation, since the lines below read through the pointer.
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->state, CONN_STATE_SICK);
    EXPECT_EQ(conn_errcode(conn), c.rc);
    EXPECT_STREQ(conn_errmsg(conn), c.message);
    // A sick connection accepts close and error queries only.
    EXPECT_EQ(conn_busy_timeout(conn, 10), VEXLOR_MISUSE);
    EXPECT_EQ(conn_close(conn), VEXLOR_OK);
  }
}

// The first open creates the file that the second, read-only open needs to find.
TEST(ConnOpen, UriModeRoOpensReadOnlyAndFileIsCreated) {
  const std::string path = scratch_dir() + "/made.db";
  Connection* conn = nullptr;
  ASSERT_EQ(conn_open(path.c_str(), &conn, RWC, nullptr), VEXLOR_OK);
  EXPECT_FALSE(conn->databases[0].tree->read_only);
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);

  const std::string uri = "file:" + path + "?mode=ro";
  // The mode in the name may narrow the access asked for by the flags, as here from read-write to
  // read-only. Widening is refused, as the mode=rwc case with OPEN_READONLY shows in the failure
  // table.
  ASSERT_EQ(conn_open(uri.c_str(), &conn, RWC | OPEN_URI, nullptr), VEXLOR_OK);
  // open_flags are recorded before the name is parsed.
  EXPECT_EQ(conn->open_flags, RWC | OPEN_URI);
  EXPECT_TRUE(conn->databases[0].tree->read_only);
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

TEST(ConnOpen, OutOfMemoryReturnsNoConnectionAndLeaksNothing) {
  // Done before any fault is armed, so that the library's own start-up allocations are not among
  // those counted and failed below.
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  // Has no upper bound: n grows until conn_open makes fewer than n allocations. If it made 40,
  // rounds 1 to 40 would each hit a failure and round 41 would end the loop.
  for (int n = 1;; n++) {
    FaultMem fault;
    fault.fail_at(n, true);
    Connection* conn = nullptr;
    ResultCode rc = conn_open(":memory:", &conn, RWC, nullptr);
    // Either a clean failure with no connection, or (when only the
    // small-object pool could not be had) an open connection.
    if (rc == VEXLOR_OK) {
      ASSERT_NE(conn, nullptr) << n;
      EXPECT_EQ(conn->state, CONN_STATE_OPEN) << n;
      EXPECT_EQ(conn_close(conn), VEXLOR_OK);
    } else {
      EXPECT_EQ(rc, VEXLOR_NO_MEMORY) << n;
      EXPECT_EQ(conn, nullptr) << n;
    }
    // Checked after the close in the success branch, so it covers both what a failed open cleans
    // up and what a normal close frees.
    EXPECT_EQ(fault.outstanding(), 0) << n;
    // No failure was hit, so every allocation of the open has had its turn, and this last round
    // must have succeeded.
    if (!fault.triggered()) {
      EXPECT_EQ(rc, VEXLOR_OK);
      break;
    }
  }
}

TEST(ConnClose, NullIsOkAndAClosedOrForeignStateIsMisuse) {
  EXPECT_EQ(conn_close(nullptr), VEXLOR_OK);
  // Lives on the stack and was never opened, so conn_close has to refuse it by its state alone,
  // without freeing anything.
  Connection fake{};
  fake.state = CONN_STATE_CLOSED;
  EXPECT_EQ(conn_close(&fake), VEXLOR_MISUSE);
  EXPECT_EQ(conn_errcode(&fake), VEXLOR_MISUSE);
  EXPECT_STREQ(conn_errmsg(&fake), "library routine called out of sequence");
}

TEST(ConnClose, PlainCloseRefusesWhileStatementsOrBackupsExist) {
  Connection* conn = nullptr;
  ASSERT_EQ(conn_open(":memory:", &conn, RWC, nullptr), VEXLOR_OK);
  Statement stmt{};
  stmt.conn = conn;
  // Linking a bare Statement by hand is enough, as the close is refused while the list is not
  // empty.
  conn->statements = &stmt;
  EXPECT_EQ(conn_close(conn), VEXLOR_BUSY);
  EXPECT_STREQ(conn_errmsg(conn),
               "unable to close due to unfinalized statements or unfinished backups");
  EXPECT_EQ(conn->state, CONN_STATE_OPEN);  // still usable
  EXPECT_EQ(conn_busy_timeout(conn, 5), VEXLOR_OK);
  // Unlinked before the final close, which would otherwise be refused again.
  conn->statements = nullptr;

  // A backup count on a tree blocks the close by itself, with the statement list already empty.
  conn->databases[0].tree->backup_count = 1;
  EXPECT_EQ(conn_close(conn), VEXLOR_BUSY);
  conn->databases[0].tree->backup_count = 0;
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

TEST(ConnClose, DeferredCloseWaitsForTheLastStatement) {
  Connection* conn = nullptr;
  // The full mutex is asked for because the test enters conn->mutex itself further down.
  ASSERT_EQ(conn_open(":memory:", &conn, RWC | OPEN_FULL_MUTEX, nullptr), VEXLOR_OK);
  Statement stmt{};
  stmt.conn = conn;
  conn->statements = &stmt;
  // Succeeds where the plain close reports busy: the connection becomes a zombie and stays
  // allocated while a statement is left.
  EXPECT_EQ(conn_close_deferred(conn), VEXLOR_OK);
  EXPECT_EQ(conn->state, CONN_STATE_ZOMBIE);
  // A finalize that leaves a statement behind does not release it...
  mutex_enter(conn->mutex);
  // Expects the mutex to be held and leaves it, which is why each call has its own mutex_enter
  // before it.
  conn_leave_and_release_zombie(conn);
  EXPECT_EQ(conn->state, CONN_STATE_ZOMBIE);
  // ...the last one does (ASan reports a leak otherwise).
  conn->statements = nullptr;
  mutex_enter(conn->mutex);
  // This call frees the connection, so conn must not be used afterwards and the test ends without
  // conn_close.
  conn_leave_and_release_zombie(conn);
}

// conn_limit returns the value from before the call, so each line below checks what the line above
// it set. A negative new value only reads.
TEST(ConnLimit, ReadSetAndCap) {
  Connection* conn = nullptr;
  ASSERT_EQ(conn_open(":memory:", &conn, RWC, nullptr), VEXLOR_OK);
  // Unknown ids, past the end or negative, give -1 and change nothing.
  EXPECT_EQ(conn_limit(conn, 12, 5), -1);
  EXPECT_EQ(conn_limit(conn, -1, 5), -1);
  EXPECT_EQ(conn_limit(conn, LIMIT_COLUMN, -1), 2000);  // read only
  EXPECT_EQ(conn_limit(conn, LIMIT_COLUMN, 10), 2000);
  // Zero is a real setting, not a query: this returns the 10 set above, and the next call returns
  // 0.
  EXPECT_EQ(conn_limit(conn, LIMIT_COLUMN, 0), 10);
  EXPECT_EQ(conn_limit(conn, LIMIT_COLUMN, 1 << 30), 0);
  EXPECT_EQ(conn->limits[LIMIT_COLUMN], 2000);  // capped at the hard maximum
  // Returns the old 0 and stores 8, as the 100 asked for is above this limit's maximum.
  EXPECT_EQ(conn_limit(conn, LIMIT_WORKER_THREADS, 100), 0);
  EXPECT_EQ(conn->limits[LIMIT_WORKER_THREADS], 8);
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

TEST(ConnConfig, FlagOptionsExpireStatementsOnlyOnChange) {
  Connection* conn = nullptr;
  ASSERT_EQ(conn_open(":memory:", &conn, RWC, nullptr), VEXLOR_OK);
  Statement stmt{};
  // Puts the statement where conn_config looks for those to expire; its flags then show whether
  // that happened.
  conn->statements = &stmt;
  int out = -1;
  // A negative value asks for the current setting without changing it, so the statement stays
  // valid.
  EXPECT_EQ(conn_config(conn, CONN_CONFIG_ENABLE_TRIGGER, -1, &out), VEXLOR_OK);
  EXPECT_EQ(out, 1);  // on by default, unchanged
  EXPECT_EQ(stmt.flags & STMT_EXPIRED, 0);
  EXPECT_EQ(conn_config(conn, CONN_CONFIG_ENABLE_TRIGGER, 0, &out), VEXLOR_OK);
  EXPECT_EQ(out, 0);
  EXPECT_NE(stmt.flags & STMT_EXPIRED, 0);
  // Cleared so that the next check sees only what the next option does.
  stmt.flags = 0;
  // The result pointer may be null when the caller does not want the setting back.
  EXPECT_EQ(conn_config(conn, CONN_CONFIG_ENABLE_FKEY, 1, nullptr), VEXLOR_OK);
  EXPECT_NE(conn->flags & DBF_FOREIGN_KEYS, 0);
  EXPECT_NE(stmt.flags & STMT_EXPIRED, 0);
  EXPECT_EQ(conn_config(conn, 999), VEXLOR_ERROR);
  // Authorizer changes expire every statement too.
  stmt.flags = 0;
  EXPECT_EQ(conn_set_authorizer(conn, nullptr, nullptr), VEXLOR_OK);
  EXPECT_NE(stmt.flags & STMT_EXPIRED, 0);
  // The statement is a local that was never prepared, and leaving it linked would make the close
  // report busy.
  conn->statements = nullptr;
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

TEST(ConnConfig, HooksReturnThePreviousArgumentAndProgressNeedsAPositiveInterval) {
  Connection* conn = nullptr;
  ASSERT_EQ(conn_open(":memory:", &conn, RWC, nullptr), VEXLOR_OK);
  // Only the addresses of a and b matter, as two distinct arguments to recognise when they come
  // back.
  int a = 0;
  int b = 0;
  EXPECT_EQ(conn_trace(conn, [](void*, const char*) {}, &a), nullptr);
  EXPECT_EQ(conn_trace(conn, nullptr, &b), &a);
  EXPECT_EQ(conn_commit_hook(conn, [](void*) { return 0; }, &a), nullptr);
  EXPECT_EQ(conn_commit_hook(conn, nullptr, nullptr), &a);
  // The argument is stored even when the callback is null, so the next call returns &b.
  EXPECT_EQ(conn_rollback_hook(conn, nullptr, &b), nullptr);
  EXPECT_EQ(conn_rollback_hook(conn, nullptr, nullptr), &b);

  auto progress = [](void*) { return 0; };
  EXPECT_EQ(conn_progress_handler(conn, 10, progress, &a), VEXLOR_OK);
  EXPECT_EQ(conn->progress_interval, 10);
  // An interval of zero removes the handler even though a callback is passed, and clears its
  // argument too.
  EXPECT_EQ(conn_progress_handler(conn, 0, progress, &a), VEXLOR_OK);
  EXPECT_EQ(conn->progress, nullptr);
  EXPECT_EQ(conn->progress_arg, nullptr);

  // Set directly to give conn_collation_needed something to clear: installing one form of the
  // callback, even a null one, drops the other.
  conn->collation_needed16 = [](void*, Connection*, int, const void*) {};
  EXPECT_EQ(conn_collation_needed(conn, &a, nullptr), VEXLOR_OK);
  EXPECT_EQ(conn->collation_needed16, nullptr);

  conn_interrupt(conn);
  EXPECT_EQ(conn->interrupted, 1);
  EXPECT_EQ(conn_enable_load_extension(conn, 1), VEXLOR_OK);
  EXPECT_NE(conn->flags & DBF_LOAD_EXTENSION, 0);
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

TEST(ConnExtension, LoadingNeedsPermission) {
  Connection* conn = nullptr;
  ASSERT_EQ(conn_open(":memory:", &conn, RWC, nullptr), VEXLOR_OK);
  char* message = nullptr;
  // Loading is off on a new connection, and the message shows that permission is what stopped the
  // call, not the missing library.
  EXPECT_EQ(conn_load_extension(conn, "/no/such/lib", nullptr, &message), VEXLOR_ERROR);
  EXPECT_STREQ(message, "not authorized");
  // The message belongs to the caller, who releases it with mem_free.
  mem_free(message);
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

int auto_ext_calls = 0;
int auto_ext_ok(Connection*, char**, const void*) {
  auto_ext_calls++;
  return 0;
}
// The text is allocated with mem_strdup, and conn_open puts it after its own prefix in the
// connection's error message.
int auto_ext_fail(Connection*, char** message, const void*) {
  *message = mem_strdup("boom");
  return VEXLOR_ERROR;
}

TEST(ConnExtension, AutomaticExtensionsRunAtOpenAndTheirFailureFailsTheOpen) {
  // Registrations belong to the process, not to one connection, so the test starts from an empty
  // list and empties it again at the end. Extensions left behind would run in every later open.
  auto_extension_reset();
  ASSERT_EQ(auto_extension_add(auto_ext_ok), VEXLOR_OK);
  ASSERT_EQ(auto_extension_add(auto_ext_ok), VEXLOR_OK);  // ignored: present
  Connection* conn = nullptr;
  auto_ext_calls = 0;
  ASSERT_EQ(conn_open(":memory:", &conn, RWC, nullptr), VEXLOR_OK);
  // One call, not two, proves that the second registration of the same function was ignored.
  EXPECT_EQ(auto_ext_calls, 1);
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);

  ASSERT_EQ(auto_extension_add(auto_ext_fail), VEXLOR_OK);
  EXPECT_EQ(conn_open(":memory:", &conn, RWC, nullptr), VEXLOR_ERROR);
  // As with other failed opens, the connection comes back sick and still has to be closed.
  EXPECT_EQ(conn->state, CONN_STATE_SICK);
  EXPECT_STREQ(conn_errmsg(conn), "automatic extension loading failed: boom");
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);

  EXPECT_TRUE(auto_extension_cancel(auto_ext_ok));
  // Cancelling returns true only if the function was registered, and the line above has just
  // removed it.
  EXPECT_FALSE(auto_extension_cancel(auto_ext_ok));
  // Removes auto_ext_fail, which is still registered and would make the open below fail.
  auto_extension_reset();
  ASSERT_EQ(conn_open(":memory:", &conn, RWC, nullptr), VEXLOR_OK);
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
}

}  // namespace
