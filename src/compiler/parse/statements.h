// The statement compilers the grammar actions call, one entry per piece
// of syntax that produces code.  Each takes ownership of the tree
// operands it is given (it must release or keep them).  Tokens are
// borrowed spans of the SQL text; an absent token has a null text.
//
// Entries whose compiler is not built yet live in not_compiled.cpp and
// report "not yet compiled: <KIND>" at the statement's end; a compiler
// replaces its entries there when it lands.
#pragma once

#include "compiler/parse/parse_tree.h"
#include "core/token.h"

struct ParseContext;
struct TriggerStep;

// Savepoint operations (p1 of the Savepoint instruction).
inline constexpr int SAVEPOINT_BEGIN = 0;
inline constexpr int SAVEPOINT_RELEASE = 1;
inline constexpr int SAVEPOINT_ROLLBACK = 2;

// Table option bits of CREATE TABLE.
inline constexpr int TABLE_OPTION_WITHOUT_ROWID = 0x0080;

// The statement epilogue, run when each statement's rule reduces.
void compile_statement_end(ParseContext* pc);

// Transactions.  `kind` is TK_DEFERRED, TK_IMMEDIATE or TK_EXCLUSIVE.
void compile_begin(ParseContext* pc, int kind);
void compile_commit(ParseContext* pc);
void compile_rollback(ParseContext* pc);
void compile_savepoint(ParseContext* pc, int op, Token name);

// CREATE TABLE, piece by piece.
void compile_start_table(ParseContext* pc, Token name1, Token name2, int is_temp, int is_view,
                         int is_virtual, int if_not_exists);
void compile_add_column(ParseContext* pc, Token name);
void compile_add_column_type(ParseContext* pc, Token type);
void compile_add_default(ParseContext* pc, ExprNode* value, const char* start, const char* end);
void compile_add_not_null(ParseContext* pc, int on_conflict);
void compile_add_primary_key(ParseContext* pc, ExprItems* columns, int on_conflict, int autoincrement,
                             int sort_order);
void compile_add_check(ParseContext* pc, ExprNode* check);
void compile_add_collation(ParseContext* pc, Token name);
void compile_create_foreign_key(ParseContext* pc, ExprItems* from_columns, Token to_table,
                                ExprItems* to_columns, int actions);
void compile_defer_foreign_key(ParseContext* pc, int deferred);
void compile_end_table(ParseContext* pc, Token closing, int options, SelectNode* select);
void compile_drop_table(ParseContext* pc, FromList* name, int is_view, int if_exists);
void compile_create_view(ParseContext* pc, Token start, Token name1, Token name2, SelectNode* select,
                         int is_temp, int if_not_exists);

// Indexes.  `table` is null for the UNIQUE and PRIMARY KEY constraints
// of CREATE TABLE.
void compile_create_index(ParseContext* pc, Token name1, Token name2, FromList* table,
                          ExprItems* columns, int on_conflict, Token start, ExprNode* where,
                          int sort_order, int if_not_exists);
void compile_drop_index(ParseContext* pc, FromList* name, int if_exists);

// Queries and data changes.
void compile_select(ParseContext* pc, SelectNode* select);
void compile_delete(ParseContext* pc, FromList* table, ExprNode* where);
void compile_update(ParseContext* pc, FromList* table, ExprItems* set, ExprNode* where, int on_conflict);
void compile_insert(ParseContext* pc, FromList* table, SelectNode* select, NameList* columns,
                    int on_conflict);

// VACUUM, PRAGMA.  For a pragma, `minus` is 1 when the value is a
// negative number (the token holds the digits only).
void compile_vacuum(ParseContext* pc);
void compile_pragma(ParseContext* pc, Token name1, Token name2, Token value, int minus);

// Triggers.  `time` is TK_BEFORE, TK_AFTER or TK_INSTEAD; `event` is
// TK_DELETE, TK_INSERT or TK_UPDATE.
void compile_begin_trigger(ParseContext* pc, Token name1, Token name2, int time, int event,
                           NameList* columns, FromList* table, ExprNode* when, int is_temp,
                           int if_not_exists);
void compile_finish_trigger(ParseContext* pc, TriggerStep* steps, Token all);
void compile_drop_trigger(ParseContext* pc, FromList* name, int if_exists);

// ATTACH, DETACH, REINDEX, ANALYZE, ALTER.
void compile_attach(ParseContext* pc, ExprNode* file, ExprNode* schema, ExprNode* key);
void compile_detach(ParseContext* pc, ExprNode* schema);
void compile_reindex(ParseContext* pc, Token name1, Token name2);
void compile_analyze(ParseContext* pc, Token name1, Token name2);
void compile_alter_rename(ParseContext* pc, FromList* table, Token new_name);
void compile_alter_begin_add_column(ParseContext* pc, FromList* table);
// `column_def` runs from the column name to the end of the token that
// followed the definition (usually the closing ";", which the compiler
// trims along with trailing white space).
void compile_alter_finish_add_column(ParseContext* pc, Token column_def);

// Virtual tables.  The module arguments are collected in
// pc->module_arg; compile_vtab_arg closes the current one.
void compile_vtab_begin(ParseContext* pc, Token name1, Token name2, Token module, int if_not_exists);
void compile_vtab_arg(ParseContext* pc);
void compile_vtab_finish(ParseContext* pc, Token end);
