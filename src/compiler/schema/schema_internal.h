// Helpers shared by the data-definition compilers of this folder: name
// handling, the schema-write prologue, and the code that writes rows of
// the schema table.  Not for other folders.
#pragma once

#include <cstdint>

#include "core/token.h"

struct Connection;
struct IndexDef;
struct ParseContext;
struct SchemaDef;
struct TableDef;

// "vexlor_master" or, for database 1, "vexlor_temp_master".
const char* schema_table_name(int database);

// Slot index of the database named `name` (case-insensitive), or -1.
int schema_database_index(Connection* conn, const char* name);
// Slot index of the database owning `schema`, or -1.
int schema_index_of(Connection* conn, const SchemaDef* schema);

// Two-part name: the database index and, in *unqualified, the name
// token.  One part: the database being loaded (main otherwise).  Two
// parts: "corrupt database" while loading, else the named database or
// "unknown database %T".  -1 after an error.
int schema_two_part_name(ParseContext* pc, Token name1, Token name2, Token* unqualified);

// False (and the error) when `name` is reserved: it begins with
// "vexlor_" and neither loading, nested compilation nor the
// writable-schema setting allows it.
bool schema_check_object_name(ParseContext* pc, const char* name);

// Lookups that report nothing.  `database` null searches temp, main,
// then the attached databases.  Borrowed from the schema.
TableDef* schema_find_table(Connection* conn, const char* name, const char* database);
IndexDef* schema_find_index(Connection* conn, const char* name, const char* database);

// The statement checks the schema cookie of `database`.
void schema_verify(ParseContext* pc, int database);
// Opens the temp database's B-tree (in memory) if it is not open yet.
// False after reporting the failure.
bool schema_open_temp(ParseContext* pc);
// As schema_verify, and the statement writes `database`.
void schema_begin_write(ParseContext* pc, int statement_journal, int database);
// Cached cookie + 1 into the schema cookie of `database`.
void schema_change_cookie(ParseContext* pc, int database);
// OpenWrite cursor 0 on the schema table of `database`.
void schema_open_table(ParseContext* pc, int database);
// Writes the schema row (type, name, tbl_name, r[root_reg], sql) at
// row id r[rowid_reg] through cursor 0, which must be open on the
// schema table.  `sql` may be null.
void schema_write_row(ParseContext* pc, const char* type, const char* name, const char* tbl_name,
                      int root_reg, const char* sql, int rowid_reg);
// ParseSchema for `database` with the condition text (owned by the
// caller; copied).
void schema_emit_reload(ParseContext* pc, int database, const char* condition);
// Deletes, through cursor 0 (opened here), every schema row whose
// column `column` equals `value` and whose type is `type` (or, when
// `not_type`, is not `type`).  Closes cursor 0.
void schema_delete_rows(ParseContext* pc, int database, int column, const char* value,
                        const char* type, bool not_type);

// 10 × log2(x), rounded as the planner's estimates are.
int16_t schema_log_estimate(uint64_t x);

// The new CREATE INDEX compiler, shared by UNIQUE and PRIMARY KEY
// constraints: `kind` is the IndexDef kind of a constraint index.
// Returns the index (borrowed) or null.
struct ExprItems;
struct ExprNode;
struct FromList;
IndexDef* schema_create_index(ParseContext* pc, Token name1, Token name2, FromList* table,
                              ExprItems* columns, int on_conflict, Token start, ExprNode* where,
                              int sort_order, int if_not_exists, int kind);
// Row-size estimate of an index.
void schema_index_row_size(IndexDef* ix);

// True when `name` begins with "vexlor_" (case-insensitive).
bool schema_name_reserved(const char* name);

// Gives the index arrays room for `total` columns, keeping the first
// column_count entries.  The new arrays are one block owned by the index
// (freed with it: IndexDef::resized).  False on out of memory.
bool schema_index_resize(Connection* conn, IndexDef* ix, int total);

// Held at the top of each piece of CREATE TABLE: when the piece ends
// with an error on the context, the table being built is released, so
// that a statement stopped half-way leaves nothing behind.
struct NewTableGuard {
  ParseContext* pc;
  ~NewTableGuard();
};
