// Pieces shared by the files of the resolver.
#pragma once

struct TreeWalker;
struct SelectNode;

// The select callback of the resolution walk (see resolve_select.cpp).
int resolve_select_step(TreeWalker* w, SelectNode* s);

struct ParseContext;
struct ExprNode;
struct ExprItems;

// Replaces node e in place by a copy of result item j (an AS wrapper
// unless the item is a column reference or `context` starts with "G").
void substitute_alias(ParseContext* pc, ExprNode* e, ExprItems* result, int j, int depth,
                      const char* context);
