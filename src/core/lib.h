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

// Changes the process-wide configuration (option numbers as listed in
// config.h).  Refused with misuse once the library is initialised.
ResultCode lib_config(int option, ...);

const char* lib_version();   // "3.8.8.1"
const char* lib_build_id();  // "<date> <time> <40 hex digits>"
