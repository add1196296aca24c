// The semantic values of the parser stack.
#pragma once

#include <cstdint>

#include "compiler/parse/parse_tree.h"
#include "core/token.h"

struct TriggerStep;

// An expression with the text it came from: [start, end) in the SQL.
struct ExprSpan {
  ExprNode* expr;
  const char* start;
  const char* end;
};

struct LimitPair {
  ExprNode* limit;
  ExprNode* offset;
};

struct LikeOperator {
  Token op;
  int kind;     // LIKEWORD or MATCH
  int negated;
};

struct TriggerEvent {
  int kind;     // DELETE, INSERT or UPDATE
  NameList* columns;
};

struct ValueMask {
  int value;
  int mask;
};

union ParseValue {
  Token tok;
  ExprSpan span;
  int i;
  ValueMask vm;
  LimitPair lim;
  LikeOperator like;
  TriggerEvent event;
  ExprNode* expr;
  ExprItems* items;
  SelectNode* select;
  FromList* from;
  NameList* names;
  WithClause* with;
  TriggerStep* step;
};

struct ParseStackEntry {
  uint16_t state;
  uint8_t symbol;  // grammar symbol: token kind or non-terminal
  ParseValue value;
};
