// The target of UPDATE and DELETE: locating it, resolving the
// statement's expressions against it, and the scan that finds the rows
// to change.
//
// The planner's loop finds the rows (a rowid or index lookup when the
// WHERE allows one) and completes before any row changes: the rowids go
// into a row set first, and the second loop changes the rows one by one, so that
// a changed row (a new rowid, a new index key) is never met again.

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
  if (table_is_virtual(t) || !table_has_rowid(t)) {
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

int dml_collect_rowids(ParseContext* pc, FromList* target, int data, ExprNode* where) {
  const int rowset = reg_alloc(pc);
  emit(pc, OP_Null, 0, rowset);
  // The planner opens (for reading) and closes the cursors of this pass;
  // the data cursor is opened for writing only afterwards.
  PlanInfo* plan = plan_begin(pc, target, where, nullptr, nullptr, PLAN_DUPLICATES_OK, 0);
  if (plan == nullptr) return rowset;
  const int rowid = reg_get_temp(pc);
  emit(pc, OP_Rowid, data, rowid);
  emit(pc, OP_RowSetAdd, rowset, rowid);
  reg_release_temp(pc, rowid);
  plan_end(plan);
  cache_clear(pc);
  return rowset;
}
