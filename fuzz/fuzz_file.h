// The database file of a file-level fuzz target: written from each input
// (with no journal beside it, so nothing is replayed), and read back
// once to keep the base image the inputs are laid over.
#pragma once

#include <cstdio>
#include <string>

inline void fuzz_write_file(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  std::remove((path + "-journal").c_str());
}

inline std::string fuzz_read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}
