// Parse-tree records: expressions, expression lists, name lists, FROM
// clauses, SELECTs and WITH clauses, with their constructors, deep copy
// and release.
//
// Ownership: every pointer field of these records is owned by the record
// (released with it), except the resolved schema objects (`schema`,
// `table`, `index`, `agg_info`), which are borrowed from the schema or the
// compiler.  All memory comes from conn_alloc on the compiling connection.
// Every constructor returns null when memory runs out, after releasing
// the operands it was given, and every function here accepts null
// operands, so a rule action never needs to test for failure: the
// statement then fails with the connection's out-of-memory state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/token.h"

struct Connection;
struct ParseContext;
struct SchemaDef;
struct TableDef;
struct IndexDef;
struct AggInfo;
struct ExprItems;
struct SelectNode;
struct FromList;
struct NameList;
struct WithClause;

// ---- ExprNode ----

inline constexpr uint32_t EF_FROM_JOIN = 0x000001;     // term of an ON or USING clause
inline constexpr uint32_t EF_HAS_AGG = 0x000002;       // contains an aggregate function
inline constexpr uint32_t EF_RESOLVED = 0x000004;      // names resolved
inline constexpr uint32_t EF_ERROR = 0x000008;         // contains an error
inline constexpr uint32_t EF_DISTINCT = 0x000010;      // aggregate call with DISTINCT
inline constexpr uint32_t EF_CORRELATED = 0x000020;    // sub-select is not constant
inline constexpr uint32_t EF_DOUBLE_QUOTED = 0x000040; // token was in double quotes
inline constexpr uint32_t EF_INFIX_FUNC = 0x000080;    // LIKE, GLOB, REGEXP, MATCH as operators
inline constexpr uint32_t EF_HAS_COLLATE = 0x000100;   // tree contains a COLLATE
inline constexpr uint32_t EF_IGNORE_COLLATION = 0x000200;
inline constexpr uint32_t EF_INT_VALUE = 0x000400;     // token field holds an integer
inline constexpr uint32_t EF_IS_SELECT = 0x000800;     // list-or-select holds a SelectNode
inline constexpr uint32_t EF_TRANSPARENT = 0x001000;   // COLLATE, alias, likelihood hints
inline constexpr uint32_t EF_REDUCED = 0x002000;       // stored in the reduced size
inline constexpr uint32_t EF_TOKEN_ONLY = 0x004000;    // stored in the token-only size
inline constexpr uint32_t EF_STATIC = 0x008000;        // part of another allocation
inline constexpr uint32_t EF_OWN_TEXT = 0x010000;      // token text allocated separately
inline constexpr uint32_t EF_LIKELIHOOD = 0x040000;    // unlikely(), likelihood()
inline constexpr uint32_t EF_CONST_FUNC = 0x080000;    // call of a constant function
inline constexpr uint32_t EF_CAN_BE_NULL = 0x100000;   // right side of a LEFT JOIN

struct ExprNode {
  uint8_t kind;      // TokenKind (token kinds and node-only kinds)
  int8_t affinity;   // COLUMN_REF: the column's affinity; RAISE: the action
  uint32_t flags;    // EF_*
  union {
    char* text;      // zero-terminated, dequoted; usually right behind the node
    int32_t value;   // with EF_INT_VALUE
  } u;
  // ---- token-only nodes end here ----
  ExprNode* left;
  ExprNode* right;
  union {
    ExprItems* list;     // function arguments, IN list, CASE arms, BETWEEN bounds
    SelectNode* select;  // with EF_IS_SELECT
  } x;
  int32_t height;
  // ---- reduced nodes end here ----
  int32_t cursor;
  int16_t column;
  int16_t agg_slot;
  int16_t right_join_cursor;
  uint8_t kind2;
  AggInfo* agg_info;  // borrowed
  TableDef* table;    // borrowed
};

inline constexpr size_t EXPR_FULL_SIZE = sizeof(ExprNode);
inline constexpr size_t EXPR_REDUCED_SIZE = offsetof(ExprNode, cursor);
inline constexpr size_t EXPR_TOKEN_ONLY_SIZE = offsetof(ExprNode, left);

// ---- ExprItems ----

struct ExprItem {
  ExprNode* expr;
  char* name;   // AS name, SET target, index column name, or null
  char* span;   // original text of the expression, or null
  uint8_t sort_order;  // 0 ascending, 1 descending
  unsigned done : 1;
  unsigned span_is_table : 1;
  unsigned reusable : 1;
  union {
    struct {
      uint16_t order_by_column;  // 1-based result column an ORDER BY term refers to
      uint16_t alias;
    } x;
    int32_t const_register;
  } u;
};

// The array has room for the next power of two at or above count; it
// is reallocated to twice the count when the count reaches a power of two.
struct ExprItems {
  int32_t count;
  ExprItem* items;
};

// ---- NameList ----

struct NameItem {
  char* name;
  int32_t column;
};

struct NameList {
  int32_t count;
  NameItem* items;
};

// ---- FromList ----

// Join-type bits of a FromItem (the operator in front of the item).
inline constexpr uint8_t JT_INNER = 0x01;
inline constexpr uint8_t JT_CROSS = 0x02;
inline constexpr uint8_t JT_NATURAL = 0x04;
inline constexpr uint8_t JT_LEFT = 0x08;
inline constexpr uint8_t JT_RIGHT = 0x10;
inline constexpr uint8_t JT_OUTER = 0x20;
inline constexpr uint8_t JT_ERROR = 0x40;

struct FromItem {
  SchemaDef* schema;  // borrowed
  char* database;
  char* name;
  char* alias;
  TableDef* table;    // borrowed (resolution owns transient definitions)
  SelectNode* select;
  int32_t fill_address;
  int32_t return_register;
  int32_t result_register;
  uint8_t join_type;  // JT_*
  unsigned not_indexed : 1;
  unsigned correlated : 1;
  unsigned via_coroutine : 1;
  unsigned recursive : 1;
  uint8_t select_id;
  int32_t cursor;
  ExprNode* on;
  NameList* using_names;
  uint64_t columns_used;
  char* index_name;
  IndexDef* index;    // borrowed
};

// An empty list (count 0) stands for "no FROM clause".  The items are
// inline, so growing may move the list: the appending functions return
// the list to use from then on.
struct FromList {
  int32_t count;
  uint32_t capacity;
  FromItem items[1];
};

// ---- SelectNode ----

inline constexpr uint16_t SF_DISTINCT = 0x0001;
inline constexpr uint16_t SF_RESOLVED = 0x0002;
inline constexpr uint16_t SF_AGGREGATE = 0x0004;
inline constexpr uint16_t SF_EPHEMERAL = 0x0008;
inline constexpr uint16_t SF_EXPANDED = 0x0010;
inline constexpr uint16_t SF_HAS_TYPE_INFO = 0x0020;
inline constexpr uint16_t SF_COMPOUND = 0x0040;
inline constexpr uint16_t SF_VALUES = 0x0080;
inline constexpr uint16_t SF_ALL_VALUES = 0x0100;
inline constexpr uint16_t SF_NESTED_FROM = 0x0200;
inline constexpr uint16_t SF_RECURSIVE = 0x0800;
inline constexpr uint16_t SF_MIN_MAX_AGG = 0x1000;

struct SelectNode {
  ExprItems* result;
  uint8_t op;  // TK_SELECT, or TK_UNION / TK_ALL / TK_EXCEPT / TK_INTERSECT for an arm
  uint16_t flags;  // SF_*
  int32_t limit_register;
  int32_t offset_register;
  int32_t ephemeral_open[2];
  uint64_t estimated_rows;
  FromList* from;  // never null
  ExprNode* where;
  ExprItems* group_by;
  ExprNode* having;
  ExprItems* order_by;
  SelectNode* prior;  // arm to the left (owned)
  SelectNode* next;   // arm to the right (borrowed back-link)
  ExprNode* limit;
  ExprNode* offset;
  WithClause* with;
};

// ---- WithClause ----

struct CteEntry {
  char* name;
  ExprItems* columns;
  SelectNode* select;
  const char* error_format;  // static text, set while the body is expanded
};

struct WithClause {
  int32_t count;
  WithClause* outer;  // borrowed: the enclosing clause on the WITH stack
  CteEntry entries[1];
};

// ---- Text helpers ----

// Removes the quotes of a text of 2 or more bytes starting with ', ", `
// or [, in place (doubled quotes become one); returns the new length.
int text_dequote(char* z, int n);
// A dequoted, zero-terminated copy of the token, owned by the caller;
// null for a null token or on failure.
char* token_to_name(Connection* conn, Token t);

// ---- Constructors and release (see the file comment for ownership) ----

// A full node; the token's text is copied right behind it (dequoted when
// `dequote`), an INTEGER that fits a non-negative 32-bit value is stored
// as the integer.  A null token makes a node without text.
ExprNode* expr_new(ParseContext* pc, int kind, const Token* token, bool dequote);
// A node with an integer value and no text.
ExprNode* expr_new_int(ParseContext* pc, int kind, int32_t value);
void expr_attach(ParseContext* pc, ExprNode* e, ExprNode* left, ExprNode* right);
ExprNode* expr_binary(ParseContext* pc, int kind, ExprNode* left, ExprNode* right,
                      const Token* token);
ExprNode* expr_and(ParseContext* pc, ExprNode* left, ExprNode* right);
ExprNode* expr_function(ParseContext* pc, ExprItems* args, const Token* name);
ExprNode* expr_collate(ParseContext* pc, ExprNode* e, Token name);
void expr_set_height(ParseContext* pc, ExprNode* e);
// Height bookkeeping without the limit check (copies, tests).
int expr_compute_height(const ExprNode* e);
void expr_free(Connection* conn, ExprNode* e);

ExprItems* items_append(ParseContext* pc, ExprItems* list, ExprNode* e);
void items_set_name(ParseContext* pc, ExprItems* list, Token name, bool dequote);
void items_set_span(ParseContext* pc, ExprItems* list, const char* start, const char* end);
void items_check_length(ParseContext* pc, ExprItems* list, const char* what);
void items_free(Connection* conn, ExprItems* list);

NameList* names_append(ParseContext* pc, NameList* list, Token name);
void names_free(Connection* conn, NameList* list);

FromList* from_new(ParseContext* pc);
// Appends a table; with a non-empty `second`, `first` is the database
// name and `second` the table, else `first` is the table.
FromList* from_append(ParseContext* pc, FromList* list, Token first, Token second);
FromList* from_append_term(ParseContext* pc, FromList* list, Token first, Token second,
                           Token alias, SelectNode* sub, ExprNode* on, NameList* using_names);
void from_indexed_by(ParseContext* pc, FromList* list, Token index);
void from_shift_join_types(FromList* list);
void from_free(Connection* conn, FromList* list);

SelectNode* select_new(ParseContext* pc, ExprItems* result, FromList* from, ExprNode* where,
                       ExprItems* group_by, ExprNode* having, ExprItems* order_by,
                       uint16_t flags, ExprNode* limit, ExprNode* offset);
void select_free(Connection* conn, SelectNode* s);

WithClause* with_add(ParseContext* pc, WithClause* with, Token name, ExprItems* columns,
                     SelectNode* select);
void with_free(Connection* conn, WithClause* with);

// Join type of one to three words (null tokens for absent words).
int join_type(ParseContext* pc, const Token* a, const Token* b, const Token* c);

// Numbers a VARIABLE node (see the parameter rules of the grammar).
void expr_number_variable(ParseContext* pc, ExprNode* e);

// ---- Deep copy ----

// With EXPR_COPY_REDUCE nodes are stored reduced (token-only when they
// have no children and no list), as trees kept in the schema are.
inline constexpr int EXPR_COPY_REDUCE = 0x0001;

// Owned by the caller; null for null input or on failure.
ExprNode* expr_copy(Connection* conn, const ExprNode* e, int flags);
ExprItems* items_copy(Connection* conn, const ExprItems* list, int flags);
NameList* names_copy(Connection* conn, const NameList* list);
FromList* from_copy(Connection* conn, const FromList* list, int flags);
SelectNode* select_copy(Connection* conn, const SelectNode* s, int flags);
WithClause* with_copy(Connection* conn, const WithClause* with, int flags);

// Installs the %S conversion of the formatter (names of a FROM item).
void parse_tree_install_format_hook();
