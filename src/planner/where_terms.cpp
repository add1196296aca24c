// WHERE analysis: the clause split on AND into terms, the tables each
// term uses, and the comparison terms that can drive a row-id or index
// lookup.
//
// A comparison "X op Y" where X is a column gives a term on X's column
// with the class of op; when Y is a column too (or only Y is), a derived
// term reads the comparison the other way round with the mirrored class.
// A term whose two sides use the same table drives no lookup.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "functions/builtins.h"
#include "planner/plan_internal.h"
#include "vm/value.h"

uint64_t mask_of_cursor(const CursorMaskSet* set, int cursor) {
  for (int i = 0; i < set->count; ++i) {
    if (set->cursors[i] == cursor) return uint64_t{1} << i;
  }
  return 0;
}

namespace {

uint64_t mask_of_list(const CursorMaskSet* set, const ExprItems* list) {
  uint64_t m = 0;
  for (int i = 0; list != nullptr && i < list->count; ++i) m |= mask_of_expr(set, list->items[i].expr);
  return m;
}

// Slot for one more term; null on out of memory.
PlanTerm* term_append(Connection* conn, TermList* list) {
  if (list->terms == nullptr) {
    list->terms = list->inline_terms;
    list->capacity = 8;
  }
  if (list->count == list->capacity) {
    const int64_t n = int64_t{list->capacity} * 2;
    auto* grown = static_cast<PlanTerm*>(conn_alloc(conn, n * static_cast<int64_t>(sizeof(PlanTerm))));
    if (grown == nullptr) return nullptr;
    for (int i = 0; i < list->count; ++i) grown[i] = list->terms[i];
    if (list->terms != list->inline_terms) conn_free(conn, list->terms);
    list->terms = grown;
    list->capacity = static_cast<int32_t>(n);
  }
  PlanTerm* t = &list->terms[list->count++];
  *t = PlanTerm{};
  t->parent = -1;
  t->on_item = -1;
  t->truth = 1;
  t->left_cursor = -1;
  t->left_column = -1;
  return t;
}

// A likelihood(), likely() or unlikely() around a term gives its truth
// probability p (stored by resolution as p x 2^27): log(p), at most 0.
bool split_and(Connection* conn, TermList* list, ExprNode* e) {
  LogCost truth = 1;
  while (e != nullptr && (e->flags & EF_TRANSPARENT)) {
    if (e->flags & EF_LIKELIHOOD) {
      truth = static_cast<LogCost>(log_cost(static_cast<uint64_t>(e->cursor > 0 ? e->cursor : 0)) - 270);
      e = e->x.list != nullptr && e->x.list->count > 0 ? e->x.list->items[0].expr : nullptr;
    } else {
      e = e->left;
    }
  }
  if (e == nullptr) return true;
  if (e->kind == TK_AND && truth > 0) {
    return split_and(conn, list, e->left) && split_and(conn, list, e->right);
  }
  PlanTerm* t = term_append(conn, list);
  if (t == nullptr) return false;
  t->expr = e;
  t->truth = truth;
  return true;
}

uint16_t class_of(int kind) {
  switch (kind) {
    case TK_EQUAL: return OPC_EQ;
    case TK_GREATER: return OPC_GT;
    case TK_LESS_EQUAL: return OPC_LE;
    case TK_LESS: return OPC_LT;
    case TK_GREATER_EQUAL: return OPC_GE;
    default: return 0;
  }
}

// The class seen from the other operand: a < b is b > a.
uint16_t mirror(uint16_t c) {
  switch (c) {
    case OPC_GT: return OPC_LT;
    case OPC_LT: return OPC_GT;
    case OPC_GE: return OPC_LE;
    case OPC_LE: return OPC_GE;
    default: return c;
  }
}

const ExprNode* column_of(const ExprNode* e) {
  e = expr_skip_transparent(e);
  return e != nullptr && e->kind == TK_COLUMN_REF && e->cursor >= 0 ? e : nullptr;
}

// A copy of e for a derived term, or null on out of memory.
ExprNode* copy_of(ParseContext* pc, const ExprNode* e) { return expr_copy(pc->connection, e, 0); }

// Appends a derived term for expression `e` (owned by the term) as a
// child of term `parent`, and analyses it.  False on out of memory.
bool add_child(ParseContext* pc, TermList* list, const CursorMaskSet* set, int parent, ExprNode* e,
               uint16_t extra_flags);

// Analyses a comparison term `i` (which may append a derived term).
// The affinity and collation of a column reference.
char column_affinity(const ExprNode* c) {
  if (c->column < 0 || c->table == nullptr || c->column >= c->table->column_count) return AFF_INTEGER;
  return c->table->columns[c->column].affinity;
}
const char* column_collation(const ExprNode* c) {
  if (c->column < 0 || c->table == nullptr || c->column >= c->table->column_count) return "BINARY";
  const char* name = c->table->columns[c->column].collation;
  return name != nullptr ? name : "BINARY";
}

// True when "a = b" between two columns makes them interchangeable for
// every other comparison: same affinity class, and the comparison's
// collation is each column's own.
bool is_equivalence(ParseContext* pc, const ExprNode* e, const ExprNode* a, const ExprNode* b) {
  if (e->flags & EF_FROM_JOIN) return false;
  const char x = column_affinity(a);
  const char y = column_affinity(b);
  if (x != y && !(x >= AFF_NUMERIC && y >= AFF_NUMERIC)) return false;
  const CollationDef* c = expr_comparison_collation(pc, e->left, e->right);
  const char* name = c != nullptr && c->name != nullptr ? c->name : "BINARY";
  return name_eq(name, column_collation(a)) && name_eq(name, column_collation(b));
}

bool analyse_compare(ParseContext* pc, TermList* list, const CursorMaskSet* set, int i) {
  Connection* conn = pc->connection;
  PlanTerm* t = &list->terms[i];
  ExprNode* e = t->expr;
  const uint16_t cls = class_of(e->kind);
  const uint64_t left_mask = mask_of_expr(set, e->left);
  const uint64_t right_mask = mask_of_expr(set, e->right);
  // Both sides on one table: X < X + 1 cannot position a cursor on X.
  if ((left_mask & right_mask) != 0) return true;
  const ExprNode* lc = column_of(e->left);
  const ExprNode* rc = column_of(e->right);
  if (lc != nullptr) {
    t->left_cursor = lc->cursor;
    t->left_column = lc->column;
    t->op_class = cls;
    t->value = e->right;
    t->right_prereq = right_mask;
  }
  if (rc != nullptr) {
    PlanTerm* d = term_append(conn, list);
    if (d == nullptr) return false;
    t = &list->terms[i];  // the array may have moved
    d->expr = e;
    d->value = e->left;
    d->parent = i;
    d->flags = TERM_ADDED;
    d->truth = t->truth;
    d->left_cursor = rc->cursor;
    d->left_column = rc->column;
    d->op_class = mirror(cls);
    d->right_prereq = left_mask;
    d->all_prereq = t->all_prereq;
    t->flags |= TERM_HAS_COPY;
    t->child_count++;
    if (lc != nullptr && cls == OPC_EQ && is_equivalence(pc, e, lc, rc)) {
      t->equiv = 1;
      d->equiv = 1;
    }
  }
  return true;
}

// x IN (list) or x IN (SELECT ...): a lookup on x for each value.  A
// subquery that reads no outer table is filled once and needs nothing.
void analyse_in(const CursorMaskSet* set, PlanTerm* t) {
  ExprNode* e = t->expr;
  const ExprNode* lc = column_of(e->left);
  if (lc == nullptr) return;
  uint64_t right = 0;
  if (e->flags & EF_IS_SELECT) {
    right = (e->flags & EF_CORRELATED) ? ~uint64_t{0} : 0;
  } else {
    const ExprItems* list = e->x.list;
    for (int k = 0; list != nullptr && k < list->count; ++k) right |= mask_of_expr(set, list->items[k].expr);
  }
  if (right & mask_of_cursor(set, lc->cursor)) return;
  t->left_cursor = lc->cursor;
  t->left_column = lc->column;
  t->op_class = OPC_IN;
  t->right_prereq = right;
}

// The column cursor of an alternative of an OR that one lookup can
// answer (a comparison, IN, IS NULL or BETWEEN on a column whose other
// side does not read its table, or an AND with such a term), or -1;
// *right gets the tables the rest of the alternative reads.
int alternative_cursor(const CursorMaskSet* set, ExprNode* e, uint64_t* right) {
  e = expr_skip_transparent(e);
  if (e == nullptr) return -1;
  if (e->kind == TK_AND) {
    // An AND alternative is looked up through one of its terms; the
    // others are tested in the lookup's loop, so every table they use
    // must be outer.
    uint64_t r = 0;
    int cursor = alternative_cursor(set, e->left, &r);
    if (cursor < 0) cursor = alternative_cursor(set, e->right, &r);
    if (cursor < 0) return -1;
    *right = mask_of_expr(set, e) & ~mask_of_cursor(set, cursor);
    return cursor;
  }
  const ExprNode* lc = column_of(e->left);
  if (class_of(e->kind) != 0) {
    const ExprNode* rc = column_of(e->right);
    const ExprNode* c = lc != nullptr ? lc : rc;
    if (c == nullptr) return -1;
    const uint64_t other = mask_of_expr(set, lc != nullptr ? e->right : e->left);
    if (other & mask_of_cursor(set, c->cursor)) return -1;
    *right = other;
    return c->cursor;
  }
  if (lc == nullptr) return -1;
  if (e->kind == TK_ISNULL) {
    *right = 0;
    return lc->cursor;
  }
  if (e->kind == TK_IN || e->kind == TK_BETWEEN) {
    if ((e->kind == TK_IN && (e->flags & EF_IS_SELECT) && (e->flags & EF_CORRELATED)) ||
        (e->kind == TK_BETWEEN && (e->flags & EF_IS_SELECT))) {
      return -1;
    }
    uint64_t other = 0;
    const ExprItems* list = (e->flags & EF_IS_SELECT) ? nullptr : e->x.list;
    for (int k = 0; list != nullptr && k < list->count; ++k) other |= mask_of_expr(set, list->items[k].expr);
    if (other & mask_of_cursor(set, lc->cursor)) return -1;
    *right = other;
    return lc->cursor;
  }
  return -1;
}

// The column and value of an alternative "column = value" of an OR, in
// either operand order; false when the alternative has another form.
bool or_equality(const CursorMaskSet* set, ExprNode* e, const ExprNode** col, ExprNode** value) {
  e = expr_skip_transparent(e);
  if (e == nullptr || e->kind != TK_EQUAL) return false;
  const ExprNode* lc = column_of(e->left);
  const ExprNode* rc = column_of(e->right);
  if (lc != nullptr && (mask_of_expr(set, e->right) & mask_of_cursor(set, lc->cursor)) == 0) {
    *col = lc;
    *value = e->right;
    return true;
  }
  if (rc != nullptr && (mask_of_expr(set, e->left) & mask_of_cursor(set, rc->cursor)) == 0) {
    *col = rc;
    *value = e->left;
    return true;
  }
  return false;
}

// a = 1 OR a = 2 OR ... on one column becomes a IN (1, 2, ...), a child
// of the OR term: used as a lookup it answers the OR, otherwise the OR
// is tested as written.
bool analyse_or(ParseContext* pc, TermList* list, const CursorMaskSet* set, int i) {
  ExprNode* e = list->terms[i].expr;
  ExprNode* alts[64];
  const int n = or_alternatives(e, alts, 64);
  // Alternatives that each restrict one column of the same table: the
  // OR can be answered by one lookup per alternative.
  if (n >= 2 && (e->flags & EF_FROM_JOIN) == 0) {
    int cursor = -1;
    uint64_t right = 0;
    bool ok = true;
    for (int k = 0; k < n && ok; ++k) {
      uint64_t r = 0;
      const int c = alternative_cursor(set, alts[k], &r);
      ok = c >= 0 && (cursor < 0 || c == cursor);
      cursor = c;
      right |= r;
    }
    if (ok) {
      PlanTerm* t = &list->terms[i];
      t->op_class = OPC_OR;
      t->left_cursor = cursor;
      t->left_column = -1;
      t->right_prereq = right;
    }
  }
  if (n < 2) return true;
  const ExprNode* col = nullptr;
  ExprItems* values = nullptr;
  for (int k = 0; k < n; ++k) {
    const ExprNode* c = nullptr;
    ExprNode* v = nullptr;
    if (!or_equality(set, alts[k], &c, &v)) {
      items_free(pc->connection, values);
      return true;
    }
    const char value_aff = expr_affinity(v);
    if ((col != nullptr && (c->cursor != col->cursor || c->column != col->column)) ||
        (value_aff != 0 && value_aff != expr_affinity(c))) {
      items_free(pc->connection, values);
      return true;
    }
    col = c;
    values = items_append(pc, values, copy_of(pc, v));
    if (values == nullptr) return false;
  }
  ExprNode* in = expr_new(pc, TK_IN, nullptr, false);
  if (in == nullptr) {
    items_free(pc->connection, values);
    return false;
  }
  in->left = copy_of(pc, col);
  in->x.list = values;
  expr_set_height(pc, in);
  if (in->left == nullptr || pc->error_count > 0) {
    expr_free(pc->connection, in);
    return pc->error_count > 0;
  }
  if (!add_child(pc, list, set, i, in, 0)) return false;
  list->terms[i].op_class = OPC_NOOP;
  return true;
}

// x BETWEEN low AND high: the terms x >= low and x <= high.
bool analyse_between(ParseContext* pc, TermList* list, const CursorMaskSet* set, int i) {
  ExprNode* e = list->terms[i].expr;
  const ExprItems* bounds = e->x.list;
  if ((e->flags & EF_IS_SELECT) || bounds == nullptr || bounds->count != 2) return true;
  const int kinds[2] = {TK_GREATER_EQUAL, TK_LESS_EQUAL};
  for (int k = 0; k < 2; ++k) {
    ExprNode* c = expr_binary(pc, kinds[k], copy_of(pc, e->left), copy_of(pc, bounds->items[k].expr),
                              nullptr);
    if (c == nullptr) return false;
    if (!add_child(pc, list, set, i, c, 0)) return false;
  }
  return true;
}

// x LIKE 'ab%' (or GLOB) on a text column: the range x >= 'ab' AND
// x < 'ac', in NOCASE for a case-insensitive LIKE.  When the pattern is
// the prefix and one trailing any-string wildcard the range answers the
// LIKE (the bounds are its children); otherwise the LIKE is still tested.
bool analyse_like(ParseContext* pc, TermList* list, const CursorMaskSet* set, int i) {
  ExprNode* e = list->terms[i].expr;
  const ExprItems* args = e->x.list;
  if ((e->flags & EF_IS_SELECT) || args == nullptr || args->count != 2 || e->u.text == nullptr) return true;
  const FunctionDef* f = conn_find_function(pc->connection, e->u.text, static_cast<int>(strlen(e->u.text)), 2,
                                            TEXT_ENC_UTF8, false);
  if (f == nullptr || (f->flags & FN_LIKE) == 0 || f->user_data == nullptr) return true;
  const auto* info = static_cast<const PatternInfo*>(f->user_data);
  const ExprNode* col = column_of(args->items[1].expr);
  if (col == nullptr || col->table == nullptr || table_is_virtual(col->table) || col->column < 0 ||
      col->column >= col->table->column_count || col->table->columns[col->column].affinity != AFF_TEXT) {
    return true;
  }
  const ExprNode* pattern = expr_skip_transparent(args->items[0].expr);
  if (pattern == nullptr || pattern->kind != TK_STRING || pattern->u.text == nullptr) return true;
  const char* z = pattern->u.text;
  size_t n = 0;
  while (z[n] != 0 && static_cast<uint8_t>(z[n]) != info->match_all && static_cast<uint8_t>(z[n]) != info->match_one &&
         (info->match_set == 0 || static_cast<uint8_t>(z[n]) != info->match_set)) {
    ++n;
  }
  if (n == 0 || n > 1000 || static_cast<uint8_t>(z[n - 1]) == 0xFF) return true;
  bool complete = static_cast<uint8_t>(z[n]) == info->match_all && z[n + 1] == 0;
  char low[1001];
  char high[1001];
  memcpy(low, z, n);
  low[n] = 0;
  memcpy(high, z, n);
  high[n] = 0;
  uint8_t c = static_cast<uint8_t>(high[n - 1]);
  if (info->case_insensitive) {
    // Past '@' the next byte is a letter, whose case the LIKE ignores.
    if (c == 'A' - 1) complete = false;
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
  }
  high[n - 1] = static_cast<char>(c + 1);
  const char* coll = info->case_insensitive ? "NOCASE" : "BINARY";
  const char* bounds[2] = {low, high};
  const int kinds[2] = {TK_GREATER_EQUAL, TK_LESS};
  for (int k = 0; k < 2; ++k) {
    const Token text{bounds[k], static_cast<uint32_t>(strlen(bounds[k]))};
    const Token coll_name{coll, static_cast<uint32_t>(strlen(coll))};
    ExprNode* left = expr_collate(pc, copy_of(pc, col), coll_name);
    ExprNode* value = expr_new(pc, TK_STRING, &text, false);
    ExprNode* cmp = expr_binary(pc, kinds[k], left, value, nullptr);
    if (cmp == nullptr) return false;
    if (!add_child(pc, list, set, i, cmp, 0)) return false;
    if (!complete) {
      // Not a child: using the range leaves the LIKE to be tested.
      list->terms[list->count - 1].parent = -1;
      list->terms[i].child_count--;
    }
  }
  return true;
}

// Analyses term `i`.
bool analyse(ParseContext* pc, TermList* list, const CursorMaskSet* set, int i) {
  PlanTerm* t = &list->terms[i];
  ExprNode* e = t->expr;
  t->all_prereq = mask_of_expr(set, e);
  if (class_of(e->kind) != 0) return analyse_compare(pc, list, set, i);
  switch (e->kind) {
    case TK_IN:
      analyse_in(set, t);
      return true;
    case TK_ISNULL:
    case TK_IS: {
      if (e->kind == TK_IS && (e->right == nullptr || expr_skip_transparent(e->right)->kind != TK_NULL)) {
        return true;
      }
      const ExprNode* lc = column_of(e->left);
      if (lc == nullptr) return true;
      t->left_cursor = lc->cursor;
      t->left_column = lc->column;
      t->op_class = OPC_ISNULL;
      t->right_prereq = 0;
      return true;
    }
    case TK_BETWEEN: return analyse_between(pc, list, set, i);
    case TK_OR: return analyse_or(pc, list, set, i);
    case TK_FUNCTION_CALL: return analyse_like(pc, list, set, i);
    default: return true;
  }
}

bool add_child(ParseContext* pc, TermList* list, const CursorMaskSet* set, int parent, ExprNode* e,
               uint16_t extra_flags) {
  // The derived term keeps the ON-clause marking of its parent.
  const ExprNode* p = list->terms[parent].expr;
  if (p->flags & EF_FROM_JOIN) {
    e->flags |= EF_FROM_JOIN;
    e->right_join_cursor = p->right_join_cursor;
  }
  PlanTerm* d = term_append(pc->connection, list);
  if (d == nullptr) {
    expr_free(pc->connection, e);
    return false;
  }
  const int k = list->count - 1;
  d->expr = e;
  d->parent = parent;
  d->flags = static_cast<uint16_t>(TERM_ADDED | TERM_OWNS_EXPR | extra_flags);
  d->truth = list->terms[parent].truth;
  list->terms[parent].child_count++;
  return analyse(pc, list, set, k);
}

}  // namespace

uint64_t mask_of_expr(const CursorMaskSet* set, const ExprNode* e) {
  if (e == nullptr) return 0;
  if (e->flags & EF_IS_SELECT) {
    return set->count >= 64 ? ~uint64_t{0} : (uint64_t{1} << set->count) - 1;
  }
  uint64_t m = 0;
  if (e->flags & EF_TOKEN_ONLY) return 0;
  if ((e->flags & EF_REDUCED) == 0 && (e->kind == TK_COLUMN_REF || e->kind == TK_AGG_COLUMN_REF)) {
    m |= mask_of_cursor(set, e->cursor);
  }
  m |= mask_of_expr(set, e->left);
  m |= mask_of_expr(set, e->right);
  m |= mask_of_list(set, e->x.list);
  return m;
}

uint64_t columns_of_expr(const ExprNode* e, int cursor) {
  if (e == nullptr || (e->flags & EF_TOKEN_ONLY)) return 0;
  // A subquery may read any column of an outer table.
  if (e->flags & EF_IS_SELECT) return ~uint64_t{0};
  uint64_t m = 0;
  if ((e->flags & EF_REDUCED) == 0 && e->kind == TK_COLUMN_REF && e->cursor == cursor &&
      e->column >= 0) {
    m |= uint64_t{1} << (e->column < 63 ? e->column : 63);
  }
  m |= columns_of_expr(e->left, cursor) | columns_of_expr(e->right, cursor);
  const ExprItems* list = e->x.list;
  for (int i = 0; list != nullptr && i < list->count; ++i) m |= columns_of_expr(list->items[i].expr, cursor);
  return m;
}

bool terms_split_and_analyse(ParseContext* pc, TermList* list, const CursorMaskSet* set,
                             ExprNode* where) {
  Connection* conn = pc->connection;
  if (list->terms == nullptr) {
    list->terms = list->inline_terms;
    list->capacity = 8;
  }
  const int first = list->count;
  if (!split_and(conn, list, where)) return false;
  // From the last term to the first; derived terms are appended behind
  // the original ones and analysed as they are added.
  for (int i = list->count - 1; i >= first; --i) {
    if (!analyse(pc, list, set, i)) return false;
  }
  return true;
}

void terms_free(Connection* conn, TermList* list) {
  for (int i = 0; i < list->count; ++i) {
    if (list->terms[i].flags & TERM_OWNS_EXPR) expr_free(conn, list->terms[i].expr);
  }
  if (list->terms != nullptr && list->terms != list->inline_terms) conn_free(conn, list->terms);
  list->terms = nullptr;
  list->count = 0;
  list->capacity = 0;
}

namespace {

bool is_numeric(char aff) { return aff >= AFF_NUMERIC; }

// The affinity an IN compares with: the column's against the list's or
// the subquery column's.
char in_compare_affinity(const ExprNode* e) {
  const char aff = expr_affinity(e->left);
  if (e->flags & EF_IS_SELECT) {
    const SelectNode* s = e->x.select;
    if (s != nullptr && s->result != nullptr && s->result->count > 0) {
      return expr_compare_affinity(s->result->items[0].expr, aff);
    }
  }
  return aff;
}

}  // namespace

char term_affinity(const PlanTerm* t) {
  const ExprNode* e = t->expr;
  char aff = 0;
  if (t->op_class == OPC_IN) {
    aff = in_compare_affinity(e);
  } else if (t->op_class == OPC_ISNULL) {
    return 0;
  } else {
    aff = expr_compare_affinity(e->left, expr_affinity(e->right));
  }
  return aff <= AFF_BLOB ? 0 : aff;
}

const char* term_collation(ParseContext* pc, const PlanTerm* t) {
  const ExprNode* e = t->expr;
  const CollationDef* c = nullptr;
  if (t->op_class == OPC_IN) {
    const ExprNode* right = nullptr;
    if (e->flags & EF_IS_SELECT) {
      const SelectNode* s = e->x.select;
      if (s != nullptr && s->result != nullptr && s->result->count > 0) right = s->result->items[0].expr;
    }
    c = expr_comparison_collation(pc, e->left, right);
  } else if (t->op_class != OPC_ISNULL) {
    c = expr_comparison_collation(pc, e->left, e->right);
  }
  return c != nullptr && c->name != nullptr ? c->name : "BINARY";
}

bool term_usable_on_index(ParseContext* pc, const PlanTerm* t, const TableDef* table,
                          const IndexDef* ix, int k) {
  const int column = ix->columns[k];
  if (column != t->left_column) return false;
  if (t->op_class == OPC_ISNULL) return column >= 0;
  if (column < 0) return true;
  const char col_aff = table->columns[column].affinity;
  const char aff = term_affinity(t);
  if (aff != 0) {
    if (is_numeric(aff) != is_numeric(col_aff)) return false;
    if (!is_numeric(aff) && aff != col_aff) return false;
  }
  const char* want = ix->collations != nullptr && ix->collations[k] != nullptr ? ix->collations[k]
                                                                                : "BINARY";
  return name_eq(term_collation(pc, t), want);
}

int or_alternatives(ExprNode* e, ExprNode** out, int capacity) {
  ExprNode* stack[64];
  int depth = 0;
  int n = 0;
  stack[depth++] = e;
  while (depth > 0) {
    ExprNode* x = expr_skip_transparent(stack[--depth]);
    if (x == nullptr) return 0;
    if (x->kind == TK_OR) {
      if (depth + 2 > 64) return 0;
      stack[depth++] = x->right;
      stack[depth++] = x->left;
      continue;
    }
    if (n == capacity) return 0;
    out[n++] = x;
  }
  return n;
}
