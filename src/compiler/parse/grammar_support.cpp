// Helpers of the grammar actions.

#include "compiler/parse/grammar_support.h"

#include "compiler/parse/tree_print.h"

namespace {

// Points one past the last character, so subtracting a start in the same text gives a length.
const char* token_end(Token t) { return t.text + t.length; }

// NOT IN, NOT LIKE and NOT BETWEEN have no node kinds of their own here; they become a TK_NOT
// above the positive form.
ExprNode* wrap_not(ParseContext* pc, ExprNode* e, int negated) {
  if (!negated || e == nullptr) return e;
  ExprNode* n = expr_new(pc, TK_NOT, nullptr, false);
  expr_attach(pc, n, e, nullptr);
  return n;
}

// Marks every arm of a compound, sets the next links and checks the
// number of arms against the compound-select limit.
void link_compound(ParseContext* pc, SelectNode* p) {
  if (p == nullptr || p->prior == nullptr) return;
  int count = 0;
  bool all_values = true;
  SelectNode* next = nullptr;
  // p is the last arm and prior leads back towards the first, so next is set to the arm just
  // visited and stays null for p.
  for (SelectNode* q = p; q != nullptr; next = q, q = q->prior, count++) {
    q->next = next;
    q->flags |= SF_COMPOUND;
    if ((q->flags & SF_VALUES) == 0) all_values = false;
  }
  // Rows of a VALUES clause are chained like compound arms but are exempt from the limit: 1000
  // rows pass even where the limit is 500. SF_ALL_VALUES goes on the last arm alone.
  if (all_values) {
    p->flags |= SF_ALL_VALUES;
    return;
  }
  Connection* conn = pc->connection;
  const int limit = conn != nullptr ? conn->limits[LIMIT_COMPOUND_SELECT] : 500;
  // A limit of zero or less turns the check off.
  if (limit > 0 && count > limit) parse_error(pc, "too many terms in compound SELECT");
}

constexpr Token kNoToken = {nullptr, 0};

}  // namespace

// Both tokens must point into the same text, with a first. For main.t1, a starts at 0 with length
// 4 and b at 5 with length 2, so the result has length 7 and includes the dot.
Token token_span(Token a, Token b) {
  if (a.text == nullptr) return b;
  if (b.text == nullptr) return a;
  return Token{a.text, static_cast<uint32_t>(token_end(b) - a.text)};
}

bool token_equals_nocase(Token t, const char* word) {
  uint32_t i = 0;
  for (; i < t.length; i++) {
    // Stops at the end of a word shorter than the token, before reading past its terminator.
    if (word[i] == 0) return false;
    if (char_lower[static_cast<unsigned char>(t.text[i])] != char_lower[static_cast<unsigned char>(word[i])]) {
      return false;
    }
  }
  // The token must use up the whole word: temp does not equal temporary, because word[4] is still
  // 'o'.
  return word[i] == 0;
}

void span_token(ParseContext* pc, ExprSpan* out, int kind, Token t) {
  out->expr = expr_new(pc, kind, &t, true);
  out->start = t.text;
  out->end = token_end(t);
}

void span_variable(ParseContext* pc, ExprSpan* out, Token t) {
  out->start = t.text;
  out->end = token_end(t);
  out->expr = nullptr;
  if (t.length >= 2 && t.text[0] == '#' && char_is_digit(static_cast<unsigned char>(t.text[1]))) {
    // #N names a register; only statements the compiler writes itself
    // may use it.
    if (pc->nested == 0) {
      // The span is already set but expr stays null, so callers must cope with a span that has no
      // tree.
      parse_error(pc, "near \"%T\": syntax error", &t);
      return;
    }
    out->expr = expr_new(pc, TK_REGISTER_REF, &t, false);
    if (out->expr != nullptr) {
      int n = 0;
      for (uint32_t i = 1; i < t.length && char_is_digit(static_cast<unsigned char>(t.text[i])); i++) {
        n = n * 10 + (t.text[i] - '0');
        // Stops before n can overflow. It is at most 0x7fffff when multiplied, so it never exceeds
        // 83886079.
        if (n > 0x7fffff) break;
      }
      out->expr->cursor = n;
    }
    return;
  }
  out->expr = expr_new(pc, TK_VARIABLE, &t, false);
  // Numbering comes last because it works on the finished node.
  expr_number_variable(pc, out->expr);
}

void span_function(ParseContext* pc, ExprSpan* out, Token name, int distinct, ExprItems* args,
                   Token end) {
  Connection* conn = pc->connection;
  const int limit = conn != nullptr ? conn->limits[LIMIT_FUNCTION_ARG] : 127;
  if (args != nullptr && args->count > limit) {
    // The call is still built after the error, so that the arguments get an owner.
    parse_error(pc, "too many arguments on function %T", &name);
  }
  out->expr = expr_function(pc, args, &name);
  if (distinct && out->expr != nullptr) out->expr->flags |= EF_DISTINCT;
  out->start = name.text;
  out->end = token_end(end);
}

void span_binary(ParseContext* pc, ExprSpan* out, int kind, ExprSpan* left, ExprSpan* right) {
  out->expr = expr_binary(pc, kind, left->expr, right->expr, nullptr);
  out->start = left->start;
  out->end = right->end;
}

void span_like(ParseContext* pc, ExprSpan* out, ExprSpan* left, LikeOperator* op, ExprSpan* right,
               ExprSpan* escape) {
  // The pattern is the first argument and the tested value the second, so x LIKE y becomes like(y,
  // x), with an escape character as the third. A different order would swap the two roles.
  ExprItems* args = items_append(pc, nullptr, right->expr);
  args = items_append(pc, args, left->expr);
  if (escape != nullptr) args = items_append(pc, args, escape->expr);
  ExprNode* call = expr_function(pc, args, &op->op);
  if (call != nullptr) call->flags |= EF_INFIX_FUNC;
  out->expr = wrap_not(pc, call, op->negated);
  out->start = left->start;
  out->end = escape != nullptr ? escape->end : right->end;
}

void span_postfix(ParseContext* pc, ExprSpan* out, int kind, ExprSpan* operand, Token end) {
  out->expr = expr_new(pc, kind, nullptr, false);
  expr_attach(pc, out->expr, operand->expr, nullptr);
  out->start = operand->start;
  out->end = token_end(end);
}

void span_is(ParseContext* pc, ExprSpan* out, int kind, ExprSpan* left, ExprSpan* right) {
  ExprNode* e = expr_binary(pc, kind, left->expr, right->expr, nullptr);
  // x IS NULL becomes a test with one operand, while x IS 5 keeps both. A NULL on the left is not
  // rewritten.
  if (e != nullptr && e->right != nullptr && e->right->kind == TK_NULL) {
    e->kind = kind == TK_IS ? TK_ISNULL : TK_NOTNULL;
    expr_free(pc->connection, e->right);
    // Must be cleared after the free, or the node would keep a dangling operand.
    e->right = nullptr;
  }
  out->expr = e;
  out->start = left->start;
  out->end = right->end;
}

void span_prefix(ParseContext* pc, ExprSpan* out, int kind, ExprSpan* operand, Token op) {
  out->expr = expr_new(pc, kind, nullptr, false);
  expr_attach(pc, out->expr, operand->expr, nullptr);
  out->start = op.text;
  out->end = operand->end;
}

// The tested expression is kept once, as the left operand, with low and high in that order in
// x.list.
void span_between(ParseContext* pc, ExprSpan* out, ExprSpan* tested, int negated, ExprSpan* low,
                  ExprSpan* high) {
  ExprItems* bounds = items_append(pc, nullptr, low->expr);
  bounds = items_append(pc, bounds, high->expr);
  ExprNode* e = expr_new(pc, TK_BETWEEN, nullptr, false);
  expr_attach(pc, e, tested->expr, nullptr);
  if (e != nullptr) {
    e->x.list = bounds;
    expr_set_height(pc, e);
  } else {
    // Without a node nothing else owns the bounds.
    items_free(pc->connection, bounds);
  }
  out->expr = wrap_not(pc, e, negated);
  out->start = tested->start;
  out->end = high->end;
}

void span_in_list(ParseContext* pc, ExprSpan* out, ExprSpan* tested, int negated, ExprItems* list,
                  Token end) {
  out->start = tested->start;
  out->end = token_end(end);
  if (list == nullptr) {
    // x IN () is false and x NOT IN () true, whatever x is.
    expr_free(pc->connection, tested->expr);
    // The tested expression plays no part in the result, which is why it was freed; the literal is
    // 1 for NOT IN and 0 for IN.
    out->expr = expr_new_int(pc, TK_INTEGER, negated ? 1 : 0);
    return;
  }
  if (list->count == 1) {
    // x IN (y) is x = y, compared without the list's collation.
    ExprNode* item = list->items[0].expr;
    // Detached first, because freeing the list would free the item with it.
    list->items[0].expr = nullptr;
    items_free(pc->connection, list);
    if (item != nullptr) {
      // In x IN (y COLLATE NOCASE) the collation on the right would otherwise win in
      // expr_comparison_collation. With these flags expr_collation stops at the item at once, and
      // the left operand decides, as it does for longer lists.
      item->flags &= ~EF_HAS_COLLATE;
      item->flags |= EF_IGNORE_COLLATION;
    }
    out->expr = expr_binary(pc, negated ? TK_NOT_EQUAL : TK_EQUAL, tested->expr, item, nullptr);
    return;
  }
  ExprNode* e = expr_new(pc, TK_IN, nullptr, false);
  expr_attach(pc, e, tested->expr, nullptr);
  if (e != nullptr) {
    e->x.list = list;
    expr_set_height(pc, e);
  } else {
    items_free(pc->connection, list);
  }
  out->expr = wrap_not(pc, e, negated);
}

// Takes over the select in either case: it is attached to e, or freed when e is null, so callers
// need not check their node first.
void attach_select(ParseContext* pc, ExprNode* e, SelectNode* select) {
  if (e == nullptr) {
    select_free(pc->connection, select);
    return;
  }
  e->x.select = select;
  e->flags |= EF_IS_SELECT;
  expr_set_height(pc, e);
}

void span_in_select(ParseContext* pc, ExprSpan* out, ExprSpan* tested, int negated, SelectNode* select,
                    Token end) {
  ExprNode* e = expr_new(pc, TK_IN, nullptr, false);
  expr_attach(pc, e, tested->expr, nullptr);
  attach_select(pc, e, select);
  out->expr = wrap_not(pc, e, negated);
  out->start = tested->start;
  out->end = token_end(end);
}

// The newest row is returned and points back to the earlier ones: for VALUES (1), (2), (3) the
// result is row 3, whose prior is row 2. If the new row cannot be made, the rows so far are
// returned unchanged.
SelectNode* add_values_row(ParseContext* pc, SelectNode* rows, ExprItems* row) {
  SelectNode* s = select_new(pc, row, nullptr, nullptr, nullptr, nullptr, nullptr, SF_VALUES, nullptr, nullptr);
  if (s == nullptr) return rows;
  s->op = TK_ALL;
  s->prior = rows;
  return s;
}

SelectNode* add_compound_arm(ParseContext* pc, SelectNode* left, int op, SelectNode* right) {
  // right->prior is overwritten below, so without the wrapping the earlier rows of such an arm
  // would be lost.
  if (right != nullptr && right->prior != nullptr) {
    // A multi-row VALUES on the right becomes the only FROM item of a
    // plain select, so that the operator applies to it as a whole.
    link_compound(pc, right);
    // The inner chain was linked just above because finish_compound follows the outer prior links
    // and would not reach it.
    FromList* from = from_append_term(pc, nullptr, kNoToken, kNoToken, kNoToken, right, nullptr, nullptr);
    right = select_new(pc, nullptr, from, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  }
  if (right == nullptr) {
    // Nobody else holds the left chain at this point, so it is freed here.
    select_free(pc->connection, left);
    return nullptr;
  }
  right->op = static_cast<uint8_t>(op);
  right->prior = left;
  // UNION ALL just appends rows; the other operators are the ones recorded here.
  if (op != TK_ALL) pc->has_compound = 1;
  return right;
}

// Runs once the last arm is known, since the arm count and the next links depend on the whole
// chain. Without a select, the WITH clause has no owner and is freed.
SelectNode* finish_compound(ParseContext* pc, WithClause* with, SelectNode* select) {
  if (select == nullptr) {
    with_free(pc->connection, with);
    return nullptr;
  }
  select->with = with;
  link_compound(pc, select);
  return select;
}

FromList* parenthesized_from(ParseContext* pc, FromList* prefix, FromList* inner, Token alias,
                             ExprNode* on, NameList* using_names) {
  // Parentheses with nothing before them and no alias, ON or USING change nothing, so the inner
  // list is returned as it is.
  if (prefix == nullptr && alias.length == 0 && on == nullptr && using_names == nullptr) return inner;
  // A single item is moved up into the outer list, so that FROM a, (b) AS c needs no sub-select.
  if (inner != nullptr && inner->count == 1) {
    FromList* list = from_append_term(pc, prefix, kNoToken, kNoToken, alias, nullptr, on, using_names);
    if (list != nullptr) {
      FromItem* to = &list->items[list->count - 1];
      FromItem* from = &inner->items[0];
      to->name = from->name;
      to->database = from->database;
      to->select = from->select;
      // The pointers now belong to the new item; clearing them keeps from_free from releasing
      // them.
      from->name = nullptr;
      from->database = nullptr;
      from->select = nullptr;
    }
    from_free(pc->connection, inner);
    return list;
  }
  // Several items become a sub-select of their own, and their join types are shifted before the
  // list is handed over.
  from_shift_join_types(inner);
  SelectNode* sub = select_new(pc, nullptr, inner, nullptr, nullptr, nullptr, nullptr, SF_NESTED_FROM,
                               nullptr, nullptr);
  return from_append_term(pc, prefix, kNoToken, kNoToken, alias, sub, on, using_names);
}

ExprItems* append_index_column(ParseContext* pc, ExprItems* list, Token name, Token collation, int order) {
  ExprNode* c = nullptr;
  // The COLLATE node has no operand. The column's name is stored as the item's name, so without a
  // collation the item's expression is null.
  if (collation.text != nullptr) c = expr_new(pc, TK_COLLATE, &collation, true);
  list = items_append(pc, list, c);
  items_set_name(pc, list, name, true);
  if (list != nullptr) list->items[list->count - 1].sort_order = static_cast<uint8_t>(order);
  items_check_length(pc, list, "index");
  return list;
}

void push_with(ParseContext* pc, WithClause* with) {
  if (with == nullptr) return;
  // The new clause goes on top and reaches the enclosing ones through outer, so the innermost is
  // met first.
  with->outer = pc->with_stack;
  pc->with_stack = with;
  pc->owns_with = 1;
}

void extend_module_arg(ParseContext* pc, Token t) {
  if (pc->module_arg.text == nullptr) {
    pc->module_arg = t;
  } else {
    // Stretches the first token to the end of t, keeping the text between them: a at 0 followed by
    // int at 2 gives length 5.
    pc->module_arg.length = static_cast<uint32_t>(token_end(t) - pc->module_arg.text);
  }
}

void disable_lookaside(ParseContext* pc) {
  if (pc->connection != nullptr) pc->connection->lookaside.enabled = 0;
}

// ---- Observation ----

namespace {

// Releases the text on each path, right after the callback, so an observer that wants to keep it
// must copy it. Text that failed to build is dropped silently. The caller must have checked that
// pc->observer is set.
void deliver(ParseContext* pc, TreeText* out) {
  if (!out->failed && out->text != nullptr && pc->observer->xStatement != nullptr) pc->observer->xStatement(pc->observer->arg, out->text);
  tree_text_free(out);
}

void append_token(TreeText* out, Token t) {
  if (t.text != nullptr) tree_text_append(out, t.text, static_cast<int>(t.length));
}

}  // namespace

// Prints the parts that are present in a fixed order, whatever their order in the statement. A
// negative conflict means that there is none to print.
void observe(ParseContext* pc, const char* kind, const ObservedTrees& trees) {
  if (pc->observer == nullptr) return;
  // The tree itself goes out before the text, and just for kinds that begin with 'S'; other
  // statements with a select show it in their text alone.
  if (trees.select != nullptr && pc->observer->xSelect != nullptr && kind[0] == 'S') {
    pc->observer->xSelect(pc->observer->arg, trees.select);
  }
  TreeText out;
  tree_text_init(&out);
  tree_text_append(&out, "(", 1);
  tree_text_append_z(&out, kind);
  if (trees.conflict >= 0) {
    tree_text_append_z(&out, " ");
    tree_text_append_int(&out, trees.conflict);
  }
  if (trees.target != nullptr) {
    tree_text_append_z(&out, " ");
    print_from(&out, trees.target);
  }
  if (trees.names != nullptr) {
    tree_text_append_z(&out, " ");
    print_names(&out, trees.names);
  }
  if (trees.items != nullptr) {
    tree_text_append_z(&out, " ");
    print_items(&out, trees.items);
  }
  if (trees.where != nullptr) {
    tree_text_append_z(&out, " (WHERE ");
    print_expr(&out, trees.where);
    tree_text_append_z(&out, ")");
  }
  for (const ExprNode* e : trees.exprs) {
    if (e == nullptr) continue;
    tree_text_append_z(&out, " ");
    print_expr(&out, e);
  }
  if (trees.select != nullptr) {
    tree_text_append_z(&out, " ");
    print_select(&out, trees.select);
  }
  tree_text_append_z(&out, ")");
  deliver(pc, &out);
}

void observe_kind(ParseContext* pc, const char* kind) { observe(pc, kind, ObservedTrees{}); }

void observe_name(ParseContext* pc, const char* kind, Token name) {
  if (pc->observer == nullptr) return;
  TreeText out;
  tree_text_init(&out);
  tree_text_append_z(&out, "(");
  tree_text_append_z(&out, kind);
  tree_text_append_z(&out, " ");
  append_token(&out, name);
  tree_text_append_z(&out, ")");
  deliver(pc, &out);
}

void observe_pragma(ParseContext* pc, Token name1, Token name2, Token value, int minus) {
  if (pc->observer == nullptr) return;
  TreeText out;
  tree_text_init(&out);
  tree_text_append_z(&out, "(PRAGMA ");
  append_token(&out, name1);
  if (name2.text != nullptr) {
    tree_text_append_z(&out, ".");
    append_token(&out, name2);
  }
  if (value.text != nullptr) {
    tree_text_append_z(&out, minus ? " -" : " ");
    append_token(&out, value);
  }
  tree_text_append_z(&out, ")");
  deliver(pc, &out);
}

// Each step becomes a nested group that starts with its conflict number and its operation. With no
// steps the text is just (TRIGGER BODY).
void observe_trigger(ParseContext* pc, const TriggerStep* steps) {
  if (pc->observer == nullptr) return;
  TreeText out;
  tree_text_init(&out);
  tree_text_append_z(&out, "(TRIGGER BODY");
  for (const TriggerStep* s = steps; s != nullptr; s = s->next) {
    tree_text_append_z(&out, " (");
    tree_text_append_int(&out, s->conflict);
    tree_text_append_z(&out, " ");
    // An op other than the three tested prints as SELECT.
    tree_text_append_z(&out, s->op == TK_INSERT ? "INSERT" : s->op == TK_UPDATE ? "UPDATE"
                             : s->op == TK_DELETE ? "DELETE" : "SELECT");
    if (s->target != nullptr) {
      tree_text_append_z(&out, " ");
      tree_text_append_z(&out, s->target);
    }
    if (s->columns != nullptr) {
      tree_text_append_z(&out, " ");
      print_names(&out, s->columns);
    }
    if (s->expr_list != nullptr) {
      tree_text_append_z(&out, " ");
      print_items(&out, s->expr_list);
    }
    if (s->where != nullptr) {
      tree_text_append_z(&out, " (WHERE ");
      print_expr(&out, s->where);
      tree_text_append_z(&out, ")");
    }
    if (s->select != nullptr) {
      tree_text_append_z(&out, " ");
      print_select(&out, s->select);
    }
    tree_text_append_z(&out, ")");
  }
  tree_text_append_z(&out, ")");
  deliver(pc, &out);
}
