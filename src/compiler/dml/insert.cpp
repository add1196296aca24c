// INSERT: VALUES rows (one or many), DEFAULT VALUES, a column list,
// column defaults, the INTEGER PRIMARY KEY as the rowid, and the
// constraint checks and index maintenance of every row.
//
// Each VALUES row is coded in place, one after the other, so a
// multi-row statement runs its rows in order; a FAIL keeps the rows
// written before the failing one.  INSERT from a general SELECT waits
// for the select compiler.

#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/tokenize/tokenizer.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/mem.h"
#include "vm/program.h"

namespace {

bool is_rowid_name(const char* name) {
  return name_eq(name, "_ROWID_") || name_eq(name, "ROWID") || name_eq(name, "OID");
}

// True when every arm of the select is a VALUES row joined by UNION ALL.
bool all_values(const SelectNode* s) {
  for (const SelectNode* p = s; p != nullptr; p = p->prior) {
    if (!(p->flags & SF_VALUES)) return false;
    if (p->prior != nullptr && p->op != TK_ALL) return false;
  }
  return true;
}

struct InsertPlan {
  TableDef* table;
  int database;
  int data;             // data cursor; indexes follow
  int new_row;          // R
  int autoinc;          // M or 0
  int counter;          // count-changes register or 0
  int override;
  int* value_of;        // per table column: value position or -1
  int rowid_value;      // value position giving the rowid, or -1
  int* key_regs;        // per index
};

// Codes one row from `values` (null for DEFAULT VALUES).
void code_row(ParseContext* pc, InsertPlan* p, ExprItems* values) {
  TableDef* t = p->table;
  const int R = p->new_row;
  const int next_row = emit_label(pc);
  bool generated = false;
  if (values != nullptr && p->rowid_value >= 0) {
    ExprNode* e = values->items[p->rowid_value].expr;
    if (e != nullptr && e->kind == TK_NULL) {
      emit(pc, OP_NewRowid, p->data, R, p->autoinc);
      generated = true;
    } else {
      expr_code(pc, e, R);
      const int skip = emit(pc, OP_NotNull, R);
      emit(pc, OP_NewRowid, p->data, R, p->autoinc);
      program_change_p2(codegen_program(pc), skip, current_address(pc));
      emit(pc, OP_MustBeInt, R);
    }
  } else {
    emit(pc, OP_NewRowid, p->data, R, p->autoinc);
    generated = true;
  }
  if (p->autoinc != 0) emit(pc, OP_MemMax, p->autoinc, R);
  for (int i = 0; i < t->column_count; ++i) {
    const int reg = R + 1 + i;
    if (i == t->ipk_column) {
      emit(pc, OP_SoftNull, reg);
    } else if (values != nullptr && p->value_of[i] >= 0) {
      expr_code(pc, values->items[p->value_of[i]].expr, reg);
    } else {
      expr_code(pc, t->columns[i].default_value, reg);
    }
  }
  cache_clear(pc);
  bool may_replace = false;
  dml_constraint_checks(pc, t, p->key_regs, p->data, R, 0, !generated, p->override, next_row,
                        &may_replace);
  dml_complete_insertion(pc, t, p->data, R, p->key_regs, false, generated);
  if (p->counter != 0) emit(pc, OP_AddImm, p->counter, 1);
  place_label(pc, next_row);
  cache_clear(pc);
}

}  // namespace

void compile_insert(ParseContext* pc, FromList* target, SelectNode* select, NameList* columns,
                    int override) {
  Connection* conn = pc->connection;
  int* scratch = nullptr;
  InsertPlan plan{};
  plan.override = override;
  do {
    if (pc->error_count > 0 || conn->out_of_memory || target == nullptr || target->count < 1) break;
    if (select != nullptr && !all_values(select)) {
      // INSERT from a general SELECT is not built yet.
      if (pc->pending_kind == nullptr) pc->pending_kind = "INSERT";
      break;
    }
    FromItem* item = &target->items[0];
    TableDef* t = resolve_locate_table(pc, item->name, item->database);
    if (t == nullptr) break;
    if (t->select != nullptr) {
      parse_error(pc, "cannot modify %s because it is a view", t->name);
      break;
    }
    if (table_is_virtual(t) || !table_has_rowid(t)) {
      if (pc->pending_kind == nullptr) pc->pending_kind = "INSERT";
      break;
    }
    if ((t->flags & TF_READ_ONLY) && pc->nested == 0 && (conn->flags & DBF_WRITABLE_SCHEMA) != DBF_WRITABLE_SCHEMA) {
      parse_error(pc, "table %s may not be modified", t->name);
      break;
    }
    plan.table = t;
    plan.database = dml_database_of(pc, t);
    if (plan.database < 0) break;
    const int n_idx = dml_index_count(t);
    scratch = static_cast<int*>(conn_alloc_zero(conn, sizeof(int) * (t->column_count + n_idx + 1)));
    if (scratch == nullptr) break;
    plan.value_of = scratch;
    plan.key_regs = scratch + t->column_count;
    plan.rowid_value = -1;

    // The VALUES rows, first row first.
    int row_count = 0;
    for (SelectNode* s = select; s != nullptr; s = s->prior) ++row_count;
    SelectNode** rows = nullptr;
    if (row_count > 0) {
      rows = static_cast<SelectNode**>(conn_alloc(conn, sizeof(SelectNode*) * row_count));
      if (rows == nullptr) break;
      int k = row_count;
      for (SelectNode* s = select; s != nullptr; s = s->prior) rows[--k] = s;
    }

    // Which value feeds which column.
    for (int i = 0; i < t->column_count; ++i) plan.value_of[i] = -1;
    bool ok = true;
    if (columns != nullptr) {
      for (int j = 0; j < columns->count && ok; ++j) {
        const char* name = columns->items[j].name;
        const int c = table_column_index(t, name);
        if (c >= 0) {
          plan.value_of[c] = j;
          if (c == t->ipk_column) plan.rowid_value = j;
        } else if (is_rowid_name(name)) {
          plan.rowid_value = j;
        } else {
          parse_error(pc, "table %S has no column named %s", target, 0, name);
          pc->check_schema = 1;
          ok = false;
        }
      }
    } else if (row_count > 0) {
      for (int i = 0; i < t->column_count; ++i) plan.value_of[i] = i;
      plan.rowid_value = t->ipk_column;
    }
    const int expected = columns != nullptr ? columns->count : t->column_count;
    for (int r = 0; r < row_count && ok; ++r) {
      const int n = rows[r]->result != nullptr ? rows[r]->result->count : 0;
      if (n != expected) {
        if (columns == nullptr) {
          parse_error(pc, "table %S has %d columns but %d values were supplied", target, 0, expected, n);
        } else {
          parse_error(pc, "%d values for %d columns", n, expected);
        }
        ok = false;
      }
    }
    // Values see no columns.
    for (int r = 0; r < row_count && ok; ++r) {
      NameScope scope{};
      scope.pc = pc;
      if (resolve_list(&scope, rows[r]->result) != 0) ok = false;
    }
    if (!ok || pc->error_count > 0) {
      conn_free(conn, rows);
      break;
    }

    plan.counter = dml_counter_begin(pc);
    dml_begin_write(pc, plan.database, row_count > 1);
    plan.autoinc = dml_autoinc_begin(pc, t, plan.database);
    plan.data = pc->cursor_count;
    pc->cursor_count += 1 + n_idx;
    plan.new_row = reg_alloc_n(pc, t->column_count + 1);
    for (int i = 0; i < n_idx; ++i) plan.key_regs[i] = reg_alloc(pc);
    dml_open_table(pc, t, plan.database, plan.data);
    if (row_count == 0) {
      code_row(pc, &plan, nullptr);
    } else {
      for (int r = 0; r < row_count; ++r) code_row(pc, &plan, rows[r]->result);
    }
    dml_close_table(pc, t, plan.data);
    conn_free(conn, rows);
    if (plan.autoinc != 0) dml_autoinc_end(pc, t, plan.database, plan.autoinc);
    dml_counter_end(pc, plan.counter, "rows inserted");
  } while (false);
  conn_free(conn, scratch);
  from_free(conn, target);
  select_free(conn, select);
  names_free(conn, columns);
}
