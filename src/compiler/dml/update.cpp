// UPDATE: a scan collecting the rowids of the rows to change, then for
// each row the new values computed from the old row, the constraint
// checks, the old index entries removed and the new row written.
//
// Only the indexes whose key can change are maintained: all of them when
// the rowid changes, partial indexes always (a row may move in or out),
// otherwise those holding an assigned column.

#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/mem.h"
#include "vm/program.h"
#include "vm/vm_cursor.h"

namespace {

bool is_rowid_name(const char* name) {
  return name_eq(name, "_ROWID_") || name_eq(name, "ROWID") || name_eq(name, "OID");
}

}  // namespace

void compile_update(ParseContext* pc, FromList* target, ExprItems* set, ExprNode* where,
                    int override) {
  Connection* conn = pc->connection;
  int* scratch = nullptr;
  do {
    TableDef* t = dml_locate_target(pc, target, "UPDATE");
    if (t == nullptr || set == nullptr) break;
    const int db = dml_database_of(pc, t);
    const int n_idx = dml_index_count(t);
    // Per column: the SET item assigning it, or -1.  Then per index its
    // key register (0 when not maintained).
    scratch = static_cast<int*>(conn_alloc_zero(conn, sizeof(int) * (t->column_count + n_idx + 1)));
    if (scratch == nullptr) break;
    int* assigned = scratch;
    int* key_regs = scratch + t->column_count;
    for (int i = 0; i < t->column_count; ++i) assigned[i] = -1;
    int rowid_item = -1;
    // A table without rowid whose primary key is assigned moves its row.
    const IndexDef* pk = dml_pk_index(t);
    bool key_assigned = false;
    bool ok = true;
    for (int j = 0; j < set->count && ok; ++j) {
      const char* name = set->items[j].name;
      const int c = table_column_index(t, name);
      if (c >= 0) {
        assigned[c] = j;
        if (c == t->ipk_column) rowid_item = j;
        for (int k = 0; pk != nullptr && k < pk->key_column_count; ++k) {
          if (pk->columns[k] == c) key_assigned = true;
        }
      } else if (is_rowid_name(name) && table_has_rowid(t)) {
        rowid_item = j;
      } else {
        parse_error(pc, "no such column: %s", name);
        pc->check_schema = 1;
        ok = false;
      }
    }
    if (!ok) break;
    const bool key_moves = rowid_item >= 0 || key_assigned;
    const int data = pc->cursor_count;
    pc->cursor_count += 1 + n_idx;
    if (dml_resolve_target(pc, target, t, data, set, where) != 0) break;

    // The indexes to maintain.
    int i = 0;
    for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next, ++i) {
      bool changes = key_moves || ix->partial_where != nullptr || ix == pk;
      for (int k = 0; k < ix->column_count && !changes; ++k) {
        const int c = ix->columns[k];
        if (c >= 0 && assigned[c] >= 0) changes = true;
      }
      key_regs[i] = changes ? reg_alloc(pc) : 0;
    }

    const int counter = dml_counter_begin(pc);
    dml_begin_write(pc, db, true);
    if (codegen_program(pc) == nullptr) break;
    RowQueue rows = dml_collect_rows(pc, target, t, data, where);
    if (pc->error_count > 0) break;
    dml_open_table(pc, t, db, data);

    const int old_row = rows.locator;
    const int R = reg_alloc_n(pc, t->column_count + 1);
    const int done = emit_label(pc);
    dml_queue_next(pc, &rows, done);
    const int next = emit_label(pc);
    dml_locate_row(pc, t, data, old_row, next);
    // The new row, computed entirely from the old one.
    if (rowid_item >= 0) {
      expr_code(pc, set->items[rowid_item].expr, R);
      emit(pc, OP_MustBeInt, R);
    } else if (table_has_rowid(t)) {
      emit(pc, OP_Copy, old_row, R);
    } else {
      emit(pc, OP_Null, 0, R);
    }
    for (int c = 0; c < t->column_count; ++c) {
      const int reg = R + 1 + c;
      if (c == t->ipk_column) {
        emit(pc, OP_Null, 0, reg);
      } else if (assigned[c] >= 0) {
        expr_code(pc, set->items[assigned[c]].expr, reg);
      } else {
        expr_code_get_column_of_table(pc, t, data, c, reg);
      }
    }
    cache_clear(pc);
    bool may_replace = false;
    dml_constraint_checks(pc, t, key_regs, data, R, old_row, key_moves, override, next,
                          &may_replace);
    if (may_replace || key_moves) {
      // The checks moved the cursor (or deleted the row).
      dml_locate_row(pc, t, data, old_row, next);
    }
    dml_index_deletes(pc, t, data, key_regs);
    // A table without rowid rewrites its primary-key entry: the old one
    // goes first, whether or not the key changed.
    if (key_moves || !table_has_rowid(t)) {
      // The insertion below seeks the cursor again.
      const int del = emit(pc, OP_Delete, data);
      program_change_p5(codegen_program(pc), del, VM_DELETE_NO_REPOSITION);
    }
    dml_complete_insertion(pc, t, data, R, key_regs, true, false);
    if (counter != 0) emit(pc, OP_AddImm, counter, 1);
    place_label(pc, next);
    cache_clear(pc);
    dml_queue_end(pc, &rows);
    place_label(pc, done);
    dml_close_table(pc, t, data);
    dml_counter_end(pc, counter, "rows updated");
  } while (false);
  conn_free(conn, scratch);
  from_free(conn, target);
  items_free(conn, set);
  expr_free(conn, where);
}
