// SQL functions and collating sequences implemented by Tcl scripts: the
// methods function, collate and collation_needed, the callbacks the
// engine calls, and the release of their records.
#include <cstdlib>
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "tcl/db_handle.h"
#include "vm/function_context.h"
#include "vm/value.h"

// One SQL function defined by a script.  One Tcl_Alloc block: the
// record, then the name.  Serves every argument count registered under
// its name (the newest script applies to all); freed by db_release after
// the connection that calls it is closed.
struct ScriptFunction {
  Tcl_Interp* interp;
  Tcl_Obj* script;  // one reference held
  DbHandle* db;
  int32_t direct;   // 1: the script is called as a command, without substitution
  char* name;       // the copy after the record
  ScriptFunction* next;
};

// One collating sequence defined by a script.  One Tcl_Alloc block: the
// record, then the script text.
struct ScriptCollation {
  Tcl_Interp* interp;  // the interpreter that ran `collate`
  char* script;        // the copy after the record
  ScriptCollation* next;
};

namespace {

bool ascii_equal_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

void fail_with_interp_result(FunctionContext* ctx, Tcl_Interp* interp) {
  fn_result_error(ctx, Tcl_GetStringResult(interp), -1);
}

// The engine's call of a script function.
void call_script_function(FunctionContext* ctx, int argc, VmValue** argv) {
  ScriptFunction* p = static_cast<ScriptFunction*>(fn_user_data(ctx));
  Tcl_Interp* interp = p->interp;
  int code;
  if (argc == 0) {
    Tcl_Obj* script = p->script;
    Tcl_IncrRefCount(script);
    code = Tcl_EvalObjEx(interp, script, 0);
    Tcl_DecrRefCount(script);
  } else {
    int n = 0;
    Tcl_Obj** words = nullptr;
    if (Tcl_ListObjGetElements(interp, p->script, &n, &words) != TCL_OK) {
      fail_with_interp_result(ctx, interp);
      return;
    }
    // A direct script is called as one command: its words and then the
    // arguments, exactly as they are.
    Tcl_Obj* command = Tcl_NewListObj(p->direct ? n : 0, words);
    Tcl_IncrRefCount(command);
    for (int i = 0; i < argc; ++i) {
      Tcl_Obj* arg = tcl_sql_value(p->db, argv[i]);
      if (arg == nullptr) {
        Tcl_DecrRefCount(command);
        fn_result_no_memory(ctx);
        return;
      }
      if (Tcl_ListObjAppendElement(interp, command, arg) != TCL_OK) {
        Tcl_DecrRefCount(command);
        fail_with_interp_result(ctx, interp);
        return;
      }
    }
    if (!p->direct) {
      // Any other script is parsed as a script, with substitutions in its
      // own words; the arguments follow in their quoted list form, so
      // they stay single words and are never substituted (an SQL value
      // must not run Tcl code).
      Tcl_Obj* text = Tcl_DuplicateObj(p->script);
      Tcl_IncrRefCount(text);
      Tcl_AppendToObj(text, " ", 1);
      Tcl_AppendObjToObj(text, command);
      Tcl_DecrRefCount(command);
      command = text;
    }
    code = Tcl_EvalObjEx(interp, command, TCL_EVAL_DIRECT);
    Tcl_DecrRefCount(command);
  }
  if (code != TCL_OK && code != TCL_RETURN) {
    fail_with_interp_result(ctx, interp);
    return;
  }
  tcl_function_result(ctx, Tcl_GetObjResult(interp));
}

// The engine's comparison through a script collation: the integer the
// script's result starts with (so an error compares as whatever number
// its message starts with, usually equal).
int compare_by_script(void* user_data, int n1, const void* a, int n2, const void* b) {
  ScriptCollation* p = static_cast<ScriptCollation*>(user_data);
  Tcl_Obj* command = Tcl_NewStringObj(p->script, -1);
  Tcl_IncrRefCount(command);
  (void)Tcl_ListObjAppendElement(p->interp, command,
                                 Tcl_NewStringObj(static_cast<const char*>(a), n1));
  (void)Tcl_ListObjAppendElement(p->interp, command,
                                 Tcl_NewStringObj(static_cast<const char*>(b), n2));
  (void)Tcl_EvalObjEx(p->interp, command, TCL_EVAL_DIRECT);
  Tcl_DecrRefCount(command);
  return std::atoi(Tcl_GetStringResult(p->interp));
}

// The engine asks for a missing collation: the script runs with its
// name appended and is expected to define it with `collate`.
void collation_needed_by_script(void* arg, Connection*, int, const char* name) {
  DbHandle* db = static_cast<DbHandle*>(arg);
  Tcl_Obj* command = Tcl_DuplicateObj(db->collation_needed_script);
  Tcl_IncrRefCount(command);
  (void)Tcl_ListObjAppendElement(db->interp, command, Tcl_NewStringObj(name, -1));
  (void)Tcl_EvalObjEx(db->interp, command, 0);
  Tcl_DecrRefCount(command);
}

void set_function_script(ScriptFunction* p, Tcl_Obj* script) {
  Tcl_IncrRefCount(script);
  if (p->script != nullptr) Tcl_DecrRefCount(p->script);
  p->script = script;
  p->direct = std::strpbrk(Tcl_GetString(script), "$[;") == nullptr ? 1 : 0;
}

}  // namespace

int db_function(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  int arg_count = -1;
  if (objc == 6) {
    int n = 0;
    const char* option = Tcl_GetStringFromObj(objv[3], &n);
    if (n >= 3 && std::strncmp(option, "-argcount", static_cast<size_t>(n)) == 0) {
      if (Tcl_GetIntFromObj(interp, objv[4], &arg_count) != TCL_OK) return TCL_ERROR;
      if (arg_count < 0) {
        Tcl_SetObjResult(interp,
                         Tcl_NewStringObj("number of arguments must be non-negative", -1));
        return TCL_ERROR;
      }
    }
  }
  const char* name = Tcl_GetString(objv[2]);
  Tcl_Obj* script = objv[objc - 1];

  ScriptFunction* p = db->functions;
  while (p != nullptr && !ascii_equal_nocase(p->name, name)) p = p->next;
  if (p == nullptr) {
    const size_t length = std::strlen(name);
    p = reinterpret_cast<ScriptFunction*>(
        Tcl_Alloc(static_cast<unsigned>(sizeof(ScriptFunction) + length + 1)));
    std::memset(p, 0, sizeof(ScriptFunction));
    p->name = reinterpret_cast<char*>(p + 1);
    std::memcpy(p->name, name, length + 1);
    p->interp = db->interp;
    p->db = db;
    p->next = db->functions;
    db->functions = p;
  }
  // A record already in use keeps its old script when the registration
  // is refused (a statement using the function is running), so a failed
  // redefinition changes nothing.
  const bool fresh = p->script == nullptr;
  if (fresh) set_function_script(p, script);
  if (conn_create_function(db->conn, name, arg_count, TEXT_ENC_UTF8, p, call_script_function,
                           nullptr, nullptr, nullptr) != VEXLOR_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(conn_errmsg(db->conn), -1));
    return TCL_ERROR;
  }
  if (!fresh) set_function_script(p, script);
  return TCL_OK;
}

int db_collate(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  const char* name = Tcl_GetString(objv[2]);
  int length = 0;
  const char* script = Tcl_GetStringFromObj(objv[3], &length);
  auto* p = reinterpret_cast<ScriptCollation*>(
      Tcl_Alloc(static_cast<unsigned>(sizeof(ScriptCollation)) + static_cast<unsigned>(length) + 1));
  p->interp = interp;
  p->script = reinterpret_cast<char*>(p + 1);
  std::memcpy(p->script, script, static_cast<size_t>(length) + 1);
  p->next = db->collations;
  db->collations = p;
  if (conn_create_collation(db->conn, name, TEXT_ENC_UTF8, p, compare_by_script, nullptr) !=
      VEXLOR_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(conn_errmsg(db->conn), -1));
    return TCL_ERROR;
  }
  return TCL_OK;
}

int db_collation_needed(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  Tcl_Obj* script = Tcl_DuplicateObj(objv[2]);
  Tcl_IncrRefCount(script);
  if (db->collation_needed_script != nullptr) Tcl_DecrRefCount(db->collation_needed_script);
  db->collation_needed_script = script;
  if (conn_collation_needed(db->conn, db, collation_needed_by_script) != VEXLOR_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(conn_errmsg(db->conn), -1));
    return TCL_ERROR;
  }
  return TCL_OK;
}

void db_free_script_functions(DbHandle* db) {
  while (ScriptFunction* p = db->functions) {
    db->functions = p->next;
    if (p->script != nullptr) Tcl_DecrRefCount(p->script);
    Tcl_Free(reinterpret_cast<char*>(p));
  }
}

void db_free_script_collations(DbHandle* db) {
  while (ScriptCollation* p = db->collations) {
    db->collations = p->next;
    Tcl_Free(reinterpret_cast<char*>(p));
  }
}
