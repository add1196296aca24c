// The database file of a file-level fuzz target: written from each input
// (with no journal beside it, so nothing is replayed), and read back
// once to keep the base image the inputs are laid over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The file an input stands for: the input itself when it starts with the
// file header, else the base image with each 3-byte group of the input
// (a 16-bit position, a byte) overwriting one byte of it.
inline std::string fuzz_file_image(const std::string& base, const uint8_t* data, size_t size) {
  if (size >= 16 && memcmp(data, "Vexlor format 3", 15) == 0) {
    return std::string(reinterpret_cast<const char*>(data), size);
  }
  std::string file = base;
  for (size_t i = 0; i + 2 < size && !file.empty(); i += 3) {
    size_t off = ((size_t(data[i]) << 8) | data[i + 1]) * 7 % file.size();
    file[off] = char(data[i + 2]);
  }
  return file;
}
