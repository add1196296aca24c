// The EXPLAIN QUERY PLAN line of one loop: SCAN or SEARCH, the table and
// its alias, the index or row-id lookup, and the constrained columns.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "planner/plan_internal.h"
#include "vm/program.h"

namespace {

constexpr int kMaxLine = 1000000;

// Row-id columns are numbered below zero, so the sign is tested before the column array is
// indexed; a null table also gives "rowid".
const char* column_name(const TableDef* t, int column) {
  return column < 0 || t == nullptr ? "rowid" : t->columns[column].name;
}

}  // namespace

void plan_explain_level(PlanInfo* plan, int level) {
  const PlanLevel* lv = &plan->levels[level];
  // An OR loop explains its branches; a one-table sub-plan is explained
  // by the OR loop that made it.
  if ((plan->flags & PLAN_ONETABLE_ONLY) || (lv->loop.flags & LOOP_MULTI_OR)) return;
  plan_explain_loop(plan, lv, level, lv->from_position);
}

// The from_position argument is only printed. The table itself comes from lv->from_position, so an
// OR branch can be shown under its loop's numbers.
void plan_explain_loop(PlanInfo* plan, const PlanLevel* lv, int level, int from_position) {
  ParseContext* pc = plan->pc;
  // Anything but mode 2 leaves here, before text is allocated or an instruction emitted.
  if (pc->explain != 2) return;
  Connection* conn = pc->connection;
  const PlanLoop* loop = &lv->loop;
  const FromItem* item = &plan->from->items[lv->from_position];
  const TableDef* t = item->table;
  const uint32_t f = loop->flags;
  // An index built for this level takes precedence over the one the candidate loop names.
  const IndexDef* ix = lv->auto_index != nullptr ? lv->auto_index : loop->index;
  // IS NULL lookups count in eq_count but have no flag in this mask, so the count is tested too. A
  // min/max request reads as SEARCH even with no constraint.
  const bool search = (f & (LOOP_RANGE | LOOP_EQ | LOOP_IN)) != 0 || loop->eq_count > 0 ||
                      (plan->flags & (PLAN_ORDERBY_MIN | PLAN_ORDERBY_MAX)) != 0;
  TextAccumulator acc;
  accumulator_init(&acc, conn, nullptr, 0, kMaxLine, 1);
  accumulator_printf(&acc, 0, "%s", search ? "SEARCH" : "SCAN");
  if (item->select != nullptr) {
    accumulator_printf(&acc, 0, " SUBQUERY %d", item->select_id);
  } else {
    accumulator_printf(&acc, 0, " TABLE %s", item->name != nullptr ? item->name : t->name);
  }
  if (item->alias != nullptr) accumulator_printf(&acc, 0, " AS %s", item->alias);
  if (ix != nullptr) {
    // A full scan of a row tree is a plain table scan, so no index is named for it.
    if (index_is_row_tree(t, ix)) {
      if (search) accumulator_append(&acc, " USING PRIMARY KEY", -1);
    } else if (f & LOOP_AUTO_INDEX) {
      accumulator_append(&acc, (f & LOOP_PARTIAL_AUTO) ? " USING AUTOMATIC PARTIAL COVERING INDEX"
                                                       : " USING AUTOMATIC COVERING INDEX", -1);
    } else if (f & LOOP_INDEX_ONLY) {
      accumulator_printf(&acc, 0, " USING COVERING INDEX %s", ix->name);
    } else {
      accumulator_printf(&acc, 0, " USING INDEX %s", ix->name);
    }
    const bool lower = (f & LOOP_BTM_LIMIT) != 0;
    const bool upper = (f & LOOP_TOP_LIMIT) != 0;
    if (loop->eq_count > 0 || lower || upper) {
      accumulator_append(&acc, " (", 2);
      // With columns (a, b, c), eq_count 2, skip_count 1 and a lower bound, the text becomes "
      // (ANY(a) AND b=? AND c>?)". IN and IS NULL columns are also written as "=?".
      for (int k = 0; k < loop->eq_count; ++k) {
        if (k > 0) accumulator_append(&acc, " AND ", 5);
        if (k < loop->skip_count) {
          accumulator_printf(&acc, 0, "ANY(%s)", column_name(t, ix->columns[k]));
        } else {
          accumulator_printf(&acc, 0, "%s=?", column_name(t, ix->columns[k]));
        }
      }
      // The bounds apply to the column right after the equality columns. Once those use up every
      // key column, as with eq_count 2 of 2, the range is on the row id.
      const int next = loop->eq_count;
      const char* name = next < ix->key_column_count ? column_name(t, ix->columns[next]) : "rowid";
      // Tracks whether a constraint is already written, so that " AND " never comes first: two
      // bounds alone give "c>? AND c<?".
      bool any = loop->eq_count > 0;
      if (lower) {
        accumulator_printf(&acc, 0, "%s%s>?", any ? " AND " : "", name);
        any = true;
      }
      if (upper) accumulator_printf(&acc, 0, "%s%s<?", any ? " AND " : "", name);
      accumulator_append(&acc, ")", 1);
    }
  } else if ((f & LOOP_ROWID) && (f & (LOOP_EQ | LOOP_IN | LOOP_RANGE))) {
    accumulator_append(&acc, " USING INTEGER PRIMARY KEY ", -1);
    if (f & (LOOP_EQ | LOOP_IN)) {
      accumulator_append(&acc, "(rowid=?)", -1);
    } else if ((f & LOOP_BTM_LIMIT) && (f & LOOP_TOP_LIMIT)) {
      accumulator_append(&acc, "(rowid>? AND rowid<?)", -1);
    } else if (f & LOOP_BTM_LIMIT) {
      accumulator_append(&acc, "(rowid>?)", -1);
    } else {
      // Only a range without a lower bound gets here.
      accumulator_append(&acc, "(rowid<?)", -1);
    }
  }
  char* text = accumulator_finish(&acc);
  if (text == nullptr) return;
  emit4(pc, OP_Explain, pc->select_id, level, from_position, text, 0);
  // The text is still owned here after the emit, so nothing may use this pointer afterwards.
  conn_free(conn, text);
}
