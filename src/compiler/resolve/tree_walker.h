// TreeWalker: a generic pre-order visitor over expression and select
// trees.  Name resolution, code generation and the planner each walk
// trees with callbacks of their own and one payload word.
#pragma once

#include <cstdint>

struct ExprNode;
struct ExprItems;
struct SelectNode;
struct ParseContext;
struct NameScope;

// Callback results.
inline constexpr int WALK_CONTINUE = 0;
inline constexpr int WALK_PRUNE = 1;  // do not visit the children
inline constexpr int WALK_ABORT = 2;  // end the whole walk

struct TreeWalker {
  int (*xExpr)(TreeWalker* w, ExprNode* e);
  int (*xSelect)(TreeWalker* w, SelectNode* s);      // pre-order; may be null
  void (*xSelectPost)(TreeWalker* w, SelectNode* s);  // post-order; may be null
  ParseContext* pc;
  int32_t depth;  // select nesting, raised while inside a select
  union {
    NameScope* scope;
    int32_t n;
    void* p;
  } u;
};

// Each returns WALK_ABORT when a callback aborted, else WALK_CONTINUE.
// Walking an expression: the callback first; a non-zero answer or a
// token-only node stops the descent there.  Then left, right, and the
// sub-select or the list.
int walk_expr(TreeWalker* w, ExprNode* e);
int walk_list(TreeWalker* w, ExprItems* list);
// The select and each prior arm: xSelect, then its expressions (result,
// WHERE, GROUP BY, HAVING, ORDER BY, LIMIT, OFFSET), the sub-selects of
// its FROM items, then xSelectPost.
int walk_select(TreeWalker* w, SelectNode* s);
// The expressions of one arm only (no FROM, no prior arms).
int walk_select_expressions(TreeWalker* w, SelectNode* s);
