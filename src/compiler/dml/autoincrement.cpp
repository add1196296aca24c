// AUTOINCREMENT bookkeeping: the largest rowid a table has ever held is
// kept in the vexlor_sequence table (name, seq), so that new rowids are
// never reused even after the largest row is deleted.
//
// Registers: M-1 the table name, M the largest rowid seen, M+1 the
// rowid of the table's row in vexlor_sequence (NULL until it exists).

#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/schema/schema.h"
#include "vm/program.h"

int dml_autoinc_begin(ParseContext* pc, TableDef* t, int database) {
  if (!(t->flags & TF_AUTOINCREMENT) || t->schema == nullptr) return 0;
  const TableDef* seq = t->schema->sequence_table;
  if (seq == nullptr) return 0;
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return 0;
  const int first = reg_alloc_n(pc, 3);
  const int m = first + 1;
  const int cur = pc->cursor_count++;
  dml_begin_write(pc, database, false);
  program_add_op4_int(prog, OP_OpenRead, cur, seq->root_page, database, 2);
  emit(pc, OP_Null, 0, m, m + 1);
  emit4(pc, OP_String8, 0, m - 1, 0, t->name, 0);
  const int not_found = emit_label(pc);
  const int end = emit_label(pc);
  emit(pc, OP_Rewind, cur, not_found);
  const int loop = current_address(pc);
  const int next = emit_label(pc);
  emit(pc, OP_Column, cur, 0, m);
  const int ne = emit(pc, OP_Ne, m - 1, next, m);
  program_change_p5(prog, ne, 0x10);
  emit(pc, OP_Rowid, cur, m + 1);
  emit(pc, OP_Column, cur, 1, m);
  emit(pc, OP_Goto, 0, end);
  place_label(pc, next);
  emit(pc, OP_Next, cur, loop);
  place_label(pc, not_found);
  emit(pc, OP_Integer, 0, m);
  place_label(pc, end);
  emit(pc, OP_Close, cur);
  return m;
}

void dml_autoinc_end(ParseContext* pc, TableDef* t, int database, int m) {
  const TableDef* seq = t->schema != nullptr ? t->schema->sequence_table : nullptr;
  Program* prog = codegen_program(pc);
  if (seq == nullptr || prog == nullptr) return;
  const int cur = pc->cursor_count++;
  program_add_op4_int(prog, OP_OpenWrite, cur, seq->root_page, database, 2);
  const int have = emit(pc, OP_NotNull, m + 1);
  emit(pc, OP_NewRowid, cur, m + 1);
  program_change_p2(prog, have, current_address(pc));
  const int rec = reg_alloc(pc);
  emit(pc, OP_MakeRecord, m - 1, 2, rec);
  const int ins = emit(pc, OP_Insert, cur, rec, m + 1);
  program_change_p5(prog, ins, 0x08);
  emit(pc, OP_Close, cur);
}
