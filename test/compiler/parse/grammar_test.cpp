// The grammar as a whole: precedence, trees of each construct, errors,
// limits, and a corpus that reaches every production.

#include <cstring>
#include <fstream>
#include <sstream>

#include "compiler/parse/grammar_tables.h"
#include "compiler/parse/parser.h"
#include "compiler/tokenize/tokenizer.h"
#include "parse_support.h"
#include "vm/statement.h"

namespace {

// Pairs a piece of SQL with the text its tree must render to. The same struct serves bare
// expressions, which go through expr_tree, and whole statements, which go through parse, so in
// SelectClauses and StatementTrees the expr field holds a complete statement.
struct TreeCase {
  const char* expr;
  const char* tree;
};

// Trees are written in prefix form, so nesting shows binding strength and associativity directly:
// "a - b - c" gives (- (- a b) c), which is left associative, and "a + b || c" gives (+ a (|| b
// c)), so || binds tighter than +. Parentheses in the source leave no node of their own; they
// merely change the nesting.
TEST_F(ParseTest, PrecedenceAndAssociativity) {
  // LIKE, GLOB and MATCH put their right operand first: "a LIKE b" becomes (LIKE b a), with an
  // ESCAPE operand third. The negated forms have no node of their own and are wrapped in NOT.
  // COLLATE binds tighter than || but stays outside a unary minus, so "-a COLLATE x" collates the
  // negated value.
  const TreeCase cases[] = {
      {"NOT a = b", "(NOT (= a b))"},
      {"a = b BETWEEN c AND d", "(BETWEEN (= a b) c d)"},
      {"-a COLLATE x", "(COLLATE x (NEGATE a))"},
      {"a LIKE b ESCAPE c || d", "(LIKE b a (|| c d))"},
      {"a OR b AND c", "(OR a (AND b c))"},
      {"a AND b OR c", "(OR (AND a b) c)"},
      {"a || b COLLATE x", "(|| a (COLLATE x b))"},
      {"a - b - c", "(- (- a b) c)"},
      {"a / b * c", "(* (/ a b) c)"},
      {"a * b + c", "(+ (* a b) c)"},
      {"a + b * c", "(+ a (* b c))"},
      {"a < b = c", "(= (< a b) c)"},
      {"a = b < c", "(= a (< b c))"},
      {"a = b = c", "(= (= a b) c)"},
      {"a & b + c", "(& a (+ b c))"},
      {"a << b | c", "(| (<< a b) c)"},
      {"a + b || c", "(+ a (|| b c))"},
      {"- - a", "(NEGATE (NEGATE a))"},
      {"NOT NOT a", "(NOT (NOT a))"},
      {"~a + b", "(+ (~ a) b)"},
      {"-a * b", "(* (NEGATE a) b)"},
      {"+a", "(UPLUS a)"},
      {"NOT a AND b", "(AND (NOT a) b)"},
      {"a = b AND c", "(AND (= a b) c)"},
      {"a IS NOT b = c", "(= (IS NOT a b) c)"},
      {"a NOT LIKE b ESCAPE c", "(NOT (LIKE b a c))"},
      {"a GLOB b AND c", "(AND (GLOB b a) c)"},
      {"a MATCH b", "(MATCH b a)"},
      {"x BETWEEN 1 AND 2 AND y", "(AND (BETWEEN x 1 2) y)"},
      {"x NOT BETWEEN 1 AND 2", "(NOT (BETWEEN x 1 2))"},
      {"a < b BETWEEN c AND d", "(BETWEEN (< a b) c d)"},
      {"a NOT NULL = b", "(= (NOTNULL a) b)"},
      {"a + b ISNULL", "(ISNULL (+ a b))"},
      {"(a OR b) AND c", "(AND (OR a b) c)"},
  };
  for (const TreeCase& c : cases) EXPECT_EQ(expr_tree(c.expr), c.tree) << c.expr;
}

// Besides plain shapes, these rows pin the rewrites that are already visible in the parser's tree.
// An empty IN list folds to 0, or 1 when negated, and a one-element list becomes = or !=. A
// constant 0 on either side of AND folds the whole term to 0, whereas "a AND 1" is kept as
// written.
TEST_F(ParseTest, ExpressionConstructs) {
  // A table name after IN turns into a SELECT * subquery over that table. A CASE without an
  // operand shows "-" in the operand's place, and count(*) renders with no arguments. 2147483647
  // and 2147483648 lie on either side of the largest signed 32-bit integer, and both must come
  // back with their digits unchanged.
  const TreeCase cases[] = {
      {"a IS NULL", "(ISNULL a)"},
      {"a IS NOT NULL", "(NOTNULL a)"},
      {"a IS b", "(IS a b)"},
      {"x IN ()", "0"},
      {"x NOT IN ()", "1"},
      {"x IN (5)", "(= x 5)"},
      {"x NOT IN (5)", "(!= x 5)"},
      {"x IN (1, 2)", "(IN x 1 2)"},
      {"x NOT IN (1, 2)", "(NOT (IN x 1 2))"},
      {"x IN t", "(IN x (SELECT [*] (FROM t)))"},
      {"x IN d.t", "(IN x (SELECT [*] (FROM d.t)))"},
      {"x IN (SELECT y)", "(IN x (SELECT [y]))"},
      {"EXISTS (SELECT 1)", "(EXISTS (SELECT [1]))"},
      {"(SELECT 1)", "(SUBQUERY (SELECT [1]))"},
      {"CASE x WHEN 1 THEN 2 ELSE 3 END", "(CASE x 1 2 3)"},
      {"CASE WHEN a THEN b END", "(CASE - a b)"},
      {"CAST(a AS VARCHAR(10))", "(CAST AS VARCHAR(10) a)"},
      {"count(DISTINCT a)", "(count DISTINCT a)"},
      {"count(*)", "(count)"},
      {"f(a, b)", "(f a b)"},
      {"current_time", "(current_time)"},
      {"t.c", "(. t c)"},
      {"d.t.c", "(. d (. t c))"},
      {"\"q\".\"c\"", "(. q c)"},
      {"'it''s'", "'it's'"},
      {"\"a\"\"b\"", "a\"b"},
      {"[a b]", "a b"},
      {"`x``y`", "x`y"},
      {"''", "''"},
      {"12", "12"},
      {"2147483647", "2147483647"},
      {"2147483648", "2147483648"},
      {"0x10", "0x10"},
      {"1.5e3", "1.5e3"},
      {"X'0a'", "X'0a'"},
      {"NULL", "NULL"},
      {"a AND 0", "0"},
      {"0 AND a", "0"},
      {"a AND 1", "(AND a 1)"},
      {"RAISE(IGNORE)", "(RAISE 4)"},
      {"RAISE(ABORT, 'no way')", "(RAISE 2 no way)"},
      {"a COLLATE \"nocase\"", "(COLLATE nocase a)"},
      {"left", "left"},
      {"key + temp + replace", "(+ (+ key temp) replace)"},
      {"a AS x", "a AS x"},
      {"a 'y'", "a AS y"},
      {"t.*", "(. t *)"},
      {"*", "*"},
  };
  for (const TreeCase& c : cases) EXPECT_EQ(expr_tree(c.expr), c.tree) << c.expr;
}

TEST_F(ParseTest, SelectClauses) {
  // "LIMIT 10, 20" puts the offset first, so it yields the same LIMIT 20 and OFFSET 10 as the
  // spelled-out form. The number in angle brackets before a table is its join type, and the values
  // combine: LEFT gives 40, NATURAL gives 4 and NATURAL LEFT OUTER gives 44. One table in
  // parentheses is unwrapped, while a parenthesised list becomes a SELECT * subquery, as do
  // several VALUES rows to the right of INTERSECT.
  const TreeCase cases[] = {
      {"SELECT a FROM t WHERE b GROUP BY c HAVING d ORDER BY e DESC, f LIMIT 10, 20",
       "(SELECT (SELECT [a] (FROM t) (WHERE b) (HAVING d) (GROUP BY [c]) (ORDER BY [e DESC, f]) "
       "(LIMIT 20) (OFFSET 10)))"},
      {"SELECT a FROM t LIMIT 20 OFFSET 10", "(SELECT (SELECT [a] (FROM t) (LIMIT 20) (OFFSET 10)))"},
      {"SELECT DISTINCT a FROM t", "(SELECT (SELECT DISTINCT [a] (FROM t)))"},
      {"VALUES (1), (2), (3)",
       "(SELECT (ALL-VALUES (VALUES [1]) UNION ALL (VALUES [2]) UNION ALL (VALUES [3])))"},
      {"SELECT 1 UNION SELECT 2 EXCEPT SELECT 3",
       "(SELECT ((SELECT [1]) UNION (SELECT [2]) EXCEPT (SELECT [3])))"},
      {"SELECT 1 INTERSECT VALUES (2), (3)",
       "(SELECT ((SELECT [1]) INTERSECT (SELECT [*] (FROM (ALL-VALUES (VALUES [2]) UNION ALL "
       "(VALUES [3]))))))"},
      {"SELECT * FROM a LEFT JOIN b ON x, c NATURAL JOIN d USING (k, l)",
       "(SELECT (SELECT [*] (FROM a <40> b (ON x) <1> c <4> d (USING {k l}))))"},
      {"SELECT * FROM a CROSS JOIN b JOIN c NATURAL LEFT OUTER JOIN d",
       "(SELECT (SELECT [*] (FROM a <3> b <1> c <44> d)))"},
      {"SELECT * FROM main.t AS x INDEXED BY i, u NOT INDEXED",
       "(SELECT (SELECT [*] (FROM main.t AS x INDEXED BY i <1> u NOT INDEXED)))"},
      {"SELECT * FROM (a)", "(SELECT (SELECT [*] (FROM a)))"},
      {"SELECT * FROM (a) AS z", "(SELECT (SELECT [*] (FROM a AS z)))"},
      {"SELECT * FROM b, (a, c)", "(SELECT (SELECT [*] (FROM b <1> (SELECT [*] (FROM a <1> c)))))"},
      {"SELECT * FROM (SELECT 1) AS s", "(SELECT (SELECT [*] (FROM (SELECT [1]) AS s)))"},
      {"WITH x(a) AS (SELECT 1), y AS (SELECT 2) SELECT * FROM x",
       "(SELECT ((WITH (x [null AS a] (SELECT [1])) (y (SELECT [2]))) (SELECT [*] (FROM x))))"},
      {"SELECT * FROM replace AS key", "(SELECT (SELECT [*] (FROM replace AS key)))"},
  };
  for (const TreeCase& c : cases) {
    ParseOutcome out = parse(c.expr);
    // This has to be an ASSERT because the next line indexes trees[0]. A statement that fails to
    // parse may leave the vector empty, and the parser's message then explains why.
    ASSERT_EQ(out.trees.size(), 1u) << c.expr << ": " << out.message;
    EXPECT_EQ(out.trees[0], c.tree) << c.expr;
  }
}

TEST_F(ParseTest, StatementTrees) {
  // The number after UPDATE or INSERT is the conflict action: IGNORE gives 4, FAIL 3 and REPLACE
  // 5, and 10 appears where no action is written. RAISE(IGNORE) in ExpressionConstructs shows the
  // same 4. Names lose their quotes or brackets, so "b" and [b] both render as b.
  const TreeCase cases[] = {
      {"DELETE FROM t INDEXED BY i WHERE a = 1", "(DELETE t INDEXED BY i (WHERE (= a 1)))"},
      {"UPDATE OR IGNORE t SET a = 1, \"b\" = a + 1 WHERE c",
       "(UPDATE 4 t [1 AS a, (+ a 1) AS b] (WHERE c))"},
      {"INSERT INTO main.t (a, [b]) VALUES (1, 2)", "(INSERT 10 main.t {a b} (VALUES [1, 2]))"},
      {"REPLACE INTO t DEFAULT VALUES", "(INSERT 5 t)"},
      {"INSERT OR FAIL INTO t SELECT * FROM u", "(INSERT 3 t (SELECT [*] (FROM u)))"},
      {"CREATE UNIQUE INDEX i ON t (a COLLATE nocase DESC, b) WHERE a > 0",
       "(CREATE INDEX 2 t [(COLLATE nocase) AS a DESC, null AS b] (WHERE (> a 0)))"},
      {"PRAGMA main.cache_size = -100", "(PRAGMA main.cache_size -100)"},
      {"PRAGMA journal_mode(DELETE)", "(PRAGMA journal_mode DELETE)"},
      {"ATTACH 'f.db' AS aux KEY 'k'", "(ATTACH 'f.db' aux 'k')"},
      {"CREATE TRIGGER r AFTER UPDATE OF a ON t WHEN new.a BEGIN UPDATE u SET x = 1; "
       "INSERT INTO u VALUES (1); DELETE FROM u WHERE 1; SELECT 2; END",
       "(CREATE TRIGGER 31 t {a} (WHERE (. new a)))|(TRIGGER BODY (10 UPDATE u [1 AS x]) "
       "(10 INSERT u (VALUES [1])) (10 DELETE u (WHERE 1)) (10 SELECT (SELECT [2])))"},
  };
  // One statement can report several trees: CREATE TRIGGER yields its header and then its body.
  // They are joined with "|" so that a single string covers both count and order, and a statement
  // that reports no tree compares as an empty string instead of being indexed.
  for (const TreeCase& c : cases) {
    ParseOutcome out = parse(c.expr);
    std::string joined;
    for (const std::string& t : out.trees) joined += (joined.empty() ? "" : "|") + t;
    EXPECT_EQ(joined, c.tree) << c.expr;
  }
}

// A statement with the exact message it must produce. The whole text is compared, including the
// quoted token.
struct ErrorCase {
  const char* sql;
  const char* message;
};

TEST_F(ParseTest, ErrorsNameTheOffendingToken) {
  // When the text simply ends too early, the message names the last real token, so "SELECT (1"
  // complains about "1". The parameter rows sit just outside the range, at 0 and 1000. WITH names
  // are compared without regard to case, and the message quotes the second spelling, X. Rows
  // expecting "not yet compiled" or a missing primary key did get through the grammar; the
  // complaint comes from the statement's compiler.
  const ErrorCase cases[] = {
      {"SELECT * FROM WHERE", "near \"WHERE\": syntax error"},
      {"SELECT 1 2", "near \"2\": syntax error"},
      {"SELECT * FROM t WHERE", "near \"WHERE\": syntax error"},
      {"CREATE TABLE t(", "near \"(\": syntax error"},
      {"SELECT (1", "near \"1\": syntax error"},
      {"SELECT 1 FROM t t2 t3", "near \"t3\": syntax error"},
      {"DROP nothing", "near \"nothing\": syntax error"},
      {"SELECT 'abc", "unrecognized token: \"'abc\""},
      {"SELECT $", "unrecognized token: \"$\""},
      {"SELECT 12abc", "unrecognized token: \"12abc\""},
      {"SELECT !x", "unrecognized token: \"!x\""},
      {"SELECT #1", "near \"#1\": syntax error"},
      {"SELECT ?0", "variable number must be between ?1 and ?999"},
      {"SELECT ?1000", "variable number must be between ?1 and ?999"},
      {"SELECT * FROM a ON 1", "a JOIN clause is required before ON"},
      {"SELECT * FROM a USING (b)", "a JOIN clause is required before USING"},
      {"SELECT * FROM a FULL JOIN b", "RIGHT and FULL OUTER JOINs are not currently supported"},
      {"SELECT * FROM a RIGHT OUTER JOIN b", "RIGHT and FULL OUTER JOINs are not currently supported"},
      {"SELECT * FROM a INNER OUTER JOIN b", "unknown or unsupported join type: INNER OUTER"},
      {"SELECT * FROM a LEFT bogus JOIN b", "unknown or unsupported join type: LEFT bogus"},
      {"SELECT * FROM a CROSS x y JOIN b", "unknown or unsupported join type: CROSS x y"},
      {"WITH x AS (SELECT 1), X AS (SELECT 2) SELECT 1", "duplicate WITH table name: X"},
      {"CREATE TABLE t(a) WITHOUT rowids", "unknown table option: rowids"},
      // The option word is matched without regard to case; the table then
      // reaches its compiler, which wants the primary key.
      {"CREATE TABLE t(a) WITHOUT RoWiD", "PRIMARY KEY missing on table t"},
      {"VACUUM main", "not yet compiled: VACUUM"},
      // Module arguments take any token through the wildcard, with
      // balanced parentheses.
      {"CREATE VIRTUAL TABLE v USING m(SELECT FROM, WHERE (a, (b)) = 1, !=)",
       "not yet compiled: CREATE VIRTUAL TABLE"},
      {"CREATE VIRTUAL TABLE v USING m(a))", "near \")\": syntax error"},
      {"CREATE VIRTUAL TABLE v USING m(a", "near \"a\": syntax error"},
  };
  for (const ErrorCase& c : cases) {
    ParseOutcome out = parse(c.sql);
    EXPECT_EQ(out.message, c.message) << c.sql;
    // The compilers' refusals count as errors just like syntax errors do, so the same result code
    // and a nonzero error count hold for each row of the table.
    EXPECT_EQ(out.rc, 1) << c.sql;
    EXPECT_GE(out.errors, 1) << c.sql;
  }
}

// The renderer appends "#" and the assigned number to each parameter. A bare ? takes one more than
// the highest number so far, so after ?5 it becomes 6. A repeated name reuses its number, and the
// prefix character is part of the name: :a is 1 while @a gets a number of its own, 3.
TEST_F(ParseTest, ParametersAreNumbered) {
  EXPECT_EQ(expr_tree("?5, ?"), "?5#5, ?#6");
  EXPECT_EQ(expr_tree(":a, :b, :a, @a, $x::y(z)"), ":a#1, :b#2, :a#1, @a#3, $x::y(z)#4");
  EXPECT_EQ(expr_tree("?, ?2, ?"), "?#1, ?2#2, ?#3");
  // With the limit at 3, the fourth bare ? is refused, and the range message prints the
  // connection's current limit, not a fixed 999.
  conn_->limits[LIMIT_VARIABLE_NUMBER] = 3;
  EXPECT_EQ(parse("SELECT ?, ?, ?, ?").message, "too many SQL variables");
  EXPECT_EQ(parse("SELECT ?4").message, "variable number must be between ?1 and ?3");
}

TEST_F(ParseTest, RegisterReferencesOnlyInNestedParses) {
  // The second argument marks the parse as nested. Without it, a register reference is a syntax
  // error, as the "SELECT #1" row in ErrorsNameTheOffendingToken shows.
  ParseOutcome out = parse("SELECT #12", 1);
  ASSERT_EQ(out.trees.size(), 1u) << out.message;
  EXPECT_EQ(out.trees[0], "(SELECT (SELECT [(REGISTER 12)]))");
}

// The limits are lowered one after another on the same connection and stay lowered, so each later
// statement must also fit the earlier ones. Most limits are checked from both sides: one text just
// over or well beyond the limit, and one that still reaches its compiler.
TEST_F(ParseTest, LimitsOfTheConnection) {
  conn_->limits[LIMIT_COLUMN] = 2;
  EXPECT_EQ(parse("UPDATE t SET a = 1, b = 2, c = 3").message, "too many columns in set list");
  EXPECT_EQ(parse("CREATE INDEX i ON t(a, b, c)").message, "too many columns in index");
  // At the limit the parser lets the statement through to its compiler.
  EXPECT_NE(parse("UPDATE t SET a = 1, b = 2").message, "too many columns in set list");
  conn_->limits[LIMIT_FUNCTION_ARG] = 2;
  EXPECT_EQ(parse("SELECT f(1, 2, 3)").message, "too many arguments on function f");
  EXPECT_EQ(parse("SELECT f(1, 2)").message, "not yet compiled: SELECT");
  // Addition is left associative, so a chain of twelve ones nests one level deeper with each
  // operator and passes depth 10, while five ones stay well below it.
  conn_->limits[LIMIT_EXPR_DEPTH] = 10;
  EXPECT_EQ(parse("SELECT 1+1+1+1+1+1+1+1+1+1+1+1").message,
            "Expression tree is too large (maximum depth 10)");
  EXPECT_EQ(parse("SELECT 1+1+1+1+1").message, "not yet compiled: SELECT");
  // Three SELECTs joined by UNION exceed a limit of two terms, but three rows of one VALUES clause
  // pass, so rows do not count as compound terms.
  conn_->limits[LIMIT_COMPOUND_SELECT] = 2;
  EXPECT_EQ(parse("SELECT 1 UNION SELECT 2 UNION SELECT 3").message, "too many terms in compound SELECT");
  EXPECT_EQ(parse("VALUES (1), (2), (3)").message, "not yet compiled: SELECT");
  // This limit has to come last: a text longer than ten bytes is refused as a whole, which would
  // mask the messages checked above. The statement here is 16 bytes long.
  conn_->limits[LIMIT_SQL_LENGTH] = 10;
  ParseOutcome big = parse("SELECT 1 + 2 + 3");
  EXPECT_EQ(big.rc, 18);
  EXPECT_EQ(big.message, "string or blob too big");
}

// Each opener keeps something different pending on the parser's stack: a bare parenthesis, a unary
// minus, a NOT or a function call. The parentheses are balanced, so depth is the one reason for
// these texts to fail.
TEST_F(ParseTest, DeepNestingOverflowsTheStackCleanly) {
  for (const char* open : {"(", "-(", "NOT (", "f("}) {
    std::string sql = "SELECT ";
    for (int i = 0; i < 200; i++) sql += open;
    sql += "1";
    for (int i = 0; i < 200; i++) sql += ")";
    ParseOutcome out = parse(sql);
    EXPECT_EQ(out.message, "parser stack overflow") << open;
    EXPECT_EQ(out.rc, 1);
  }
  // Below the limit the same shape parses.
  std::string sql = "SELECT ";
  // Twenty levels must still fit. Shrinking the parser's stack, or adding grammar rules that hold
  // more entries per level, could break this half of the test.
  for (int i = 0; i < 20; i++) sql += "(";
  sql += "1";
  for (int i = 0; i < 20; i++) sql += ")";
  EXPECT_EQ(parse(sql).message, "not yet compiled: SELECT");
}

TEST_F(ParseTest, StackDepthIsRecordedInTheStatusCounter) {
  int64_t shallow, deep, highest;
  // The parse result is ignored on purpose; what matters is the depth it leaves in the counter,
  // which has to be read before the next parse replaces it.
  parse("SELECT 1");
  ASSERT_EQ(status_read(STATUS_PARSER_STACK, &shallow, &highest, false), VEXLOR_OK);
  parse("SELECT ((((((((((1))))))))))");
  ASSERT_EQ(status_read(STATUS_PARSER_STACK, &deep, &highest, false), VEXLOR_OK);
  EXPECT_GT(shallow, 0);
  EXPECT_GT(deep, shallow);
  EXPECT_GE(deep, 15);  // ten parentheses above the SELECT prefix
  // The high-water mark is compared with >= because status_read takes no connection: earlier
  // parses in the same process may already have gone deeper than this one.
  EXPECT_GE(highest, deep);
}

TEST_F(ParseTest, InterruptIsSeenAtWhiteSpace) {
  // Both fields must be set before parsing. With no active statement the parse clears a pending
  // interrupt at its start and goes on, which is what the second half checks.
  conn_->interrupted = 1;
  conn_->active_statements = 1;  // a running statement keeps the flag
  ParseOutcome out = parse("SELECT 1");
  EXPECT_EQ(out.rc, 9);
  EXPECT_EQ(out.message, "interrupt");
  conn_->active_statements = 0;  // otherwise the flag is cleared first
  EXPECT_EQ(parse("SELECT 1").message, "not yet compiled: SELECT");
  // The flag itself must have been reset on the connection, not merely ignored for that one parse.
  EXPECT_EQ(conn_->interrupted, 0);
}

TEST_F(ParseTest, EmptyTextsAndTails) {
  // None of these texts holds a statement, and stray semicolons are accepted as well. The outcome
  // is success with no message, not an error about missing input.
  for (const char* sql : {"", "   ", "-- just a comment", "/* c */ ;; ", ";"}) {
    ParseOutcome out = parse(sql);
    EXPECT_EQ(out.errors, 0) << sql;
    EXPECT_EQ(out.rc, 0) << sql;
    EXPECT_EQ(out.message, "") << sql;
  }
  ParseOutcome out = parse("SELECT 1; SELECT 2");
  EXPECT_EQ(out.message, "not yet compiled: SELECT");
  // The tail begins right after the semicolon and keeps the leading space, so a caller can go on
  // parsing from there. The second SELECT has not been parsed yet, hence the single tree.
  EXPECT_EQ(out.tail, " SELECT 2");
  EXPECT_EQ(out.trees.size(), 1u);
}

// Every statement of the corpus reaches the compiler of its kind (its
// observed tree starts with that kind, and no syntax error is reported;
// what the compiler then says depends on the empty database and on how
// far the compilers are built) or fails with its stated error; fed as one
// text, it reaches every rule.
TEST_F(ParseTest, CorpusReachesEveryProduction) {
  // The corpus is looked up beside this source file, so the source directory must be present at
  // run time and __FILE__ must carry a directory part.
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.find_last_of('/'));
  std::ifstream in(dir + "/corpus.sql");
  ASSERT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  // The text is kept whole because it is used twice: split into entries first, then scanned in
  // place. The tokens of the second pass point into this string, so it must outlive the parser and
  // its context.
  const std::string corpus = ss.str();

  // One corpus statement. An expect text starting with "(" is the prefix of the first tree;
  // otherwise it is a complete error message.
  struct Entry {
    std::string expect;
    std::string sql;
  };
  std::vector<Entry> entries;
  std::istringstream lines(corpus);
  for (std::string line; std::getline(lines, line);) {
    // The header is 11 characters long, and the "(" put in front both matches the tree's opening
    // and marks the kind of entry: "-- expect: SELECT" is stored as "(SELECT". The error header
    // below is 10 characters long and its text is stored unchanged.
    if (line.rfind("-- expect: ", 0) == 0) {
      entries.push_back({"(" + line.substr(11), ""});
    } else if (line.rfind("-- error: ", 0) == 0) {
      entries.push_back({line.substr(10), ""});
    } else if (!entries.empty() && line.rfind("--", 0) != 0) {
      // A statement may span several lines; the newline keeps the last token of one line apart
      // from the first of the next. Lines before the first header and other comment lines are
      // dropped.
      entries.back().sql += line + "\n";
    }
  }
  // Guards against a corpus whose headers are no longer recognised: with no entries, the loop
  // below would pass without testing anything.
  ASSERT_GT(entries.size(), 50u);
  for (const Entry& e : entries) {
    ParseOutcome out = parse(e.sql);
    if (e.expect[0] == '(') {
      ASSERT_FALSE(out.trees.empty()) << e.sql << ": " << out.message;
      // rfind with position 0 can match only at the start, so this is a prefix test that does not
      // search the rest of the tree.
      EXPECT_EQ(out.trees[0].rfind(e.expect, 0), 0u) << e.sql << ": " << out.trees[0];
      EXPECT_EQ(out.message.find("syntax error"), std::string::npos) << e.sql;
      EXPECT_EQ(out.message.find("unrecognized token"), std::string::npos) << e.sql;
    } else {
      EXPECT_EQ(out.message, e.expect) << e.sql;
    }
  }

  // Other parts of the system refer to rules by their design numbers.
  ASSERT_EQ(GRAMMAR_RULES, 327);
  // The hook is a plain function pointer, so its lambda cannot capture a local variable; a static
  // vector is reachable without a capture. Because it outlives the test body, the counts are reset
  // explicitly for repeated runs in one process.
  static std::vector<int> hits;
  hits.assign(GRAMMAR_RULES, 0);
  parser_reduce_hook = [](int rule) { hits[rule]++; };
  conn_->suppress_errors = 1;
  ParseContext pc{};
  pc.connection = conn_;
  // The parser is driven by hand because parse() leaves whatever follows the first statement as
  // the tail, whereas here a single parser must take the entire corpus.
  Parser* parser = parser_new(conn_);
  ASSERT_NE(parser, nullptr);
  const char* z = corpus.c_str();
  while (*z != 0) {
    int kind;
    const int n = next_token(z, &kind);
    // White space and comments, including the corpus headers, are not fed to the grammar, but the
    // pointer still advances past them below.
    if (kind != TK_SPACE) {
      ASSERT_NE(kind, TK_ILLEGAL) << z;
      // As the run loop does: the compilers read the statement's text up
      // to the last token.
      pc.last_token = Token{z, static_cast<uint32_t>(n)};
      parser_feed(parser, kind, pc.last_token, &pc);
    }
    z += n;
  }
  // End of input is fed as an empty token at the terminating zero, so the last token still points
  // into the corpus.
  pc.last_token = Token{z, 0};
  parser_feed(parser, TK_END_OF_INPUT, pc.last_token, &pc);
  // A top of -1 means an empty stack, which is the state after the grammar has accepted its input.
  EXPECT_EQ(parser->top, -1) << "the corpus was not accepted";
  parser_free(parser, conn_);
  parse_context_cleanup(&pc);
  // Cleaning up the context leaves the error message and the program to the caller, so both are
  // freed separately here.
  conn_free(conn_, pc.error_message);
  statement_free(pc.program);  // what the statement compilers built
  // The hook is global: left in place, it would go on counting the reductions of later tests.
  parser_reduce_hook = nullptr;
  conn_->suppress_errors = 0;
  // EXPECT rather than ASSERT, so that one run lists all the rules the corpus misses.
  for (int r = 0; r < GRAMMAR_RULES; r++) EXPECT_GT(hits[r], 0) << "rule " << r << " never reduced";
}

}  // namespace

namespace {

// Each keyword that may serve as a name works as a table, a column and
// a result name.
TEST_F(ParseTest, KeywordsUsableAsNames) {
  const char* const words[] = {
      "EXPLAIN", "QUERY", "PLAN", "BEGIN", "DEFERRED", "IMMEDIATE", "EXCLUSIVE", "END", "ROLLBACK",
      "SAVEPOINT", "RELEASE", "IF", "TEMP", "TEMPORARY", "WITHOUT", "ABORT", "ACTION", "AFTER",
      "ANALYZE", "ASC", "ATTACH", "BEFORE", "BY", "CASCADE", "CAST", "COLUMN", "CONFLICT",
      "DATABASE", "DESC", "DETACH", "EACH", "FAIL", "FOR", "IGNORE", "INITIALLY", "INSTEAD", "LIKE",
      "GLOB", "REGEXP", "MATCH", "NO", "KEY", "OF", "OFFSET", "PRAGMA", "RAISE", "RECURSIVE",
      "REPLACE", "RESTRICT", "ROW", "TRIGGER", "VACUUM", "VIEW", "VIRTUAL", "WITH", "REINDEX",
      "RENAME", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "INDEXED", "LEFT", "NATURAL"};
  for (const char* w : words) {
    // A std::string is needed so that the literals below can be joined to the word with +.
    const std::string word = w;
    // The statements reach their compilers (no syntax error); what the
    // compilers answer on an empty database is theirs to decide, except
    // that DROP names the word back as the table it looked for.
    for (const std::string& sql : {"CREATE TABLE t(" + word + " INTEGER, b)",
                                   "SELECT x FROM " + word + " WHERE y = 1",
                                   "INSERT INTO t(" + word + ") VALUES (1)",
                                   "UPDATE t SET " + word + " = 1"}) {
      const std::string message = parse(sql).message;
      EXPECT_EQ(message.find("syntax error"), std::string::npos) << sql << ": " << message;
    }
    // DROP TABLE IF can only begin IF EXISTS.
    if (word != "IF") {
      // The message must match exactly, which shows that the keyword arrived as an ordinary table
      // name with its spelling intact.
      EXPECT_EQ(parse("DROP TABLE " + word).message, "no such table: " + word) << w;
    }
  }
}

}  // namespace
