// Aggregates: count, sum, total, avg (integer overflow, approximate
// sums), min/max with their skip flags, group_concat; the per-row
// protocol of AggStep/AggFinal.
#include "func_fixture.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// One column of values, one row each.
Rows column(std::initializer_list<const char*> values) {
  Rows rows;
  for (const char* v : values) rows.push_back({v});
  return rows;
}

// The rows and the argument count are kept apart because an empty set of rows cannot say which
// form is meant: count over no rows exists with zero arguments and with one. argc picks the
// definition, while the length of a row's own list is what its step receives.
struct AggCase {
  const char* name;
  int argc;
  // One argument list per row, so for the zero-argument count a row is an empty list: {{}, {}, {}}
  // is three rows and gives 3, while {} is no rows and gives 0.
  Rows rows;
  const char* want;
};

TEST(Aggregates, Table) {
  FuncEnv env;
  const std::vector<AggCase> cases = {
      {"count", 0, {}, "0"},
      {"count", 0, {{}, {}, {}}, "3"},
      {"count", 1, column({"1", "NULL", "'a'", "NULL"}), "2"},
      {"count", 1, {}, "0"},
      {"sum", 1, {}, "NULL"},
      {"sum", 1, column({"NULL", "NULL"}), "NULL"},
      {"sum", 1, column({"1", "2", "3"}), "6"},
      {"sum", 1, column({"1", "2.5"}), "3.5"},
      {"sum", 1, column({"'4'", "'5'"}), "9"},            // numeric text counts as integer
      {"sum", 1, column({"'1.5'", "1"}), "2.5"},
      {"sum", 1, column({"'abc'", "1"}), "1.0"},          // non-numeric: approximate
      {"sum", 1, column({"9223372036854775807", "1"}), "error: integer overflow"},
      {"sum", 1, column({"9223372036854775807", "1", "-1"}), "error: integer overflow"},
      {"sum", 1, column({"9223372036854775807", "1.0"}), "9.22337203685478e+18"},
      {"sum", 1, column({"-9223372036854775808", "-1"}), "error: integer overflow"},
      {"total", 1, {}, "0.0"},
      {"total", 1, column({"9223372036854775807", "1"}), "9.22337203685478e+18"},
      {"total", 1, column({"1", "2"}), "3.0"},
      {"total", 1, column({"NULL"}), "0.0"},
      {"avg", 1, {}, "NULL"},
      {"avg", 1, column({"1", "2", "NULL"}), "1.5"},
      {"avg", 1, column({"9223372036854775807", "9223372036854775807"}), "9.22337203685478e+18"},
      {"avg", 1, column({"9007199254740993", "9007199254740993"}), "9.00719925474099e+15"},
      {"min", 1, {}, "NULL"},
      {"min", 1, column({"3", "NULL", "1", "2"}), "1"},
      {"max", 1, column({"3", "'a'", "x'00'", "NULL"}), "X'00'"},
      {"max", 1, column({"NULL", "NULL"}), "NULL"},
      {"min", 1, column({"'b'", "'a'", "'c'"}), "'a'"},
      {"group_concat", 1, column({"'a'", "NULL", "'b'"}), "'a,b'"},
      {"group_concat", 1, {}, "NULL"},
      {"group_concat", 1, column({"NULL"}), "NULL"},
      {"group_concat", 1, column({"1", "2.5", "x'41'"}), "'1,2.5,A'"},
      {"group_concat", 2, {{"'a'", "''"}, {"'b'", "''"}}, "'ab'"},
      {"group_concat", 2, {{"'a'", "'; '"}, {"NULL", "'; '"}, {"'b'", "'-'"}}, "'a-b'"},
      {"group_concat", 2, {{"'a'", "NULL"}, {"'b'", "NULL"}}, "'ab'"},
      {"group_concat", 2, {{"'a'", "'x'"}}, "'a'"},  // no separator before the first
  };
  // One FuncEnv serves the whole table because call_aggregate builds a fresh accumulator per call,
  // so nothing is carried from one case to the next.
  for (const auto& c : cases) {
    // Rebuilt per case for the failure message, since several cases share a name. Rows 1 and NULL
    // print as "(1)(NULL)".
    std::string rows;
    for (const auto& r : c.rows) {
      rows += "(";
      for (size_t i = 0; i < r.size(); i++) rows += (i ? "," : "") + r[i];
      rows += ")";
    }
    // Errors are compared here as text too, whether they were set in a step or in the final call,
    // because call_aggregate renders both as "error: ...".
    EXPECT_EQ(call_aggregate(env, c.name, c.rows, c.argc).text, c.want) << c.name << " over " << rows;
  }
}

TEST(Aggregates, SumOverflowIsAnError) {
  FuncEnv env;
  // The table sees just the text of an overflow. This call also checks the result code, which a
  // caller would act on.
  Outcome o = call_aggregate(env, "sum", column({"9223372036854775807", "1"}), 1);
  EXPECT_EQ(o.code, VEXLOR_ERROR);
  EXPECT_EQ(o.text, "error: integer overflow");
}

// min/max ask the interpreter to skip a row that did not replace the
// held value (and a NULL once a value is held).
TEST(Aggregates, MinMaxSkipFlags) {
  FuncEnv env;
  std::vector<int> skips;
  EXPECT_EQ(call_aggregate(env, "max", column({"NULL", "2", "1", "NULL", "3", "3"}), 1, &skips).text,
            "3");
  // Traced by row: NULL with nothing held gives 0, 2 is taken, 1 is lower and skipped, NULL is
  // skipped now that 2 is held, 3 replaces 2, and the second 3 is skipped because an equal value
  // does not replace.
  EXPECT_EQ(skips, (std::vector<int>{0, 0, 1, 1, 0, 1}));
  // call_aggregate appends to the vector, so the flags of the first run must go before the second.
  skips.clear();
  EXPECT_EQ(call_aggregate(env, "min", column({"2", "1", "1", "5"}), 1, &skips).text, "1");
  EXPECT_EQ(skips, (std::vector<int>{0, 0, 1, 1}));
}

TEST(Aggregates, MinMaxUseTheCollation) {
  FuncEnv env;
  char name[] = "NOCASE";
  // Lives on the stack and is passed by pointer, so it and the name array must outlive the call
  // that uses them.
  CollationDef nocase{name, ENC_UTF8, nullptr, collation_nocase, nullptr};
  // Ignoring case, b sorts after a, so 'B' wins. Without a collation the bytes decide: 'a' is 0x61
  // and 'B' is 0x42, so 'a' wins in the next call.
  EXPECT_EQ(call_aggregate(env, "max", column({"'B'", "'a'"}), 1, nullptr, &nocase).text, "'B'");
  EXPECT_EQ(call_aggregate(env, "max", column({"'B'", "'a'"}), 1).text, "'a'");
}

TEST(Aggregates, GroupConcatLengthLimit) {
  FuncEnv env;
  // Changes this test's own connection record; FuncEnv fills the limits afresh from the hard
  // maximums.
  env.conn->limits[LIMIT_LENGTH] = 30;
  Rows rows = column({"'aaaaaaaaaa'", "'bbbbbbbbbb'", "'cccccccc'"});  // 30 with commas
  // 10 + 1 + 10 + 1 + 8 bytes is exactly the limit, which is still allowed.
  EXPECT_EQ(call_aggregate(env, "group_concat", rows, 1).code, VEXLOR_OK);
  // Adds a comma and one letter, taking the result from 30 to 32 bytes.
  rows.push_back({"'d'"});
  Outcome o = call_aggregate(env, "group_concat", rows, 1);
  EXPECT_EQ(o.code, VEXLOR_TOO_BIG);
  EXPECT_EQ(o.text, "error: string or blob too big");
}

TEST(Aggregates, RegistryFlags) {
  FuncEnv env;
  FunctionDef* count0 = find_function(env, "count", 0);
  FunctionDef* min1 = find_function(env, "min", 1);
  FunctionDef* minN = find_function(env, "min", 3);
  // Stops the test here if a lookup fails, because the pointers are dereferenced below.
  ASSERT_TRUE(count0 && min1 && minN);
  EXPECT_TRUE(count0->flags & FN_COUNT);
  EXPECT_TRUE(min1->flags & FN_MINMAX);
  EXPECT_TRUE(min1->flags & FN_NEEDS_COLLATION);
  // The argument count chooses between two kinds of function under one name: min with one argument
  // is an aggregate and has a step, with three it is a scalar. FN_MINMAX belongs to the aggregate,
  // so the scalar form must not carry it.
  EXPECT_NE(min1->step, nullptr);
  EXPECT_NE(minN->scalar, nullptr);
  EXPECT_FALSE(minN->flags & FN_MINMAX);
}

}  // namespace
