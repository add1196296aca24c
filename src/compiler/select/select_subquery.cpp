// Selects compiled for another statement or for a FROM item: as a
// co-routine (rows handed over one at a time, nothing stored), or into a
// table (CREATE TABLE ... AS).
//
// Co-routine layout:
//     InitCoroutine R, after, body     R = address the next Yield resumes
//   body:
//     ... each row: (Copy into the row registers | MakeRecord) ; Yield R
//     EndCoroutine R                    back to the consumer's Yield p2
//   after:
// The consumer loops on `Yield R, done`.  Registers the body uses must
// keep their values across the consumer's code, so the temporary
// register pools are emptied once the body is coded.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/select/select.h"
#include "compiler/select/select_internal.h"
#include "core/connection.h"
#include "vm/program.h"

namespace {

int result_count(const SelectNode* s) {
  while (s->prior != nullptr) s = s->prior;
  return s->result != nullptr ? s->result->count : 0;
}

void compile_any(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  if (s->prior != nullptr) {
    select_compile_compound(pc, s, target);
  } else {
    select_compile_arm(pc, s, target);
  }
}

// The co-routine around `target` (whose kind and registers the caller
// set, param left to this function).  Returns the co-routine register.
int code_coroutine(ParseContext* pc, SelectNode* s, SelectTarget* target) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return 0;
  const int co = reg_alloc(pc);
  target->param = co;
  // The body resumes after the consumer's code: no register the cache
  // knows now is sure to hold its value then.
  cache_clear(pc);
  const int init = emit(pc, OP_InitCoroutine, co, 0, current_address(pc) + 1);
  compile_any(pc, s, target);
  emit(pc, OP_EndCoroutine, co);
  program_change_p2(prog, init, current_address(pc));
  cache_clear(pc);
  pc->temp_register_count = 0;
  pc->range_pool_size = 0;
  if (pc->error_count > 0 || pc->pending_kind != nullptr) return 0;
  return co;
}

}  // namespace

bool select_from_coroutine(ParseContext* pc, FromItem* item) {
  SelectNode* sub = item->select;
  const int count = result_count(sub);
  item->select_id = static_cast<uint8_t>(pc->next_select_id);
  const int record = reg_alloc(pc);
  SelectTarget target{};
  target.kind = SELECT_DEST_COROUTINE;
  target.param2 = record;
  const int co = code_coroutine(pc, sub, &target);
  if (co == 0) return false;
  item->return_register = co;
  item->result_register = record;
  item->via_coroutine = 1;
  // The loop reads the columns of each row from the record.
  emit(pc, OP_OpenPseudo, item->cursor, record, count);
  return true;
}

int select_compile_coroutine(ParseContext* pc, SelectNode* s, int* first, int count) {
  *first = reg_alloc_n(pc, count > 0 ? count : 1);
  SelectTarget target{};
  target.kind = SELECT_DEST_COROUTINE;
  target.first = *first;
  return code_coroutine(pc, s, &target);
}

void select_compile_into_table(ParseContext* pc, SelectNode* s, int cursor) {
  SelectTarget target{};
  target.kind = SELECT_DEST_TABLE;
  target.param = cursor;
  compile_any(pc, s, &target);
  cache_clear(pc);
}
