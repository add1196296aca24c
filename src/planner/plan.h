// The query planner's interface: plan_begin analyses a WHERE clause
// against a FROM list, chooses an access path for every FROM item and
// emits the heads of the nested loops; the caller emits the loop body
// and calls plan_end, which emits the loop tails and frees the plan.
//
// Code goes into the ParseContext's program; failures are reported
// through parse_error (or the connection's out-of-memory flag) and
// plan_begin then returns null.
#pragma once

#include <cstdint>

struct ExprItems;
struct ExprNode;
struct FromList;
struct ParseContext;
struct PlanInfo;

// Control flags of plan_begin.
inline constexpr uint16_t PLAN_ORDERBY_MIN = 0x0001;
inline constexpr uint16_t PLAN_ORDERBY_MAX = 0x0002;
inline constexpr uint16_t PLAN_ONEPASS_DESIRED = 0x0004;
inline constexpr uint16_t PLAN_DUPLICATES_OK = 0x0008;
inline constexpr uint16_t PLAN_OMIT_OPEN_CLOSE = 0x0010;
inline constexpr uint16_t PLAN_FORCE_TABLE = 0x0020;
inline constexpr uint16_t PLAN_ONETABLE_ONLY = 0x0040;
inline constexpr uint16_t PLAN_AND_ONLY = 0x0080;
inline constexpr uint16_t PLAN_GROUPBY = 0x0100;
inline constexpr uint16_t PLAN_DISTINCTBY = 0x0200;
inline constexpr uint16_t PLAN_WANT_DISTINCT = 0x0400;
inline constexpr uint16_t PLAN_SORTBYGROUP = 0x0800;
inline constexpr uint16_t PLAN_REOPEN_IDX = 0x1000;

// Distinct outcomes.
inline constexpr int PLAN_DISTINCT_NONE = 0;
inline constexpr int PLAN_DISTINCT_UNIQUE = 1;
inline constexpr int PLAN_DISTINCT_ORDERED = 2;
inline constexpr int PLAN_DISTINCT_UNORDERED = 3;

// Loop flags of a chosen loop.
inline constexpr uint32_t LOOP_EQ = 0x00001;
inline constexpr uint32_t LOOP_RANGE = 0x00002;
inline constexpr uint32_t LOOP_IN = 0x00004;
inline constexpr uint32_t LOOP_ISNULL = 0x00008;
inline constexpr uint32_t LOOP_TOP_LIMIT = 0x00010;
inline constexpr uint32_t LOOP_BTM_LIMIT = 0x00020;
inline constexpr uint32_t LOOP_INDEX_ONLY = 0x00040;
inline constexpr uint32_t LOOP_ROWID = 0x00100;
inline constexpr uint32_t LOOP_INDEXED = 0x00200;
inline constexpr uint32_t LOOP_VTAB = 0x00400;
inline constexpr uint32_t LOOP_IN_ABLE = 0x00800;
inline constexpr uint32_t LOOP_ONE_ROW = 0x01000;
inline constexpr uint32_t LOOP_MULTI_OR = 0x02000;
inline constexpr uint32_t LOOP_AUTO_INDEX = 0x04000;
inline constexpr uint32_t LOOP_SKIP_SCAN = 0x08000;
inline constexpr uint32_t LOOP_UNIQUE_WANTED = 0x10000;
inline constexpr uint32_t LOOP_PARTIAL_AUTO = 0x20000;

// Emits the loop heads.  The FROM list, WHERE expression, ORDER BY and
// result lists are borrowed until plan_end; cursor numbers of every FROM
// item must be assigned.  Returns the plan (owned until plan_end) or
// null after an error.
PlanInfo* plan_begin(ParseContext* pc, FromList* from, ExprNode* where, ExprItems* order_by,
                     ExprItems* result, uint16_t flags, int index_cursor);
// Emits the loop tails, closes the cursors plan_begin opened, rewrites
// table reads into index reads for covering indexes and frees the plan.
// A null plan is a no-op.
void plan_end(PlanInfo* plan);

// Jump target that skips the current row (continues the innermost loop).
int plan_continue_label(const PlanInfo* plan);
// Jump target that leaves all loops.
int plan_break_label(const PlanInfo* plan);
// Estimated output rows (LogCost).
int16_t plan_output_rows(const PlanInfo* plan);
// The distinct outcome (PLAN_DISTINCT_*).
int plan_distinct(const PlanInfo* plan);
// Number of leading ORDER BY terms the loops deliver in order (for a
// GROUP BY: with equal values together; with PLAN_SORTBYGROUP as well in
// the list's own order).
int plan_ordered_terms(const PlanInfo* plan);
