// Pieces of the statement interface shared by its files.  Each runs
// with the connection's mutex held.
#pragma once

#include "core/result.h"

struct Connection;
struct Statement;

// Logs the misuse of a null or finalized statement and answers false;
// true for a statement that may be used.
bool stmt_usable(const Statement* stmt);
// Compiles one statement (prepare without the mutex and the retry on a
// changed schema).  On success a non-null statement is linked into the
// connection's list.
ResultCode stmt_compile(Connection* conn, const char* sql, int length, int save_sql,
                        Statement* old, Statement** out, const char** tail);
// Ends the run and rewinds; returns the last run's result (unmasked).
ResultCode stmt_reset_locked(Statement* stmt);
// Unlinks the statement from its connection and frees it.
void stmt_delete(Statement* stmt);
