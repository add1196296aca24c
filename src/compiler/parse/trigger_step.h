// One step of a trigger body, as the grammar collects it.
#pragma once

#include <cstdint>

#include "compiler/parse/parse_tree.h"

struct ParseContext;
struct TriggerDef;

struct TriggerStep {
  uint8_t op;        // TK_INSERT, TK_UPDATE, TK_DELETE or TK_SELECT
  uint8_t conflict;  // conflict action (10: the default)
  TriggerDef* trigger;  // borrowed: the trigger the step belongs to
  char* target;      // table name (dequoted) or null for a SELECT step
  SelectNode* select;
  ExprNode* where;
  ExprItems* expr_list;  // UPDATE assignments
  NameList* columns;     // INSERT column list
  TriggerStep* next;
  TriggerStep* last;     // valid in the first step only: the last step
};

// Each takes ownership of its tree operands (releasing them on failure)
// and returns a step owned by the caller, or null.
TriggerStep* trigger_update_step(ParseContext* pc, Token target, ExprItems* set, ExprNode* where,
                                 int conflict);
TriggerStep* trigger_insert_step(ParseContext* pc, Token target, NameList* columns,
                                 SelectNode* select, int conflict);
TriggerStep* trigger_delete_step(ParseContext* pc, Token target, ExprNode* where);
TriggerStep* trigger_select_step(ParseContext* pc, SelectNode* select);
// Releases a chain of steps.
void trigger_steps_free(Connection* conn, TriggerStep* step);
