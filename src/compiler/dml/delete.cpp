// DELETE: the whole-table clear when there is no WHERE, otherwise a scan
// collecting the rows and a second loop deleting each row with its
// index entries.  A table without rowid is always deleted row by row, so
// that its rows are counted (clearing an index tree counts nothing).

#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "vm/program.h"

void compile_delete(ParseContext* pc, FromList* target, ExprNode* where) {
  Connection* conn = pc->connection;
  do {
    TableDef* t = dml_locate_target(pc, target, "DELETE");
    if (t == nullptr) break;
    const int db = dml_database_of(pc, t);
    const int data = pc->cursor_count;
    pc->cursor_count += 1 + dml_index_count(t);
    if (dml_resolve_target(pc, target, t, data, nullptr, where) != 0) break;
    const int counter = dml_counter_begin(pc);
    dml_begin_write(pc, db, false);
    Program* prog = codegen_program(pc);
    if (prog == nullptr) break;
    if (where == nullptr && t->triggers == nullptr && table_has_rowid(t)) {
      // The whole table at once.  Clear counts the rows of a table tree
      // as changes (index trees count nothing).
      emit4(pc, OP_Clear, t->root_page, db, counter, t->name, 0);
      for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next)
        emit(pc, OP_Clear, ix->root_page, db);
    } else {
      RowQueue rows = dml_collect_rows(pc, target, t, data, where);
      dml_open_table(pc, t, db, data);
      const int done = emit_label(pc);
      dml_queue_next(pc, &rows, done);
      const int next = emit_label(pc);
      dml_locate_row(pc, t, data, rows.locator, next);
      dml_row_delete(pc, t, data, rows.locator, pc->nested == 0, true);
      if (counter != 0) emit(pc, OP_AddImm, counter, 1);
      place_label(pc, next);
      dml_queue_end(pc, &rows);
      place_label(pc, done);
      dml_close_table(pc, t, data);
    }
    dml_counter_end(pc, counter, "rows deleted");
  } while (false);
  from_free(conn, target);
  expr_free(conn, where);
}
