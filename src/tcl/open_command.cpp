// The command `vexlor3`: version queries and opening a database command.
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/lib.h"
#include "core/result.h"
#include "os/vfs.h"
#include "tcl/db_handle.h"

namespace {

// Answers version and codec queries, or opens a database and creates a Tcl command for it. The
// option pairs are folded into open flags first, then a zeroed DbHandle is allocated, the file
// name translated and the connection opened. A failure after the allocation frees the handle
// before returning. On success the new command carries the handle as its client data, with
// db_release as the delete callback.
constexpr const char* kUsage =
    "HANDLE FILENAME ?-vfs VFSNAME? ?-readonly BOOLEAN? ?-create BOOLEAN? ?-nomutex BOOLEAN? "
    "?-fullmutex BOOLEAN? ?-uri BOOLEAN?";

// Reads the option pairs from objv[3] on into *flags and *vfs_name
// (borrowed from objv).  TCL_ERROR with the message in the result.
int read_options(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], int* flags,
                 const char** vfs_name) {
  // A last word without a value is passed over here; the word count test in vexlor3_command
  // rejects it.
  for (int i = 3; i + 1 < objc; i += 2) {
    const char* option = Tcl_GetString(objv[i]);
    Tcl_Obj* value = objv[i + 1];
    if (strcmp(option, "-key") == 0) {
      continue;  // no codec in this build: the key is not used
    }
    if (strcmp(option, "-vfs") == 0) {
      *vfs_name = Tcl_GetString(value);
      continue;
    }
    int on = 0;
    bool known = strcmp(option, "-readonly") == 0 || strcmp(option, "-create") == 0 ||
                 strcmp(option, "-nomutex") == 0 || strcmp(option, "-fullmutex") == 0 ||
                 strcmp(option, "-uri") == 0;
    // Tested before the value is converted, so a misspelled option is named even when its value is
    // no boolean.
    if (!known) {
      Tcl_AppendResult(interp, "unknown option: ", option, static_cast<char*>(nullptr));
      return TCL_ERROR;
    }
    if (Tcl_GetBooleanFromObj(interp, value, &on) != TCL_OK) return TCL_ERROR;
    int f = *flags;
    // Turning read-only on also clears create; turning it off brings back writing but not create.
    if (strcmp(option, "-readonly") == 0) {
      f = on ? ((f & ~(OPEN_READWRITE | OPEN_CREATE)) | OPEN_READONLY)
             : ((f & ~OPEN_READONLY) | OPEN_READWRITE);
    } else if (strcmp(option, "-create") == 0) {
      // Create is refused while read-only is set, so "-readonly 1 -create 1" opens read-only in
      // either order.
      f = (on && (f & OPEN_READONLY) == 0) ? (f | OPEN_CREATE) : (f & ~OPEN_CREATE);
    } else if (strcmp(option, "-nomutex") == 0) {
      // The two mutex flags exclude each other: the one turned on last wins.
      f = on ? ((f & ~OPEN_FULL_MUTEX) | OPEN_NO_MUTEX) : (f & ~OPEN_NO_MUTEX);
    } else if (strcmp(option, "-fullmutex") == 0) {
      f = on ? ((f & ~OPEN_NO_MUTEX) | OPEN_FULL_MUTEX) : (f & ~OPEN_FULL_MUTEX);
    } else {
      f = on ? (f | OPEN_URI) : (f & ~OPEN_URI);
    }
    *flags = f;
  }
  return TCL_OK;
}

}  // namespace

int vexlor3_command(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    const char* word = Tcl_GetString(objv[1]);
    if (strcmp(word, "-version") == 0) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(lib_version(), -1));
      return TCL_OK;
    }
    if (strcmp(word, "-has-codec") == 0) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj("0", -1));
      return TCL_OK;
    }
  }
  int flags = OPEN_READWRITE | OPEN_CREATE | OPEN_NO_MUTEX;
  const char* vfs_name = nullptr;
  if (read_options(interp, objc, objv, &flags, &vfs_name) != TCL_OK) return TCL_ERROR;
  // Command, handle and file name make three words and options come in pairs, so valid counts are
  // odd: 3, 5, 7.
  if (objc < 3 || (objc & 1) == 0) {
    Tcl_WrongNumArgs(interp, 1, objv, kUsage);
    return TCL_ERROR;
  }

  DbHandle* db = reinterpret_cast<DbHandle*>(Tcl_AttemptAlloc(sizeof(DbHandle)));
  if (db == nullptr) {
    Tcl_SetResult(interp, const_cast<char*>("malloc failed"), TCL_STATIC);
    return TCL_ERROR;
  }
  // Zeroing gives the handle no null text, an empty statement list and a transaction depth of 0.
  memset(db, 0, sizeof *db);

  Tcl_DString translated;
  // The name may point into the translated buffer, which is therefore freed only after conn_open.
  const char* name = Tcl_TranslateFileName(interp, Tcl_GetString(objv[2]), &translated);
  if (name == nullptr) {
    // Tcl left its own message (e.g. an unknown user in "~user").
    Tcl_Free(reinterpret_cast<char*>(db));
    return TCL_ERROR;
  }
  Connection* conn = nullptr;
  ResultCode rc = conn_open(name, &conn, flags, vfs_name);
  Tcl_DStringFree(&translated);

  // A failed open can still yield a connection that carries the error, so both are tested.
  if (conn == nullptr || conn_errcode(conn) != VEXLOR_OK) {
    // The message is copied into an object before conn_close, because its text may belong to the
    // connection.
    Tcl_Obj* message = Tcl_NewStringObj(
        conn != nullptr ? conn_errmsg(conn) : result_code_text(rc), -1);
    (void)conn_close(conn);
    Tcl_SetObjResult(interp, message);
    Tcl_Free(reinterpret_cast<char*>(db));
    return TCL_ERROR;
  }
  db->conn = conn;
  db->stmt_cache_limit = 10;
  db->interp = interp;
  // Done last, once the handle is complete. Tcl replaces an existing command of the same name,
  // running that command's delete callback.
  Tcl_CreateObjCommand(interp, Tcl_GetString(objv[1]), db_command, db, db_release);
  return TCL_OK;
}
