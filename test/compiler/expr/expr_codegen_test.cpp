// Expression code generation, checked through the values the generated
// programs produce and through their instruction listings.

#include "sql_fixture.h"
#include "vm/function_context.h"

namespace {

// Compiles small SELECT statements and compares either the rendered result or counts of opcode
// text in the program listing with literal expectations. The value tables pair an expression with
// its exact rendering, so 3 and 3.0, or 1 and '1', are different answers. Fixtures add what a
// group needs before the test body runs: a table definition, a counting SQL function, or a
// subquery compiler installed through a global hook. Calls that pass false to compile look at the
// error and the listing, not at rows. Tests that drive a ParseContext by hand create the program
// with codegen_statement before emitting anything, and release it themselves.
struct ValueCase {
  const char* expr;
  const char* value;
};

class ExprValues : public SqlFixture {
 protected:
  // Each entry is compiled as a SELECT of its own. EXPECT rather than ASSERT lets the loop go on
  // after a mismatch, and the expression text in the message tells which entry failed.
  void check(const ValueCase* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(compile(std::string("SELECT ") + cases[i].expr).value(), cases[i].value)
          << cases[i].expr;
    }
  }
};

// A false operand settles AND and a true one settles OR, whatever the NULL side might be;
// otherwise NULL spreads. NOT (NULL AND 0) therefore goes through 0 to 1. NOT 'abc' is 1 because
// the text counts as the number 0, and the IS forms give 0 or 1 even for NULL.
TEST_F(ExprValues, ThreeValuedLogic) {
  static const ValueCase cases[] = {
      {"NULL AND 0", "0"},        {"0 AND NULL", "0"},       {"NULL AND 1", "NULL"},
      {"NULL OR 1", "1"},         {"NULL OR 0", "NULL"},     {"1 OR NULL", "1"},
      {"NOT NULL", "NULL"},       {"NOT 0", "1"},            {"NOT 'abc'", "1"},
      {"1 = NULL", "NULL"},       {"NULL <> NULL", "NULL"},  {"NULL IS NULL", "1"},
      {"NULL IS 1", "0"},         {"1 IS NOT NULL", "1"},    {"2 IS NOT 2", "0"},
      {"NULL ISNULL", "1"},       {"5 NOTNULL", "1"},        {"NULL NOT NULL", "0"},
      {"(1 = NULL) IS NULL", "1"}, {"NOT (NULL AND 0)", "1"},
  };
  check(cases, std::size(cases));
}

// Without affinity the storage classes order the operands: numbers before text, text before blobs.
// Texts compare byte by byte, so '2' < '10' is 0 and CAST(10 AS TEXT) < '9' is 1. CAST('abc' AS
// NUMERIC) yields 0, while the 'abc' on the other side cannot become a number and stays text,
// hence unequal.
TEST_F(ExprValues, ComparisonsWithAffinity) {
  static const ValueCase cases[] = {
      // Literals carry no affinity: an integer is never equal to a text.
      {"1 = '1'", "0"},
      {"2 < 10", "1"},
      {"'2' < '10'", "0"},
      {"1 < 'a'", "1"},
      {"x'00' > 'zzz'", "1"},
      // A CAST gives its operand's side an affinity that the other side takes.
      {"CAST(1 AS TEXT) = '1'", "1"},
      {"CAST('1' AS NUMERIC) = '1'", "1"},
      {"CAST('abc' AS NUMERIC) = 'abc'", "0"},
      {"CAST(10 AS TEXT) < '9'", "1"},
      {"1.0 = 1", "1"},
      {"'abc' >= 'abc'", "1"},
  };
  check(cases, std::size(cases));
}

// COLLATE binds tighter than the comparison, so in 'a' = 'A' COLLATE NOCASE it belongs to the
// right operand and applies because the left one names none. 'B' < 'a' holds in byte order but
// fails under NOCASE, where b sorts after a.
TEST_F(ExprValues, Collations) {
  static const ValueCase cases[] = {
      {"'a' = 'A'", "0"},
      {"'a' = 'A' COLLATE NOCASE", "1"},
      {"'a' COLLATE NOCASE = 'A'", "1"},
      {"'abc ' = 'abc' COLLATE RTRIM", "1"},
      {"'B' < 'a' COLLATE NOCASE", "0"},
      {"'B' < 'a'", "1"},
      // The left operand's collation wins over the right one's.
      {"'a' COLLATE BINARY = 'A' COLLATE NOCASE", "0"},
      {"'a' COLLATE NOCASE IN ('A', 'b')", "1"},
      {"'b' COLLATE NOCASE BETWEEN 'A' AND 'C'", "1"},
  };
  check(cases, std::size(cases));
}

// The smallest integer has to be recognised together with its minus sign, since
// 9223372036854775808 alone does not fit and becomes a real. Sums that leave the 64-bit range turn
// into reals instead of wrapping. Hex literals are taken as 64-bit patterns, so sixteen f digits
// give -1. The remainder keeps the sign of the left operand: -5 % 3 is -2.
TEST_F(ExprValues, IntegersAndOverflow) {
  static const ValueCase cases[] = {
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.2233720368547758e+18"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775807 + 1", "9.2233720368547758e+18"},
      {"-9223372036854775808 - 1", "-9.2233720368547758e+18"},
      {"0x7FFFFFFFFFFFFFFF", "9223372036854775807"},
      {"0xffffffffffffffff", "-1"},
      {"-0x10", "-16"},
      {"2147483648", "2147483648"},
      {"-2147483648", "-2147483648"},
      {"5 / 2", "2"},
      {"5.0 / 2", "2.5"},
      {"-5 % 3", "-2"},
      {"1 / 0", "NULL"},
      {"'3' + 4", "7"},
      {"- 'x'", "0"},
      {"-(1.5)", "-1.5"},
      {"~5", "-6"},
      {"1 << 3", "8"},
      {"-8 >> 1", "-4"},
      {"6 & 3", "2"},
      {"6 | 3", "7"},
      {"'a' || 1 || NULL", "NULL"},
      {"'a' || 1", "'a1'"},
      {"+'7'", "'7'"},
      {"x'414243'", "x'414243'"},
      {"'it''s'", "'it's'"},
      {"1e3", "1000.0"},
  };
  check(cases, std::size(cases));
}

// With a base, each WHEN is an equality test, so a NULL base does not match WHEN NULL and falls to
// ELSE. The first match wins, and a missing ELSE gives NULL.
TEST_F(ExprValues, CaseWithAndWithoutBase) {
  static const ValueCase cases[] = {
      {"CASE WHEN 1 THEN 'a' ELSE 'b' END", "'a'"},
      {"CASE WHEN 0 THEN 'a' ELSE 'b' END", "'b'"},
      {"CASE WHEN NULL THEN 'a' ELSE 'b' END", "'b'"},
      {"CASE WHEN 0 THEN 'a' END", "NULL"},
      {"CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "'b'"},
      {"CASE 3 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "NULL"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 0 END", "0"},
      {"CASE 'A' COLLATE NOCASE WHEN 'a' THEN 1 ELSE 0 END", "1"},
      {"CASE 1 WHEN 1 THEN 'x' WHEN 1 THEN 'y' END", "'x'"},
  };
  check(cases, std::size(cases));
}

// A NULL in the list turns a miss into NULL but leaves a hit at 1. An empty list has a definite
// answer even for a NULL left side. In the last case 2 IN (1, NULL) and its negation are both
// NULL, so neither WHEN is taken.
TEST_F(ExprValues, InListsWithNulls) {
  static const ValueCase cases[] = {
      {"1 IN (1, NULL)", "1"},
      {"2 IN (1, NULL)", "NULL"},
      {"2 IN (1, 3)", "0"},
      {"NULL IN (1, 2)", "NULL"},
      {"2 NOT IN (1, NULL)", "NULL"},
      {"3 NOT IN (1, 2)", "1"},
      {"1 NOT IN (1, 2)", "0"},
      {"1 IN ()", "0"},
      {"NULL NOT IN ()", "1"},
      {"1 IN (1)", "1"},
      {"'1' IN (1, 2)", "0"},
      {"CAST('1' AS INTEGER) IN (1, 2)", "1"},
      {"CASE WHEN 2 IN (1, NULL) THEN 'in' WHEN 2 NOT IN (1, NULL) THEN 'out' ELSE 'unknown' END",
       "'unknown'"},
  };
  check(cases, std::size(cases));
}

// The type name is searched for substrings in a fixed order of precedence: FLOATING POINT contains
// INT, which wins over FLOA, and TEXT wins over DOUB. Casting 7 to a blob goes through its text,
// whose single byte is 0x37. Reals are cut toward zero, so -12.7 becomes -12.
TEST_F(ExprValues, CastToEveryType) {
  static const ValueCase cases[] = {
      {"CAST('12abc' AS INTEGER)", "12"},
      {"CAST(12.7 AS INTEGER)", "12"},
      {"CAST(-12.7 AS INT)", "-12"},
      {"CAST('3.5' AS REAL)", "3.5"},
      {"CAST(3 AS REAL)", "3.0"},
      {"CAST(5 AS TEXT)", "'5'"},
      {"CAST(2.5 AS VARCHAR(10))", "'2.5'"},
      {"CAST('4' AS NUMERIC)", "4"},
      {"CAST('4.5e1' AS NUMERIC)", "45"},
      {"CAST('abc' AS NUMERIC)", "0"},
      {"CAST(x'41' AS TEXT)", "'A'"},
      {"CAST('A' AS BLOB)", "x'41'"},
      {"CAST(7 AS BLOB)", "x'37'"},
      {"CAST(NULL AS INTEGER)", "NULL"},
      {"CAST(NULL AS TEXT)", "NULL"},
      {"typeof(CAST(1 AS FLOATING POINT))", "'integer'"},
      {"typeof(CAST(1 AS DOUBLE TEXT))", "'text'"},
  };
  check(cases, std::size(cases));
}

// BETWEEN acts as two comparisons joined by AND. 5 BETWEEN NULL AND 3 is NULL AND 0, which is 0,
// while 2 BETWEEN NULL AND 3 is NULL AND 1, which is NULL. LIKE ignores ASCII case and GLOB does
// not.
TEST_F(ExprValues, BetweenLikeAndFunctions) {
  static const ValueCase cases[] = {
      {"2 BETWEEN 1 AND 3", "1"},
      {"5 BETWEEN 1 AND 3", "0"},
      {"NULL BETWEEN 1 AND 3", "NULL"},
      {"2 BETWEEN NULL AND 3", "NULL"},
      {"5 BETWEEN NULL AND 3", "0"},
      {"2 NOT BETWEEN 1 AND 3", "0"},
      {"'abc' LIKE 'A%'", "1"},
      {"'abc' NOT LIKE 'b%'", "1"},
      {"'abc' GLOB 'A*'", "0"},
      {"'abc' GLOB 'a*'", "1"},
      {"'a_c' LIKE 'a!_c' ESCAPE '!'", "1"},
      {"NULL LIKE 'a'", "NULL"},
      {"coalesce(NULL, 2, 3)", "2"},
      {"coalesce(NULL, NULL)", "NULL"},
      {"ifnull(NULL, 'x')", "'x'"},
      {"likely(5)", "5"},
      {"likelihood(6, 0.5)", "6"},
      {"length('abc')", "3"},
      {"typeof(1.5)", "'real'"},
      {"abs(-3) + length(x'0102')", "5"},
  };
  check(cases, std::size(cases));
}

// Expressions over one row of t(a INTEGER, b TEXT, c, d TEXT COLLATE
// NOCASE) holding (1, '1', 1, 'abc'), resolved as a CHECK constraint is
// and read from registers: column affinities and collations at work.
class ExprOverRow : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    t_ = add_table("t", {{"a", "INTEGER"}, {"b", "TEXT"}, {"c", nullptr}, {"d", "TEXT"}});
    // The column list passed to add_table holds just names and types, so the collation of d, at
    // position 3, is set afterwards.
    t_->columns[3].collation = conn_strdup(conn_, "NOCASE");
  }
  // Parses the expression as the sole item of a SELECT, resolves it against t_ alone, and emits a
  // program that loads one row into registers, evaluates the expression and returns it. The result
  // is the rendered value, or a text starting with "parse: " or "error: ", so a failure shows up
  // as a mismatch in the caller's comparison.
  std::string eval(const std::string& expr) {
    std::string error;
    SelectNode* s = parse_select("SELECT " + expr, &error);
    if (s == nullptr) return "parse: " + error;
    ParseContext pc{};
    pc.connection = conn_;
    ExprNode* e = s->result->items[0].expr;
    std::string out;
    if (resolve_self_reference(&pc, t_, NS_IS_CHECK, e, nullptr) == 0) {
      (void)codegen_statement(&pc);
      // The four registers must be consecutive and in column order, because a column reference is
      // read at check_base plus the column's position: a at base, b at base + 1, and so on to d at
      // base + 3.
      const int base = reg_alloc_n(&pc, 4);
      emit(&pc, OP_Integer, 1, base);
      emit4(&pc, OP_String8, 0, base + 1, 0, "1", 0);
      emit(&pc, OP_Integer, 1, base + 2);
      emit4(&pc, OP_String8, 0, base + 3, 0, "abc", 0);
      // Has to be set before expr_code runs, since that is when column references are turned into
      // register reads.
      pc.check_base = base;
      const int r = reg_alloc(&pc);
      expr_code(&pc, e, r);
      emit(&pc, OP_ResultRow, r, 1);
    }
    statement_epilogue(&pc);
    // The message is looked at first, so a program whose compilation reported an error is not
    // executed.
    if (pc.error_message != nullptr) {
      out = std::string("error: ") + pc.error_message;
    } else if (vm_execute(pc.program) == VEXLOR_ROW) {
      out = render(&pc.program->result_row[0]);
    } else {
      out = "run failed";
    }
    // The rendering or the message has already been copied into out, so the returned string does
    // not depend on the memory released here.
    statement_free(pc.program);
    conn_free(conn_, pc.error_message);
    select_free(conn_, s);
    return out;
  }
  TableDef* t_ = nullptr;
};

// A numeric column converts the other side: a = '1.0' compares 1 with 1. A text column does the
// reverse, so b > 10 compares '1' with '10' and is 0. c has no declared type and converts nothing,
// which leaves 1 and '1' unequal. Between a and b the numeric side prevails.
TEST_F(ExprOverRow, ColumnAffinityDecidesComparisons) {
  static const ValueCase cases[] = {
      {"a = '1'", "1"},          {"'1' = a", "1"},         {"a = '1.0'", "1"},
      {"a < '10'", "1"},         {"b = 1", "1"},           {"b > 10", "0"},
      {"c = '1'", "0"},          {"c = 1", "1"},           {"a = b", "1"},
      {"a IN ('1', '2')", "1"},  {"b IN (1, 2)", "1"},     {"c IN ('1', 2)", "0"},
      {"a BETWEEN '0' AND '5'", "1"},
      {"CASE b WHEN 1 THEN 'yes' ELSE 'no' END", "'yes'"},
      {"CASE c WHEN '1' THEN 'yes' ELSE 'no' END", "'no'"},
      {"a + b", "2"},            {"typeof(b)", "'text'"},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(eval(c.expr), c.value) << c.expr;
}

// The column's NOCASE applies from either side of the comparison, but an explicit COLLATE outranks
// it even when written on the right.
TEST_F(ExprOverRow, ColumnCollationsApply) {
  static const ValueCase cases[] = {
      {"d = 'ABC'", "1"},
      {"'ABC' = d", "1"},
      {"d = 'ABC' COLLATE BINARY", "0"},
      {"d IN ('x', 'ABC')", "1"},
      {"d BETWEEN 'AAA' AND 'ABD'", "1"},
      {"CASE d WHEN 'ABC' THEN 1 ELSE 0 END", "1"},
      {"b = 'x' OR d = 'ABC'", "1"},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(eval(c.expr), c.value) << c.expr;
}

// Messages are compared in full. The hex literal has seventeen digits, a 1 and sixteen zeros,
// which is one bit more than 64 bits can hold.
TEST_F(SqlFixture, CodeErrorsCarryExactMessages) {
  struct Case {
    const char* sql;
    const char* message;
  };
  static const Case cases[] = {
      {"SELECT 0x10000000000000000", "hex literal too big: 0x10000000000000000"},
      {"SELECT RAISE(IGNORE)", "RAISE() may only be used within a trigger-program"},
      // Resolution lets an aggregate of an aggregate query into WHERE;
      // no accumulator can serve it there.
      {"SELECT count(*) WHERE count(*) > 1", "misuse of aggregate: count()"},
      {"SELECT 'a' COLLATE nosuch = 'b'", "no such collation sequence: nosuch"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile(c.sql).error, c.message) << c.sql;
}

// A function of the test that counts its calls and returns its first
// argument (or the call number when it has none).
int g_calls = 0;
// The counter goes up before the result is set, so the first call without arguments after a reset
// returns 1. Returning the argument lets f(2) stand wherever a 2 is needed while its evaluations
// are counted.
void counting(FunctionContext* ctx, int argc, VmValue** argv) {
  ++g_calls;
  if (argc > 0) {
    (void)value_copy(ctx->out, argv[0]);
  } else {
    value_set_int64(ctx->out, g_calls);
  }
}

class ExprCalls : public SqlFixture {
 protected:
  // Registered with -1 arguments so that f(), f(2) and f(a, b) all reach the same function. The
  // counter is a global shared by the tests and must start from zero in each one.
  void SetUp() override {
    SqlFixture::SetUp();
    ASSERT_EQ(conn_create_function(conn_, "f", -1, TEXT_ENC_UTF8, nullptr, counting, nullptr,
                                   nullptr, nullptr),
              VEXLOR_OK);
    g_calls = 0;
  }
};

TEST_F(ExprCalls, LaterArgumentsOfCoalesceAreNotEvaluated) {
  EXPECT_EQ(compile("SELECT coalesce(1, f())").value(), "1");
  EXPECT_EQ(g_calls, 0);
  // The first f() returns 1, which is not NULL, so the second is skipped and the count stops at 1.
  EXPECT_EQ(compile("SELECT coalesce(NULL, f(), f())").value(), "1");
  EXPECT_EQ(g_calls, 1);
}

// The base is compared with both 1 and 2 here, and BETWEEN compares its operand with two bounds,
// so an operand coded once per comparison would raise the count to 2.
TEST_F(ExprCalls, CaseOperandIsEvaluatedOnce) {
  EXPECT_EQ(compile("SELECT CASE f(2) WHEN 1 THEN 'a' WHEN 2 THEN 'b' ELSE 'c' END").value(), "'b'");
  EXPECT_EQ(g_calls, 1);
  // Besides restarting the count, this makes the next f() return 1, which lies between 0 and 5.
  g_calls = 0;
  EXPECT_EQ(compile("SELECT f() BETWEEN 0 AND 5").value(), "1");
  EXPECT_EQ(g_calls, 1);
}

TEST_F(ExprCalls, ConstantsAreFactoredIntoThePrologue) {
  // The value is f(4 * 2) + 7, that is 8 + 7 = 15. The subtraction and the abs call have constant
  // operands and can move out of the body.
  SqlOutcome out = compile("SELECT f(abs(-4) * 2) + (10 - 3)");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.value(), "15");
  // Init jumps to the prologue after Halt, which computes the constant
  // operands once and returns to the body.
  ASSERT_GT(out.prologue, 0);
  EXPECT_EQ(out.listing[out.prologue - 1].rfind("Halt", 0), 0u);
  // Address 1 is the instruction right after Init, where the body starts.
  EXPECT_EQ(out.listing.back(), "Goto 0 1 0");
  int body_subtract = 0, prologue_subtract = 0, body_abs = 0, prologue_abs = 0;
  for (int i = 0; i < static_cast<int>(out.listing.size()); ++i) {
    const bool in_prologue = i >= out.prologue;
    // A match at position 0 means the line begins with the opcode name. The conditional selects
    // which of the two counters is incremented. For abs the search covers the whole line, because
    // the function's name comes after the operands.
    if (out.listing[i].rfind("Subtract", 0) == 0) (in_prologue ? prologue_subtract : body_subtract)++;
    if (out.listing[i].find("abs(1)") != std::string::npos) (in_prologue ? prologue_abs : body_abs)++;
  }
  EXPECT_EQ(body_subtract, 0);
  EXPECT_EQ(prologue_subtract, 1);
  EXPECT_EQ(body_abs, 0);
  EXPECT_EQ(prologue_abs, 1);
  // The call of f itself stays in the body.
  int body_f = 0;
  // f is called in place although its argument is constant; just the argument's computation has
  // moved.
  for (int i = 0; i < out.prologue; ++i) body_f += out.listing[i].find(" f(-1)") != std::string::npos;
  EXPECT_EQ(body_f, 1);
}

// The calls of f return 1 and 2, giving 1 + 40000 = 40001 and 2 - 40000 = -39998. Both expressions
// read the constant from a single load.
TEST_F(ExprCalls, EqualConstantsShareOneRegister) {
  SqlOutcome out = compile("SELECT f() + 40000, f() - 40000");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("Integer 40000"), 1);
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0], (std::vector<std::string>{"40001", "-39998"}));
}

TEST_F(SqlFixture, WithoutFactoringConstantsAreCodedInPlace) {
  // The mask belongs to the connection and has to be set before compiling. With this bit set
  // nothing is moved behind Halt, and the reported prologue position stays 0.
  conn_->optimisations_off = 0x08;
  SqlOutcome out = compile("SELECT 1 + 2");
  EXPECT_EQ(out.value(), "3");
  EXPECT_EQ(out.prologue, 0);
}

// A stand-in for the select compiler: a scalar subquery yields 7, EXISTS
// yields 1, and a set gets one row holding 5.
void fake_subselect(ParseContext* pc, SelectNode*, int destination, int param, char) {
  // The meaning of param depends on the destination: for a set it is the cursor to insert into,
  // otherwise the register that receives the result. The query itself is ignored, so even (SELECT
  // 1) yields 7.
  if (destination == SUBSELECT_SET) {
    const int r = reg_alloc(pc);
    emit(pc, OP_Integer, 5, r);
    emit(pc, OP_IdxInsert, param, r);
  } else {
    emit(pc, OP_Integer, destination == SUBSELECT_EXISTS ? 1 : 7, param);
  }
}

class ExprSubqueries : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    add_table("t", {{"a", "INTEGER"}, {"b", "TEXT"}});
    subselect_compiler = fake_subselect;
  }
  void TearDown() override {
    // The hook is global. Left in place it would serve later tests as well, including the one that
    // expects subqueries to be refused.
    subselect_compiler = nullptr;
    SqlFixture::TearDown();
  }
};

TEST_F(ExprSubqueries, UncorrelatedOnesRunOncePerExecution) {
  SqlOutcome out = compile("SELECT (SELECT 1) + 1, EXISTS (SELECT 2)");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("Once"), 2);
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0], (std::vector<std::string>{"8", "1"}));
  // A correlated one is computed again for every row.
  out = compile("SELECT (SELECT t.a) FROM t", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("Once"), 0);
}

TEST_F(ExprSubqueries, NullInASetTellsEmptyFromNull) {
  // NULL IN (empty set) is false, NULL IN (a set) is NULL: the left side
  // is tested for NULL and the set rewound before the lookup.
  SqlOutcome out = compile("SELECT a IN (SELECT a FROM t) FROM t", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("OpenEphemeral"), 1);
  EXPECT_EQ(out.count("NotNull"), 1);
  EXPECT_EQ(out.count("Rewind"), 2);  // the has-null probe and the empty-set test
  EXPECT_EQ(out.count("Found"), 1);
  // As a WHERE filter NULL and false lead to the same place: NotFound.
  out = compile("SELECT 1 FROM t WHERE a IN (SELECT a FROM t)", false);
  EXPECT_EQ(out.count("NotFound"), 1);
  EXPECT_EQ(out.count("IsNull"), 1);
}

TEST_F(ExprSubqueries, SimpleSubSelectsSearchTheirTableOrIndex) {
  TableDef* u = add_table("u", {{"a", "INTEGER"}, {"d", "TEXT"}});
  // The table and its index get different root pages, so the second operand of OpenRead tells
  // which was opened: 4 for the table, 5 for the index.
  u->root_page = 4;
  IndexDef* ix = index_def_add(conn_, u, "u_a", 1);
  ASSERT_NE(ix, nullptr);
  ix->columns[0] = 0;
  // Marks the index as unique; the last part of the test sets 0 to take that away again.
  ix->conflict = 2;
  ix->root_page = 5;
  // A unique index on the column answers the membership test.
  SqlOutcome out = compile("SELECT 1 FROM t WHERE a IN (SELECT a FROM u)", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("OpenRead 2 5 0 k(1,B)"), 1);
  EXPECT_EQ(out.count("OpenEphemeral"), 0);
  EXPECT_EQ(out.count("NotFound 2 "), 1);
  EXPECT_EQ(out.count("Transaction 0 0 0"), 1);  // the read is verified against the schema
  // The rowid is looked up in the table itself.
  out = compile("SELECT 1 FROM t WHERE rowid IN (SELECT rowid FROM u)", false);
  EXPECT_EQ(out.count("OpenRead 2 4 0 2"), 1);
  EXPECT_EQ(out.count("NotExists 2 "), 1);
  // No index on d, and a text column cannot serve a numeric comparison:
  // the set is built.
  out = compile("SELECT 1 FROM t WHERE a IN (SELECT d FROM u)", false);
  EXPECT_EQ(out.count("OpenRead"), 0);
  EXPECT_EQ(out.count("OpenEphemeral"), 1);
  // A non-unique index does not serve a membership test.
  ix->conflict = 0;
  out = compile("SELECT 1 FROM t WHERE a IN (SELECT a FROM u)", false);
  EXPECT_EQ(out.count("OpenRead"), 0);
}

// Runs on the plain fixture, where no subquery compiler is installed.
TEST_F(SqlFixture, SubqueriesNeedTheSelectCompiler) {
  EXPECT_EQ(compile("SELECT (SELECT 1)").error, "subqueries cannot be compiled yet");
}

// ?1 takes number 1, :name the next free number, 2, and the second ?1 refers to number 1 again.
// Nothing is bound, so both parameters read as NULL and ?1 IS NULL gives 1.
TEST_F(SqlFixture, ParametersAndTheirNames) {
  SqlOutcome out = compile("SELECT ?1 IS NULL, :name, ?1");
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0], (std::vector<std::string>{"1", "NULL", "NULL"}));
  EXPECT_EQ(out.count("Variable 2 "), 1);
  for (const std::string& l : out.listing) {
    if (l.rfind("Variable 2 ", 0) == 0) {
      EXPECT_NE(l.find(":name"), std::string::npos) << l;
    }
  }
}

TEST_F(SqlFixture, EpilogueOpensTransactionsAndDropsTrailingCloses) {
  ParseContext pc{};
  pc.connection = conn_;
  schema_.generation = 3;
  Statement* stmt = codegen_statement(&pc);
  ASSERT_NE(stmt, nullptr);
  emit(&pc, OP_Integer, 1, reg_alloc(&pc));
  emit(&pc, OP_Close, 0);
  emit(&pc, OP_Close, 1);
  // Bit 0 in both masks stands for database 0: it needs a schema check and is written to. In the
  // expected Transaction line the 1 is the write flag, 7 the cookie value and 3 the schema
  // generation.
  pc.cookie_mask = 1;
  pc.write_mask = 1;
  pc.cookie_values[0] = 7;
  statement_epilogue(&pc);
  EXPECT_EQ(pc.rc, VEXLOR_DONE);
  EXPECT_EQ(pc.register_count, 0);
  EXPECT_EQ(pc.cookie_mask, 0u);
  const std::vector<std::string> listing = listing_of(stmt);
  // Both Close instructions are gone, which puts Halt at address 2 and the prologue at 3, the
  // target of Init. The final Goto leads back to address 1.
  EXPECT_EQ(listing, (std::vector<std::string>{"Init 0 3 0", "Integer 1 1 0", "Halt 0 0 0",
                                               "Transaction 0 1 7 3 p5=01", "Goto 0 1 0"}));
  statement_free(stmt);
}

TEST_F(SqlFixture, EpilogueAfterAnErrorLeavesTheProgramUnready) {
  ParseContext pc{};
  pc.connection = conn_;
  Statement* stmt = codegen_statement(&pc);
  parse_error(&pc, "boom");
  statement_epilogue(&pc);
  EXPECT_EQ(pc.rc, VEXLOR_ERROR);
  // The one instruction left is the Init that codegen_statement put there.
  EXPECT_EQ(stmt->program.op_count, 1);  // no Halt, no prologue
  conn_free(conn_, pc.error_message);
  statement_free(stmt);
}

TEST_F(SqlFixture, RaiseHaltsTheTriggerProgram) {
  TableDef* t = add_table("t", {{"a", "INTEGER"}});
  struct Case {
    const char* sql;
    const char* halt;
    bool may_abort;
  };
  const Case cases[] = {
      {"SELECT RAISE(IGNORE)", "Halt 0 4 0", false},
      {"SELECT RAISE(ABORT, 'bad a')", "Halt 1811 2 0 bad a", true},
      {"SELECT RAISE(FAIL, oops)", "Halt 1811 3 0 oops", false},
  };
  for (const Case& c : cases) {
    std::string error;
    SelectNode* s = parse_select(c.sql, &error);
    ASSERT_NE(s, nullptr) << c.sql;
    ParseContext pc{};
    pc.connection = conn_;
    // RAISE is accepted because a trigger table is set; without one the same RAISE(IGNORE) is a
    // compile error.
    pc.trigger_table = t;
    (void)codegen_statement(&pc);
    expr_code(&pc, s->result->items[0].expr, reg_alloc(&pc));
    EXPECT_EQ(pc.error_count, 0) << c.sql;
    // The epilogue is not run here, so the Halt made for RAISE is still the last instruction. Its
    // second operand carries the action: 4 for IGNORE, 2 for ABORT, 3 for FAIL.
    EXPECT_EQ(listing_of(pc.program).back(), c.halt) << c.sql;
    EXPECT_EQ(pc.may_abort != 0, c.may_abort) << c.sql;
    statement_free(pc.program);
    select_free(conn_, s);
  }
}

TEST_F(ExprSubqueries, QueryPlanNamesTheSubqueries) {
  std::string error;
  SelectNode* s = parse_select("SELECT (SELECT 1), (SELECT t.a), a IN (SELECT a FROM t) FROM t", &error);
  ASSERT_NE(s, nullptr);
  ParseContext pc{};
  pc.connection = conn_;
  pc.explain = 2;
  // The three plan lines show the same number because fake_subselect does not advance this
  // counter.
  pc.next_select_id = 2;
  // Names have to be resolved before code is made: the CORRELATED in the second plan line depends
  // on knowing that t.a belongs to the outer query.
  prepare_select(&pc, s, nullptr);
  ASSERT_EQ(pc.error_count, 0);
  (void)codegen_statement(&pc);
  const int base = reg_alloc_n(&pc, 3);
  (void)expr_code_list(&pc, s->result, base, 0);
  std::vector<std::string> plan;
  for (const std::string& l : listing_of(pc.program)) {
    if (l.rfind("Explain", 0) == 0) plan.push_back(l);
  }
  EXPECT_EQ(plan, (std::vector<std::string>{"Explain 0 0 0 EXECUTE SCALAR SUBQUERY 2",
                                            "Explain 0 0 0 EXECUTE CORRELATED SCALAR SUBQUERY 2",
                                            "Explain 0 0 0 EXECUTE LIST SUBQUERY 2"}));
  statement_free(pc.program);
  conn_free(conn_, pc.error_message);
  select_free(conn_, s);
}

class ExprListing : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    // The positions matter, since the tests look for "Column 0 n" with 0, 1 and 2 for a, b and c.
    // The trailing space in those patterns keeps a number from matching the start of a longer one.
    add_table("t", {{"a", "INTEGER"}, {"b", "TEXT"}, {"c", "REAL"}});
  }
};

TEST_F(ExprListing, ColumnCacheAvoidsRedundantLoads) {
  // a is referenced four times and b twice, yet each is loaded from the row once.
  SqlOutcome out = compile("SELECT a + a, a * 2, b, b || a FROM t", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("Column 0 0 "), 1);
  EXPECT_EQ(out.count("Column 0 1 "), 1);
}

TEST_F(ExprListing, ConditionalLoadsAreForgottenAfterTheirBranch) {
  // a is first read inside a WHEN branch; the read after the CASE must
  // not rely on it.
  SqlOutcome out = compile("SELECT CASE WHEN b THEN a END, a FROM t", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("Column 0 0 "), 2);
  // Without the cache every reference reads the row.
  conn_->optimisations_off = 0x02;
  out = compile("SELECT a + a FROM t", false);
  EXPECT_EQ(out.count("Column 0 0 "), 2);
}

TEST_F(ExprCalls, AdjacentArgumentCopiesMerge) {
  add_table("t", {{"a", "INTEGER"}, {"b", "TEXT"}});
  SqlOutcome out = compile("SELECT a, b, f(a, b) FROM t", false);
  ASSERT_EQ(out.error, "");
  // Both cached columns reach the argument registers with one deep Copy
  // of two registers.
  EXPECT_EQ(out.count("Copy 1 "), 1);
  for (const std::string& l : out.listing) {
    if (l.rfind("Copy ", 0) == 0) {
      // The last operand counts the registers beyond the first, so 1 means that two are copied.
      EXPECT_EQ(l.substr(l.size() - 2), " 1") << l;
    }
  }
}

// A REAL column may store an integral value as an integer, so the load is followed by a
// conversion. The second reference reuses the converted register and needs neither step.
TEST_F(ExprListing, RealColumnsGetRealAffinity) {
  SqlOutcome out = compile("SELECT c, c FROM t", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("Column 0 2 "), 1);
  EXPECT_EQ(out.count("RealAffinity"), 1);
}

TEST_F(ExprListing, ColumnDefaultsRideOnTheRead) {
  TableDef* t = tables_[0];
  ColumnDef* d = table_def_add_column(conn_, t, "d", "TEXT");
  ASSERT_NE(d, nullptr);
  ParseContext pc{};
  pc.connection = conn_;
  // The parse context is used just to build the node, which then hangs on the column. A default on
  // the read is needed because rows stored before a column was added have records without its
  // field.
  d->default_value = expr_new_int(&pc, TK_INTEGER, 5);
  SqlOutcome out = compile("SELECT d FROM t", false);
  ASSERT_EQ(out.error, "");
  // The default, with the column's text affinity, is the read's p4.
  EXPECT_EQ(out.count("Column 0 3 1 5"), 1);
}

// Each list item costs one Eq. Two constants are still too few for a set, whereas three, as in the
// next test, get one.
TEST_F(ExprListing, ShortOrNonConstantInListsCompileAsComparisons) {
  SqlOutcome out = compile("SELECT a IN (b, 3) FROM t", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("OpenEphemeral"), 0);
  EXPECT_EQ(out.count("Eq "), 2);
  out = compile("SELECT a IN (1, 2) FROM t", false);
  EXPECT_EQ(out.count("OpenEphemeral"), 0);
}

// Three constants give three inserts into the set, and Once keeps them from being repeated for
// each row. An item such as b changes with the row, so a set built once could not hold it.
TEST_F(ExprListing, LongConstantInListBuildsASetOnce) {
  SqlOutcome out = compile("SELECT a IN (1, 2, 3) FROM t", false);
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.count("Once"), 1);
  EXPECT_EQ(out.count("OpenEphemeral"), 1);
  EXPECT_EQ(out.count("IdxInsert"), 3);
  EXPECT_EQ(out.count("Affinity"), 1);
  // The IN value needs to tell NULL from false: Found plus the has-null test.
  EXPECT_EQ(out.count("Found"), 1);
  // A list with a non-constant item is tested item by item instead.
  out = compile("SELECT a IN (1, 2, b) FROM t", false);
  EXPECT_EQ(out.count("OpenEphemeral"), 0);
  EXPECT_EQ(out.count("Eq "), 3);
}

// The flags in p5 tell the read that just the length or the type is wanted, so the full content
// need not be loaded. The loop checks that each flag sits on the right column: 40 on b for length,
// 80 on a for typeof.
TEST_F(ExprListing, LengthAndTypeofReadOnlyWhatTheyNeed) {
  SqlOutcome out = compile("SELECT length(b), typeof(a) FROM t", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("Column 0 1 "), 1);
  EXPECT_EQ(out.count("Column 0 0 "), 1);
  for (const std::string& l : out.listing) {
    if (l.rfind("Column 0 1 ", 0) == 0) {
      EXPECT_NE(l.find("p5=40"), std::string::npos) << l;
    }
    if (l.rfind("Column 0 0 ", 0) == 0) {
      EXPECT_NE(l.find("p5=80"), std::string::npos) << l;
    }
  }
}

}  // namespace
