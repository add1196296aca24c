// The SQL grammar.  tools/lalr turns this file into the parser tables
// and the action functions at build time.
//
// Syntax: `lhs(L) ::= SYM(X) sym(Y) . [PREC] { C++ action }`.  Terminals
// are token kinds (token_kinds.def) in capitals; `A|B` accepts either.
// In an action, a label names the symbol's value (a Token for terminals,
// the %type member for non-terminals) and `@X` the terminal's token kind.
// Values of unlabelled right-hand symbols that have a %destructor are
// released after the action.  `pc` is the ParseContext.

%include {
#include "compiler/parse/grammar_support.h"
#include "compiler/parse/grammar_tables.h"
}

%start script .

%fallback ID
  EXPLAIN QUERY PLAN BEGIN DEFERRED IMMEDIATE EXCLUSIVE END ROLLBACK SAVEPOINT
  RELEASE IF TEMP WITHOUT ABORT ACTION AFTER ANALYZE ASC ATTACH BEFORE BY
  CASCADE CAST COLUMN CONFLICT DATABASE DESC DETACH EACH FAIL FOR IGNORE
  INITIALLY INSTEAD LIKEWORD MATCH NO KEY OF OFFSET PRAGMA RAISE RECURSIVE
  REPLACE RESTRICT ROW TRIGGER VACUUM VIEW VIRTUAL WITH REINDEX RENAME TIMEWORD .

%wildcard ANY .

%left OR .
%left AND .
%right NOT .
%left IS MATCH LIKEWORD BETWEEN IN ISNULL NOTNULL NOT_EQUAL EQUAL .
%left GREATER LESS_EQUAL LESS GREATER_EQUAL .
%left ESCAPE .
%left BIT_AND BIT_OR SHIFT_LEFT SHIFT_RIGHT .
%left PLUS MINUS .
%left STAR SLASH REMAINDER .
%left CONCAT .
%left COLLATE .
%right BIT_NOT .

%type transaction_kind {i}
%type name {tok}
%type schema_suffix {tok}
%type if_not_exists {i}
%type if_exists {i}
%type temp_word {i}
%type create_word {tok}
%type table_options {i}
%type column_def {tok}
%type column_name {tok}
%type type_name {tok}
%type type_words {tok}
%type signed_number {tok}
%type plus_number {tok}
%type minus_number {tok}
%type autoincrement_opt {i}
%type fk_actions {i}
%type fk_action {vm}
%type fk_action_kind {i}
%type deferrable_clause {i}
%type deferrable_clause_opt {i}
%type initially_opt {i}
%type on_conflict_opt {i}
%type or_conflict_opt {i}
%type conflict_action {i}
%type raise_action {i}
%type compound_operator {i}
%type distinct_opt {i}
%type alias_opt {tok}
%type join_operator {i}
%type indexed_by_opt {tok}
%type sort_order {i}
%type limit_opt {lim}
%type insert_word {i}
%type like_operator {like}
%type between_operator {i}
%type in_operator {i}
%type unique_opt {i}
%type collate_opt {tok}
%type pragma_value {tok}
%type trigger_head {tok}
%type trigger_time {i}
%type trigger_event {event}
%type trigger_target {tok}
%type trigger_indexed_opt {tok}
%type alter_target {tok}

%type literal {span}
%type expression {span}
%type select_statement {select}
%type compound_select {select}
%type select_core {select}
%type values_rows {select}
%type where_opt {expr}
%type having_opt {expr}
%type on_opt {expr}
%type case_operand_opt {expr}
%type else_opt {expr}
%type when_opt {expr}
%type key_opt {expr}
%type column_list_opt {items}
%type indexed_columns {items}
%type result_columns {items}
%type result_columns_prefix {items}
%type group_by_opt {items}
%type order_by_opt {items}
%type expression_list {items}
%type expression_list_opt {items}
%type sort_list {items}
%type assignments {items}
%type when_then_list {items}
%type qualified_name {from}
%type from_opt {from}
%type from_items {from}
%type from_items_prefix {from}
%type with_opt {with}
%type cte_list {with}
%type using_opt {names}
%type name_list {names}
%type insert_columns_opt {names}
%type trigger_body {step}
%type trigger_step {step}

%destructor select_statement { select_free(pc->connection, $$); }
%destructor compound_select { select_free(pc->connection, $$); }
%destructor select_core { select_free(pc->connection, $$); }
%destructor values_rows { select_free(pc->connection, $$); }
%destructor literal { expr_free(pc->connection, $$.expr); }
%destructor expression { expr_free(pc->connection, $$.expr); }
%destructor where_opt { expr_free(pc->connection, $$); }
%destructor having_opt { expr_free(pc->connection, $$); }
%destructor on_opt { expr_free(pc->connection, $$); }
%destructor case_operand_opt { expr_free(pc->connection, $$); }
%destructor else_opt { expr_free(pc->connection, $$); }
%destructor when_opt { expr_free(pc->connection, $$); }
%destructor key_opt { expr_free(pc->connection, $$); }
%destructor column_list_opt { items_free(pc->connection, $$); }
%destructor indexed_columns { items_free(pc->connection, $$); }
%destructor result_columns { items_free(pc->connection, $$); }
%destructor result_columns_prefix { items_free(pc->connection, $$); }
%destructor group_by_opt { items_free(pc->connection, $$); }
%destructor order_by_opt { items_free(pc->connection, $$); }
%destructor expression_list { items_free(pc->connection, $$); }
%destructor expression_list_opt { items_free(pc->connection, $$); }
%destructor sort_list { items_free(pc->connection, $$); }
%destructor assignments { items_free(pc->connection, $$); }
%destructor when_then_list { items_free(pc->connection, $$); }
%destructor qualified_name { from_free(pc->connection, $$); }
%destructor from_opt { from_free(pc->connection, $$); }
%destructor from_items { from_free(pc->connection, $$); }
%destructor from_items_prefix { from_free(pc->connection, $$); }
%destructor with_opt { with_free(pc->connection, $$); }
%destructor cte_list { with_free(pc->connection, $$); }
%destructor using_opt { names_free(pc->connection, $$); }
%destructor name_list { names_free(pc->connection, $$); }
%destructor insert_columns_opt { names_free(pc->connection, $$); }
%destructor trigger_event { names_free(pc->connection, $$.columns); }
%destructor trigger_body { trigger_steps_free(pc->connection, $$); }
%destructor trigger_step { trigger_steps_free(pc->connection, $$); }

// ---- Statement list and transactions ----

script ::= statement_list .
statement_list ::= statement_list statement_item .
statement_list ::= statement_item .
statement_item ::= SEMICOLON .
statement_item ::= explain_prefix statement_body SEMICOLON .
explain_prefix ::= . { pc->explain = 0; pc->variable_count = 0; }
explain_prefix ::= EXPLAIN . { pc->explain = 1; pc->variable_count = 0; }
explain_prefix ::= EXPLAIN QUERY PLAN . { pc->explain = 2; pc->variable_count = 0; }
statement_body ::= statement . { compile_statement_end(pc); }

statement ::= BEGIN transaction_kind(K) transaction_word . { observe_kind(pc, "BEGIN"); compile_begin(pc, K); }
transaction_word ::= .
transaction_word ::= TRANSACTION .
transaction_word ::= TRANSACTION name .
transaction_kind(K) ::= . { K = TK_DEFERRED; }
transaction_kind(K) ::= DEFERRED . { K = TK_DEFERRED; }
transaction_kind(K) ::= IMMEDIATE . { K = TK_IMMEDIATE; }
transaction_kind(K) ::= EXCLUSIVE . { K = TK_EXCLUSIVE; }
statement ::= COMMIT transaction_word . { observe_kind(pc, "COMMIT"); compile_commit(pc); }
statement ::= END transaction_word . { observe_kind(pc, "COMMIT"); compile_commit(pc); }
statement ::= ROLLBACK transaction_word . { observe_kind(pc, "ROLLBACK"); compile_rollback(pc); }
savepoint_word ::= SAVEPOINT .
savepoint_word ::= .
statement ::= SAVEPOINT name(N) . { observe_name(pc, "SAVEPOINT", N); compile_savepoint(pc, SAVEPOINT_BEGIN, N); }
statement ::= RELEASE savepoint_word name(N) . { observe_name(pc, "RELEASE", N); compile_savepoint(pc, SAVEPOINT_RELEASE, N); }
statement ::= ROLLBACK transaction_word TO savepoint_word name(N) . {
  observe_name(pc, "ROLLBACK TO", N);
  compile_savepoint(pc, SAVEPOINT_ROLLBACK, N);
}

// ---- CREATE TABLE ----

statement ::= create_table_head create_table_body .
create_table_head ::= create_word temp_word(T) TABLE if_not_exists(E) name(N) schema_suffix(S) . {
  observe_name(pc, "CREATE TABLE", N);
  compile_start_table(pc, N, S, T, 0, 0, E);
}
create_word(A) ::= CREATE(X) . { disable_lookaside(pc); A = X; }
if_not_exists(A) ::= . { A = 0; }
if_not_exists(A) ::= IF NOT EXISTS . { A = 1; }
temp_word(A) ::= TEMP . { A = 1; }
temp_word(A) ::= . { A = 0; }
create_table_body ::= LEFT_PAREN column_defs table_constraints_opt RIGHT_PAREN(E) table_options(F) . {
  compile_end_table(pc, E, F, nullptr);
}
create_table_body ::= AS select_statement(S) . { compile_end_table(pc, Token{nullptr, 0}, 0, S); }
table_options(A) ::= . { A = 0; }
table_options(A) ::= WITHOUT name(X) . {
  if (X.length == 5 && token_equals_nocase(X, "rowid")) {
    A = TABLE_OPTION_WITHOUT_ROWID;
  } else {
    A = 0;
    parse_error(pc, "unknown table option: %.*s", static_cast<int>(X.length), X.text);
  }
}
column_defs ::= column_defs COMMA column_def .
column_defs ::= column_def .
column_def(A) ::= column_name(N) type_opt column_constraints . {
  A.text = N.text;
  A.length = static_cast<uint32_t>(pc->last_token.text + pc->last_token.length - N.text);
}
column_name(A) ::= name(N) . { compile_add_column(pc, N); pc->constraint_name = Token{nullptr, 0}; A = N; }
name(A) ::= ID|INDEXED(X) . { A = X; }
name(A) ::= STRING(X) . { A = X; }
name(A) ::= JOINWORD(X) . { A = X; }
type_opt ::= .
type_opt ::= type_name(T) . { compile_add_column_type(pc, T); }
type_name(A) ::= type_words(X) . { A = X; }
type_name(A) ::= type_words(X) LEFT_PAREN signed_number RIGHT_PAREN(E) . { A = token_span(X, E); }
type_name(A) ::= type_words(X) LEFT_PAREN signed_number COMMA signed_number RIGHT_PAREN(E) . { A = token_span(X, E); }
type_words(A) ::= ID|STRING(X) . { A = X; }
type_words(A) ::= type_words(X) ID|STRING(Y) . { A = token_span(X, Y); }
signed_number(A) ::= plus_number(X) . { A = X; }
signed_number(A) ::= minus_number(X) . { A = X; }
column_constraints ::= column_constraints column_constraint .
column_constraints ::= .
column_constraint ::= CONSTRAINT name(N) . { pc->constraint_name = N; }
column_constraint ::= DEFAULT literal(X) . { compile_add_default(pc, X.expr, X.start, X.end); }
column_constraint ::= DEFAULT LEFT_PAREN(B) expression(X) RIGHT_PAREN(E) . {
  compile_add_default(pc, X.expr, B.text, E.text + E.length);
}
column_constraint ::= DEFAULT PLUS(B) literal(X) . { compile_add_default(pc, X.expr, B.text, X.end); }
column_constraint ::= DEFAULT MINUS(B) literal(X) . {
  ExprNode* e = expr_new(pc, TK_NEGATE, nullptr, false);
  expr_attach(pc, e, X.expr, nullptr);
  compile_add_default(pc, e, B.text, X.end);
}
column_constraint ::= DEFAULT ID|INDEXED(X) . {
  ExprNode* e = expr_new(pc, TK_STRING, &X, false);
  compile_add_default(pc, e, X.text, X.text + X.length);
}
column_constraint ::= NULL on_conflict_opt .
column_constraint ::= NOT NULL on_conflict_opt(R) . { compile_add_not_null(pc, R); }
column_constraint ::= PRIMARY KEY sort_order(Z) on_conflict_opt(R) autoincrement_opt(I) . {
  compile_add_primary_key(pc, nullptr, R, I, Z);
}
column_constraint ::= UNIQUE on_conflict_opt(R) . {
  compile_create_index(pc, Token{nullptr, 0}, Token{nullptr, 0}, nullptr, nullptr, R, Token{nullptr, 0},
                       nullptr, 0, 0);
}
column_constraint ::= CHECK LEFT_PAREN expression(X) RIGHT_PAREN . { compile_add_check(pc, X.expr); }
column_constraint ::= REFERENCES name(T) column_list_opt(C) fk_actions(R) . {
  compile_create_foreign_key(pc, nullptr, T, C, R);
}
column_constraint ::= deferrable_clause(D) . { compile_defer_foreign_key(pc, D); }
column_constraint ::= COLLATE ID|STRING(C) . { compile_add_collation(pc, C); }
autoincrement_opt(A) ::= . { A = 0; }
autoincrement_opt(A) ::= AUTOINCREMENT . { A = 1; }
fk_actions(A) ::= . { A = 0; }
fk_actions(A) ::= fk_actions(X) fk_action(Y) . { A = (X & ~Y.mask) | Y.value; }
fk_action(A) ::= MATCH name . { A.value = 0; A.mask = 0; }
fk_action(A) ::= ON INSERT fk_action_kind . { A.value = 0; A.mask = 0; }
fk_action(A) ::= ON DELETE fk_action_kind(X) . { A.value = X; A.mask = 0x00ff; }
fk_action(A) ::= ON UPDATE fk_action_kind(X) . { A.value = X << 8; A.mask = 0xff00; }
fk_action_kind(A) ::= SET NULL . { A = 7; }
fk_action_kind(A) ::= SET DEFAULT . { A = 8; }
fk_action_kind(A) ::= CASCADE . { A = 9; }
fk_action_kind(A) ::= RESTRICT . { A = 6; }
fk_action_kind(A) ::= NO ACTION . { A = 0; }
deferrable_clause(A) ::= NOT DEFERRABLE initially_opt . { A = 0; }
deferrable_clause(A) ::= DEFERRABLE initially_opt(X) . { A = X; }
initially_opt(A) ::= . { A = 0; }
initially_opt(A) ::= INITIALLY DEFERRED . { A = 1; }
initially_opt(A) ::= INITIALLY IMMEDIATE . { A = 0; }
table_constraints_opt ::= .
table_constraints_opt ::= COMMA table_constraints .
table_constraints ::= table_constraints constraint_separator table_constraint .
table_constraints ::= table_constraint .
constraint_separator ::= COMMA . { pc->constraint_name = Token{nullptr, 0}; }
constraint_separator ::= .
table_constraint ::= CONSTRAINT name(N) . { pc->constraint_name = N; }
table_constraint ::= PRIMARY KEY LEFT_PAREN indexed_columns(X) autoincrement_opt(I) RIGHT_PAREN on_conflict_opt(R) . {
  compile_add_primary_key(pc, X, R, I, 0);
}
table_constraint ::= UNIQUE LEFT_PAREN indexed_columns(X) RIGHT_PAREN on_conflict_opt(R) . {
  compile_create_index(pc, Token{nullptr, 0}, Token{nullptr, 0}, nullptr, X, R, Token{nullptr, 0},
                       nullptr, 0, 0);
}
table_constraint ::= CHECK LEFT_PAREN expression(X) RIGHT_PAREN on_conflict_opt . { compile_add_check(pc, X.expr); }
table_constraint ::= FOREIGN KEY LEFT_PAREN indexed_columns(F) RIGHT_PAREN REFERENCES name(T) column_list_opt(C) fk_actions(R) deferrable_clause_opt(D) . {
  compile_create_foreign_key(pc, F, T, C, R);
  compile_defer_foreign_key(pc, D);
}
deferrable_clause_opt(A) ::= . { A = 0; }
deferrable_clause_opt(A) ::= deferrable_clause(X) . { A = X; }
on_conflict_opt(A) ::= . { A = 10; }
on_conflict_opt(A) ::= ON CONFLICT conflict_action(X) . { A = X; }
or_conflict_opt(A) ::= . { A = 10; }
or_conflict_opt(A) ::= OR conflict_action(X) . { A = X; }
conflict_action(A) ::= raise_action(X) . { A = X; }
conflict_action(A) ::= IGNORE . { A = 4; }
conflict_action(A) ::= REPLACE . { A = 5; }

// ---- DROP TABLE, views, SELECT ----

statement ::= DROP TABLE if_exists(E) qualified_name(X) . {
  observe(pc, "DROP TABLE", ObservedTrees{.target = X});
  compile_drop_table(pc, X, 0, E);
}
if_exists(A) ::= IF EXISTS . { A = 1; }
if_exists(A) ::= . { A = 0; }
statement ::= create_word(B) temp_word(T) VIEW if_not_exists(E) name(N) schema_suffix(S) AS select_statement(X) . {
  observe(pc, "CREATE VIEW", ObservedTrees{.select = X});
  compile_create_view(pc, B, N, S, X, T, E);
}
statement ::= DROP VIEW if_exists(E) qualified_name(X) . {
  observe(pc, "DROP VIEW", ObservedTrees{.target = X});
  compile_drop_table(pc, X, 1, E);
}
statement ::= select_statement(X) . {
  observe(pc, "SELECT", ObservedTrees{.select = X});
  compile_select(pc, X);
}
select_statement(A) ::= with_opt(W) compound_select(X) . { A = finish_compound(pc, W, X); }
compound_select(A) ::= select_core(X) . { A = X; }
compound_select(A) ::= compound_select(X) compound_operator(Y) select_core(Z) . { A = add_compound_arm(pc, X, Y, Z); }
compound_operator(A) ::= UNION . { A = TK_UNION; }
compound_operator(A) ::= UNION ALL . { A = TK_ALL; }
compound_operator(A) ::= EXCEPT|INTERSECT(X) . { A = @X; }
select_core(A) ::= SELECT distinct_opt(D) result_columns(W) from_opt(X) where_opt(Y) group_by_opt(P) having_opt(Q) order_by_opt(Z) limit_opt(L) . {
  A = select_new(pc, W, X, Y, P, Q, Z, static_cast<uint16_t>(D), L.limit, L.offset);
}
select_core(A) ::= values_rows(X) . { A = X; }
values_rows(A) ::= VALUES LEFT_PAREN expression_list(X) RIGHT_PAREN . {
  A = select_new(pc, X, nullptr, nullptr, nullptr, nullptr, nullptr, SF_VALUES, nullptr, nullptr);
}
values_rows(A) ::= values_rows(X) COMMA LEFT_PAREN expression_list_opt(Y) RIGHT_PAREN . {
  A = add_values_row(pc, X, Y);
}
distinct_opt(A) ::= DISTINCT . { A = SF_DISTINCT; }
distinct_opt(A) ::= ALL . { A = 0; }
distinct_opt(A) ::= . { A = 0; }
result_columns_prefix(A) ::= result_columns(X) COMMA . { A = X; }
result_columns_prefix(A) ::= . { A = nullptr; }
result_columns(A) ::= result_columns_prefix(P) expression(X) alias_opt(Y) . {
  A = items_append(pc, P, X.expr);
  if (Y.length > 0) items_set_name(pc, A, Y, true);
  items_set_span(pc, A, X.start, X.end);
}
result_columns(A) ::= result_columns_prefix(P) STAR . { A = items_append(pc, P, expr_new(pc, TK_ALL, nullptr, false)); }
result_columns(A) ::= result_columns_prefix(P) name(N) DOT STAR . {
  ExprNode* left = expr_new(pc, TK_ID, &N, true);
  ExprNode* right = expr_new(pc, TK_ALL, nullptr, false);
  A = items_append(pc, P, expr_binary(pc, TK_DOT, left, right, nullptr));
}
alias_opt(A) ::= AS name(X) . { A = X; }
alias_opt(A) ::= ID|STRING(X) . { A = X; }
alias_opt(A) ::= . { A = Token{nullptr, 0}; }
from_opt(A) ::= . { A = from_new(pc); }
from_opt(A) ::= FROM from_items(X) . { A = X; from_shift_join_types(A); }
from_items_prefix(A) ::= from_items(X) join_operator(Y) . {
  A = X;
  if (A != nullptr && A->count > 0) A->items[A->count - 1].join_type = static_cast<uint8_t>(Y);
}
from_items_prefix(A) ::= . { A = nullptr; }
from_items(A) ::= from_items_prefix(P) name(N) schema_suffix(S) alias_opt(Z) indexed_by_opt(I) on_opt(O) using_opt(U) . {
  A = from_append_term(pc, P, N, S, Z, nullptr, O, U);
  from_indexed_by(pc, A, I);
}
from_items(A) ::= from_items_prefix(P) LEFT_PAREN select_statement(X) RIGHT_PAREN alias_opt(Z) on_opt(O) using_opt(U) . {
  A = from_append_term(pc, P, Token{nullptr, 0}, Token{nullptr, 0}, Z, X, O, U);
}
from_items(A) ::= from_items_prefix(P) LEFT_PAREN from_items(F) RIGHT_PAREN alias_opt(Z) on_opt(O) using_opt(U) . {
  A = parenthesized_from(pc, P, F, Z, O, U);
}
schema_suffix(A) ::= . { A = Token{nullptr, 0}; }
schema_suffix(A) ::= DOT name(X) . { A = X; }
qualified_name(A) ::= name(X) schema_suffix(Y) . { A = from_append(pc, nullptr, X, Y); }
join_operator(A) ::= COMMA|JOIN . { A = JT_INNER; }
join_operator(A) ::= JOINWORD(X) JOIN . { A = join_type(pc, &X, nullptr, nullptr); }
join_operator(A) ::= JOINWORD(X) name(Y) JOIN . { A = join_type(pc, &X, &Y, nullptr); }
join_operator(A) ::= JOINWORD(X) name(Y) name(Z) JOIN . { A = join_type(pc, &X, &Y, &Z); }
on_opt(A) ::= ON expression(X) . { A = X.expr; }
on_opt(A) ::= . { A = nullptr; }
indexed_by_opt(A) ::= . { A = Token{nullptr, 0}; }
indexed_by_opt(A) ::= INDEXED BY name(X) . { A = X; }
indexed_by_opt(A) ::= NOT INDEXED . { A = Token{nullptr, 1}; }
using_opt(A) ::= USING LEFT_PAREN name_list(X) RIGHT_PAREN . { A = X; }
using_opt(A) ::= . { A = nullptr; }
order_by_opt(A) ::= . { A = nullptr; }
order_by_opt(A) ::= ORDER BY sort_list(X) . { A = X; }
sort_list(A) ::= sort_list(X) COMMA expression(Y) sort_order(Z) . {
  A = items_append(pc, X, Y.expr);
  if (A != nullptr) A->items[A->count - 1].sort_order = static_cast<uint8_t>(Z);
}
sort_list(A) ::= expression(Y) sort_order(Z) . {
  A = items_append(pc, nullptr, Y.expr);
  if (A != nullptr) A->items[A->count - 1].sort_order = static_cast<uint8_t>(Z);
}
sort_order(A) ::= ASC . { A = 0; }
sort_order(A) ::= DESC . { A = 1; }
sort_order(A) ::= . { A = 0; }
group_by_opt(A) ::= . { A = nullptr; }
group_by_opt(A) ::= GROUP BY expression_list(X) . { A = X; }
having_opt(A) ::= . { A = nullptr; }
having_opt(A) ::= HAVING expression(X) . { A = X.expr; }
limit_opt(A) ::= . { A.limit = nullptr; A.offset = nullptr; }
limit_opt(A) ::= LIMIT expression(X) . { A.limit = X.expr; A.offset = nullptr; }
limit_opt(A) ::= LIMIT expression(X) OFFSET expression(Y) . { A.limit = X.expr; A.offset = Y.expr; }
limit_opt(A) ::= LIMIT expression(X) COMMA expression(Y) . { A.offset = X.expr; A.limit = Y.expr; }

// ---- DELETE, UPDATE, INSERT ----

statement ::= with_opt(W) DELETE FROM qualified_name(X) indexed_by_opt(I) where_opt(Y) . {
  push_with(pc, W);
  from_indexed_by(pc, X, I);
  observe(pc, "DELETE", ObservedTrees{.target = X, .where = Y});
  compile_delete(pc, X, Y);
}
where_opt(A) ::= . { A = nullptr; }
where_opt(A) ::= WHERE expression(X) . { A = X.expr; }
statement ::= with_opt(W) UPDATE or_conflict_opt(R) qualified_name(X) indexed_by_opt(I) SET assignments(Y) where_opt(Z) . {
  push_with(pc, W);
  from_indexed_by(pc, X, I);
  items_check_length(pc, Y, "set list");
  observe(pc, "UPDATE", ObservedTrees{.target = X, .where = Z, .items = Y, .conflict = R});
  compile_update(pc, X, Y, Z, R);
}
assignments(A) ::= assignments(X) COMMA name(N) EQUAL expression(Y) . {
  A = items_append(pc, X, Y.expr);
  items_set_name(pc, A, N, true);
}
assignments(A) ::= name(N) EQUAL expression(Y) . {
  A = items_append(pc, nullptr, Y.expr);
  items_set_name(pc, A, N, true);
}
statement ::= with_opt(W) insert_word(R) INTO qualified_name(X) insert_columns_opt(F) select_statement(S) . {
  push_with(pc, W);
  observe(pc, "INSERT", ObservedTrees{.select = S, .target = X, .names = F, .conflict = R});
  compile_insert(pc, X, S, F, R);
}
statement ::= with_opt(W) insert_word(R) INTO qualified_name(X) insert_columns_opt(F) DEFAULT VALUES . {
  push_with(pc, W);
  observe(pc, "INSERT", ObservedTrees{.target = X, .names = F, .conflict = R});
  compile_insert(pc, X, nullptr, F, R);
}
insert_word(A) ::= INSERT or_conflict_opt(R) . { A = R; }
insert_word(A) ::= REPLACE . { A = 5; }
insert_columns_opt(A) ::= . { A = nullptr; }
insert_columns_opt(A) ::= LEFT_PAREN name_list(X) RIGHT_PAREN . { A = X; }
name_list(A) ::= name_list(X) COMMA name(Y) . { A = names_append(pc, X, Y); }
name_list(A) ::= name(Y) . { A = names_append(pc, nullptr, Y); }

// ---- Expressions ----

expression(A) ::= literal(X) . { A = X; }
expression(A) ::= LEFT_PAREN(B) expression(X) RIGHT_PAREN(E) . { A = X; A.start = B.text; A.end = E.text + E.length; }
literal(A) ::= NULL(X) . { span_token(pc, &A, TK_NULL, X); }
expression(A) ::= ID|INDEXED(X) . { span_token(pc, &A, TK_ID, X); }
expression(A) ::= JOINWORD(X) . { span_token(pc, &A, TK_ID, X); }
expression(A) ::= name(X) DOT name(Y) . {
  ExprNode* left = expr_new(pc, TK_ID, &X, true);
  ExprNode* right = expr_new(pc, TK_ID, &Y, true);
  A.expr = expr_binary(pc, TK_DOT, left, right, nullptr);
  A.start = X.text;
  A.end = Y.text + Y.length;
}
expression(A) ::= name(X) DOT name(Y) DOT name(Z) . {
  ExprNode* first = expr_new(pc, TK_ID, &X, true);
  ExprNode* second = expr_new(pc, TK_ID, &Y, true);
  ExprNode* third = expr_new(pc, TK_ID, &Z, true);
  ExprNode* rest = expr_binary(pc, TK_DOT, second, third, nullptr);
  A.expr = expr_binary(pc, TK_DOT, first, rest, nullptr);
  A.start = X.text;
  A.end = Z.text + Z.length;
}
literal(A) ::= INTEGER|FLOAT|BLOB(X) . { span_token(pc, &A, @X, X); }
literal(A) ::= STRING(X) . { span_token(pc, &A, TK_STRING, X); }
expression(A) ::= VARIABLE(X) . { span_variable(pc, &A, X); }
expression(A) ::= expression(X) COLLATE ID|STRING(C) . {
  A.expr = expr_collate(pc, X.expr, C);
  A.start = X.start;
  A.end = C.text + C.length;
}
expression(A) ::= CAST(B) LEFT_PAREN expression(X) AS type_name(T) RIGHT_PAREN(E) . {
  A.expr = expr_new(pc, TK_CAST, &T, false);
  expr_attach(pc, A.expr, X.expr, nullptr);
  A.start = B.text;
  A.end = E.text + E.length;
}
expression(A) ::= ID|INDEXED(X) LEFT_PAREN distinct_opt(D) expression_list_opt(Y) RIGHT_PAREN(E) . {
  span_function(pc, &A, X, D, Y, E);
}
expression(A) ::= ID|INDEXED(X) LEFT_PAREN STAR RIGHT_PAREN(E) . {
  A.expr = expr_function(pc, nullptr, &X);
  A.start = X.text;
  A.end = E.text + E.length;
}
literal(A) ::= TIMEWORD(X) . {
  A.expr = expr_function(pc, nullptr, &X);
  A.start = X.text;
  A.end = X.text + X.length;
}
expression(A) ::= expression(X) AND(OP) expression(Y) . { span_binary(pc, &A, @OP, &X, &Y); }
expression(A) ::= expression(X) OR(OP) expression(Y) . { span_binary(pc, &A, @OP, &X, &Y); }
expression(A) ::= expression(X) LESS|GREATER|GREATER_EQUAL|LESS_EQUAL(OP) expression(Y) . { span_binary(pc, &A, @OP, &X, &Y); }
expression(A) ::= expression(X) EQUAL|NOT_EQUAL(OP) expression(Y) . { span_binary(pc, &A, @OP, &X, &Y); }
expression(A) ::= expression(X) BIT_AND|BIT_OR|SHIFT_LEFT|SHIFT_RIGHT(OP) expression(Y) . { span_binary(pc, &A, @OP, &X, &Y); }
expression(A) ::= expression(X) PLUS|MINUS(OP) expression(Y) . { span_binary(pc, &A, @OP, &X, &Y); }
expression(A) ::= expression(X) STAR|SLASH|REMAINDER(OP) expression(Y) . { span_binary(pc, &A, @OP, &X, &Y); }
expression(A) ::= expression(X) CONCAT(OP) expression(Y) . { span_binary(pc, &A, @OP, &X, &Y); }
like_operator(A) ::= LIKEWORD|MATCH(X) . { A.op = X; A.kind = @X; A.negated = 0; }
like_operator(A) ::= NOT LIKEWORD|MATCH(X) . { A.op = X; A.kind = @X; A.negated = 1; }
expression(A) ::= expression(X) like_operator(OP) expression(Y) . [LIKEWORD] {
  span_like(pc, &A, &X, &OP, &Y, nullptr);
}
expression(A) ::= expression(X) like_operator(OP) expression(Y) ESCAPE expression(E) . [LIKEWORD] {
  span_like(pc, &A, &X, &OP, &Y, &E);
}
expression(A) ::= expression(X) ISNULL|NOTNULL(E) . { span_postfix(pc, &A, @E, &X, E); }
expression(A) ::= expression(X) NOT NULL(E) . { span_postfix(pc, &A, TK_NOTNULL, &X, E); }
expression(A) ::= expression(X) IS expression(Y) . { span_is(pc, &A, TK_IS, &X, &Y); }
expression(A) ::= expression(X) IS NOT expression(Y) . { span_is(pc, &A, TK_IS_NOT, &X, &Y); }
expression(A) ::= NOT(B) expression(X) . { span_prefix(pc, &A, TK_NOT, &X, B); }
expression(A) ::= BIT_NOT(B) expression(X) . { span_prefix(pc, &A, TK_BIT_NOT, &X, B); }
expression(A) ::= MINUS(B) expression(X) . [BIT_NOT] { span_prefix(pc, &A, TK_NEGATE, &X, B); }
expression(A) ::= PLUS(B) expression(X) . [BIT_NOT] { span_prefix(pc, &A, TK_UNARY_PLUS, &X, B); }
between_operator(A) ::= BETWEEN . { A = 0; }
between_operator(A) ::= NOT BETWEEN . { A = 1; }
expression(A) ::= expression(X) between_operator(N) expression(Y) AND expression(Z) . [BETWEEN] {
  span_between(pc, &A, &X, N, &Y, &Z);
}
in_operator(A) ::= IN . { A = 0; }
in_operator(A) ::= NOT IN . { A = 1; }
expression(A) ::= expression(X) in_operator(N) LEFT_PAREN expression_list_opt(Y) RIGHT_PAREN(E) . [IN] {
  span_in_list(pc, &A, &X, N, Y, E);
}
expression(A) ::= LEFT_PAREN(B) select_statement(X) RIGHT_PAREN(E) . {
  A.expr = expr_new(pc, TK_SELECT, nullptr, false);
  attach_select(pc, A.expr, X);
  A.start = B.text;
  A.end = E.text + E.length;
}
expression(A) ::= expression(X) in_operator(N) LEFT_PAREN select_statement(Y) RIGHT_PAREN(E) . [IN] {
  span_in_select(pc, &A, &X, N, Y, E);
}
expression(A) ::= expression(X) in_operator(N) name(T) schema_suffix(S) . [IN] {
  SelectNode* all = select_new(pc, nullptr, from_append(pc, nullptr, T, S), nullptr, nullptr, nullptr,
                               nullptr, 0, nullptr, nullptr);
  const Token end = S.text != nullptr ? S : T;
  span_in_select(pc, &A, &X, N, all, end);
}
expression(A) ::= EXISTS(B) LEFT_PAREN select_statement(X) RIGHT_PAREN(E) . {
  A.expr = expr_new(pc, TK_EXISTS, nullptr, false);
  attach_select(pc, A.expr, X);
  A.start = B.text;
  A.end = E.text + E.length;
}
expression(A) ::= CASE(B) case_operand_opt(X) when_then_list(Y) else_opt(Z) END(E) . {
  A.expr = expr_new(pc, TK_CASE, nullptr, false);
  if (A.expr != nullptr) {
    A.expr->left = X;
    A.expr->x.list = Z != nullptr ? items_append(pc, Y, Z) : Y;
    expr_set_height(pc, A.expr);
  } else {
    expr_free(pc->connection, X);
    items_free(pc->connection, Y);
    expr_free(pc->connection, Z);
  }
  A.start = B.text;
  A.end = E.text + E.length;
}
when_then_list(A) ::= when_then_list(X) WHEN expression(Y) THEN expression(Z) . {
  A = items_append(pc, X, Y.expr);
  A = items_append(pc, A, Z.expr);
}
when_then_list(A) ::= WHEN expression(Y) THEN expression(Z) . {
  A = items_append(pc, nullptr, Y.expr);
  A = items_append(pc, A, Z.expr);
}
else_opt(A) ::= ELSE expression(X) . { A = X.expr; }
else_opt(A) ::= . { A = nullptr; }
case_operand_opt(A) ::= expression(X) . { A = X.expr; }
case_operand_opt(A) ::= . { A = nullptr; }
expression_list_opt(A) ::= expression_list(X) . { A = X; }
expression_list_opt(A) ::= . { A = nullptr; }
expression_list(A) ::= expression_list(X) COMMA expression(Y) . { A = items_append(pc, X, Y.expr); }
expression_list(A) ::= expression(Y) . { A = items_append(pc, nullptr, Y.expr); }

// ---- Indexes, VACUUM, PRAGMA ----

statement ::= create_word(B) unique_opt(U) INDEX if_not_exists(NE) name(N) schema_suffix(S) ON name(T) LEFT_PAREN indexed_columns(X) RIGHT_PAREN where_opt(W) . {
  FromList* table = from_append(pc, nullptr, T, Token{nullptr, 0});
  observe(pc, "CREATE INDEX", ObservedTrees{.target = table, .where = W, .items = X, .conflict = U});
  compile_create_index(pc, N, S, table, X, U, B, W, 0, NE);
}
unique_opt(A) ::= UNIQUE . { A = 2; }
unique_opt(A) ::= . { A = 0; }
column_list_opt(A) ::= . { A = nullptr; }
column_list_opt(A) ::= LEFT_PAREN indexed_columns(X) RIGHT_PAREN . { A = X; }
indexed_columns(A) ::= indexed_columns(X) COMMA name(N) collate_opt(C) sort_order(Z) . {
  A = append_index_column(pc, X, N, C, Z);
}
indexed_columns(A) ::= name(N) collate_opt(C) sort_order(Z) . {
  A = append_index_column(pc, nullptr, N, C, Z);
}
collate_opt(A) ::= . { A = Token{nullptr, 0}; }
collate_opt(A) ::= COLLATE ID|STRING(X) . { A = X; }
statement ::= DROP INDEX if_exists(E) qualified_name(X) . {
  observe(pc, "DROP INDEX", ObservedTrees{.target = X});
  compile_drop_index(pc, X, E);
}
statement ::= VACUUM . { observe_kind(pc, "VACUUM"); compile_vacuum(pc); }
statement ::= VACUUM name . { observe_kind(pc, "VACUUM"); compile_vacuum(pc); }
statement ::= PRAGMA name(N) schema_suffix(S) . {
  observe_pragma(pc, N, S, Token{nullptr, 0}, 0);
  compile_pragma(pc, N, S, Token{nullptr, 0}, 0);
}
statement ::= PRAGMA name(N) schema_suffix(S) EQUAL pragma_value(V) . {
  observe_pragma(pc, N, S, V, 0);
  compile_pragma(pc, N, S, V, 0);
}
statement ::= PRAGMA name(N) schema_suffix(S) LEFT_PAREN pragma_value(V) RIGHT_PAREN . {
  observe_pragma(pc, N, S, V, 0);
  compile_pragma(pc, N, S, V, 0);
}
statement ::= PRAGMA name(N) schema_suffix(S) EQUAL minus_number(V) . {
  observe_pragma(pc, N, S, V, 1);
  compile_pragma(pc, N, S, V, 1);
}
statement ::= PRAGMA name(N) schema_suffix(S) LEFT_PAREN minus_number(V) RIGHT_PAREN . {
  observe_pragma(pc, N, S, V, 1);
  compile_pragma(pc, N, S, V, 1);
}
pragma_value(A) ::= plus_number(X) . { A = X; }
pragma_value(A) ::= name(X) . { A = X; }
pragma_value(A) ::= ON(X) . { A = X; }
pragma_value(A) ::= DELETE(X) . { A = X; }
pragma_value(A) ::= DEFAULT(X) . { A = X; }
plus_number(A) ::= PLUS INTEGER|FLOAT(X) . { A = X; }
plus_number(A) ::= INTEGER|FLOAT(X) . { A = X; }
minus_number(A) ::= MINUS INTEGER|FLOAT(X) . { A = X; }

// ---- Triggers ----

statement ::= create_word trigger_head(H) BEGIN trigger_body(S) END(E) . {
  const Token all = token_span(H, E);
  observe_trigger(pc, S);
  compile_finish_trigger(pc, S, all);
}
trigger_head(A) ::= temp_word(T) TRIGGER if_not_exists(NE) name(N) schema_suffix(S) trigger_time(C) trigger_event(D) ON qualified_name(X) for_each_row_opt when_opt(W) . {
  observe(pc, "CREATE TRIGGER", ObservedTrees{.target = X, .where = W, .names = D.columns, .conflict = C});
  compile_begin_trigger(pc, N, S, C, D.kind, D.columns, X, W, T, NE);
  A = S.text != nullptr ? S : N;
}
trigger_time(A) ::= BEFORE . { A = TK_BEFORE; }
trigger_time(A) ::= AFTER . { A = TK_AFTER; }
trigger_time(A) ::= INSTEAD OF . { A = TK_INSTEAD; }
trigger_time(A) ::= . { A = TK_BEFORE; }
trigger_event(A) ::= DELETE|INSERT(X) . { A.kind = @X; A.columns = nullptr; }
trigger_event(A) ::= UPDATE . { A.kind = TK_UPDATE; A.columns = nullptr; }
trigger_event(A) ::= UPDATE OF name_list(X) . { A.kind = TK_UPDATE; A.columns = X; }
for_each_row_opt ::= .
for_each_row_opt ::= FOR EACH ROW .
when_opt(A) ::= . { A = nullptr; }
when_opt(A) ::= WHEN expression(X) . { A = X.expr; }
trigger_body(A) ::= trigger_body(X) trigger_step(Y) SEMICOLON . {
  if (X == nullptr) {
    A = Y;
  } else {
    if (Y != nullptr) {
      X->last->next = Y;
      X->last = Y;
    }
    A = X;
  }
}
trigger_body(A) ::= trigger_step(X) SEMICOLON . { A = X; }
trigger_target(A) ::= name(X) . { A = X; }
trigger_target(A) ::= name DOT name(X) . {
  A = X;
  parse_error(pc, "qualified table names are not allowed on INSERT, UPDATE, and DELETE statements within triggers");
}
trigger_indexed_opt(A) ::= . { A = Token{nullptr, 0}; }
trigger_indexed_opt(A) ::= INDEXED BY name(X) . {
  A = X;
  parse_error(pc, "the INDEXED BY clause is not allowed on UPDATE or DELETE statements within triggers");
}
trigger_indexed_opt(A) ::= NOT INDEXED . {
  A = Token{nullptr, 1};
  parse_error(pc, "the NOT INDEXED clause is not allowed on UPDATE or DELETE statements within triggers");
}
trigger_step(A) ::= UPDATE or_conflict_opt(R) trigger_target(X) trigger_indexed_opt SET assignments(Y) where_opt(Z) . {
  A = trigger_update_step(pc, X, Y, Z, R);
}
trigger_step(A) ::= insert_word(R) INTO trigger_target(X) insert_columns_opt(F) select_statement(S) . {
  A = trigger_insert_step(pc, X, F, S, R);
}
trigger_step(A) ::= DELETE FROM trigger_target(X) trigger_indexed_opt where_opt(Y) . {
  A = trigger_delete_step(pc, X, Y);
}
trigger_step(A) ::= select_statement(X) . { A = trigger_select_step(pc, X); }
expression(A) ::= RAISE(B) LEFT_PAREN IGNORE RIGHT_PAREN(E) . {
  A.expr = expr_new(pc, TK_RAISE, nullptr, false);
  if (A.expr != nullptr) A.expr->affinity = 4;
  A.start = B.text;
  A.end = E.text + E.length;
}
expression(A) ::= RAISE(B) LEFT_PAREN raise_action(T) COMMA name(N) RIGHT_PAREN(E) . {
  A.expr = expr_new(pc, TK_RAISE, &N, true);
  if (A.expr != nullptr) A.expr->affinity = static_cast<int8_t>(T);
  A.start = B.text;
  A.end = E.text + E.length;
}
raise_action(A) ::= ROLLBACK . { A = 1; }
raise_action(A) ::= ABORT . { A = 2; }
raise_action(A) ::= FAIL . { A = 3; }
statement ::= DROP TRIGGER if_exists(E) qualified_name(X) . {
  observe(pc, "DROP TRIGGER", ObservedTrees{.target = X});
  compile_drop_trigger(pc, X, E);
}

// ---- ATTACH, DETACH, REINDEX, ANALYZE, ALTER, virtual tables, WITH ----

statement ::= ATTACH database_word_opt expression(F) AS expression(D) key_opt(K) . {
  observe(pc, "ATTACH", ObservedTrees{.exprs = {F.expr, D.expr, K}});
  compile_attach(pc, F.expr, D.expr, K);
}
statement ::= DETACH database_word_opt expression(D) . {
  observe(pc, "DETACH", ObservedTrees{.exprs = {D.expr, nullptr, nullptr}});
  compile_detach(pc, D.expr);
}
key_opt(A) ::= . { A = nullptr; }
key_opt(A) ::= KEY expression(X) . { A = X.expr; }
database_word_opt ::= DATABASE .
database_word_opt ::= .
statement ::= REINDEX . { observe_kind(pc, "REINDEX"); compile_reindex(pc, Token{nullptr, 0}, Token{nullptr, 0}); }
statement ::= REINDEX name(X) schema_suffix(Y) . { observe_name(pc, "REINDEX", X); compile_reindex(pc, X, Y); }
statement ::= ANALYZE . { observe_kind(pc, "ANALYZE"); compile_analyze(pc, Token{nullptr, 0}, Token{nullptr, 0}); }
statement ::= ANALYZE name(X) schema_suffix(Y) . { observe_name(pc, "ANALYZE", X); compile_analyze(pc, X, Y); }
statement ::= ALTER TABLE qualified_name(X) RENAME TO name(Z) . {
  observe(pc, "ALTER TABLE RENAME", ObservedTrees{.target = X});
  compile_alter_rename(pc, X, Z);
}
statement ::= ALTER TABLE alter_target ADD column_word_opt column_def(Y) . {
  observe_name(pc, "ALTER TABLE ADD", Y);
  compile_alter_finish_add_column(pc, Y);
}
alter_target(A) ::= qualified_name(X) . {
  disable_lookaside(pc);
  compile_alter_begin_add_column(pc, X);
  A = Token{nullptr, 0};
}
column_word_opt ::= .
column_word_opt ::= COLUMN .
statement ::= create_virtual_head . { compile_vtab_finish(pc, Token{nullptr, 0}); }
statement ::= create_virtual_head LEFT_PAREN module_args RIGHT_PAREN(X) . { compile_vtab_finish(pc, X); }
create_virtual_head ::= create_word VIRTUAL TABLE if_not_exists(E) name(X) schema_suffix(Y) USING name(Z) . {
  observe_name(pc, "CREATE VIRTUAL TABLE", Z);
  compile_vtab_begin(pc, X, Y, Z, E);
}
module_args ::= module_arg .
module_args ::= module_args COMMA module_arg .
module_arg ::= . { compile_vtab_arg(pc); }
module_arg ::= module_arg module_arg_token .
module_arg_token ::= ANY(X) . { extend_module_arg(pc, X); }
module_arg_token ::= open_paren token_run RIGHT_PAREN(X) . { extend_module_arg(pc, X); }
open_paren ::= LEFT_PAREN(X) . { extend_module_arg(pc, X); }
token_run ::= .
token_run ::= token_run LEFT_PAREN token_run RIGHT_PAREN .
token_run ::= token_run ANY .
with_opt(A) ::= . { A = nullptr; }
with_opt(A) ::= WITH cte_list(X) . { A = X; }
with_opt(A) ::= WITH RECURSIVE cte_list(X) . { A = X; }
cte_list(A) ::= name(X) column_list_opt(Y) AS LEFT_PAREN select_statement(Z) RIGHT_PAREN . {
  A = with_add(pc, nullptr, X, Y, Z);
}
cte_list(A) ::= cte_list(W) COMMA name(X) column_list_opt(Y) AS LEFT_PAREN select_statement(Z) RIGHT_PAREN . {
  A = with_add(pc, W, X, Y, Z);
}
