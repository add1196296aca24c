// Name resolution: binds identifiers, function calls and aggregates of
// parse trees to what they denote, expands `*`, turns joins into WHERE
// terms, and names result columns.
//
// A NameScope is one level of name lookup; scopes chain from the
// innermost outwards.  Scopes live on the stack of the resolver and
// borrow everything they point to.  Errors go to the ParseContext
// (parse_error); the functions return non-zero when an error was found.
#pragma once

#include <cstdint>

struct AggInfo;
struct ColumnDef;
struct ExprItems;
struct ExprNode;
struct FromList;
struct ParseContext;
struct SelectNode;
struct TableDef;

// NameScope::flags
inline constexpr uint16_t NS_AGG_ALLOWED = 0x0001;
inline constexpr uint16_t NS_HAS_AGG = 0x0002;
inline constexpr uint16_t NS_IS_CHECK = 0x0004;
inline constexpr uint16_t NS_IN_AGG_ARGS = 0x0008;
inline constexpr uint16_t NS_IS_PARTIAL_INDEX = 0x0010;
// Set while WHERE is resolved: an alias of an aggregate cannot be
// computed there even in an aggregate query.
inline constexpr uint16_t NS_NO_AGG_ALIAS = 0x0040;
inline constexpr uint16_t NS_MINMAX_ONLY = 0x1000;

struct NameScope {
  ParseContext* pc;
  FromList* from;      // items searched; may be null
  ExprItems* result;   // AS names usable here (WHERE, HAVING, ORDER/GROUP BY), or null
  AggInfo* agg_info;   // set while aggregates are analysed
  NameScope* next;     // enclosing scope
  int32_t ref_count;   // names resolved in or through this scope
  int32_t error_count;
  uint16_t flags;      // NS_*
};

// Resolves every name of `e` in scope (and its outer scopes).  Non-zero
// on error.  A null expression is fine.
int resolve_expr(NameScope* scope, ExprNode* e);
// Each item of the list; stops at the first error.
int resolve_list(NameScope* scope, ExprItems* list);

// Walks the select with the resolution callbacks.
void resolve_select(ParseContext* pc, SelectNode* s, NameScope* outer);
// Expands stars, binds FROM items, processes joins, then resolves; does
// nothing for a select that already has type information.
void prepare_select(ParseContext* pc, SelectNode* s, NameScope* outer);

// Resolves a CHECK constraint (kind NS_IS_CHECK) or partial-index WHERE
// (NS_IS_PARTIAL_INDEX) and then each item of `list` against `table`
// alone (cursor -1).  Non-zero on error.
int resolve_self_reference(ParseContext* pc, TableDef* table, int kind, ExprNode* e,
                           ExprItems* list);

// ORDER BY or GROUP BY (`kind` "ORDER" or "GROUP") terms that refer to
// result columns by number are replaced by the result expressions.
int resolve_order_group_by(ParseContext* pc, SelectNode* s, ExprItems* list, const char* kind);

// 0 equal, 1 differ only by a top-level COLLATE, 2 otherwise.  Column
// references of cursor `cursor` in a match references with a negative
// cursor in b.
int expr_compare(const ExprNode* a, const ExprNode* b, int cursor);
// True for a node holding an integer (and unary plus or minus over one).
bool expr_int_value(const ExprNode* e, int* value);
// The expression with COLLATE, AS and likelihood wrappers removed.
ExprNode* expr_skip_transparent(ExprNode* e);
const ExprNode* expr_skip_transparent(const ExprNode* e);

// Gives each FROM item without a cursor the next cursor number, and
// recurses into sub-selects.
void assign_cursors(ParseContext* pc, FromList* from);

// The table named `name` in database `database` (null: every database,
// temp first, then main, then attached ones).  Reports "no such table"
// and returns null when it is absent.  Borrowed from the schema.
TableDef* resolve_locate_table(ParseContext* pc, const char* name, const char* database);

// Column names of a sub-select, view or CREATE TABLE AS: one unique name
// per result item.  The array (and each name) is owned by the caller
// (conn_free); null on out of memory.
char** result_column_names(ParseContext* pc, ExprItems* result, int* count);
// Names of the result columns of a top-level SELECT, stored on the
// program being built (and its declared types left null).
void set_result_column_names(ParseContext* pc, SelectNode* s);

// The declared type of a resolved expression: a column's declared type
// (traced through subqueries and views; "INTEGER" for the rowid of a
// table), the type of a scalar subquery's first result; null otherwise.
// Borrowed from the schema or the tree.
const char* expr_declared_type(const ExprNode* e);

// Case-insensitive (ASCII) equality of two zero-terminated names.
bool name_eq(const char* a, const char* b);
