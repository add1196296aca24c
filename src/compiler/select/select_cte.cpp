// Recursive common table expressions, run through a queue.
//
//   initial arms            -> queue
//   loop: Rewind queue      -> end when empty
//         the first row moves into "current" (a pseudo-table on one
//         register that the recursive arm's FROM item reads) and leaves
//         the queue
//         OFFSET; the row goes to the destination; LIMIT
//         recursive arm (reading current) -> queue
//
// Without ORDER BY the queue is an ephemeral table in arrival order (a
// breadth-first walk); with one it is an ephemeral index keyed by (ORDER
// BY values, sequence number, row record), so the smallest row comes
// out first.  UNION also keeps every row ever queued in a distinct index
// and queues none twice.  The queue holds only the rows still to be
// visited, so a long recursion runs in bounded memory when the rows go
// to a streaming destination.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/select/select_internal.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "vm/key_desc.h"
#include "vm/program.h"

namespace {

int result_count(const SelectNode* s) {
  while (s->prior != nullptr) s = s->prior;
  return s->result != nullptr ? s->result->count : 0;
}

// The collation of result column c (0-based): that of the leftmost arm
// whose result expression has one.
CollationDef* column_collation(ParseContext* pc, SelectNode* s, int c) {
  SelectNode* arms[64];
  int n = 0;
  for (SelectNode* p = s; p != nullptr && n < 64; p = p->prior) arms[n++] = p;
  for (int i = n - 1; i >= 0; --i) {
    ExprItems* r = arms[i]->result;
    if (r == nullptr || c >= r->count) continue;
    CollationDef* coll = expr_collation(pc, r->items[c].expr);
    if (coll != nullptr) return coll;
  }
  return nullptr;
}

KeyDesc* row_key_desc(ParseContext* pc, SelectNode* s, int count) {
  KeyDesc* kd = key_desc_new(pc->connection, count, 0);
  if (kd == nullptr) {
    pc->connection->out_of_memory = 1;
    return nullptr;
  }
  for (int c = 0; c < count; ++c) kd->collations[c] = column_collation(pc, s, c);
  return kd;
}

// The queue index: one field per ORDER BY term (the term's COLLATE or
// the column's collation, the term's direction), the sequence number and
// the row record.
KeyDesc* queue_key_desc(ParseContext* pc, SelectNode* s, ExprItems* order_by) {
  const int n = order_by->count;
  KeyDesc* kd = key_desc_new(pc->connection, n, 2);
  if (kd == nullptr) {
    pc->connection->out_of_memory = 1;
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    const ExprItem* term = &order_by->items[i];
    const int k = term->u.x.order_by_column;
    if (term->expr != nullptr && term->expr->kind == TK_COLLATE) {
      kd->collations[i] = expr_collation(pc, term->expr);
    } else if (k > 0) {
      kd->collations[i] = column_collation(pc, s, k - 1);
    }
    kd->sort_orders[i] = term->sort_order;
  }
  return kd;
}

FromItem* recursive_item(SelectNode* s) {
  for (int i = 0; s->from != nullptr && i < s->from->count; ++i) {
    if (s->from->items[i].recursive) return &s->from->items[i];
  }
  return nullptr;
}

}  // namespace

void select_dispose_queued(ParseContext* pc, const SelectTarget* target, int base, int count) {
  const int skip = emit_label(pc);
  if (target->kind == SELECT_DEST_DISTINCT_FIFO || target->kind == SELECT_DEST_DISTINCT_QUEUE) {
    const int found = emit(pc, OP_Found, target->param2, skip, base);
    program_change_p4(codegen_program(pc), found, nullptr, ARG4_INT32, count);
    const int rec = reg_get_temp(pc);
    emit(pc, OP_MakeRecord, base, count, rec);
    emit(pc, OP_IdxInsert, target->param2, rec);
    reg_release_temp(pc, rec);
  }
  if (target->kind == SELECT_DEST_FIFO || target->kind == SELECT_DEST_DISTINCT_FIFO) {
    select_append_row(pc, target->param, base, count);
  } else {
    ExprItems* order_by = target->order_by;
    const int n = order_by->count;
    const int key = reg_get_temp_range(pc, n + 2);
    for (int i = 0; i < n; ++i) {
      const int k = order_by->items[i].u.x.order_by_column;
      emit(pc, OP_SCopy, base + (k > 0 ? k - 1 : 0), key + i);
    }
    emit(pc, OP_Sequence, target->param, key + n);
    emit(pc, OP_MakeRecord, base, count, key + n + 1);
    const int rec = reg_get_temp(pc);
    emit(pc, OP_MakeRecord, key, n + 2, rec);
    emit(pc, OP_IdxInsert, target->param, rec);
    reg_release_temp(pc, rec);
    reg_release_temp_range(pc, key, n + 2);
  }
  place_label(pc, skip);
}

void select_compile_recursive(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  FromItem* current_item = recursive_item(s);
  if (current_item == nullptr) return;
  const int count = result_count(s);
  const int current = current_item->cursor;
  const int current_reg = reg_alloc(pc);
  // The compound's ORDER BY, LIMIT and OFFSET (on its rightmost arm)
  // order the queue and count the output; the recursive arm runs
  // without them.
  ExprItems* order_by = s->order_by != nullptr && s->order_by->count > 0 ? s->order_by : nullptr;
  ExprNode* limit_expr = s->limit;
  ExprNode* offset_expr = s->offset;
  ExprItems* saved_order_by = s->order_by;
  const int end = emit_label(pc);
  int limit = 0;
  int offset = 0;
  select_code_limit(pc, s, end, &limit, &offset);
  s->order_by = nullptr;
  s->limit = nullptr;
  s->offset = nullptr;

  const bool distinct = s->op == TK_UNION;
  const int queue = pc->cursor_count++;
  const int seen = distinct ? pc->cursor_count++ : 0;
  SelectTarget into{};
  into.param = queue;
  into.param2 = seen;
  into.order_by = order_by;
  if (order_by != nullptr) {
    KeyDesc* kd = queue_key_desc(pc, s, order_by);
    if (kd != nullptr) emit4(pc, OP_OpenEphemeral, queue, order_by->count + 2, 0, kd, ARG4_KEYDESC);
    into.kind = distinct ? SELECT_DEST_DISTINCT_QUEUE : SELECT_DEST_QUEUE;
  } else {
    emit(pc, OP_OpenEphemeral, queue, count);
    into.kind = distinct ? SELECT_DEST_DISTINCT_FIFO : SELECT_DEST_FIFO;
  }
  if (distinct) {
    KeyDesc* kd = row_key_desc(pc, s, count);
    if (kd != nullptr) emit4(pc, OP_OpenEphemeral, seen, count, 0, kd, ARG4_KEYDESC);
  }

  // The initial rows.
  SelectNode* initial = s->prior;
  if (initial->prior != nullptr) {
    select_compile_compound(pc, initial, &into);
  } else {
    select_compile_arm(pc, initial, &into);
  }

  // The walk.
  cache_clear(pc);
  const int top = current_address(pc);
  emit(pc, OP_Rewind, queue, end);
  emit(pc, OP_OpenPseudo, current, current_reg, count);
  if (order_by != nullptr) {
    emit(pc, OP_Column, queue, order_by->count + 1, current_reg);
  } else {
    emit(pc, OP_RowData, queue, current_reg);
  }
  emit(pc, OP_Delete, queue);
  const int step = emit_label(pc);
  if (offset != 0) {
    const int past = emit(pc, OP_IfNeg, offset, 0, -1);
    emit(pc, OP_Goto, 0, step);
    program_change_p2(prog, past, current_address(pc));
  }
  const int out = reg_alloc_n(pc, count);
  for (int c = 0; c < count; ++c) emit(pc, OP_Column, current, c, out + c);
  select_dispose_row(pc, target, out, count, end);
  if (limit != 0) emit(pc, OP_IfZero, limit, end, -1);
  place_label(pc, step);
  cache_clear(pc);
  select_compile_arm(pc, s, &into);
  cache_clear(pc);
  emit(pc, OP_Goto, 0, top);
  place_label(pc, end);
  cache_clear(pc);
  s->order_by = saved_order_by;
  s->limit = limit_expr;
  s->offset = offset_expr;
}
