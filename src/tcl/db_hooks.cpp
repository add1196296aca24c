// The callback methods of the database command: authorizer, busy,
// progress, commit_hook, trace and profile (scripts kept as text), update_hook,
// rollback_hook and wal_hook (scripts kept as objects), and the
// callbacks through which the engine runs them.
//
// Every callback runs in the interpreter recorded on the DbHandle and in
// the thread that runs the statement.  Only the authorizer (deny), busy
// (stop waiting), progress (interrupt) and the commit hook (roll back)
// let a script's answer reach the statement; the others ignore errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "tcl/db_handle.h"

namespace {

// Non-zero when the evaluation failed or its result starts with a
// non-zero integer: the answer of busy (stop), progress (interrupt) and
// the commit hook (roll back).
int script_says_stop(Tcl_Interp* interp, int code) {
  return code != TCL_OK || std::atoi(Tcl_GetStringResult(interp)) != 0 ? 1 : 0;
}

// Names of the authorizer's action codes, as the script receives them.
const char* const kAuthActions[] = {
    "VEXLOR_COPY",              "VEXLOR_CREATE_INDEX",       "VEXLOR_CREATE_TABLE",
    "VEXLOR_CREATE_TEMP_INDEX", "VEXLOR_CREATE_TEMP_TABLE",  "VEXLOR_CREATE_TEMP_TRIGGER",
    "VEXLOR_CREATE_TEMP_VIEW",  "VEXLOR_CREATE_TRIGGER",     "VEXLOR_CREATE_VIEW",
    "VEXLOR_DELETE",            "VEXLOR_DROP_INDEX",         "VEXLOR_DROP_TABLE",
    "VEXLOR_DROP_TEMP_INDEX",   "VEXLOR_DROP_TEMP_TABLE",    "VEXLOR_DROP_TEMP_TRIGGER",
    "VEXLOR_DROP_TEMP_VIEW",    "VEXLOR_DROP_TRIGGER",       "VEXLOR_DROP_VIEW",
    "VEXLOR_INSERT",            "VEXLOR_PRAGMA",             "VEXLOR_READ",
    "VEXLOR_SELECT",            "VEXLOR_TRANSACTION",        "VEXLOR_UPDATE",
    "VEXLOR_ATTACH",            "VEXLOR_DETACH",             "VEXLOR_ALTER_TABLE",
    "VEXLOR_REINDEX",           "VEXLOR_ANALYZE",            "VEXLOR_CREATE_VTABLE",
    "VEXLOR_DROP_VTABLE",       "VEXLOR_FUNCTION",           "VEXLOR_SAVEPOINT",
    "VEXLOR_RECURSIVE",
};

// The authorizer runs at global level with the action's name and its
// four texts (absent ones as empty words) appended.  A failed script
// denies; an answer other than the three names is a malfunction (999).
int auth_by_script(void* arg, int action, const char* a, const char* b, const char* database,
                   const char* trigger) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  if (db->auth_disabled > 0) return VEXLOR_OK;
  const int count = static_cast<int>(sizeof kAuthActions / sizeof kAuthActions[0]);
  Tcl_DString command;
  Tcl_DStringInit(&command);
  Tcl_DStringAppend(&command, db->auth_script, -1);
  Tcl_DStringAppendElement(&command, action >= 0 && action < count ? kAuthActions[action] : "????");
  const char* words[] = {a, b, database, trigger};
  for (const char* w : words) Tcl_DStringAppendElement(&command, w != nullptr ? w : "");
  const int code = Tcl_GlobalEval(db->interp, Tcl_DStringValue(&command));
  Tcl_DStringFree(&command);
  if (code != TCL_OK) return VEXLOR_DENY;
  const char* answer = Tcl_GetStringResult(db->interp);
  if (std::strcmp(answer, "VEXLOR_OK") == 0) return VEXLOR_OK;
  if (std::strcmp(answer, "VEXLOR_DENY") == 0) return VEXLOR_DENY;
  if (std::strcmp(answer, "VEXLOR_IGNORE") == 0) return VEXLOR_IGNORE;
  return 999;
}

int busy_by_script(void* arg, int retries) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  char count[30];
  std::snprintf(count, sizeof count, "%d", retries);
  const int code = Tcl_VarEval(db->interp, db->busy_script, " ", count, static_cast<char*>(nullptr));
  return script_says_stop(db->interp, code) ? 0 : 1;
}

// Evaluates a copy of the text: the script may close the command, which
// frees the handle's own copy while it runs.
int eval_text(Tcl_Interp* interp, const char* script) {
  Tcl_Obj* copy = Tcl_NewStringObj(script, -1);
  Tcl_IncrRefCount(copy);
  const int code = Tcl_EvalObjEx(interp, copy, 0);
  Tcl_DecrRefCount(copy);
  return code;
}

int progress_by_script(void* arg) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  return script_says_stop(db->interp, eval_text(db->interp, db->progress_script));
}

int commit_by_script(void* arg) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  return script_says_stop(db->interp, eval_text(db->interp, db->commit_script));
}

// Runs `script` followed by the given words as list elements; the result
// is reset and errors are ignored.
void eval_with_words(DbHandle* db, const char* script, const char* const* words, int count) {
  Tcl_DString command;
  Tcl_DStringInit(&command);
  Tcl_DStringAppend(&command, script, -1);
  for (int i = 0; i < count; ++i) Tcl_DStringAppendElement(&command, words[i]);
  (void)Tcl_Eval(db->interp, Tcl_DStringValue(&command));
  Tcl_DStringFree(&command);
  Tcl_ResetResult(db->interp);
}

void trace_by_script(void* arg, const char* sql) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  const char* words[] = {sql};
  eval_with_words(db, db->trace_script, words, 1);
}

void profile_by_script(void* arg, const char* sql, uint64_t nanoseconds) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%lld", static_cast<long long>(nanoseconds));
  const char* words[] = {sql, elapsed};
  eval_with_words(db, db->profile_script, words, 2);
}

void update_by_script(void* arg, int op, const char* database, const char* table, int64_t rowid) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  const char* name = op == 18 ? "INSERT" : op == 23 ? "UPDATE" : "DELETE";
  Tcl_Obj* command = Tcl_DuplicateObj(db->update_hook_script);
  Tcl_IncrRefCount(command);
  (void)Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj(name, -1));
  (void)Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj(database, -1));
  (void)Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj(table, -1));
  (void)Tcl_ListObjAppendElement(nullptr, command, Tcl_NewWideIntObj(rowid));
  (void)Tcl_EvalObjEx(db->interp, command, TCL_EVAL_DIRECT);
  Tcl_DecrRefCount(command);
}

void rollback_by_script(void* arg) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  Tcl_Obj* script = db->rollback_hook_script;
  Tcl_IncrRefCount(script);
  if (Tcl_EvalObjEx(db->interp, script, 0) != TCL_OK) Tcl_BackgroundError(db->interp);
  Tcl_DecrRefCount(script);
}

// Runs after each commit in write-ahead-log mode (the log is not built
// yet, so the engine never calls it today).
int wal_by_script(void* arg, Connection*, const char* database, int frames) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  Tcl_Interp* interp = db->interp;
  Tcl_Obj* command = Tcl_DuplicateObj(db->wal_hook_script);
  Tcl_IncrRefCount(command);
  (void)Tcl_ListObjAppendElement(nullptr, command, Tcl_NewStringObj(database, -1));
  (void)Tcl_ListObjAppendElement(nullptr, command, Tcl_NewIntObj(frames));
  int answer = 0;
  if (Tcl_EvalObjEx(interp, command, 0) != TCL_OK ||
      Tcl_GetIntFromObj(interp, Tcl_GetObjResult(interp), &answer) != TCL_OK) {
    Tcl_BackgroundError(interp);
  }
  Tcl_DecrRefCount(command);
  return answer;
}

// The text-script pattern of busy, progress, commit_hook, trace and
// profile: with no script the current one is appended to the result;
// with one, *slot becomes a copy (null when empty).  Answers whether a
// script is now installed.
bool replace_text_script(char** slot, Tcl_Obj* script) {
  if (*slot != nullptr) Tcl_Free(*slot);
  *slot = nullptr;
  int n = 0;
  const char* text = Tcl_GetStringFromObj(script, &n);
  if (n > 0) {
    *slot = Tcl_Alloc(static_cast<unsigned>(n) + 1);
    std::memcpy(*slot, text, static_cast<size_t>(n) + 1);
  }
  return *slot != nullptr;
}

void report_text_script(Tcl_Interp* interp, const char* script) {
  if (script != nullptr) Tcl_AppendResult(interp, script, static_cast<char*>(nullptr));
}

// update_hook, rollback_hook and wal_hook: the current script becomes
// the result; an argument replaces it (an empty one removes it); then
// all three are registered again at once.
int replace_object_hook(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                        Tcl_Obj** slot) {
  if (*slot != nullptr) Tcl_SetObjResult(interp, *slot);
  if (objc == 3) {
    if (*slot != nullptr) Tcl_DecrRefCount(*slot);
    *slot = nullptr;
    if (Tcl_GetCharLength(objv[2]) > 0) {
      *slot = objv[2];
      Tcl_IncrRefCount(*slot);
    }
  }
  (void)conn_update_hook(db->conn, db->update_hook_script ? update_by_script : nullptr,
                         db->update_hook_script ? db : nullptr);
  (void)conn_rollback_hook(db->conn, db->rollback_hook_script ? rollback_by_script : nullptr,
                           db->rollback_hook_script ? db : nullptr);
  (void)conn_wal_hook(db->conn, db->wal_hook_script ? wal_by_script : nullptr,
                      db->wal_hook_script ? db : nullptr);
  return TCL_OK;
}

}  // namespace

int db_authorizer(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    report_text_script(interp, db->auth_script);
    return TCL_OK;
  }
  if (replace_text_script(&db->auth_script, objv[2])) {
    db->interp = interp;
    (void)conn_set_authorizer(db->conn, auth_by_script, db);
  } else {
    (void)conn_set_authorizer(db->conn, nullptr, nullptr);
  }
  return TCL_OK;
}

int db_busy(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    report_text_script(interp, db->busy_script);
    return TCL_OK;
  }
  if (replace_text_script(&db->busy_script, objv[2])) {
    db->interp = interp;
    (void)conn_busy_handler(db->conn, busy_by_script, db);
  } else {
    (void)conn_busy_handler(db->conn, nullptr, nullptr);
  }
  return TCL_OK;
}

int db_progress(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    report_text_script(interp, db->progress_script);
    return TCL_OK;
  }
  int n = 0;
  if (Tcl_GetIntFromObj(interp, objv[2], &n) != TCL_OK) return TCL_ERROR;
  if (replace_text_script(&db->progress_script, objv[3])) {
    db->interp = interp;
    (void)conn_progress_handler(db->conn, n, progress_by_script, db);
  } else {
    (void)conn_progress_handler(db->conn, 0, nullptr, nullptr);
  }
  return TCL_OK;
}

int db_commit_hook(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    report_text_script(interp, db->commit_script);
    return TCL_OK;
  }
  if (replace_text_script(&db->commit_script, objv[2])) {
    db->interp = interp;
    (void)conn_commit_hook(db->conn, commit_by_script, db);
  } else {
    (void)conn_commit_hook(db->conn, nullptr, nullptr);
  }
  return TCL_OK;
}

int db_trace(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    report_text_script(interp, db->trace_script);
    return TCL_OK;
  }
  if (replace_text_script(&db->trace_script, objv[2])) {
    db->interp = interp;
    (void)conn_trace(db->conn, trace_by_script, db);
  } else {
    (void)conn_trace(db->conn, nullptr, nullptr);
  }
  return TCL_OK;
}

int db_profile(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    report_text_script(interp, db->profile_script);
    return TCL_OK;
  }
  if (replace_text_script(&db->profile_script, objv[2])) {
    db->interp = interp;
    (void)conn_profile(db->conn, profile_by_script, db);
  } else {
    (void)conn_profile(db->conn, nullptr, nullptr);
  }
  return TCL_OK;
}

int db_update_hook(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  return replace_object_hook(db, interp, objc, objv, &db->update_hook_script);
}

int db_rollback_hook(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  return replace_object_hook(db, interp, objc, objv, &db->rollback_hook_script);
}

int db_wal_hook(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  return replace_object_hook(db, interp, objc, objv, &db->wal_hook_script);
}
