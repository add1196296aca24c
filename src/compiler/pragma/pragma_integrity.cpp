// PRAGMA integrity_check and quick_check.
//
// For each database the structural check of the B-tree layer runs over
// the root pages of all its trees (the IntegrityCk instruction).  Unless
// in quick mode, every table with indexes is then scanned: NOT NULL
// columns must hold values, every row must have its entry in each index,
// unique indexes must not hold two equal keys, and each index must have
// as many entries as rows were counted for it.
//
// Registers: r1 the remaining error budget, r2.. the root pages (then the
// report), r3 and r4 message texts, r7 the row counter, r8 + j the entry
// counter of index j.  One result column, "integrity_check"; the single
// row "ok" when nothing was found.
#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/pragma/pragma_internal.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "vm/key_desc.h"
#include "vm/program.h"

namespace {

constexpr int R_BUDGET = 1;
constexpr int R_REPORT = 2;
constexpr int R_TEXT = 3;
constexpr int R_TEXT2 = 4;
constexpr int R_ROW = 7;
constexpr int R_COUNTERS = 8;

void need_registers(ParseContext* pc, int n) {
  if (pc->register_count < n) pc->register_count = n;
}

// Stops the run quietly when the error budget is used up.
void halt_if_budget_spent(ParseContext* pc) {
  const int jump = emit(pc, OP_IfPos, R_BUDGET);
  emit(pc, OP_Halt);
  program_change_p2(codegen_program(pc), jump, current_address(pc));
}

void text(ParseContext* pc, const char* z, int reg) { emit4(pc, OP_String8, 0, reg, 0, z, 0); }

// The primary-key index of a table without rowid: the table itself.
const IndexDef* own_key_index(const TableDef* t) {
  if (table_has_rowid(t)) return nullptr;
  for (const IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
    if (ix->kind == INDEX_KIND_PRIMARY_KEY) return ix;
  }
  return nullptr;
}

// The structural check of one database's trees; one row with the report
// when it found anything.
void check_trees(ParseContext* pc, int db, const SchemaDef* schema) {
  Connection* conn = pc->connection;
  int n = 0;
  for (HashElem* e = hash_first(&schema->tables); e != nullptr; e = e->next) {
    const auto* t = static_cast<const TableDef*>(e->data);
    if (t->select != nullptr || table_is_virtual(t)) continue;
    if (table_has_rowid(t)) emit(pc, OP_Integer, t->root_page, R_REPORT + n++);
    for (const IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
      emit(pc, OP_Integer, ix->root_page, R_REPORT + n++);
    }
  }
  need_registers(pc, n + 8);
  const int check = emit(pc, OP_IntegrityCk, R_REPORT, n, R_BUDGET);
  program_change_p5(codegen_program(pc), check, uint8_t(db));
  const int clean = emit(pc, OP_IsNull, R_REPORT);
  char* banner = fmt_conn(conn, "*** in database %s ***\n", conn->databases[db].name);
  if (banner == nullptr) return;
  emit4(pc, OP_String8, 0, R_TEXT, 0, banner, ARG4_OWNED_TEXT);
  emit(pc, OP_Move, R_REPORT, R_TEXT2, 1);
  emit(pc, OP_Concat, R_TEXT2, R_TEXT, R_REPORT);
  emit(pc, OP_ResultRow, R_REPORT, 1);
  program_change_p2(codegen_program(pc), clean, current_address(pc));
}

// The row checks of one table with indexes, read through cursor 1 (the
// table, or for a table without rowid its primary-key tree) and 2.. (its
// indexes, in list order; the primary-key tree's own slot stays unused).
void check_rows(ParseContext* pc, int db, TableDef* t) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  const int n_index = dml_index_count(t);
  const IndexDef* skip_ix = own_key_index(t);
  need_registers(pc, R_COUNTERS + n_index);
  if (pc->cursor_count < 2 + n_index) pc->cursor_count = 2 + n_index;
  const int data = 1;

  halt_if_budget_spent(pc);
  cache_clear(pc);
  if (skip_ix == nullptr) {
    program_add_op4_int(prog, OP_OpenRead, data, t->root_page, db, t->column_count);
  }
  int j = 0;
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next, ++j) {
    KeyDesc* kd = key_desc_of_index(pc, ix);
    if (kd == nullptr) return;
    // The rows of a table without rowid are its primary-key tree.
    emit4(pc, OP_OpenRead, ix == skip_ix ? data : data + 1 + j, ix->root_page, db, kd,
          ARG4_KEYDESC);
  }
  emit(pc, OP_Integer, 0, R_ROW);
  for (j = 0; j < n_index; ++j) emit(pc, OP_Integer, 0, R_COUNTERS + j);
  const int rewind = emit(pc, OP_Rewind, data);
  const int loop = current_address(pc);
  emit(pc, OP_AddImm, R_ROW, 1);

  for (int c = 0; c < t->column_count; ++c) {
    if (t->columns[c].not_null == 0 || c == t->ipk_column) continue;
    const int reg = expr_code_get_column(pc, t, c, data, R_TEXT, 0x80);
    const int past = emit(pc, OP_NotNull, reg);
    emit(pc, OP_AddImm, R_BUDGET, -1);
    char* msg = fmt_conn(pc->connection, "NULL value in %s.%s", t->name, t->columns[c].name);
    if (msg == nullptr) return;
    emit4(pc, OP_String8, 0, R_TEXT, 0, msg, ARG4_OWNED_TEXT);
    emit(pc, OP_ResultRow, R_TEXT, 1);
    halt_if_budget_spent(pc);
    program_change_p2(prog, past, current_address(pc));
  }

  j = 0;
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next, ++j) {
    if (ix == skip_ix) continue;
    const int n = ix->column_count;
    const int key = reg_get_temp_range(pc, n);
    const int skip = emit_label(pc);
    if (ix->partial_where != nullptr) {
      pc->partial_index_cursor = data;
      expr_if_false(pc, ix->partial_where, skip, JUMP_IF_NULL);
      pc->partial_index_cursor = 0;
    }
    dml_index_key_columns(pc, t, ix, data, key);
    emit(pc, OP_AddImm, R_COUNTERS + j, 1);
    const int found = program_add_op4_int(prog, OP_Found, data + 1 + j, 0, key, n);
    // Missing entry: "row N missing from index I".
    emit(pc, OP_AddImm, R_BUDGET, -1);
    text(pc, "row ", R_TEXT);
    emit(pc, OP_Concat, R_ROW, R_TEXT, R_TEXT);
    text(pc, " missing from index ", R_TEXT2);
    emit(pc, OP_Concat, R_TEXT2, R_TEXT, R_TEXT);
    const int tail = current_address(pc);
    text(pc, ix->name, R_TEXT2);
    emit(pc, OP_Concat, R_TEXT2, R_TEXT, R_TEXT);
    emit(pc, OP_ResultRow, R_TEXT, 1);
    const int go_on = emit(pc, OP_IfPos, R_BUDGET);
    emit(pc, OP_Halt);
    program_change_p2(prog, found, current_address(pc));
    if (ix->conflict != 0) {
      // The entry after the row's own must differ in its key columns,
      // unless a key column is NULL (NULLs never collide).
      const int ok = emit_label(pc);
      for (int k = 0; k < ix->key_column_count; ++k) {
        const int c = ix->columns[k];
        if (c >= 0 && t->columns[c].not_null == 0) emit(pc, OP_IsNull, key + k, ok);
      }
      const int next = emit(pc, OP_Next, data + 1 + j);
      emit(pc, OP_Goto, 0, ok);
      program_change_p2(prog, next, current_address(pc));
      program_add_op4_int(prog, OP_IdxGT, data + 1 + j, ok, key, ix->key_column_count);
      emit(pc, OP_AddImm, R_BUDGET, -1);
      text(pc, "non-unique entry in index ", R_TEXT);
      emit(pc, OP_Goto, 0, tail);
      place_label(pc, ok);
    }
    program_change_p2(prog, go_on, current_address(pc));
    place_label(pc, skip);
    reg_release_temp_range(pc, key, n);
    cache_clear(pc);
  }
  emit(pc, OP_Next, data, loop);
  program_change_p2(prog, rewind, current_address(pc));

  text(pc, "wrong # of entries in index ", R_REPORT);
  j = 0;
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next, ++j) {
    if (ix == skip_ix) continue;
    halt_if_budget_spent(pc);
    emit(pc, OP_Count, data + 1 + j, R_TEXT);
    const int same = emit(pc, OP_Eq, R_COUNTERS + j, 0, R_TEXT);
    program_change_p5(prog, same, 0x90);
    emit(pc, OP_AddImm, R_BUDGET, -1);
    text(pc, ix->name, R_TEXT);
    emit(pc, OP_Concat, R_TEXT, R_REPORT, R_ROW);
    emit(pc, OP_ResultRow, R_ROW, 1);
    program_change_p2(prog, same, current_address(pc));
  }
}

}  // namespace

void pragma_integrity(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  const bool quick = (call->name[0] | 0x20) == 'q';
  int32_t budget = 0;
  if (call->value == nullptr || !pragma_int32(call->value, &budget) || budget < 1) budget = 100;
  pragma_set_columns(pc, "integrity_check");
  need_registers(pc, 6);
  emit(pc, OP_Integer, budget, R_BUDGET);
  for (int db = 0; db < conn->database_count; ++db) {
    if (call->database_named && db != call->database) continue;
    const SchemaDef* schema = conn->databases[db].schema;
    if (conn->databases[db].tree == nullptr || schema == nullptr) continue;
    schema_verify(pc, db);
    halt_if_budget_spent(pc);
    check_trees(pc, db, schema);
    if (quick) continue;
    for (HashElem* e = hash_first(&schema->tables); e != nullptr; e = e->next) {
      auto* t = static_cast<TableDef*>(e->data);
      if (t->indexes == nullptr || t->select != nullptr || table_is_virtual(t)) continue;
      check_rows(pc, db, t);
    }
  }
  const int past = emit(pc, OP_IfNeg, R_BUDGET, 0, -budget);
  text(pc, "ok", R_TEXT);
  emit(pc, OP_ResultRow, R_TEXT, 1);
  program_change_p2(codegen_program(pc), past, current_address(pc));
}
