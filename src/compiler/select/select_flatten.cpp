// Flattening of FROM subqueries and views into the enclosing select.
//
// A subquery T in FROM item I of select S is merged into S when that
// cannot change S's rows: T's FROM items take I's place, every reference
// of S (and of S's own subqueries) to a column of I becomes a copy of
// T's result expression for that column, and T's WHERE is AND-ed to S's.
// Then no co-routine or ephemeral table stands between S and T's tables,
// so a view over a table costs what its select costs.
//
// This build flattens only the plainer T: one arm, no aggregate,
// DISTINCT or OFFSET, a FROM list without outer joins, and result
// expressions without subqueries (a copied subquery would be coded
// twice); I is not on the right of an outer join.  T's ORDER BY moves to
// S when S has none and is neither aggregate nor part of a compound; T's
// LIMIT moves to S when S is a plain one-item select without WHERE,
// ORDER BY or LIMIT of its own.

#include <cstring>

#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/resolve/resolve_internal.h"
#include "compiler/resolve/tree_walker.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "compiler/select/select_internal.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"

namespace {

// Bit of Connection::optimisations_off that keeps subqueries apart.
constexpr uint16_t OPT_QUERY_FLATTENER = 0x0001;

bool has_subquery(const ExprNode* e) {
  if (e == nullptr || (e->flags & EF_TOKEN_ONLY)) return false;
  if (e->flags & EF_IS_SELECT) return true;
  if (has_subquery(e->left) || has_subquery(e->right)) return true;
  for (int i = 0; e->x.list != nullptr && i < e->x.list->count; ++i) {
    if (has_subquery(e->x.list->items[i].expr)) return true;
  }
  return false;
}

bool can_flatten(const SelectNode* s, const FromItem* item) {
  const SelectNode* t = item->select;
  if (t == nullptr || item->via_coroutine || item->fill_address != 0) return false;
  if (item->join_type & (JT_LEFT | JT_RIGHT | JT_OUTER)) return false;
  if (t->prior != nullptr || (t->flags & (SF_AGGREGATE | SF_DISTINCT | SF_RECURSIVE))) return false;
  if (t->offset != nullptr || t->group_by != nullptr || t->having != nullptr) return false;
  const bool s_compound = s->prior != nullptr || s->next != nullptr;
  const bool s_ordered = s->order_by != nullptr && s->order_by->count > 0;
  // T's LIMIT becomes S's: only where S would pass every row of T on,
  // in T's order.
  if (t->limit != nullptr &&
      (s->limit != nullptr || s_compound || s->from->count > 1 || s->where != nullptr || s_ordered ||
       (s->flags & (SF_AGGREGATE | SF_DISTINCT)))) {
    return false;
  }
  // T's ORDER BY becomes S's.
  if (t->order_by != nullptr && t->order_by->count > 0 &&
      (s_ordered || s_compound || (s->flags & SF_AGGREGATE))) {
    return false;
  }
  if (t->from == nullptr || t->from->count < 1) return false;
  if (s->from->count - 1 + t->from->count > 64) return false;
  for (int i = 0; i < t->from->count; ++i) {
    if (t->from->items[i].join_type & (JT_LEFT | JT_RIGHT | JT_OUTER)) return false;
  }
  for (int i = 0; t->result != nullptr && i < t->result->count; ++i) {
    const ExprNode* e = t->result->items[i].expr;
    // A COLLATE inside the copy would not be seen by the operators above
    // the reference it replaces.
    if (e == nullptr || has_subquery(e) || (e->flags & (EF_HAS_AGG | EF_HAS_COLLATE))) return false;
  }
  // Every column of the item must be one of T's results.
  return t->result != nullptr && item->table != nullptr && item->table->column_count == t->result->count;
}

}  // namespace

bool select_reads_rowid(SelectNode* s, int cursor) {
  TreeWalker w{};
  struct State {
    int cursor;
    bool found;
  } st{cursor, false};
  w.xExpr = [](TreeWalker* walker, ExprNode* e) {
    auto* state = static_cast<State*>(walker->u.p);
    if ((e->flags & (EF_TOKEN_ONLY | EF_REDUCED)) == 0 &&
        (e->kind == TK_COLUMN_REF || e->kind == TK_AGG_COLUMN_REF) && e->cursor == state->cursor &&
        e->column < 0) {
      state->found = true;
      return WALK_ABORT;
    }
    return WALK_CONTINUE;
  };
  w.u.p = &st;
  SelectNode* prior = s->prior;
  s->prior = nullptr;
  (void)walk_select(&w, s);
  s->prior = prior;
  return st.found;
}

namespace {

struct Substitution {
  ParseContext* pc;
  int cursor;
  ExprItems* result;
};

// Every reference to a column of the flattened item becomes a copy of
// the subquery's result expression.  A copy is not walked again.
int substitute_step(TreeWalker* w, ExprNode* e) {
  const Substitution* sub = static_cast<const Substitution*>(w->u.p);
  if ((e->flags & (EF_TOKEN_ONLY | EF_REDUCED)) != 0) return WALK_CONTINUE;
  if ((e->kind != TK_COLUMN_REF && e->kind != TK_AGG_COLUMN_REF) || e->cursor != sub->cursor) {
    return WALK_CONTINUE;
  }
  const int column = e->column;
  if (column < 0 || column >= sub->result->count) return WALK_CONTINUE;
  substitute_alias(sub->pc, e, sub->result, column, 0, "GROUP");
  return WALK_PRUNE;
}

void substitute(ParseContext* pc, SelectNode* s, int cursor, ExprItems* result) {
  Substitution sub{pc, cursor, result};
  TreeWalker w{};
  w.xExpr = substitute_step;
  w.pc = pc;
  w.u.p = &sub;
  // One arm only: S is not a compound here.
  SelectNode* prior = s->prior;
  s->prior = nullptr;
  (void)walk_select(&w, s);
  s->prior = prior;
}

// A result column of S that reads a column of item I directly keeps the
// name it would have had (the column names of the whole statement follow
// its leftmost arm's result list): the column's name, its span, or
// "table.column", as the naming settings choose.
void keep_result_names(Connection* conn, SelectNode* s, const FromItem* item) {
  for (int k = 0; s->result != nullptr && k < s->result->count; ++k) {
    ExprItem* r = &s->result->items[k];
    if (r->name != nullptr) continue;
    const ExprNode* e = expr_skip_transparent(r->expr);
    if (e == nullptr || (e->flags & (EF_TOKEN_ONLY | EF_REDUCED)) != 0 || e->kind != TK_COLUMN_REF ||
        e->cursor != item->cursor || e->column < 0 || e->column >= item->table->column_count) {
      continue;
    }
    const char* column = item->table->columns[e->column].name;
    if (conn->flags & DBF_FULL_COLUMN_NAMES) {
      r->name = fmt_conn(conn, "%s.%s", item->table->name, column);
    } else if (!(conn->flags & DBF_SHORT_COLUMN_NAMES) && r->span != nullptr) {
      r->name = conn_strdup(conn, r->span);
    } else {
      r->name = conn_strdup(conn, column);
    }
  }
}

// Replaces item `index` of s's FROM list by the items of its subquery.
// False on out of memory (nothing changed).
bool splice(ParseContext* pc, SelectNode* s, int index) {
  Connection* conn = pc->connection;
  FromList* old = s->from;
  FromItem* item = &old->items[index];
  SelectNode* t = item->select;
  FromList* inner = t->from;
  const int n = old->count - 1 + inner->count;
  const int64_t bytes = static_cast<int64_t>(offsetof(FromList, items)) +
                        static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(FromItem));
  FromList* fresh = static_cast<FromList*>(conn_alloc_zero(conn, bytes));
  if (fresh == nullptr) {
    conn->out_of_memory = 1;
    return false;
  }
  fresh->count = n;
  fresh->capacity = static_cast<uint32_t>(n);
  int k = 0;
  for (int i = 0; i < index; ++i) fresh->items[k++] = old->items[i];
  for (int i = 0; i < inner->count; ++i) {
    fresh->items[k] = inner->items[i];
    if (i == 0) fresh->items[k].join_type = item->join_type;
    ++k;
  }
  for (int i = index + 1; i < old->count; ++i) fresh->items[k++] = old->items[i];
  inner->count = 0;  // the items moved
  // T's WHERE joins S's; S takes over T's ORDER BY and LIMIT (S has none
  // where T has them).
  s->where = expr_and(pc, s->where, t->where);
  t->where = nullptr;
  if (t->order_by != nullptr && t->order_by->count > 0) {
    items_free(conn, s->order_by);
    s->order_by = t->order_by;
    t->order_by = nullptr;
  }
  if (t->limit != nullptr) {
    s->limit = t->limit;
    t->limit = nullptr;
  }
  // What is left of the item: its names, its table reference, T.
  conn_free(conn, item->database);
  conn_free(conn, item->name);
  conn_free(conn, item->alias);
  conn_free(conn, item->index_name);
  expr_free(conn, item->on);
  names_free(conn, item->using_names);
  table_def_unref(conn, item->table);
  select_free(conn, t);
  conn_free(conn, old);
  s->from = fresh;
  return true;
}

}  // namespace

void select_flatten_from(ParseContext* pc, SelectNode* s) {
  Connection* conn = pc->connection;
  if (conn == nullptr || (conn->optimisations_off & OPT_QUERY_FLATTENER)) return;
  if (s->from == nullptr) return;
  for (int i = 0; i < s->from->count && pc->error_count == 0 && !conn->out_of_memory; ++i) {
    FromItem* item = &s->from->items[i];
    if (!can_flatten(s, item) || select_reads_rowid(s, item->cursor)) continue;
    keep_result_names(conn, s, item);
    substitute(pc, s, item->cursor, item->select->result);
    if (conn->out_of_memory || !splice(pc, s, i)) return;
    // The items that took its place may be subqueries in turn.
    i = -1;
  }
}
