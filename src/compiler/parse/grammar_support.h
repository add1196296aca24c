// Helpers of the grammar actions (grammar.y), kept out of the grammar
// file so that its rules stay one line of intent each.  Every helper
// takes ownership of the trees it is given, as the constructors do.
#pragma once

#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/parse_value.h"
#include "compiler/parse/statements.h"
#include "compiler/parse/trigger_step.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"

// The span of text from the start of `a` to the end of `b`.
Token token_span(Token a, Token b);
bool token_equals_nocase(Token t, const char* word);

// The span helpers hand their result back through `out` rather than a return value. The operand
// spans passed in carry trees, and those trees belong to the helper after the call.
void span_token(ParseContext* pc, ExprSpan* out, int kind, Token t);
void span_variable(ParseContext* pc, ExprSpan* out, Token t);
void span_function(ParseContext* pc, ExprSpan* out, Token name, int distinct, ExprItems* args, Token end);
void span_binary(ParseContext* pc, ExprSpan* out, int kind, ExprSpan* left, ExprSpan* right);
void span_like(ParseContext* pc, ExprSpan* out, ExprSpan* left, LikeOperator* op, ExprSpan* right,
               ExprSpan* escape);
void span_postfix(ParseContext* pc, ExprSpan* out, int kind, ExprSpan* operand, Token end);
void span_is(ParseContext* pc, ExprSpan* out, int kind, ExprSpan* left, ExprSpan* right);
void span_prefix(ParseContext* pc, ExprSpan* out, int kind, ExprSpan* operand, Token op);
void span_between(ParseContext* pc, ExprSpan* out, ExprSpan* tested, int negated, ExprSpan* low,
                  ExprSpan* high);
void span_in_list(ParseContext* pc, ExprSpan* out, ExprSpan* tested, int negated, ExprItems* list,
                  Token end);
void span_in_select(ParseContext* pc, ExprSpan* out, ExprSpan* tested, int negated, SelectNode* select,
                    Token end);
// A node's `x` holds either an argument list or a select, and EF_IS_SELECT tells expr_free,
// expr_copy and the height functions which one to follow. A node that carries a select must
// therefore have that flag set.
void attach_select(ParseContext* pc, ExprNode* e, SelectNode* select);

SelectNode* add_values_row(ParseContext* pc, SelectNode* rows, ExprItems* row);
SelectNode* add_compound_arm(ParseContext* pc, SelectNode* left, int op, SelectNode* right);
SelectNode* finish_compound(ParseContext* pc, WithClause* with, SelectNode* select);
FromList* parenthesized_from(ParseContext* pc, FromList* prefix, FromList* inner, Token alias,
                             ExprNode* on, NameList* using_names);
// The list is handed over with the call, so the caller must go on with the returned pointer and
// drop the one it passed.
ExprItems* append_index_column(ParseContext* pc, ExprItems* list, Token name, Token collation, int order);
void push_with(ParseContext* pc, WithClause* with);
// compile_vtab_arg resets pc->module_arg to a null token, so the argument that follows starts
// empty.
void extend_module_arg(ParseContext* pc, Token t);
void disable_lookaside(ParseContext* pc);

// ---- Observation (tests) ----

struct ObservedTrees {
  // The pointers are const and default to null, so a caller fills in just the trees its statement
  // has.
  const SelectNode* select = nullptr;
  const FromList* target = nullptr;
  const ExprNode* where = nullptr;
  const ExprItems* items = nullptr;
  const NameList* names = nullptr;
  const ExprNode* exprs[3] = {nullptr, nullptr, nullptr};
  // Starts at -1, which keeps an unset value apart from a conflict code of 0.
  int conflict = -1;
};

// Must run before the trees go to a statement compiler. The compilers take the trees over and may
// free them, after which these pointers would dangle.
void observe(ParseContext* pc, const char* kind, const ObservedTrees& trees);
void observe_kind(ParseContext* pc, const char* kind);
void observe_name(ParseContext* pc, const char* kind, Token name);
void observe_pragma(ParseContext* pc, Token name1, Token name2, Token value, int minus);
void observe_trigger(ParseContext* pc, const TriggerStep* steps);
