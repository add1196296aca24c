// Failing the nth call of a named OS call of the posix vfs (see
// os_faults.cpp).  Single-threaded use: the test script drives it.
#pragma once

// Arms `call` (a name of the vfs's call table: "open", "pwrite",
// "fsync", ...): its nth call from now fails with errno `error`; with
// persist, every later call too.  False for an unknown name.  n <= 0
// disarms that call.  Arming resets the fired count of every call.
bool os_fault_arm(const char* call, int n, int error, bool persist);
// Disarms every call (the forwarders stay in place and just pass on).
void os_fault_off();
// Failures injected since the call was armed (null: all calls).
int os_fault_fired(const char* call);
bool os_fault_known(const char* call);
int os_fault_call_count();
const char* os_fault_call_name(int i);
