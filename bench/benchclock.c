/* A monotonic clock for the script-level benchmark drivers, which Tcl 8.6
 * lacks ([clock microseconds] follows the wall clock).
 *
 *   load libbenchclock.so Benchclock
 *   benchclock      -> seconds (a double) on CLOCK_MONOTONIC
 *   benchclock hwm  -> this process's peak resident memory in KiB
 *                      (VmHWM), or -1 where the system does not say */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tcl.h>

static long peak_kib(void) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kib = strtol(line + 6, NULL, 10);
      break;
    }
  }
  fclose(f);
  return kib;
}

static int clock_cmd(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  (void)cd;
  if (objc == 2 && strcmp(Tcl_GetString(objv[1]), "hwm") == 0) {
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(peak_kib()));
    return TCL_OK;
  }
  if (objc != 1) {
    Tcl_WrongNumArgs(interp, 1, objv, "?hwm?");
    return TCL_ERROR;
  }
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  Tcl_SetObjResult(interp, Tcl_NewDoubleObj((double)ts.tv_sec + (double)ts.tv_nsec * 1e-9));
  return TCL_OK;
}

int Benchclock_Init(Tcl_Interp* interp) {
  if (Tcl_InitStubs(interp, "8.4", 0) == NULL) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "benchclock", clock_cmd, NULL, NULL);
  return Tcl_PkgProvide(interp, "benchclock", "1.0");
}
