// The simple methods of the database command: counters, close, complete,
// extension permission, error code, interrupt, nullvalue, rekey, timeout,
// unlock_notify and version.
#include <cstring>

#include "compiler/tokenize/complete.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/lib.h"
#include "tcl/db_handle.h"

// Each handler answers one small subcommand, mostly by passing one connection call's result to the
// Tcl interpreter as an object. The handlers read argument words such as objv[2] directly, relying
// on the dispatcher to have checked the word count. Settings take effect on db->conn, except the
// null text, which is kept in the DbHandle.
int db_changes(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(conn_changes(db->conn)));
  return TCL_OK;
}

int db_total_changes(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(conn_total_changes(db->conn)));
  return TCL_OK;
}

// The row id goes out as a wide integer, so a value such as 3000000000, beyond 32 bits, arrives
// whole.
int db_last_insert_rowid(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(conn_last_rowid(db->conn))));
  return TCL_OK;
}

// Deletes the command under the name it was called by, so a renamed command still closes itself.
int db_close(DbHandle*, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  // The delete callback (db_release) does all the work.
  Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
  return TCL_OK;
}

int db_complete(DbHandle*, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  Tcl_SetObjResult(interp, Tcl_NewBooleanObj(sql_complete(Tcl_GetString(objv[2]))));
  return TCL_OK;
}

int db_enable_load_extension(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  int on = 0;
  // Tcl accepts words such as "yes" or "off" here and leaves its own message on failure, before
  // the connection is touched.
  if (Tcl_GetBooleanFromObj(interp, objv[2], &on) != TCL_OK) return TCL_ERROR;
  (void)conn_enable_load_extension(db->conn, on);
  return TCL_OK;
}

int db_errorcode(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(conn_errcode(db->conn)));
  return TCL_OK;
}

int db_interrupt(DbHandle* db, Tcl_Interp*, int, Tcl_Obj* const[]) {
  conn_interrupt(db->conn);
  return TCL_OK;
}

// With a third word this sets the null text, otherwise it only reports it; both ways the current
// text is the result.
int db_nullvalue(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 3) {
    int n = 0;
    const char* text = Tcl_GetStringFromObj(objv[2], &n);
    if (db->null_text != nullptr) Tcl_Free(db->null_text);
    db->null_text = nullptr;
    // Empty text is stored as a null pointer, which readers turn back into "". For "NULL", n is 4
    // and 5 bytes are copied, the last being the terminator.
    if (n > 0) {
      db->null_text = Tcl_Alloc(static_cast<unsigned>(n) + 1);
      memcpy(db->null_text, text, static_cast<size_t>(n) + 1);
    }
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj(db->null_text != nullptr ? db->null_text : "", -1));
  return TCL_OK;
}

int db_rekey(DbHandle*, Tcl_Interp*, int, Tcl_Obj* const[]) {
  // This build has no codec: the key is accepted and ignored.
  return TCL_OK;
}

int db_timeout(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  int ms = 0;
  if (Tcl_GetIntFromObj(interp, objv[2], &ms) != TCL_OK) return TCL_ERROR;
  (void)conn_busy_timeout(db->conn, ms);
  return TCL_OK;
}

int db_unlock_notify(DbHandle*, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj("unlock_notify not available in this build", -1));
  return TCL_ERROR;
}

int db_version(DbHandle*, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(lib_version(), -1));
  return TCL_OK;
}
