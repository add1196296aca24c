// The transaction method: runs a script inside a transaction, or inside
// the savepoint _tcl_transaction when a transaction method is already
// running (or no type was asked for), and commits or rolls back by the
// script's outcome.
#include "core/error.h"
#include "core/statement_api.h"
#include "tcl/db_handle.h"

namespace {

// Runs one of the method's own statements; the authorizer lets them
// through without asking its script.
ResultCode run_own_statement(DbHandle* db, const char* sql) {
  ++db->auth_disabled;
  const ResultCode rc = conn_exec(db->conn, sql, nullptr, nullptr, nullptr);
  --db->auth_disabled;
  return rc;
}

void set_connection_message(DbHandle* db, Tcl_Interp* interp) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(conn_errmsg(db->conn), -1));
}

}  // namespace

int db_transaction(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  static const char* const kTypes[] = {"deferred", "exclusive", "immediate", nullptr};
  enum { TYPE_DEFERRED, TYPE_EXCLUSIVE, TYPE_IMMEDIATE };
  const char* begin = "SAVEPOINT _tcl_transaction";
  if (objc == 4) {
    int type = 0;
    if (Tcl_GetIndexFromObj(interp, objv[2], kTypes, "transaction type", 0, &type) != TCL_OK) {
      return TCL_ERROR;
    }
    // Only the outermost level begins a real transaction; inner levels
    // always nest through the savepoint.
    if (db->transaction_depth == 0) {
      if (type == TYPE_EXCLUSIVE) begin = "BEGIN EXCLUSIVE";
      if (type == TYPE_IMMEDIATE) begin = "BEGIN IMMEDIATE";
    }
  }
  Tcl_Obj* script = objv[objc - 1];

  if (run_own_statement(db, begin) != VEXLOR_OK) {
    set_connection_message(db, interp);
    return TCL_ERROR;
  }

  ++db->transaction_depth;
  Tcl_IncrRefCount(script);
  int code = Tcl_EvalObjEx(interp, script, 0);
  Tcl_DecrRefCount(script);
  --db->transaction_depth;
  // The script closed the command: the connection and its transaction
  // are gone.
  if (db->conn == nullptr) return code;

  // Indexed by (script failed) * 2 + (outermost).  break, continue and
  // return commit like a normal end and are passed on to the caller.
  static const char* const kEnd[] = {
      "RELEASE _tcl_transaction",
      "COMMIT",
      "ROLLBACK TO _tcl_transaction ; RELEASE _tcl_transaction",
      "ROLLBACK",
  };
  const bool failed = code == TCL_ERROR;
  const bool outermost = db->transaction_depth == 0;
  if (run_own_statement(db, kEnd[(failed ? 2 : 0) + (outermost ? 1 : 0)]) != VEXLOR_OK) {
    // The script's own error stays the result; otherwise the message of
    // the failed end replaces whatever the script returned.
    if (!failed) set_connection_message(db, interp);
    (void)run_own_statement(db, "ROLLBACK");
    code = TCL_ERROR;
  }
  return code;
}
