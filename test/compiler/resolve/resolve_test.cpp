// Name resolution: binding of columns, aliases and functions, star
// expansion and joins, ORDER BY / GROUP BY terms, result column names,
// and the exact messages of every resolution error.

#include "../expr/sql_fixture.h"
#include "compiler/tokenize/tokenizer.h"

namespace {

// Gives each test three small tables to resolve against. The column a exists in both t and u,
// which drives the ambiguity and join cases, while b, c and d belong to one table each. The
// resolve helper returns the error text, empty on success, and hands the SELECT to the optional
// callback, where the tests look at the bound tree.
class Resolve : public SqlFixture {
 protected:
  void SetUp() override {
    SqlFixture::SetUp();
    // Column c has no declared type, hence the null pointer.
    t_ = add_table("t", {{"a", "INTEGER"}, {"b", "TEXT"}, {"c", nullptr}});
    u_ = add_table("u", {{"a", "INTEGER"}, {"d", "TEXT"}});
    // The last argument makes column 0, id, the INTEGER PRIMARY KEY, so id is another name for the
    // rowid of p. The tables t and u have no such column.
    p_ = add_table("p", {{"id", "INTEGER"}, {"v", "TEXT"}}, 0);
  }
  TableDef* t_ = nullptr;
  TableDef* u_ = nullptr;
  TableDef* p_ = nullptr;
};

TEST_F(Resolve, ErrorsCarryExactMessages) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // The messages keep the qualifier as written but drop the quotes, so t."x" is reported as t.x.
  // An unqualified rowid over two tables is not called ambiguous but unknown. For a term out of
  // range the ordinal is the term's place and the upper bound the number of result columns: "ORDER
  // BY a, -1" over one column complains of the 2nd term, between 1 and 1.
  static const Case cases[] = {
      {"SELECT x FROM t", "no such column: x"},
      {"SELECT t.x FROM t", "no such column: t.x"},
      {"SELECT t.\"x\" FROM t", "no such column: t.x"},
      {"SELECT main.t.x FROM t", "no such column: main.t.x"},
      {"SELECT nodb.t.a FROM t", "no such column: nodb.t.a"},
      {"SELECT v.a FROM t AS v2", "no such column: v.a"},
      {"SELECT a FROM t, u", "ambiguous column name: a"},
      {"SELECT rowid FROM t, u", "no such column: rowid"},
      {"SELECT count(*) AS c FROM u WHERE c > 1", "misuse of aliased aggregate c"},
      {"SELECT a, sum(a) AS s FROM t WHERE s > 1 GROUP BY a", "misuse of aliased aggregate s"},
      {"SELECT a FROM t WHERE count(*) > 1", "misuse of aggregate function count()"},
      {"SELECT count(*) AS n FROM t HAVING n > 1", "a GROUP BY clause is required before HAVING"},
      {"SELECT max(min(a)) FROM t", "misuse of aggregate function min()"},
      {"SELECT nosuch(a) FROM t", "no such function: nosuch"},
      {"SELECT abs(a, b) FROM t", "wrong number of arguments to function abs()"},
      {"SELECT likelihood(a, 1) FROM t",
       "second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"SELECT likelihood(a, 1.5) FROM t",
       "second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"SELECT likelihood(a, b) FROM t",
       "second argument to likelihood() must be a constant between 0.0 and 1.0"},
      {"SELECT a FROM t HAVING a > 1", "a GROUP BY clause is required before HAVING"},
      {"SELECT count(*) FROM t GROUP BY count(*)",
       "aggregate functions are not allowed in the GROUP BY clause"},
      {"SELECT a FROM t ORDER BY 2", "1st ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT a FROM t ORDER BY 0", "1st ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT a FROM t ORDER BY a, -1",
       "2nd ORDER BY term out of range - should be between 1 and 1"},
      {"SELECT a, b FROM t GROUP BY 65536",
       "1st GROUP BY term out of range - should be between 1 and 2"},
      {"SELECT a FROM t GROUP BY 3", "1st GROUP BY term out of range - should be between 1 and 1"},
      {"SELECT *", "no tables specified"},
      {"SELECT v.* FROM t", "no such table: v"},
      {"SELECT a FROM nosuch", "no such table: nosuch"},
      {"SELECT a FROM main.nosuch", "no such table: main.nosuch"},
      {"SELECT a FROM t INDEXED BY nosuch", "no such index: nosuch"},
      {"SELECT * FROM t NATURAL JOIN u ON t.a = u.a",
       "a NATURAL join may not have an ON or USING clause"},
      {"SELECT * FROM t NATURAL JOIN u USING (a)",
       "a NATURAL join may not have an ON or USING clause"},
      {"SELECT * FROM t JOIN u USING (b)",
       "cannot join using column b - column not present in both tables"},
      {"SELECT * FROM t RIGHT JOIN u", "RIGHT and FULL OUTER JOINs are not currently supported"},
      {"SELECT * FROM t FULL OUTER JOIN u",
       "RIGHT and FULL OUTER JOINs are not currently supported"},
      {"SELECT (SELECT x) FROM t", "no such column: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.sql), c.message) << c.sql;
}

TEST_F(Resolve, UnknownColumnsAskForASchemaCheck) {
  std::string error;
  SelectNode* s = parse_select("SELECT x FROM t", &error);
  ASSERT_NE(s, nullptr);
  // The test calls prepare_select itself because it needs to look into the parse context, which
  // the resolve helper does not return.
  ParseContext pc{};
  pc.connection = conn_;
  prepare_select(&pc, s, nullptr);
  // The column may exist in a newer schema than the one this connection has loaded. The flag asks
  // for the schema to be verified before the error is taken as final.
  EXPECT_EQ(pc.check_schema, 1);
  EXPECT_EQ(pc.error_count, 1);
  // Both the message and the tree belong to the test here and go back to the connection that
  // allocated them.
  conn_free(conn_, pc.error_message);
  select_free(conn_, s);
}

TEST_F(Resolve, ColumnLimitBoundsResultsAndTerms) {
  conn_->limits[LIMIT_COLUMN] = 2;
  // Two result columns and two terms are exactly at the limit and must pass.
  EXPECT_EQ(resolve("SELECT a, b FROM t ORDER BY a, b"), "");
  EXPECT_EQ(resolve("SELECT a, b, c FROM t"), "too many columns in result set");
  // The star is counted after its expansion: one item as written, but three columns of t.
  EXPECT_EQ(resolve("SELECT * FROM t"), "too many columns in result set");
  EXPECT_EQ(resolve("SELECT a FROM t ORDER BY a, b, c"), "too many terms in ORDER BY clause");
  EXPECT_EQ(resolve("SELECT a FROM t GROUP BY a, b, c"), "too many terms in GROUP BY clause");
  // In a compound SELECT terms are counted before duplicates matter: three terms over the same
  // column 1 still exceed the limit of 2.
  EXPECT_EQ(resolve("SELECT a FROM t UNION SELECT a FROM u ORDER BY 1, 1, 1"),
            "too many terms in ORDER BY clause");
}

TEST_F(Resolve, ExpressionDepthIsLimited) {
  conn_->limits[LIMIT_EXPR_DEPTH] = 5;
  EXPECT_EQ(resolve("SELECT a + 1 FROM t"), "");
  // Five additions stacked on the leaf a give a height of 6, one above the limit; a + 1 has height
  // 2.
  EXPECT_EQ(resolve("SELECT ((((a + 1) + 1) + 1) + 1) + 1 FROM t"),
            "Expression tree is too large (maximum depth 5)");
}

// Returns a pointer into the tree, valid only as long as the SELECT is. The index is not checked
// against the count.
const ExprNode* result_expr(const SelectNode* s, int i) { return s->result->items[i].expr; }

TEST_F(Resolve, ColumnsBindToCursorAndIndex) {
  EXPECT_EQ(resolve("SELECT c, t.b, main.t.a, \"a\" FROM t",
                    [](SelectNode* s) {
                      // Positions of the columns in t for the four spellings: c is 2, t.b is 1,
                      // and both main.t.a and "a" are 0.
                      const int expected[] = {2, 1, 0, 0};
                      for (int i = 0; i < 4; ++i) {
                        const ExprNode* e = result_expr(s, i);
                        EXPECT_EQ(e->kind, TK_COLUMN_REF) << i;
                        EXPECT_EQ(e->column, expected[i]) << i;
                        EXPECT_EQ(e->cursor, s->from->items[0].cursor) << i;
                        // The qualifier nodes are dropped once a name is bound: t.b ends up as a
                        // single leaf.
                        EXPECT_EQ(e->left, nullptr);
                      }
                      // One bit for each column read: bits 0, 1 and 2 give 1 + 2 + 4 = 7. Reading
                      // a twice sets the same bit.
                      EXPECT_EQ(s->from->items[0].columns_used, 0x7u);
                    }),
            "");
}

TEST_F(Resolve, DoubleQuotedUnknownNameIsAString) {
  // No column x exists, so the double-quoted name falls back to a string. The next case is a
  // string from the start although t has a column b, and the last one binds because that column is
  // found.
  EXPECT_EQ(compile("SELECT \"x\" FROM t").value(), "'x'");
  EXPECT_EQ(compile("SELECT 'b' FROM t").value(), "'b'");
  EXPECT_EQ(resolve("SELECT \"b\" FROM t",
                    [](SelectNode* s) { EXPECT_EQ(result_expr(s, 0)->kind, TK_COLUMN_REF); }),
            "");
}

TEST_F(Resolve, RowidNamesReadTheRowid) {
  SqlOutcome out = compile("SELECT rowid, oid, _rowid_, ROWID FROM t", false);
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.count("Rowid 0 "), 1);  // one read, the rest come from the cache
  // Two tables could supply a rowid, so the bare name is refused; t.oid in the same statement is
  // qualified and not what fails.
  EXPECT_EQ(resolve("SELECT rowid, id, t.oid FROM p, t",
                    [](SelectNode* s) {
                      EXPECT_EQ(result_expr(s, 0)->kind, TK_ID);  // not resolved: see below
                    }),
            "no such column: rowid");
  EXPECT_EQ(resolve("SELECT p.rowid, id FROM p",
                    [](SelectNode* s) {
                      // Column -1 stands for the rowid, whether it is asked for by name or through
                      // its alias id.
                      EXPECT_EQ(result_expr(s, 0)->column, -1);
                      EXPECT_EQ(result_expr(s, 1)->column, -1);  // the INTEGER PRIMARY KEY
                      EXPECT_EQ(result_expr(s, 0)->affinity, 'D');
                    }),
            "");
}

TEST_F(Resolve, JoinsShareTheirJoinColumns) {
  // The bare a would be ambiguous in a plain join of t and u. A natural join makes the two columns
  // one, and the name binds to the left table.
  EXPECT_EQ(resolve("SELECT a FROM t NATURAL JOIN u",
                    [](SelectNode* s) {
                      EXPECT_EQ(result_expr(s, 0)->cursor, s->from->items[0].cursor);
                      // The join became a WHERE term t.a = u.a.
                      ASSERT_NE(s->where, nullptr);
                      EXPECT_EQ(s->where->kind, TK_EQUAL);
                      EXPECT_EQ(s->where->left->cursor, s->from->items[0].cursor);
                      EXPECT_EQ(s->where->right->cursor, s->from->items[1].cursor);
                    }),
            "");
  EXPECT_EQ(resolve("SELECT a FROM t JOIN u USING (a)"), "");
  EXPECT_EQ(resolve("SELECT u.a FROM t LEFT JOIN u ON t.a = u.a",
                    [](SelectNode* s) {
                      // u is on the right of a LEFT JOIN, so its columns read as NULL for
                      // unmatched rows, even where the table itself would forbid it.
                      EXPECT_TRUE(result_expr(s, 0)->flags & EF_CAN_BE_NULL);
                      ASSERT_NE(s->where, nullptr);
                      // The ON term now sits in WHERE. The flag and the cursor of the right table
                      // record which join it came from, so that it is not applied as an ordinary
                      // filter.
                      EXPECT_TRUE(s->where->flags & EF_FROM_JOIN);
                      EXPECT_EQ(s->where->right_join_cursor, s->from->items[1].cursor);
                      // The term has moved, not been copied. Left in both places it would have two
                      // owners.
                      EXPECT_EQ(s->from->items[1].on, nullptr);
                    }),
            "");
}

TEST_F(Resolve, StarExpansionAndResultNames) {
  struct Case {
    const char* sql;
    int flags;
    std::vector<std::string> names;
  };
  const int kShort = DBF_SHORT_COLUMN_NAMES;
  const int kFull = DBF_FULL_COLUMN_NAMES;
  // With short names a column goes by its own name, with full names by table and column, and with
  // neither flag by the text as written, so t.b stays "t.b". An alias wins in each mode. USING and
  // NATURAL list the shared a once, leaving only d from u. The rowid of p is named after its alias
  // id.
  const Case cases[] = {
      {"SELECT * FROM t", kShort, {"a", "b", "c"}},
      {"SELECT * FROM t JOIN u USING (a)", kShort, {"a", "b", "c", "d"}},
      {"SELECT * FROM t NATURAL JOIN u", kShort, {"a", "b", "c", "d"}},
      {"SELECT *, u.* FROM t, u", kShort, {"a", "b", "c", "a", "d", "a", "d"}},
      {"SELECT u.* FROM t, u", kShort, {"a", "d"}},
      {"SELECT a AS x, t.b, b || 'z', 1+1, \"c\" FROM t", kShort, {"x", "b", "b || 'z'", "1+1", "c"}},
      {"SELECT t.b, c FROM t", 0, {"t.b", "c"}},
      {"SELECT t.b, c AS k FROM t", kFull, {"t.b", "k"}},
      {"SELECT * FROM t", kFull, {"t.a", "t.b", "t.c"}},
      {"SELECT rowid FROM p", kShort, {"id"}},
      {"SELECT rowid FROM t", kShort, {"rowid"}},
      {"SELECT rowid FROM t", 0, {"rowid"}},
  };
  for (const Case& c : cases) {
    // Both naming flags are cleared first, so a row with 0 really runs with neither and nothing
    // carries over from the row before; the connection's other flags are kept.
    conn_->flags = (conn_->flags & ~(kShort | kFull)) | c.flags;
    SqlOutcome out = compile(c.sql, false);
    EXPECT_EQ(out.error, "") << c.sql;
    EXPECT_EQ(out.names, c.names) << c.sql << " flags " << c.flags;
  }
}

TEST_F(Resolve, NamesOfSubqueryColumnsAreUnique) {
  std::string error;
  SelectNode* s = parse_select("SELECT a, a, b AS a, t.a, a + 1, 'x:1' FROM t", &error);
  ASSERT_NE(s, nullptr);
  ParseContext pc{};
  pc.connection = conn_;
  // Names are taken from the resolved list, so the tree has to be resolved first.
  prepare_select(&pc, s, nullptr);
  int n = 0;
  char** names = result_column_names(&pc, s->result, &n);
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got(names, names + n);
  // The first a keeps its name and later ones get a running number: a:1, a:2, a:3. The alias on b
  // and the qualified t.a count as the same name. The last text ends in ":1" already but clashes
  // with nothing, so it is left alone.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a:1", "a:2", "a:3", "a + 1", "'x:1'"}));
  // The strings and the array that holds them are separate allocations: the strings go first, as
  // their pointers are lost with the array.
  for (int i = 0; i < n; ++i) conn_free(conn_, names[i]);
  conn_free(conn_, names);
  conn_free(conn_, pc.error_message);
  select_free(conn_, s);
}

TEST_F(Resolve, FromSubqueriesActAsTables) {
  // The subquery yields x, b and a second b, which is renamed b:1. The outer query can reach it
  // only by quoting that name.
  EXPECT_EQ(resolve("SELECT x, s.b, \"b:1\" FROM (SELECT a AS x, b, b FROM t) AS s",
                    [this](SelectNode* s) {
                      FromItem* item = &s->from->items[0];
                      ASSERT_NE(item->table, nullptr);
                      EXPECT_TRUE(item->table->flags & TF_EPHEMERAL);
                      // rfind with position 0 tests the start of the name only, because what
                      // follows the prefix is not fixed here.
                      EXPECT_EQ(std::string(item->table->name).rfind("vexlor_sq_", 0), 0u);
                      ASSERT_EQ(item->table->column_count, 3);
                      EXPECT_EQ(std::string(item->table->columns[2].name), "b:1");
                      // Outer column i reads column i of the transient table through the FROM
                      // item's cursor, not through the cursor of t inside the subquery.
                      for (int i = 0; i < 3; ++i) {
                        EXPECT_EQ(result_expr(s, i)->cursor, item->cursor);
                        EXPECT_EQ(result_expr(s, i)->column, i);
                      }
                      // The inner FROM got a cursor of its own.
                      EXPECT_NE(item->select->from->items[0].cursor, item->cursor);
                      // The transient table belongs to the FROM item and
                      // is released with it (a leak shows under ASan).
                    }),
            "");
}

TEST_F(Resolve, ViewsBringACopyOfTheirSelect) {
  TableDef* v = add_table("v", {{"x", nullptr}});
  std::string error;
  // Hanging a parsed SELECT on the table definition is what makes v a view. The tree stays
  // unresolved and stays with v; the test does not free it.
  v->select = parse_select("SELECT a + 1 AS x FROM t", &error);
  ASSERT_NE(v->select, nullptr) << error;
  EXPECT_EQ(resolve("SELECT x FROM v WHERE x > 2",
                    [v](SelectNode* s) {
                      const FromItem* item = &s->from->items[0];
                      // The definition is shared with the schema while the SELECT below is a
                      // private copy. Resolving writes cursors and flags into the tree, so working
                      // on the view's own tree would leave them behind for other statements.
                      EXPECT_EQ(item->table, v);
                      ASSERT_NE(item->select, nullptr);
                      EXPECT_NE(item->select, v->select);
                      EXPECT_TRUE(item->select->flags & SF_RESOLVED);
                      const ExprNode* inner = item->select->result->items[0].expr;
                      // The copy was resolved down to its leaves: a + 1 is now an addition over a
                      // bound column.
                      EXPECT_EQ(inner->kind, TK_PLUS);
                      EXPECT_EQ(inner->left->kind, TK_COLUMN_REF);
                      EXPECT_EQ(result_expr(s, 0)->cursor, item->cursor);
                    }),
            "");
  // The view's own definition stays unresolved for the next statement.
  EXPECT_FALSE(v->select->flags & SF_RESOLVED);
}

TEST_F(Resolve, AliasesServeWhereOrderAndGroupBy) {
  EXPECT_EQ(resolve("SELECT a + 1 AS k FROM t WHERE k > 5",
                    [](SelectNode* s) {
                      // The alias became a transparent copy of its expression.
                      const ExprNode* left = s->where->left;
                      EXPECT_EQ(left->kind, TK_AS);
                      EXPECT_TRUE(left->flags & EF_TRANSPARENT);
                      EXPECT_EQ(left->left->kind, TK_PLUS);
                      // The alias number ties this copy to the result column it repeats, item 0.
                      EXPECT_EQ(left->cursor, s->result->items[0].u.x.alias);
                    }),
            "");
  // An aggregate's alias is allowed in HAVING, which is applied after grouping; the same alias in
  // WHERE is an error.
  EXPECT_EQ(resolve("SELECT count(*) AS n, a FROM t GROUP BY a HAVING n > 1"), "");
  EXPECT_EQ(resolve("SELECT a AS k, b FROM t ORDER BY k, 2, b || 'x'",
                    [](SelectNode* s) {
                      // The recorded number counts result columns from 1. The alias k matches the
                      // first and the literal 2 names the second; b || 'x' matches none and gets
                      // 0, so it is sorted by its own expression.
                      EXPECT_EQ(s->order_by->items[0].u.x.order_by_column, 1);
                      EXPECT_EQ(s->order_by->items[1].u.x.order_by_column, 2);
                      // The literal 2 was replaced by the column it points at, so the term no
                      // longer looks like a constant.
                      EXPECT_EQ(s->order_by->items[1].expr->kind, TK_COLUMN_REF);
                      EXPECT_EQ(s->order_by->items[2].u.x.order_by_column, 0);
                    }),
            "");
  EXPECT_EQ(resolve("SELECT b, a FROM t GROUP BY a", [](SelectNode* s) {
              EXPECT_EQ(s->group_by->items[0].u.x.order_by_column, 2);
              // A GROUP BY makes the query an aggregate one even though it calls no aggregate
              // function.
              EXPECT_TRUE(s->flags & SF_AGGREGATE);
            }),
            "");
}

TEST_F(Resolve, CompoundOrderByTermsBecomeColumnNumbers) {
  // A term of a compound may match a name from either side: x is the alias on the right, a the
  // column on the left, and 1 the number itself. Each comes out as column 1.
  EXPECT_EQ(resolve("SELECT a FROM t UNION SELECT d AS x FROM u ORDER BY x, 1, a COLLATE nocase",
                    [](SelectNode* s) {
                      const ExprItems* o = s->order_by;
                      ASSERT_EQ(o->count, 3);
                      for (int i = 0; i < 3; ++i) EXPECT_EQ(o->items[i].u.x.order_by_column, 1);
                      EXPECT_EQ(o->items[0].expr->kind, TK_INTEGER);
                      EXPECT_EQ(o->items[2].expr->kind, TK_COLLATE);
                      // The number replaces only what is under COLLATE; the COLLATE node stays on
                      // top, or the requested ordering would be lost.
                      EXPECT_EQ(o->items[2].expr->left->kind, TK_INTEGER);
                    }),
            "");
  EXPECT_EQ(resolve("SELECT a FROM t UNION SELECT a FROM u ORDER BY 2"),
            "1st ORDER BY term out of range - should be between 1 and 1");
  // A simple SELECT may sort by an expression outside its result, but a compound has only its
  // output columns, so an unmatched term is an error.
  EXPECT_EQ(resolve("SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY a, zz"),
            "2nd ORDER BY term does not match any column in the result set");
}

TEST_F(Resolve, AggregatesAreFoundAndOwned) {
  EXPECT_EQ(resolve("SELECT max(a) FROM t",
                    [](SelectNode* s) {
                      EXPECT_EQ(result_expr(s, 0)->kind, TK_AGG_CALL);
                      EXPECT_TRUE(s->flags & SF_AGGREGATE);
                      // A lone max gets a mark of its own, which count in the next case must not
                      // get.
                      EXPECT_TRUE(s->flags & SF_MIN_MAX_AGG);
                    }),
            "");
  EXPECT_EQ(resolve("SELECT count(a) FROM t", [](SelectNode* s) {
              EXPECT_FALSE(s->flags & SF_MIN_MAX_AGG);
            }),
            "");
  // An aggregate over outer columns only belongs to the outer query.
  EXPECT_EQ(resolve("SELECT (SELECT count(t.a) FROM u) FROM t",
                    [](SelectNode* s) {
                      const SelectNode* inner = result_expr(s, 0)->x.select;
                      const ExprNode* agg = inner->result->items[0].expr;
                      EXPECT_EQ(agg->kind, TK_AGG_CALL);
                      // The call belongs to the query one level out: its argument t.a comes from
                      // the outer FROM and nothing in it comes from u.
                      EXPECT_EQ(agg->kind2, 1);
                      // The aggregate flag goes to the owning query. If the inner one were marked
                      // too, it would be treated as grouping the rows of u.
                      EXPECT_TRUE(s->flags & SF_AGGREGATE);
                      EXPECT_FALSE(inner->flags & SF_AGGREGATE);
                    }),
            "");
}

TEST_F(Resolve, CorrelatedSubqueriesAreMarked) {
  EXPECT_EQ(resolve("SELECT (SELECT t.a), (SELECT 1), a IN (SELECT a FROM u), "
                    "EXISTS (SELECT d FROM u WHERE u.a = t.a) FROM t",
                    [](SelectNode* s) {
                      // A subquery is correlated when it reads a column from outside. The first
                      // reads t.a and the last compares with it. In the third, the a inside the
                      // brackets binds to u, the nearest FROM, so that subquery stands alone.
                      EXPECT_TRUE(result_expr(s, 0)->flags & EF_CORRELATED);
                      EXPECT_FALSE(result_expr(s, 1)->flags & EF_CORRELATED);
                      EXPECT_FALSE(result_expr(s, 2)->flags & EF_CORRELATED);
                      EXPECT_TRUE(result_expr(s, 3)->flags & EF_CORRELATED);
                    }),
            "");
}

TEST_F(Resolve, FunctionsAreBound) {
  EXPECT_EQ(resolve("SELECT abs(a), unlikely(b), likelihood(c, 0.25) FROM t",
                    [](SelectNode* s) {
                      EXPECT_TRUE(result_expr(s, 0)->flags & EF_CONST_FUNC);
                      const ExprNode* u = result_expr(s, 1);
                      EXPECT_TRUE(u->flags & EF_LIKELIHOOD);
                      EXPECT_EQ(u->cursor, 8388608);
                      // The probability is kept as an integer scaled by 134217728: 0.25 gives
                      // 33554432. On the same scale the 8388608 set by unlikely() is 0.0625.
                      EXPECT_EQ(result_expr(s, 2)->cursor, 33554432);
                    }),
            "");
}

TEST_F(Resolve, SelfReferencesResolveAgainstTheTableAlone) {
  struct Case {
    const char* expr;
    int kind;
    const char* message;
  };
  // Names are looked up in the given table alone, so d, a column of u, is unknown. The kind
  // selects both the rules and the wording: a subquery is refused in both kinds, each with its own
  // message.
  const Case cases[] = {
      {"a > 0 AND b <> ''", NS_IS_CHECK, ""},
      {"a > (SELECT 1)", NS_IS_CHECK, "subqueries prohibited in CHECK constraints"},
      {"a > ?", NS_IS_CHECK, "parameters prohibited in CHECK constraints"},
      {"abs(a) > 0", NS_IS_PARTIAL_INDEX, "functions prohibited in partial index WHERE clauses"},
      {"a IN (SELECT 1)", NS_IS_PARTIAL_INDEX,
       "subqueries prohibited in partial index WHERE clauses"},
      {"main.t.a > 0", NS_IS_CHECK, ""},
      {"d > 0", NS_IS_CHECK, "no such column: d"},
  };
  for (const Case& c : cases) {
    std::string error;
    // The parser takes whole statements, so the expression is wrapped in a SELECT without FROM and
    // picked out again as the first result column.
    SelectNode* s = parse_select(std::string("SELECT ") + c.expr, &error);
    ASSERT_NE(s, nullptr) << c.expr << ": " << error;
    ParseContext pc{};
    pc.connection = conn_;
    const int rc = resolve_self_reference(&pc, t_, c.kind, s->result->items[0].expr, nullptr);
    EXPECT_EQ(pc.error_message != nullptr ? pc.error_message : "", std::string(c.message)) << c.expr;
    // The return code and the message must agree: nonzero exactly when an error text is expected.
    EXPECT_EQ(rc != 0, *c.message != 0) << c.expr;
    conn_free(conn_, pc.error_message);
    select_free(conn_, s);
  }
}

TEST_F(Resolve, ExpressionComparison) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // 0 means equal, 1 equal but for a collation, 2 different. Strings compare with their case, and
  // DISTINCT counts as a difference.
  const Case cases[] = {
      {"a + 1", "a + 1", 0},   {"a + 1", "a + 2", 2},          {"a", "a COLLATE nocase", 1},
      {"b", "c", 2},           {"abs(a)", "abs(a)", 0},         {"'x'", "'X'", 2},
      {"a", "t.a", 0},         {"count(DISTINCT a)", "count(a)", 2},
  };
  for (const Case& c : cases) {
    std::string sql = std::string("SELECT ") + c.a + ", " + c.b + " FROM t";
    // Resolved before comparing, so a and t.a are equal because they are bound to the same column,
    // not because of their spelling.
    EXPECT_EQ(resolve(sql,
                      [&](SelectNode* s) {
                        EXPECT_EQ(expr_compare(result_expr(s, 0), result_expr(s, 1), -1), c.result)
                            << sql;
                      }),
              "")
        << sql;
  }
}

TEST_F(Resolve, TriggerPseudoTablesBindToParameters) {
  struct Case {
    int op;
    const char* sql;
    const char* message;
  };
  // An UPDATE has both the old and the new row, an INSERT only the new one and a DELETE only the
  // old one. The name of an absent row is reported like any unknown column.
  const Case cases[] = {
      {TK_UPDATE, "SELECT new.a, old.b, NEW.rowid", ""},
      {TK_INSERT, "SELECT new.c", ""},
      {TK_INSERT, "SELECT old.a", "no such column: old.a"},
      {TK_DELETE, "SELECT new.a", "no such column: new.a"},
      {TK_UPDATE, "SELECT new.zz", "no such column: new.zz"},
  };
  for (const Case& c : cases) {
    std::string error;
    SelectNode* s = parse_select(c.sql, &error);
    ASSERT_NE(s, nullptr) << c.sql;
    ParseContext pc{};
    pc.connection = conn_;
    // These two fields make the context act as if inside a trigger on t. The statements have no
    // FROM, so new and old can come from nowhere else.
    pc.trigger_table = t_;
    pc.trigger_op = static_cast<uint8_t>(c.op);
    prepare_select(&pc, s, nullptr);
    EXPECT_EQ(pc.error_message != nullptr ? pc.error_message : "", std::string(c.message)) << c.sql;
    if (*c.message == 0 && c.op == TK_UPDATE) {
      const ExprNode* n = result_expr(s, 0);
      EXPECT_EQ(n->kind, TK_TRIGGER_REF);
      // Cursor 1 marks the new row and 0 the old one.
      EXPECT_EQ(n->cursor, 1);
      EXPECT_EQ(result_expr(s, 1)->cursor, 0);
      EXPECT_EQ(result_expr(s, 2)->column, -1);
      // One bit for each column read, kept apart for the two rows: new.a is bit 0, giving 0x1, and
      // old.b is bit 1, giving 0x2. NEW.rowid has column -1 and adds no bit.
      EXPECT_EQ(pc.new_mask, 0x1u);
      EXPECT_EQ(pc.old_mask, 0x2u);
      // new.a is argument 1 * (3 + 1) + 1 + 0 of the trigger frame.
      (void)codegen_statement(&pc);
      const int r = reg_alloc(&pc);
      expr_code(&pc, s->result->items[0].expr, r);
      const std::vector<std::string> listing = listing_of(pc.program);
      // The read is the last instruction emitted, and its target is whatever register was handed
      // out.
      EXPECT_EQ(listing.back(), "Param 5 " + std::to_string(r) + " 0");
      statement_free(pc.program);
    }
    conn_free(conn_, pc.error_message);
    select_free(conn_, s);
  }
}

// An authorizer that answers 1 to refuse, 2 to hide and 0 to allow. The fourth parameter holds the
// column name for action 20 and the function name for action 31. It is tested for null first,
// because a std::string cannot be built from a null pointer.
int deny_b(void*, int action, const char*, const char* column, const char*, const char*) {
  if (action == 20 && column != nullptr && std::string(column) == "b") return 1;
  if (action == 20 && column != nullptr && std::string(column) == "c") return 2;
  if (action == 31 && column != nullptr && std::string(column) == "hex") return 1;
  return 0;
}

TEST_F(Resolve, AuthorizerCanDenyOrHideReads) {
  conn_->authorizer = deny_b;
  EXPECT_EQ(resolve("SELECT a FROM t"), "");
  EXPECT_EQ(resolve("SELECT b FROM t"), "access to t.b is prohibited");
  EXPECT_EQ(resolve("SELECT hex(a) FROM t"), "not authorized to use function: hex");
  // A hidden column does not fail the statement: the reference is replaced by NULL.
  EXPECT_EQ(resolve("SELECT c FROM t",
                    [](SelectNode* s) { EXPECT_EQ(result_expr(s, 0)->kind, TK_NULL); }),
            "");
  conn_->authorizer = [](void*, int, const char*, const char*, const char*, const char*) {
    // 7 is none of the three answers used above. An unknown answer must stop the statement and not
    // pass as permission.
    return 7;
  };
  EXPECT_EQ(resolve("SELECT a FROM t"), "authorizer malfunction");
  // Taken off again so that nothing done during teardown is put to a callback that answers 7.
  conn_->authorizer = nullptr;
}

}  // namespace
