// The result set of a select as a table, and the columns of views.
//
// A view's columns are computed the first time a statement uses it (or
// when it is created), from a prepared copy of its select; the copy is
// then dropped.  While they are computed the view's column count is -1,
// which is how a view that reaches itself is recognised.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/select/select.h"
#include "core/connection.h"
#include "core/hash.h"
#include "core/mem.h"

TableDef* select_result_table(ParseContext* pc, SelectNode* s) {
  Connection* conn = pc->connection;
  if (s == nullptr) return nullptr;
  prepare_select(pc, s, nullptr);
  if (pc->error_count > 0 || conn->out_of_memory) return nullptr;
  SelectNode* leftmost = s;
  while (leftmost->prior != nullptr) leftmost = leftmost->prior;
  TableDef* t = table_def_new(conn, nullptr);
  if (t == nullptr) {
    conn->out_of_memory = 1;
    return nullptr;
  }
  t->flags |= TF_EPHEMERAL;
  int n = 0;
  char** names = result_column_names(pc, leftmost->result, &n);
  bool ok = names != nullptr;
  for (int c = 0; c < n; ++c) {
    const ExprNode* e = leftmost->result->items[c].expr;
    ColumnDef* col = ok ? table_def_add_column(conn, t, names[c], expr_declared_type(e)) : nullptr;
    conn_free(conn, names[c]);
    if (col == nullptr) {
      ok = false;
      continue;
    }
    const char aff = expr_affinity(e);
    col->affinity = aff != 0 ? aff : 'A';
    CollationDef* coll = expr_collation(pc, e);
    if (coll != nullptr) {
      col->collation = conn_strdup(conn, coll->name);
      if (col->collation == nullptr) ok = false;
    }
  }
  conn_free(conn, names);
  if (!ok) {
    conn->out_of_memory = 1;
    table_def_unref(conn, t);
    return nullptr;
  }
  return t;
}

int view_column_names(ParseContext* pc, TableDef* t) {
  Connection* conn = pc->connection;
  if (t == nullptr || t->select == nullptr) return 0;
  if (t->column_count > 0) return 0;
  if (t->column_count < 0) {
    parse_error(pc, "view %s is circularly defined", t->name);
    return 1;
  }
  SelectNode* copy = select_copy(conn, t->select, 0);
  if (copy == nullptr) {
    conn->out_of_memory = 1;
    return 1;
  }
  // The view's body sees no common table expression of the statement
  // that uses it, and its cursors are not the statement's.
  WithClause* saved_with = pc->with_stack;
  pc->with_stack = nullptr;
  const int saved_cursors = pc->cursor_count;
  t->column_count = -1;
  TableDef* result = select_result_table(pc, copy);
  pc->cursor_count = saved_cursors;
  pc->with_stack = saved_with;
  select_free(conn, copy);
  t->column_count = 0;
  if (result == nullptr) return 1;
  // The columns move over to the view.
  conn_free(conn, t->columns);
  t->columns = result->columns;
  t->column_count = result->column_count;
  result->columns = nullptr;
  result->column_count = 0;
  table_def_unref(conn, result);
  if (t->schema != nullptr) t->schema->flags |= SCHEMA_VIEWS_COMPUTED;
  return 0;
}

void view_discard_columns(Connection* conn) {
  for (int d = 0; conn != nullptr && d < conn->database_count; ++d) {
    SchemaDef* schema = conn->databases[d].schema;
    if (schema == nullptr || (schema->flags & SCHEMA_VIEWS_COMPUTED) == 0) continue;
    for (HashElem* e = hash_first(&schema->tables); e != nullptr; e = e->next) {
      TableDef* t = static_cast<TableDef*>(e->data);
      if (t->select == nullptr || t->column_count <= 0) continue;
      for (int c = 0; c < t->column_count; ++c) {
        ColumnDef* col = &t->columns[c];
        conn_free(conn, col->name);
        expr_free(conn, col->default_value);
        conn_free(conn, col->default_text);
        conn_free(conn, col->declared_type);
        conn_free(conn, col->collation);
      }
      conn_free(conn, t->columns);
      t->columns = nullptr;
      t->column_count = 0;
      conn_free(conn, t->column_affinities);
      t->column_affinities = nullptr;
    }
    schema->flags &= static_cast<uint16_t>(~SCHEMA_VIEWS_COMPUTED);
  }
}
