// The two loops built from more than one structure: an automatic index
// built before its loop, and an OR answered by one lookup per
// alternative.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/mem.h"
#include "planner/plan_internal.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/value.h"

// Builds the automatic index of level `lv` before its loop: key columns
// for every = term whose value is ready, then the other columns the
// statement reads, then the row id.  The loop then reads the index only.
void code_auto_index(PlanInfo* plan, PlanLevel* lv, FromItem* item, uint64_t ready) {
  ParseContext* pc = plan->pc;
  Connection* conn = pc->connection;
  TableDef* t = item->table;
  PlanLoop* loop = &lv->loop;
  int key_terms[kLoopTerms];
  int key_columns[kLoopTerms];
  int n_key = 0;
  for (int j = 0; j < plan->terms.count && n_key < kLoopTerms; ++j) {
    const PlanTerm* x = &plan->terms.terms[j];
    if ((x->flags & TERM_DONE) || x->left_cursor != lv->cursor || x->op_class != OPC_EQ) continue;
    if (x->left_column < 0 || (x->right_prereq & ~ready) != 0) continue;
    const bool left_join = lv->from_position > 0 && (item->join_type & JT_LEFT) != 0;
    if (left_join ? x->on_item != lv->from_position : (x->on_item >= 0 && x->on_item != lv->from_position)) {
      continue;
    }
    const char aff = term_affinity(x);
    const char col_aff = t->columns[x->left_column].affinity;
    if (aff != 0 && ((aff >= AFF_NUMERIC) != (col_aff >= AFF_NUMERIC) ||
                     (aff < AFF_NUMERIC && aff != col_aff))) {
      continue;
    }
    bool seen = false;
    for (int k = 0; k < n_key && !seen; ++k) seen = key_columns[k] == x->left_column;
    if (seen) continue;
    key_terms[n_key] = j;
    key_columns[n_key++] = x->left_column;
  }
  if (n_key == 0) return;
  log_message(284, "automatic index on %s(%s)", t->name, t->columns[key_columns[0]].name);
  // The other columns read.
  const uint64_t used = lv->columns_needed;
  auto wanted = [&](int c) {
    if (c == t->ipk_column) return false;
    if ((c < 63 ? (used & (uint64_t{1} << c)) : (used & (uint64_t{1} << 63))) == 0) return false;
    for (int k = 0; k < n_key; ++k) {
      if (key_columns[k] == c) return false;
    }
    return true;
  };
  int n_extra = 0;
  for (int c = 0; c < t->column_count; ++c) n_extra += wanted(c) ? 1 : 0;
  const int total = n_key + n_extra + 1;
  IndexDef* ix = index_def_new(conn, t, "auto-index", n_key, total);
  if (ix == nullptr) return;
  for (int k = 0; k < n_key; ++k) {
    ix->columns[k] = static_cast<int16_t>(key_columns[k]);
    ix->collations[k] = term_collation(pc, &plan->terms.terms[key_terms[k]]);
    loop->terms[k] = key_terms[k];
  }
  int at = n_key;
  for (int c = 0; c < t->column_count; ++c) {
    if (wanted(c)) ix->columns[at++] = static_cast<int16_t>(c);
  }
  loop->eq_count = static_cast<uint16_t>(n_key);
  loop->term_count = static_cast<uint16_t>(n_key);
  lv->auto_index = ix;
  KeyDesc* kd = key_desc_of_index(pc, ix);
  if (kd == nullptr) return;
  Program* prog = codegen_program(pc);
  const int once = code_once(pc);
  lv->index_cursor = pc->cursor_count++;
  emit4(pc, OP_OpenAutoindex, lv->index_cursor, total, 0, kd, ARG4_KEYDESC);
  const int done = emit_label(pc);
  emit(pc, OP_Rewind, lv->cursor, done);
  const int top = current_address(pc);
  cache_clear(pc);
  const int regs = reg_alloc_n(pc, total);
  for (int k = 0; k < total - 1; ++k) {
    const int c = ix->columns[k];
    emit(pc, OP_Column, lv->cursor, c, regs + k);
  }
  emit(pc, OP_Rowid, lv->cursor, regs + total - 1);
  const int rec = reg_alloc(pc);
  emit(pc, OP_MakeRecord, regs, total, rec);
  const int ins = emit(pc, OP_IdxInsert, lv->index_cursor, rec);
  program_change_p5(prog, ins, 0x10);
  const int next = emit(pc, OP_Next, lv->cursor, top);
  program_change_p5(prog, next, 3);
  place_label(pc, done);
  program_change_p2(prog, once, current_address(pc));
  cache_clear(pc);
}

// The loop of an OR term answered by one lookup per alternative: each
// alternative is planned as a one-table sub-plan over this item; each
// row it finds (and no other alternative found before) runs the rest of
// the loops and the body as a subroutine.  The level's closing Return
// goes back into the sub-plan that called it.
void code_or_loop(PlanInfo* plan, PlanLevel* lv, FromItem* item, int level) {
  ParseContext* pc = plan->pc;
  Connection* conn = pc->connection;
  Program* prog = codegen_program(pc);
  const int term = lv->loop.terms[0];
  ExprNode* alts[64];
  const int n = or_alternatives(plan->terms.terms[term].expr, alts, 64);
  // This item alone, for the sub-plans.
  auto* one = static_cast<FromList*>(conn_alloc_zero(conn, static_cast<int64_t>(sizeof(FromList))));
  if (one == nullptr) return;
  one->count = 1;
  one->capacity = 1;
  one->items[0] = *item;
  one->items[0].join_type = 0;
  const int ret = reg_alloc(pc);
  const bool dedupe = (plan->flags & PLAN_DUPLICATES_OK) == 0;
  const int rowset = dedupe ? reg_alloc(pc) : 0;
  const int rowid = dedupe ? reg_alloc(pc) : 0;
  if (dedupe) emit(pc, OP_Null, 0, rowset);
  const int init = emit(pc, OP_Integer, 0, ret);
  const int body = emit_label(pc);
  bool untested = false;
  for (int k = 0; k < n; ++k) {
    PlanInfo* sub = plan_begin(pc, one, alts[k], nullptr, nullptr,
                               PLAN_OMIT_OPEN_CLOSE | PLAN_FORCE_TABLE | PLAN_ONETABLE_ONLY, 0);
    if (sub == nullptr) break;
    plan_explain_loop(sub, &sub->levels[0], level, lv->from_position);
    for (int j = 0; j < sub->terms.count; ++j) {
      if ((sub->terms.terms[j].flags & (TERM_DONE | TERM_ADDED)) == 0) untested = true;
    }
    if (dedupe) {
      emit(pc, OP_Rowid, lv->cursor, rowid);
      const int test = emit(pc, OP_RowSetTest, rowset, plan_continue_label(sub), rowid);
      program_change_p4(prog, test, nullptr, ARG4_INT32, k == n - 1 ? -1 : k);
    }
    emit(pc, OP_Gosub, ret, body);
    plan_end(sub);
  }
  conn_free(conn, one);
  if (prog != nullptr) program_change_p1(prog, init, current_address(pc));
  emit(pc, OP_Goto, 0, lv->break_label);
  place_label(pc, body);
  cache_clear(pc);
  if (!untested) term_mark_done(plan, term);
  lv->close_opcode = OP_Return;
  lv->close_p1 = ret;
  lv->close_p2 = 0;
  lv->close_p5 = 0;
}

