// A simple select over tables: the planner's loops over the FROM items
// (inner and cross joins), WHERE, DISTINCT, LIMIT and OFFSET, and the
// rows handed to the caller, to a register, to an IN set or to an
// EXISTS flag.
//
// Register layout of the inner loop: the result columns in `count`
// consecutive registers, then (for DISTINCT) one record register.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/select/select_internal.h"
#include "core/connection.h"
#include "planner/plan.h"
#include "vm/key_desc.h"
#include "vm/program.h"

namespace {

// The key description of a DISTINCT index over the result list: one
// field per column, with the column's collation.  Owned by the caller;
// null on out of memory.
KeyDesc* result_key_desc(ParseContext* pc, ExprItems* result) {
  Connection* conn = pc->connection;
  const int n = result != nullptr ? result->count : 0;
  KeyDesc* kd = key_desc_new(conn, n, 0);
  if (kd == nullptr) {
    conn->out_of_memory = 1;
    return nullptr;
  }
  for (int i = 0; i < n; ++i) kd->collations[i] = expr_collation(pc, result->items[i].expr);
  return kd;
}

// Skips the row while the OFFSET counter has not run out.
void code_offset(ParseContext* pc, int offset, int skip_to) {
  if (offset == 0) return;
  const int past = emit(pc, OP_IfNeg, offset, 0, -1);
  emit(pc, OP_Goto, 0, skip_to);
  program_change_p2(codegen_program(pc), past, current_address(pc));
}

}  // namespace

bool select_from_supported(const SelectNode* s) {
  if (s->order_by != nullptr) return false;
  const FromList* from = s->from;
  for (int i = 0; i < from->count; ++i) {
    const FromItem* item = &from->items[i];
    if (item->select != nullptr) return false;
    if (item->join_type & (JT_LEFT | JT_RIGHT | JT_OUTER)) return false;
    if (item->table != nullptr && (item->table->flags & TF_VIRTUAL)) return false;
  }
  return true;
}

void select_compile_from(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  Connection* conn = pc->connection;
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  const int saved_select_id = pc->select_id;
  pc->select_id = pc->next_select_id++;
  const int count = s->result != nullptr ? s->result->count : 0;
  const bool kept_order = target->kind != SELECT_DEST_EXISTS;
  // DISTINCT only matters for destinations that keep every row.
  const bool distinct = (s->flags & SF_DISTINCT) != 0 && kept_order &&
                        target->kind != SELECT_DEST_MEMORY;
  const int end = emit_label(pc);
  int limit = 0;
  int offset = 0;
  select_code_limit(pc, s, end, &limit, &offset);
  int distinct_cursor = -1;
  int distinct_open = -1;
  if (distinct) {
    distinct_cursor = pc->cursor_count++;
    KeyDesc* kd = result_key_desc(pc, s->result);
    if (kd == nullptr) return;
    distinct_open = emit4(pc, OP_OpenEphemeral, distinct_cursor, count, 0, kd, ARG4_KEYDESC);
    program_change_p5(prog, distinct_open, 0x08);
  }
  PlanInfo* plan = plan_begin(pc, s->from, s->where, nullptr, s->result,
                              distinct ? PLAN_WANT_DISTINCT : 0, 0);
  if (plan == nullptr) return;
  bool dedupe = distinct;
  if (distinct && plan_distinct(plan) == PLAN_DISTINCT_UNIQUE) {
    program_change_to_noop(prog, distinct_open);
    dedupe = false;
  }
  const int next = plan_continue_label(plan);
  const int done = plan_break_label(plan);
  if (!dedupe) code_offset(pc, offset, next);
  const int base = reg_alloc_n(pc, count);
  if (target->kind != SELECT_DEST_EXISTS) {
    const int flags = target->kind == SELECT_DEST_OUTPUT ? CODE_LIST_COPY | CODE_LIST_FACTOR
                                                         : CODE_LIST_FACTOR;
    (void)expr_code_list(pc, s->result, base, flags);
  }
  if (dedupe) {
    const int found = emit(pc, OP_Found, distinct_cursor, next, base);
    program_change_p4(prog, found, nullptr, ARG4_INT32, count);
    const int rec = reg_alloc(pc);
    emit(pc, OP_MakeRecord, base, count, rec);
    emit(pc, OP_IdxInsert, distinct_cursor, rec);
    code_offset(pc, offset, next);
  }
  switch (target->kind) {
    case SELECT_DEST_OUTPUT:
      emit(pc, OP_ResultRow, base, count);
      cache_remove_range(pc, base, count);
      break;
    case SELECT_DEST_MEMORY:
      emit(pc, OP_Copy, base, target->param);
      emit(pc, OP_Goto, 0, done);
      break;
    case SELECT_DEST_EXISTS:
      emit(pc, OP_Integer, 1, target->param);
      emit(pc, OP_Goto, 0, done);
      break;
    case SELECT_DEST_SET: {
      const int rec = reg_get_temp(pc);
      const char aff[2] = {target->affinity != 0 ? target->affinity : 'A', 0};
      emit4(pc, OP_MakeRecord, base, 1, rec, aff, 0);
      emit(pc, OP_IdxInsert, target->param, rec);
      reg_release_temp(pc, rec);
      break;
    }
    default:
      break;
  }
  if (limit != 0) emit(pc, OP_IfZero, limit, done, -1);
  plan_end(plan);
  if (dedupe && pc->explain == 2) {
    emit4(pc, OP_Explain, pc->select_id, 0, 0, "USE TEMP B-TREE FOR DISTINCT", 0);
  }
  place_label(pc, end);
  (void)conn;
  pc->select_id = saved_select_id;
}
