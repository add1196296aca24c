// The OS call table of the POSIX vfs: every system call the layer makes,
// by name, with the built-in entry and the one in use.  Tests replace
// entries through the vfs's xSetOsCall slot to make any call fail.
#if !defined(_WIN32)  // the Windows build has its own layer (os_win_*.cpp)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "os/os_posix.h"

namespace {

// Fixed-signature forwarders to the C library (open and fcntl are
// variadic there).
#define X(name, ret, params, args) \
  ret real_##name params { return ::name args; }
VEXLOR_POSIX_CALLS(X)
#undef X

}  // namespace

OsCall os_calls[OSCALL_COUNT] = {
#define X(name, ret, params, args)                         \
  {#name, reinterpret_cast<OsCallEntry>(&real_##name),     \
   reinterpret_cast<OsCallEntry>(&real_##name)},
    VEXLOR_POSIX_CALLS(X)
#undef X
};

ResultCode posix_set_os_call(Vfs*, const char* name, OsCallEntry entry) {
  if (name == nullptr) {
    for (OsCall& c : os_calls) c.current = c.original;
    return VEXLOR_OK;
  }
  for (OsCall& c : os_calls) {
    if (strcmp(c.name, name) == 0) {
      c.current = entry != nullptr ? entry : c.original;
      return VEXLOR_OK;
    }
  }
  return VEXLOR_UNKNOWN_OP;
}

OsCallEntry posix_get_os_call(Vfs*, const char* name) {
  if (name == nullptr) return nullptr;
  for (const OsCall& c : os_calls) {
    if (strcmp(c.name, name) == 0) return c.current;
  }
  return nullptr;
}

const char* posix_next_os_call(Vfs*, const char* name) {
  int i = 0;
  if (name != nullptr) {
    while (i < OSCALL_COUNT && strcmp(os_calls[i].name, name) != 0) i++;
    i++;  // the one after the named entry (or past the end if unknown)
  }
  for (; i < OSCALL_COUNT; i++) {
    if (os_calls[i].current != nullptr) return os_calls[i].name;
  }
  return nullptr;
}

#endif  // !_WIN32
