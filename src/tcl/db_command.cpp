// The database command: method lookup, word-count checks and release.
#include <cstring>

#include "core/connection.h"
#include "tcl/db_handle.h"

namespace {

// One method: its handler and its word-count rule.  objc (command and
// method included) must lie in [min_words, max_words] (max_words < 0: no
// upper bound) and differ from `skip` (0: no count is skipped), else the
// wrong-number-of-arguments message quotes the first two words and
// `usage`.
struct MethodSpec {
  const char* name;  // first, for Tcl_GetIndexFromObjStruct
  DbMethod handler;
  int min_words;
  int max_words;
  int skip;
  const char* usage;
};

// In the order Tcl_GetIndexFromObjStruct lists them in its messages.
const MethodSpec kMethods[] = {
    {"authorizer", db_authorizer, 2, 3, 0, "?CALLBACK?"},
    {"backup", db_backup, 3, 4, 0, "?DATABASE? FILENAME"},
    {"busy", db_busy, 2, 3, 0, "CALLBACK"},
    {"cache", db_cache, 3, -1, 0, "option ?arg?"},
    {"changes", db_changes, 2, 2, 0, ""},
    {"close", db_close, 2, -1, 0, ""},
    {"collate", db_collate, 4, 4, 0, "NAME SCRIPT"},
    {"collation_needed", db_collation_needed, 3, 3, 0, "SCRIPT"},
    {"commit_hook", db_commit_hook, 2, 3, 0, "?CALLBACK?"},
    {"complete", db_complete, 3, 3, 0, "SQL"},
    {"copy", db_copy, 5, 7, 0, "CONFLICT-ALGORITHM TABLE FILENAME ?SEPARATOR? ?NULLINDICATOR?"},
    {"enable_load_extension", db_enable_load_extension, 3, 3, 0, "BOOLEAN"},
    {"errorcode", db_errorcode, 2, -1, 0, ""},
    {"eval", db_eval, 3, 5, 0, "SQL ?ARRAY-NAME? ?SCRIPT?"},
    {"exists", db_exists, 3, 3, 0, "SQL"},
    {"function", db_function, 4, 6, 5, "NAME [-argcount N] SCRIPT"},
    {"incrblob", db_incrblob, 5, 7, 0, "?-readonly? ?DB? TABLE COLUMN ROWID"},
    {"interrupt", db_interrupt, 2, -1, 0, ""},
    {"last_insert_rowid", db_last_insert_rowid, 2, 2, 0, ""},
    {"nullvalue", db_nullvalue, 2, 3, 0, "NULLVALUE"},
    {"onecolumn", db_onecolumn, 3, 3, 0, "SQL"},
    {"profile", db_profile, 2, 3, 0, "?CALLBACK?"},
    {"progress", db_progress, 2, 4, 3, "N CALLBACK"},
    {"rekey", db_rekey, 3, 3, 0, "KEY"},
    {"restore", db_restore, 3, 4, 0, "?DATABASE? FILENAME"},
    {"rollback_hook", db_rollback_hook, 2, 3, 0, "?SCRIPT?"},
    {"status", db_status, 3, 3, 0, "(step|sort|autoindex)"},
    {"timeout", db_timeout, 3, 3, 0, "MILLISECONDS"},
    {"total_changes", db_total_changes, 2, 2, 0, ""},
    {"trace", db_trace, 2, 3, 0, "?CALLBACK?"},
    {"transaction", db_transaction, 3, 4, 0, "[TYPE] SCRIPT"},
    {"unlock_notify", db_unlock_notify, 2, -1, 0, ""},
    {"update_hook", db_update_hook, 2, 3, 0, "?SCRIPT?"},
    {"version", db_version, 2, -1, 0, ""},
    {"wal_hook", db_wal_hook, 2, 3, 0, "?SCRIPT?"},
    {nullptr, nullptr, 0, 0, 0, nullptr},
};
static_assert(sizeof kMethods / sizeof kMethods[0] == 36, "35 methods and the terminator");

// `cache` has usages per option word: "cache option ?arg?" quoting only
// the first word, then "flush" and "size n" quoting the first two.
bool cache_words_ok(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "cache option ?arg?");
    return false;
  }
  const char* option = Tcl_GetString(objv[2]);
  if (strcmp(option, "flush") == 0 && objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "flush");
    return false;
  }
  if (strcmp(option, "size") == 0 && objc != 4) {
    Tcl_WrongNumArgs(interp, 2, objv, "size n");
    return false;
  }
  return true;
}

}  // namespace

int db_command(ClientData client_data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  DbHandle* db = static_cast<DbHandle*>(client_data);
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "SUBCOMMAND ...");
    return TCL_ERROR;
  }
  int index = 0;
  if (Tcl_GetIndexFromObjStruct(interp, objv[1], kMethods, sizeof(MethodSpec), "option", 0,
                                &index) != TCL_OK) {
    return TCL_ERROR;
  }
  const MethodSpec& m = kMethods[index];
  if (m.handler == db_cache) {
    if (!cache_words_ok(interp, objc, objv)) return TCL_ERROR;
  } else if (objc < m.min_words || (m.max_words >= 0 && objc > m.max_words) || objc == m.skip) {
    Tcl_WrongNumArgs(interp, 2, objv, m.usage);
    return TCL_ERROR;
  }
  // A script run by the method may close this command; the handle then
  // stays allocated until the method returns.
  Tcl_Preserve(db);
  const int code = m.handler(db, interp, objc, objv);
  Tcl_Release(db);
  return code;
}

namespace {

// A zombie connection (closed while a statement of a running method
// still runs) must never call back into a released handle.
void detach_callbacks(Connection* conn) {
  (void)conn_trace(conn, nullptr, nullptr);
  (void)conn_profile(conn, nullptr, nullptr);
  (void)conn_commit_hook(conn, nullptr, nullptr);
  (void)conn_rollback_hook(conn, nullptr, nullptr);
  (void)conn_update_hook(conn, nullptr, nullptr);
  (void)conn_wal_hook(conn, nullptr, nullptr);
  (void)conn_progress_handler(conn, 0, nullptr, nullptr);
  (void)conn_busy_handler(conn, nullptr, nullptr);
  (void)conn_set_authorizer(conn, nullptr, nullptr);
  (void)conn_collation_needed(conn, nullptr, nullptr);
}

// The last step of the release, once no method runs on the handle any
// more: script functions and collations stay registered on a zombie
// connection until the statement that kept it alive is finalized (at the
// end of that method), so their records are freed only now.
void free_handle(char* block) {
  DbHandle* db = reinterpret_cast<DbHandle*>(block);
  db_free_script_functions(db);
  db_free_script_collations(db);
  Tcl_Free(block);
}

}  // namespace

void db_release(ClientData client_data) {
  DbHandle* db = static_cast<DbHandle*>(client_data);
  db_flush_statement_cache(db);
  db_close_blob_channels(db);
  detach_callbacks(db->conn);
  // The statements this layer held are gone, so a plain close succeeds.
  // A statement of a method still running (a script closed the command)
  // makes it fail; the deferred close then frees the connection when
  // that statement is finalized instead of leaking it.
  if (conn_close(db->conn) != VEXLOR_OK) (void)conn_close_deferred(db->conn);
  db->conn = nullptr;
  char** texts[] = {&db->busy_script,     &db->commit_script, &db->trace_script,
                    &db->profile_script,  &db->progress_script, &db->auth_script,
                    &db->null_text};
  for (char** t : texts) {
    if (*t != nullptr) Tcl_Free(*t);
    *t = nullptr;
  }
  Tcl_Obj** objects[] = {&db->update_hook_script, &db->rollback_hook_script,
                         &db->wal_hook_script, &db->collation_needed_script};
  for (Tcl_Obj** o : objects) {
    if (*o != nullptr) Tcl_DecrRefCount(*o);
    *o = nullptr;
  }
  // Freed now, or when the last method still running on it returns.
  Tcl_EventuallyFree(db, free_handle);
}
