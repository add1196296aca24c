// A simple select over tables: the planner's loops over the FROM items
// (inner and cross joins), WHERE, DISTINCT, ORDER BY, LIMIT and OFFSET,
// and the rows handed to the caller, to a register, to an IN set or to
// an EXISTS flag.
//
// Register layout of the inner loop: with sorting, the ORDER BY values
// (and, for a sort index, a sequence number), then the result columns,
// in one block (the sort record); without, the result columns alone.
//
// Without a LIMIT the rows to be sorted go to the external sorter, whose
// merge keeps equal keys in arrival order; the sorted records are read
// back through a pseudo-table.  With a LIMIT they go into an ephemeral
// index keyed by (ORDER BY values, sequence number) that never holds more
// than LIMIT + OFFSET rows: once full, each insert drops the last entry.
// OFFSET and LIMIT are then counted when the rows are read back.  When
// the planner's loops deliver the whole order, no sort is made.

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

// The key description of a sort: one field per ORDER BY term (its
// collation and direction), then `extra` fields (the sequence number of
// a sort index, and the row).  Owned by the caller; null on out of memory.
KeyDesc* order_key_desc(ParseContext* pc, ExprItems* order_by, int extra) {
  Connection* conn = pc->connection;
  const int n = order_by->count;
  KeyDesc* kd = key_desc_new(conn, n, extra);
  if (kd == nullptr) {
    conn->out_of_memory = 1;
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    kd->collations[i] = expr_collation(pc, order_by->items[i].expr);
    kd->sort_orders[i] = order_by->items[i].sort_order;
  }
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

int code_sort_capacity(ParseContext* pc, int limit, int offset) {
  const int keep = reg_alloc(pc);
  emit(pc, OP_Integer, -1, keep);
  const int bounded = emit(pc, OP_IfPos, limit, 0);
  const int past = emit_label(pc);
  emit(pc, OP_Goto, 0, past);
  program_change_p2(codegen_program(pc), bounded, current_address(pc));
  if (offset != 0) {
    emit(pc, OP_Add, limit, offset, keep);
  } else {
    emit(pc, OP_Copy, limit, keep);
  }
  place_label(pc, past);
  return keep;
}

void code_sort_insert(ParseContext* pc, int sort_cursor, int rec, int keep) {
  emit(pc, OP_IdxInsert, sort_cursor, rec);
  const int full = emit_label(pc);
  const int done = emit_label(pc);
  emit(pc, OP_IfZero, keep, full, 0);
  emit(pc, OP_AddImm, keep, -1);
  emit(pc, OP_Goto, 0, done);
  place_label(pc, full);
  emit(pc, OP_Last, sort_cursor, done);
  emit(pc, OP_Delete, sort_cursor);
  place_label(pc, done);
}

bool select_from_supported(const SelectNode* s) {
  const FromList* from = s->from;
  for (int i = 0; i < from->count; ++i) {
    const FromItem* item = &from->items[i];
    // A view whose columns are not known yet would expand to no columns.
    if (item->table != nullptr && item->table->select != nullptr && item->table->column_count <= 0) {
      return false;
    }
    if (item->join_type & JT_RIGHT) return false;
    if (item->table != nullptr && (item->table->flags & TF_VIRTUAL)) return false;
  }
  return true;
}

void select_append_row(ParseContext* pc, int cursor, int base, int count) {
  const int rec = reg_get_temp(pc);
  const int rowid = reg_get_temp(pc);
  emit(pc, OP_MakeRecord, base, count, rec);
  emit(pc, OP_NewRowid, cursor, rowid);
  const int insert = emit(pc, OP_Insert, cursor, rec, rowid);
  program_change_p5(codegen_program(pc), insert, 0x08);
  reg_release_temp(pc, rowid);
  reg_release_temp(pc, rec);
}

void select_dispose_row(ParseContext* pc, const SelectTarget* target, int base, int count, int done) {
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
    case SELECT_DEST_UNION: {
      const int rec = reg_get_temp(pc);
      emit(pc, OP_MakeRecord, base, count, rec);
      emit(pc, OP_IdxInsert, target->param, rec);
      reg_release_temp(pc, rec);
      break;
    }
    case SELECT_DEST_TABLE:
      select_append_row(pc, target->param, base, count);
      break;
    case SELECT_DEST_EXCEPT:
      emit(pc, OP_IdxDelete, target->param, base, count);
      break;
    case SELECT_DEST_COROUTINE:
      if (target->param2 != 0) {
        emit(pc, OP_MakeRecord, base, count, target->param2);
      } else if (count > 0 && base != target->first) {
        emit(pc, OP_Copy, base, target->first, count - 1);
      }
      emit(pc, OP_Yield, target->param);
      break;
    case SELECT_DEST_FIFO:
    case SELECT_DEST_DISTINCT_FIFO:
    case SELECT_DEST_QUEUE:
    case SELECT_DEST_DISTINCT_QUEUE:
      select_dispose_queued(pc, target, base, count);
      break;
    case SELECT_DEST_INTERSECT: {
      const int skip = emit_label(pc);
      const int probe = emit(pc, OP_NotFound, target->param, skip, base);
      program_change_p4(codegen_program(pc), probe, nullptr, ARG4_INT32, count);
      const int rec = reg_get_temp(pc);
      emit(pc, OP_MakeRecord, base, count, rec);
      emit(pc, OP_IdxInsert, target->param2, rec);
      reg_release_temp(pc, rec);
      place_label(pc, skip);
      break;
    }
    default:
      break;
  }
}

// Bit of Connection::optimisations_off that stores every FROM subquery.
constexpr uint16_t kNoCoroutines = 0x0100;

bool select_materialize_from(ParseContext* pc, SelectNode* s) {
  FromList* from = s->from;
  for (int i = 0; from != nullptr && i < from->count; ++i) {
    FromItem* item = &from->items[i];
    SelectNode* sub = item->select;
    if (sub == nullptr) continue;
    if (from->count == 1 && (pc->connection->optimisations_off & kNoCoroutines) == 0 &&
        !select_reads_rowid(s, item->cursor)) {
      // The only FROM item is read once per run: it streams from a
      // co-routine instead of being stored first.
      if (!select_from_coroutine(pc, item)) return false;
      continue;
    }
    // Filled each time the select runs: a subquery that reads columns of
    // an enclosing query (it cannot read its FROM siblings) is filled
    // afresh for each of their rows, OpenEphemeral emptying the table.
    const int count = sub->result != nullptr ? sub->result->count : 0;
    // One that does not is filled once per run of the statement, however
    // often the select itself runs (the loops leave the table open).
    const int once = item->correlated ? -1 : code_once(pc);
    emit(pc, OP_OpenEphemeral, item->cursor, count);
    item->select_id = static_cast<uint8_t>(pc->next_select_id);
    SelectTarget target{};
    target.kind = SELECT_DEST_TABLE;
    target.param = item->cursor;
    // Registers of the subquery's code must not be taken for the outer
    // query's temporaries.
    if (sub->prior != nullptr) {
      select_compile_compound(pc, sub, &target);
    } else {
      select_compile_arm(pc, sub, &target);
    }
    if (once >= 0) program_change_p2(codegen_program(pc), once, current_address(pc));
    cache_clear(pc);
    if (pc->error_count > 0 || pc->pending_kind != nullptr) return false;
  }
  return true;
}

void select_compile_from(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  const int saved_select_id = pc->select_id;
  pc->select_id = pc->next_select_id++;
  if (!select_materialize_from(pc, s)) {
    pc->select_id = saved_select_id;
    return;
  }
  const int count = s->result != nullptr ? s->result->count : 0;
  // An EXISTS flag does not depend on the order or the number of rows.
  const bool keeps_rows = target->kind != SELECT_DEST_EXISTS;
  const bool distinct = (s->flags & SF_DISTINCT) != 0 && keeps_rows &&
                        target->kind != SELECT_DEST_MEMORY;
  ExprItems* order_by = keeps_rows ? s->order_by : nullptr;
  if (order_by != nullptr && order_by->count == 0) order_by = nullptr;
  const int n_order = order_by != nullptr ? order_by->count : 0;
  const int end = emit_label(pc);
  int limit = 0;
  int offset = 0;
  select_code_limit(pc, s, end, &limit, &offset);
  // Without a LIMIT the external sorter (stable: no sequence number);
  // with one, a sort index trimmed to LIMIT + OFFSET rows.
  const bool external = order_by != nullptr && limit == 0;
  int sort_cursor = -1;
  int sort_open = -1;
  int keep = 0;  // rows the sort index may still take before trimming
  if (order_by != nullptr) {
    sort_cursor = pc->cursor_count++;
    KeyDesc* kd = order_key_desc(pc, order_by, external ? count : 1 + count);
    if (kd == nullptr) return;
    sort_open = emit4(pc, external ? OP_SorterOpen : OP_OpenEphemeral, sort_cursor,
                      n_order + (external ? 0 : 1) + count, 0, kd, ARG4_KEYDESC);
    if (!external) keep = code_sort_capacity(pc, limit, offset);
  }
  int distinct_cursor = -1;
  int distinct_open = -1;
  if (distinct) {
    distinct_cursor = pc->cursor_count++;
    KeyDesc* kd = result_key_desc(pc, s->result);
    if (kd == nullptr) return;
    distinct_open = emit4(pc, OP_OpenEphemeral, distinct_cursor, count, 0, kd, ARG4_KEYDESC);
    program_change_p5(prog, distinct_open, 0x08);
  }
  PlanInfo* plan = plan_begin(pc, s->from, s->where, order_by, s->result,
                              distinct ? PLAN_WANT_DISTINCT : 0, 0);
  if (plan == nullptr) return;
  bool dedupe = distinct;
  if (distinct && plan_distinct(plan) == PLAN_DISTINCT_UNIQUE) {
    program_change_to_noop(prog, distinct_open);
    dedupe = false;
  }
  const bool sorting = order_by != nullptr && plan_ordered_terms(plan) < n_order;
  if (order_by != nullptr && !sorting) program_change_to_noop(prog, sort_open);
  const int next = plan_continue_label(plan);
  const int done = plan_break_label(plan);
  if (!dedupe && !sorting) code_offset(pc, offset, next);
  // With sorting the row follows the sort key in one register block.
  const int prefix = sorting ? n_order + (external ? 0 : 1) : 0;
  const int key = reg_alloc_n(pc, prefix + count);
  const int base = key + prefix;
  if (keeps_rows) {
    const int flags = target->kind == SELECT_DEST_OUTPUT || sorting
                          ? CODE_LIST_COPY | CODE_LIST_FACTOR
                          : CODE_LIST_FACTOR;
    (void)expr_code_list(pc, s->result, base, flags);
  }
  if (dedupe) {
    const int found = emit(pc, OP_Found, distinct_cursor, next, base);
    program_change_p4(prog, found, nullptr, ARG4_INT32, count);
    const int rec = reg_alloc(pc);
    emit(pc, OP_MakeRecord, base, count, rec);
    emit(pc, OP_IdxInsert, distinct_cursor, rec);
    if (!sorting) code_offset(pc, offset, next);
  }
  if (sorting) {
    (void)expr_code_list(pc, order_by, key, CODE_LIST_COPY);
    if (!external) emit(pc, OP_Sequence, sort_cursor, key + n_order);
    const int rec = reg_get_temp(pc);
    emit(pc, OP_MakeRecord, key, prefix + count, rec);
    if (external) {
      emit(pc, OP_SorterInsert, sort_cursor, rec);
    } else {
      code_sort_insert(pc, sort_cursor, rec, keep);
    }
    reg_release_temp(pc, rec);
  } else {
    select_dispose_row(pc, target, base, count, done);
    if (limit != 0) emit(pc, OP_IfZero, limit, done, -1);
  }
  plan_end(plan);
  if (dedupe && pc->explain == 2) {
    emit4(pc, OP_Explain, pc->select_id, 0, 0, "USE TEMP B-TREE FOR DISTINCT", 0);
  }
  if (sorting) {
    // The sort tail: the rows in key order, with OFFSET and LIMIT.
    if (pc->explain == 2) emit4(pc, OP_Explain, pc->select_id, 0, 0, "USE TEMP B-TREE FOR ORDER BY", 0);
    const int out = reg_alloc_n(pc, count);
    const int step = emit_label(pc);
    int source = sort_cursor;
    int data = 0;
    if (external) {
      source = pc->cursor_count++;
      data = reg_alloc(pc);
      emit(pc, OP_OpenPseudo, source, data, prefix + count);
      emit(pc, OP_SorterSort, sort_cursor, end);
    } else {
      emit(pc, OP_Sort, sort_cursor, end);
    }
    const int top = current_address(pc);
    cache_clear(pc);
    code_offset(pc, offset, step);
    if (external) emit(pc, OP_SorterData, sort_cursor, data, source);
    for (int i = 0; i < count; ++i) emit(pc, OP_Column, source, prefix + i, out + i);
    select_dispose_row(pc, target, out, count, end);
    if (limit != 0) emit(pc, OP_IfZero, limit, end, -1);
    place_label(pc, step);
    emit(pc, external ? OP_SorterNext : OP_Next, sort_cursor, top);
  }
  place_label(pc, end);
  pc->select_id = saved_select_id;
}
