// Helpers for the pager tests: a scratch directory, a log capture, and a
// tiny "database" model driven through the pager the way the B-tree does
// (page 1 held for the whole of a write transaction).
//
// Model: a committed state has a stamp s; the image is pages_for(s) pages
// long and page n carries {s, n} at offset 200 and the byte s from 208 on.
// As in the real file format, page 1 records the image size (offset 28):
// a commit that shrinks the image cuts the file only after its commit
// point, so the file may be longer than the image.  verify_state()
// returns the stamp when every page agrees, else -1.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/global_config.h"
#include "core/lib.h"
#include "file_bytes.h"
#include "log_capture.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "scratch_dir.h"

namespace pagertest {

// The shared helpers, under the names the pager tests use.
using ::LogCapture;
using ::ScratchDir;

inline constexpr int kOpenFlags = OPEN_READWRITE | OPEN_CREATE | OPEN_MAIN_DB;

inline Pager* open_pager(Vfs* vfs, const std::string& path, int flags = 0) {
  Pager* p = nullptr;
  ResultCode rc = pager_open(vfs, path.empty() ? nullptr : path.c_str(), 16, flags, kOpenFlags,
                             nullptr, &p);
  EXPECT_EQ(rc, VEXLOR_OK);
  return p;
}

// "name\0psow\00\0\0": a file whose device has no powersafe overwrite,
// so journal headers and page groups follow its 4096-byte sectors.
inline Pager* open_no_psow(Vfs* vfs, const std::string& path) {
  std::string name = path;
  name += std::string("\0psow\0" "0\0\0", 9);
  Pager* p = nullptr;
  EXPECT_EQ(pager_open(vfs, name.c_str(), 16, 0, kOpenFlags | OPEN_URI, nullptr, &p), VEXLOR_OK);
  return p;
}

inline uint32_t pages_for(uint32_t stamp) { return 3 + stamp % 5; }

inline void fill_page(PageRef* pg, uint32_t stamp, int page_size) {
  auto* d = static_cast<uint8_t*>(page_data(pg));
  uint32_t n = page_number(pg);
  memcpy(d + 200, &stamp, 4);
  memcpy(d + 204, &n, 4);
  memset(d + 208, int(stamp & 0xff), size_t(page_size - 208));
  if (n == 1) {
    uint32_t size = pages_for(stamp);
    for (int i = 0; i < 4; i++) d[28 + i] = uint8_t(size >> (24 - 8 * i));
  }
}

// The stamp fill_page wrote into a page.
inline uint32_t page_stamp(PageRef* pg) {
  uint32_t s = 0;
  memcpy(&s, static_cast<uint8_t*>(page_data(pg)) + 200, 4);
  return s;
}

// One write transaction that moves the image to `stamp`.  Returns the
// first failure (the transaction is then rolled back by releasing page 1).
inline ResultCode write_state(Pager* p, uint32_t stamp, bool commit = true) {
  ResultCode rc = pager_shared_lock(p);
  if (rc != VEXLOR_OK) return rc;
  PageRef* pg1 = nullptr;
  rc = pager_get(p, 1, &pg1, 0);
  if (rc != VEXLOR_OK) return rc;
  rc = pager_begin(p, false, false);
  int ps = int(pager_page_size(p));
  uint32_t n = pages_for(stamp);
  for (uint32_t i = 1; i <= n && rc == VEXLOR_OK; i++) {
    PageRef* pg = nullptr;
    rc = pager_get(p, i, &pg, 0);
    if (rc != VEXLOR_OK) break;
    rc = pager_write(pg);
    if (rc == VEXLOR_OK) fill_page(pg, stamp, ps);
    pager_unref(pg);
  }
  if (rc == VEXLOR_OK && n < pager_page_count(p)) pager_truncate_image(p, n);
  if (rc == VEXLOR_OK && commit) rc = pager_commit_phase_one(p, nullptr, false);
  if (rc == VEXLOR_OK && commit) rc = pager_commit_phase_two(p);
  if (rc != VEXLOR_OK || !commit) (void)pager_rollback(p);
  pager_unref(pg1);
  return rc;
}

// The stamp of a consistent image; 0 for an empty one; -1 for a mix.
inline int64_t verify_state(Pager* p) {
  if (pager_shared_lock(p) != VEXLOR_OK) return -2;
  uint32_t size = pager_page_count(p);
  if (size == 0) return 0;
  PageRef* pg1 = nullptr;
  if (pager_get(p, 1, &pg1, 0) != VEXLOR_OK) return -2;
  uint32_t stamp = 0;
  auto* h = static_cast<uint8_t*>(page_data(pg1));
  memcpy(&stamp, h + 200, 4);
  uint32_t image = (uint32_t(h[28]) << 24) | (uint32_t(h[29]) << 16) | (uint32_t(h[30]) << 8) | h[31];
  int64_t result = image == pages_for(stamp) && image <= size ? int64_t(stamp) : -1;
  size = image;
  int ps = int(pager_page_size(p));
  for (uint32_t i = 1; i <= size && result >= 0; i++) {
    PageRef* pg = nullptr;
    if (pager_get(p, i, &pg, 0) != VEXLOR_OK) {
      result = -2;
      break;
    }
    auto* d = static_cast<uint8_t*>(page_data(pg));
    uint32_t s = 0, n = 0;
    memcpy(&s, d + 200, 4);
    memcpy(&n, d + 204, 4);
    if (s != stamp || n != i) result = -1;
    for (int k = 208; k < ps && result >= 0; k++) {
      if (d[k] != uint8_t(stamp & 0xff)) result = -1;
    }
    pager_unref(pg);
  }
  pager_unref(pg1);
  return result;
}

using ::read_file;
using ::write_file;

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

inline uint32_t be32(const std::string& s, size_t off) {
  auto u = [&](size_t i) { return uint32_t(uint8_t(s[off + i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

}  // namespace pagertest
