// Pieces shared by the files of the resolver.
#pragma once

struct TreeWalker;
struct SelectNode;
struct ParseContext;
struct ExprNode;
struct ExprItems;
struct FromItem;
struct WithClause;

// The select callback of the resolution walk (see resolve_select.cpp).
int resolve_select_step(TreeWalker* w, SelectNode* s);

// Replaces node e in place by a copy of result item j (an AS wrapper
// unless the item is a column reference or `context` starts with "G").
void substitute_alias(ParseContext* pc, ExprNode* e, ExprItems* result, int j, int depth,
                      const char* context);

// Expands s and its prior arms (cursor numbers, FROM binding, joins,
// stars), then the subqueries of their expressions, with s's WITH
// clause in scope.  Errors go to the context.
void expand_select(ParseContext* pc, SelectNode* s);

// Binds a FROM item without a database qualifier to the common table
// expression of its name, innermost WITH clause first: the item gets a
// transient table and an expanded copy of the expression's select.
// 1 bound, 0 no such expression, -1 after an error (reported).
int cte_bind(ParseContext* pc, FromItem* item);

// Puts a WITH clause on the context's WITH stack for the lifetime of the
// scope, unless it is null or already on the stack.
class WithScope {
 public:
  WithScope(ParseContext* pc, WithClause* with);
  ~WithScope();
  WithScope(const WithScope&) = delete;
  WithScope& operator=(const WithScope&) = delete;

 private:
  ParseContext* pc_;
  WithClause* pushed_;
};

// Gives the transient table of every FROM subquery in the tree of s the
// affinities and collations of the subquery's result expressions.
void add_subquery_types(ParseContext* pc, SelectNode* s);
