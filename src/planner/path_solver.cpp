// The path solver: chooses the join order and one candidate loop per
// FROM item.  It grows partial orders one item at a time, keeping the
// few cheapest per step (1 for one item, 5 for two, 10 for more); a
// partial order that does not deliver the ORDER BY pays for the part of
// the sort still needed.  order_satisfied tells how many leading terms
// of an ORDER BY (or GROUP BY, or DISTINCT list) a loop order delivers.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "planner/plan_internal.h"

namespace {

// Ranks join orders by estimated cost and writes the winner into the plan's levels, which
// plan_begin then codes from outermost to innermost. path_solve extends every kept partial order
// with each candidate that fits, and asks order_satisfied about the sort order for as long as the
// answer is still open. order_satisfied walks the loops outside in, using the two small helpers to
// match list entries to index columns. choose_loops runs path_solve first with a row estimate of
// 0, which ignores sorting, and then again if there is an order list, so results of the first run
// must be overwritable.
const char* collation_name(const CollationDef* c) { return c != nullptr && c->name != nullptr ? c->name : "BINARY"; }

// The column of cursor `cursor` that list entry e names, or -2 when e is
// not a plain column of that cursor (-1: the row id).
int list_column(const ExprNode* e, int cursor, const TableDef* t) {
  e = expr_skip_transparent(e);
  if (e == nullptr || e->kind != TK_COLUMN_REF || e->cursor != cursor) return -2;
  // The integer primary key and the row id are the same value, so both map to -1; with ipk_column
  // 2, an entry naming column 2 gives -1.
  if (t != nullptr && e->column >= 0 && e->column == t->ipk_column) return -1;
  return e->column;
}

// True when column `column` of `cursor` is fixed by an = or IS NULL term
// whose value side only uses `ready` tables (with the list entry's
// collation for =).
bool fixed_by_term(PlanInfo* plan, int cursor, int column, uint64_t ready, const ExprNode* entry) {
  for (int j = 0; j < plan->terms.count; ++j) {
    const PlanTerm* t = &plan->terms.terms[j];
    if (t->left_cursor != cursor || t->left_column != column) continue;
    // A value side that reads a table not yet ready is not constant inside this loop, so such a
    // term fixes nothing.
    if ((t->op_class & (OPC_EQ | OPC_ISNULL)) == 0 || (t->right_prereq & ~ready) != 0) continue;
    if (t->op_class == OPC_EQ && column >= 0) {
      const CollationDef* c = expr_collation(plan->pc, entry);
      // Under another collation equality does not mean one sort value: a case-blind a = 'x' lets
      // through both 'x' and 'X', which a BINARY sort keeps apart.
      if (!name_eq(term_collation(plan->pc, t), collation_name(c))) continue;
    }
    return true;
  }
  return false;
}

}  // namespace

// Checks the first n loops of path followed by last, which need not be stored in the path yet. A
// result of 0 or more is final: that many leading terms are delivered. -1 means the rows so far
// are distinct but terms remain open, so a further inner loop may still deliver them. Bits are
// only ever added to *reverse, one per loop position.
int order_satisfied(PlanInfo* plan, const ExprItems* list, const PlanPath* path, uint16_t flags,
                    int n, const PlanLoop* last, uint64_t* reverse) {
  if (list == nullptr) return 0;
  const int n_order = list->count;
  // The masks hold one bit per term, and building all shifts by n_order, so 63 terms is the limit.
  if (n_order >= 64) return 0;
  const bool group_like = (flags & (PLAN_GROUPBY | PLAN_DISTINCTBY)) != 0;
  const uint64_t all = (uint64_t{1} << n_order) - 1;
  uint64_t sat = 0;
  uint64_t ready = 0;
  uint64_t distinct_mask = 0;
  bool order_distinct = true;
  const PlanLoop* loop = nullptr;
  // Once a loop can return ties, an inner loop starts over for each tied row and can add no order,
  // so the walk stops there.
  for (int i = 0; order_distinct && sat != all && i <= n; ++i) {
    // The previous loop's table is added only now, so ready holds just the tables outside the
    // current loop.
    if (i > 0) ready |= loop->self_mask;
    loop = i < n ? path->loops[i] : last;
    const FromItem* item = &plan->from->items[loop->from_position];
    const int cur = item->cursor;
    const TableDef* t = item->table;
    // Terms fixed by an = on ready tables come in any order.
    for (int k = 0; k < n_order; ++k) {
      if (sat & (uint64_t{1} << k)) continue;
      const int col = list_column(list->items[k].expr, cur, t);
      if (col == -2) continue;
      if (fixed_by_term(plan, cur, col, ready, list->items[k].expr)) sat |= uint64_t{1} << k;
    }
    if ((loop->flags & LOOP_ONE_ROW) == 0) {
      const IndexDef* ix = nullptr;
      int n_key = 0;
      int n_column = 1;
      if (loop->index == nullptr && (loop->flags & LOOP_ROWID)) {
        order_distinct = false;
      } else if (loop->index == nullptr || loop->index->unordered || (loop->flags & LOOP_AUTO_INDEX)) {
        return 0;
      } else {
        ix = loop->index;
        n_key = ix->key_column_count;
        n_column = ix->column_count;
        // A nonzero conflict lets the index start as giving distinct keys; a nullable column or an
        // unmatched key column below takes that back.
        order_distinct = ix->conflict != 0;
      }
      bool rev_set = false;
      bool rev = false;
      for (int j = 0; j < n_column; ++j) {
        // A column held to one value by = or IS NULL cannot disturb the order and is passed over.
        // Skipped columns have no such term, and an IN column takes several values, so both must
        // match the list like any other column.
        if (j < loop->eq_count && j >= loop->skip_count) {
          const PlanTerm* term = &plan->terms.terms[loop->terms[j]];
          if (term->op_class & (OPC_EQ | OPC_ISNULL)) {
            // Even a unique index may hold many NULL entries, so IS NULL does not narrow the loop
            // to one row.
            if (term->op_class == OPC_ISNULL) order_distinct = false;
            continue;
          }
        }
        int column = -1;
        bool rev_index = false;
        if (ix != nullptr) {
          column = ix->columns[j];
          rev_index = ix->sort_orders != nullptr && ix->sort_orders[j] != 0;
          if (column >= 0 && t != nullptr && column == t->ipk_column) column = -1;
        }
        if (column >= 0 && t != nullptr && t->columns[column].not_null == 0) order_distinct = false;
        int match = -1;
        for (int k = 0; k < n_order; ++k) {
          if (sat & (uint64_t{1} << k)) continue;
          const bool once = !group_like;
          const int col = list_column(list->items[k].expr, cur, t);
          if (col == column && col != -2) {
            bool same = true;
            if (column >= 0) {
              const char* want = ix->collations != nullptr && ix->collations[j] != nullptr ? ix->collations[j] : "BINARY";
              same = name_eq(collation_name(expr_collation(plan->pc, list->items[k].expr)), want);
            }
            if (same) match = k;
          }
          // An ORDER BY must be met from left to right, so only its first open term is tried;
          // GROUP BY and DISTINCT accept any open term.
          if (match >= 0 || once) break;
        }
        if (match >= 0 && (flags & PLAN_GROUPBY) == 0) {
          const bool desc = list->items[match].sort_order != 0;
          if (rev_set) {
            // The first matched column sets the direction of the whole loop. With an ascending
            // index on (a, b), ORDER BY a DESC sets rev; b DESC then fits, while b ASC gives false
            // != true's opposite and is refused.
            if ((rev ^ rev_index) != desc) match = -1;
          } else {
            rev = rev_index ^ desc;
            if (rev) *reverse |= uint64_t{1} << i;
            rev_set = true;
          }
        }
        if (match >= 0) {
          // Row ids are unique, so once one is matched no two rows of this loop tie.
          if (column < 0) order_distinct = true;
          sat |= uint64_t{1} << match;
        } else {
          // Later columns are sorted only within equal values of this one, so matching ends here.
          // Past the key columns a unique index stays distinct; j == 0 covers the row id loop,
          // whose n_key is 0.
          if (j == 0 || j < n_key) order_distinct = false;
          break;
        }
      }
    }
    if (order_distinct) {
      distinct_mask |= loop->self_mask;
      for (int k = 0; k < n_order; ++k) {
        if (sat & (uint64_t{1} << k)) continue;
        ExprNode* e = list->items[k].expr;
        const uint64_t m = mask_of_expr(&plan->masks, e);
        // An entry that reads no table and yet is not constant may change from row to row, so it
        // is never taken as delivered.
        if (m == 0 && !expr_is_constant(e, CONST_PLAIN)) continue;
        // With distinct outer rows, an expression over those tables alone has a single value per
        // row and needs no sorting of its own.
        if ((m & ~distinct_mask) == 0) sat |= uint64_t{1} << k;
      }
    }
  }
  if (sat == all) return n_order;
  if (!order_distinct) {
    // Only an unbroken run of leading terms counts: with four terms and sat 1011 in binary, term 2
    // is missing and the result is 2.
    for (int k = n_order - 1; k > 0; --k) {
      const uint64_t m = (uint64_t{1} << k) - 1;
      if ((sat & m) == m) return k;
    }
    return 0;
  }
  return -1;
}

bool path_solve(PlanInfo* plan, LogCost row_estimate) {
  ParseContext* pc = plan->pc;
  Connection* conn = pc->connection;
  const int n_loop = plan->level_count;
  const int max_choice = n_loop <= 1 ? 1 : (n_loop == 2 ? 5 : 10);
  const ExprItems* order = plan->order_by;
  const int n_order = order != nullptr && row_estimate != 0 ? order->count : 0;
  LogCost sort_cost[64];
  for (int k = 0; k < n_order && k < 64; ++k) {
    // Percentage of the terms still to be sorted: with four terms and k = 1 it is 3 * 100 / 4 =
    // 75.
    const LogCost frac = log_cost(static_cast<uint64_t>((n_order - k) * 100 / n_order));
    sort_cost[k] = static_cast<LogCost>(row_estimate + est_log(row_estimate) + frac - 66 + 16 +
                                        ((plan->flags & PLAN_WANT_DISTINCT) ? 16 : 0));
  }
  // One block holds both generations; from and to trade places at each level, so space is kept for
  // freeing.
  auto* space = static_cast<PlanPath*>(conn_alloc(conn, static_cast<int64_t>(sizeof(PlanPath)) * 2 * max_choice));
  if (space == nullptr) return false;
  PlanPath* from = space;
  PlanPath* to = space + max_choice;
  int n_from = 1;
  from[0] = PlanPath{};
  from[0].rows = static_cast<LogCost>(pc->query_loop_estimate < 46 ? pc->query_loop_estimate : 46);
  // -1 marks the order as undecided; without terms to deliver it is 0 and order_satisfied is never
  // asked.
  from[0].ordered = static_cast<int8_t>(n_order > 0 ? (n_loop > 0 ? -1 : n_order) : 0);
  for (int level = 0; level < n_loop; ++level) {
    int n_to = 0;
    int worst = 0;
    LogCost worst_cost = 0;
    LogCost worst_unsorted = 0;
    for (int f = 0; f < n_from; ++f) {
      const PlanPath* p = &from[f];
      for (int c = 0; c < plan->candidates.count; ++c) {
        const PlanLoop* loop = &plan->candidates.loops[c];
        if ((loop->prereq & ~p->mask) != 0 || (loop->self_mask & p->mask) != 0) continue;
        // Costs are logarithms, so adding p->rows multiplies the run cost by the outer rows, while
        // log_cost_add sums real costs.
        const LogCost unsorted =
            log_cost_add(log_cost_add(loop->setup_cost, static_cast<LogCost>(loop->run_cost + p->rows)), p->unsorted);
        const LogCost rows = static_cast<LogCost>(p->rows + loop->output_rows);
        const uint64_t mask = p->mask | loop->self_mask;
        uint64_t rev = p->reverse_mask;
        int ordered = p->ordered;
        if (ordered < 0) ordered = order_satisfied(plan, order, p, plan->flags, level, loop, &rev);
        LogCost cost = unsorted;
        if (ordered >= 0 && ordered < n_order) cost = log_cost_add(unsorted, sort_cost[ordered]);
        int slot = -1;
        for (int j = 0; j < n_to; ++j) {
          // Orders over the same tables compete only if both are decided or both undecided, since
          // a dearer undecided one may yet avoid the sort.
          if (to[j].mask == mask && ((to[j].ordered < 0) == (ordered < 0))) {
            slot = j;
            break;
          }
        }
        if (slot >= 0) {
          if (to[slot].cost < cost || (to[slot].cost == cost && to[slot].rows <= rows)) continue;
        } else {
          if (n_to >= max_choice &&
              (cost > worst_cost || (cost == worst_cost && unsorted >= worst_unsorted))) {
            continue;
          }
          slot = n_to < max_choice ? n_to++ : worst;
        }
        PlanPath* q = &to[slot];
        for (int k = 0; k < level; ++k) q->loops[k] = p->loops[k];
        q->loops[level] = loop;
        q->mask = mask;
        q->reverse_mask = rev;
        q->rows = rows;
        q->cost = cost;
        q->unsorted = unsorted;
        q->ordered = static_cast<int8_t>(ordered);
        if (n_to >= max_choice) {
          worst = 0;
          worst_cost = to[0].cost;
          worst_unsorted = to[0].rows;
          for (int j = 1; j < n_to; ++j) {
            if (to[j].cost > worst_cost || (to[j].cost == worst_cost && to[j].unsorted > worst_unsorted)) {
              worst = j;
              worst_cost = to[j].cost;
              worst_unsorted = to[j].unsorted;
            }
          }
        }
      }
    }
    PlanPath* swap = from;
    from = to;
    to = swap;
    n_from = n_to;
    if (n_from == 0) break;
  }
  if (n_from == 0) {
    conn_free(conn, space);
    parse_error(pc, "no query solution");
    return false;
  }
  const PlanPath* best = &from[0];
  for (int f = 1; f < n_from; ++f) {
    if (from[f].cost < best->cost) best = &from[f];
  }
  for (int i = 0; i < n_loop; ++i) {
    PlanLevel* lv = &plan->levels[i];
    // The loop is copied, so flags changed later while coding the level leave the candidate as it
    // was.
    lv->loop = *best->loops[i];
    lv->from_position = lv->loop.from_position;
    lv->cursor = plan->from->items[lv->from_position].cursor;
  }
  plan->reverse_mask = 0;
  if ((plan->flags & PLAN_WANT_DISTINCT) && (plan->flags & PLAN_DISTINCTBY) == 0 &&
      plan->distinct == PLAN_DISTINCT_NONE && row_estimate != 0 && plan->result != nullptr && n_loop > 0) {
    uint64_t rev = 0;
    // DISTINCT beside a separate ORDER BY: rev is dropped because the loops run in the direction
    // the ORDER BY chose.
    const int k = order_satisfied(plan, plan->result, best, PLAN_DISTINCTBY, n_loop - 1, best->loops[n_loop - 1], &rev);
    if (k == plan->result->count) plan->distinct = PLAN_DISTINCT_ORDERED;
  }
  if (order != nullptr) {
    if (plan->flags & PLAN_DISTINCTBY) {
      // Here the order list is the result list itself, put there by plan_begin, and only full
      // delivery helps.
      if (best->ordered == order->count) plan->distinct = PLAN_DISTINCT_ORDERED;
    } else {
      plan->ordered_terms = best->ordered > 0 ? best->ordered : 0;
      plan->reverse_mask = best->reverse_mask;
    }
    // A GROUP BY that must also come out in its own order (its groups
    // answer an ORDER BY) counts as delivered only when the loops give
    // that order, not merely equal values together.
    if ((plan->flags & PLAN_SORTBYGROUP) && n_loop > 0 && plan->ordered_terms == order->count) {
      uint64_t rev = 0;
      // Flags of 0 demand left-to-right terms and matching directions. GROUP BY a, b over an index
      // on (b, a) passes as grouping but fails here, so the terms are reported as not delivered.
      const int k = order_satisfied(plan, order, best, 0, n_loop - 1, best->loops[n_loop - 1], &rev);
      if (k == order->count) {
        plan->sorted = true;
        plan->reverse_mask = rev;
      } else {
        plan->ordered_terms = 0;
      }
    }
  }
  // choose_loops passes this value plus one as the row estimate of the second run.
  plan->output_rows = best->rows;
  conn_free(conn, space);
  return true;
}
