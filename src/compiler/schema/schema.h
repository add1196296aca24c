// The in-memory schema records: one SchemaDef per attached database, a
// TableDef per table or view, its ColumnDefs and IndexDefs.
//
// Ownership: a SchemaDef owns the TableDefs and IndexDefs its hashes map
// to; a TableDef owns its column array, its texts, its view select and
// its CHECK list, and is reference counted (the schema holds one
// reference, every FROM item bound to it another).  A transient
// TableDef (TF_EPHEMERAL: a FROM subquery, a view's computed columns) is
// owned by whoever holds its single reference.  Every text lives in
// connection memory (conn_alloc).
//
// These are records only; loading them from the schema table and the
// data-definition statements build on them.
#pragma once

#include <cstdint>

#include "core/hash.h"
#include "core/result.h"

struct Connection;
struct ExprNode;
struct ExprItems;
struct SelectNode;
struct ForeignKeyDef;
struct TriggerDef;
struct IndexDef;
struct SchemaDef;

// ---- ColumnDef ----
inline constexpr uint8_t COLF_PRIMARY_KEY = 0x01;  // part of the PRIMARY KEY
inline constexpr uint8_t COLF_HIDDEN = 0x02;       // hidden column of a virtual table

struct ColumnDef {
  char* name;
  ExprNode* default_value;  // stored reduced; owned
  char* default_text;       // the default as written; owned
  char* declared_type;      // owned, or null
  char* collation;          // owned, or null (BINARY)
  uint8_t not_null;         // conflict action of NOT NULL; 0 none
  char affinity;            // affinity letter 'A'..'E'
  uint8_t estimated_size;   // units of 4 bytes
  uint8_t flags;            // COLF_*
};

// ---- TableDef ----
inline constexpr uint8_t TF_READ_ONLY = 0x01;
inline constexpr uint8_t TF_EPHEMERAL = 0x02;
inline constexpr uint8_t TF_HAS_PRIMARY_KEY = 0x04;
inline constexpr uint8_t TF_AUTOINCREMENT = 0x08;
inline constexpr uint8_t TF_VIRTUAL = 0x10;
inline constexpr uint8_t TF_WITHOUT_ROWID = 0x20;

inline constexpr int16_t TABLE_NEW_ROW_ESTIMATE = 200;  // about a million rows

struct TableDef {
  char* name;
  ColumnDef* columns;        // grown 8 at a time
  IndexDef* indexes;         // REPLACE-conflict indexes kept at the end
  SelectNode* select;        // definition of a view; null for tables
  ForeignKeyDef* foreign_keys;
  char* column_affinities;   // built on demand; owned
  ExprItems* checks;         // CHECK constraints
  int16_t estimated_rows;    // logarithmic
  int32_t root_page;
  int16_t ipk_column;        // INTEGER PRIMARY KEY column; -1 none
  int16_t column_count;      // -1 while a view's columns are computed
  uint16_t ref_count;
  int16_t estimated_row_size;
  uint8_t flags;             // TF_*
  uint8_t rowid_conflict;
  int32_t add_column_offset;
  int32_t module_arg_count;
  char** module_args;
  void* vtab_instances;
  TriggerDef* triggers;
  SchemaDef* schema;         // borrowed: the owning schema (null for transient)
  TableDef* next_released;
};

inline bool table_has_rowid(const TableDef* t) { return (t->flags & TF_WITHOUT_ROWID) == 0; }
inline bool table_is_virtual(const TableDef* t) { return (t->flags & TF_VIRTUAL) != 0; }

// ---- IndexDef ----
inline constexpr uint8_t INDEX_KIND_CREATED = 0;
inline constexpr uint8_t INDEX_KIND_UNIQUE = 1;
inline constexpr uint8_t INDEX_KIND_PRIMARY_KEY = 2;

struct IndexDef {
  char* name;
  int16_t* columns;          // table column per index column; -1 the rowid
  int16_t* row_estimates;
  TableDef* table;           // borrowed
  char* column_affinities;   // built on demand; owned
  IndexDef* next;            // next index of the same table
  SchemaDef* schema;         // borrowed
  uint8_t* sort_orders;      // 0 ascending, 1 descending
  const char** collations;   // collation name per column (borrowed texts)
  ExprNode* partial_where;
  int32_t root_page;
  int16_t estimated_row_size;
  uint16_t key_column_count;
  uint16_t column_count;     // key columns plus the row locator
  uint8_t conflict;          // 0 for a non-unique index
  unsigned kind : 2;         // INDEX_KIND_*
  unsigned unordered : 1;
  unsigned unique_not_null : 1;
  unsigned resized : 1;
  unsigned covering : 1;
};

// ---- SchemaDef ----
inline constexpr uint16_t SCHEMA_LOADED = 0x0001;
inline constexpr uint16_t SCHEMA_VIEWS_COMPUTED = 0x0002;
inline constexpr uint16_t SCHEMA_EMPTY = 0x0004;

struct SchemaDef {
  int32_t schema_cookie;
  int32_t generation;
  Hash tables;        // name -> TableDef
  Hash indexes;       // name -> IndexDef
  Hash triggers;      // name -> TriggerDef
  Hash foreign_keys;  // parent table name -> ForeignKeyDef
  TableDef* sequence_table;
  uint8_t file_format;
  uint8_t text_encoding;
  uint16_t flags;     // SCHEMA_*
  int32_t cache_size;
};

// ---- Constructors and release ----

// A table with no columns, reference count 1, no INTEGER PRIMARY KEY and
// the new-table row estimate.  Owned by the caller (table_def_unref);
// null on out of memory.
TableDef* table_def_new(Connection* conn, const char* name);
// Appends a column with the given name and declared type (either may be
// null); its affinity and size estimate follow from the type.  Returns
// the new column (borrowed from the table) or null on out of memory.
ColumnDef* table_def_add_column(Connection* conn, TableDef* table, const char* name,
                                const char* declared_type);
// Drops one reference; at zero frees the table, its columns and indexes.
void table_def_unref(Connection* conn, TableDef* table);

// An index on `table` with `n` key columns (the row locator is added as
// one more column), all ascending and BINARY, linked at the head of the
// table's index list.  Borrowed from the table; null on out of memory.
// An index record of `table` not linked into its list, with key_count
// key columns among `total` (columns -1, collations BINARY), the name
// copied; one block, freed with conn_free (or index_def_free).  Null on
// out of memory.
IndexDef* index_def_new(Connection* conn, TableDef* table, const char* name, int key_count, int total);
IndexDef* index_def_add(Connection* conn, TableDef* table, const char* name, int n);

// Frees an index that is no longer on any list (its arrays too).
void index_def_free(Connection* conn, IndexDef* ix);

// The affinity letter of a declared type text (null: numeric), and its
// size estimate in units of 4 bytes when `size` is not null.
char type_affinity(const char* type, uint8_t* size);

// Index of the column named `name` (case-insensitive) or -1.
int table_column_index(const TableDef* table, const char* name);
