// plan_begin and plan_end: access-path choice per FROM item, cursor
// opens, loop heads and tails.
//
// The FROM items are looped over in FROM order.  For each item the
// planner looks, among the terms whose value side only uses tables of
// outer loops, for (best first): a row-id equality, a unique index whose
// key columns are all fixed by equalities, the index with the most
// leading equalities (plus a range on the next column), a row-id range,
// and otherwise scans the whole table.  Terms used to position a cursor
// are not tested again; every other term is tested in the innermost loop
// where all the tables it uses are ready.
//
// Affinity and collation: a comparison can position an index cursor only
// when comparing through the index gives the same answer as the
// comparison itself, that is when the index column's collation is the
// comparison's and the comparison converts at most the value side, to
// the column's own affinity class (see usable_on_index).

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

bool is_numeric(char aff) { return aff >= AFF_NUMERIC; }

// The affinity the comparison of term t applies, or 0 when it converts
// nothing.
char comparison_affinity(const PlanTerm* t) {
  const char aff = expr_compare_affinity(t->expr->left, expr_affinity(t->expr->right));
  return aff <= AFF_BLOB ? 0 : aff;
}

const char* collation_name_of(ParseContext* pc, const PlanTerm* t) {
  const CollationDef* c = expr_comparison_collation(pc, t->expr->left, t->expr->right);
  return c != nullptr && c->name != nullptr ? c->name : "BINARY";
}

// True when term t on column `column` can position a cursor of index ix
// at key column `k`.
bool usable_on_index(ParseContext* pc, const PlanTerm* t, const TableDef* table, const IndexDef* ix,
                     int k) {
  const int column = ix->columns[k];
  if (column < 0 || column != t->left_column) return false;
  const char col_aff = table->columns[column].affinity;
  const char aff = comparison_affinity(t);
  if (aff != 0) {
    if (is_numeric(aff) != is_numeric(col_aff)) return false;
    if (!is_numeric(aff) && aff != col_aff) return false;
  }
  const char* want = ix->collations != nullptr && ix->collations[k] != nullptr ? ix->collations[k]
                                                                                : "BINARY";
  return name_eq(collation_name_of(pc, t), want);
}

// A term of list that can drive a lookup on `cursor`, column `column`,
// class in `classes`, with every table of its value side ready.
// Only terms of its own ON clause may position the right table of a LEFT
// JOIN: a WHERE term must still be tested on the row of NULLs.
bool level_may_use(const PlanTerm* t, int level, bool left_join) {
  return left_join ? t->on_level == level : (t->on_level < 0 || t->on_level == level);
}

bool term_fits(const PlanTerm* t, int cursor, int column, uint16_t classes, uint64_t ready) {
  return (t->flags & TERM_DONE) == 0 && t->left_cursor == cursor && t->left_column == column &&
         (t->op_class & classes) != 0 && (t->right_prereq & ~ready) == 0 &&
         (t->expr->flags & EF_IS_SELECT) == 0;
}

// The level being planned (set by choose_path for the lookups below).
struct LevelScope {
  int level;
  bool left_join;
};

int find_term(PlanInfo* plan, int cursor, int column, uint16_t classes, uint64_t ready,
              const LevelScope& scope) {
  for (int i = 0; i < plan->terms.count; ++i) {
    const PlanTerm* t = &plan->terms.terms[i];
    if (term_fits(t, cursor, column, classes, ready) && level_may_use(t, scope.level, scope.left_join)) {
      return i;
    }
  }
  return -1;
}

int find_index_term(PlanInfo* plan, const TableDef* table, const IndexDef* ix, int k, int cursor,
                    uint16_t classes, uint64_t ready, const LevelScope& scope) {
  if (ix->columns[k] < 0) return -1;
  for (int i = 0; i < plan->terms.count; ++i) {
    const PlanTerm* t = &plan->terms.terms[i];
    if (term_fits(t, cursor, ix->columns[k], classes, ready) &&
        level_may_use(t, scope.level, scope.left_join) &&
        usable_on_index(plan->pc, t, table, ix, k)) {
      return i;
    }
  }
  return -1;
}

// Marks term i used; the term it was derived from (or that was derived
// from it) is then answered too.
void mark_done(PlanInfo* plan, int i) {
  if (i < 0) return;
  PlanTerm* t = &plan->terms.terms[i];
  t->flags |= TERM_DONE;
  if (t->parent >= 0) plan->terms.terms[t->parent].flags |= TERM_DONE;
  for (int j = 0; j < plan->terms.count; ++j) {
    if (plan->terms.terms[j].parent == i) plan->terms.terms[j].flags |= TERM_DONE;
  }
}

bool covers(const IndexDef* ix, uint64_t used) {
  if (used & (uint64_t{1} << 63)) return false;
  for (int c = 0; c < 63; ++c) {
    if ((used & (uint64_t{1} << c)) == 0) continue;
    bool found = false;
    for (int k = 0; k < ix->key_column_count; ++k) found = found || ix->columns[k] == c;
    if (!found) return false;
  }
  return true;
}

// Columns of the item that the statement reads: those name resolution
// recorded, and those of the expressions given to the planner (a join's
// USING terms are made after resolution).
uint64_t columns_needed(const PlanInfo* plan, const FromItem* item, ExprNode* where) {
  uint64_t m = item->columns_used | columns_of_expr(where, item->cursor);
  const ExprItems* lists[2] = {plan->result, plan->order_by};
  for (const ExprItems* list : lists) {
    for (int i = 0; list != nullptr && i < list->count; ++i) {
      m |= columns_of_expr(list->items[i].expr, item->cursor);
    }
  }
  return m;
}

// Chooses the access path of level `lv` (its cursor and table known).
void choose_path(PlanInfo* plan, PlanLevel* lv, FromItem* item, uint64_t ready, int level) {
  const LevelScope scope{level, level > 0 && (item->join_type & JT_LEFT) != 0};
  TableDef* t = item->table;
  const int cur = lv->cursor;
  lv->index = nullptr;
  lv->eq_count = 0;
  lv->lower_term = lv->upper_term = -1;
  lv->loop_flags = 0;
  if (t == nullptr || !table_has_rowid(t) || item->select != nullptr || item->recursive) return;
  // A row-id equality finds one row at once.
  const int eq = find_term(plan, cur, -1, OPC_EQ, ready, scope);
  if (eq >= 0) {
    lv->loop_flags = LOOP_ROWID | LOOP_EQ | LOOP_ONE_ROW;
    lv->eq_count = 1;
    lv->eq_terms[0] = eq;
    return;
  }
  int best_score = 0;
  if (!item->not_indexed) {
    for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
      if (ix->partial_where != nullptr) continue;
      if (item->index != nullptr && item->index != ix) continue;
      int terms[8];
      int n = 0;
      while (n < ix->key_column_count && n < 8) {
        const int k = find_index_term(plan, t, ix, n, cur, OPC_EQ, ready, scope);
        if (k < 0) break;
        terms[n++] = k;
      }
      int lower = -1;
      int upper = -1;
      // Ranges are served on ascending columns only: a descending column
      // would need the bounds swapped (not built yet).
      const bool ascending = ix->sort_orders == nullptr || ix->sort_orders[n] == 0;
      if (n < ix->key_column_count && n < 8 && ascending) {
        lower = find_index_term(plan, t, ix, n, cur, OPC_GT | OPC_GE, ready, scope);
        upper = find_index_term(plan, t, ix, n, cur, OPC_LT | OPC_LE, ready, scope);
      }
      const bool one_row = ix->conflict != 0 && n == ix->key_column_count;
      int score = one_row ? 1000 : n * 4 + (lower >= 0 ? 1 : 0) + (upper >= 0 ? 1 : 0);
      // An index named by INDEXED BY is used even without a constraint.
      if (score == 0 && item->index != ix) continue;
      if (score <= best_score && lv->index != nullptr) continue;
      best_score = score;
      lv->index = ix;
      lv->eq_count = n;
      for (int j = 0; j < n; ++j) lv->eq_terms[j] = terms[j];
      lv->lower_term = lower;
      lv->upper_term = upper;
      lv->loop_flags = LOOP_INDEXED | (n > 0 ? LOOP_EQ : 0) | (lower >= 0 ? LOOP_BTM_LIMIT : 0) |
                       (upper >= 0 ? LOOP_TOP_LIMIT : 0) | (one_row ? LOOP_ONE_ROW : 0) |
                       (lower >= 0 || upper >= 0 ? LOOP_RANGE : 0);
    }
  }
  if (item->index == nullptr && best_score < 4) {
    // A row-id range beats an index range alone.
    const int lower = find_term(plan, cur, -1, OPC_GT | OPC_GE, ready, scope);
    const int upper = find_term(plan, cur, -1, OPC_LT | OPC_LE, ready, scope);
    if (lower >= 0 || upper >= 0) {
      lv->index = nullptr;
      lv->eq_count = 0;
      lv->lower_term = lower;
      lv->upper_term = upper;
      lv->loop_flags = LOOP_ROWID | LOOP_RANGE | (lower >= 0 ? LOOP_BTM_LIMIT : 0) |
                       (upper >= 0 ? LOOP_TOP_LIMIT : 0);
      return;
    }
  }
  if (lv->index != nullptr && (plan->flags & PLAN_FORCE_TABLE) == 0 &&
      covers(lv->index, lv->columns_needed)) {
    lv->loop_flags |= LOOP_INDEX_ONLY;
  }
}

int bit_length(uint64_t m) {
  int n = 0;
  while (m != 0) {
    ++n;
    m >>= 1;
  }
  return n;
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
  if ((lv->loop_flags & LOOP_INDEX_ONLY) == 0) {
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
  if (lv->index != nullptr) {
    lv->index_cursor = pc->cursor_count++;
    KeyDesc* kd = key_desc_of_index(pc, lv->index);
    if (kd != nullptr) {
      emit4(pc, OP_OpenRead, lv->index_cursor, lv->index->root_page, db, kd, ARG4_KEYDESC);
    }
  }
}

// Codes the value side of term i into reg; a NULL value leaves the loop
// (no row compares equal to or in range of NULL).
void code_value(PlanInfo* plan, int i, int reg, int exit) {
  ExprNode* v = plan->terms.terms[i].value;
  expr_code(plan->pc, v, reg);
  if (expr_can_be_null(v)) emit(plan->pc, OP_IsNull, reg, exit);
}

void code_rowid_loop(PlanInfo* plan, PlanLevel* lv) {
  ParseContext* pc = plan->pc;
  const int cur = lv->cursor;
  if (lv->loop_flags & LOOP_EQ) {
    const int reg = reg_alloc(pc);
    expr_code(pc, plan->terms.terms[lv->eq_terms[0]].value, reg);
    emit(pc, OP_MustBeInt, reg, lv->next_label);
    emit(pc, OP_NotExists, cur, lv->next_label, reg);
    mark_done(plan, lv->eq_terms[0]);
    lv->close_opcode = 0;
    return;
  }
  if (lv->lower_term >= 0) {
    const PlanTerm* t = &plan->terms.terms[lv->lower_term];
    const int reg = reg_alloc(pc);
    expr_code(pc, t->value, reg);
    emit(pc, t->op_class == OPC_GT ? OP_SeekGT : OP_SeekGE, cur, lv->break_label, reg);
    mark_done(plan, lv->lower_term);
  } else {
    emit(pc, OP_Rewind, cur, lv->break_label);
  }
  int end_reg = 0;
  int end_op = 0;
  if (lv->upper_term >= 0) {
    const PlanTerm* t = &plan->terms.terms[lv->upper_term];
    end_reg = reg_alloc(pc);
    expr_code(pc, t->value, end_reg);
    end_op = t->op_class == OPC_LT ? OP_Ge : OP_Gt;
    mark_done(plan, lv->upper_term);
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
  lv->close_opcode = OP_Next;
  lv->close_p1 = cur;
  lv->close_p2 = top;
  lv->close_p5 = 0;
}

// Affinity letters for `n` key registers starting at index column 0,
// the last of which is compared through term `last` (-1: all are =
// terms of lv).  Owned by the caller (conn_free); null on out of memory.
char* key_affinities(PlanInfo* plan, PlanLevel* lv, int n, int last) {
  char* z = static_cast<char*>(conn_alloc(plan->pc->connection, n + 1));
  if (z == nullptr) return nullptr;
  for (int k = 0; k < n; ++k) {
    const int term = k < lv->eq_count ? lv->eq_terms[k] : last;
    const char aff = term >= 0 ? comparison_affinity(&plan->terms.terms[term]) : 0;
    z[k] = aff == 0 ? AFF_BLOB : aff;
  }
  z[n] = 0;
  return z;
}

void apply_affinities(PlanInfo* plan, PlanLevel* lv, int first, int n, int last) {
  if (n <= 0) return;
  char* z = key_affinities(plan, lv, n, last);
  if (z == nullptr) return;
  emit4(plan->pc, OP_Affinity, first, n, 0, z, 0);
  conn_free(plan->pc->connection, z);
}

void code_index_loop(PlanInfo* plan, PlanLevel* lv, FromItem* item) {
  ParseContext* pc = plan->pc;
  Program* prog = codegen_program(pc);
  const int idx = lv->index_cursor;
  const int n_eq = lv->eq_count;
  const int regs = reg_alloc_n(pc, n_eq + 1);
  for (int k = 0; k < n_eq; ++k) {
    code_value(plan, lv->eq_terms[k], regs + k, lv->break_label);
    mark_done(plan, lv->eq_terms[k]);
  }
  // The start of the range.  An upper bound alone must not start at the
  // NULL entries, which sort first: the seek then starts past NULL.
  int n_start = n_eq;
  int start_op = n_eq > 0 ? OP_SeekGE : OP_Rewind;
  const int col = n_eq < lv->index->key_column_count ? lv->index->columns[n_eq] : -1;
  if (lv->lower_term >= 0) {
    const PlanTerm* t = &plan->terms.terms[lv->lower_term];
    code_value(plan, lv->lower_term, regs + n_eq, lv->break_label);
    start_op = t->op_class == OPC_GT ? OP_SeekGT : OP_SeekGE;
    n_start = n_eq + 1;
    mark_done(plan, lv->lower_term);
  } else if (lv->upper_term >= 0 && col >= 0 && item->table->columns[col].not_null == 0) {
    emit(pc, OP_Null, 0, regs + n_eq);
    start_op = OP_SeekGT;
    n_start = n_eq + 1;
  }
  apply_affinities(plan, lv, regs, lv->lower_term >= 0 ? n_start : n_eq, lv->lower_term);
  if (start_op == OP_Rewind) {
    emit(pc, OP_Rewind, idx, lv->break_label);
  } else {
    const int seek = emit(pc, start_op, idx, lv->break_label, regs);
    program_change_p4(prog, seek, nullptr, ARG4_INT32, n_start);
  }
  // The end of the range.
  int end_regs = regs;
  int n_end = n_eq;
  int end_op = OP_IdxGT;
  if (lv->upper_term >= 0) {
    const PlanTerm* t = &plan->terms.terms[lv->upper_term];
    end_regs = reg_alloc_n(pc, n_eq + 1);
    if (n_eq > 0) emit(pc, OP_Copy, regs, end_regs, n_eq - 1);
    code_value(plan, lv->upper_term, end_regs + n_eq, lv->break_label);
    apply_affinities(plan, lv, end_regs, n_eq + 1, lv->upper_term);
    n_end = n_eq + 1;
    end_op = t->op_class == OPC_LT ? OP_IdxGE : OP_IdxGT;
    mark_done(plan, lv->upper_term);
  }
  const int top = current_address(pc);
  cache_clear(pc);
  if (n_end > 0) {
    const int test = emit(pc, end_op, idx, lv->break_label, end_regs);
    program_change_p4(prog, test, nullptr, ARG4_INT32, n_end);
  }
  if ((lv->loop_flags & LOOP_INDEX_ONLY) == 0) {
    const int r = reg_alloc(pc);
    emit(pc, OP_IdxRowid, idx, r);
    emit(pc, OP_Seek, lv->cursor, r);
  }
  if (lv->loop_flags & LOOP_ONE_ROW) {
    lv->close_opcode = 0;
  } else {
    lv->close_opcode = OP_Next;
    lv->close_p1 = idx;
    lv->close_p2 = top;
    lv->close_p5 = 0;
  }
}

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

void code_full_scan(PlanInfo* plan, PlanLevel* lv) {
  ParseContext* pc = plan->pc;
  emit(pc, OP_Rewind, lv->cursor, lv->break_label);
  const int top = current_address(pc);
  cache_clear(pc);
  lv->close_opcode = OP_Next;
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
      if (pass == 0 && t->on_level != level) continue;
      expr_if_false(pc, t->expr, lv->next_label, JUMP_IF_NULL);
      t->flags |= TERM_DONE;
    }
  }
}

// Terms of the ON clause of a LEFT JOIN belong to its right table's
// level: they need that table, and cannot restrict the tables left of it.
void mark_on_terms(PlanInfo* plan) {
  FromList* from = plan->from;
  for (int i = 0; i < plan->terms.count; ++i) {
    PlanTerm* t = &plan->terms.terms[i];
    const ExprNode* e = t->expr;
    if ((e->flags & EF_FROM_JOIN) == 0 || (e->flags & (EF_REDUCED | EF_TOKEN_ONLY))) continue;
    for (int j = 1; j < plan->level_count; ++j) {
      if (from->items[j].cursor != e->right_join_cursor) continue;
      if ((from->items[j].join_type & JT_LEFT) == 0) break;
      t->on_level = j;
      t->all_prereq |= uint64_t{1} << j;
      break;
    }
  }
}

void plan_free(Connection* conn, PlanInfo* plan) {
  if (plan == nullptr) return;
  terms_free(conn, &plan->terms);
  conn_free(conn, plan);
}

}  // namespace

PlanInfo* plan_begin(ParseContext* pc, FromList* from, ExprNode* where, ExprItems* order_by,
                     ExprItems* result, uint16_t flags, int index_cursor) {
  (void)index_cursor;
  Connection* conn = pc->connection;
  const int n = from != nullptr ? from->count : 0;
  if (n > kMaxTables) {
    parse_error(pc, "at most %d tables in a join", kMaxTables);
    return nullptr;
  }
  const int levels = (flags & PLAN_ONETABLE_ONLY) ? (n > 0 ? 1 : 0) : n;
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
  for (int i = 0; i < n; ++i) plan->masks.cursors[plan->masks.count++] = from->items[i].cursor;
  if (!terms_split_and_analyse(conn, &plan->terms, &plan->masks, where)) {
    plan_free(conn, plan);
    return nullptr;
  }
  plan->level_count = levels;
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
  // Paths, then the cursor opens, then the loop heads.
  uint64_t ready = 0;
  for (int i = 0; i < levels; ++i) {
    PlanLevel* lv = &plan->levels[i];
    FromItem* item = &from->items[i];
    lv->from_position = i;
    lv->cursor = item->cursor;
    lv->index_cursor = -1;
    lv->columns_needed = columns_needed(plan, item, where);
    choose_path(plan, lv, item, ready, i);
    ready |= uint64_t{1} << i;
  }
  plan->output_rows = levels == 1 && (plan->levels[0].loop_flags & LOOP_ONE_ROW) ? 0 : 200;
  for (int i = 0; i < levels; ++i) open_cursors(plan, &plan->levels[i], &from->items[i]);
  plan->after_opens = current_address(pc);
  ready = 0;
  for (int i = 0; i < levels; ++i) {
    PlanLevel* lv = &plan->levels[i];
    lv->break_label = emit_label(pc);
    lv->next_label = emit_label(pc);
    if (i > 0 && (from->items[i].join_type & JT_LEFT)) {
      lv->left_join_reg = reg_alloc(pc);
      emit(pc, OP_Integer, 0, lv->left_join_reg);
    }
    plan_explain_level(plan, i);
    if (from->items[i].via_coroutine || from->items[i].recursive) {
      code_register_scan(plan, lv, &from->items[i]);
    } else if (lv->loop_flags & LOOP_ROWID) {
      code_rowid_loop(plan, lv);
    } else if (lv->index != nullptr) {
      code_index_loop(plan, lv, &from->items[i]);
    } else {
      code_full_scan(plan, lv);
    }
    lv->body_address = current_address(pc);
    ready |= uint64_t{1} << i;
    code_ready_terms(plan, i, ready);
    plan->continue_label = lv->next_label;
  }
  if (conn->out_of_memory || pc->error_count > 0) {
    plan_free(conn, plan);
    return nullptr;
  }
  return plan;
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
    place_label(pc, lv->break_label);
    if (lv->left_join_reg != 0) {
      // No row matched: the body runs once more with this table's
      // columns NULL.
      const int matched = emit_label(pc);
      emit(pc, OP_IfPos, lv->left_join_reg, matched);
      if ((lv->loop_flags & LOOP_INDEX_ONLY) == 0) emit(pc, OP_NullRow, lv->cursor);
      if (lv->index_cursor >= 0) emit(pc, OP_NullRow, lv->index_cursor);
      emit(pc, OP_Goto, 0, lv->body_address);
      place_label(pc, matched);
    }
  }
  place_label(pc, plan->break_label);
  cache_clear(pc);
  const int end = current_address(pc);
  for (int i = 0; i < plan->level_count && prog != nullptr; ++i) {
    PlanLevel* lv = &plan->levels[i];
    if ((lv->loop_flags & LOOP_INDEX_ONLY) == 0) emit(pc, OP_Close, lv->cursor);
    if (lv->index_cursor >= 0) emit(pc, OP_Close, lv->index_cursor);
    if ((lv->loop_flags & LOOP_INDEX_ONLY) == 0 || lv->index == nullptr) continue;
    // Reads of the table become reads of the index entry.
    for (int addr = plan->after_opens; addr < end; ++addr) {
      VmOp* op = program_op(prog, addr);
      if (op == nullptr || op->p1 != lv->cursor) continue;
      if (op->opcode == OP_Column) {
        for (int k = 0; k < lv->index->key_column_count; ++k) {
          if (lv->index->columns[k] == op->p2) {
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
  plan_free(conn, plan);
}

int plan_continue_label(const PlanInfo* plan) { return plan->continue_label; }
int plan_break_label(const PlanInfo* plan) { return plan->break_label; }
int16_t plan_output_rows(const PlanInfo* plan) { return plan->output_rows; }
int plan_distinct(const PlanInfo* plan) { return plan->distinct; }
int plan_ordered_terms(const PlanInfo* plan) { return plan->ordered_terms; }
