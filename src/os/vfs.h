// The OS interface: the vfs contract.
//
// (Being filled in by the OS layer work: the Vfs and OsFile tables, lock
// levels, file-control opcodes, open flags.)  The functions below are the
// entry points other layers rely on; their names are fixed.
#pragma once

#include "core/result.h"

struct Vfs;

// Registers the built-in vfs implementations; called once by
// lib_initialize.  os_shutdown undoes it.
ResultCode os_initialize();
ResultCode os_shutdown();

// The vfs registered under `name`, or the default one for null; null when
// there is none.  Borrowed: vfs objects live until unregistered.
Vfs* vfs_find(const char* name);

// Fills buf[0..n) from the default vfs's randomness operation; returns the
// number of bytes it provided (the rest is zero-filled).
int os_random_seed(int n, char* buf);
