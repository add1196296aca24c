// Methods of the database command whose features are not built yet.
//
// Each fails, after the dispatcher's word-count check, with a clear
// message.  The issue that builds a method deletes its line here and
// defines the handler in its own file.
#include "tcl/db_handle.h"

int db_not_available(Tcl_Interp* interp, const char* method) {
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s is not available yet", method));
  return TCL_ERROR;
}

#define PENDING_METHOD(name)                                          \
  int db_##name(DbHandle*, Tcl_Interp* interp, int, Tcl_Obj* const[]) { \
    return db_not_available(interp, #name);                           \
  }

PENDING_METHOD(backup)
PENDING_METHOD(restore)

#undef PENDING_METHOD

