// WHERE analysis: the clause split on AND into terms, the tables each
// term uses, and the comparison terms that can drive a row-id or index
// lookup.
//
// A comparison "X op Y" where X is a column gives a term on X's column
// with the class of op; when Y is a column too (or only Y is), a derived
// term reads the comparison the other way round with the mirrored class.
// A term whose two sides use the same table drives no lookup.

#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "planner/plan_internal.h"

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
  t->on_level = -1;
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

// Analyses term `i` (which may append a derived term).
bool analyse(Connection* conn, TermList* list, const CursorMaskSet* set, int i) {
  PlanTerm* t = &list->terms[i];
  ExprNode* e = t->expr;
  t->all_prereq = mask_of_expr(set, e);
  const uint16_t cls = class_of(e->kind);
  if (cls == 0) return true;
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

bool terms_split_and_analyse(Connection* conn, TermList* list, const CursorMaskSet* set,
                             ExprNode* where) {
  if (list->terms == nullptr) {
    list->terms = list->inline_terms;
    list->capacity = 8;
  }
  const int first = list->count;
  if (!split_and(conn, list, where)) return false;
  // From the last term to the first; derived terms are appended behind
  // the original ones and need no analysis of their own.
  for (int i = list->count - 1; i >= first; --i) {
    if (!analyse(conn, list, set, i)) return false;
  }
  return true;
}

void terms_free(Connection* conn, TermList* list) {
  if (list->terms != nullptr && list->terms != list->inline_terms) conn_free(conn, list->terms);
  list->terms = nullptr;
  list->count = 0;
  list->capacity = 0;
}
