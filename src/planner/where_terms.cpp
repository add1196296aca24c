// WHERE analysis: the clause split on AND into terms, the tables each
// term uses, and the comparison terms that can drive a row-id or index
// lookup.
//
// A comparison "X op Y" where X is a column gives a term on X's column
// with the class of op; when Y is a column too (or only Y is), a derived
// term reads the comparison the other way round with the mirrored class.
// A term whose two sides use the same table drives no lookup.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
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

bool split_and(Connection* conn, TermList* list, ExprNode* e) {
  e = expr_skip_transparent(e);
  if (e == nullptr) return true;
  if (e->kind == TK_AND) return split_and(conn, list, e->left) && split_and(conn, list, e->right);
  PlanTerm* t = term_append(conn, list);
  if (t == nullptr) return false;
  t->expr = e;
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
bool analyse_compare(Connection* conn, TermList* list, const CursorMaskSet* set, int i) {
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
  int n = 0;
  // The alternatives, left to right.
  ExprNode* stack[64];
  int depth = 0;
  stack[depth++] = e;
  while (depth > 0) {
    ExprNode* x = expr_skip_transparent(stack[--depth]);
    if (x == nullptr) return true;
    if (x->kind == TK_OR) {
      if (depth + 2 > 64) return true;
      stack[depth++] = x->right;
      stack[depth++] = x->left;
      continue;
    }
    if (n == 64) return true;
    alts[n++] = x;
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

// Analyses term `i`.
bool analyse(ParseContext* pc, TermList* list, const CursorMaskSet* set, int i) {
  Connection* conn = pc->connection;
  PlanTerm* t = &list->terms[i];
  ExprNode* e = t->expr;
  t->all_prereq = mask_of_expr(set, e);
  if (class_of(e->kind) != 0) return analyse_compare(conn, list, set, i);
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
