// Version and build identifier.
#include "core/lib.h"

const char* lib_version() { return "3.8.8.1"; }

// A date, a time and the 40-hex-digit check-in hash of this release line.
// The first ten digits of the hash appear in misuse/corruption log lines.
const char* lib_build_id() {
  return "2026-12-22 00:00:00 6e8f1a0c2b7d4e9f3a5c8b1d0e2f4a6c8e0b2d4f";
}
