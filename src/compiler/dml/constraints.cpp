// The constraint checks of a row about to be written, the writing of the
// row and its index entries, and the deletion of a row.
//
// Every check runs before the row or any of its index entries is
// written, so that a failing row leaves the tables as they were (a
// REPLACE is the exception: it deletes the conflicting rows first).

#include <cstring>

#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "core/result.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/vm_cursor.h"
#include "vm/statement.h"

namespace {

// Halt's p5: the word in front of "constraint failed".
constexpr int KIND_NOT_NULL = 1;
constexpr int KIND_UNIQUE = 2;
constexpr int KIND_CHECK = 3;

// Halt with a constraint code; `text` is copied.
void halt_constraint(ParseContext* pc, int code, int action, const char* text, int kind) {
  if (action != OE_ROLLBACK_ACTION && action != OE_FAIL_ACTION) action = OE_ABORT_ACTION;
  if (action == OE_ABORT_ACTION) pc->may_abort = 1;
  const int addr = emit4(pc, OP_Halt, code, action, 0, text, 0);
  program_change_p5(codegen_program(pc), addr, static_cast<uint8_t>(kind));
}

// "t.a, t.b" for the key columns of an index.
char* unique_message(Connection* conn, const IndexDef* ix) {
  const TableDef* t = ix->table;
  char* msg = nullptr;
  for (int i = 0; i < ix->key_column_count; ++i) {
    const int c = ix->columns[i];
    const char* col = c < 0 ? "rowid" : t->columns[c].name;
    msg = i == 0 ? fmt_conn(conn, "%s.%s", t->name, col)
                 : fmt_conn_append(conn, msg, "%s, %s.%s", msg, t->name, col);
    if (msg == nullptr) return nullptr;
  }
  return msg;
}

// The register holding column `c` (-1 rowid) of the new row.
int new_row_register(const TableDef* t, int new_row, int c) {
  return c < 0 || c == t->ipk_column ? new_row : new_row + 1 + c;
}

// Builds the record of index `ix` from the new row into `target`.
void index_record_from_row(ParseContext* pc, const IndexDef* ix, int new_row, int target) {
  const TableDef* t = ix->table;
  const int n = ix->column_count;
  const int range = reg_get_temp_range(pc, n);
  for (int i = 0; i < n; ++i) {
    emit(pc, OP_SCopy, new_row_register(t, new_row, ix->columns[i]), range + i);
  }
  emit(pc, OP_MakeRecord, range, n, target);
  reg_release_temp_range(pc, range, n);
}

}  // namespace

IndexDef* dml_pk_index(const TableDef* table) {
  if (table_has_rowid(table)) return nullptr;
  IndexDef* pk = table->indexes;
  while (pk != nullptr && pk->kind != INDEX_KIND_PRIMARY_KEY) pk = pk->next;
  return pk;
}

int dml_index_cursor(const TableDef* table, const IndexDef* ix, int data, int i) {
  return !table_has_rowid(table) && ix->kind == INDEX_KIND_PRIMARY_KEY ? data : data + 1 + i;
}

int dml_locator_size(const TableDef* table) {
  const IndexDef* pk = dml_pk_index(table);
  return pk != nullptr ? pk->key_column_count : 1;
}

void dml_locate_row(ParseContext* pc, const TableDef* table, int data, int locator, int gone) {
  if (table_has_rowid(table)) {
    emit(pc, OP_NotExists, data, gone, locator);
    return;
  }
  const int addr = emit(pc, OP_NotFound, data, gone, locator);
  program_change_p4(codegen_program(pc), addr, nullptr, ARG4_INT32, dml_locator_size(table));
}

int dml_database_of(ParseContext* pc, const TableDef* table) {
  return schema_index_of(pc->connection, table->schema);
}

void dml_begin_write(ParseContext* pc, int database, bool statement_journal) {
  schema_begin_write(pc, statement_journal ? 1 : 0, database);
}

int dml_index_count(const TableDef* table) {
  int n = 0;
  for (const IndexDef* ix = table->indexes; ix != nullptr; ix = ix->next) ++n;
  return n;
}

void dml_open_table(ParseContext* pc, TableDef* table, int database, int data) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  if (table_has_rowid(table)) {
    program_add_op4_int(prog, OP_OpenWrite, data, table->root_page, database, table->column_count);
  }
  int cursor = data + 1;
  for (IndexDef* ix = table->indexes; ix != nullptr; ix = ix->next, ++cursor) {
    KeyDesc* kd = key_desc_of_index(pc, ix);
    if (kd == nullptr) return;
    if (!table_has_rowid(table) && ix->kind == INDEX_KIND_PRIMARY_KEY) {
      // The rows themselves: the primary-key tree at the data cursor.
      emit4(pc, OP_OpenWrite, data, ix->root_page, database, kd, ARG4_KEYDESC);
      continue;
    }
    emit4(pc, OP_OpenWrite, cursor, ix->root_page, database, kd, ARG4_KEYDESC);
  }
}

void dml_close_table(ParseContext* pc, TableDef* table, int data) {
  emit(pc, OP_Close, data);
  int cursor = data + 1;
  for (IndexDef* ix = table->indexes; ix != nullptr; ix = ix->next, ++cursor) {
    if (table_has_rowid(table) || ix->kind != INDEX_KIND_PRIMARY_KEY) emit(pc, OP_Close, cursor);
  }
}

const char* dml_table_affinity(ParseContext* pc, TableDef* table) {
  if (table->column_affinities == nullptr) {
    const int n = table->column_count;
    char* s = static_cast<char*>(conn_alloc(pc->connection, n + 1));
    if (s == nullptr) {
      pc->connection->out_of_memory = 1;
      return nullptr;
    }
    for (int i = 0; i < n; ++i) s[i] = table->columns[i].affinity;
    int end = n;
    while (end > 0 && s[end - 1] <= 'A') --end;
    s[end] = 0;
    table->column_affinities = s;
  }
  return table->column_affinities;
}

void dml_constraint_checks(ParseContext* pc, TableDef* t, const int* key_regs, int data,
                           int new_row, int old_row, bool rowid_may_change, int override,
                           int ignore, bool* may_replace) {
  Connection* conn = pc->connection;
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  *may_replace = false;

  // NOT NULL.
  for (int i = 0; i < t->column_count; ++i) {
    const ColumnDef* col = &t->columns[i];
    if (i == t->ipk_column || col->not_null == 0) continue;
    int action = override != OE_DEFAULT_ACTION ? override : col->not_null;
    if (action == OE_DEFAULT_ACTION) action = OE_ABORT_ACTION;
    if (action == OE_REPLACE_ACTION && col->default_value == nullptr) action = OE_ABORT_ACTION;
    const int reg = new_row + 1 + i;
    if (action == OE_IGNORE_ACTION) {
      emit(pc, OP_IsNull, reg, ignore);
    } else if (action == OE_REPLACE_ACTION) {
      const int skip = emit(pc, OP_NotNull, reg);
      expr_code(pc, col->default_value, reg);
      program_change_p2(prog, skip, current_address(pc));
    } else {
      if (action == OE_ABORT_ACTION) pc->may_abort = 1;
      char* msg = fmt_conn(conn, "%s.%s", t->name, col->name);
      const int addr = emit4(pc, OP_HaltIfNull, VEXLOR_CONSTRAINT_NOT_NULL, action, reg, msg, 0);
      program_change_p5(prog, addr, KIND_NOT_NULL);
      conn_free(conn, msg);
    }
  }

  // CHECK: column references read the new row's registers; a NULL
  // result passes.
  if (t->checks != nullptr && !(conn->flags & DBF_IGNORE_CHECKS)) {
    pc->check_base = new_row + 1;
    int action = override != OE_DEFAULT_ACTION ? override : OE_ABORT_ACTION;
    for (int i = 0; i < t->checks->count; ++i) {
      const ExprItem* item = &t->checks->items[i];
      const int ok = emit_label(pc);
      expr_if_true(pc, item->expr, ok, JUMP_IF_NULL);
      if (action == OE_IGNORE_ACTION) {
        emit(pc, OP_Goto, 0, ignore);
      } else {
        halt_constraint(pc, VEXLOR_CONSTRAINT_CHECK,
                        action == OE_REPLACE_ACTION ? OE_ABORT_ACTION : action,
                        item->name != nullptr ? item->name : t->name, KIND_CHECK);
      }
      place_label(pc, ok);
    }
    pc->check_base = 0;
  }

  // The rowid.  A REPLACE leaves the conflicting row's table entry to be
  // overwritten by the insertion; only its index entries go.  When an
  // index may still skip or fail the row, that REPLACE must not have
  // happened yet: the rowid check then runs after the index checks.
  int rowid_action = override != OE_DEFAULT_ACTION ? override : t->rowid_conflict;
  if (rowid_action == OE_NONE_ACTION || rowid_action == OE_DEFAULT_ACTION)
    rowid_action = OE_ABORT_ACTION;
  bool rowid_last = false;
  if (rowid_may_change && rowid_action == OE_REPLACE_ACTION && override != OE_REPLACE_ACTION) {
    for (const IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
      if (ix->conflict == OE_IGNORE_ACTION || ix->conflict == OE_FAIL_ACTION) rowid_last = true;
    }
  }
  auto rowid_check = [&] {
    const int action = rowid_action;
    const int ok = emit_label(pc);
    if (old_row != 0) {
      const int eq = emit(pc, OP_Eq, new_row, ok, old_row);
      program_change_p5(prog, eq, 0x90);
    }
    emit(pc, OP_NotExists, data, ok, new_row);
    if (action == OE_IGNORE_ACTION) {
      emit(pc, OP_Goto, 0, ignore);
    } else if (action == OE_REPLACE_ACTION) {
      if (t->indexes != nullptr) dml_index_deletes(pc, t, data, nullptr);
      pc->multi_write = 1;
      *may_replace = true;
    } else {
      char* msg = t->ipk_column >= 0
                      ? fmt_conn(conn, "%s.%s", t->name, t->columns[t->ipk_column].name)
                      : fmt_conn(conn, "%s.rowid", t->name);
      halt_constraint(pc,
                      t->ipk_column >= 0 ? VEXLOR_CONSTRAINT_PRIMARY_KEY : VEXLOR_CONSTRAINT_ROW_ID,
                      action, msg, KIND_UNIQUE);
      conn_free(conn, msg);
    }
    place_label(pc, ok);
  };
  const bool rowid_checked = rowid_may_change && table_has_rowid(t);
  if (rowid_checked && !rowid_last) rowid_check();

  // Indexes, in list order (REPLACE indexes last).  A conflicting entry
  // names its row by the row's locator: the rowid, or for a table
  // without rowid the primary-key values stored in the entry.
  const IndexDef* pk = dml_pk_index(t);
  const int n_loc = dml_locator_size(t);
  bool affinity_done = false;
  int i = 0;
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next, ++i) {
    const int key = key_regs[i];
    if (key == 0) continue;
    if (!affinity_done) {
      const char* aff = dml_table_affinity(pc, t);
      if (aff != nullptr && aff[0] != 0) {
        emit4(pc, OP_Affinity, new_row + 1, static_cast<int>(strlen(aff)), 0, aff, 0);
      }
      affinity_done = true;
    }
    const int cursor = dml_index_cursor(t, ix, data, i);
    const int done = emit_label(pc);
    if (ix->partial_where != nullptr) {
      // A row outside the partial index leaves NULL in its key register.
      emit(pc, OP_Null, 0, key);
      pc->check_base = new_row + 1;
      expr_if_false(pc, ix->partial_where, done, JUMP_IF_NULL);
      pc->check_base = 0;
    }
    index_record_from_row(pc, ix, new_row, key);
    // An update that keeps the primary key cannot make it collide.
    const bool key_kept = ix == pk && old_row != 0 && !rowid_may_change;
    if (ix->conflict != 0 && !key_kept) {
      int action = override != OE_DEFAULT_ACTION ? override : ix->conflict;
      if (action == OE_DEFAULT_ACTION) action = OE_ABORT_ACTION;
      // The probe reads the key columns straight from the new row.
      const int n = ix->key_column_count;
      const int probe_regs = reg_get_temp_range(pc, n);
      for (int k = 0; k < n; ++k) {
        emit(pc, OP_SCopy, new_row_register(t, new_row, ix->columns[k]), probe_regs + k);
      }
      const int probe = emit(pc, OP_NoConflict, cursor, done, probe_regs);
      program_change_p4(prog, probe, nullptr, ARG4_INT32, n);
      const bool want_other = old_row != 0 || action == OE_REPLACE_ACTION;
      const int other = want_other ? reg_get_temp_range(pc, n_loc) : 0;
      if (want_other && pk == nullptr) {
        emit(pc, OP_IdxRowid, cursor, other);
      } else if (want_other) {
        for (int j = 0; j < n_loc; ++j) {
          int pos = j;
          for (int k = ix->column_count - 1; k >= 0 && ix != pk; --k) {
            if (ix->columns[k] == pk->columns[j]) pos = k;
            if (k == ix->key_column_count) break;
          }
          emit(pc, OP_Column, cursor, pos, other + j);
        }
      }
      if (old_row != 0) {
        // The row being updated does not conflict with itself.
        if (pk == nullptr) {
          const int eq = emit(pc, OP_Eq, other, done, old_row);
          program_change_p5(prog, eq, 0x90);
        } else {
          const int differs = emit_label(pc);
          for (int j = 0; j < n_loc; ++j) {
            CollationDef* coll = collation_locate(pc, pk->collations[j]);
            const int ne = coll != nullptr
                               ? emit4(pc, OP_Ne, old_row + j, differs, other + j, coll, ARG4_COLLATION)
                               : emit(pc, OP_Ne, old_row + j, differs, other + j);
            program_change_p5(prog, ne, 0x90);
          }
          emit(pc, OP_Goto, 0, done);
          place_label(pc, differs);
        }
      }
      if (action == OE_IGNORE_ACTION) {
        emit(pc, OP_Goto, 0, ignore);
      } else if (action == OE_REPLACE_ACTION) {
        pc->multi_write = 1;
        dml_row_delete(pc, t, data, other, false, false);
        *may_replace = true;
      } else {
        char* msg = unique_message(conn, ix);
        halt_constraint(pc,
                        ix->kind == INDEX_KIND_PRIMARY_KEY ? VEXLOR_CONSTRAINT_PRIMARY_KEY
                                                           : VEXLOR_CONSTRAINT_UNIQUE,
                        action, msg, KIND_UNIQUE);
        conn_free(conn, msg);
      }
      if (want_other) reg_release_temp_range(pc, other, n_loc);
      reg_release_temp_range(pc, probe_regs, n);
    }
    place_label(pc, done);
  }
  if (rowid_checked && rowid_last) rowid_check();
}

void dml_complete_insertion(ParseContext* pc, TableDef* t, int data, int new_row,
                            const int* key_regs, bool update, bool append, bool use_seek) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  int i = 0;
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next, ++i) {
    if (key_regs[i] == 0) continue;
    const int skip = ix->partial_where != nullptr ? emit(pc, OP_IsNull, key_regs[i]) : -1;
    const int ins = emit(pc, OP_IdxInsert, dml_index_cursor(t, ix, data, i), key_regs[i]);
    // The primary-key entry of a table without rowid is the row.
    if (!table_has_rowid(t) && ix->kind == INDEX_KIND_PRIMARY_KEY && pc->nested == 0) {
      program_change_p5(prog, ins, 0x01);
    }
    if (skip >= 0) program_change_p2(prog, skip, current_address(pc));
  }
  if (!table_has_rowid(t)) return;
  const int rec = reg_get_temp(pc);
  const char* aff = dml_table_affinity(pc, t);
  const int make = emit(pc, OP_MakeRecord, new_row + 1, t->column_count, rec);
  if (aff != nullptr && aff[0] != 0) program_change_p4(prog, make, aff, 0);
  const int ins = emit4(pc, OP_Insert, data, rec, new_row, t->name, 0);
  uint8_t p5 = update ? 0x04 : 0x02;
  if (pc->nested == 0) p5 |= 0x01;
  if (append) p5 |= 0x08;
  // The B-tree re-seeks by itself when another cursor changed the tree
  // since (a trigger or function writing the table).
  if (use_seek) p5 |= 0x10;
  program_change_p5(prog, ins, p5);
  reg_release_temp(pc, rec);
}

void dml_index_key_columns(ParseContext* pc, TableDef* t, const IndexDef* ix, int data, int range) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  for (int k = 0; k < ix->column_count; ++k) {
    const int c = ix->columns[k];
    if (c < 0 || c == t->ipk_column) {
      emit(pc, OP_Rowid, data, range + k);
    } else {
      expr_code_get_column_of_table(pc, t, data, c, range + k);
      // Index keys keep reals as the row held them.
      (void)program_delete_last(prog, OP_RealAffinity);
    }
  }
}

void dml_index_deletes(ParseContext* pc, TableDef* t, int data, const int* which) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  int i = 0;
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next, ++i) {
    if (which != nullptr && which[i] == 0) continue;
    // A table without rowid loses its primary-key entry with the row.
    if (!table_has_rowid(t) && ix->kind == INDEX_KIND_PRIMARY_KEY) continue;
    const int n = ix->column_count;
    const int range = reg_get_temp_range(pc, n);
    const int skip = emit_label(pc);
    if (ix->partial_where != nullptr) {
      // Only rows inside a partial index have entries in it.
      pc->partial_index_cursor = data;
      expr_if_false(pc, ix->partial_where, skip, JUMP_IF_NULL);
      pc->partial_index_cursor = 0;
    }
    dml_index_key_columns(pc, t, ix, data, range);
    // Every later use of an index cursor seeks it first.
    const int del = emit(pc, OP_IdxDelete, data + 1 + i, range,
                         ix->unique_not_null ? ix->key_column_count : n);
    program_change_p5(prog, del, VM_DELETE_NO_REPOSITION);
    place_label(pc, skip);
    reg_release_temp_range(pc, range, n);
  }
  cache_clear(pc);
}

void dml_row_delete(ParseContext* pc, TableDef* t, int data, int rowid_reg, bool count,
                    bool positioned) {
  const int end = emit_label(pc);
  if (!positioned) dml_locate_row(pc, t, data, rowid_reg, end);
  dml_index_deletes(pc, t, data, nullptr);
  // The row loops and the conflict checks locate the table cursor's row
  // (or insert through a seek) before they use it again.
  const int del = count ? emit4(pc, OP_Delete, data, 0x01, 0, t->name, 0) : emit(pc, OP_Delete, data);
  if (Program* prog = codegen_program(pc)) program_change_p5(prog, del, VM_DELETE_NO_REPOSITION);
  cache_clear(pc);
  place_label(pc, end);
}

int dml_counter_begin(ParseContext* pc) {
  Statement* stmt = codegen_statement(pc);
  if (stmt == nullptr || pc->nested != 0) return 0;
  stmt->flags |= STMT_COUNT_CHANGES;
  if (!(pc->connection->flags & DBF_COUNT_CHANGES) || pc->trigger_table != nullptr) return 0;
  const int counter = reg_alloc(pc);
  emit(pc, OP_Integer, 0, counter);
  return counter;
}

void dml_counter_end(ParseContext* pc, int counter, const char* name) {
  if (counter == 0) return;
  emit(pc, OP_ResultRow, counter, 1);
  Statement* stmt = pc->program;
  Connection* conn = pc->connection;
  if (stmt == nullptr || stmt->column_names != nullptr || pc->explain != 0) return;
  VmValue* cells = static_cast<VmValue*>(conn_alloc_zero(conn, 2 * sizeof(VmValue)));
  if (cells == nullptr) return;
  for (int i = 0; i < 2; ++i) value_init(&cells[i], conn);
  stmt->column_names = cells;
  stmt->column_count = 1;
  pc->column_names_set = 1;
  (void)value_set_text(&cells[0], name, -1, ENC_UTF8, VALUE_TRANSIENT);
}
