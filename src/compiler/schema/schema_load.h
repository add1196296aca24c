// Loading the in-memory schema of a database from its schema table, and
// the lifetime of the per-database SchemaDef records.
//
// Loading compiles each stored CREATE text with the connection's
// initialising flag set (Connection::init_busy), so that the statement
// compilers build records only and emit no code.
#pragma once

#include "core/result.h"

struct Connection;
struct ParseContext;
struct SchemaDef;

// The SchemaDef of database slot `database`, created (empty, not
// loaded) on first use.  Borrowed from the connection until
// schema_release_all; null on out of memory.
SchemaDef* schema_get(Connection* conn, int database);

// Reads the schema table of `database` into its SchemaDef and marks it
// loaded.  On failure the schema is reset, *error gets the message
// (owned by the caller, conn_free; may stay null) and the code is
// CORRUPT for a malformed schema, NO_MEMORY, or the B-tree's failure.
ResultCode schema_init(Connection* conn, int database, char** error);

// Every database whose schema is not loaded is loaded (temp last), unless
// loading is already in progress.  A failure counts an error on the
// context and leaves the code in pc->rc.
ResultCode schema_read_if_needed(ParseContext* pc);

// For a compilation that failed with ParseContext::check_schema set:
// true when every loaded schema still carries its file's schema cookie.
// A schema whose cookie moved is reset, so that compiling again (the
// SCHEMA result of prepare) reads it afresh.  A database that cannot be
// read counts as current: the statement's own error stands.
bool schema_is_current(Connection* conn);

// One row of the schema table (name, rootpage, sql; any may be null),
// given to the loader for `database` while Connection::init_busy is set.
// Used by schema_init and by the schema-reload instruction.  *error as
// for schema_init.
ResultCode schema_load_row(Connection* conn, int database, const char* name, const char* rootpage,
                           const char* sql, char** error);

// Empties the schema of `database` (tables, indexes, triggers, foreign
// keys); a loaded schema gets a new generation and becomes not loaded.
void schema_reset(Connection* conn, int database);
// schema_reset for every database.
void schema_reset_all(Connection* conn);
// Frees every SchemaDef of the connection (at close).
void schema_release_all(Connection* conn);

// The DropTable / DropIndex instructions: remove the named table (with
// its indexes) or index from the in-memory schema of `database`.  A
// missing name is ignored.  A table still referenced elsewhere lives on
// until its last reference goes.
void schema_drop_table(Connection* conn, int database, const char* name);
void schema_drop_index(Connection* conn, int database, const char* name);

// While a row is loaded: the root page given with it; 0 otherwise.
int schema_loading_root_page();
