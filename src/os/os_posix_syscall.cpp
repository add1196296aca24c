// The OS call table of the POSIX vfs: every system call the layer makes,
// by name, with the built-in entry and the one in use.  Tests replace
// entries through the vfs's xSetOsCall slot to make any call fail.
#if !defined(_WIN32)  // the Windows build has its own layer (os_win_*.cpp)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "os/os_posix.h"

namespace {

// Fixed-signature forwarders to the C library (open and fcntl are
// variadic there).
#define X(name, ret, params, args) \
  ret real_##name params { return ::name args; }
VEXLOR_POSIX_CALLS(X)
#undef X

}  // namespace

OsCallSlot os_calls[OSCALL_COUNT] = {
#define X(name, ret, params, args)                         \
  {#name, reinterpret_cast<OsCallEntry>(&real_##name),     \
   reinterpret_cast<OsCallEntry>(&real_##name)},
    VEXLOR_POSIX_CALLS(X)
#undef X
};

ResultCode posix_set_os_call(Vfs*, const char* name, OsCallEntry entry) {
  return os_call_set(os_calls, OSCALL_COUNT, name, entry);
}

OsCallEntry posix_get_os_call(Vfs*, const char* name) {
  return os_call_get(os_calls, OSCALL_COUNT, name);
}

const char* posix_next_os_call(Vfs*, const char* name) {
  return os_call_next(os_calls, OSCALL_COUNT, name);
}

#endif  // !_WIN32
