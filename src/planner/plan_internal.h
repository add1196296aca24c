// Records shared by the planner's files: WHERE terms, cursor masks,
// candidate loops, the levels of a chosen plan and the plan itself.
// Not for other folders.
#pragma once

#include <cstdint>

#include "planner/plan.h"

struct Connection;
struct ExprItems;
struct FromItem;
struct IndexDef;
struct ParseContext;
struct TableDef;

// ---- LogCost arithmetic (10 x log2, rounded) ----
using LogCost = int16_t;
LogCost log_cost(uint64_t n);
LogCost log_cost_add(LogCost a, LogCost b);
// The logarithm of a value that is itself a LogCost.
LogCost est_log(LogCost n);
LogCost log_cost_of_double(double x);

// ---- Operator classes ----
inline constexpr uint16_t OPC_IN = 0x001;
inline constexpr uint16_t OPC_EQ = 0x002;
inline constexpr uint16_t OPC_GT = 0x004;
inline constexpr uint16_t OPC_LE = 0x008;
inline constexpr uint16_t OPC_LT = 0x010;
inline constexpr uint16_t OPC_GE = 0x020;
inline constexpr uint16_t OPC_MATCH = 0x040;
inline constexpr uint16_t OPC_ISNULL = 0x080;
inline constexpr uint16_t OPC_OR = 0x100;
inline constexpr uint16_t OPC_AND = 0x200;
inline constexpr uint16_t OPC_EQUIV = 0x400;
inline constexpr uint16_t OPC_NOOP = 0x800;

// ---- Term flags ----
inline constexpr uint16_t TERM_OWNS_EXPR = 0x01;
inline constexpr uint16_t TERM_ADDED = 0x02;
inline constexpr uint16_t TERM_DONE = 0x04;
inline constexpr uint16_t TERM_HAS_COPY = 0x08;
inline constexpr uint16_t TERM_HAS_ORINFO = 0x10;
inline constexpr uint16_t TERM_HAS_ANDINFO = 0x20;
inline constexpr uint16_t TERM_OR_OK = 0x40;
// The LIKE a prefix range came from must still be tested.
inline constexpr uint16_t TERM_LIKE_INCOMPLETE = 0x80;

// One usable form of a WHERE term.  A term whose column stands on the
// right gets a derived term (TERM_ADDED) that reads it with the operands
// swapped: `value` is then the original left operand and the class is
// mirrored, while `expr` still points to the original comparison.  An
// IN term keeps `value` null: its list or subquery is `expr` itself.
struct PlanTerm {
  ExprNode* expr;        // the term (COLLATE at the top skipped)
  ExprNode* value;       // the side compared with the column, or null
  int32_t parent;        // term this one was derived from, -1 if none
  int32_t left_cursor;   // cursor of the column, -1 when not a column term
  int32_t left_column;   // its column, -1 for the row id
  LogCost truth;         // 1: no hint; <= 0: log probability of being true
  uint16_t op_class;     // OPC_*, 0 when the term drives no lookup
  uint16_t flags;        // TERM_*
  uint8_t equiv;         // column = column that makes the two interchangeable
  int32_t child_count;
  int32_t on_item;       // FROM position of the LEFT JOIN whose ON clause holds the term, -1 none
  uint64_t right_prereq; // tables the value side uses
  uint64_t all_prereq;   // tables the whole term uses
};

// The WHERE clause split on AND.  8 slots inline, grown by doubling.
struct TermList {
  PlanTerm* terms;
  int32_t count;
  int32_t capacity;
  PlanTerm inline_terms[8];
};

// Cursor numbers in mask-bit order (FROM order).
struct CursorMaskSet {
  int32_t count;
  int32_t cursors[64];
};

// Bit of `cursor` in the set, 0 for a cursor outside it.
uint64_t mask_of_cursor(const CursorMaskSet* set, int cursor);
// Tables used anywhere in e.  A subquery counts as using every table,
// so that a term holding one never drives a lookup and is tested in the
// innermost loop.
uint64_t mask_of_expr(const CursorMaskSet* set, const ExprNode* e);

// Columns of cursor `cursor` that e reads, one bit per column (columns
// from 63 on share bit 63); every bit when e holds a subquery.
uint64_t columns_of_expr(const ExprNode* e, int cursor);

// Splits `where` on AND into `list` (appending) and analyses every term;
// derived terms (BETWEEN bounds, LIKE prefixes, OR as IN, commuted
// comparisons) are appended.  False on out of memory (recorded on the
// connection).
bool terms_split_and_analyse(ParseContext* pc, TermList* list, const CursorMaskSet* set,
                             ExprNode* where);
// Marks the ON-clause terms of LEFT JOINs (called before analysis
// completes its masks: see plan_begin).
void terms_free(Connection* conn, TermList* list);

// The alternatives of an OR expression, left to right, into out; 0 when
// there are more than `capacity` of them.
int or_alternatives(ExprNode* e, ExprNode** out, int capacity);

// The affinity the comparison of term t applies to its value, or 0 when
// it converts nothing; and its collation name (never null).
char term_affinity(const PlanTerm* t);
const char* term_collation(ParseContext* pc, const PlanTerm* t);
// True when term t can position key column k of index ix on `table`:
// the comparison through the index gives the comparison's own answer.
bool term_usable_on_index(ParseContext* pc, const PlanTerm* t, const TableDef* table,
                          const IndexDef* ix, int k);

// ---- Candidate loops ----
inline constexpr int kLoopTerms = 16;

struct PlanLoop {
  uint64_t prereq;        // FROM items that must be in outer loops
  uint64_t self_mask;     // bit of this loop's item
  uint8_t from_position;
  uint8_t sort_index;     // 0: cannot help the ORDER BY; else candidate number
  LogCost setup_cost;
  LogCost run_cost;
  LogCost output_rows;
  uint16_t eq_count;      // = / IN / IS NULL columns
  IndexDef* index;        // borrowed (owned by the plan for an automatic index); null: table
  uint32_t flags;         // LOOP_*
  uint16_t term_count;
  uint16_t skip_count;
  // Terms used, by index column; then the lower bound (LOOP_BTM_LIMIT),
  // then the upper bound (LOOP_TOP_LIMIT).
  int32_t terms[kLoopTerms];
};

// The candidates of all FROM items, grown by doubling.
struct LoopList {
  PlanLoop* loops;
  int32_t count;
  int32_t capacity;
};

// ---- Levels and the plan ----

// An IN operator driving a lookup: its own loop around the level's.
struct InLoop {
  int32_t cursor;
  int32_t top;        // address of the value read
  int32_t rewind;     // address of the Rewind/Last, patched past the close
  int32_t null_test;  // address of the IsNull, patched to the close
  uint8_t close_opcode;
};

inline constexpr int kMaxInLoops = 8;

// One nested loop of the chosen plan.
struct PlanLevel {
  int32_t from_position;
  int32_t cursor;
  int32_t index_cursor;    // -1 without an index
  PlanLoop loop;           // the chosen candidate
  uint64_t columns_needed; // columns of the table the statement reads
  int32_t break_label;
  int32_t next_label;      // the loop's next iteration
  int32_t exit_label;      // no more rows for the current outer values (IN: next value)
  int32_t left_join_reg;   // LEFT JOIN: 1 once a row of this loop matched; 0 otherwise
  int32_t body_address;
  int32_t rewrite_from;    // first address where table reads may become index reads
  uint8_t close_opcode;    // 0: nothing to close the loop with
  uint8_t close_p5;
  int32_t close_p1;
  int32_t close_p2;
  int32_t close_p3;
  int32_t in_count;
  InLoop in_loops[kMaxInLoops];
  int32_t skip_rewind;     // skip-scan: the Rewind/Last and the seek past a prefix (0: none)
  int32_t skip_seek;
  IndexDef* auto_index;    // owned: the automatic index built for this level
};

struct PlanInfo {
  ParseContext* pc;
  FromList* from;
  ExprItems* order_by;
  ExprItems* result;
  uint16_t flags;
  int32_t level_count;
  TermList terms;
  CursorMaskSet masks;
  LoopList candidates;
  LogCost output_rows;
  int32_t ordered_terms;
  int32_t distinct;
  bool sorted;
  uint64_t reverse_mask;    // by level
  int32_t break_label;
  int32_t continue_label;
  int32_t after_opens;
  uint32_t saved_loop_estimate;
  PlanLevel levels[1];  // level_count entries
};

// Columns of the item that the statement reads (bit 63: any from 63 on).
uint64_t plan_columns_needed(const PlanInfo* plan, const FromItem* item);

// ---- Candidate generation (loop_gen.cpp) ----
// Adds the candidate loops of FROM item `position` (extra: items that
// must be outer whatever the terms say).  False on out of memory.
bool loops_add_for_item(PlanInfo* plan, int position, uint64_t extra);
// The short-cut for a single FROM item; true when it chose level 0.
bool plan_shortcut(PlanInfo* plan);
// True when a DISTINCT over the result list of a one-item plan can
// never see a duplicate.
bool distinct_redundant(PlanInfo* plan);

// ---- Path solver (path_solver.cpp) ----
// Chooses the join order and the loops; fills the levels.  Returns
// false after reporting "no query solution" or out of memory.
bool path_solve(PlanInfo* plan, LogCost row_estimate);

// A partial join order of the solver.
struct PlanPath {
  uint64_t mask;          // items in the path
  uint64_t reverse_mask;  // levels run in reverse
  LogCost rows;
  LogCost cost;
  LogCost unsorted;       // cost without sorting
  int8_t ordered;         // -1 unknown, else leading ORDER BY terms satisfied
  const PlanLoop* loops[64];
};

// How many leading terms of `list` the path's first n loops followed by
// `last` deliver in order (-1: all so far, the rest still unknown);
// sets the bits of the levels to run in reverse in *reverse.
int order_satisfied(PlanInfo* plan, const ExprItems* list, const PlanPath* path, uint16_t flags,
                    int n, const PlanLoop* last, uint64_t* reverse);

// The EXPLAIN QUERY PLAN line of one level, when the statement is being
// explained that way.
// True when `ix` is the primary key of a table without rowid: its tree
// holds the rows themselves, so its loop reads the table cursor.
bool index_is_row_tree(const TableDef* t, const IndexDef* ix);

void plan_explain_level(PlanInfo* plan, int level);
// The line of one loop, numbered as level `level` of FROM item
// `from_position` (an OR loop's branches take their loop's numbers).
void plan_explain_loop(PlanInfo* plan, const PlanLevel* lv, int level, int from_position);

// ---- Loop code (plan.cpp, special_loops.cpp) ----
// Codes the head of an index loop at level lv (the index is the level's
// automatic index or its loop's index).
void code_index_loop(PlanInfo* plan, PlanLevel* lv, FromItem* item, bool reverse);
// Builds the automatic index of level lv before its loop, with every =
// term whose value is `ready`; leaves lv->auto_index null when none.
void code_auto_index(PlanInfo* plan, PlanLevel* lv, FromItem* item, uint64_t ready);
// Codes the head of the OR loop at level lv (number `level`).
void code_or_loop(PlanInfo* plan, PlanLevel* lv, FromItem* item, int level);

// Marks term i done with the terms it was derived from or that were
// derived from it.
void term_mark_done(PlanInfo* plan, int i);
