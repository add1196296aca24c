// Helpers for the B-tree tests: a scratch directory, a handle opened on a
// file, records built by hand, and an independent decoder of database
// files that checks the layout of every page and returns the entries.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "btree/tree_handle.h"
#include "btree/varint.h"
#include "core/global_config.h"
#include "core/lib.h"
#include "file_bytes.h"
#include "os/vfs.h"
#include "scratch_dir.h"
#include "vm/key_desc.h"
#include "vm/record.h"
#include "vm/value.h"

namespace btreetest {

// The shared scratch directory, under the name the B-tree tests use.
using ::ScratchDir;

// Prints every log line (corruption reports name their source line).
inline void print_log(void*, int code, const char* msg) { fprintf(stderr, "log %d: %s\n", code, msg); }
inline void install_log() {
  global_config.log_callback = print_log;
  global_config.log_arg = nullptr;
}

inline constexpr int kOpenFlags = OPEN_READWRITE | OPEN_CREATE | OPEN_MAIN_DB;

// Opens `path` ("" for an in-memory database).  The name block ends with
// an empty parameter list.
inline ResultCode open_tree(const std::string& path, TreeHandle** out) {
  // The first NUL ends the name and the second stands for the empty parameter list. Both are
  // pushed explicitly because c_str() adds only one terminator.
  std::string name = path.empty() ? std::string(":memory:") : path;
  name.push_back('\0');
  name.push_back('\0');
  return tree_open(vfs_find(nullptr), name.c_str(), nullptr, out, 0, kOpenFlags);
}

using ::read_file;
using ::write_file;

// An index record {blob, integer}.
inline std::string index_record(const std::string& blob, int64_t rowid) {
  // The header is a length byte, the blob's type (2 * size + 12) and type 6. A 3-byte blob gives
  // 03 12 06, then the 3 bytes and the integer as 8 big-endian bytes, 14 in all.
  std::string r;
  uint8_t hdr[32];
  // Byte 0 is held back for the header length, known only once the varint is written. It is stored
  // as one byte, hence the limit of 127.
  int n = 1;
  n += varint_put(hdr + n, uint64_t(blob.size()) * 2 + 12);
  hdr[n++] = 6;  // 8-byte integer
  if (n > 127) ADD_FAILURE() << "header too long for the helper";
  hdr[0] = uint8_t(n);
  r.assign(reinterpret_cast<char*>(hdr), size_t(n));
  r += blob;
  for (int i = 7; i >= 0; i--) r.push_back(char(uint64_t(rowid) >> (8 * i)));
  return r;
}

// A search key over {blob, integer} records.
class IndexKey {
 public:
  IndexKey() {
    kd_ = key_desc_new(nullptr, 1, 1);
    // Both values must be initialized here, because key() clears them before its first use.
    value_init(&v_[0], nullptr);
    value_init(&v_[1], nullptr);
  }
  ~IndexKey() {
    value_clear(&v_[0]);
    value_clear(&v_[1]);
    key_desc_unref(kd_);
  }
  KeyDesc* kd() { return kd_; }
  // The result points into this object, so the next key() call overwrites it and it must not
  // outlive the IndexKey. Both values are filled whatever `fields` says; it sets only field_count.
  UnpackedKey* key(const std::string& blob, int64_t rowid, int fields = 2) {
    value_clear(&v_[0]);
    v_[0].flags = VF_BLOB | VF_STATIC;
    // The value only points at its bytes, so they are copied into a member; the caller may then
    // pass a temporary string.
    blob_ = blob;
    v_[0].z = blob_.data();
    v_[0].n = int(blob_.size());
    value_set_int64(&v_[1], rowid);
    key_ = UnpackedKey{};
    key_.key_desc = kd_;
    key_.field_count = uint16_t(fields);
    key_.values = v_;
    return &key_;
  }

 private:
  KeyDesc* kd_;
  VmValue v_[2];
  std::string blob_;
  UnpackedKey key_{};
};

// ---- Independent decoder ----
inline uint32_t be16(const std::string& s, size_t o) {
  // The casts to uint8_t keep bytes of 0x80 and above from being sign-extended where char is
  // signed.
  return (uint32_t(uint8_t(s[o])) << 8) | uint8_t(s[o + 1]);
}
inline uint32_t be32(const std::string& s, size_t o) {
  return (be16(s, o) << 16) | be16(s, o + 2);
}

struct Entry {
  int64_t key;          // row id (table trees)
  std::string payload;  // data (table) or key record (index)
};

// Problems are collected in errors() instead of failing at once. Page use accumulates over the
// decoder's life, so walk each root once per decoder, page 1 included, and call check_all_used()
// last.
class FileDecoder {
 public:
  explicit FileDecoder(std::string bytes) : f_(std::move(bytes)) {
    if (f_.size() < 100) {
      error("file shorter than a header");
      return;
    }
    // The 16 bytes compared include the literal's terminating NUL.
    if (memcmp(f_.data(), "Vexlor format 3", 16) != 0) error("magic");
    // 65536 does not fit in the 16-bit field, so 1 stands for it.
    page_size_ = be16(f_, 16) == 1 ? 65536 : be16(f_, 16);
    usable_ = page_size_ - uint8_t(f_[20]);
    if (uint8_t(f_[21]) != 64 || uint8_t(f_[22]) != 32 || uint8_t(f_[23]) != 32) error("fractions");
    n_pages_ = be32(f_, 28);
    if (uint64_t(n_pages_) * page_size_ != f_.size()) error("page count vs file size");
    // Indexed directly by page number, so slot 0 stays unused.
    used_.assign(n_pages_ + 1, 0);
    check_freelist();
  }

  // Walks the tree at root; entries in key order.  Checks every page.
  std::vector<Entry> tree(uint32_t root) {
    std::vector<Entry> out;
    // -1 means no leaf has been met; the first leaf sets the depth that the others must share.
    int depth = -1;
    walk(root, true, &out, 0, &depth);
    return out;
  }
  // Every page must be in exactly one tree or the free list, except the
  // lock-byte page, which must be in neither.
  void check_all_used() {
    uint32_t lock_page = os_pending_byte() / page_size_ + 1;
    for (uint32_t i = 1; i <= n_pages_; i++) {
      if (i == lock_page) {
        if (used_[i]) error("the lock-byte page is used");
      } else if (!used_[i]) {
        error("page " + std::to_string(i) + " never used");
      }
    }
  }
  const std::vector<std::string>& errors() const { return errors_; }
  uint32_t page_size() const { return page_size_; }
  uint32_t n_pages() const { return n_pages_; }
  int leaves = 0;
  std::vector<int> leaf_cells;  // cell count of every leaf, in key order
  std::vector<int> leaf_free;   // free bytes of every leaf, in key order

 private:
  void error(const std::string& e) {
    // The cap keeps a badly damaged file from flooding the test output.
    if (errors_.size() < 20) errors_.push_back(e);
  }
  // Claims a page for one owner. Refusing a second claim also ends loops in the free list, in
  // overflow chains and between tree pages.
  bool mark(uint32_t pg) {
    if (pg < 1 || pg > n_pages_) {
      error("page number out of range " + std::to_string(pg));
      return false;
    }
    if (used_[pg]) {
      error("2nd reference to page " + std::to_string(pg));
      return false;
    }
    used_[pg] = 1;
    return true;
  }
  size_t base(uint32_t pg) const { return size_t(pg - 1) * page_size_; }
  // Reads seven bits per byte, high group first, and moves o past the number; a ninth byte gives
  // all eight of its bits. For example, 97 38 is 23 * 128 + 56 = 3000.
  uint64_t varint(size_t& o) const {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
      uint8_t b = uint8_t(f_[o++]);
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) return v;
    }
    return (v << 8) | uint8_t(f_[o++]);
  }
  // A trunk page holds the next trunk, a leaf count and then the leaf page numbers. The count in
  // the header covers trunks and leaves alike.
  void check_freelist() {
    uint32_t trunk = be32(f_, 32);
    uint32_t count = be32(f_, 36);
    uint32_t seen = 0;
    while (trunk != 0 && errors_.empty()) {
      if (!mark(trunk)) return;
      seen++;
      uint32_t n = be32(f_, base(trunk) + 4);
      if (n > usable_ / 4 - 2) return error("trunk leaf count");
      for (uint32_t i = 0; i < n; i++) {
        if (!mark(be32(f_, base(trunk) + 8 + 4 * i))) return;
        seen++;
      }
      trunk = be32(f_, base(trunk));
    }
    if (seen != count) error("free count " + std::to_string(count) + " but " + std::to_string(seen));
  }
  std::string payload(size_t cell_payload, uint64_t n, bool table_leaf) {
    uint32_t u = usable_;
    uint32_t max = table_leaf ? u - 35 : (u - 12) * 64 / 255 - 23;
    uint32_t min = (u - 12) * 32 / 255 - 23;
    uint32_t local = uint32_t(n);
    // With 1024 usable bytes a table leaf has max 989 and min 103. Size 3000 keeps 103 + 2897 %
    // 1020 = 960 bytes locally and fills two overflow pages of 1020; size 1000 would keep 1000,
    // above max, so it falls back to 103.
    if (n > max) {
      local = uint32_t(min + (n - min) % (u - 4));
      if (local > max) local = min;
    }
    std::string out = f_.substr(cell_payload, local);
    if (local < n) {
      uint32_t ov = be32(f_, cell_payload + local);
      while (out.size() < n) {
        if (!mark(ov)) return out;
        size_t take = std::min<size_t>(u - 4, n - out.size());
        out += f_.substr(base(ov) + 4, take);
        ov = be32(f_, base(ov));
      }
      if (ov != 0) error("overflow chain does not end");
    }
    return out;
  }
  void walk(uint32_t pg, bool is_root, std::vector<Entry>* out, int depth, int* leaf_depth) {
    if (depth > 20 || !mark(pg)) return;
    size_t b = base(pg);
    // Page 1 starts with the 100-byte file header. Cell and freeblock offsets still count from the
    // page start b, not from h.
    size_t h = b + (pg == 1 ? 100 : 0);
    uint8_t type = uint8_t(f_[h]);
    if (type != 13 && type != 5 && type != 10 && type != 2) return error("page type");
    bool leaf = type & 8;
    uint32_t n = be16(f_, h + 3);
    uint32_t top = be16(f_, h + 5);
    if (top == 0) top = 65536;
    size_t ptrs = h + (leaf ? 8 : 12);
    if (n == 0 && !is_root) error("empty non-root page " + std::to_string(pg));
    // Byte coverage: header + pointers, cells, freeblocks, fragments.
    std::vector<uint8_t> cover(usable_, 0);
    // An error leaves only this lambda; the walk of the page goes on.
    auto cover_range = [&](size_t from, size_t len) {
      for (size_t i = from; i < from + len; i++) {
        if (i >= usable_) return error("cell past the usable end on page " + std::to_string(pg));
        if (cover[i]++) return error("byte covered twice on page " + std::to_string(pg));
      }
    };
    cover_range(0, (ptrs - b) + 2 * n);
    // The gap is marked before the cells, so a cell reaching into it is reported as a double
    // cover.
    for (size_t i = (ptrs - b) + 2 * n; i < top; i++) cover[i] = 1;  // the gap
    uint32_t fb = be16(f_, h + 1);
    while (fb != 0) {
      cover_range(fb, be16(f_, b + fb + 2));
      uint32_t next = be16(f_, b + fb);
      // Demanding rising offsets also guarantees that the chain ends.
      if (next != 0 && next <= fb) return error("freeblocks out of order");
      fb = next;
    }
    for (uint32_t i = 0; i < n; i++) {
      size_t c = b + be16(f_, ptrs + 2 * i);
      size_t o = c;
      uint32_t child = 0;
      if (!leaf) {
        child = be32(f_, o);
        o += 4;
      }
      Entry e{0, {}};
      if (type == 5) {
        e.key = int64_t(varint(o));
      } else {
        uint64_t size = varint(o);
        if (type == 13) e.key = int64_t(varint(o));
        size_t start = o;
        e.payload = payload(start, size, type == 13);
        uint32_t u = usable_;
        uint32_t max = type == 13 ? u - 35 : (u - 12) * 64 / 255 - 23;
        uint32_t min = (u - 12) * 32 / 255 - 23;
        uint32_t local = uint32_t(size);
        if (size > max) {
          local = uint32_t(min + (size - min) % (u - 4));
          if (local > max) local = min;
        }
        // payload() took the start by value, so the cell's end is worked out again here, with 4
        // bytes for the overflow page number if it spilled.
        o = start + local + (local < size ? 4 : 0);
      }
      // A cell occupies at least 4 bytes, the size of a freeblock header. An empty row with key 1
      // encodes in 2 bytes but covers 4.
      size_t len = std::max<size_t>(o - c, 4);
      cover_range(c - b, len);
      // Descending before the cell's own entry is added keeps the output in key order; the
      // right-most child follows after the loop.
      if (!leaf) walk(child, false, out, depth + 1, leaf_depth);
      if (type == 13 || type == 10 || type == 2) out->push_back(e);
      // A divider may equal the largest key on its left but not be below it.
      if (type == 5 && !out->empty() && out->back().key > e.key) error("divider below its subtree");
    }
    if (!leaf) walk(be32(f_, h + 8), false, out, depth + 1, leaf_depth);
    if (leaf) {
      leaves++;
      leaf_cells.push_back(int(n));
      if (*leaf_depth < 0) *leaf_depth = depth;
      if (*leaf_depth != depth) error("leaves at different depths");
    }
    uint32_t uncovered = 0;
    for (uint32_t i = 0; i < usable_; i++) uncovered += cover[i] == 0;
    if (leaf) {
      // Gap plus fragments plus freeblocks: a leaf with 3 cells, content start 900 and neither of
      // the others has 900 - (8 + 6) = 886 free bytes.
      int free_bytes = int(top) - int((ptrs - b) + 2 * n) + uint8_t(f_[h + 7]);
      for (uint32_t q = be16(f_, h + 1); q != 0; q = be16(f_, b + q)) free_bytes += int(be16(f_, b + q + 2));
      leaf_free.push_back(free_bytes);
    }
    // Bytes that no cell, freeblock, header or gap covers are fragments, and the page header must
    // count them exactly.
    if (uncovered != uint8_t(f_[h + 7])) {
      error("fragment count on page " + std::to_string(pg) + ": " + std::to_string(uncovered) +
            " vs " + std::to_string(uint8_t(f_[h + 7])));
    }
  }

  std::string f_;
  uint32_t page_size_ = 0;
  // Page size less the reserved bytes at the end of each page; the payload limits derive from
  // this, while page offsets use page_size_.
  uint32_t usable_ = 0;
  uint32_t n_pages_ = 0;
  std::vector<uint8_t> used_;
  std::vector<std::string> errors_;
};

}  // namespace btreetest
