// CREATE VIEW: a table record whose definition is a select; no tree.
// Its columns are computed from the select when the view is created (so
// that a select naming what does not exist is refused) and again when a
// statement first uses the loaded view.

#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/select/select.h"
#include "core/connection.h"

void compile_create_view(ParseContext* pc, Token start, Token name1, Token name2, SelectNode* select,
                         int is_temp, int if_not_exists) {
  (void)start;
  NewTableGuard guard{pc};
  Connection* conn = pc->connection;
  if (pc->variable_count > 0) {
    parse_error(pc, "parameters are not allowed in views");
    select_free(conn, select);
    return;
  }
  compile_start_table(pc, name1, name2, is_temp, 1, 0, if_not_exists);
  TableDef* t = pc->new_table;
  if (t == nullptr || pc->error_count > 0) {
    select_free(conn, select);
    return;
  }
  // Objects named by the select are looked up when the view is used;
  // the check that a non-temp view names only its own database belongs
  // to the name fixer, which is not built.
  t->select = select_copy(conn, select, EXPR_COPY_REDUCE);
  select_free(conn, select);
  if (t->select == nullptr) {
    conn->out_of_memory = 1;
    return;
  }
  // A view whose select does not resolve is refused now rather than at
  // its first use (the columns computed here go with this record, which
  // the reload replaces).
  if (!conn->init_busy && view_column_names(pc, t) != 0) return;
  compile_end_table(pc, Token{nullptr, 0}, 0, nullptr);
}
