// Common table expressions in FROM clauses: the WITH stack, binding a
// FROM item to the expression of its name, and the type information of
// FROM subqueries.
//
// A FROM item naming an expression gets a transient table (the
// expression's name, its columns) and its own copy of the expression's
// select, expanded with the WITH clause that holds the expression in
// scope.  While a body is expanded the entry carries an error text, so a
// body that names itself where it may not is reported instead of being
// expanded again without end:
//   - a body that is not a UNION / UNION ALL compound naming itself:
//     "circular reference";
//   - a compound whose rightmost arm names it directly in its FROM list
//     is recursive: that item reads the queue's current row, and any
//     further reference (deeper in the arm) is "multiple recursive
//     references";
//   - a compound naming itself only inside subqueries: "recursive
//     reference in a subquery".

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/resolve/resolve_internal.h"
#include "compiler/resolve/tree_walker.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"

namespace {

bool failed(ParseContext* pc) {
  return pc->error_count > 0 || (pc->connection != nullptr && pc->connection->out_of_memory);
}

bool on_stack(const ParseContext* pc, const WithClause* with) {
  for (const WithClause* w = pc->with_stack; w != nullptr; w = w->outer) {
    if (w == with) return true;
  }
  return false;
}

// The entry named `name`, innermost clause first; *clause receives the
// clause that holds it.
CteEntry* find_entry(ParseContext* pc, const char* name, WithClause** clause) {
  for (WithClause* w = pc->with_stack; w != nullptr; w = w->outer) {
    for (int i = 0; i < w->count; ++i) {
      if (w->entries[i].name != nullptr && name_eq(w->entries[i].name, name)) {
        *clause = w;
        return &w->entries[i];
      }
    }
  }
  return nullptr;
}

// Restores the WITH stack and clears the entry's error text on every
// way out of cte_bind.
struct BodyGuard {
  ParseContext* pc;
  WithClause* saved_stack;
  CteEntry* entry;
  ~BodyGuard() {
    pc->with_stack = saved_stack;
    entry->error_format = nullptr;
  }
};

// The columns of the expression's table: the entry's column list, else
// the names of the leftmost arm's results.  False after an error.
bool add_columns(ParseContext* pc, const CteEntry* entry, TableDef* t, SelectNode* leftmost) {
  Connection* conn = pc->connection;
  const int n = leftmost->result != nullptr ? leftmost->result->count : 0;
  if (entry->columns != nullptr) {
    if (entry->columns->count != n) {
      parse_error(pc, "table %s has %d values for %d columns", entry->name, n, entry->columns->count);
      return false;
    }
    for (int c = 0; c < n; ++c) {
      if (table_def_add_column(conn, t, entry->columns->items[c].name, nullptr) == nullptr) {
        conn->out_of_memory = 1;
        return false;
      }
    }
    return true;
  }
  int count = 0;
  char** names = result_column_names(pc, leftmost->result, &count);
  if (names == nullptr) {
    conn->out_of_memory = 1;
    return false;
  }
  bool ok = true;
  for (int c = 0; c < count; ++c) {
    if (ok && table_def_add_column(conn, t, names[c], nullptr) == nullptr) {
      conn->out_of_memory = 1;
      ok = false;
    }
    conn_free(conn, names[c]);
  }
  conn_free(conn, names);
  return ok;
}

}  // namespace

WithScope::WithScope(ParseContext* pc, WithClause* with) : pc_(pc), pushed_(nullptr) {
  if (with == nullptr || on_stack(pc, with)) return;
  with->outer = pc->with_stack;
  pc->with_stack = with;
  pushed_ = with;
}

WithScope::~WithScope() {
  if (pushed_ != nullptr) pc_->with_stack = pushed_->outer;
}

int cte_bind(ParseContext* pc, FromItem* item) {
  Connection* conn = pc->connection;
  if (item->name == nullptr) return 0;
  WithClause* clause = nullptr;
  CteEntry* entry = find_entry(pc, item->name, &clause);
  if (entry == nullptr) return 0;
  if (entry->error_format != nullptr) {
    parse_error(pc, entry->error_format, entry->name);
    return -1;
  }
  TableDef* t = table_def_new(conn, entry->name);
  if (t == nullptr) {
    conn->out_of_memory = 1;
    return -1;
  }
  t->flags |= TF_EPHEMERAL;
  item->table = t;
  item->select = select_copy(conn, entry->select, 0);
  SelectNode* body = item->select;
  if (body == nullptr) {
    conn->out_of_memory = 1;
    return -1;
  }
  // A UNION or UNION ALL compound whose rightmost arm names the
  // expression in its own FROM list is recursive: that item stands for
  // the row the recursion is at, bound to the same table.
  const bool may_recurse = body->prior != nullptr && (body->op == TK_UNION || body->op == TK_ALL);
  bool recursive = false;
  if (may_recurse) {
    FromList* from = body->from;
    for (int i = 0; from != nullptr && i < from->count; ++i) {
      FromItem* ref = &from->items[i];
      if (ref->database != nullptr || ref->select != nullptr || ref->name == nullptr ||
          !name_eq(ref->name, entry->name)) {
        continue;
      }
      if (recursive) {
        parse_error(pc, "multiple references to recursive table: %s", entry->name);
        return -1;
      }
      t->ref_count++;
      ref->table = t;
      ref->recursive = 1;
      recursive = true;
    }
    if (recursive) body->flags |= SF_RECURSIVE;
  }
  BodyGuard guard{pc, pc->with_stack, entry};
  pc->with_stack = clause;
  {
    // The body's own WITH clause (on its rightmost arm) covers every arm.
    WithScope inner(pc, body->with);
    entry->error_format = "circular reference: %s";
    expand_select(pc, may_recurse ? body->prior : body);
    if (failed(pc)) return -1;
    SelectNode* leftmost = body;
    while (leftmost->prior != nullptr) leftmost = leftmost->prior;
    if (!add_columns(pc, entry, t, leftmost)) return -1;
    if (may_recurse) {
      // The rightmost arm, after the columns are known: a reference to
      // the expression anywhere else in it is an error.
      entry->error_format =
          recursive ? "multiple recursive references: %s" : "recursive reference in a subquery: %s";
      expand_select(pc, body);
      if (failed(pc)) return -1;
    }
  }
  return 1;
}

namespace {

// The result expression of column c of a subquery (leftmost arm).
ExprNode* result_expr(SelectNode* s, int c) {
  while (s->prior != nullptr) s = s->prior;
  if (s->result == nullptr || c >= s->result->count) return nullptr;
  return s->result->items[c].expr;
}

void type_step(TreeWalker* w, SelectNode* s) {
  ParseContext* pc = w->pc;
  Connection* conn = pc->connection;
  FromList* from = s->from;
  for (int i = 0; from != nullptr && i < from->count; ++i) {
    FromItem* item = &from->items[i];
    TableDef* t = item->table;
    // Views carry the types computed with their columns.
    if (item->select == nullptr || t == nullptr || (t->flags & TF_EPHEMERAL) == 0) continue;
    for (int c = 0; c < t->column_count; ++c) {
      ExprNode* e = result_expr(item->select, c);
      if (e == nullptr) continue;
      ColumnDef* col = &t->columns[c];
      const char aff = expr_affinity(e);
      col->affinity = aff != 0 ? aff : 'A';
      CollationDef* coll = expr_collation(pc, e);
      if (coll != nullptr && col->collation == nullptr) {
        col->collation = conn_strdup(conn, coll->name);
      }
      const char* type = expr_declared_type(e);
      if (type != nullptr && col->declared_type == nullptr) {
        col->declared_type = conn_strdup(conn, type);
      }
    }
  }
}

}  // namespace

const char* expr_declared_type(const ExprNode* e) {
  e = expr_skip_transparent(e);
  if (e == nullptr || (e->flags & EF_TOKEN_ONLY)) return nullptr;
  if (e->kind == TK_SELECT && (e->flags & EF_IS_SELECT) && e->x.select != nullptr) {
    const SelectNode* s = e->x.select;
    while (s->prior != nullptr) s = s->prior;
    return s->result != nullptr && s->result->count > 0 ? expr_declared_type(s->result->items[0].expr)
                                                        : nullptr;
  }
  if ((e->flags & EF_REDUCED) != 0) return nullptr;
  if ((e->kind == TK_COLUMN_REF || e->kind == TK_AGG_COLUMN_REF) && e->table != nullptr) {
    // The columns of subqueries and views carry the declared types of
    // their result expressions.
    const TableDef* t = e->table;
    if (e->column < 0) return t->select == nullptr && (t->flags & TF_EPHEMERAL) == 0 ? "INTEGER" : nullptr;
    if (e->column < t->column_count) return t->columns[e->column].declared_type;
  }
  return nullptr;
}

void add_subquery_types(ParseContext* pc, SelectNode* s) {
  TreeWalker w{};
  w.xExpr = [](TreeWalker*, ExprNode*) { return WALK_CONTINUE; };
  w.xSelectPost = type_step;
  w.pc = pc;
  (void)walk_select(&w, s);
}
