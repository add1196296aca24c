// Parse-tree records: constructors, growth, deep copy and failure paths.

#include <cstring>
#include <string>

#include "compiler/tokenize/tokenizer.h"
#include "fault_mem.h"
#include "parse_support.h"

namespace {

// The token only points at z, so the text must outlive each call that takes the token. The length
// leaves out the closing zero byte: tok("a") has length 1.
Token tok(const char* z) { return Token{z, static_cast<uint32_t>(strlen(z))}; }

// Copies the printed text into a std::string before tree_text_free releases the buffer. A null
// buffer gives an empty string, so a comparison with expected text fails instead of crashing.
std::string printed_expr(const ExprNode* e) {
  TreeText t;
  tree_text_init(&t);
  print_expr(&t, e);
  std::string s = t.text != nullptr ? t.text : "";
  tree_text_free(&t);
  return s;
}

std::string printed_select(const SelectNode* s) {
  TreeText t;
  tree_text_init(&t);
  print_select(&t, s);
  std::string r = t.text != nullptr ? t.text : "";
  tree_text_free(&t);
  return r;
}

// Lets a test call the tree constructors directly, without running the parser. The context starts
// zeroed and needs only the connection; the tests own the trees they build, and the base fixture's
// memory count shows those they forget.
class TreeTest : public ParseTest {
 protected:
  void SetUp() override {
    ParseTest::SetUp();
    pc_.connection = conn_;
  }
  void TearDown() override {
    // Must come before the base teardown, which closes the connection and compares the memory
    // count: a message still held then would be reported as a leaked tree.
    conn_free(conn_, pc_.error_message);
    ParseTest::TearDown();
  }
  ParseContext pc_{};
};

TEST_F(TreeTest, IntegersFittingThirtyTwoBitsAreStoredAsValues) {
  // The bound is the largest signed 32-bit number: 2147483647 is stored as a value, 2147483648
  // stays text. Hexadecimal stays text however small it is, while leading zeros do no harm, so
  // 00012 becomes 12.
  const struct {
    const char* text;
    bool is_value;
  } cases[] = {{"0", true}, {"2147483647", true}, {"2147483648", false}, {"0x10", false}, {"00012", true}};
  for (const auto& c : cases) {
    Token t = tok(c.text);
    ExprNode* e = expr_new(&pc_, TK_INTEGER, &t, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ((e->flags & EF_INT_VALUE) != 0, c.is_value) << c.text;
    // The flag tells which member of u is in use, so the text may be read only when the flag is
    // clear.
    if (c.is_value) {
      EXPECT_EQ(e->u.value, atoi(c.text));
    } else {
      EXPECT_STREQ(e->u.text, c.text);
    }
    // A leaf has height 1; parents build their height on it.
    EXPECT_EQ(e->height, 1);
    EXPECT_EQ(e->agg_slot, -1);
    expr_free(conn_, e);
  }
}

TEST_F(TreeTest, DequotingAndTheDoubleQuotedFlag) {
  // A doubled quote inside a quoted text stands for one, so 'a''b' gives a'b, but a bracketed name
  // ends at its first closing bracket. A lone quote has no partner and stays as it is. Only double
  // quotes set the flag, because such a name may later turn out to be a string.
  const struct {
    const char* text;
    const char* result;
    bool double_quoted;
  } cases[] = {{"''", "", false},       {"\"\"", "", true},        {"'a''b'", "a'b", false},
               {"\"x\"", "x", true},    {"[a]]", "a", false},      {"`a``b`", "a`b", false},
               {"plain", "plain", false}, {"'", "'", false}};
  for (const auto& c : cases) {
    Token t = tok(c.text);
    ExprNode* e = expr_new(&pc_, TK_ID, &t, true);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->u.text, c.result) << c.text;
    EXPECT_EQ((e->flags & EF_DOUBLE_QUOTED) != 0, c.double_quoted) << c.text;
    // The text lives in the node's own allocation.
    EXPECT_EQ(e->u.text, reinterpret_cast<char*>(e) + EXPR_FULL_SIZE);
    expr_free(conn_, e);
  }
}

TEST_F(TreeTest, SelectDefaultsAndConjunctionFolding) {
  // With every part absent the constructor fills in an empty FROM list, not a null one, and a
  // single star as the result list, so later code can walk both without null checks.
  SelectNode* s = select_new(&pc_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->from, nullptr);
  EXPECT_EQ(s->from->count, 0);
  ASSERT_EQ(s->result->count, 1);
  EXPECT_EQ(s->result->items[0].expr->kind, TK_ALL);
  EXPECT_EQ(s->op, TK_SELECT);
  EXPECT_EQ(s->ephemeral_open[0], -1);
  select_free(conn_, s);

  Token a = tok("a");
  ExprNode* zero = expr_new_int(&pc_, TK_INTEGER, 0);
  // expr_and takes over both operands. Folding "a AND 0" to 0 has to release the node for a, since
  // the test frees only the result.
  ExprNode* folded = expr_and(&pc_, expr_new(&pc_, TK_ID, &a, true), zero);
  EXPECT_EQ(printed_expr(folded), "0");
  expr_free(conn_, folded);
  // A zero from an ON clause is not folded.
  zero = expr_new_int(&pc_, TK_INTEGER, 0);
  // In an outer join a false ON term still yields the left row padded with NULLs, whereas a false
  // WHERE drops the row. Folding would lose the term's link to its join.
  zero->flags |= EF_FROM_JOIN;
  ExprNode* kept = expr_and(&pc_, expr_new(&pc_, TK_ID, &a, true), zero);
  EXPECT_EQ(printed_expr(kept), "(AND a 0)");
  expr_free(conn_, kept);
  EXPECT_EQ(expr_and(&pc_, nullptr, nullptr), nullptr);
}

TEST_F(TreeTest, ListsGrow) {
  // A null list is a valid start: the first append creates it. Growing may move a list, so each
  // result is assigned back.
  ExprItems* items = nullptr;
  NameList* names = nullptr;
  FromList* from = nullptr;
  for (int i = 0; i < 100; i++) {
    // The buffer is overwritten on each turn and gone after the loop. The names checked below are
    // right only if each list keeps its own copy of the text.
    char n[16];
    snprintf(n, sizeof(n), "n%d", i);
    Token t = tok(n);
    items = items_append(&pc_, items, expr_new(&pc_, TK_ID, &t, true));
    // Names the item appended last, so it must directly follow its append.
    items_set_name(&pc_, items, t, true);
    names = names_append(&pc_, names, t);
    from = from_append(&pc_, from, t, Token{nullptr, 0});
  }
  ASSERT_NE(items, nullptr);
  ASSERT_NE(names, nullptr);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(items->count, 100);
  EXPECT_STREQ(items->items[99].name, "n99");
  EXPECT_EQ(names->count, 100);
  EXPECT_STREQ(names->items[42].name, "n42");
  EXPECT_EQ(from->count, 100);
  // Room is gained ahead of need, so the capacity may exceed the count.
  EXPECT_GE(from->capacity, 100u);
  EXPECT_STREQ(from->items[7].name, "n7");
  // Cursors are not given out at construction; -1 marks an item that has none yet.
  EXPECT_EQ(from->items[7].cursor, -1);
  // After the shift a join type belongs to the table on the right of its operator, so the first
  // item has none.
  from_shift_join_types(from);
  EXPECT_EQ(from->items[0].join_type, 0);
  items_free(conn_, items);
  names_free(conn_, names);
  from_free(conn_, from);
}

TEST_F(TreeTest, OutOfMemoryReleasesTheOperands) {
  Token a = tok("a"), b = tok("b");
  // The operands are built while memory is still to be had; only the nodes that would join them
  // are to fail.
  ExprNode* left = expr_new(&pc_, TK_ID, &a, true);
  ExprNode* right = expr_new(&pc_, TK_ID, &b, true);
  ExprItems* list = items_append(&pc_, nullptr, expr_new(&pc_, TK_ID, &a, true));
  conn_->out_of_memory = 1;  // every further connection allocation fails
  // The constructors own their operands even when they fail. Left, right and list are therefore
  // not freed here, and using them after these calls would touch released memory.
  EXPECT_EQ(expr_binary(&pc_, TK_PLUS, left, right, nullptr), nullptr);
  EXPECT_EQ(expr_function(&pc_, list, &a), nullptr);
  EXPECT_EQ(select_new(&pc_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
  conn_->out_of_memory = 0;
  // The fixture's teardown checks that nothing is left allocated.
}

// Holds what the callback saw as strings and flags, because the copies are freed before it
// returns. The flags start at 0, so a reduced copy that was never made fails the checks for
// EF_REDUCED.
struct CopyProbe {
  Connection* conn;
  std::string original;
  std::string copy;
  std::string reduced_where;
  std::string original_where;
  uint32_t reduced_leaf_flags = 0;
  uint32_t reduced_root_flags = 0;
};

// Runs from the parser's observer while the tree is alive. It makes a full copy of the SELECT and
// a reduced copy of its WHERE, prints them beside their originals, and frees both so that the
// fixture's count stays even.
void copy_select(void* arg, const SelectNode* s) {
  CopyProbe* probe = static_cast<CopyProbe*>(arg);
  probe->original = printed_select(s);
  SelectNode* copy = select_copy(probe->conn, s, 0);
  probe->copy = printed_select(copy);
  select_free(probe->conn, copy);
  ExprNode* reduced = expr_copy(probe->conn, s->where, EXPR_COPY_REDUCE);
  if (reduced != nullptr) {
    probe->reduced_where = printed_expr(reduced);
    probe->original_where = printed_expr(s->where);
    probe->reduced_root_flags = reduced->flags;
    // Takes the right operand of the root, which in the reduced-copy test is the call f(b, c).
    if (reduced->right != nullptr) probe->reduced_leaf_flags = reduced->right->flags;
    expr_free(probe->conn, reduced);
  }
}

TEST_F(TreeTest, DeepCopyKeepsEveryPart) {
  CopyProbe probe{conn_, "", "", "", ""};
  ParseOutcome out = parse(
      "WITH w(x) AS (SELECT 1) SELECT DISTINCT a AS k, count(*), t.* FROM main.t AS t INDEXED BY i "
      "LEFT JOIN (SELECT 2) AS s ON s.x = t.a, u USING (z) WHERE a BETWEEN 1 AND 2 AND b IN (1, 2, 3) "
      "GROUP BY a HAVING count(*) > 1 UNION SELECT 1 ORDER BY 1 DESC LIMIT 5 OFFSET ?",
      0, true, copy_select, &probe);
  // The statement is observed before its compilation gives up, so this error is expected and does
  // not spoil the copy.
  EXPECT_EQ(out.message, "not yet compiled: SELECT");
  // Without this check a callback that never ran would pass, as two empty strings are equal.
  EXPECT_FALSE(probe.original.empty());
  EXPECT_EQ(probe.copy, probe.original);
}

TEST_F(TreeTest, ReducedCopiesUseSmallerNodes) {
  CopyProbe probe{conn_, "", "", "", ""};
  parse("SELECT 1 WHERE a + 'str' = f(b, c)", 0, true, copy_select, &probe);
  // Smaller nodes must lose nothing that the printer reads.
  EXPECT_EQ(probe.reduced_where, probe.original_where);
  EXPECT_EQ(probe.reduced_where, "(= (+ a 'str') (f b c))");
  EXPECT_NE(probe.reduced_root_flags & EF_REDUCED, 0u);
  EXPECT_NE(probe.reduced_leaf_flags & EF_REDUCED, 0u);  // a function node has a list
}

// Every allocation of a parse may fail: the parse then ends with the
// out-of-memory code and leaves nothing allocated.
TEST_F(ParseTest, EachAllocationFailureIsCleanlyReported) {
  const char* sql =
      "WITH w AS (SELECT 1) SELECT a, count(DISTINCT b), :p, ?4 FROM t AS x LEFT JOIN (u, v) ON x.a = u.a "
      "WHERE a IN (1, 2) AND b LIKE 'x%' GROUP BY a ORDER BY b DESC LIMIT 3; SELECT 2";
  // The schema is read once beforehand: what its reading keeps on the
  // connection (and releases again when a failed read resets it) is not
  // the parse's to account for.
  (void)parse("SELECT 1 FROM vexlor_master", 0, false);
  // Round n fails the nth request. If the parse makes k requests, rounds 1 to k each break one and
  // round k + 1 runs to its end, which stops the loop.
  for (int n = 1;; n++) {
    FaultMem fault;
    fault.fail_at(n, false);
    ParseOutcome out = parse(sql, 0, false);
    const bool triggered = fault.triggered();
    fault.disarm();
    EXPECT_EQ(fault.outstanding(), 0) << "failure at request " << n;
    if (!triggered) {
      EXPECT_EQ(out.message.find("syntax error"), std::string::npos) << out.message;
      // The last round is one more than the number of requests, so this demands at least 20.
      EXPECT_GT(n, 20) << "the statement should need many allocations";
      break;
    }
    EXPECT_EQ(out.rc, VEXLOR_NO_MEMORY) << "failure at request " << n;
    // Keeps the loop finite should the fault go on triggering for ever.
    ASSERT_LT(n, 1000);
  }
}

}  // namespace

namespace {

// Tokens that make no tree node cost no allocation: white space,
// comments and parentheses leave the number of requests unchanged.
TEST_F(ParseTest, NoAllocationPerToken) {
  // Here the guard is never told to fail and serves only as a counter. Errors about missing tables
  // are tolerated, but a syntax error would cut the parse short and make the count meaningless.
  auto requests = [&](const char* sql) {
    FaultMem fault;
    ParseOutcome out = parse(sql, 0, false);
    EXPECT_EQ(out.message.find("syntax error"), std::string::npos) << sql << ": " << out.message;
    return fault.requests();
  };
  // The first statement also reads the (empty) schema: count from the second.
  (void)requests("SELECT a + 1 FROM t");
  const int64_t plain = requests("SELECT a + 1 FROM t");
  EXPECT_EQ(requests("SELECT ((((((a)))))) + (((1))) FROM (((t)))"), plain);
  // The table name is longer here, yet the result is the same because requests are counted, not
  // bytes.
  EXPECT_EQ(requests("  SELECT /* c */ a\n+ 1 -- x\n FROM\tt  "), plain);
}

}  // namespace

namespace {

struct WhereFlags {
  Connection* conn;
  ExprNode* where = nullptr;
};

void keep_where(void* arg, const SelectNode* s) {
  WhereFlags* w = static_cast<WhereFlags*>(arg);
  // A full copy outlives the callback, so the test can inspect it after the parse; the test must
  // free it.
  w->where = expr_copy(w->conn, s->where, 0);
}

TEST_F(ParseTest, FlagsSetByTheGrammar) {
  WhereFlags w{conn_};
  // A list of one value turns IN into an equality. The collation written inside the list must not
  // steer that comparison, so the operand carries the ignore flag and not the collate flag.
  parse("SELECT 1 WHERE x IN (5 COLLATE nocase)", 0, true, keep_where, &w);
  ASSERT_NE(w.where, nullptr);
  ASSERT_EQ(w.where->kind, TK_EQUAL);
  EXPECT_EQ(w.where->right->flags & (EF_HAS_COLLATE | EF_IGNORE_COLLATION), EF_IGNORE_COLLATION);
  expr_free(conn_, w.where);

  // Cleared after the free: if the next callback does not run, the assertion stops the test
  // instead of reading a released tree.
  w.where = nullptr;
  parse("SELECT 1 WHERE a NOT LIKE b", 0, true, keep_where, &w);
  ASSERT_NE(w.where, nullptr);
  ASSERT_EQ(w.where->kind, TK_NOT);
  // NOT LIKE becomes NOT over a function call with the operands swapped: the pattern b is the
  // first argument and a the second.
  const ExprNode* call = w.where->left;
  ASSERT_EQ(call->kind, TK_FUNCTION_CALL);
  EXPECT_NE(call->flags & EF_INFIX_FUNC, 0u);
  ASSERT_EQ(call->x.list->count, 2);
  EXPECT_STREQ(call->x.list->items[0].expr->u.text, "b");
  expr_free(conn_, w.where);

  w.where = nullptr;
  parse("SELECT 1 WHERE \"dq\" = x COLLATE c", 0, true, keep_where, &w);
  ASSERT_NE(w.where, nullptr);
  EXPECT_NE(w.where->left->flags & EF_DOUBLE_QUOTED, 0u);
  EXPECT_NE(w.where->flags & EF_HAS_COLLATE, 0u);  // copied up from the operand
  EXPECT_NE(w.where->right->flags & EF_TRANSPARENT, 0u);
  // The equality stands over COLLATE, which stands over x: 1 + 1 + 1 = 3.
  EXPECT_EQ(w.where->height, 3);
  expr_free(conn_, w.where);
}

}  // namespace
