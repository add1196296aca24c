// Extension entry points.
#include <tcl.h>

#include "core/lib.h"

extern "C" {

__attribute__((visibility("default"))) int Vexlor3_Init(Tcl_Interp* interp) {
  if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) return TCL_ERROR;
  return Tcl_PkgProvideEx(interp, "vexlor3", "3.8.8.1", nullptr);
}

__attribute__((visibility("default"))) int Tclvexlor3_Init(Tcl_Interp* interp) {
  return Vexlor3_Init(interp);
}

__attribute__((visibility("default"))) int Vexlor3_Unload(Tcl_Interp*, int) { return TCL_OK; }
__attribute__((visibility("default"))) int Tclvexlor3_Unload(Tcl_Interp*, int) { return TCL_OK; }

}  // extern "C"
