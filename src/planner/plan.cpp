// plan_begin and plan_end: WHERE analysis, candidate loops and the path
// solver (loop_gen.cpp, path_solver.cpp), then the cursor opens, the
// loop heads in the chosen order, and the loop tails.
//
// Terms used to position a cursor are not tested again; every other
// term is tested in the innermost loop where all the tables it uses are
// ready.
//
// Affinity and collation: a comparison can position an index cursor only
// when comparing through the index gives the same answer as the
// comparison itself, that is when the index column's collation is the
// comparison's and the comparison converts at most the value side, to
// the column's own affinity class (term_usable_on_index).

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "planner/plan_internal.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/value.h"

namespace {

constexpr int kMaxTables = 64;

int database_of(Connection* conn, const TableDef* t) {
  for (int i = 0; i < conn->database_count; ++i) {
    if (conn->databases[i].schema == t->schema) return i;
  }
  return 0;
}

int bit_length(uint64_t m) {
  int n = 0;
  while (m != 0) {
    ++n;
    m >>= 1;
  }
  return n;
}

IndexDef* level_index(const PlanLevel* lv) {
  return lv->auto_index != nullptr ? lv->auto_index : lv->loop.index;
}

bool index_only(const PlanInfo* plan, const PlanLevel* lv) {
  return (lv->loop.flags & LOOP_INDEX_ONLY) != 0 &&
         ((plan->flags & PLAN_FORCE_TABLE) == 0 || (lv->loop.flags & LOOP_AUTO_INDEX) != 0);
}

void open_cursors(PlanInfo* plan, PlanLevel* lv, FromItem* item) {
  ParseContext* pc = plan->pc;
  Connection* conn = pc->connection;
  TableDef* t = item->table;
  // A subquery or view is read from the ephemeral table its caller filled
  // (or the pseudo-table of its co-routine); the current row of a
  // recursive query from its pseudo-table.
  if (item->select != nullptr || item->recursive || t == nullptr) return;
  const int db = database_of(conn, t);
  schema_verify(pc, db);
  // An automatic index is built from the table.
  const bool read_table = (plan->flags & PLAN_OMIT_OPEN_CLOSE) == 0 &&
                          (!index_only(plan, lv) || (lv->loop.flags & LOOP_AUTO_INDEX) != 0);
  const bool row_tree = index_is_row_tree(t, lv->loop.index);
  if (read_table || row_tree) {
    if (table_has_rowid(t)) {
      int needed = t->column_count;
      if (t->column_count < 64 && (lv->columns_needed & (uint64_t{1} << 63)) == 0) {
        needed = bit_length(lv->columns_needed);
      }
      program_add_op4_int(codegen_program(pc), OP_OpenRead, lv->cursor, t->root_page, db, needed);
    } else {
      IndexDef* pk = t->indexes;
      while (pk != nullptr && pk->kind != INDEX_KIND_PRIMARY_KEY) pk = pk->next;
      KeyDesc* kd = pk != nullptr ? key_desc_of_index(pc, pk) : nullptr;
      if (kd != nullptr) emit4(pc, OP_OpenRead, lv->cursor, t->root_page, db, kd, ARG4_KEYDESC);
    }
  }
  if (row_tree) {
    // The primary key of a table without rowid is searched in place.
    lv->index_cursor = lv->cursor;
  } else if (lv->loop.index != nullptr) {
    lv->index_cursor = pc->cursor_count++;
    KeyDesc* kd = key_desc_of_index(pc, lv->loop.index);
    if (kd != nullptr) {
      emit4(pc, OP_OpenRead, lv->index_cursor, lv->loop.index->root_page, db, kd, ARG4_KEYDESC);
    }
  }
}

// A term that positioned column `column` of the loop of lv is answered,
// unless it was borrowed from an equivalent column (t2.b = 5 used for
// t1.a through t1.a = t2.b): it is still tested where its own column is
// ready.
void mark_used(PlanInfo* plan, const PlanLevel* lv, int i, int column) {
  const PlanTerm* t = &plan->terms.terms[i];
  if (t->left_cursor == lv->cursor && t->left_column == column) term_mark_done(plan, i);
}

// Codes the value side of term i into reg; a NULL value leaves the loop
// (no row compares equal to or in range of NULL).
void code_value(PlanInfo* plan, int i, int reg, int exit) {
  ExprNode* v = plan->terms.terms[i].value;
  expr_code(plan->pc, v, reg);
  if (expr_can_be_null(v)) emit(plan->pc, OP_IsNull, reg, exit);
}

// Opens the loop over the values of IN term i; each value goes to reg.
// `reverse`: the values are wanted in descending order.
void code_in_loop(PlanInfo* plan, PlanLevel* lv, int i, int reg, bool reverse) {
  ParseContext* pc = plan->pc;
  ExprNode* e = plan->terms.terms[i].expr;
  if (lv->in_count == kMaxInLoops) return;  // the planner never uses more
  const int kind = expr_find_in_index(pc, e, IN_LOOKUP_LOOP, nullptr);
  if (kind == IN_KIND_INDEX_DESC) reverse = !reverse;
  if (lv->in_count == 0) lv->exit_label = emit_label(pc);
  InLoop* in = &lv->in_loops[lv->in_count++];
  in->cursor = e->cursor;
  in->rewind = emit(pc, reverse ? OP_Last : OP_Rewind, e->cursor, 0);
  in->top = current_address(pc);
  if (kind == IN_KIND_ROWID) {
    emit(pc, OP_Rowid, e->cursor, reg);
  } else {
    emit(pc, OP_Column, e->cursor, 0, reg);
  }
  in->null_test = emit(pc, OP_IsNull, reg, 0);
  in->close_opcode = reverse ? OP_PrevIfOpen : OP_NextIfOpen;
  lv->loop.flags |= LOOP_IN_ABLE;
}

void code_rowid_loop(PlanInfo* plan, PlanLevel* lv, bool reverse) {
  ParseContext* pc = plan->pc;
  const int cur = lv->cursor;
  const PlanLoop* loop = &lv->loop;
  if (loop->flags & (LOOP_EQ | LOOP_IN)) {
    const int term = loop->terms[0];
    const int reg = reg_alloc(pc);
    if (loop->flags & LOOP_IN) {
      code_in_loop(plan, lv, term, reg, reverse);
    } else {
      expr_code(pc, plan->terms.terms[term].value, reg);
    }
    emit(pc, OP_MustBeInt, reg, lv->exit_label);
    emit(pc, OP_NotExists, cur, lv->exit_label, reg);
    mark_used(plan, lv, term, -1);
    lv->close_opcode = 0;
    return;
  }
  int lower = -1;
  int upper = -1;
  int k = 0;
  if (loop->flags & LOOP_BTM_LIMIT) lower = loop->terms[k++];
  if (loop->flags & LOOP_TOP_LIMIT) upper = loop->terms[k++];
  int start = reverse ? upper : lower;
  int end = reverse ? lower : upper;
  if (start >= 0) {
    const PlanTerm* t = &plan->terms.terms[start];
    const int reg = reg_alloc(pc);
    expr_code(pc, t->value, reg);
    int op = OP_SeekGE;
    switch (t->op_class) {
      case OPC_GT: op = OP_SeekGT; break;
      case OPC_LE: op = OP_SeekLE; break;
      case OPC_LT: op = OP_SeekLT; break;
      default: op = OP_SeekGE; break;
    }
    emit(pc, op, cur, lv->break_label, reg);
    mark_used(plan, lv, start, -1);
  } else {
    emit(pc, reverse ? OP_Last : OP_Rewind, cur, lv->break_label);
  }
  int end_reg = 0;
  int end_op = 0;
  if (end >= 0) {
    const PlanTerm* t = &plan->terms.terms[end];
    end_reg = reg_alloc(pc);
    expr_code(pc, t->value, end_reg);
    const bool exclusive = (t->op_class & (OPC_LT | OPC_GT)) != 0;
    end_op = reverse ? (exclusive ? OP_Le : OP_Lt) : (exclusive ? OP_Ge : OP_Gt);
    mark_used(plan, lv, end, -1);
  }
  const int top = current_address(pc);
  cache_clear(pc);
  if (end_reg != 0) {
    const int r = reg_get_temp(pc);
    emit(pc, OP_Rowid, cur, r);
    const int test = emit(pc, end_op, end_reg, lv->break_label, r);
    program_change_p5(codegen_program(pc), test, static_cast<uint8_t>(AFF_NUMERIC | 0x10));
    reg_release_temp(pc, r);
  }
  lv->close_opcode = reverse ? OP_Prev : OP_Next;
  lv->close_p1 = cur;
  lv->close_p2 = top;
  lv->close_p5 = 0;
}

void apply_affinity(PlanInfo* plan, int first, int n, const int* terms) {
  if (n <= 0 || n > kLoopTerms) return;
  char z[kLoopTerms + 1];
  bool any = false;
  for (int k = 0; k < n; ++k) {
    const char aff = terms[k] >= 0 ? term_affinity(&plan->terms.terms[terms[k]]) : 0;
    z[k] = aff == 0 ? AFF_BLOB : aff;
    any = any || aff != 0;
  }
  z[n] = 0;
  if (any) emit4(plan->pc, OP_Affinity, first, n, 0, z, 0);
}

}  // namespace

void code_index_loop(PlanInfo* plan, PlanLevel* lv, FromItem* item, bool reverse) {
  ParseContext* pc = plan->pc;
  Program* prog = codegen_program(pc);
  const IndexDef* ix = level_index(lv);
  const PlanLoop* loop = &lv->loop;
  const int idx = lv->index_cursor;
  const int n_eq = loop->eq_count;
  const int n_key = ix->key_column_count;
  const int regs = reg_alloc_n(pc, n_eq + 1);
  int key_terms[kLoopTerms + 1];
  // Skip-scan: the skipped columns take each distinct prefix of the
  // index in turn; the level's break label comes back to the seek past
  // the current prefix (see plan_end).
  const int skip = loop->skip_count;
  if (skip > 0) {
    lv->skip_rewind = emit(pc, reverse ? OP_Last : OP_Rewind, idx, 0);
    const int over = emit(pc, OP_Goto, 0, 0);
    lv->skip_seek = emit(pc, reverse ? OP_SeekLT : OP_SeekGT, idx, 0, regs);
    program_change_p4(prog, lv->skip_seek, nullptr, ARG4_INT32, skip);
    program_change_p2(prog, over, current_address(pc));
    for (int k = 0; k < skip; ++k) {
      emit(pc, OP_Column, idx, k, regs + k);
      key_terms[k] = -1;
    }
  }
  for (int k = skip; k < n_eq; ++k) {
    const int j = loop->terms[k];
    const PlanTerm* t = &plan->terms.terms[j];
    key_terms[k] = j;
    if (t->op_class == OPC_IN) {
      const bool desc = ix->sort_orders != nullptr && ix->sort_orders[k] != 0;
      code_in_loop(plan, lv, j, regs + k, reverse != desc);
    } else if (t->op_class == OPC_ISNULL) {
      emit(pc, OP_Null, 0, regs + k);
      key_terms[k] = -1;
    } else {
      code_value(plan, j, regs + k, lv->exit_label);
    }
    mark_used(plan, lv, j, ix->columns[k]);
  }
  int at = n_eq;
  int start = (loop->flags & LOOP_BTM_LIMIT) ? loop->terms[at++] : -1;
  int end = (loop->flags & LOOP_TOP_LIMIT) ? loop->terms[at++] : -1;
  const int col = n_eq < n_key ? ix->columns[n_eq] : -1;
  const bool nullable = col >= 0 && item->table->columns[col].not_null == 0;
  bool seek_past_null = ((plan->flags & PLAN_ORDERBY_MIN) && plan->ordered_terms > 0 && n_key > n_eq) ||
                        (end >= 0 && start < 0 && nullable);
  bool stop_at_null = false;
  const bool desc = n_eq < n_key && ix->sort_orders != nullptr && ix->sort_orders[n_eq] != 0;
  if ((n_eq < n_key && desc != reverse) || (reverse && n_eq == n_key)) {
    const int s = start;
    start = end;
    end = s;
    const bool b = seek_past_null;
    seek_past_null = stop_at_null;
    stop_at_null = b;
  }
  bool start_eq = start < 0 || (plan->terms.terms[start].op_class & (OPC_LE | OPC_GE)) != 0;
  bool end_eq = end < 0 || (plan->terms.terms[end].op_class & (OPC_LE | OPC_GE)) != 0;
  int n_start = n_eq;
  if (start >= 0) {
    code_value(plan, start, regs + n_eq, lv->exit_label);
    key_terms[n_eq] = start;
    n_start = n_eq + 1;
    mark_used(plan, lv, start, col);
  } else if (seek_past_null) {
    emit(pc, OP_Null, 0, regs + n_eq);
    key_terms[n_eq] = -1;
    n_start = n_eq + 1;
    start_eq = false;
  }
  apply_affinity(plan, regs, n_start, key_terms);
  static const uint8_t kStartOp[8] = {0, 0, OP_Rewind, OP_Last, OP_SeekGT, OP_SeekLT, OP_SeekGE, OP_SeekLE};
  const int op = kStartOp[(n_start > 0 ? 4 : 0) + (start_eq ? 2 : 0) + (reverse ? 1 : 0)];
  if (op == OP_Rewind || op == OP_Last) {
    emit(pc, op, idx, lv->exit_label);
  } else {
    const int seek = emit(pc, op, idx, lv->exit_label, regs);
    program_change_p4(prog, seek, nullptr, ARG4_INT32, n_start);
  }
  int n_end = n_eq;
  if (end >= 0) {
    code_value(plan, end, regs + n_eq, lv->exit_label);
    apply_affinity(plan, regs + n_eq, 1, &end);
    n_end = n_eq + 1;
    mark_used(plan, lv, end, col);
  } else if (stop_at_null) {
    emit(pc, OP_Null, 0, regs + n_eq);
    end_eq = false;
    n_end = n_eq + 1;
  }
  const int top = current_address(pc);
  cache_clear(pc);
  if (n_end > 0) {
    static const uint8_t kEndOp[4] = {OP_IdxGE, OP_IdxGT, OP_IdxLE, OP_IdxLT};
    const int test = emit(pc, kEndOp[(reverse ? 2 : 0) + (end_eq ? 1 : 0)], idx, lv->exit_label, regs);
    program_change_p4(prog, test, nullptr, ARG4_INT32, n_end);
  }
  if (!index_only(plan, lv) && idx != lv->cursor) {
    const int r = reg_alloc(pc);
    emit(pc, OP_IdxRowid, idx, r);
    emit(pc, OP_Seek, lv->cursor, r);
  }
  if (loop->flags & LOOP_ONE_ROW) {
    lv->close_opcode = 0;
  } else {
    lv->close_opcode = reverse ? OP_Prev : OP_Next;
    lv->close_p1 = idx;
    lv->close_p2 = top;
    lv->close_p5 = (n_end == 0 && n_start == 0) ? 1 : 0;
  }
}

namespace {

// A subquery run as a co-routine: each Yield brings its next row into
// the record the item's pseudo-table reads.  The current row of a
// recursive query is a single row: no loop at all.
void code_register_scan(PlanInfo* plan, PlanLevel* lv, const FromItem* item) {
  ParseContext* pc = plan->pc;
  lv->close_opcode = 0;
  if (!item->via_coroutine) return;
  const int top = current_address(pc);
  emit(pc, OP_Yield, item->return_register, lv->break_label);
  emit(pc, OP_NullRow, lv->cursor);
  cache_clear(pc);
  lv->close_opcode = OP_Goto;
  lv->close_p1 = 0;
  lv->close_p2 = top;
  lv->close_p5 = 0;
}

void code_full_scan(PlanInfo* plan, PlanLevel* lv, bool reverse) {
  ParseContext* pc = plan->pc;
  emit(pc, reverse ? OP_Last : OP_Rewind, lv->cursor, lv->break_label);
  const int top = current_address(pc);
  cache_clear(pc);
  lv->close_opcode = reverse ? OP_Prev : OP_Next;
  lv->close_p1 = lv->cursor;
  lv->close_p2 = top;
  lv->close_p5 = 1;
}

// Tests, inside level `level`, every term not yet coded whose tables
// are all ready.  In the loop of a LEFT JOIN's right table its own ON
// terms come first; the body then starts (the row of NULLs comes back
// here), the match is recorded, and the other terms follow.
void code_ready_terms(PlanInfo* plan, int level, uint64_t ready) {
  ParseContext* pc = plan->pc;
  PlanLevel* lv = &plan->levels[level];
  for (int pass = lv->left_join_reg != 0 ? 0 : 1; pass < 2; ++pass) {
    if (pass == 1 && lv->left_join_reg != 0) {
      cache_clear(pc);
      lv->body_address = current_address(pc);
      emit(pc, OP_Integer, 1, lv->left_join_reg);
    }
    for (int i = 0; i < plan->terms.count; ++i) {
      PlanTerm* t = &plan->terms.terms[i];
      if (t->flags & (TERM_ADDED | TERM_DONE)) continue;
      if ((t->all_prereq & ~ready) != 0) continue;
      if (pass == 0 && t->on_item != lv->from_position) continue;
      expr_if_false(pc, t->expr, lv->next_label, JUMP_IF_NULL);
      t->flags |= TERM_DONE;
    }
  }
}

// Terms of the ON clause of a LEFT JOIN belong to its right table's
// loop: they need that table, and cannot restrict the tables left of it.
void mark_on_terms(PlanInfo* plan) {
  FromList* from = plan->from;
  for (int i = 0; i < plan->terms.count; ++i) {
    PlanTerm* t = &plan->terms.terms[i];
    const ExprNode* e = t->expr;
    if ((e->flags & EF_FROM_JOIN) == 0 || (e->flags & (EF_REDUCED | EF_TOKEN_ONLY))) continue;
    for (int j = 1; j < from->count; ++j) {
      if (from->items[j].cursor != e->right_join_cursor) continue;
      if ((from->items[j].join_type & JT_LEFT) == 0) break;
      t->on_item = j;
      // An ON term reads only tables up to its own (a subquery in it
      // counts as reading every table): it is tested in that table's
      // loop, never in a later one, where it would filter whole rows.
      t->all_prereq = (t->all_prereq | (uint64_t{1} << j)) & ((uint64_t{2} << j) - 1);
      t->right_prereq |= (uint64_t{1} << j) - 1;
      break;
    }
  }
}

uint64_t mask_of_items(const CursorMaskSet* set, const ExprItems* list) {
  uint64_t m = 0;
  for (int i = 0; list != nullptr && i < list->count; ++i) m |= mask_of_expr(set, list->items[i].expr);
  return m;
}

// The innermost loops that are the right side of a LEFT JOIN, give at
// most one row per outer row (or feed a DISTINCT) and whose columns
// nothing reads but their own ON clause change no result: they are left
// out.  Not for grouped queries, whose HAVING the planner does not see.
void drop_unused_left_joins(PlanInfo* plan, const ExprItems* order_by) {
  if (plan->result == nullptr || (plan->flags & (PLAN_GROUPBY | PLAN_ONETABLE_ONLY))) return;
  const uint64_t used = mask_of_items(&plan->masks, plan->result) | mask_of_items(&plan->masks, order_by);
  while (plan->level_count >= 2) {
    const PlanLevel* lv = &plan->levels[plan->level_count - 1];
    const FromItem* item = &plan->from->items[lv->from_position];
    const uint64_t self = uint64_t{1} << lv->from_position;
    if ((item->join_type & JT_LEFT) == 0) return;
    if ((plan->flags & PLAN_WANT_DISTINCT) == 0 && (lv->loop.flags & LOOP_ONE_ROW) == 0) return;
    if (used & self) return;
    for (int i = 0; i < plan->terms.count; ++i) {
      const PlanTerm* t = &plan->terms.terms[i];
      if ((t->all_prereq & self) && (t->expr->flags & EF_FROM_JOIN) == 0) return;
    }
    plan->level_count--;
  }
}

void plan_free(Connection* conn, PlanInfo* plan) {
  if (plan == nullptr) return;
  for (int i = 0; i < plan->level_count; ++i) conn_free(conn, plan->levels[i].auto_index);
  terms_free(conn, &plan->terms);
  conn_free(conn, plan->candidates.loops);
  conn_free(conn, plan);
}

// Chooses the loops: the short-cut for one item, else candidates of
// every item and the solver.  False after an error.
bool choose_loops(PlanInfo* plan) {
  const int n = plan->level_count;
  if (n == 1 && plan_shortcut(plan)) return true;
  uint64_t extra = 0;
  uint64_t prior = 0;
  uint8_t prior_join = 0;
  const FromList* from = plan->from;
  for (int i = 0; i < n; ++i) {
    const uint8_t jt = from->items[i].join_type;
    if (i > 0 && ((jt | prior_join) & (JT_LEFT | JT_CROSS)) != 0) extra = prior;
    prior_join = jt;
    if (!loops_add_for_item(plan, i, extra)) {
      plan->pc->connection->out_of_memory = 1;
      return false;
    }
    prior |= uint64_t{1} << i;
  }
  if (!path_solve(plan, 0)) return false;
  if (plan->order_by != nullptr) {
    if (!path_solve(plan, static_cast<LogCost>(plan->output_rows + 1))) return false;
  }
  return true;
}

}  // namespace

uint64_t plan_columns_needed(const PlanInfo* plan, const FromItem* item) {
  uint64_t m = item->columns_used;
  for (int i = 0; i < plan->terms.count; ++i) {
    if ((plan->terms.terms[i].flags & TERM_ADDED) == 0) m |= columns_of_expr(plan->terms.terms[i].expr, item->cursor);
  }
  const ExprItems* lists[2] = {plan->result, plan->order_by};
  for (const ExprItems* list : lists) {
    for (int i = 0; list != nullptr && i < list->count; ++i) {
      m |= columns_of_expr(list->items[i].expr, item->cursor);
    }
  }
  return m;
}

PlanInfo* plan_begin(ParseContext* pc, FromList* from, ExprNode* where, ExprItems* order_by,
                     ExprItems* result, uint16_t flags, int index_cursor) {
  (void)index_cursor;
  Connection* conn = pc->connection;
  const int n = from != nullptr ? from->count : 0;
  if (n > kMaxTables) {
    parse_error(pc, "at most %d tables in a join", kMaxTables);
    return nullptr;
  }
  int levels = (flags & PLAN_ONETABLE_ONLY) ? (n > 0 ? 1 : 0) : n;
  const int64_t size = static_cast<int64_t>(sizeof(PlanInfo)) +
                       static_cast<int64_t>(sizeof(PlanLevel)) * (levels > 0 ? levels - 1 : 0);
  auto* plan = static_cast<PlanInfo*>(conn_alloc_zero(conn, size));
  if (plan == nullptr) return nullptr;
  plan->pc = pc;
  plan->from = from;
  plan->order_by = order_by;
  plan->result = result;
  plan->flags = flags;
  plan->level_count = levels;
  plan->break_label = emit_label(pc);
  plan->continue_label = plan->break_label;
  plan->saved_loop_estimate = pc->query_loop_estimate;
  for (int i = 0; i < n; ++i) plan->masks.cursors[plan->masks.count++] = from->items[i].cursor;
  if (!terms_split_and_analyse(pc, &plan->terms, &plan->masks, where) || pc->error_count > 0) {
    plan_free(conn, plan);
    return nullptr;
  }
  mark_on_terms(plan);
  // Constant terms are tested once, before any loop.
  for (int i = 0; i < plan->terms.count; ++i) {
    PlanTerm* t = &plan->terms.terms[i];
    if (t->flags & TERM_ADDED) continue;
    if (n == 0 || ((t->expr->flags & EF_FROM_JOIN) == 0 && expr_is_constant(t->expr, CONST_NOT_JOIN))) {
      expr_if_false(pc, t->expr, plan->break_label, JUMP_IF_NULL);
      t->flags |= TERM_DONE;
    }
  }
  if (n == 0) {
    plan->ordered_terms = order_by != nullptr ? order_by->count : 0;
    if (flags & PLAN_WANT_DISTINCT) plan->distinct = PLAN_DISTINCT_UNIQUE;
  }
  if (flags & PLAN_WANT_DISTINCT) {
    if (distinct_redundant(plan)) {
      plan->distinct = PLAN_DISTINCT_UNIQUE;
    } else if (order_by == nullptr) {
      plan->flags |= PLAN_DISTINCTBY;
      plan->order_by = result;
    }
  }
  for (int i = 0; i < levels; ++i) {
    PlanLevel* lv = &plan->levels[i];
    lv->from_position = i;
    lv->cursor = from->items[i].cursor;
    lv->index_cursor = -1;
    lv->columns_needed = plan_columns_needed(plan, &from->items[i]);
  }
  if (levels > 0 && !choose_loops(plan)) {
    pc->query_loop_estimate = plan->saved_loop_estimate;
    plan_free(conn, plan);
    return nullptr;
  }
  // The levels now hold the chosen loops in join order.
  for (int i = 0; i < levels; ++i) {
    PlanLevel* lv = &plan->levels[i];
    lv->columns_needed = plan_columns_needed(plan, &from->items[lv->from_position]);
  }
  if (plan->order_by == nullptr && (conn->flags & DBF_REVERSE_ORDER)) plan->reverse_mask = ~uint64_t{0};
  drop_unused_left_joins(plan, order_by);
  levels = plan->level_count;
  if (plan->flags & PLAN_DISTINCTBY) plan->order_by = nullptr;
  pc->query_loop_estimate += static_cast<uint32_t>(plan->output_rows > 0 ? plan->output_rows : 0);
  for (int i = 0; i < levels; ++i) open_cursors(plan, &plan->levels[i], &from->items[plan->levels[i].from_position]);
  plan->after_opens = current_address(pc);
  uint64_t ready = 0;
  for (int i = 0; i < levels; ++i) {
    PlanLevel* lv = &plan->levels[i];
    FromItem* item = &from->items[lv->from_position];
    const bool reverse = (plan->reverse_mask >> i) & 1;
    lv->break_label = emit_label(pc);
    lv->next_label = emit_label(pc);
    lv->exit_label = lv->break_label;
    if (lv->from_position > 0 && (item->join_type & JT_LEFT)) {
      lv->left_join_reg = reg_alloc(pc);
      emit(pc, OP_Integer, 0, lv->left_join_reg);
    }
    if (lv->loop.flags & LOOP_AUTO_INDEX) code_auto_index(plan, lv, item, ready);
    // The build of an automatic index reads the table itself: reads
    // are rewritten into index reads only after it.
    lv->rewrite_from = current_address(pc);
    plan_explain_level(plan, i);
    if (item->via_coroutine || item->recursive) {
      code_register_scan(plan, lv, item);
    } else if (lv->loop.flags & LOOP_MULTI_OR) {
      code_or_loop(plan, lv, item, i);
    } else if (lv->loop.flags & LOOP_AUTO_INDEX) {
      if (lv->auto_index != nullptr) {
        code_index_loop(plan, lv, item, false);
      } else {
        lv->loop.flags &= ~(LOOP_INDEX_ONLY | LOOP_INDEXED | LOOP_AUTO_INDEX | LOOP_EQ);
        code_full_scan(plan, lv, false);
      }
    } else if (lv->loop.index != nullptr) {
      code_index_loop(plan, lv, item, reverse);
    } else if ((lv->loop.flags & LOOP_ROWID) && (lv->loop.flags & (LOOP_EQ | LOOP_IN | LOOP_RANGE))) {
      code_rowid_loop(plan, lv, reverse);
    } else {
      code_full_scan(plan, lv, reverse && item->select == nullptr);
    }
    ready |= uint64_t{1} << lv->from_position;
    lv->body_address = current_address(pc);
    code_ready_terms(plan, i, ready);
    plan->continue_label = lv->next_label;
  }
  if (conn->out_of_memory || pc->error_count > 0) {
    pc->query_loop_estimate = plan->saved_loop_estimate;
    plan_free(conn, plan);
    return nullptr;
  }
  return plan;
}

bool index_is_row_tree(const TableDef* t, const IndexDef* ix) {
  return t != nullptr && ix != nullptr && !table_has_rowid(t) && ix->kind == INDEX_KIND_PRIMARY_KEY;
}

void plan_end(PlanInfo* plan) {
  if (plan == nullptr) return;
  ParseContext* pc = plan->pc;
  Connection* conn = pc->connection;
  Program* prog = codegen_program(pc);
  for (int i = plan->level_count - 1; i >= 0; --i) {
    PlanLevel* lv = &plan->levels[i];
    place_label(pc, lv->next_label);
    if (lv->close_opcode != 0) {
      const int addr = emit(pc, lv->close_opcode, lv->close_p1, lv->close_p2);
      program_change_p5(prog, addr, lv->close_p5);
    }
    if (lv->in_count > 0) {
      place_label(pc, lv->exit_label);
      for (int j = lv->in_count - 1; j >= 0; --j) {
        const InLoop* in = &lv->in_loops[j];
        if (prog != nullptr) program_change_p2(prog, in->null_test, current_address(pc));
        emit(pc, in->close_opcode, in->cursor, in->top);
        if (prog != nullptr) program_change_p2(prog, in->rewind, current_address(pc));
      }
    }
    place_label(pc, lv->break_label);
    if (lv->skip_seek > 0) {
      // The next prefix of a skip-scan, or the end of the loop.
      emit(pc, OP_Goto, 0, lv->skip_seek);
      if (prog != nullptr) {
        program_change_p2(prog, lv->skip_seek, current_address(pc));
        program_change_p2(prog, lv->skip_rewind, current_address(pc));
      }
    }
    if (lv->left_join_reg != 0) {
      // No row matched: the body runs once more with this table's
      // columns NULL.
      const int matched = emit_label(pc);
      emit(pc, OP_IfPos, lv->left_join_reg, matched);
      if (!index_only(plan, lv)) emit(pc, OP_NullRow, lv->cursor);
      if (lv->index_cursor >= 0 && (lv->index_cursor != lv->cursor || index_only(plan, lv))) {
        emit(pc, OP_NullRow, lv->index_cursor);
      }
      emit(pc, OP_Goto, 0, lv->body_address);
      place_label(pc, matched);
    }
  }
  place_label(pc, plan->break_label);
  cache_clear(pc);
  const int end = current_address(pc);
  for (int i = 0; i < plan->level_count && prog != nullptr; ++i) {
    PlanLevel* lv = &plan->levels[i];
    const FromItem* item = &plan->from->items[lv->from_position];
    const bool is_table = item->select == nullptr && item->table != nullptr;
    if (is_table && !index_only(plan, lv) && (plan->flags & PLAN_OMIT_OPEN_CLOSE) == 0) {
      emit(pc, OP_Close, lv->cursor);
    }
    const bool own_index_cursor = lv->index_cursor >= 0 && lv->index_cursor != lv->cursor;
    if (lv->index_cursor >= 0 && lv->auto_index == nullptr &&
        (own_index_cursor || index_only(plan, lv))) {
      emit(pc, OP_Close, lv->index_cursor);
    }
    const IndexDef* ix = level_index(lv);
    if (!index_only(plan, lv) || ix == nullptr || !own_index_cursor) continue;
    // Reads of the table become reads of the index entry.
    for (int addr = lv->rewrite_from; addr < end; ++addr) {
      VmOp* op = program_op(prog, addr);
      if (op == nullptr || op->p1 != lv->cursor) continue;
      if (op->opcode == OP_Column) {
        for (int k = 0; k < ix->column_count; ++k) {
          if (ix->columns[k] >= 0 && ix->columns[k] == op->p2) {
            op->p1 = lv->index_cursor;
            op->p2 = k;
            break;
          }
        }
      } else if (op->opcode == OP_Rowid) {
        op->opcode = OP_IdxRowid;
        op->p1 = lv->index_cursor;
      }
    }
  }
  pc->query_loop_estimate = plan->saved_loop_estimate;
  plan_free(conn, plan);
}

int plan_continue_label(const PlanInfo* plan) { return plan->continue_label; }
int plan_break_label(const PlanInfo* plan) { return plan->break_label; }
int16_t plan_output_rows(const PlanInfo* plan) { return plan->output_rows; }
int plan_distinct(const PlanInfo* plan) { return plan->distinct; }
int plan_ordered_terms(const PlanInfo* plan) { return plan->ordered_terms; }
