// DbHandle: the record behind one database command, and the method
// handlers the dispatcher calls.
//
// A DbHandle is allocated with Tcl_Alloc, zero-filled, owned by its Tcl
// command and freed by the command's delete callback (db_release).  All
// owned texts are Tcl_Alloc copies released with Tcl_Free; the four held
// script objects carry one reference each, dropped in db_release only.
#pragma once

#include <tcl.h>

#include <cstdint>

struct Connection;
struct ScriptFunction;
struct ScriptCollation;
struct CachedStatement;
struct BlobChannel;

struct DbHandle {
  Connection* conn;       // never null while the command exists
  Tcl_Interp* interp;     // where callback scripts run
  char* busy_script;
  char* commit_script;
  char* trace_script;
  char* profile_script;
  char* progress_script;
  char* auth_script;
  int32_t auth_disabled;  // > 0: the authorizer allows everything
  char* null_text;        // stands for SQL NULL; null means ""
  ScriptFunction* functions;
  Tcl_Obj* update_hook_script;
  Tcl_Obj* rollback_hook_script;
  Tcl_Obj* wal_hook_script;
  ScriptCollation* collations;
  Tcl_Obj* collation_needed_script;
  CachedStatement* stmt_cache_head;  // most recently used first
  CachedStatement* stmt_cache_tail;
  int32_t stmt_cache_limit;
  int32_t stmt_cache_count;
  BlobChannel* blob_channels;
  int32_t last_step_count;
  int32_t last_sort_count;
  int32_t last_autoindex_count;
  int32_t transaction_depth;
};

// The command's delete callback: releases everything the handle holds
// and frees it.
void db_release(ClientData client_data);

// The database command itself (clientData: the DbHandle).
int db_command(ClientData client_data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);

// The command `vexlor3`.
int vexlor3_command(ClientData client_data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);

// ---- Method handlers ----
// Called by the dispatcher after the word count was checked against the
// method's usage; objv[0] is the command name, objv[1] the method.
using DbMethod = int (*)(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);

// Simple methods (db_simple.cpp).
int db_changes(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_close(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_complete(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_enable_load_extension(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_errorcode(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_interrupt(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_last_insert_rowid(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_nullvalue(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_rekey(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_timeout(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_total_changes(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_unlock_notify(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_version(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);

// Methods of Parts built in their own files: eval and friends
// (db_eval.cpp), cache (db_stmt_cache.cpp), transaction, function /
// collate / collation_needed, the callback methods (db_hooks.cpp), copy,
// incrblob, backup and restore.
int db_authorizer(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_backup(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_busy(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_cache(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_collate(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_collation_needed(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_commit_hook(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_copy(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_eval(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_exists(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_function(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_incrblob(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_onecolumn(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_profile(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_progress(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_restore(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_rollback_hook(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_status(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_trace(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_transaction(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_update_hook(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);
int db_wal_hook(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]);

// Release steps owned by the features above: finalize and free every
// cached statement; close every blob channel; free every script function
// and script collation.
void db_flush_statement_cache(DbHandle* db);
void db_close_blob_channels(DbHandle* db);
void db_free_script_functions(DbHandle* db);
void db_free_script_collations(DbHandle* db);

// ---- Statement cache (db_stmt_cache.cpp) ----
struct Statement;
// One prepared statement owned by the DbHandle: in the cache (idle, its
// bindings released) or current in exactly one evaluation.  One
// Tcl_Alloc block: the record, then `bound`, then `names`.
struct CachedStatement {
  CachedStatement* next;
  CachedStatement* prev;
  Statement* stmt;     // prepared with saved SQL
  int32_t sql_length;  // bytes of the script this statement consumed
  const char* sql;     // the statement's saved text (owned by the statement)
  int32_t bound_count;
  int32_t param_count;
  Tcl_Obj** bound;     // one reference each; sized to the parameter count
  // names[i - 1]: the Tcl variable parameter i reads, made once at
  // prepare so that binding allocates no name (one reference each), or
  // null for a parameter no variable binds (unnamed, ?NNN).
  Tcl_Obj** names;
};
// Prepares the statement that starts at *text (after leading white
// space), from the cache when an entry matches, and binds its
// parameters from Tcl variables.  *text advances past the statement.
// TCL_OK with *out null when only white space or comments remained;
// TCL_ERROR with the connection's message as the interpreter result.
int db_prepare_cached(DbHandle* db, const char** text, CachedStatement** out);
// Drops the bindings' references and returns the (reset) statement to
// the cache, or finalizes it when `discard` is set or the cache is off.
void db_release_cached(DbHandle* db, CachedStatement* entry, bool discard);

// ---- Values (tcl_value.cpp: every conversion between engine values
// and Tcl objects) ----
// Column i of the current row as a new Tcl object (reference count 0).
Tcl_Obj* tcl_column_value(DbHandle* db, Statement* stmt, int i);
// Columns 0..n-1 of the current row as new Tcl objects (reference count
// 0) in out[0..n), all read under one hold of the connection's mutex;
// the same values as tcl_column_value gives one by one.
void tcl_row_values(DbHandle* db, Statement* stmt, int n, Tcl_Obj** out);
// Binds the Tcl value `value` to parameter `index` (named `name`) by the
// value's Tcl type.  When the statement borrows the value's bytes,
// *held receives `value` and the caller must keep a reference on it
// while the statement runs; else *held is null.
void tcl_bind_value(Statement* stmt, int index, const char* name, Tcl_Obj* value, Tcl_Obj** held);
struct VmValue;
struct FunctionContext;
// An SQL value (a script function's argument) as a new Tcl object
// (reference count 0), or null when its text could not be produced (out
// of memory).
Tcl_Obj* tcl_sql_value(DbHandle* db, VmValue* value);
// Sets a script function's SQL result from the Tcl object by its type.
void tcl_function_result(FunctionContext* ctx, Tcl_Obj* result);

