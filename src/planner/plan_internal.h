// Records shared by the planner's files: WHERE terms, cursor masks, the
// levels of a chosen plan and the plan itself.  Not for other folders.
#pragma once

#include <cstdint>

#include "planner/plan.h"

struct Connection;
struct FromItem;
struct IndexDef;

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

// One usable form of a WHERE term.  A term whose column stands on the
// right gets a derived term (TERM_ADDED) that reads it with the operands
// swapped: `value` is then the original left operand and the class is
// mirrored, while `expr` still points to the original comparison.
struct PlanTerm {
  ExprNode* expr;        // the term (COLLATE at the top skipped)
  ExprNode* value;       // the side compared with the column, or null
  int32_t parent;        // term this one was derived from, -1 if none
  int32_t left_cursor;   // cursor of the column, -1 when not a column term
  int32_t left_column;   // its column, -1 for the row id
  uint16_t op_class;     // OPC_*, 0 when the term drives no lookup
  uint16_t flags;        // TERM_*
  int32_t child_count;
  int32_t on_level;      // level of the LEFT JOIN whose ON clause holds the term, -1 none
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

// Splits `where` on AND into `list` (appending) and analyses every term.
// False on out of memory (recorded on the connection).
bool terms_split_and_analyse(Connection* conn, TermList* list, const CursorMaskSet* set,
                             ExprNode* where);
void terms_free(Connection* conn, TermList* list);

// One nested loop of the chosen plan.
struct PlanLevel {
  int32_t from_position;
  int32_t cursor;
  int32_t index_cursor;   // -1 without an index
  IndexDef* index;        // borrowed; null for table and row-id loops
  uint32_t loop_flags;    // LOOP_*
  uint64_t columns_needed; // columns of the table the statement reads
  int32_t eq_count;       // = terms used on the index (or 1 for a row-id =)
  int32_t eq_terms[8];    // their term numbers, by index column
  int32_t lower_term;     // range bounds (term numbers), -1 none
  int32_t upper_term;
  int32_t break_label;
  int32_t next_label;     // the loop's next iteration
  int32_t left_join_reg;  // LEFT JOIN: 1 once a row of this loop matched; 0 otherwise
  int32_t body_address;
  uint8_t close_opcode;   // 0: nothing to close the loop with
  int32_t close_p1;
  int32_t close_p2;
  uint8_t close_p5;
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
  int16_t output_rows;
  int32_t ordered_terms;
  int32_t distinct;
  int32_t break_label;
  int32_t continue_label;
  int32_t after_opens;
  PlanLevel levels[1];  // level_count entries
};

// The EXPLAIN QUERY PLAN line of one level, when the statement is being
// explained that way.
void plan_explain_level(PlanInfo* plan, int level);
