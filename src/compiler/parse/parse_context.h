// ParseContext: the state of compiling one SQL text, shared by the
// parser and every statement compiler.
//
// Zeroed when compilation of a text starts; the statement epilogue resets
// the per-statement counters so that the next statement of the same text
// starts afresh.  Owned by the caller of run_parser; the fields marked
// "owned" are released by the run loop when it ends.
#pragma once

#include <cstdint>
#include <cstdarg>

#include "core/token.h"

struct Connection;
struct Statement;
struct TableDef;
struct TriggerDef;
struct TriggerProgram;
struct VirtualTableRef;
struct ExprItems;
struct WithClause;
struct SelectNode;

struct ColumnCacheEntry {
  int32_t cursor;
  int16_t column;
  uint8_t temp_register;
  int32_t level;
  int32_t reg;
  int32_t age;
};

struct TableLock {
  int32_t database;
  int32_t root_page;
  uint8_t is_write;
  const char* table_name;
};

// Called with each statement's parse trees printed as text, before the
// statement is handed to its compiler; only tests install one.
struct ParseObserver {
  void (*xStatement)(void* arg, const char* tree_text);
  // Optional: the tree of each top-level SELECT statement, borrowed for
  // the duration of the call.
  void (*xSelect)(void* arg, const SelectNode* select);
  void* arg;
};

inline constexpr int PARSE_COLUMN_CACHE_SIZE = 10;
inline constexpr int PARSE_TEMP_POOL_SIZE = 8;
inline constexpr int PARSE_MAX_DATABASES = 12;

struct ParseContext {
  Connection* connection;
  char* error_message;          // owned; first error message
  Statement* program;           // the program being built
  int32_t rc;                   // result of compilation; 101 after a finish
  uint8_t column_names_set;
  uint8_t check_schema;
  uint8_t nested;               // depth of nested compilation; allows #N
  uint8_t temp_register_count;
  uint8_t multi_write;
  uint8_t may_abort;
  uint8_t has_compound;
  uint8_t constant_factoring;
  int32_t temp_registers[PARSE_TEMP_POOL_SIZE];
  int32_t range_pool_size;
  int32_t range_pool_first;
  int32_t error_count;
  int32_t cursor_count;
  int32_t register_count;
  int32_t set_count;
  int32_t once_count;
  int32_t instruction_capacity;
  int32_t fixed_instruction_mark;
  int32_t check_base;
  int32_t partial_index_cursor;
  int32_t cache_level;
  int32_t cache_counter;
  int32_t label_count;
  int32_t* labels;
  ColumnCacheEntry column_cache[PARSE_COLUMN_CACHE_SIZE];
  ExprItems* constant_exprs;
  Token constraint_name;
  uint32_t write_mask;
  uint32_t cookie_mask;
  int32_t cookie_values[PARSE_MAX_DATABASES];
  int32_t new_row_register;
  int32_t root_page_register;
  int32_t max_function_args;
  int32_t table_lock_count;
  TableLock* table_locks;
  void* autoincrement_list;
  ParseContext* top_level;
  TableDef* trigger_table;
  int32_t create_table_address;
  int32_t skip_primary_key_address;
  uint32_t query_loop_estimate;
  uint32_t old_mask;
  uint32_t new_mask;
  uint8_t trigger_op;
  uint8_t trigger_conflict;
  uint8_t triggers_disabled;
  int32_t variable_count;       // highest parameter number used
  int32_t variable_name_slots;  // entries in parameter_names
  uint8_t rowid_pk_order;
  uint8_t owns_with;
  uint8_t explain;              // 0 none, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  uint8_t declaring_vtab;
  int32_t vtab_lock_count;
  VirtualTableRef** vtab_locks;
  int32_t alias_count;
  int32_t subselect_height;
  int32_t select_id;
  int32_t next_select_id;
  char** parameter_names;       // owned; name of parameter N at index N-1
  Statement* reprepared;
  const char* tail;
  TableDef* new_table;
  TriggerDef* new_trigger;
  const char* auth_context;
  Token name_token;
  Token last_token;
  Token module_arg;
  void* dropped_tables;
  TriggerProgram* trigger_programs;
  WithClause* with_stack;

  // Not yet compiled statement kinds noted by the placeholder compilers;
  // reported at the statement epilogue so that the whole statement is
  // parsed first.
  const char* pending_kind;
  ParseObserver* observer;      // borrowed; tests only
};

// The error reporter: formats with the engine's formatter (%T tokens, %S
// FROM items) and, unless the connection suppresses errors, replaces the
// message, counts the error and sets the result to 1.
void parse_error(ParseContext* pc, const char* format, ...);
void parse_error_v(ParseContext* pc, const char* format, va_list ap);

// Parses and compiles the zero-terminated text (possibly several
// statements; the statement compilers run at each statement's end).
// Returns the number of errors; the result code is left in pc->rc and
// the message, owned by the caller (conn_free), in *error_message.
int run_parser(ParseContext* pc, const char* sql, char** error_message);

// Releases what compilation left in the context (parameter names, WITH
// stack, ...) without touching the connection; run_parser calls it.
void parse_context_cleanup(ParseContext* pc);
