// Failing the nth call of a named OS call.  Every entry of the posix
// vfs's call table is replaced, once, by a forwarder that counts its calls
// while a fault is armed on it and, at the chosen call, sets errno and
// returns the call's failure value (-1 or null) instead of calling it.
// close, munmap and dlclose are carried out before failing, so an
// injected failure never leaks a descriptor or a mapping.
#include "os_faults.h"

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "os/os_posix.h"
#include "os/vfs.h"

namespace {

struct CallFault {
  bool armed = false;
  bool persist = false;
  int countdown = 0;
  int error = 0;
  int fired = 0;
  long calls = 0;  // calls seen while armed
};

CallFault g_faults[OSCALL_COUNT];
OsCallEntry g_original[OSCALL_COUNT];
bool g_installed = false;

const char* const kNames[OSCALL_COUNT] = {
#define X(name, ret, params, args) #name,
    VEXLOR_POSIX_CALLS(X)
#undef X
};

// True when the call is to fail now.
bool fires(int index) {
  CallFault& f = g_faults[index];
  if (!f.armed) return false;
  f.calls++;
  if (f.countdown > 1) {
    f.countdown--;
    return false;
  }
  if (!f.persist) f.armed = false;
  f.fired++;
  return true;
}

constexpr bool performed_anyway(int index) {
  return index == OSCALL_close || index == OSCALL_munmap || index == OSCALL_dlclose;
}

template <typename R>
R failure_value() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return R(-1);
  }
}

#define X(name, ret, params, args)                                          \
  ret fault_##name params {                                                \
    using Fn = ret(*) params;                                              \
    Fn real = reinterpret_cast<Fn>(g_original[OSCALL_##name]);             \
    if (fires(OSCALL_##name)) {                                            \
      int e = g_faults[OSCALL_##name].error;                               \
      if (performed_anyway(OSCALL_##name)) (void)real args;                \
      errno = e;                                                           \
      return failure_value<ret>();                                         \
    }                                                                      \
    return real args;                                                      \
  }
VEXLOR_POSIX_CALLS(X)
#undef X

const OsCallEntry kForwarders[OSCALL_COUNT] = {
#define X(name, ret, params, args) reinterpret_cast<OsCallEntry>(&fault_##name),
    VEXLOR_POSIX_CALLS(X)
#undef X
};

bool install() {
  if (g_installed) return true;
  Vfs* vfs = vfs_find("posix");
  if (vfs == nullptr) return false;
  for (int i = 0; i < OSCALL_COUNT; i++) {
    g_original[i] = vfs->xGetOsCall(vfs, kNames[i]);
    if (g_original[i] == nullptr) return false;
  }
  for (int i = 0; i < OSCALL_COUNT; i++) {
    if (vfs->xSetOsCall(vfs, kNames[i], kForwarders[i]) != VEXLOR_OK) return false;
  }
  g_installed = true;
  return true;
}

int find(const char* name) {
  for (int i = 0; i < OSCALL_COUNT; i++) {
    if (strcmp(kNames[i], name) == 0) return i;
  }
  return -1;
}

}  // namespace

bool os_fault_arm(const char* call, int n, int error, bool persist) {
  int i = find(call);
  if (i < 0 || !install()) return false;
  for (CallFault& other : g_faults) other.fired = 0;  // a new experiment
  CallFault& f = g_faults[i];
  f = CallFault{};
  f.armed = n > 0;
  f.countdown = n;
  f.error = error;
  f.persist = persist;
  return true;
}

void os_fault_off() {
  for (CallFault& f : g_faults) f.armed = false;
}

int os_fault_fired(const char* call) {
  int total = 0;
  for (int i = 0; i < OSCALL_COUNT; i++) {
    if (call == nullptr || strcmp(call, kNames[i]) == 0) total += g_faults[i].fired;
  }
  return total;
}

bool os_fault_known(const char* call) { return find(call) >= 0; }

int os_fault_call_count() { return OSCALL_COUNT; }
const char* os_fault_call_name(int i) { return i >= 0 && i < OSCALL_COUNT ? kNames[i] : nullptr; }
