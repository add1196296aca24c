// Printing parse trees as compact S-expressions, for tests and for the
// test observer of the parser.  Not used on any compile path.
//
// Expressions print as (OP operands...) with the operator written as in
// SQL: (= a b), (NOT (= a b)), (BETWEEN x lo hi), (like b a) for
// function calls, 'text' for strings, 12 for integers, * for ALL.
#pragma once

#include "compiler/parse/parse_tree.h"

// A growable text in process heap memory.  On allocation failure the
// text stays as it was and `failed` is set.
struct TreeText {
  char* text;  // zero-terminated once anything is appended; owned
  int length;
  int capacity;
  bool failed;
};

void tree_text_init(TreeText* out);
void tree_text_free(TreeText* out);
void tree_text_append(TreeText* out, const char* z, int n);
void tree_text_append_z(TreeText* out, const char* z);
void tree_text_append_int(TreeText* out, long long v);

void print_expr(TreeText* out, const ExprNode* e);
void print_items(TreeText* out, const ExprItems* list);
void print_names(TreeText* out, const NameList* list);
void print_from(TreeText* out, const FromList* list);
void print_select(TreeText* out, const SelectNode* s);
void print_with(TreeText* out, const WithClause* with);
