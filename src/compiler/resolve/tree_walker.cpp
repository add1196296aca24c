// The generic tree walk.

#include "compiler/resolve/tree_walker.h"

#include "compiler/parse/parse_tree.h"

int walk_expr(TreeWalker* w, ExprNode* e) {
  if (e == nullptr) return WALK_CONTINUE;
  // xExpr is called without a null test, so a walker that meets expressions must set it.
  const int rc = w->xExpr(w, e);
  // The mask turns WALK_PRUNE (1) into WALK_CONTINUE (0) and keeps WALK_ABORT (2), so pruning
  // skips this subtree while its siblings are still walked.
  if (rc != WALK_CONTINUE) return rc & WALK_ABORT;
  if (e->flags & EF_TOKEN_ONLY) return WALK_CONTINUE;
  if (walk_expr(w, e->left) == WALK_ABORT) return WALK_ABORT;
  if (walk_expr(w, e->right) == WALK_ABORT) return WALK_ABORT;
  // The flag tells which member of x is valid.
  if (e->flags & EF_IS_SELECT) {
    if (walk_select(w, e->x.select) == WALK_ABORT) return WALK_ABORT;
  } else if (walk_list(w, e->x.list) == WALK_ABORT) {
    return WALK_ABORT;
  }
  return WALK_CONTINUE;
}

int walk_list(TreeWalker* w, ExprItems* list) {
  if (list == nullptr) return WALK_CONTINUE;
  for (int i = 0; i < list->count; ++i) {
    if (walk_expr(w, list->items[i].expr) == WALK_ABORT) return WALK_ABORT;
  }
  return WALK_CONTINUE;
}

int walk_select_expressions(TreeWalker* w, SelectNode* s) {
  // Walks return only 0 or WALK_ABORT, so the first non-zero result is an abort and skips the
  // rest.
  if (walk_list(w, s->result) || walk_expr(w, s->where) || walk_list(w, s->group_by) ||
      walk_expr(w, s->having) || walk_list(w, s->order_by) || walk_expr(w, s->limit) ||
      walk_expr(w, s->offset)) {
    return WALK_ABORT;
  }
  return WALK_CONTINUE;
}

int walk_select(TreeWalker* w, SelectNode* s) {
  if (s == nullptr || (w->xExpr == nullptr && w->xSelect == nullptr)) return WALK_CONTINUE;
  int rc = WALK_CONTINUE;
  // Raised once for the whole chain of arms; the loop is left by break, so the decrement also runs
  // after an abort.
  w->depth++;
  for (; s != nullptr; s = s->prior) {
    if (w->xSelect != nullptr) {
      const int r = w->xSelect(w, s);
      if (r != WALK_CONTINUE) {
        // A prune here also ends the loop: the prior arms are not visited and xSelectPost is not
        // called for this arm, yet the caller sees WALK_CONTINUE.
        rc = r & WALK_ABORT;
        break;
      }
    }
    if (walk_select_expressions(w, s) == WALK_ABORT) {
      rc = WALK_ABORT;
      break;
    }
    FromList* from = s->from;
    for (int i = 0; from != nullptr && i < from->count; ++i) {
      if (walk_select(w, from->items[i].select) == WALK_ABORT) {
        rc = WALK_ABORT;
        break;
      }
    }
    if (rc == WALK_ABORT) break;
    if (w->xSelectPost != nullptr) w->xSelectPost(w, s);
  }
  w->depth--;
  return rc;
}
