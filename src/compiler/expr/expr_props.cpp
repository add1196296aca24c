// Properties of expressions used by the code generators and the
// planner: affinity, collation, constness and nullability.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/resolve/tree_walker.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "vm/key_desc.h"
#include "vm/value.h"

namespace {

// A column whose value was moved into a register keeps its old kind in kind2, so its table and
// column still describe it.
bool is_column_like(const ExprNode* e) {
  return e->kind == TK_COLUMN_REF || e->kind == TK_AGG_COLUMN_REF ||
         (e->kind == TK_REGISTER_REF && e->kind2 == TK_COLUMN_REF);
}

// Shared by the callbacks of one walk. constant starts true, and whoever clears it also aborts the
// walk, so it never turns true again.
struct ConstState {
  int mode;
  int cursor;
  bool constant;
};

int constant_step(TreeWalker* w, ExprNode* e) {
  ConstState* st = static_cast<ConstState*>(w->u.p);
  if (st->mode == CONST_NOT_JOIN && (e->flags & EF_FROM_JOIN)) {
    st->constant = false;
    return WALK_ABORT;
  }
  switch (e->kind) {
    case TK_FUNCTION_CALL:
      // Relies on the numeric order of the modes. Continuing means that the arguments are still
      // checked, so a constant function of a column is not constant.
      if (st->mode >= CONST_OR_FUNCTION || (e->flags & EF_CONST_FUNC)) return WALK_CONTINUE;
      st->constant = false;
      return WALK_ABORT;
    case TK_ID:
    case TK_DOT:
    case TK_REGISTER_REF:  // a register filled at run time
    case TK_AGG_CALL:
    case TK_AGG_COLUMN_REF:
    case TK_TRIGGER_REF:
      st->constant = false;
      return WALK_ABORT;
    case TK_COLUMN_REF:
      if (st->mode == CONST_ONE_TABLE && e->cursor == st->cursor) return WALK_CONTINUE;
      st->constant = false;
      return WALK_ABORT;
    case TK_VARIABLE:
      // This test changes the tree: for schema use a bound variable becomes NULL, as its value
      // does not outlive the statement. CONST_OR_FUNCTION refuses variables instead, and the other
      // modes accept them.
      if (st->mode == CONST_FOR_SCHEMA) {
        e->kind = TK_NULL;
      } else if (st->mode == CONST_OR_FUNCTION) {
        st->constant = false;
        return WALK_ABORT;
      }
      return WALK_CONTINUE;
    default:
      if (e->flags & EF_IS_SELECT) {
        st->constant = false;
        return WALK_ABORT;
      }
      return WALK_CONTINUE;
  }
}

int select_not_constant(TreeWalker* w, SelectNode*) {
  static_cast<ConstState*>(w->u.p)->constant = false;
  return WALK_ABORT;
}

}  // namespace

char expr_affinity(const ExprNode* e) {
  e = expr_skip_transparent(e);
  if (e == nullptr) return 0;
  if (e->flags & EF_IGNORE_COLLATION) return 0;
  if (e->kind == TK_SELECT && (e->flags & EF_IS_SELECT)) {
    const SelectNode* s = e->x.select;
    // A scalar subquery takes the affinity of its first result column.
    if (s != nullptr && s->result != nullptr && s->result->count > 0) {
      return expr_affinity(s->result->items[0].expr);
    }
    return 0;
  }
  // With EF_INT_VALUE set the union holds an integer, so text must not be read.
  if (e->kind == TK_CAST) return type_affinity((e->flags & EF_INT_VALUE) ? nullptr : e->u.text, nullptr);
  if (is_column_like(e) && e->table != nullptr) {
    // A negative column is the rowid.
    if (e->column < 0) return AFF_INTEGER;
    if (e->column < e->table->column_count) return e->table->columns[e->column].affinity;
  }
  return e->affinity;
}

char expr_compare_affinity(const ExprNode* e, char a2) {
  const char a1 = expr_affinity(e);
  // INTEGER against TEXT gives AFF_NUMERIC, so the text is converted; TEXT against TEXT gives
  // AFF_BLOB, so nothing is. If just one side has an affinity, that one applies.
  if (a1 != 0 && a2 != 0) return (a1 >= AFF_NUMERIC || a2 >= AFF_NUMERIC) ? AFF_NUMERIC : AFF_BLOB;
  if (a1 == 0 && a2 == 0) return AFF_BLOB;
  return a1 != 0 ? a1 : a2;
}

CollationDef* collation_locate(ParseContext* pc, const char* name) {
  Connection* conn = pc->connection;
  if (conn == nullptr) return nullptr;
  const uint8_t enc = conn->text_encoding != 0 ? conn->text_encoding : ENC_UTF8;
  CollationDef* c = conn_find_collation(conn, enc, name, false);
  // The application's callback may register the collation while it runs, so the lookup is repeated
  // afterwards.
  if ((c == nullptr || c->compare == nullptr) && name != nullptr) {
    if (conn->collation_needed != nullptr) {
      conn->collation_needed(conn->collation_needed_arg, conn, enc, name);
    }
    c = conn_find_collation(conn, enc, name, false);
  }
  if (c != nullptr && c->compare == nullptr) {
    // With no function for this encoding, the entry borrows the one registered under the same name
    // for another, trying the encodings in this order.
    static const uint8_t order[3] = {ENC_UTF16BE, ENC_UTF16LE, ENC_UTF8};
    for (uint8_t other : order) {
      CollationDef* o = conn_find_collation(conn, other, name, false);
      if (o != nullptr && o->compare != nullptr) {
        c->compare = o->compare;
        c->user_data = o->user_data;
        c->destroy = nullptr;  // the destroy callback stays with the original
        break;
      }
    }
  }
  if (c == nullptr || c->compare == nullptr) {
    parse_error(pc, "no such collation sequence: %s", name != nullptr ? name : "");
    return nullptr;
  }
  return c;
}

// Unlike a description of the key columns alone, this fills in the columns after them as well. A
// null collation stands for BINARY.
KeyDesc* key_desc_of_index(ParseContext* pc, const IndexDef* ix) {
  Connection* conn = pc->connection;
  KeyDesc* kd = key_desc_new(conn, ix->key_column_count, ix->column_count - ix->key_column_count);
  if (kd == nullptr) {
    conn->out_of_memory = 1;
    return nullptr;
  }
  for (int i = 0; i < ix->column_count; ++i) {
    kd->sort_orders[i] = ix->sort_orders != nullptr ? ix->sort_orders[i] : 0;
    const char* name = ix->collations != nullptr ? ix->collations[i] : nullptr;
    kd->collations[i] = name == nullptr || name_eq(name, "BINARY") ? nullptr : collation_locate(pc, name);
  }
  return kd;
}

// Walks down from e to the node that decides the collation. Null means that none was named, or
// that the lookup failed and an error is already recorded.
CollationDef* expr_collation(ParseContext* pc, const ExprNode* e) {
  const char* name = nullptr;
  while (e != nullptr) {
    if (e->flags & EF_IGNORE_COLLATION) break;
    if (e->kind == TK_CAST || e->kind == TK_UNARY_PLUS || e->kind == TK_AS) {
      e = e->left;
      continue;
    }
    if (e->flags & EF_LIKELIHOOD) {
      e = e->x.list != nullptr && e->x.list->count > 0 ? e->x.list->items[0].expr : nullptr;
      continue;
    }
    if (e->kind == TK_COLLATE || (e->kind == TK_REGISTER_REF && e->kind2 == TK_COLLATE)) {
      name = e->u.text;
      break;
    }
    if ((is_column_like(e) || e->kind == TK_TRIGGER_REF) && e->table != nullptr) {
      if (e->column >= 0 && e->column < e->table->column_count) {
        name = e->table->columns[e->column].collation;
      }
      // A rowid, or a column without a collation, ends the search with no name.
      if (name == nullptr) return nullptr;
      break;
    }
    // The flag promises a COLLATE somewhere below; the left branch is followed first if it carries
    // the flag.
    if (e->flags & EF_HAS_COLLATE) {
      if (e->left != nullptr && (e->left->flags & EF_HAS_COLLATE)) {
        e = e->left;
      } else {
        e = e->right;
      }
      continue;
    }
    break;
  }
  if (name == nullptr) return nullptr;
  return collation_locate(pc, name);
}

CollationDef* expr_comparison_collation(ParseContext* pc, const ExprNode* left,
                                        const ExprNode* right) {
  // An explicit COLLATE on either side beats a column's declared collation, and the left side goes
  // first within each group. In a = b COLLATE NOCASE the right side decides, even if a declares
  // another collation.
  if (left != nullptr && (left->flags & EF_HAS_COLLATE)) return expr_collation(pc, left);
  if (right != nullptr && (right->flags & EF_HAS_COLLATE)) return expr_collation(pc, right);
  CollationDef* c = expr_collation(pc, left);
  return c != nullptr ? c : expr_collation(pc, right);
}

bool expr_is_constant(ExprNode* e, int mode, int cursor) {
  ConstState st{mode, cursor, true};
  TreeWalker w{};
  w.xExpr = constant_step;
  w.xSelect = select_not_constant;
  w.u.p = &st;
  (void)walk_expr(&w, e);
  return st.constant;
}

bool expr_can_be_null(const ExprNode* e) {
  while (e != nullptr && (e->kind == TK_UNARY_PLUS || e->kind == TK_NEGATE)) e = e->left;
  // True is the cautious answer: it costs an extra NULL test, while a wrong false would drop one
  // that is needed.
  if (e == nullptr) return true;
  switch (e->kind) {
    case TK_STRING:
    case TK_INTEGER:
    case TK_FLOAT:
    case TK_BLOB:
      return false;
    case TK_COLUMN_REF:
      // A NOT NULL declaration is not enough on its own, since EF_CAN_BE_NULL on the node
      // overrides it. Otherwise a rowid, with its negative column, cannot be NULL.
      return (e->flags & EF_CAN_BE_NULL) || e->table == nullptr ||
             (e->column >= 0 && e->table->columns[e->column].not_null == 0);
    default:
      return true;
  }
}

// Recognises just the integer values that expr_int_value can read. False here means "not known",
// so for a column both this and expr_always_false return false. Terms of a join condition are
// excluded, as they do not simply filter rows.
bool expr_always_true(const ExprNode* e) {
  int v = 0;
  return e != nullptr && (e->flags & EF_FROM_JOIN) == 0 && expr_int_value(e, &v) && v != 0;
}

bool expr_always_false(const ExprNode* e) {
  int v = 1;
  return e != nullptr && (e->flags & EF_FROM_JOIN) == 0 && expr_int_value(e, &v) && v == 0;
}
