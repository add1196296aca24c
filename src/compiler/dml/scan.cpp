// The target of UPDATE and DELETE: locating it, resolving the
// statement's expressions against it, and the scan that finds the rows
// to change.
//
// The planner's loop finds the rows (a rowid or index lookup when the
// WHERE allows one) and completes before any row changes: the rowids go
// into a row set first (for a table without rowid, the primary-key
// values into an ephemeral table), and the second loop changes the rows
// one by one, so that a changed row (a new rowid, a new index key) is
// never met again.

#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/select/select.h"
#include "core/connection.h"
#include "planner/plan.h"
#include "vm/program.h"

TableDef* dml_locate_target(ParseContext* pc, FromList* target, const char* kind) {
  Connection* conn = pc->connection;
  if (pc->error_count > 0 || conn->out_of_memory || target == nullptr || target->count < 1) {
    return nullptr;
  }
  FromItem* item = &target->items[0];
  TableDef* t = resolve_locate_table(pc, item->name, item->database);
  if (t == nullptr) return nullptr;
  if (t->select != nullptr) {
    parse_error(pc, "cannot modify %s because it is a view", t->name);
    return nullptr;
  }
  if (table_is_virtual(t)) {
    if (pc->pending_kind == nullptr) pc->pending_kind = kind;
    return nullptr;
  }
  if ((t->flags & TF_READ_ONLY) && pc->nested == 0 &&
      (conn->flags & DBF_WRITABLE_SCHEMA) != DBF_WRITABLE_SCHEMA) {
    parse_error(pc, "table %s may not be modified", t->name);
    return nullptr;
  }
  if (dml_database_of(pc, t) < 0) return nullptr;
  return t;
}

int dml_resolve_target(ParseContext* pc, FromList* target, TableDef* table, int data,
                       ExprItems* list, ExprNode* where) {
  select_compiler_install();  // subqueries of the SET list and WHERE
  FromItem* item = &target->items[0];
  if (item->table == nullptr) {
    // The item holds a reference, released with the list.
    table->ref_count++;
    item->table = table;
  }
  item->cursor = data;
  NameScope scope{};
  scope.pc = pc;
  scope.from = target;
  if (list != nullptr && resolve_list(&scope, list) != 0) return 1;
  if (where != nullptr && resolve_expr(&scope, where) != 0) return 1;
  return pc->error_count > 0 ? 1 : 0;
}

RowQueue dml_collect_rows(ParseContext* pc, FromList* target, TableDef* table, int data,
                          ExprNode* where) {
  RowQueue q{};
  q.keys = !table_has_rowid(table);
  q.size = dml_locator_size(table);
  const IndexDef* pk = dml_pk_index(table);
  if (q.keys) {
    q.handle = pc->cursor_count++;
    emit(pc, OP_OpenEphemeral, q.handle, q.size);
  } else {
    q.handle = reg_alloc(pc);
    emit(pc, OP_Null, 0, q.handle);
  }
  q.locator = reg_alloc_n(pc, q.size);
  // The planner opens (for reading) and closes the cursors of this pass;
  // the data cursor is opened for writing only afterwards.
  PlanInfo* plan = plan_begin(pc, target, where, nullptr, nullptr, PLAN_DUPLICATES_OK, 0);
  if (plan == nullptr) return q;
  if (q.keys) {
    const int regs = reg_get_temp_range(pc, q.size + 2);
    for (int j = 0; j < q.size; ++j) {
      expr_code_get_column_of_table(pc, table, data, pk->columns[j], regs + j);
    }
    emit(pc, OP_MakeRecord, regs, q.size, regs + q.size);
    emit(pc, OP_NewRowid, q.handle, regs + q.size + 1);
    emit(pc, OP_Insert, q.handle, regs + q.size, regs + q.size + 1);
    reg_release_temp_range(pc, regs, q.size + 2);
  } else {
    const int rowid = reg_get_temp(pc);
    emit(pc, OP_Rowid, data, rowid);
    emit(pc, OP_RowSetAdd, q.handle, rowid);
    reg_release_temp(pc, rowid);
  }
  plan_end(plan);
  cache_clear(pc);
  return q;
}

void dml_queue_next(ParseContext* pc, RowQueue* q, int done) {
  if (!q->keys) {
    q->loop = current_address(pc);
    emit(pc, OP_RowSetRead, q->handle, done, q->locator);
    return;
  }
  emit(pc, OP_Rewind, q->handle, done);
  q->loop = current_address(pc);
  for (int j = 0; j < q->size; ++j) emit(pc, OP_Column, q->handle, j, q->locator + j);
}

void dml_queue_end(ParseContext* pc, RowQueue* q) {
  if (q->keys) {
    emit(pc, OP_Next, q->handle, q->loop);
  } else {
    emit(pc, OP_Goto, 0, q->loop);
  }
}
