// Structural comparison of expressions, integer values of literals, and
// the removal of transparent wrappers.

#include <cstring>

#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/tokenize/tokenizer.h"

// Compares expression trees for structural equality, reads integers out of literal nodes and peels
// off wrapper nodes. The comparison recurses through operands and argument lists, and it tests the
// node flags first because they decide which fields may be read.
bool expr_int_value(const ExprNode* e, int* value) {
  if (e == nullptr) return false;
  if (e->flags & EF_INT_VALUE) {
    *value = e->u.value;
    return true;
  }
  if (e->flags & EF_TOKEN_ONLY) return false;
  if (e->kind == TK_UNARY_PLUS) return expr_int_value(e->left, value);
  if (e->kind == TK_NEGATE) {
    int v = 0;
    if (!expr_int_value(e->left, &v)) return false;
    *value = -v;
    return true;
  }
  return false;
}

ExprNode* expr_skip_transparent(ExprNode* e) {
  while (e != nullptr && (e->flags & EF_TRANSPARENT)) {
    if (e->flags & EF_LIKELIHOOD) {
      // A likelihood wrapper keeps its operand as the first argument of its list; the other
      // wrappers keep it in left.
      e = e->x.list != nullptr && e->x.list->count > 0 ? e->x.list->items[0].expr : nullptr;
    } else {
      e = e->left;
    }
  }
  return e;
}

const ExprNode* expr_skip_transparent(const ExprNode* e) {
  return expr_skip_transparent(const_cast<ExprNode*>(e));
}

namespace {

// Differing sort orders make lists unequal. The 1 returned here just means unequal, and
// expr_compare turns it into 2.
int compare_lists(const ExprItems* a, const ExprItems* b, int cursor) {
  if (a == nullptr && b == nullptr) return 0;
  if (a == nullptr || b == nullptr || a->count != b->count) return 1;
  for (int i = 0; i < a->count; ++i) {
    if (a->items[i].sort_order != b->items[i].sort_order) return 1;
    if (expr_compare(a->items[i].expr, b->items[i].expr, cursor) != 0) return 1;
  }
  return 0;
}

bool is_column_kind(int kind) { return kind == TK_COLUMN_REF || kind == TK_AGG_COLUMN_REF; }

}  // namespace

int expr_compare(const ExprNode* a, const ExprNode* b, int cursor) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : 2;
  const bool ai = (a->flags & EF_INT_VALUE) != 0;
  const bool bi = (b->flags & EF_INT_VALUE) != 0;
  // An integer node holds a number in u instead of text, so this has to come before the text
  // checks.
  if (ai || bi) return ai && bi && a->u.value == b->u.value ? 0 : 2;
  if (a->kind != b->kind) {
    // "x COLLATE NOCASE" against plain "x" gives 1. A 1 from the recursion is accepted as well, so
    // stacked COLLATEs still give 1.
    if (a->kind == TK_COLLATE && expr_compare(a->left, b, cursor) < 2) return 1;
    if (b->kind == TK_COLLATE && expr_compare(a, b->left, cursor) < 2) return 1;
    return 2;
  }
  if (!is_column_kind(a->kind) && a->u.text != nullptr && b->u.text != nullptr &&
      strcmp(a->u.text, b->u.text) != 0) {
    return a->kind == TK_COLLATE ? 1 : 2;
  }
  if (!is_column_kind(a->kind) && (a->u.text == nullptr) != (b->u.text == nullptr)) return 2;
  if ((a->flags & EF_DISTINCT) != (b->flags & EF_DISTINCT)) return 2;
  if ((a->flags | b->flags) & EF_TOKEN_ONLY) return 0;
  // A node with a subquery counts as different even from an identical one.
  if ((a->flags | b->flags) & EF_IS_SELECT) return 2;
  if (expr_compare(a->left, b->left, cursor) != 0) return 2;
  if (expr_compare(a->right, b->right, cursor) != 0) return 2;
  if (compare_lists(a->x.list, b->x.list, cursor) != 0) return 2;
  if ((a->flags | b->flags) & EF_REDUCED) return 0;
  // With cursor 3, column 2 of cursor 3 in a equals column 2 of cursor -1 in b, the cursor that
  // resolve_self_reference binds with.
  if (a->column == b->column && (a->cursor == b->cursor || (a->cursor == cursor && b->cursor < 0))) {
    return 0;
  }
  return 2;
}
