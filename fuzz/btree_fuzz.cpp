// libFuzzer target: opens fuzzed database files and walks every tree.
//
// An input that starts with the file magic is the database file itself.
// Any other input is a list of 3-byte patches (offset high, offset low,
// value) applied to a small valid database built at start-up (a table and
// an index over 1024-byte pages with overflow chains), which reaches deep
// into the page decoder without a seed corpus.  Each file is read through
// cursors (first/next/read, seeks, count) on pages 1 to 8 as table and as
// index trees, then changed by an insert and a delete inside a write
// transaction that is rolled back.  Every failure must be a result code,
// and closing the handle must give back every byte the run allocated.
//
// Build and run with the other targets: fuzz/run.sh [SECONDS].
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "btree/tree_handle.h"
#include "btree/varint.h"
#include "core/lib.h"
#include "core/mem.h"
#include "fuzz_file.h"
#include "os/vfs.h"
#include "vm/key_desc.h"
#include "vm/record.h"
#include "vm/value.h"

namespace {

std::string g_path;
std::string g_base;

TreeHandle* open_db() {
  std::string name = g_path;
  name.push_back('\0');
  name.push_back('\0');
  TreeHandle* h = nullptr;
  if (tree_open(vfs_find(nullptr), name.c_str(), nullptr, &h, 0,
                OPEN_READWRITE | OPEN_CREATE | OPEN_MAIN_DB) != VEXLOR_OK) {
    return nullptr;
  }
  return h;
}

std::string record(int64_t i, size_t blob) {
  std::string r;
  uint8_t hdr[16];
  int n = 1 + varint_put(hdr + 1, blob * 2 + 12);
  hdr[n++] = 6;
  hdr[0] = uint8_t(n);
  r.assign(reinterpret_cast<char*>(hdr), size_t(n));
  r.append(blob, char('a' + i % 26));
  for (int k = 7; k >= 0; k--) r.push_back(char(uint64_t(i) >> (8 * k)));
  return r;
}

void build_base() {
  fuzz_write_file(g_path, std::string());
  TreeHandle* h = open_db();
  if (h == nullptr) return;
  (void)tree_set_page_size(h, 1024, 0, false);
  KeyDesc* kd = key_desc_new(nullptr, 1, 1);
  uint32_t t = 0, x = 0;
  TreeCursor* tc = nullptr;
  TreeCursor* ic = nullptr;
  if (tree_begin(h, 1) == VEXLOR_OK && tree_create_table(h, TREE_CREATE_TABLE, &t) == VEXLOR_OK &&
      tree_create_table(h, 0, &x) == VEXLOR_OK &&
      tree_cursor_open(h, t, true, nullptr, &tc) == VEXLOR_OK &&
      tree_cursor_open(h, x, true, kd, &ic) == VEXLOR_OK) {
    for (int i = 1; i <= 60; i++) {
      std::string data(size_t(i * 37 % 1500), char(i));
      (void)tree_insert(tc, nullptr, 0, i, data.data(), int(data.size()), 0, false, 0);
      std::string rec = record(i, size_t(i * 13 % 400));
      (void)tree_insert(ic, rec.data(), int64_t(rec.size()), 0, nullptr, 0, 0, false, 0);
    }
  }
  tree_cursor_close(tc);
  tree_cursor_close(ic);
  (void)tree_commit(h);
  (void)tree_close(h);
  key_desc_unref(kd);
  g_base = fuzz_read_file(g_path);
}

void walk_tree(TreeHandle* h, uint32_t root, KeyDesc* kd) {
  TreeCursor* c = nullptr;
  if (tree_cursor_open(h, root, false, kd, &c) != VEXLOR_OK) return;
  bool end = false;
  int steps = 0;
  ResultCode rc = tree_first(c, &end);
  std::string buf;
  while (rc == VEXLOR_OK && !end && steps++ < 5000) {
    buf.resize(tree_cursor_payload_size(c));
    rc = tree_cursor_read(c, 0, uint32_t(buf.size()), buf.data());
    if (rc == VEXLOR_OK) rc = tree_next(c, &end);
  }
  if (tree_last(c, &end) == VEXLOR_OK && !end) (void)tree_prev(c, &end);
  int res = 0;
  if (kd == nullptr) {
    (void)tree_move_to(c, nullptr, 17, false, &res);
  } else {
    VmValue v[2];
    value_init(&v[0], nullptr);
    value_init(&v[1], nullptr);
    (void)value_set_text(&v[0], "kkk", 3, ENC_UTF8, VALUE_STATIC);
    v[0].flags = VF_BLOB | VF_STATIC;
    value_set_int64(&v[1], 9);
    UnpackedKey key{};
    key.key_desc = kd;
    key.field_count = 2;
    key.values = v;
    (void)tree_move_to(c, &key, 0, false, &res);
    value_clear(&v[0]);
    value_clear(&v[1]);
  }
  int64_t n = 0;
  (void)tree_count(c, &n);
  tree_cursor_close(c);
}

void change_tree(TreeHandle* h, uint32_t root, KeyDesc* kd) {
  TreeCursor* c = nullptr;
  if (tree_cursor_open(h, root, true, kd, &c) != VEXLOR_OK) return;
  std::string data(700, 'z');
  if (kd == nullptr) {
    (void)tree_insert(c, nullptr, 0, 30, data.data(), int(data.size()), 0, false, 0);
    int res = 0;
    if (tree_move_to(c, nullptr, 12, false, &res) == VEXLOR_OK && res == 0) (void)tree_delete(c);
  } else {
    std::string rec = record(30, 300);
    (void)tree_insert(c, rec.data(), int64_t(rec.size()), 0, nullptr, 0, 0, false, 0);
    bool end = false;
    if (tree_first(c, &end) == VEXLOR_OK && !end) (void)tree_delete(c);
  }
  tree_cursor_close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_path.empty()) {
    if (lib_initialize() != VEXLOR_OK) return 0;
    g_path = "/tmp/vexlor-btree-fuzz-" + std::to_string(getpid()) + ".db";
    build_base();
  }
  fuzz_write_file(g_path, fuzz_file_image(g_base, data, size));
  int64_t before = 0, after = 0, highest = 0;
  (void)status_read(STATUS_MEMORY_USED, &before, &highest, false);
  TreeHandle* h = open_db();
  if (h == nullptr) return 0;
  KeyDesc* kd = key_desc_new(nullptr, 1, 1);
  if (kd != nullptr && tree_begin(h, 0) == VEXLOR_OK) {
    uint32_t pages = tree_page_count(h);
    for (uint32_t root = 1; root <= pages && root <= 8; root++) {
      walk_tree(h, root, nullptr);
      walk_tree(h, root, kd);
    }
    if (tree_begin(h, 1) == VEXLOR_OK) {
      change_tree(h, 2, nullptr);
      change_tree(h, 3, kd);
      walk_tree(h, 2, nullptr);
      walk_tree(h, 3, kd);
    }
    (void)tree_rollback(h, VEXLOR_ABORT);
  }
  (void)tree_close(h);
  key_desc_unref(kd);
  (void)status_read(STATUS_MEMORY_USED, &after, &highest, false);
  if (after != before) abort();  // the B-tree or the pager leaked
  return 0;
}
