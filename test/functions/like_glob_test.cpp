// LIKE and GLOB: the matcher's wildcards, sets, escapes and case rules,
// the argument errors, and the per-connection case-sensitive
// registration.
#include "func_fixture.h"

namespace {

// like(PATTERN, STRING[, ESCAPE]) / glob(PATTERN, STRING): the SQL form
// "S LIKE P" is like(P, S).
TEST(LikeGlob, Matching) {
  FuncEnv env;
  run_scalar_table(env, {
      {"like", {"'abc'", "'ABC'"}, "1"},
      {"like", {"'a%'", "'abc'"}, "1"},
      {"like", {"'%c'", "'abc'"}, "1"},
      {"like", {"'%B%'", "'abc'"}, "1"},
      {"like", {"'a_c'", "'abc'"}, "1"},
      {"like", {"'a_c'", "'ac'"}, "0"},
      {"like", {"'%_'", "''"}, "0"},
      {"like", {"'%'", "''"}, "1"},
      {"like", {"''", "''"}, "1"},
      {"like", {"'ab'", "'abc'"}, "0"},
      {"like", {"'%%_%'", "'x'"}, "1"},
      {"like", {"'a%b%c'", "'aXXbYYc'"}, "1"},
      {"like", {"'a%b%c'", "'aXXcYYb'"}, "0"},
      {"like", {"'ü'", "'Ü'"}, "0"},            // case folding is ASCII only
      {"like", {"'%ü_'", "'aüb'"}, "1"},        // wildcard before a non-ASCII character
      {"like", {"'_'", "'ü'"}, "1"},            // one character, two bytes
      {"like", {"'[a]'", "'a'"}, "0"},          // LIKE has no sets
      {"like", {"'a\\%c'", "'a%c'", "'\\'"}, "1"},
      {"like", {"'a\\%c'", "'abc'", "'\\'"}, "0"},
      {"like", {"'a\\_c'", "'a_c'", "'\\'"}, "1"},
      {"like", {"'a\\_c'", "'abc'", "'\\'"}, "0"},
      {"like", {"'%\\%'", "'50%'", "'\\'"}, "1"},
      {"like", {"'%\\%'", "'50'", "'\\'"}, "0"},
      {"like", {"'a\\'", "'a'", "'\\'"}, "0"},  // escape at the pattern end
      {"like", {"'xx%'", "'xabc'", "'x'"}, "1"},  // "xx" is a literal x, then "%"
      {"like", {"'xx%'", "'yabc'", "'x'"}, "0"},
      {"like", {"'x%'", "'%'", "'x'"}, "1"},
      {"like", {"NULL", "'a'"}, "NULL"},
      {"like", {"'a'", "NULL"}, "NULL"},
      {"like", {"'a'", "'a'", "NULL"}, "NULL"},
      {"like", {"1", "1"}, "1"},
      {"glob", {"'abc'", "'abc'"}, "1"},
      {"glob", {"'abc'", "'ABC'"}, "0"},
      {"glob", {"'a*'", "'abc'"}, "1"},
      {"glob", {"'a?c'", "'abc'"}, "1"},
      {"glob", {"'a%'", "'abc'"}, "0"},
      {"glob", {"'[a-c]x'", "'bx'"}, "1"},
      {"glob", {"'[^a-c]x'", "'bx'"}, "0"},
      {"glob", {"'[^a-c]x'", "'dx'"}, "1"},
      {"glob", {"'[]]'", "']'"}, "1"},
      {"glob", {"'[^]]'", "']'"}, "0"},
      {"glob", {"'[a-]'", "'-'"}, "1"},          // '-' before ']' is a member
      {"glob", {"'[-a]'", "'-'"}, "1"},          // so is a leading '-'
      {"glob", {"'[abc'", "'a'"}, "0"},          // unterminated set
      {"glob", {"'*[0-9]'", "'abc7'"}, "1"},     // star followed by a set
      {"glob", {"'*[0-9]'", "'abc'"}, "0"},
      {"glob", {"'*[0-9]x'", "'a1b2x'"}, "1"},
      {"glob", {"'[ü]'", "'ü'"}, "1"},
      {"glob", {"'[à-ü]'", "'é'"}, "1"},         // ranges of code points
      {"glob", {"'*ü'", "'aaü'"}, "1"},
      {"glob", {"'*?'", "''"}, "0"},
      {"glob", {"'*'", "''"}, "1"},
  });
}

TEST(LikeGlob, ArgumentErrors) {
  FuncEnv env;
  run_scalar_table(env, {
      {"like", {"'a'", "'a'", "'ab'"}, "error: ESCAPE expression must be a single character"},
      {"like", {"'a'", "'a'", "''"}, "error: ESCAPE expression must be a single character"},
      {"like", {"'é'", "'é'", "'é'"}, "0"},  // one two-byte character is fine
  });
  env.conn->limits[LIMIT_LIKE_PATTERN_LENGTH] = 5;
  EXPECT_EQ(sql(env, "like", {"'abcde'", "'abcde'"}), "1");
  Outcome o = call_scalar(env, "glob", {"'abcdef'", "'abcdef'"});
  EXPECT_EQ(o.text, "error: LIKE or GLOB pattern too complex");
  EXPECT_EQ(o.code, VEXLOR_ERROR);
}

// Registry entries: flags and user data that the planner relies on.
TEST(LikeGlob, RegistryEntries) {
  FuncEnv env;
  FunctionDef* like = find_function(env, "like", 2);
  FunctionDef* like3 = find_function(env, "like", 3);
  FunctionDef* glob = find_function(env, "glob", 2);
  ASSERT_TRUE(like && like3 && glob);
  EXPECT_EQ(like->flags & (FN_LIKE | FN_CASE_SENSITIVE), FN_LIKE);
  EXPECT_EQ(glob->flags & (FN_LIKE | FN_CASE_SENSITIVE), FN_LIKE | FN_CASE_SENSITIVE);
  EXPECT_EQ(like->user_data, &like_info_nocase);
  EXPECT_EQ(glob->user_data, &glob_info);
  EXPECT_EQ(find_function(env, "glob", 3), nullptr);
}

// PRAGMA case_sensitive_like: the connection's own like/glob take over
// from the built-ins, with the case rule asked for.
TEST(LikeGlob, RegisterLikePerConnection) {
  FuncEnv env;
  env.conn->state = CONN_STATE_OPEN;
  ASSERT_EQ(register_like(env.conn, true), VEXLOR_OK);
  EXPECT_EQ(sql(env, "like", {"'abc'", "'ABC'"}), "0");
  EXPECT_EQ(sql(env, "like", {"'a%'", "'abc'"}), "1");
  EXPECT_EQ(sql(env, "like", {"'a!%'", "'a%'", "'!'"}), "1");
  FunctionDef* like = find_function(env, "like", 2);
  ASSERT_NE(like, nullptr);
  EXPECT_NE(like, function_registry_find(builtin_functions(), "like", 4));
  EXPECT_EQ(like->flags & (FN_LIKE | FN_CASE_SENSITIVE), FN_LIKE | FN_CASE_SENSITIVE);
  EXPECT_EQ(like->flags & FN_ENC_MASK, TEXT_ENC_UTF8);
  FunctionDef* glob = find_function(env, "glob", 2);
  EXPECT_EQ(glob->flags & (FN_LIKE | FN_CASE_SENSITIVE), FN_LIKE | FN_CASE_SENSITIVE);

  ASSERT_EQ(register_like(env.conn, false), VEXLOR_OK);
  EXPECT_EQ(sql(env, "like", {"'abc'", "'ABC'"}), "1");
  EXPECT_EQ(find_function(env, "like", 3)->flags & (FN_LIKE | FN_CASE_SENSITIVE), FN_LIKE);
  EXPECT_EQ(sql(env, "glob", {"'abc'", "'ABC'"}), "0");
  conn_free_functions(env.conn);
}

}  // namespace
