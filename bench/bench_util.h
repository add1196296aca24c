// Timing and file placement shared by the benchmark programs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Where a benchmark keeps its database file: $VEXLOR_BENCH_DIR, else the
// working directory.
inline std::string bench_file(const char* name) {
  const char* dir = std::getenv("VEXLOR_BENCH_DIR");
  std::string path = dir != nullptr && dir[0] != 0 ? dir : ".";
  return path + "/" + name;
}
