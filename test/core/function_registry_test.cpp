// Function and collation registries: registration checks, lookup
// scoring, redefinition while statements run, destructors, built-ins.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/connection.h"
#include "core/error.h"
#include "os/vfs.h"
#include "vm/statement.h"

namespace {

// The two scalar callbacks do nothing; the tests compare their addresses to tell which definition
// a lookup returned.
void fn_a(FunctionContext*, int, VmValue**) {}
void fn_b(FunctionContext*, int, VmValue**) {}
void fn_final(FunctionContext*) {}

// Gives each test its own in-memory connection. TearDown closes conn and expects success, so a
// test that closes it must open another, and one that links a local Statement must unlink it
// first.
struct Registry : ::testing::Test {
  Connection* conn = nullptr;
  void SetUp() override {
    ASSERT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
  }
  void TearDown() override { EXPECT_EQ(conn_close(conn), VEXLOR_OK); }
  // Passes create as false, so a miss yields null and adds no entry. The length comes from strlen,
  // so the whole name takes part in the match.
  FunctionDef* find(const char* name, int n, uint8_t enc) {
    return conn_find_function(conn, name, static_cast<int>(strlen(name)), n, enc, false);
  }
};

// Each row breaks one rule: a null name, a scalar mixed with step or final, step and final not
// given together, an argument count outside -1 to 127, or a name above 255 bytes.
TEST_F(Registry, RegistrationMisuse) {
  const std::string long_name(256, 'f');
  struct Case {
    const char* name;
    int n;
    FunctionCallback scalar, step;
    FunctionFinal fin;
  };
  const Case cases[] = {
      {nullptr, 1, fn_a, nullptr, nullptr},        {"f", 1, fn_a, fn_b, nullptr},
      {"f", 1, fn_a, nullptr, fn_final},           {"f", 1, nullptr, fn_b, nullptr},
      {"f", 1, nullptr, nullptr, fn_final},        {"f", 128, fn_a, nullptr, nullptr},
      {"f", -2, fn_a, nullptr, nullptr},           {long_name.c_str(), 1, fn_a, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conn_create_function(conn, c.name, c.n, TEXT_ENC_UTF8, nullptr, c.scalar, c.step,
                                   c.fin, nullptr),
              VEXLOR_MISUSE);
  }
  // Both upper limits at once: substr(1) cuts the 256 bytes to 255, and 127 arguments is the
  // highest count accepted.
  EXPECT_EQ(conn_create_function(conn, long_name.substr(1).c_str(), 127, TEXT_ENC_UTF8, nullptr,
                                 fn_a, nullptr, nullptr, nullptr),
            VEXLOR_OK);
  // An aggregate needs step and final together and no scalar. The count -1 stands for any number
  // of arguments.
  EXPECT_EQ(conn_create_function(conn, "agg", -1, TEXT_ENC_UTF8, nullptr, nullptr, fn_b,
                                 fn_final, nullptr),
            VEXLOR_OK);
}

TEST_F(Registry, LookupPrefersExactCountThenEncoding) {
  // The two definitions share a name apart from case but differ in argument count and encoding, so
  // the second is stored beside the first and does not replace it.
  ASSERT_EQ(conn_create_function(conn, "f", -1, TEXT_ENC_UTF8, nullptr, fn_a, nullptr, nullptr,
                                 nullptr),
            VEXLOR_OK);
  ASSERT_EQ(conn_create_function(conn, "F", 2, TEXT_ENC_UTF16LE, nullptr, fn_b, nullptr, nullptr,
                                 nullptr),
            VEXLOR_OK);
  // Same encoding, any count (3) beats other encoding, any count (1).
  FunctionDef* p = find("f", 1, TEXT_ENC_UTF8);
  ASSERT_NE(p, nullptr);
  // fn_b was registered for two arguments, so a call with one falls to the any-count definition.
  EXPECT_EQ(p->scalar, fn_a);
  // Exact count in another encoding (4) beats same encoding, any count (3).
  EXPECT_EQ(find("f", 2, TEXT_ENC_UTF8)->scalar, fn_b);
  // UTF-16BE against the UTF-16LE definition: 4 + 1.
  EXPECT_EQ(find("F", 2, TEXT_ENC_UTF16BE)->scalar, fn_b);
  // Case-insensitive, exact length.
  EXPECT_EQ(conn_find_function(conn, "fx", 1, 1, TEXT_ENC_UTF8, false)->scalar, fn_a);
  // The call above passed length 1 and so looked up "f" despite the trailing x; with the full
  // length of 2 no name matches.
  EXPECT_EQ(find("fx", 1, TEXT_ENC_UTF8), nullptr);
  // n = -2: any definition with a callback.
  EXPECT_NE(find("f", -2, TEXT_ENC_UTF8), nullptr);
  // A definition without callbacks is not returned unless create is set.
  FunctionDef* empty = conn_find_function(conn, "g", 1, 0, TEXT_ENC_UTF8, true);
  ASSERT_NE(empty, nullptr);
  // The entry just created has no callback yet, so a plain lookup still reports the function as
  // absent.
  EXPECT_EQ(find("g", 0, TEXT_ENC_UTF8), nullptr);
  // Asking again with create set returns the same entry, not a second one for the same key.
  EXPECT_EQ(conn_find_function(conn, "g", 1, 0, TEXT_ENC_UTF8, true), empty);
}

TEST_F(Registry, AnyEncodingRegistersThreeAndUtf16MeansLe) {
  ASSERT_EQ(conn_create_function(conn, "h", 1, TEXT_ENC_ANY | FN_DETERMINISTIC, nullptr, fn_a,
                                 nullptr, nullptr, nullptr),
            VEXLOR_OK);
  // A separate definition must exist for each encoding value. If one entry served all three, the
  // masked flags would match enc in just one pass of the loop. The deterministic bit, passed
  // together with the encoding, must reach all of them.
  for (uint8_t enc = 1; enc <= 3; enc++) {
    FunctionDef* p = find("h", 1, enc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->flags & FN_ENC_MASK, enc);
    EXPECT_NE(p->flags & FN_DETERMINISTIC, 0);
  }
  ASSERT_EQ(conn_create_function(conn, "k", 0, TEXT_ENC_UTF16, nullptr, fn_a, nullptr, nullptr,
                                 nullptr),
            VEXLOR_OK);
  EXPECT_EQ(find("k", 0, TEXT_ENC_UTF16LE)->flags & FN_ENC_MASK, TEXT_ENC_UTF16LE);
}

// Counts destructor calls across tests, so each test that uses it sets it to zero first.
int destroyed = 0;
void count_destroy(void*) { destroyed++; }

// TEXT_ENC_ANY stores three definitions that share one destructor. It must run once, when the last
// of them goes, and not once for each definition.
TEST_F(Registry, RedefinitionWhileRunningIsBusyAndDestructorsAreShared) {
  destroyed = 0;
  ASSERT_EQ(conn_create_function(conn, "d", 1, TEXT_ENC_ANY, nullptr, fn_a, nullptr, nullptr,
                                 count_destroy),
            VEXLOR_OK);
  // A zeroed local statement, linked by hand and counted as active, is enough to make the
  // connection look busy without running any SQL.
  Statement stmt{};
  conn->statements = &stmt;
  conn->active_statements = 1;
  EXPECT_EQ(conn_create_function(conn, "d", 1, TEXT_ENC_UTF8, nullptr, fn_b, nullptr, nullptr,
                                 nullptr),
            VEXLOR_BUSY);
  EXPECT_STREQ(conn_errmsg(conn),
               "unable to delete/modify user-function due to active statements");
  // The refused call must leave the old callback in place.
  EXPECT_EQ(find("d", 1, TEXT_ENC_UTF8)->scalar, fn_a);
  conn->active_statements = 0;
  EXPECT_EQ(conn_create_function(conn, "d", 1, TEXT_ENC_UTF8, nullptr, fn_b, nullptr, nullptr,
                                 nullptr),
            VEXLOR_OK);
  // Once nothing is active the change is allowed, but the statements linked to the connection are
  // marked expired.
  EXPECT_NE(stmt.flags & STMT_EXPIRED, 0);
  EXPECT_EQ(find("d", 1, TEXT_ENC_UTF8)->scalar, fn_b);
  EXPECT_EQ(destroyed, 0);  // two encodings still hold the destructor
  // The close below must not find a pointer to this local statement.
  conn->statements = nullptr;
  // A failed registration with a destroy callback calls it at once.
  EXPECT_EQ(conn_create_function(conn, nullptr, 1, TEXT_ENC_UTF8, nullptr, fn_a, nullptr,
                                 nullptr, count_destroy),
            VEXLOR_MISUSE);
  // The callback ran although nothing was stored, so a caller must not release its user data again
  // after a failed registration.
  EXPECT_EQ(destroyed, 1);
  destroyed = 0;
  EXPECT_EQ(conn_close(conn), VEXLOR_OK);
  EXPECT_EQ(destroyed, 1);  // the shared one, once
  // TearDown closes conn again, so it needs an open connection here.
  ASSERT_EQ(conn_open(":memory:", &conn, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
}

TEST_F(Registry, BuiltinsAreFoundWhenTheConnectionHasNoneOrPrefersThem) {
  // The lookups below return pointers into this very array, so the table links the elements
  // themselves. They must outlive their registration, hence static.
  static FunctionDef defs[2] = {};
  defs[0].name = "bi";
  defs[0].arg_count = 1;
  defs[0].flags = TEXT_ENC_UTF8;
  defs[0].scalar = fn_a;
  defs[1] = defs[0];
  defs[1].arg_count = 2;
  builtin_functions_init();
  builtin_functions_insert(defs, 2);
  EXPECT_EQ(find("BI", 1, TEXT_ENC_UTF8), &defs[0]);
  EXPECT_EQ(find("bi", 2, TEXT_ENC_UTF8), &defs[1]);
  ASSERT_EQ(conn_create_function(conn, "bi", 1, TEXT_ENC_UTF8, nullptr, fn_b, nullptr, nullptr,
                                 nullptr),
            VEXLOR_OK);
  // A connection's own definition wins over a built-in with the same name and count; the flag set
  // next reverses that.
  EXPECT_EQ(find("bi", 1, TEXT_ENC_UTF8)->scalar, fn_b);
  conn->flags |= DBF_PREFER_BUILTIN;
  EXPECT_EQ(find("bi", 1, TEXT_ENC_UTF8), &defs[0]);
  // Initialising again empties the table, so the two-argument "bi", which only the built-ins had,
  // is gone.
  builtin_functions_init();
  EXPECT_EQ(find("bi", 2, TEXT_ENC_UTF8), nullptr);
}

TEST(FunctionBucket, LengthPlusLowerFirstByte) {
  // 'a' is 97, so the sum is 100 and the bucket 100 % 23 = 8. "ABS" must give the same bucket, or
  // a lookup in another case would search the wrong chain.
  EXPECT_EQ(function_bucket("abs", 3), (3 + 'a') % 23);
  EXPECT_EQ(function_bucket("ABS", 3), (3 + 'a') % 23);
}

int cmp_reverse(void*, int n1, const void* a, int n2, const void* b) {
  return -collation_binary(nullptr, n1, a, n2, b);
}

TEST_F(Registry, BuiltinCollations) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int sign;
  };
  // NOCASE folds to lower case: '_' (95) sorts before 'a' (97), while folding to upper case would
  // put it after 'A' (65). When the common part is equal, the shorter string sorts first; RTRIM
  // drops trailing spaces before that test.
  const Case cases[] = {
      {"BINARY", "abc", "abd", -1}, {"BINARY", "abc", "ab", 1},  {"BINARY", "a", "A", 1},
      {"NOCASE", "abc", "ABC", 0},  {"NOCASE", "_", "A", -1},   {"nocase", "ab", "ABC", -1},
      {"RTRIM", "ab  ", "ab", 0},   {"RTRIM", "ab ", "ab c", -1}, {"BINARY", "ab ", "ab", 1},
  };
  for (const Case& c : cases) {
    CollationDef* coll = conn_find_collation(conn, TEXT_ENC_UTF8, c.name, false);
    ASSERT_NE(coll, nullptr) << c.name;
    ASSERT_NE(coll->compare, nullptr) << c.name;
    int r = coll->compare(coll->user_data, static_cast<int>(strlen(c.a)), c.a,
                          static_cast<int>(strlen(c.b)), c.b);
    // Only the sign of a comparison counts, so r is reduced to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.name << " " << c.a << " " << c.b;
  }
  // For the other two encodings NOCASE has an entry but no compare function. A non-null lookup
  // result therefore does not prove that the collation can be used.
  for (uint8_t enc = 2; enc <= 3; enc++) {
    EXPECT_NE(conn_find_collation(conn, enc, "BINARY", false)->compare, nullptr);
    EXPECT_EQ(conn_find_collation(conn, enc, "NOCASE", false)->compare, nullptr);
  }
  EXPECT_EQ(conn_find_collation(conn, TEXT_ENC_UTF8, nullptr, false), conn->default_collation);
  EXPECT_EQ(conn_find_collation(conn, TEXT_ENC_UTF8, "nosuch", false), nullptr);
}

TEST_F(Registry, CollationRegistration) {
  destroyed = 0;
  // Neither 0 nor 6 is accepted as an encoding.
  EXPECT_EQ(conn_create_collation(conn, "rev", 0, nullptr, cmp_reverse, nullptr), VEXLOR_MISUSE);
  EXPECT_EQ(conn_create_collation(conn, "rev", 6, nullptr, cmp_reverse, nullptr), VEXLOR_MISUSE);
  ASSERT_EQ(conn_create_collation(conn, "rev", TEXT_ENC_UTF8, nullptr, cmp_reverse, count_destroy),
            VEXLOR_OK);
  CollationDef* c = conn_find_collation(conn, TEXT_ENC_UTF8, "REV", false);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->compare, cmp_reverse);
  // The lookup ignored case, but the entry keeps the spelling it was registered with.
  EXPECT_STREQ(c->name, "rev");
  // UTF-16 aligned is stored as UTF-16LE with the aligned bit.
  ASSERT_EQ(conn_create_collation(conn, "rev", TEXT_ENC_UTF16_ALIGNED, nullptr, cmp_reverse,
                                  nullptr),
            VEXLOR_OK);
  EXPECT_EQ(conn_find_collation(conn, TEXT_ENC_UTF16LE, "rev", false)->encoding,
            TEXT_ENC_UTF16LE | TEXT_ENC_UTF16_ALIGNED);

  Statement stmt{};
  conn->statements = &stmt;
  conn->active_statements = 1;
  // An active statement blocks the change because "rev" already exists in this encoding.
  EXPECT_EQ(conn_create_collation(conn, "rev", TEXT_ENC_UTF8, nullptr, collation_binary, nullptr),
            VEXLOR_BUSY);
  EXPECT_STREQ(conn_errmsg(conn),
               "unable to delete/modify collation sequence due to active statements");
  conn->active_statements = 0;
  // Replacing destroys the old entry and expires statements.
  ASSERT_EQ(conn_create_collation(conn, "rev", TEXT_ENC_UTF8, nullptr, collation_binary, nullptr),
            VEXLOR_OK);
  // The replacement brought no destructor, so this one call comes from the entry it replaced. The
  // refused attempt before it destroyed nothing.
  EXPECT_EQ(destroyed, 1);
  EXPECT_NE(stmt.flags & STMT_EXPIRED, 0);
  EXPECT_EQ(conn_find_collation(conn, TEXT_ENC_UTF8, "rev", false)->compare, collation_binary);
  conn->statements = nullptr;
  // The later successful registration cleared the BUSY error.
  EXPECT_EQ(conn_errcode(conn), VEXLOR_OK);
}

}  // namespace
