// The test extension's entry point and its commands.  Loaded as
// "vexlor3test", it also provides "vexlor3" from the same engine copy, so
// the faults it injects reach the connections the script opens:
//
//   vexlor3test::fault_mem arm N ?-persist?   Nth allocation from now fails
//   vexlor3test::fault_mem off | fired        disarm | failures injected
//   vexlor3test::fault_os arm CALL N ERRNO ?-persist?
//                                             Nth call of CALL fails
//   vexlor3test::fault_os off | fired ?CALL? | calls
//   vexlor3test::powerloss arm N ?drop|tear? ?SEED?
//                                             power lost at the Nth change
//   vexlor3test::powerloss crash ?drop|tear? ?SEED? | off | fired
//   vexlor3test::status COUNTER ?-reset?      {current highest}
//   vexlor3test::check_file PATH              structural problems (list)
//   vexlor3test::config sanitize              1 in a sanitizer build
//
// The power-loss vfs is registered as "powerloss" (not the default):
// open with `-vfs powerloss` the files whose unsynced writes a crash is
// to drop or tear.
#include <tcl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "check_file.h"
#include "core/lib.h"
#include "core/mem.h"
#include "fault_mem.h"
#include "os_faults.h"
#include "test_vfs.h"

// Gives Tcl scripts commands over the fault injectors, the power-loss vfs, the status counters and
// the file checker. Vexlor3test_Init initialises the library, creates the two process-wide
// helpers, makes sure the engine's own command is there, and then registers one handler per
// command. A handler checks its argument count, parses the words, calls its helper and turns the
// outcome into a Tcl result or an error message. Armed faults and the power-loss state live in
// process-wide state and not in the interpreter, so they outlast the command that set them, and a
// script has to switch them off itself.
#define HARNESS_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int Vexlor3_Init(Tcl_Interp* interp);

namespace {

// Vexlor3test_Init sets both pointers before it registers the commands, which is why the handlers
// use them without a null check.
FaultMem* g_mem = nullptr;      // lives as long as the process
TestVfs* g_powerloss = nullptr;  // likewise

// Leaves Tcl's usage message, made of the first `keep` words as typed followed by `usage`. Capping
// `keep` at objc stops Tcl_WrongNumArgs from reading past the end of objv.
int wrong(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], int keep, const char* usage) {
  Tcl_WrongNumArgs(interp, keep < objc ? keep : objc, objv, usage);
  return TCL_ERROR;
}

int fault_mem_cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // The order of the names must match the case numbers below, the last name falling to default.
  // The table is static because Tcl_GetIndexFromObj caches its address in the word's object, which
  // can outlive this call. With flags 0 a unique abbreviation is accepted too, so "f" selects
  // "fired".
  static const char* const kSubs[] = {"arm", "off", "fired", "requests", nullptr};
  int sub = 0;
  if (objc < 2) return wrong(interp, objc, objv, 1, "arm N ?-persist? | off | fired | requests");
  if (Tcl_GetIndexFromObj(interp, objv[1], kSubs, "subcommand", 0, &sub) != TCL_OK) return TCL_ERROR;
  switch (sub) {
    case 0: {
      int n = 0;
      if (objc < 3 || objc > 4) return wrong(interp, objc, objv, 2, "N ?-persist?");
      if (Tcl_GetIntFromObj(interp, objv[2], &n) != TCL_OK) return TCL_ERROR;
      // Unlike the subcommand, the option must be spelled out in full. It is checked before
      // fail_at runs, so a misspelt one arms nothing.
      bool persist = objc == 4 && strcmp(Tcl_GetString(objv[3]), "-persist") == 0;
      if (objc == 4 && !persist) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad option \"%s\": must be -persist", Tcl_GetString(objv[3])));
        return TCL_ERROR;
      }
      g_mem->fail_at(n, persist);
      return TCL_OK;
    }
    case 1:
      g_mem->disarm();
      return TCL_OK;
    case 2:
      Tcl_SetObjResult(interp, Tcl_NewIntObj(g_mem->failures()));
      return TCL_OK;
    default:
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(g_mem->requests()));
      return TCL_OK;
  }
}

struct ErrnoName {
  const char* name;
  int value;
};
const ErrnoName kErrnos[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"ENOMEM", ENOMEM},
                             {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ENOENT", ENOENT}, {"EPERM", EPERM},
                             {"EROFS", EROFS},   {"EBADF", EBADF},   {"EFBIG", EFBIG},   {"ENOLCK", ENOLCK},
                             {"EDEADLK", EDEADLK}, {"EMFILE", EMFILE}, {"EINVAL", EINVAL}};

// Accepts a symbolic name from kErrnos or a plain integer, so a value without a name in the table
// can still be injected: "EIO" yields EIO, and "5" yields 5.
int errno_from(Tcl_Interp* interp, Tcl_Obj* obj, int* out) {
  const char* s = Tcl_GetString(obj);
  for (const ErrnoName& e : kErrnos) {
    if (strcmp(s, e.name) == 0) {
      *out = e.value;
      return TCL_OK;
    }
  }
  // A null interp keeps Tcl's "expected integer" message out of the result; the message set below
  // covers both a bad name and a bad number.
  if (Tcl_GetIntFromObj(nullptr, obj, out) == TCL_OK) return TCL_OK;
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("unknown errno \"%s\"", s));
  return TCL_ERROR;
}

int fault_os_cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  static const char* const kSubs[] = {"arm", "off", "fired", "calls", nullptr};
  int sub = 0;
  if (objc < 2) return wrong(interp, objc, objv, 1, "arm CALL N ERRNO ?-persist? | off | fired ?CALL? | calls");
  if (Tcl_GetIndexFromObj(interp, objv[1], kSubs, "subcommand", 0, &sub) != TCL_OK) return TCL_ERROR;
  switch (sub) {
    case 0: {
      int n = 0, err = 0;
      if (objc < 5 || objc > 6) return wrong(interp, objc, objv, 2, "CALL N ERRNO ?-persist?");
      const char* call = Tcl_GetString(objv[2]);
      // Checked ahead of arming because os_fault_arm returns false both for an unknown name and
      // for a call table it cannot replace. With the name known, a false from it further down can
      // only mean the second.
      if (!os_fault_known(call)) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("unknown OS call \"%s\"", call));
        return TCL_ERROR;
      }
      if (Tcl_GetIntFromObj(interp, objv[3], &n) != TCL_OK) return TCL_ERROR;
      if (errno_from(interp, objv[4], &err) != TCL_OK) return TCL_ERROR;
      bool persist = objc == 6 && strcmp(Tcl_GetString(objv[5]), "-persist") == 0;
      if (objc == 6 && !persist) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("bad option \"%s\": must be -persist", Tcl_GetString(objv[5])));
        return TCL_ERROR;
      }
      if (!os_fault_arm(call, n, err, persist)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("cannot replace the OS call table", -1));
        return TCL_ERROR;
      }
      return TCL_OK;
    }
    case 1:
      os_fault_off();
      return TCL_OK;
    case 2:
      if (objc > 3) return wrong(interp, objc, objv, 2, "?CALL?");
      // A null name sums the failures of all calls. A name that is not in the table matches
      // nothing and gives 0, not an error.
      Tcl_SetObjResult(interp, Tcl_NewIntObj(os_fault_fired(objc == 3 ? Tcl_GetString(objv[2]) : nullptr)));
      return TCL_OK;
    default: {
      Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
      for (int i = 0; i < os_fault_call_count(); i++) {
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(os_fault_call_name(i), -1));
      }
      Tcl_SetObjResult(interp, list);
      return TCL_OK;
    }
  }
}

// Reads the optional MODE and SEED words, where `first` is the index of MODE: 3 after "arm N", 2
// after "crash". Both outputs get their defaults (drop, 1) before any parsing. The words are
// positional, so a seed can be given only after a mode.
int crash_args(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], int first, TestVfs::CrashMode* mode,
               uint32_t* seed) {
  *mode = TestVfs::CrashMode::Drop;
  *seed = 1;
  if (objc > first) {
    static const char* const kModes[] = {"drop", "tear", nullptr};
    int m = 0;
    if (Tcl_GetIndexFromObj(interp, objv[first], kModes, "mode", 0, &m) != TCL_OK) return TCL_ERROR;
    *mode = m == 0 ? TestVfs::CrashMode::Drop : TestVfs::CrashMode::Tear;
  }
  if (objc > first + 1) {
    // Parsed wide so that the whole uint32_t range is accepted; the conversion then keeps the low
    // 32 bits, so 4294967297 becomes seed 1.
    Tcl_WideInt s = 0;
    if (Tcl_GetWideIntFromObj(interp, objv[first + 1], &s) != TCL_OK) return TCL_ERROR;
    *seed = uint32_t(s);
  }
  return TCL_OK;
}

int powerloss_cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  static const char* const kSubs[] = {"arm", "crash", "off", "fired", nullptr};
  int sub = 0;
  if (objc < 2) return wrong(interp, objc, objv, 1, "arm N ?MODE? ?SEED? | crash ?MODE? ?SEED? | off | fired");
  if (Tcl_GetIndexFromObj(interp, objv[1], kSubs, "subcommand", 0, &sub) != TCL_OK) return TCL_ERROR;
  // Left unset here: crash_args fills both in the two cases that use them, and a failure there
  // returns before they are read.
  TestVfs::CrashMode mode;
  uint32_t seed;
  switch (sub) {
    case 0: {
      int n = 0;
      if (objc < 3 || objc > 5) return wrong(interp, objc, objv, 2, "N ?drop|tear? ?SEED?");
      if (Tcl_GetIntFromObj(interp, objv[2], &n) != TCL_OK) return TCL_ERROR;
      if (crash_args(interp, objc, objv, 3, &mode, &seed) != TCL_OK) return TCL_ERROR;
      g_powerloss->clear_events();
      g_powerloss->crash_at(n, mode, seed);
      return TCL_OK;
    }
    case 1:
      if (objc > 4) return wrong(interp, objc, objv, 2, "?drop|tear? ?SEED?");
      if (crash_args(interp, objc, objv, 2, &mode, &seed) != TCL_OK) return TCL_ERROR;
      g_powerloss->crash(mode, seed);
      return TCL_OK;
    case 2:
      g_powerloss->crash_at(0);
      return TCL_OK;
    default:
      Tcl_SetObjResult(interp, Tcl_NewBooleanObj(g_powerloss->crashed()));
      return TCL_OK;
  }
}

int status_cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  int op = 0;
  if (objc < 2 || objc > 3) return wrong(interp, objc, objv, 1, "COUNTER ?-reset?");
  if (Tcl_GetIntFromObj(interp, objv[1], &op) != TCL_OK) return TCL_ERROR;
  bool reset = objc == 3 && strcmp(Tcl_GetString(objv[2]), "-reset") == 0;
  int64_t current = 0, highest = 0;
  // The counter number is not range-checked here; a code other than VEXLOR_OK from the library
  // becomes a Tcl error carrying its text.
  ResultCode rc = status_read(op, &current, &highest, reset);
  if (rc != VEXLOR_OK) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("status counter %d: %s", op, result_code_text(rc)));
    return TCL_ERROR;
  }
  Tcl_Obj* pair[2] = {Tcl_NewWideIntObj(current), Tcl_NewWideIntObj(highest)};
  Tcl_SetObjResult(interp, Tcl_NewListObj(2, pair));
  return TCL_OK;
}

int check_file_cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) return wrong(interp, objc, objv, 1, "PATH");
  bool readable = false;
  std::vector<std::string> problems = check_database_file(Tcl_GetString(objv[1]), &readable);
  // An unreadable file is a Tcl error, while a sound one is an empty list, so a script cannot
  // mistake one for the other.
  if (!readable) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot read \"%s\"", Tcl_GetString(objv[1])));
    return TCL_ERROR;
  }
  Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
  for (const std::string& p : problems) {
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(p.c_str(), int(p.size())));
  }
  Tcl_SetObjResult(interp, list);
  return TCL_OK;
}

int config_cmd(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // The answer is fixed at compile time and concerns AddressSanitizer alone. GCC announces it with
  // a macro, Clang through __has_feature. That test sits in a nested #if because a preprocessor
  // without __has_feature could not parse the call, even behind a defined() in the same condition.
  if (objc != 2 || strcmp(Tcl_GetString(objv[1]), "sanitize") != 0) return wrong(interp, objc, objv, 1, "sanitize");
#if defined(__SANITIZE_ADDRESS__)
  bool on = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  bool on = true;
#else
  bool on = false;
#endif
#else
  bool on = false;
#endif
  Tcl_SetObjResult(interp, Tcl_NewBooleanObj(on));
  return TCL_OK;
}

}  // namespace

HARNESS_EXPORT int Vexlor3test_Init(Tcl_Interp* interp) {
  // Has to come first: in a stubs build the Tcl functions used below are reached through the table
  // this call fills in.
  if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) return TCL_ERROR;
  // Package present but status command absent means that another library provided "vexlor3", and
  // faults injected here would miss its connections. When this extension is loaded again into the
  // same interpreter both are present, and the load goes on.
  if (Tcl_PkgPresent(interp, "vexlor3", nullptr, 0) != nullptr &&
      Tcl_FindCommand(interp, "vexlor3test::status", nullptr, 0) == nullptr) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(
        "vexlor3 is already loaded from the product library: require vexlor3test first", -1));
    return TCL_ERROR;
  }
  // Tcl_PkgPresent leaves an error message when the package is absent, which is the normal case
  // here; without the reset it would linger as the result.
  Tcl_ResetResult(interp);
  if (lib_initialize() != VEXLOR_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("cannot initialise the library", -1));
    return TCL_ERROR;
  }
  // Another interpreter in the same process runs this function again. The null checks keep one
  // instance of each helper, so all interpreters share the same faults.
  if (g_mem == nullptr) g_mem = new FaultMem();
  if (g_powerloss == nullptr) {
    g_powerloss = new TestVfs("powerloss");
    g_powerloss->install(false);
  }
  if (Tcl_FindCommand(interp, "vexlor3", nullptr, 0) == nullptr && Vexlor3_Init(interp) != TCL_OK) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "vexlor3test::fault_mem", fault_mem_cmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "vexlor3test::fault_os", fault_os_cmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "vexlor3test::powerloss", powerloss_cmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "vexlor3test::status", status_cmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "vexlor3test::check_file", check_file_cmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "vexlor3test::config", config_cmd, nullptr, nullptr);
  // Provided last, so an initialisation that fails on the way does not leave the package marked as
  // present.
  return Tcl_PkgProvideEx(interp, "vexlor3test", "1.0", nullptr);
}
