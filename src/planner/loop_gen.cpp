// Candidate loops of one FROM item: a full scan, row-id lookups and
// ranges, each index with its leading = / IN / IS NULL columns and a
// range on the next one, full index scans that deliver an order or read
// less than the table, and automatic indexes.  Every candidate carries a
// setup cost, a run cost per outer row and an output-row estimate in
// LogCost units; loop_insert keeps only candidates that no other one
// beats on prerequisites, cost and rows.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "planner/plan_internal.h"
#include "vm/value.h"

namespace {

// What the generator knows about the item being planned.
struct Gen {
  PlanInfo* plan;
  int position;
  FromItem* item;
  TableDef* table;
  int cursor;
  uint64_t self;
  uint64_t extra;
  bool left_join;
  uint64_t columns_needed;
  LogCost table_rows;
  LogCost table_width;
};

// Only its own ON terms may position the right table of a LEFT JOIN (a
// WHERE term must still be tested on its row of NULLs), and an ON term
// of a LEFT JOIN positions no other table.
bool item_may_use(const Gen& g, const PlanTerm* t) {
  return g.left_join ? t->on_item == g.position : (t->on_item < 0 || t->on_item == g.position);
}

bool covers(const IndexDef* ix, uint64_t used) {
  if (used & (uint64_t{1} << 63)) return false;
  for (int c = 0; c < 63; ++c) {
    if ((used & (uint64_t{1} << c)) == 0) continue;
    bool found = false;
    for (int k = 0; k < ix->column_count && !found; ++k) found = ix->columns[k] == c;
    if (!found) return false;
  }
  return true;
}

bool loop_uses_term(const PlanLoop* loop, const PlanInfo* plan, int j) {
  for (int k = 0; k < loop->term_count; ++k) {
    const int x = loop->terms[k];
    if (x < 0) continue;
    if (x == j || plan->terms.terms[x].parent == j) return true;
  }
  return false;
}

bool is_small_int(const ExprNode* e) {
  e = expr_skip_transparent(e);
  if (e == nullptr) return false;
  if (e->kind == TK_INTEGER && (e->flags & EF_INT_VALUE)) return e->u.value <= 1;
  if (e->kind == TK_NEGATE) {
    const ExprNode* x = expr_skip_transparent(e->left);
    return x != nullptr && x->kind == TK_INTEGER && (x->flags & EF_INT_VALUE) && x->u.value == 1;
  }
  return false;
}

// Lowers the output estimate for the terms of the WHERE clause the loop
// does not use but that will be tested in it.
void adjust_output(const Gen& g, PlanLoop* loop) {
  const PlanInfo* plan = g.plan;
  const uint64_t available = loop->prereq | g.self;
  LogCost reduce = 0;
  for (int j = 0; j < plan->terms.count; ++j) {
    const PlanTerm* t = &plan->terms.terms[j];
    if (t->flags & TERM_ADDED) continue;
    if ((t->all_prereq & g.self) == 0 || (t->all_prereq & ~available) != 0) continue;
    if (loop_uses_term(loop, plan, j)) continue;
    if (t->truth <= 0) {
      loop->output_rows = static_cast<LogCost>(loop->output_rows + t->truth);
    } else {
      loop->output_rows = static_cast<LogCost>(loop->output_rows - 1);
      if (t->op_class & OPC_EQ) {
        const LogCost r = is_small_int(t->value) ? 10 : 20;
        if (r > reduce) reduce = r;
      }
    }
  }
  if (loop->output_rows > g.table_rows - reduce) {
    loop->output_rows = static_cast<LogCost>(g.table_rows - reduce);
  }
}

bool loop_list_append(Connection* conn, LoopList* list, const PlanLoop* loop) {
  if (list->count == list->capacity) {
    const int n = list->capacity == 0 ? 16 : list->capacity * 2;
    auto* grown = static_cast<PlanLoop*>(conn_alloc(conn, static_cast<int64_t>(sizeof(PlanLoop)) * n));
    if (grown == nullptr) return false;
    for (int i = 0; i < list->count; ++i) grown[i] = list->loops[i];
    conn_free(conn, list->loops);
    list->loops = grown;
    list->capacity = n;
  }
  list->loops[list->count++] = *loop;
  return true;
}

int used_terms(const PlanLoop* x) {
  int n = 0;
  for (int k = 0; k < x->term_count; ++k) n += x->terms[k] >= 0 ? 1 : 0;
  return n;
}

// True when x uses fewer terms than y, all of them also used by y, and
// costs no more.
bool cheaper_subset(const PlanLoop* x, const PlanLoop* y) {
  if (used_terms(x) >= used_terms(y) || x->skip_count > y->skip_count) return false;
  if (x->run_cost > y->run_cost) return false;
  if (x->run_cost == y->run_cost && x->output_rows > y->output_rows) return false;
  for (int i = 0; i < x->term_count; ++i) {
    if (x->terms[i] < 0) continue;
    bool found = false;
    for (int k = 0; k < y->term_count && !found; ++k) found = y->terms[k] == x->terms[i];
    if (!found) return false;
  }
  return true;
}

// Adds the template to the candidates unless another candidate is at
// least as good; replaces the candidates it beats.
bool loop_insert(Gen& g, PlanLoop* tmpl) {
  LoopList* list = &g.plan->candidates;
  if (tmpl->index != nullptr) {
    for (int i = 0; i < list->count; ++i) {
      const PlanLoop* x = &list->loops[i];
      if (x->from_position != tmpl->from_position || x->index == nullptr) continue;
      if ((x->flags & LOOP_INDEXED) == 0) continue;
      if (cheaper_subset(x, tmpl)) {
        tmpl->run_cost = x->run_cost;
        tmpl->output_rows = static_cast<LogCost>(x->output_rows - 1);
      } else if (cheaper_subset(tmpl, x)) {
        tmpl->run_cost = x->run_cost;
        tmpl->output_rows = static_cast<LogCost>(x->output_rows + 1);
      }
    }
  }
  int replace = -1;
  for (int i = 0; i < list->count; ++i) {
    PlanLoop* x = &list->loops[i];
    if (x->from_position != tmpl->from_position || x->sort_index != tmpl->sort_index) continue;
    if ((x->flags & LOOP_AUTO_INDEX) && (tmpl->flags & LOOP_AUTO_INDEX) == 0 && tmpl->index != nullptr &&
        (tmpl->flags & LOOP_EQ) && tmpl->skip_count == 0 && (tmpl->prereq & ~x->prereq) == 0) {
      // A real index with = constraints beats building one.
    } else if ((x->prereq & ~tmpl->prereq) == 0 && x->setup_cost <= tmpl->setup_cost &&
               x->run_cost <= tmpl->run_cost && x->output_rows <= tmpl->output_rows) {
      return true;  // the template is no better than x
    } else if (!((tmpl->prereq & ~x->prereq) == 0 && x->setup_cost >= tmpl->setup_cost &&
                 x->run_cost >= tmpl->run_cost && x->output_rows >= tmpl->output_rows)) {
      // A loop with a setup cost (an automatic index) never replaces one
      // without: over few outer rows the cheaper setup wins.
      continue;
    }
    if (replace < 0) {
      replace = i;
    } else {
      // Later equivalents of a replaced loop go too.
      list->loops[i] = list->loops[--list->count];
      --i;
    }
  }
  if (replace >= 0) {
    list->loops[replace] = *tmpl;
    return true;
  }
  return loop_list_append(g.plan->pc->connection, list, tmpl);
}

// Row estimate of a range on top of `output` rows (no value statistics).
LogCost range_output(LogCost output, const PlanTerm* lower, const PlanTerm* upper) {
  LogCost n = output;
  const PlanTerm* bounds[2] = {lower, upper};
  for (const PlanTerm* b : bounds) {
    if (b == nullptr) continue;
    n = static_cast<LogCost>(b->truth <= 0 ? n + b->truth : n - 20);
  }
  if (lower != nullptr && upper != nullptr && lower->truth > 0 && upper->truth > 0) n = static_cast<LogCost>(n - 20);
  if (n < 10) n = 10;
  const LogCost bounded = static_cast<LogCost>(output - (lower != nullptr) - (upper != nullptr));
  return n < bounded ? n : bounded;
}

// The columns known equal to one column through "a = b" terms that make
// them interchangeable (the first pair is the column itself).
struct Equivalents {
  int count;
  int cursors[11];
  int columns[11];
  int find(int cursor, int column) const {
    for (int i = 0; i < count; ++i) {
      if (cursors[i] == cursor && columns[i] == column) return i;
    }
    return -1;
  }
};

void equivalents_of(const PlanInfo* plan, int cursor, int column, Equivalents* eq) {
  eq->count = 1;
  eq->cursors[0] = cursor;
  eq->columns[0] = column;
  for (int i = 0; i < eq->count; ++i) {
    for (int j = 0; j < plan->terms.count && eq->count < 11; ++j) {
      const PlanTerm* t = &plan->terms.terms[j];
      if (!t->equiv || t->left_cursor != eq->cursors[i] || t->left_column != eq->columns[i]) continue;
      const ExprNode* v = expr_skip_transparent(t->value);
      if (v == nullptr || v->kind != TK_COLUMN_REF || eq->find(v->cursor, v->column) >= 0) continue;
      eq->cursors[eq->count] = v->cursor;
      eq->columns[eq->count] = v->column;
      eq->count++;
    }
  }
}

// Key layout of the index being extended (the row id is a one-column
// unique pseudo-index).
struct KeyInfo {
  IndexDef* index;  // null: the row id
  int key_count;
  const LogCost* estimates;
  LogCost width;
  bool unordered;
};

int column_at(const KeyInfo& k, int i) { return k.index != nullptr ? k.index->columns[i] : -1; }

bool extend(Gen& g, const KeyInfo& key, PlanLoop* tmpl, LogCost m) {
  PlanInfo* plan = g.plan;
  const int e = tmpl->eq_count;
  if (e >= key.key_count || tmpl->term_count + 2 > kLoopTerms) return true;
  uint16_t ops = 0;
  if (tmpl->flags & LOOP_BTM_LIMIT) {
    ops = OPC_LT | OPC_LE;
  } else if (key.index == nullptr || g.left_join) {
    ops = OPC_EQ | OPC_IN | OPC_GT | OPC_GE | OPC_LT | OPC_LE;
  } else {
    ops = OPC_EQ | OPC_IN | OPC_GT | OPC_GE | OPC_LT | OPC_LE | OPC_ISNULL;
  }
  if (key.unordered) ops &= static_cast<uint16_t>(~(OPC_GT | OPC_GE | OPC_LT | OPC_LE));
  const int column = column_at(key, e);
  const PlanLoop saved = *tmpl;
  // Each IN used runs a loop of its own around the level's: their number is bounded.
  int in_loops = 0;
  for (int k = 0; k < tmpl->term_count; ++k) {
    if (tmpl->terms[k] >= 0 && plan->terms.terms[tmpl->terms[k]].op_class == OPC_IN) ++in_loops;
  }
  if (in_loops >= kMaxInLoops) ops &= static_cast<uint16_t>(~OPC_IN);
  Equivalents eq;
  equivalents_of(plan, g.cursor, column, &eq);
  for (int j = 0; j < plan->terms.count; ++j) {
    const PlanTerm* t = &plan->terms.terms[j];
    if (t->flags & TERM_DONE) continue;
    const int pair = eq.find(t->left_cursor, t->left_column);
    if (pair < 0) continue;
    // Through an equivalent column: never an ON term, never IS NULL.
    if (pair > 0 && (t->on_item >= 0 || (t->expr->flags & EF_FROM_JOIN) || t->op_class == OPC_ISNULL)) continue;
    if ((t->op_class & ops) == 0 || !item_may_use(g, t)) continue;
    if (t->right_prereq & g.self) continue;
    if (t->op_class == OPC_ISNULL && (column < 0 || g.table->columns[column].not_null != 0)) continue;
    PlanTerm probe = *t;
    probe.left_column = column;
    if (key.index != nullptr && !term_usable_on_index(plan->pc, &probe, g.table, key.index, e)) continue;
    if (column >= 0 && key.index == nullptr) continue;
    *tmpl = saved;
    tmpl->terms[tmpl->term_count++] = j;
    tmpl->prereq = (saved.prereq | t->right_prereq) & ~g.self;
    LogCost n = 0;
    bool range = false;
    bool top = false;
    if (t->op_class == OPC_IN) {
      tmpl->flags |= LOOP_IN;
      if (t->expr->flags & EF_IS_SELECT) {
        n = 46;
      } else {
        n = log_cost(t->expr->x.list != nullptr ? static_cast<uint64_t>(t->expr->x.list->count) : 0);
      }
    } else if (t->op_class == OPC_EQ) {
      tmpl->flags |= LOOP_EQ;
      const bool unique = key.index == nullptr || key.index->conflict != 0;
      if (key.index == nullptr || (m == 0 && e + 1 == key.key_count)) {
        tmpl->flags |= unique ? LOOP_ONE_ROW : LOOP_UNIQUE_WANTED;
      }
    } else if (t->op_class == OPC_ISNULL) {
      tmpl->flags |= LOOP_ISNULL;
    } else if (t->op_class & (OPC_GT | OPC_GE)) {
      tmpl->flags |= LOOP_RANGE | LOOP_BTM_LIMIT;
      range = true;
    } else {
      tmpl->flags |= LOOP_RANGE | LOOP_TOP_LIMIT;
      range = true;
      top = true;
    }
    if (range) {
      const PlanTerm* lower = nullptr;
      const PlanTerm* upper = nullptr;
      if (top) {
        upper = t;
        if (saved.flags & LOOP_BTM_LIMIT) lower = &plan->terms.terms[saved.terms[saved.term_count - 1]];
        // The output before the lower bound was applied.
        tmpl->output_rows = range_output(
            (saved.flags & LOOP_BTM_LIMIT) ? static_cast<LogCost>(saved.output_rows) : saved.output_rows,
            lower, upper);
      } else {
        tmpl->output_rows = range_output(saved.output_rows, t, nullptr);
      }
    } else {
      tmpl->eq_count++;
      const int c = tmpl->eq_count;
      if (t->truth <= 0 && column >= 0) {
        tmpl->output_rows = static_cast<LogCost>(tmpl->output_rows + t->truth - n);
      } else {
        tmpl->output_rows = static_cast<LogCost>(tmpl->output_rows + key.estimates[c] - key.estimates[c - 1]);
        if (t->op_class == OPC_ISNULL) tmpl->output_rows = static_cast<LogCost>(tmpl->output_rows + 10);
      }
    }
    const LogCost before_cost = tmpl->output_rows;
    const LogCost index_cost =
        static_cast<LogCost>(tmpl->output_rows + 1 + (15 * key.width) / (g.table_width > 0 ? g.table_width : 1));
    tmpl->run_cost = log_cost_add(est_log(key.estimates[0]), index_cost);
    if ((tmpl->flags & (LOOP_INDEX_ONLY | LOOP_ROWID)) == 0) {
      tmpl->run_cost = log_cost_add(tmpl->run_cost, static_cast<LogCost>(tmpl->output_rows + 16));
    }
    tmpl->run_cost = static_cast<LogCost>(tmpl->run_cost + m + n);
    tmpl->output_rows = static_cast<LogCost>(tmpl->output_rows + m + n);
    PlanLoop inserted = *tmpl;
    adjust_output(g, &inserted);
    if (!loop_insert(g, &inserted)) return false;
    // A range is estimated afresh from the rows before it when the
    // other bound joins it.
    tmpl->output_rows = range ? saved.output_rows : before_cost;
    if (!top && tmpl->eq_count < key.key_count) {
      if (!extend(g, key, tmpl, static_cast<LogCost>(m + n))) return false;
    }
  }
  *tmpl = saved;
  // Skip-scan: with enough rows per value of the next column, step
  // through its distinct values and look up the columns after it.
  if (key.index != nullptr && e == tmpl->skip_count && e + 1 < key.key_count &&
      key.estimates[e + 1] >= 42 && tmpl->term_count + 3 <= kLoopTerms) {
    tmpl->terms[tmpl->term_count++] = -1;
    tmpl->eq_count++;
    tmpl->skip_count++;
    tmpl->flags |= LOOP_SKIP_SCAN;
    const LogCost iterations = static_cast<LogCost>(key.estimates[e] - key.estimates[e + 1]);
    tmpl->output_rows = static_cast<LogCost>(tmpl->output_rows - iterations);
    const bool ok = extend(g, key, tmpl, static_cast<LogCost>(m + iterations + 5));
    *tmpl = saved;
    if (!ok) return false;
  }
  return true;
}

// True when the ORDER BY list starts, before its first term that is not
// a plain column, with a column of this item that is the row id
// (ix null) or a key column of ix.
bool might_help_order(const Gen& g, const IndexDef* ix) {
  const ExprItems* order = g.plan->order_by;
  if (order == nullptr) return false;
  if (ix != nullptr && ix->unordered) return false;
  for (int i = 0; i < order->count; ++i) {
    const ExprNode* e = expr_skip_transparent(order->items[i].expr);
    if (e == nullptr || e->kind != TK_COLUMN_REF) return false;
    if (e->cursor != g.cursor) continue;
    const int col = e->column == g.table->ipk_column ? -1 : e->column;
    if (ix == nullptr) {
      if (col < 0) return true;
      continue;
    }
    for (int k = 0; k < ix->key_column_count; ++k) {
      if (ix->columns[k] == col) return true;
    }
  }
  return false;
}

bool add_auto_index_loops(Gen& g) {
  PlanInfo* plan = g.plan;
  for (int j = 0; j < plan->terms.count; ++j) {
    const PlanTerm* t = &plan->terms.terms[j];
    if ((t->flags & TERM_DONE) || t->left_cursor != g.cursor || t->op_class != OPC_EQ) continue;
    if (t->left_column < 0 || (t->right_prereq & g.self) || !item_may_use(g, t)) continue;
    const char aff = term_affinity(t);
    const char col_aff = g.table->columns[t->left_column].affinity;
    if (aff != 0 && ((aff >= AFF_NUMERIC) != (col_aff >= AFF_NUMERIC) ||
                     (aff < AFF_NUMERIC && aff != col_aff))) {
      continue;
    }
    PlanLoop loop{};
    loop.self_mask = g.self;
    loop.from_position = static_cast<uint8_t>(g.position);
    loop.prereq = (g.extra | t->right_prereq) & ~g.self;
    loop.setup_cost = static_cast<LogCost>(est_log(g.table_rows) + g.table_rows + 4 +
                                           (g.item->select == nullptr ? 24 : 0));
    loop.output_rows = 43;
    loop.run_cost = log_cost_add(est_log(g.table_rows), 43);
    loop.flags = LOOP_AUTO_INDEX | LOOP_EQ | LOOP_INDEXED | LOOP_INDEX_ONLY;
    loop.eq_count = 1;
    loop.term_count = 1;
    loop.terms[0] = j;
    if (!loop_insert(g, &loop)) return false;
  }
  return true;
}

LogCost width_of(LogCost w) { return w > 0 ? w : 1; }

// True when the WHERE clause implies every AND term of a partial index's
// condition (each is one of its terms, the index's own columns read
// through this item): the index then holds every row the query wants.
bool partial_usable(const Gen& g, const ExprNode* cond) {
  cond = expr_skip_transparent(cond);
  if (cond == nullptr) return true;
  if (cond->kind == TK_AND) return partial_usable(g, cond->left) && partial_usable(g, cond->right);
  const PlanInfo* plan = g.plan;
  for (int j = 0; j < plan->terms.count; ++j) {
    const PlanTerm* t = &plan->terms.terms[j];
    if ((t->flags & TERM_ADDED) || !item_may_use(g, t)) continue;
    if (expr_compare(t->expr, cond, g.cursor) == 0) return true;
  }
  return false;
}

// The cheapest lookup (not a scan) that answers alternative `alt` of an
// OR on FROM item `position` by itself; false when none does (or out of
// memory, with the connection's flag set).
bool best_alternative(PlanInfo* plan, int position, uint64_t extra, ExprNode* alt, PlanLoop* best) {
  Connection* conn = plan->pc->connection;
  auto* sub = static_cast<PlanInfo*>(conn_alloc_zero(conn, static_cast<int64_t>(sizeof(PlanInfo))));
  if (sub == nullptr) return false;
  sub->pc = plan->pc;
  sub->from = plan->from;
  sub->result = plan->result;
  sub->masks = plan->masks;
  sub->flags = PLAN_ONETABLE_ONLY | PLAN_FORCE_TABLE;
  sub->level_count = 1;
  bool found = false;
  if (terms_split_and_analyse(plan->pc, &sub->terms, &sub->masks, alt) &&
      loops_add_for_item(sub, position, extra)) {
    for (int i = 0; i < sub->candidates.count; ++i) {
      const PlanLoop* x = &sub->candidates.loops[i];
      if ((x->flags & (LOOP_EQ | LOOP_IN | LOOP_RANGE)) == 0) continue;
      if (!found || x->run_cost < best->run_cost) {
        *best = *x;
        found = true;
      }
    }
  }
  terms_free(conn, &sub->terms);
  conn_free(conn, sub->candidates.loops);
  conn_free(conn, sub);
  return found;
}

// One candidate per OR term on this item whose every alternative has a
// lookup: the lookups run one after the other, a row set keeping a row
// found by two of them from coming out twice.
bool add_or_loops(Gen& g) {
  PlanInfo* plan = g.plan;
  if (g.left_join || (plan->flags & PLAN_ONETABLE_ONLY)) return true;
  for (int j = 0; j < plan->terms.count; ++j) {
    const PlanTerm* t = &plan->terms.terms[j];
    if ((t->flags & TERM_DONE) || t->op_class != OPC_OR || t->left_cursor != g.cursor) continue;
    ExprNode* alts[64];
    const int n = or_alternatives(t->expr, alts, 64);
    if (n < 2) continue;
    LogCost cost = 0;
    LogCost rows = 0;
    uint64_t prereq = g.extra | t->right_prereq;
    bool ok = true;
    for (int k = 0; k < n && ok; ++k) {
      PlanLoop best{};
      ok = best_alternative(plan, g.position, g.extra, alts[k], &best);
      if (!ok) break;
      cost = k == 0 ? best.run_cost : log_cost_add(cost, best.run_cost);
      rows = k == 0 ? best.output_rows : log_cost_add(rows, best.output_rows);
      prereq |= best.prereq;
    }
    if (plan->pc->connection->out_of_memory) return false;
    if (!ok) continue;
    PlanLoop loop{};
    loop.self_mask = g.self;
    loop.from_position = static_cast<uint8_t>(g.position);
    loop.prereq = prereq & ~g.self;
    loop.run_cost = static_cast<LogCost>(cost + 1);
    loop.output_rows = rows;
    loop.flags = LOOP_MULTI_OR;
    loop.term_count = 1;
    loop.terms[0] = j;
    if (!loop_insert(g, &loop)) return false;
  }
  return true;
}

}  // namespace

void term_mark_done(PlanInfo* plan, int i) {
  if (i < 0) return;
  PlanTerm* t = &plan->terms.terms[i];
  if (t->flags & TERM_DONE) return;
  t->flags |= TERM_DONE;
  // The parent counts as answered once all its derived terms are used.
  if (t->parent >= 0) {
    PlanTerm* p = &plan->terms.terms[t->parent];
    if (--p->child_count <= 0) p->flags |= TERM_DONE;
  }
  for (int j = 0; j < plan->terms.count; ++j) {
    PlanTerm* c = &plan->terms.terms[j];
    if (c->parent == i && (c->expr == t->expr)) c->flags |= TERM_DONE;
  }
}

bool loops_add_for_item(PlanInfo* plan, int position, uint64_t extra) {
  FromItem* item = &plan->from->items[position];
  Gen g{};
  g.plan = plan;
  g.position = position;
  g.item = item;
  g.table = item->table;
  g.cursor = item->cursor;
  g.self = uint64_t{1} << position;
  g.extra = extra;
  g.left_join = position > 0 && (item->join_type & JT_LEFT) != 0;
  TableDef* t = item->table;
  g.table_rows = t != nullptr ? t->estimated_rows : TABLE_NEW_ROW_ESTIMATE;
  g.table_width = t != nullptr ? width_of(t->estimated_row_size) : 1;
  g.columns_needed = plan_columns_needed(plan, item);
  // The full scan.
  PlanLoop scan{};
  scan.self_mask = g.self;
  scan.from_position = static_cast<uint8_t>(position);
  scan.prereq = extra & ~g.self;
  scan.output_rows = g.table_rows;
  scan.run_cost = static_cast<LogCost>(g.table_rows + 16);
  const bool plain = t != nullptr && item->select == nullptr && !item->recursive &&
                     !table_is_virtual(t) && table_has_rowid(t);
  // Automatic indexes first: a real index with = constraints inserted
  // later replaces them.  A subquery qualifies when its rows are stored
  // once (not a coroutine, not refilled for each outer row).
  const bool stored_subquery = t != nullptr && item->select != nullptr && !item->via_coroutine;
  if ((plain || stored_subquery) && (plan->flags & PLAN_ONETABLE_ONLY) == 0 &&
      (plan->pc->connection->flags & DBF_AUTO_INDEX) && item->index == nullptr && !item->not_indexed &&
      !item->correlated && !item->recursive) {
    if (!add_auto_index_loops(g)) return false;
  }
  // A plain table's scan is the row-id order.
  if (plain) scan.flags = LOOP_ROWID;
  if (plain && might_help_order(g, nullptr)) scan.sort_index = 1;
  adjust_output(g, &scan);
  if (!loop_insert(g, &scan)) return false;
  if (!plain) return true;
  // Row-id lookups and ranges.
  LogCost rowid_est[2] = {g.table_rows, 0};
  if (item->index == nullptr) {
    KeyInfo rowid{nullptr, 1, rowid_est, g.table_width, false};
    PlanLoop tmpl = scan;
    tmpl.output_rows = g.table_rows;
    tmpl.flags = LOOP_ROWID;
    if (!extend(g, rowid, &tmpl, 0)) return false;
  }
  // Indexes.
  int number = 1;
  for (IndexDef* ix = t->indexes; ix != nullptr && !item->not_indexed; ix = ix->next) {
    ++number;
    if (item->index != nullptr && item->index != ix) continue;
    if (ix->partial_where != nullptr && !partial_usable(g, ix->partial_where)) continue;
    PlanLoop tmpl{};
    tmpl.self_mask = g.self;
    tmpl.from_position = static_cast<uint8_t>(position);
    tmpl.prereq = extra & ~g.self;
    tmpl.index = ix;
    tmpl.flags = LOOP_INDEXED;
    // A covering index stays index-only unless the caller needs the
    // table row (checked when the loop is coded).
    const bool covering = covers(ix, g.columns_needed);
    if (covering) tmpl.flags |= LOOP_INDEX_ONLY;
    const bool helps = might_help_order(g, ix);
    tmpl.sort_index = static_cast<uint8_t>(helps ? number : 0);
    const LogCost rows = ix->row_estimates[0];
    const LogCost iw = width_of(ix->estimated_row_size);
    if (helps || item->index == ix ||
        (covering && !ix->unordered && iw < g.table_width && (plan->flags & PLAN_ONEPASS_DESIRED) == 0)) {
      PlanLoop full = tmpl;
      full.output_rows = rows;
      full.run_cost = static_cast<LogCost>(rows + 1 + (15 * iw) / g.table_width);
      if (!covering) full.run_cost = log_cost_add(full.run_cost, static_cast<LogCost>(rows + 16));
      adjust_output(g, &full);
      if (!loop_insert(g, &full)) return false;
    }
    tmpl.output_rows = rows;
    KeyInfo key{ix, ix->key_column_count, ix->row_estimates, iw, ix->unordered != 0};
    if (!extend(g, key, &tmpl, 0)) return false;
  }
  if (item->index == nullptr && !item->not_indexed && !add_or_loops(g)) return false;
  return true;
}

bool plan_shortcut(PlanInfo* plan) {
  if (plan->flags & PLAN_FORCE_TABLE) return false;
  FromItem* item = &plan->from->items[0];
  TableDef* t = item->table;
  if (t == nullptr || item->select != nullptr || item->recursive || table_is_virtual(t) ||
      item->index != nullptr || !table_has_rowid(t)) {
    return false;
  }
  PlanLevel* lv = &plan->levels[0];
  PlanLoop loop{};
  loop.self_mask = 1;
  auto find = [&](int column, const IndexDef* ix, int k) {
    for (int j = 0; j < plan->terms.count; ++j) {
      const PlanTerm* x = &plan->terms.terms[j];
      if ((x->flags & TERM_DONE) || x->left_cursor != item->cursor || x->left_column != column) continue;
      if (x->op_class != OPC_EQ || x->right_prereq != 0) continue;
      if (ix != nullptr && !term_usable_on_index(plan->pc, x, t, ix, k)) continue;
      return j;
    }
    return -1;
  };
  const int r = find(-1, nullptr, 0);
  if (r >= 0) {
    loop.flags = LOOP_EQ | LOOP_ROWID | LOOP_ONE_ROW;
    loop.run_cost = 33;
    loop.eq_count = 1;
    loop.term_count = 1;
    loop.terms[0] = r;
  } else {
    for (IndexDef* ix = item->not_indexed ? nullptr : t->indexes; ix != nullptr; ix = ix->next) {
      if (ix->conflict == 0 || ix->partial_where != nullptr || ix->key_column_count > 3) continue;
      int n = 0;
      for (; n < ix->key_column_count; ++n) {
        const int j = find(ix->columns[n], ix, n);
        if (j < 0 || ix->columns[n] < 0) break;
        loop.terms[n] = j;
      }
      if (n < ix->key_column_count) continue;
      loop.flags = LOOP_EQ | LOOP_ONE_ROW | LOOP_INDEXED;
      if (covers(ix, lv->columns_needed)) loop.flags |= LOOP_INDEX_ONLY;
      loop.index = ix;
      loop.run_cost = 39;
      loop.eq_count = static_cast<uint16_t>(n);
      loop.term_count = static_cast<uint16_t>(n);
      break;
    }
    if (loop.flags == 0) return false;
  }
  lv->loop = loop;
  lv->from_position = 0;
  lv->cursor = item->cursor;
  plan->output_rows = 0;
  plan->ordered_terms = plan->order_by != nullptr ? plan->order_by->count : 0;
  if (plan->flags & PLAN_WANT_DISTINCT) plan->distinct = PLAN_DISTINCT_UNIQUE;
  return true;
}

bool distinct_redundant(PlanInfo* plan) {
  if (plan->from == nullptr || plan->from->count != 1 || plan->result == nullptr) return false;
  const FromItem* item = &plan->from->items[0];
  const TableDef* t = item->table;
  if (t == nullptr || item->select != nullptr) return false;
  const ExprItems* r = plan->result;
  auto in_result = [&](int column, const char* collation) {
    for (int i = 0; i < r->count; ++i) {
      const ExprNode* e = expr_skip_transparent(r->items[i].expr);
      if (e == nullptr || e->kind != TK_COLUMN_REF || e->cursor != item->cursor) continue;
      const int c = e->column == t->ipk_column ? -1 : e->column;
      if (c != column) continue;
      if (column < 0) return true;
      const CollationDef* coll = expr_collation(plan->pc, r->items[i].expr);
      if (name_eq(coll != nullptr ? coll->name : "BINARY", collation)) return true;
    }
    return false;
  };
  if (table_has_rowid(t) && in_result(-1, "BINARY")) return true;
  for (const IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
    if (ix->conflict == 0 || ix->partial_where != nullptr) continue;
    bool ok = true;
    for (int k = 0; k < ix->key_column_count && ok; ++k) {
      const int c = ix->columns[k];
      if (c >= 0 && t->columns[c].not_null == 0) {
        ok = false;
        break;
      }
      bool fixed = false;
      for (int j = 0; j < plan->terms.count && !fixed; ++j) {
        const PlanTerm* x = &plan->terms.terms[j];
        fixed = x->left_cursor == item->cursor && x->left_column == c && x->op_class == OPC_EQ &&
                x->right_prereq == 0 && term_usable_on_index(plan->pc, x, t, ix, k);
      }
      const char* coll = ix->collations != nullptr && ix->collations[k] != nullptr ? ix->collations[k] : "BINARY";
      ok = fixed || in_result(c, coll);
    }
    if (ok) return true;
  }
  return false;
}
