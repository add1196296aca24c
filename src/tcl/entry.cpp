// Extension entry points.
#include <tcl.h>

#include "core/lib.h"
#include "tcl/db_handle.h"

#define VEXLOR_EXPORT extern "C" __attribute__((visibility("default")))

VEXLOR_EXPORT int Vexlor3_Init(Tcl_Interp* interp) {
  if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "vexlor3", vexlor3_command, nullptr, nullptr);
  return Tcl_PkgProvideEx(interp, "vexlor3", lib_version(), nullptr);
}

VEXLOR_EXPORT int Tclvexlor3_Init(Tcl_Interp* interp) { return Vexlor3_Init(interp); }

// The unload entry point, under both names: nothing to undo.
VEXLOR_EXPORT int Vexlor3_Unload(Tcl_Interp*, int) { return TCL_OK; }
VEXLOR_EXPORT int Tclvexlor3_Unload(Tcl_Interp*, int) { return TCL_OK; }
