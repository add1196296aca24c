// INSERT: VALUES rows (one or many), DEFAULT VALUES, a column list,
// column defaults, the INTEGER PRIMARY KEY as the rowid, and the
// constraint checks and index maintenance of every row.
//
// Each VALUES row is coded in place, one after the other, so a
// multi-row statement runs its rows in order; a FAIL keeps the rows
// written before the failing one.  A SELECT over tables (WHERE and
// joins allowed; no grouping, aggregates, ordering, limits, DISTINCT or
// compounds) runs through the planner's loop, through an ephemeral copy when it
// reads the target table, and `INSERT INTO t1 SELECT * FROM t2` of
// compatible tables copies records and index entries wholesale (see
// transfer.cpp).  Every other SELECT is compiled by the select compiler
// as a co-routine that yields its rows to the insert loop one at a time.

#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/select/select.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "planner/plan.h"
#include "vm/program.h"

namespace {

bool is_rowid_name(const char* name) {
  return name_eq(name, "_ROWID_") || name_eq(name, "ROWID") || name_eq(name, "OID");
}

// A select this file loops over itself through the planner: tables in
// FROM (no subqueries, which the select compiler materialises) and
// nothing else that needs the select compiler.
bool is_plain_scan(const SelectNode* s) {
  if (s->prior != nullptr || s->with != nullptr || s->from == nullptr || s->from->count < 1)
    return false;
  for (int i = 0; i < s->from->count; ++i) {
    if (s->from->items[i].select != nullptr) return false;
  }
  return s->group_by == nullptr && s->having == nullptr && s->order_by == nullptr &&
         s->limit == nullptr && !(s->flags & SF_DISTINCT) && !(s->flags & SF_VALUES);
}

// A select without FROM that yields exactly its one row of expressions.
bool is_one_row(const SelectNode* s) {
  return s->prior == nullptr && s->with == nullptr && (s->from == nullptr || s->from->count == 0) &&
         s->where == nullptr && s->group_by == nullptr && s->having == nullptr &&
         s->order_by == nullptr && s->limit == nullptr && !(s->flags & SF_VALUES);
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
  int data;     // data cursor; indexes follow
  int new_row;  // R
  int autoinc;  // M or 0
  int counter;  // count-changes register or 0
  int override;
  int* value_of;    // per table column: value position or -1
  int rowid_value;  // value position giving the rowid, or -1
  int* key_regs;    // per index
};

// The value at position j: coded from the expression list, or copied
// from the registers starting at `value_regs`.
void code_value(ParseContext* pc, ExprItems* values, int value_regs, int j, int target) {
  if (values != nullptr) {
    expr_code(pc, values->items[j].expr, target);
  } else {
    emit(pc, OP_SCopy, value_regs + j, target);
  }
}

// Codes one row from `values`, or from registers value_regs.. when
// values is null and value_regs is not 0 (both 0: DEFAULT VALUES).
void code_row(ParseContext* pc, InsertPlan* p, ExprItems* values, int value_regs = 0) {
  const bool have_values = values != nullptr || value_regs != 0;
  TableDef* t = p->table;
  const int R = p->new_row;
  const int next_row = emit_label(pc);
  bool generated = false;
  if (!table_has_rowid(t)) {
    // Located by its primary key: no rowid.
    emit(pc, OP_Null, 0, R);
  } else if (have_values && p->rowid_value >= 0) {
    ExprNode* e = values != nullptr ? values->items[p->rowid_value].expr : nullptr;
    if (values != nullptr && e != nullptr && e->kind == TK_NULL) {
      emit(pc, OP_NewRowid, p->data, R, p->autoinc);
      generated = true;
    } else {
      code_value(pc, values, value_regs, p->rowid_value, R);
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
    } else if (have_values && p->value_of[i] >= 0) {
      code_value(pc, values, value_regs, p->value_of[i], reg);
    } else {
      expr_code(pc, t->columns[i].default_value, reg);
    }
  }
  cache_clear(pc);
  bool may_replace = false;
  dml_constraint_checks(pc, t, p->key_regs, p->data, R, 0, !generated, p->override, next_row,
                        &may_replace);
  // Without a REPLACE the rowid check's NotExists was the last move of
  // the table cursor: the row is inserted where that seek ended.
  const bool use_seek = !generated && !may_replace && table_has_rowid(t);
  dml_complete_insertion(pc, t, p->data, R, p->key_regs, false, generated, use_seek);
  if (p->counter != 0) emit(pc, OP_AddImm, p->counter, 1);
  place_label(pc, next_row);
  cache_clear(pc);
}

// True when e holds a subquery (which might read the target table).
bool has_subquery(const ExprNode* e) {
  if (e == nullptr) return false;
  if (e->flags & EF_IS_SELECT) return true;
  if (e->flags & (EF_TOKEN_ONLY)) return false;
  if (has_subquery(e->left) || has_subquery(e->right)) return true;
  if (e->x.list != nullptr) {
    for (int i = 0; i < e->x.list->count; ++i) {
      if (has_subquery(e->x.list->items[i].expr)) return true;
    }
  }
  return false;
}

bool select_has_subquery(const SelectNode* s) {
  if (has_subquery(s->where)) return true;
  for (int i = 0; s->result != nullptr && i < s->result->count; ++i) {
    if (has_subquery(s->result->items[i].expr)) return true;
  }
  return false;
}

// The rows of a select over tables, through the planner's loop.  When
// the select reads the target table (or might, through a subquery) its
// rows are first copied into an ephemeral table, so that rows being
// inserted are never met by the loop.
void code_scan(ParseContext* pc, InsertPlan* p, SelectNode* s, int n_values) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  bool via_copy = select_has_subquery(s);
  for (int i = 0; i < s->from->count; ++i) {
    TableDef* st = s->from->items[i].table;
    if (st == nullptr || st->select != nullptr || table_is_virtual(st)) {
      // Views and virtual tables in FROM need the select compiler.
      if (pc->pending_kind == nullptr) pc->pending_kind = "INSERT";
      return;
    }
    if (st == p->table) via_copy = true;
  }
  dml_begin_write(pc, p->database, true);
  if (!via_copy) {
    PlanInfo* plan = plan_begin(pc, s->from, s->where, nullptr, s->result, 0, 0);
    if (plan == nullptr) return;
    code_row(pc, p, s->result);
    plan_end(plan);
    cache_clear(pc);
    return;
  }
  const int eph = pc->cursor_count++;
  emit(pc, OP_OpenEphemeral, eph, n_values);
  const int regs = reg_alloc_n(pc, n_values + 2);
  PlanInfo* plan = plan_begin(pc, s->from, s->where, nullptr, s->result, 0, 0);
  if (plan == nullptr) return;
  for (int j = 0; j < n_values; ++j) expr_code(pc, s->result->items[j].expr, regs + j);
  emit(pc, OP_MakeRecord, regs, n_values, regs + n_values);
  emit(pc, OP_NewRowid, eph, regs + n_values + 1);
  emit(pc, OP_Insert, eph, regs + n_values, regs + n_values + 1);
  plan_end(plan);
  cache_clear(pc);
  const int done = emit_label(pc);
  emit(pc, OP_Rewind, eph, done);
  const int loop = current_address(pc);
  for (int j = 0; j < n_values; ++j) emit(pc, OP_Column, eph, j, regs + j);
  code_row(pc, p, nullptr, regs);
  emit(pc, OP_Next, eph, loop);
  place_label(pc, done);
  emit(pc, OP_Close, eph);
}

// The rows of any other select, from a co-routine: each Yield brings one
// row into the registers `values`.  When the select reads the target
// table (any OpenRead of its root in the co-routine), its rows are
// first copied into an ephemeral table, so that rows being inserted are
// never read back.
void code_coroutine_source(ParseContext* pc, InsertPlan* p, SelectNode* s, int n_values) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  const int start = current_address(pc);
  int values = 0;
  const int co = select_compile_coroutine(pc, s, &values, n_values);
  if (co == 0) return;
  const int stop = current_address(pc);
  bool reads_target = false;
  for (int addr = start; addr < stop && !reads_target; ++addr) {
    const VmOp* op = program_op(prog, addr);
    reads_target = op != nullptr && op->opcode == OP_OpenRead && op->p2 == p->table->root_page &&
                   op->p3 == p->database;
  }
  const int done = emit_label(pc);
  if (!reads_target) {
    const int loop = current_address(pc);
    emit(pc, OP_Yield, co, done);
    code_row(pc, p, nullptr, values);
    emit(pc, OP_Goto, 0, loop);
    place_label(pc, done);
    return;
  }
  const int eph = pc->cursor_count++;
  const int rec = reg_alloc_n(pc, 2);
  emit(pc, OP_OpenEphemeral, eph, n_values);
  const int fill = current_address(pc);
  const int filled = emit_label(pc);
  emit(pc, OP_Yield, co, filled);
  emit(pc, OP_MakeRecord, values, n_values, rec);
  emit(pc, OP_NewRowid, eph, rec + 1);
  emit(pc, OP_Insert, eph, rec, rec + 1);
  emit(pc, OP_Goto, 0, fill);
  place_label(pc, filled);
  emit(pc, OP_Rewind, eph, done);
  const int loop = current_address(pc);
  for (int j = 0; j < n_values; ++j) emit(pc, OP_Column, eph, j, values + j);
  code_row(pc, p, nullptr, values);
  emit(pc, OP_Next, eph, loop);
  place_label(pc, done);
  emit(pc, OP_Close, eph);
}

// True when the FROM list of s names a view or a virtual table (which
// the planner's loop of code_scan cannot read directly).
bool reads_view(const SelectNode* s) {
  for (int i = 0; i < s->from->count; ++i) {
    const TableDef* st = s->from->items[i].table;
    if (st == nullptr || st->select != nullptr || table_is_virtual(st)) return true;
  }
  return false;
}

}  // namespace

void compile_insert(ParseContext* pc, FromList* target, SelectNode* select, NameList* columns,
                    int override) {
  Connection* conn = pc->connection;
  int* scratch = nullptr;
  InsertPlan plan{};
  plan.override = override;
  select_compiler_install();
  do {
    if (pc->error_count > 0 || conn->out_of_memory || target == nullptr || target->count < 1) break;
    SelectNode* scan = nullptr;
    SelectNode* general = nullptr;  // through the select compiler's co-routine
    const bool one_row = select != nullptr && is_one_row(select);
    if (select != nullptr && !all_values(select) && !one_row) {
      if (is_plain_scan(select) && pc->with_stack == nullptr) {
        scan = select;
      } else {
        general = select;
      }
    }
    TableDef* t = dml_locate_target(pc, target, "INSERT");
    if (t == nullptr) break;
    plan.table = t;
    plan.database = dml_database_of(pc, t);
    if (plan.database < 0) break;
    const int n_idx = dml_index_count(t);
    scratch = static_cast<int*>(conn_alloc_zero(conn, sizeof(int) * (t->column_count + n_idx + 1)));
    if (scratch == nullptr) break;
    plan.value_of = scratch;
    plan.key_regs = scratch + t->column_count;
    plan.rowid_value = -1;

    bool fallback = false;
    if (scan != nullptr && columns == nullptr &&
        insert_transfer(pc, t, plan.database, scan, override, &fallback) && !fallback) {
      break;
    }
    if (scan != nullptr || one_row || general != nullptr) {
      prepare_select(pc, select, nullptr);
      if (pc->error_count > 0) break;
      if (scan != nullptr && ((select->flags & SF_AGGREGATE) || reads_view(select))) {
        general = scan;
        scan = nullptr;
      }
      if (one_row && (select->flags & SF_AGGREGATE)) general = select;
    }

    // The VALUES rows, first row first (a scan or another select counts
    // as one row, of the width of its leftmost arm).
    int row_count = 0;
    if (general != nullptr) {
      row_count = 1;
    } else {
      for (SelectNode* s = select; s != nullptr; s = s->prior) ++row_count;
    }
    SelectNode** rows = nullptr;
    if (row_count > 0) {
      rows = static_cast<SelectNode**>(conn_alloc(conn, sizeof(SelectNode*) * row_count));
      if (rows == nullptr) break;
      int k = row_count;
      if (general != nullptr) {
        SelectNode* leftmost = general;
        while (leftmost->prior != nullptr) leftmost = leftmost->prior;
        rows[0] = leftmost;
      } else {
        for (SelectNode* s = select; s != nullptr; s = s->prior) rows[--k] = s;
      }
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
        } else if (is_rowid_name(name) && table_has_rowid(t)) {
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
          parse_error(pc, "table %S has %d columns but %d values were supplied", target, 0,
                      expected, n);
        } else {
          parse_error(pc, "%d values for %d columns", n, expected);
        }
        ok = false;
      }
    }
    // Values see no columns.
    for (int r = 0; r < row_count && ok && scan == nullptr && general == nullptr && !one_row; ++r) {
      NameScope scope{};
      scope.pc = pc;
      if (resolve_list(&scope, rows[r]->result) != 0) ok = false;
    }
    if (!ok || pc->error_count > 0) {
      conn_free(conn, rows);
      break;
    }

    plan.counter = dml_counter_begin(pc);
    dml_begin_write(pc, plan.database, row_count > 1 || scan != nullptr || general != nullptr);
    plan.autoinc = dml_autoinc_begin(pc, t, plan.database);
    plan.data = pc->cursor_count;
    pc->cursor_count += 1 + n_idx;
    plan.new_row = reg_alloc_n(pc, t->column_count + 1);
    for (int i = 0; i < n_idx; ++i) plan.key_regs[i] = reg_alloc(pc);
    dml_open_table(pc, t, plan.database, plan.data);
    if (general != nullptr) {
      code_coroutine_source(pc, &plan, general, expected);
    } else if (scan != nullptr) {
      code_scan(pc, &plan, scan, expected);
    } else if (row_count == 0) {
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
