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

const char* column_name(const TableDef* t, int column) {
  return column < 0 || t == nullptr ? "rowid" : t->columns[column].name;
}

}  // namespace

void plan_explain_level(PlanInfo* plan, int level) {
  ParseContext* pc = plan->pc;
  if (pc->explain != 2) return;
  Connection* conn = pc->connection;
  const PlanLevel* lv = &plan->levels[level];
  const FromItem* item = &plan->from->items[lv->from_position];
  const TableDef* t = item->table;
  const uint32_t f = lv->loop_flags;
  const bool search = (f & (LOOP_RANGE | LOOP_EQ)) != 0 ||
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
  if (lv->index != nullptr) {
    if (f & LOOP_INDEX_ONLY) {
      accumulator_printf(&acc, 0, " USING COVERING INDEX %s", lv->index->name);
    } else {
      accumulator_printf(&acc, 0, " USING INDEX %s", lv->index->name);
    }
    if (lv->eq_count > 0 || lv->lower_term >= 0 || lv->upper_term >= 0) {
      accumulator_append(&acc, " (", 2);
      for (int k = 0; k < lv->eq_count; ++k) {
        if (k > 0) accumulator_append(&acc, " AND ", 5);
        accumulator_printf(&acc, 0, "%s=?", column_name(t, lv->index->columns[k]));
      }
      const int next = lv->eq_count;
      const char* name = next < lv->index->key_column_count
                             ? column_name(t, lv->index->columns[next])
                             : "rowid";
      bool any = lv->eq_count > 0;
      if (lv->lower_term >= 0) {
        accumulator_printf(&acc, 0, "%s%s>?", any ? " AND " : "", name);
        any = true;
      }
      if (lv->upper_term >= 0) accumulator_printf(&acc, 0, "%s%s<?", any ? " AND " : "", name);
      accumulator_append(&acc, ")", 1);
    }
  } else if (f & LOOP_ROWID) {
    accumulator_append(&acc, " USING INTEGER PRIMARY KEY ", -1);
    if (f & LOOP_EQ) {
      accumulator_append(&acc, "(rowid=?)", -1);
    } else if (lv->lower_term >= 0 && lv->upper_term >= 0) {
      accumulator_append(&acc, "(rowid>? AND rowid<?)", -1);
    } else if (lv->lower_term >= 0) {
      accumulator_append(&acc, "(rowid>?)", -1);
    } else {
      accumulator_append(&acc, "(rowid<?)", -1);
    }
  }
  char* text = accumulator_finish(&acc);
  if (text == nullptr) return;
  emit4(pc, OP_Explain, pc->select_id, level, lv->from_position, text, 0);
  conn_free(conn, text);
}
