// Library initialisation, the process-wide configuration, the version.
#pragma once

#include <cstdint>

#include "core/result.h"

// Idempotent and thread-safe; called by every entry point that may be
// first (open, formatting, the allocators when accounting needs a mutex).
ResultCode lib_initialize();
// Undoes lib_initialize (tests use it to reconfigure); not thread-safe
// against concurrent use of the library.
ResultCode lib_shutdown();

// Changes the process-wide configuration (GlobalConfig).  Refused with
// misuse (logged) once the library is initialised; an unknown option is
// ERROR.  Options and their arguments:
//   1 single-thread, 2 multi-thread, 3 serialised (no arguments)
//   4 / 5   set / get the memory methods (const MemMethods* / MemMethods*)
//   6 / 7   scratch / page-cache buffer (void* buffer, int slot size, int count)
//   9       memory accounting (int)
//   10 / 11 set / get the mutex methods (const MutexMethods* / MutexMethods*)
//   13      default lookaside (int slot size, int count)
//   14      accepted, no effect
//   16      log hook (LogCallback, void* argument)
//   17      accept URIs without the URI open flag (int)
//   18 / 19 set / get the page-cache methods (const CacheMethods*, copied, null
//           restores the built-in table / CacheMethods* receiving a copy)
//   20      covering-index scans (int)
//   22      memory-map default and maximum (int64_t, int64_t)
//   24      page-cache header bytes per page (int* out: 248)
//   25      sorter merge size (int)
ResultCode lib_config(int option, ...);

const char* lib_version();   // "3.8.8.1"
const char* lib_build_id();  // "<date> <time> <40 hex digits>"
