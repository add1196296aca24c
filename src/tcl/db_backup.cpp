// The backup and restore methods: a whole database copied to or from
// another file with the online-backup engine, 100 pages per step.
#include "core/connection.h"
#include "core/error.h"
#include "os/vfs.h"
#include "pager/backup.h"
#include "tcl/db_handle.h"

namespace {

constexpr int kPagesPerStep = 100;

void append_message(Tcl_Interp* interp, const char* prefix, Connection* conn) {
  Tcl_AppendResult(interp, prefix, conn_errmsg(conn), static_cast<char*>(nullptr));
}

// The file name as given (no Tcl translation); *out is closed by the
// caller in every case once it is non-null.
ResultCode open_other(const char* file, int flags, Connection** out) {
  return conn_open(file, out, flags, nullptr);
}

}  // namespace

int db_backup(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // The dispatch table admits only 3 or 4 words. With 3, objv[2] is the file and the database
  // defaults to main; with 4, objv[2] names the database and objv[3] the file.
  const char* source_db = objc == 4 ? Tcl_GetString(objv[2]) : "main";
  const char* file = Tcl_GetString(objv[objc - 1]);
  Connection* dest = nullptr;
  if (open_other(file, OPEN_READWRITE | OPEN_CREATE, &dest) != VEXLOR_OK) {
    Tcl_AppendResult(interp, "cannot open target database: ",
                     dest != nullptr ? conn_errmsg(dest) : "out of memory",
                     static_cast<char*>(nullptr));
    (void)conn_close(dest);
    return TCL_ERROR;
  }
  // The destination comes first in backup_init, so the handle's own connection is the source here
  // and the target in db_restore. Errors are read from the destination in both.
  Backup* backup = backup_init(dest, "main", db->conn, source_db);
  if (backup == nullptr) {
    append_message(interp, "backup failed: ", dest);
    (void)conn_close(dest);
    return TCL_ERROR;
  }
  ResultCode rc;
  // Any result but VEXLOR_OK ends the loop, so a busy file fails the backup at once, without the
  // waits db_restore makes.
  while ((rc = backup_step(backup, kPagesPerStep)) == VEXLOR_OK) {
  }
  (void)backup_finish(backup);
  int code = TCL_OK;
  // The message must be taken before dest is closed, since it belongs to that connection.
  if (rc != VEXLOR_DONE) {
    append_message(interp, "backup failed: ", dest);
    code = TCL_ERROR;
  }
  (void)conn_close(dest);
  return code;
}

int db_restore(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  const char* dest_db = objc == 4 ? Tcl_GetString(objv[2]) : "main";
  const char* file = Tcl_GetString(objv[objc - 1]);
  Connection* src = nullptr;
  if (open_other(file, OPEN_READONLY, &src) != VEXLOR_OK) {
    Tcl_AppendResult(interp, "cannot open source database: ",
                     src != nullptr ? conn_errmsg(src) : "out of memory",
                     static_cast<char*>(nullptr));
    (void)conn_close(src);
    return TCL_ERROR;
  }
  Backup* backup = backup_init(db->conn, dest_db, src, "main");
  if (backup == nullptr) {
    append_message(interp, "restore failed: ", db->conn);
    (void)conn_close(src);
    return TCL_ERROR;
  }
  // A busy source is waited for three times, 100 ms each.
  int waits = 0;
  ResultCode rc;
  for (;;) {
    rc = backup_step(backup, kPagesPerStep);
    if (rc == VEXLOR_OK) continue;
    // The count is never reset by a successful step, so the three waits cover the whole restore:
    // about 300 ms of sleep in all, and the fourth busy result ends the loop. VEXLOR_LOCKED is not
    // retried.
    if (result_primary(rc) == VEXLOR_BUSY && ++waits <= 3) {
      (void)conn_sleep(100);
      continue;
    }
    break;
  }
  (void)backup_finish(backup);
  int code = TCL_OK;
  // Tested before the result code because db_release sets conn to null, and append_message needs a
  // live connection. The handle itself is still readable, as db_command preserves it during the
  // call.
  if (db->conn == nullptr) {
    // A busy script closed the command meanwhile.
    Tcl_AppendResult(interp, "restore failed: database closed", static_cast<char*>(nullptr));
    code = TCL_ERROR;
  } else if (rc != VEXLOR_DONE) {
    code = TCL_ERROR;
    if (result_primary(rc) == VEXLOR_BUSY || result_primary(rc) == VEXLOR_LOCKED) {
      Tcl_AppendResult(interp, "restore failed: source database busy",
                       static_cast<char*>(nullptr));
    } else {
      append_message(interp, "restore failed: ", db->conn);
    }
  }
  (void)conn_close(src);
  return code;
}
