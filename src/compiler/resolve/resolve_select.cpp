// Resolution of SELECT trees: expansion (cursor numbers, FROM binding,
// joins, `*`), the select step of the resolution walk, ORDER BY and
// GROUP BY terms, and self-references of CHECK constraints and partial
// indexes.

#include <cstring>

#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/resolve/resolve_internal.h"
#include "compiler/resolve/tree_walker.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_load.h"
#include "compiler/select/select.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"

namespace {

// Turns a parsed SELECT tree into a bound one in stages. prepare_select first expands the tree:
// expand_one binds each arm's FROM items, moves join conditions into WHERE, lists the columns
// behind stars and expands subqueries in expressions. The resolution walk then binds names arm by
// arm through a chain of NameScope objects, and type information is added last. Flags on each
// select record the finished stages, so a select reached twice is not processed twice. Many steps
// return nothing; errors collect in the ParseContext, and callers must test failed() before
// relying on a result.
Connection* conn_of(ParseContext* pc) { return pc->connection; }

bool failed(ParseContext* pc) {
  return pc->error_count > 0 || (pc->connection != nullptr && pc->connection->out_of_memory);
}

// An alias hides the table name: with FROM t1 AS x, the star x.* matches but t1.* ends in "no such
// table".
const char* item_name(const FromItem* item) {
  return item->alias != nullptr ? item->alias : item->name;
}

// The node is left as an unresolved identifier, so star expansion can run before names are bound
// and the later resolution walk treats it like a name typed in the statement.
ExprNode* name_node(ParseContext* pc, const char* name) {
  Token t{name, static_cast<uint32_t>(strlen(name))};
  return expr_new(pc, TK_ID, &t, false);
}

ExprNode* column_ref(ParseContext* pc, const FromItem* item, int column) {
  ExprNode* e = expr_new(pc, TK_COLUMN_REF, nullptr, false);
  if (e == nullptr) return nullptr;
  e->cursor = item->cursor;
  e->table = item->table;
  const TableDef* t = item->table;
  // The table's ipk_column is stored as -1 instead of its position. With ipk_column 0, column 0
  // becomes -1 with affinity 'D', while column 1 stays 1 and takes its affinity from the columns
  // array. The affinity line must therefore test e->column before indexing.
  e->column = static_cast<int16_t>(column == t->ipk_column ? -1 : column);
  e->affinity = e->column < 0 ? 'D' : t->columns[column].affinity;
  e->flags |= EF_RESOLVED;
  return e;
}

// Adds left.column = right.column to the select's WHERE.
void add_join_term(ParseContext* pc, SelectNode* s, const FromItem* left, int left_col,
                   const FromItem* right, int right_col, bool outer) {
  ExprNode* a = column_ref(pc, left, left_col);
  ExprNode* b = column_ref(pc, right, right_col);
  ExprNode* eq = expr_binary(pc, TK_EQUAL, a, b, nullptr);
  // In an outer join the equality must keep its tie to the join although it sits in WHERE. Treated
  // as an ordinary filter, it would drop the left rows that have no match.
  if (eq != nullptr && outer) {
    eq->flags |= EF_FROM_JOIN;
    eq->right_join_cursor = static_cast<int16_t>(right->cursor);
  }
  s->where = expr_and(pc, s->where, eq);
}

// The leftmost item before `limit` that has a column `name`: its index
// in the list, with *column set; -1 when none.
int find_left_column(const FromList* from, int limit, const char* name, int* column) {
  for (int i = 0; i < limit; ++i) {
    const TableDef* t = from->items[i].table;
    if (t == nullptr) continue;
    const int c = table_column_index(t, name);
    if (c >= 0) {
      *column = c;
      return i;
    }
  }
  return -1;
}

// Marks a whole ON expression as belonging to the join whose right item has this cursor. It loops
// down the right operands and recurses into the left ones, so a long right-leaning chain costs no
// stack depth.
void mark_on_clause(ExprNode* e, int cursor) {
  for (; e != nullptr; e = e->right) {
    e->flags |= EF_FROM_JOIN;
    e->right_join_cursor = static_cast<int16_t>(cursor);
    mark_on_clause(e->left, cursor);
  }
}

// Turns each join's condition into WHERE terms. Item i carries the join type that links it to the
// items before it, so the loop starts at 1 and searches only items 0 to i - 1. For t1(a,b) NATURAL
// JOIN t2(b,c) it adds t1.b = t2.b; with no shared column a NATURAL join adds no term. Returns
// false once an error is reported.
bool process_joins(ParseContext* pc, SelectNode* s) {
  FromList* from = s->from;
  for (int i = 1; i < from->count; ++i) {
    FromItem* right = &from->items[i];
    if (right->table == nullptr || from->items[i - 1].table == nullptr) continue;
    const bool outer = (right->join_type & JT_OUTER) != 0;
    if (right->join_type & JT_RIGHT) {
      parse_error(pc, "RIGHT and FULL OUTER JOINs are not currently supported");
      return false;
    }
    if (right->join_type & JT_NATURAL) {
      if (right->on != nullptr || right->using_names != nullptr) {
        parse_error(pc, "a NATURAL join may not have an ON or USING clause");
        return false;
      }
      const TableDef* t = right->table;
      for (int c = 0; c < t->column_count; ++c) {
        int lc = -1;
        const int li = find_left_column(from, i, t->columns[c].name, &lc);
        if (li >= 0) add_join_term(pc, s, &from->items[li], lc, right, c, outer);
      }
    }
    if (right->on != nullptr && right->using_names != nullptr) {
      parse_error(pc, "cannot have both ON and USING clauses in the same join");
      return false;
    }
    if (right->on != nullptr) {
      // Marking has to come before the merge: afterwards the ON terms can no longer be told apart
      // from the WHERE terms already there.
      if (outer) mark_on_clause(right->on, right->cursor);
      s->where = expr_and(pc, s->where, right->on);
      // WHERE now owns the expression. Clearing the pointer keeps the tree from having two owners.
      right->on = nullptr;
    }
    if (right->using_names != nullptr) {
      NameList* u = right->using_names;
      for (int k = 0; k < u->count; ++k) {
        const int rc = table_column_index(right->table, u->items[k].name);
        int lc = -1;
        // A name missing on the right leaves li at -1 without a search on the left, so the single
        // test below covers a column absent from either side.
        const int li = rc >= 0 ? find_left_column(from, i, u->items[k].name, &lc) : -1;
        if (li < 0) {
          parse_error(pc, "cannot join using column %s - column not present in both tables",
                      u->items[k].name);
          return false;
        }
        add_join_term(pc, s, &from->items[li], lc, right, rc, outer);
      }
    }
  }
  return true;
}

bool in_using_list(const FromItem* item, const char* name) {
  const NameList* u = item->using_names;
  for (int i = 0; u != nullptr && i < u->count; ++i) {
    if (name_eq(u->items[i].name, name)) return true;
  }
  return false;
}

bool has_star(const ExprItems* list) {
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    const ExprNode* e = list->items[i].expr;
    if (e == nullptr) continue;
    if (e->kind == TK_ALL) return true;
    if (e->kind == TK_DOT && e->right != nullptr && e->right->kind == TK_ALL) return true;
  }
  return false;
}

// Replaces `*` and `T.*` in the result list by the columns they denote.
bool expand_stars(ParseContext* pc, SelectNode* s) {
  Connection* conn = conn_of(pc);
  ExprItems* old = s->result;
  // A list without stars is kept as it is; only a list with at least one star is rebuilt.
  if (!has_star(old)) return true;
  const bool long_names = conn != nullptr && (conn->flags & DBF_FULL_COLUMN_NAMES) &&
                          !(conn->flags & DBF_SHORT_COLUMN_NAMES);
  FromList* from = s->from;
  ExprItems* fresh = nullptr;
  for (int i = 0; i < old->count; ++i) {
    ExprItem* item = &old->items[i];
    ExprNode* e = item->expr;
    const bool star = e != nullptr && e->kind == TK_ALL;
    const bool table_star = e != nullptr && e->kind == TK_DOT && e->right != nullptr &&
                            e->right->kind == TK_ALL;
    if (!star && !table_star) {
      fresh = items_append(pc, fresh, e);
      // The expression has moved to the new list. It is cleared here because items_free releases
      // the old list at the end, and the name and span below are handed over for the same reason.
      // If the append failed, name and span stay with the old list and are released with it.
      item->expr = nullptr;
      if (fresh != nullptr) {
        fresh->items[fresh->count - 1].name = item->name;
        fresh->items[fresh->count - 1].span = item->span;
        item->name = nullptr;
        item->span = nullptr;
      }
      continue;
    }
    const char* wanted = table_star && e->left != nullptr ? e->left->u.text : nullptr;
    int matched = 0;
    for (int k = 0; k < from->count; ++k) {
      const FromItem* fi = &from->items[k];
      const TableDef* t = fi->table;
      if (t == nullptr) continue;
      if (wanted != nullptr && !name_eq(item_name(fi), wanted)) continue;
      ++matched;
      for (int c = 0; c < t->column_count; ++c) {
        const char* col = t->columns[c].name;
        if (t->columns[c].flags & COLF_HIDDEN) continue;
        // Only a plain star merges shared columns. For t1(a,b) NATURAL JOIN t2(b,c), `*` gives
        // t1.a, t1.b, t2.c, while t2.* still gives both b and c. For USING, a look at the list is
        // enough, since process_joins has already checked that each name exists on the left.
        if (star && k > 0) {
          int lc = -1;
          if ((fi->join_type & JT_NATURAL) && find_left_column(from, k, col, &lc) >= 0) continue;
          if (in_using_list(fi, col)) continue;
        }
        ExprNode* ref = name_node(pc, col);
        // With several FROM items the reference is qualified, because a bare name found in two
        // tables would be ambiguous when it is resolved later.
        if (long_names || from->count > 1) {
          ExprNode* tab = name_node(pc, item_name(fi));
          ref = expr_binary(pc, TK_DOT, tab, ref, nullptr);
        }
        fresh = items_append(pc, fresh, ref);
        if (fresh != nullptr && long_names) {
          fresh->items[fresh->count - 1].name = fmt_conn(conn, "%s.%s", item_name(fi), col);
        }
      }
    }
    // No FROM item answered to the star. Unbound items do not count, but a matching table whose
    // columns are all hidden does. The loop goes on after the error, and the final failed() test
    // turns it into a false return.
    if (matched == 0) {
      if (wanted != nullptr) {
        parse_error(pc, "no such table: %s", wanted);
      } else {
        parse_error(pc, "no tables specified");
      }
    }
  }
  items_free(conn, old);
  s->result = fresh;
  if (fresh == nullptr) {
    // Out of memory (or nothing to list): keep a valid, empty result.
    s->result = static_cast<ExprItems*>(conn_alloc_zero(conn, sizeof(ExprItems)));
  }
  return !failed(pc);
}

void expand_one(ParseContext* pc, SelectNode* s);

// Expands the selects inside the expressions of s (scalar, EXISTS and IN
// subqueries), so that common table expressions they name are looked up
// while the WITH clauses around them are in scope.
int expand_subquery_step(TreeWalker* w, SelectNode* s) {
  expand_select(w->pc, s);
  // expand_select has already handled the nested levels of this subquery, so the walker must not
  // descend into it again.
  return failed(w->pc) ? WALK_ABORT : WALK_PRUNE;
}

void expand_expression_subqueries(ParseContext* pc, SelectNode* s) {
  TreeWalker w{};
  w.xExpr = [](TreeWalker*, ExprNode*) { return WALK_CONTINUE; };
  w.xSelect = expand_subquery_step;
  w.pc = pc;
  (void)walk_select_expressions(&w, s);
}

void expand_one(ParseContext* pc, SelectNode* s) {
  Connection* conn = conn_of(pc);
  // Makes repeated visits harmless. cte_bind relies on this: for a UNION or UNION ALL body it
  // expands the prior arms first and then the whole body, whose loop meets those arms again.
  if (s->flags & SF_EXPANDED) return;
  s->flags |= SF_EXPANDED;
  FromList* from = s->from;
  assign_cursors(pc, from);
  for (int i = 0; from != nullptr && i < from->count; ++i) {
    FromItem* item = &from->items[i];
    // The reference of a recursive query to itself is bound already.
    if (item->recursive) continue;
    // A table that is already bound means this FROM list was handled earlier. Leaving the
    // function, not just the loop step, keeps the join terms from being added to WHERE a second
    // time.
    if (item->table != nullptr) return;
    // Common table expressions are tried before the schema, so they hide a table of the same name.
    // A database qualifier skips this lookup and goes to the schema.
    if (item->select == nullptr && item->database == nullptr) {
      const int bound = cte_bind(pc, item);
      if (bound < 0) return;
      if (bound > 0) continue;
    }
    if (item->select != nullptr) {
      expand_select(pc, item->select);
      if (failed(pc)) return;
      char* name = fmt_conn(conn, "vexlor_sq_%p", static_cast<void*>(item));
      TableDef* t = table_def_new(conn, name);
      conn_free(conn, name);
      if (t == nullptr) return;
      t->flags |= TF_EPHEMERAL;
      SelectNode* leftmost = item->select;
      while (leftmost->prior != nullptr) leftmost = leftmost->prior;
      int n = 0;
      char** names = result_column_names(pc, leftmost->result, &n);
      for (int c = 0; names != nullptr && c < n; ++c) {
        if (table_def_add_column(conn, t, names[c], nullptr) == nullptr) break;
      }
      // Freeing has its own loop so that the early break above, taken when a column cannot be
      // added, still releases all n names.
      for (int c = 0; names != nullptr && c < n; ++c) conn_free(conn, names[c]);
      conn_free(conn, names);
      item->table = t;
      continue;
    }
    TableDef* t = resolve_locate_table(pc, item->name, item->database);
    if (t == nullptr) return;
    // The check comes before the increment, so the count never passes 65535 here.
    if (t->ref_count >= 65535) {
      parse_error(pc, "too many references to \"%s\": max 65535", t->name);
      return;
    }
    t->ref_count++;
    item->table = t;
    if (t->select != nullptr) {
      if (view_column_names(pc, t) != 0) return;
      // Each use of a view gets its own copy, because expansion and resolution rewrite the tree in
      // place and the schema's definition must stay reusable.
      item->select = select_copy(conn, t->select, 0);
      if (item->select == nullptr) return;
      // The common table expressions of the statement do not reach into
      // the view's body.
      WithClause* saved_with = pc->with_stack;
      pc->with_stack = nullptr;
      expand_select(pc, item->select);
      // Put back before the error test, so the early return also leaves the WITH stack as it was
      // found.
      pc->with_stack = saved_with;
      if (failed(pc)) return;
    }
    if (item->index_name != nullptr) {
      IndexDef* ix = t->indexes;
      while (ix != nullptr && !name_eq(ix->name, item->index_name)) ix = ix->next;
      if (ix == nullptr) {
        parse_error(pc, "no such index: %s", item->index_name);
        pc->check_schema = 1;
        return;
      }
      item->index = ix;
    }
  }
  // The order matters. Joins come first, because star expansion relies on the checked USING names.
  // The column limit comes after the stars, so it counts the columns they produce. Subqueries come
  // last, when ON conditions already sit in WHERE and the result list is final.
  if (!process_joins(pc, s)) return;
  if (!expand_stars(pc, s)) return;
  const int limit = conn != nullptr ? conn->limits[LIMIT_COLUMN] : 2000;
  if (s->result != nullptr && s->result->count > limit) {
    parse_error(pc, "too many columns in result set");
    return;
  }
  expand_expression_subqueries(pc, s);
}

// Terms of ORDER BY / GROUP BY of a simple select.
int resolve_terms(NameScope* scope, SelectNode* s, ExprItems* list, const char* kind) {
  ParseContext* pc = scope->pc;
  if (list == nullptr) return 0;
  ExprItems* result = s->result;
  const int n_result = result != nullptr ? result->count : 0;
  for (int i = 0; i < list->count; ++i) {
    ExprItem* term = &list->items[i];
    ExprNode* e = expr_skip_transparent(term->expr);
    term->u.x.order_by_column = 0;
    if (e == nullptr) continue;
    // Only ORDER BY looks for a result name first. In SELECT a+1 AS x ... ORDER BY x the term gets
    // column 1 and is left unresolved, since resolve_order_group_by below replaces it with a copy
    // of a+1. A GROUP BY name is resolved as an expression instead.
    if (kind[0] == 'O' && e->kind == TK_ID) {
      bool found = false;
      for (int k = 0; k < n_result && !found; ++k) {
        if (result->items[k].name != nullptr && name_eq(result->items[k].name, e->u.text)) {
          term->u.x.order_by_column = static_cast<uint16_t>(k + 1);
          found = true;
        }
      }
      if (found) continue;
    }
    int v = 0;
    if (expr_int_value(e, &v)) {
      // This range only protects the 16-bit field. ORDER BY 5 on three result columns passes here
      // and is rejected by resolve_order_group_by, which compares it with the real column count.
      if (v < 1 || v > 65535) {
        parse_error(pc, "%r %s BY term out of range - should be between 1 and %d", i + 1, kind,
                    n_result);
        return 1;
      }
      term->u.x.order_by_column = static_cast<uint16_t>(v);
      continue;
    }
    if (resolve_expr(scope, term->expr)) return 1;
    e = expr_skip_transparent(term->expr);
    // A resolved term equal to a result expression is linked to that column. There is no break, so
    // with equal duplicates the last one is recorded.
    for (int k = 0; k < n_result; ++k) {
      if (expr_compare(e, result->items[k].expr, -1) == 0) {
        term->u.x.order_by_column = static_cast<uint16_t>(k + 1);
      }
    }
  }
  return resolve_order_group_by(pc, s, list, kind);
}

// The result column of one compound arm that an ORDER BY term names:
// 1-based, 0 when none, -1 after an error.
int compound_term_column(ParseContext* pc, SelectNode* arm, ExprItem* term, int position) {
  Connection* conn = conn_of(pc);
  ExprItems* result = arm->result;
  const int n_result = result != nullptr ? result->count : 0;
  ExprNode* e = expr_skip_transparent(term->expr);
  if (e == nullptr) return 0;
  int v = 0;
  if (expr_int_value(e, &v)) {
    if (v < 1 || v > n_result) {
      parse_error(pc, "%r %s BY term out of range - should be between 1 and %d", position, "ORDER",
                  n_result);
      return -1;
    }
    return v;
  }
  if (e->kind == TK_ID) {
    for (int k = 0; k < n_result; ++k) {
      if (result->items[k].name != nullptr && name_eq(result->items[k].name, e->u.text)) return k + 1;
    }
  }
  // Resolve a copy against this arm alone; failures only mean "not here".
  ExprNode* dup = expr_copy(conn, e, 0);
  if (dup == nullptr) return 0;
  NameScope scope{};
  scope.pc = pc;
  scope.from = arm->from;
  scope.result = result;
  scope.flags = NS_AGG_ALLOWED;
  // The trial on this arm may fail while another arm matches, so messages are silenced for the
  // single call. The previous setting is restored, not cleared, in case the caller had already
  // silenced them.
  const uint8_t suppress = conn != nullptr ? conn->suppress_errors : 0;
  if (conn != nullptr) conn->suppress_errors = 1;
  const int rc = resolve_expr(&scope, dup);
  if (conn != nullptr) conn->suppress_errors = suppress;
  int found = 0;
  for (int k = 0; rc == 0 && k < n_result && found == 0; ++k) {
    // Accepts a comparison result of 1 as well as 0, which is looser than the exact match in
    // resolve_terms. The first matching column wins.
    if (expr_compare(result->items[k].expr, dup, -1) < 2) found = k + 1;
  }
  expr_free(conn, dup);
  return found;
}

// Matches the ORDER BY of a compound against its arms, leftmost first, and replaces each matched
// term by its column number. A term settled by one arm is not tried on the next. With three arms,
// a starts at 2 and two steps along prior reach the leftmost. Returns 1 on error, including a term
// that no arm matches.
int resolve_compound_order_by(ParseContext* pc, SelectNode* s) {
  Connection* conn = conn_of(pc);
  ExprItems* list = s->order_by;
  if (list == nullptr) return 0;
  const int limit = conn != nullptr ? conn->limits[LIMIT_COLUMN] : 2000;
  if (list->count > limit) {
    parse_error(pc, "too many terms in ORDER BY clause");
    return 1;
  }
  for (int i = 0; i < list->count; ++i) list->items[i].done = 0;
  int arm_count = 0;
  for (SelectNode* p = s; p != nullptr; p = p->prior) ++arm_count;
  for (int a = arm_count - 1; a >= 0; --a) {
    SelectNode* arm = s;
    for (int k = 0; k < a; ++k) arm = arm->prior;  // a = arm_count - 1 is the leftmost
    for (int i = 0; i < list->count; ++i) {
      ExprItem* term = &list->items[i];
      if (term->done) continue;
      const int k = compound_term_column(pc, arm, term, i + 1);
      if (k < 0) return 1;
      if (k == 0) continue;
      ExprNode* number = expr_new_int(pc, TK_INTEGER, k);
      if (number == nullptr) return 1;
      number->flags |= EF_RESOLVED;
      // An explicit COLLATE must survive the replacement, so only its operand becomes the number:
      // ORDER BY x COLLATE c with x in column 2 turns into 2 COLLATE c.
      if (term->expr != nullptr && term->expr->kind == TK_COLLATE) {
        expr_free(conn, term->expr->left);
        term->expr->left = number;
      } else {
        expr_free(conn, term->expr);
        term->expr = number;
      }
      term->done = 1;
      term->u.x.order_by_column = static_cast<uint16_t>(k);
    }
  }
  for (int i = 0; i < list->count; ++i) {
    if (!list->items[i].done) {
      parse_error(pc, "%r ORDER BY term does not match any column in the result set", i + 1);
      return 1;
    }
  }
  return 0;
}

}  // namespace

// Takes the rightmost arm, whose WITH clause stays in scope for all arms and for the subqueries
// expanded below them. The loop stops at the first error, so later arms may remain unexpanded.
void expand_select(ParseContext* pc, SelectNode* s) {
  if (s == nullptr) return;
  WithScope with(pc, s->with);
  for (SelectNode* p = s; p != nullptr && !failed(pc); p = p->prior) expand_one(pc, p);
}

// Numbers FROM items depth first. With the counter at 0, FROM t1, (SELECT * FROM t2), t3 gives t1
// 0, the subquery 1, t2 2 and t3 3. Unnumbered items must hold a negative cursor. A numbered one
// ends the loop, so the nested list keeps its numbers when the subquery itself is expanded later.
void assign_cursors(ParseContext* pc, FromList* from) {
  for (int i = 0; from != nullptr && i < from->count; ++i) {
    FromItem* item = &from->items[i];
    if (item->cursor >= 0) break;
    item->cursor = pc->cursor_count++;
    if (item->select != nullptr) assign_cursors(pc, item->select->from);
  }
}

namespace {

// With three databases the slots are searched as 1, 0, 2; with a single one, just 0. The first hit
// wins, so a temp table hides a main table of the same name unless a qualifier selects the
// database.
TableDef* find_in_loaded(Connection* conn, const char* name, const char* database) {
  for (int pass = 0; conn != nullptr && pass < conn->database_count; ++pass) {
    // Search order: temp, main, then attached databases.
    const int i = pass == 0 ? (conn->database_count > 1 ? 1 : 0) : (pass == 1 ? 0 : pass);
    const DatabaseSlot* slot = &conn->databases[i];
    if (database != nullptr && !name_eq(slot->name, database)) continue;
    if (slot->schema == nullptr) continue;
    void* t = hash_find(&slot->schema->tables, name);
    if (t != nullptr) return static_cast<TableDef*>(t);
  }
  return nullptr;
}

// True when some schema is still to be read and none of the unread ones
// already holds tables (reading resets them first).
bool has_unread_schema(const Connection* conn) {
  bool unread = false;
  for (int i = 0; conn != nullptr && i < conn->database_count; ++i) {
    const SchemaDef* schema = conn->databases[i].schema;
    if (schema == nullptr) {
      unread = true;
    } else if ((schema->flags & SCHEMA_LOADED) == 0) {
      // This answer overrides an unread schema found earlier in the loop: one partly filled schema
      // is enough to prevent reading.
      if (schema->tables.count != 0) return false;
      unread = true;
    }
  }
  return unread;
}

}  // namespace

TableDef* resolve_locate_table(ParseContext* pc, const char* name, const char* database) {
  Connection* conn = conn_of(pc);
  if (name == nullptr) return nullptr;
  TableDef* found = find_in_loaded(conn, name, database);
  if (found != nullptr) return found;
  // A name not seen yet may be in a schema not read so far: the first
  // statement of a connection reads them here.  A schema that is not
  // loaded but already holds tables is being loaded, or was put together
  // by its owner (tests build them by hand): then nothing is read.
  if (has_unread_schema(conn)) {
    // A failed read ends the lookup here, without adding a "no such table" message to it.
    if (schema_read_if_needed(pc) != VEXLOR_OK) return nullptr;
    found = find_in_loaded(conn, name, database);
    if (found != nullptr) return found;
  }
  if (database != nullptr) {
    parse_error(pc, "no such table: %s.%s", database, name);
  } else {
    parse_error(pc, "no such table: %s", name);
  }
  pc->check_schema = 1;
  return nullptr;
}

// Handles a select with all its arms and prunes, because it resolves the nested levels itself. For
// each arm the order is LIMIT and OFFSET, FROM subqueries, result list, HAVING, WHERE, ORDER BY,
// GROUP BY; later steps use flags and results left by earlier ones.
int resolve_select_step(TreeWalker* w, SelectNode* s) {
  ParseContext* pc = w->pc;
  NameScope* outer = w->u.scope;
  if (s->flags & SF_RESOLVED) return WALK_PRUNE;
  // A select not yet expanded goes through prepare_select, which expands it and then re-enters
  // this step with SF_EXPANDED set, so the detour is taken once.
  if ((s->flags & SF_EXPANDED) == 0) {
    prepare_select(pc, s, outer);
    return failed(pc) ? WALK_ABORT : WALK_PRUNE;
  }
  const bool compound = s->prior != nullptr;
  for (SelectNode* p = s; p != nullptr; p = p->prior) {
    p->flags |= SF_RESOLVED;
    NameScope empty{};
    empty.pc = pc;
    // The empty scope has no FROM list and no outer scope, so LIMIT and OFFSET find no columns to
    // refer to.
    if (resolve_expr(&empty, p->limit) || resolve_expr(&empty, p->offset)) return WALK_ABORT;
    FromList* from = p->from;
    for (int i = 0; from != nullptr && i < from->count; ++i) {
      FromItem* item = &from->items[i];
      if (item->select == nullptr) continue;
      int before = 0;
      // Adds up the references counted in the enclosing scopes before and after the subquery is
      // resolved. A total that goes from 2 to 3 means it used a column of an outer query, and the
      // item is marked correlated.
      for (NameScope* o = outer; o != nullptr; o = o->next) before += o->ref_count;
      const char* saved = pc->auth_context;
      pc->auth_context = item->name;
      // The subquery gets the outer scope, not this arm's own, so it cannot see its neighbours in
      // the same FROM list.
      resolve_select(pc, item->select, outer);
      pc->auth_context = saved;
      if (failed(pc)) return WALK_ABORT;
      int after = 0;
      for (NameScope* o = outer; o != nullptr; o = o->next) after += o->ref_count;
      if (after != before) item->correlated = 1;
    }
    NameScope scope{};
    scope.pc = pc;
    scope.from = p->from;
    scope.next = outer;
    scope.flags = NS_AGG_ALLOWED;
    if (resolve_list(&scope, p->result)) return WALK_ABORT;
    if (p->group_by != nullptr || (scope.flags & NS_HAS_AGG)) {
      p->flags |= SF_AGGREGATE;
      if (scope.flags & NS_MINMAX_ONLY) p->flags |= SF_MIN_MAX_AGG;
    } else {
      scope.flags &= static_cast<uint16_t>(~NS_AGG_ALLOWED);
    }
    if (p->having != nullptr && p->group_by == nullptr) {
      parse_error(pc, "a GROUP BY clause is required before HAVING");
      return WALK_ABORT;
    }
    // Set only after the result list is resolved, so the clauses that follow can refer to result
    // columns but the list cannot refer to itself.
    scope.result = p->result;
    if (resolve_expr(&scope, p->having)) return WALK_ABORT;
    scope.flags |= NS_NO_AGG_ALIAS;
    if (resolve_expr(&scope, p->where)) return WALK_ABORT;
    scope.flags &= static_cast<uint16_t>(~NS_NO_AGG_ALIAS);
    // ORDER BY and GROUP BY terms are cut off from the enclosing queries and resolve against this
    // select alone.
    scope.next = nullptr;
    scope.flags |= NS_AGG_ALLOWED;
    if (!compound && resolve_terms(&scope, p, p->order_by, "ORDER")) return WALK_ABORT;
    if (resolve_terms(&scope, p, p->group_by, "GROUP")) return WALK_ABORT;
    for (int i = 0; p->group_by != nullptr && i < p->group_by->count; ++i) {
      const ExprNode* g = p->group_by->items[i].expr;
      // Tested after resolve_terms, because a term such as GROUP BY 1 has by then been replaced by
      // the result expression it stands for, which may be an aggregate.
      if (g != nullptr && (g->flags & EF_HAS_AGG)) {
        parse_error(pc, "aggregate functions are not allowed in the GROUP BY clause");
        return WALK_ABORT;
      }
    }
  }
  // Waits until all arms are resolved, since terms are compared with the resolved result
  // expressions of each arm.
  if (compound && resolve_compound_order_by(pc, s)) return WALK_ABORT;
  return WALK_PRUNE;
}

void resolve_select(ParseContext* pc, SelectNode* s, NameScope* outer) {
  if (s == nullptr) return;
  TreeWalker w{};
  w.xExpr = [](TreeWalker*, ExprNode*) { return WALK_CONTINUE; };
  w.xSelect = resolve_select_step;
  w.pc = pc;
  w.u.scope = outer;
  (void)walk_select(&w, s);
}

// Runs the three stages in their required order and stops at the first error. Types come last
// because they are read from result expressions that must already be bound to their tables.
void prepare_select(ParseContext* pc, SelectNode* s, NameScope* outer) {
  if (s == nullptr || (s->flags & SF_HAS_TYPE_INFO)) return;
  expand_select(pc, s);
  if (failed(pc)) return;
  resolve_select(pc, s, outer);
  if (failed(pc)) return;
  add_subquery_types(pc, s);
}

int resolve_order_group_by(ParseContext* pc, SelectNode* s, ExprItems* list, const char* kind) {
  Connection* conn = conn_of(pc);
  if (list == nullptr) return 0;
  const int limit = conn != nullptr ? conn->limits[LIMIT_COLUMN] : 2000;
  if (list->count > limit) {
    parse_error(pc, "too many terms in %s BY clause", kind);
    return 1;
  }
  ExprItems* result = s->result;
  const int n_result = result != nullptr ? result->count : 0;
  for (int i = 0; i < list->count; ++i) {
    ExprItem* term = &list->items[i];
    // Column numbers are 1-based and 0 marks a term that stays an ordinary expression, hence k - 1
    // when the result item is picked.
    const int k = term->u.x.order_by_column;
    if (k == 0) continue;
    if (k > n_result) {
      parse_error(pc, "%r %s BY term out of range - should be between 1 and %d", i + 1, kind,
                  n_result);
      return 1;
    }
    if (term->expr != nullptr) substitute_alias(pc, term->expr, result, k - 1, 0, kind);
  }
  return 0;
}

// Resolves expressions that may name just one table, by building a temporary FROM list with that
// table as its only item. The kind argument is used directly as the scope's flags. Returns nonzero
// on failure.
int resolve_self_reference(ParseContext* pc, TableDef* table, int kind, ExprNode* e,
                           ExprItems* list) {
  FromList* from = from_new(pc);
  if (from == nullptr) return 1;
  from->count = 1;
  memset(&from->items[0], 0, sizeof(FromItem));
  from->items[0].table = table;
  // Must follow the memset, which would leave 0, a valid cursor number; -1 says that no cursor is
  // assigned.
  from->items[0].cursor = -1;
  from->items[0].name = conn_strdup(conn_of(pc), table->name);
  NameScope scope{};
  scope.pc = pc;
  scope.from = from;
  scope.flags = static_cast<uint16_t>(kind);
  int rc = resolve_expr(&scope, e);
  if (rc == 0) rc = resolve_list(&scope, list);
  from->items[0].table = nullptr;  // borrowed from the caller: not ours to release
  from_free(conn_of(pc), from);
  return rc;
}
