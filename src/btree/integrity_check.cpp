// The structural integrity check of a database file, and the auto-vacuum
// mode setting.
//
// The check walks the free list, every tree whose root it is given, and
// every overflow chain met on the way, marking each page in a bitmap as
// it is referenced.  It never stops at the first problem: every
// inconsistency becomes one line of the report until the error budget is
// used up.  Nothing is changed; pages are read through the pager (a page
// check is forced on every B-tree page, even one already decoded).
//
// Pointer-map layout (auto-vacuum files; written by the allocation code):
// with E = U / 5 + 1, page 2 and every E-th page after it is a map page
// (the lock-byte page is skipped by using the following page); the entry
// for page n lies at 5 * (n - map - 1) of its map page: 1 byte type,
// 4 bytes parent page.
#include <cstdarg>
#include <cstring>

#include "btree/tree_internal.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "pager/pager.h"

namespace {

// Pointer-map entry types.
constexpr uint8_t PTRMAP_ROOT = 1;
constexpr uint8_t PTRMAP_FREE = 2;
constexpr uint8_t PTRMAP_OVERFLOW1 = 3;
constexpr uint8_t PTRMAP_OVERFLOW2 = 4;
constexpr uint8_t PTRMAP_BTREE = 5;

constexpr int64_t kMaxReport = 1000000000;

struct Check {
  TreeFile* file;
  Pager* pager;
  uint8_t* seen;   // one bit per page, 1-based
  uint8_t* bytes;  // coverage of one page's usable bytes
  uint32_t n_pages;
  int budget;  // messages still allowed
  int errors;
  bool oom;
  const char* prefix;  // format with two integers, or null
  int prefix_a;
  int prefix_b;
  char* report;  // owned; messages separated by newlines
  int64_t length;
  int64_t capacity;
};

void set_prefix(Check* c, const char* prefix, int a, int b = 0) {
  c->prefix = prefix;
  c->prefix_a = a;
  c->prefix_b = b;
}

void append(Check* c, const char* z, int64_t n) {
  if (c->oom) return;
  if (c->length + n + 1 > c->capacity) {
    int64_t want = c->capacity == 0 ? 100 : c->capacity * 2;
    while (want < c->length + n + 1) want *= 2;
    if (want > kMaxReport) want = kMaxReport;
    if (c->length + n + 1 > want) return;  // the report is full: drop the line
    auto* grown = static_cast<char*>(mem_realloc(c->report, want));
    if (grown == nullptr) {
      c->oom = true;
      return;
    }
    c->report = grown;
    c->capacity = want;
  }
  std::memcpy(c->report + c->length, z, size_t(n));
  c->length += n;
  c->report[c->length] = 0;
}

// One line of the report: the current prefix, then the message.
void problem(Check* c, const char* format, ...) {
  if (c->budget <= 0) return;
  c->budget--;
  c->errors++;
  if (c->length > 0) append(c, "\n", 1);
  char buf[200];
  if (c->prefix != nullptr) {
    fmt_buffer(int(sizeof buf), buf, c->prefix, c->prefix_a, c->prefix_b);
    append(c, buf, int64_t(std::strlen(buf)));
  }
  char line[300];
  va_list ap;
  va_start(ap, format);
  fmt_buffer_v(int(sizeof line), line, format, ap);
  va_end(ap);
  append(c, line, int64_t(std::strlen(line)));
}

bool is_seen(const Check* c, uint32_t n) { return (c->seen[n / 8] & (1u << (n & 7))) != 0; }
void mark_seen(Check* c, uint32_t n) { c->seen[n / 8] |= uint8_t(1u << (n & 7)); }

// True when page n must not be walked: 0 (silently), beyond the file, or
// already referenced.  Otherwise marks it.
bool check_ref(Check* c, uint32_t n) {
  if (n == 0) return true;
  if (n > c->n_pages) {
    problem(c, "invalid page number %d", int(n));
    return true;
  }
  if (is_seen(c, n)) {
    problem(c, "2nd reference to page %d", int(n));
    return true;
  }
  mark_seen(c, n);
  return false;
}

uint32_t map_page_of(const TreeFile* f, uint32_t n) {
  if (n < 2) return 0;
  const uint32_t e = f->usable_size / 5 + 1;
  uint32_t map = e * ((n - 2) / e) + 2;
  if (map == tree_lock_page(f)) map++;
  return map;
}

bool is_map_page(const TreeFile* f, uint32_t n) { return n >= 2 && map_page_of(f, n) == n; }

void check_ptrmap(Check* c, uint32_t n, uint8_t type, uint32_t parent) {
  const uint32_t map = map_page_of(c->file, n);
  PageRef* ref = nullptr;
  ResultCode rc = map == 0 || map > c->n_pages ? VEXLOR_CORRUPT : pager_get(c->pager, map, &ref, 0);
  if (rc != VEXLOR_OK) {
    if (rc == VEXLOR_NO_MEMORY) c->oom = true;
    problem(c, "Failed to read ptrmap key=%d", int(n));
    return;
  }
  const int offset = 5 * int(n - map - 1);
  const auto* d = static_cast<const uint8_t*>(page_data(ref));
  uint8_t got_type = 0;
  uint32_t got_parent = 0;
  if (offset >= 0 && uint32_t(offset) + 5 <= c->file->usable_size) {
    got_type = d[offset];
    got_parent = get_u32(d + offset + 1);
  }
  pager_unref(ref);
  if (got_type != type || got_parent != parent) {
    problem(c, "Bad ptr map entry key=%d expected=(%d,%d) got=(%d,%d)", int(n), int(type),
            int(parent), int(got_type), int(got_parent));
  }
}

// The free list (free_list) or an overflow chain, from `first`, expected
// to hold `expected` pages.
void check_list(Check* c, bool free_list, uint32_t first, uint32_t expected) {
  const uint32_t start = first;
  const bool av = c->file->auto_vacuum != 0;
  const uint32_t max_leaves = c->file->usable_size / 4 - 2;
  int64_t n = expected;
  while (n > 0 && c->budget > 0) {
    n--;
    if (first < 1) {
      problem(c, "%d of %d pages missing from overflow list starting at %d", int(n + 1),
              int(expected), int(start));
      break;
    }
    if (check_ref(c, first)) break;
    PageRef* ref = nullptr;
    const ResultCode rc = pager_get(c->pager, first, &ref, 0);
    if (rc != VEXLOR_OK) {
      if (rc == VEXLOR_NO_MEMORY) c->oom = true;
      problem(c, "failed to get page %d", int(first));
      break;
    }
    const auto* d = static_cast<const uint8_t*>(page_data(ref));
    if (free_list) {
      const uint32_t leaves = get_u32(d + 4);
      if (av) check_ptrmap(c, first, PTRMAP_FREE, 0);
      if (leaves > max_leaves) {
        problem(c, "freelist leaf count too big on page %d", int(first));
        n--;
      } else {
        for (uint32_t i = 0; i < leaves; i++) {
          const uint32_t leaf = get_u32(d + 8 + 4 * i);
          if (av) check_ptrmap(c, leaf, PTRMAP_FREE, 0);
          (void)check_ref(c, leaf);
        }
        n -= leaves;
      }
    } else if (av && n > 0) {
      check_ptrmap(c, get_u32(d), PTRMAP_OVERFLOW2, first);
    }
    first = get_u32(d);
    pager_unref(ref);
  }
}

// Byte accounting of a decoded page: header and pointer area, cells and
// freeblocks must cover the usable area exactly once, except for the
// fragments the header counts.
void check_space(Check* c, const TreePage* p) {
  const uint32_t u = c->file->usable_size;
  const uint8_t* d = p->data;
  const uint32_t hdr = p->header_offset;
  std::memset(c->bytes, 0, u);
  uint32_t top = get_u16(d + hdr + PH_CONTENT_START);
  if (top == 0) top = 65536;
  if (top > u) top = u;
  std::memset(c->bytes, 1, top);
  // Returns false after reporting the first byte covered twice.
  auto cover = [&](uint32_t from, uint32_t size) {
    for (uint32_t k = from; k < from + size; k++) {
      if (c->bytes[k]) {
        problem(c, "Multiple uses for byte %d of page %d", int(k), int(p->pgno));
        return false;
      }
      c->bytes[k] = 1;
    }
    return true;
  };
  for (int i = 0; i < p->n_cells; i++) {
    const uint32_t pc = get_u16(d + p->cell_offset + 2 * i);
    const uint32_t size = tree_cell_size(p, d + pc);
    if (pc + size > u) {
      problem(c, "Corruption detected in cell %d on page %d", i, int(p->pgno));
      continue;
    }
    if (!cover(pc, size)) return;
  }
  for (uint32_t fb = get_u16(d + hdr + PH_FIRST_FREEBLOCK); fb != 0; fb = get_u16(d + fb)) {
    const uint32_t size = get_u16(d + fb + 2);
    if (fb + size > u) break;  // refused by the page check already
    if (!cover(fb, size)) return;
  }
  uint32_t uncovered = 0;
  for (uint32_t k = 0; k < u; k++) uncovered += c->bytes[k] == 0;
  if (uncovered != d[hdr + PH_FRAGMENTS]) {
    problem(c, "Fragmentation of %d bytes reported as %d on page %d", int(uncovered),
            int(d[hdr + PH_FRAGMENTS]), int(p->pgno));
  }
}

// Checks the tree at page n, `level` pages below its root;
// `parent_min` / `parent_max` (either may be null) are the key limits the
// parent imposes on a table leaf.  Returns the depth (1 for a leaf, -1
// for a page that cannot be used).
int check_tree(Check* c, uint32_t n, int64_t* parent_min, int64_t* parent_max, int level) {
  if (n == 0 || check_ref(c, n)) return 0;
  const char* saved = c->prefix;
  const int saved_a = c->prefix_a;
  const int saved_b = c->prefix_b;
  set_prefix(c, "Page %d: ", int(n));
  if (level >= MAX_DEPTH) {
    // Deeper than any tree the cursors can walk: a loop-free chain of
    // interior pages in a damaged file, which would otherwise recurse
    // once per page of the file.
    problem(c, "tree deeper than %d levels", MAX_DEPTH);
    set_prefix(c, saved, saved_a, saved_b);
    return -1;
  }
  TreeFile* f = c->file;
  const bool av = f->auto_vacuum != 0;
  TreePage* p = nullptr;
  ResultCode rc = tree_get_raw_page(f, n, &p, 0);
  if (rc != VEXLOR_OK) {
    if (rc == VEXLOR_NO_MEMORY) c->oom = true;
    problem(c, "unable to get the page. error code=%d", int(rc));
    set_prefix(c, saved, saved_a, saved_b);
    return -1;
  }
  p->initialized = 0;
  rc = tree_page_init(p);
  if (rc != VEXLOR_OK) {
    p->initialized = 0;
    problem(c, "btreeInitPage() returns error code %d", int(rc));
    tree_release_page(p);
    set_prefix(c, saved, saved_a, saved_b);
    return -1;
  }
  const uint32_t u = f->usable_size;
  int depth = -1;
  bool have_depth = false;
  int64_t min_key = 0;
  int64_t max_key = 0;
  for (int i = 0; i < p->n_cells && c->budget > 0; i++) {
    set_prefix(c, "On tree page %d cell %d: ", int(n), i);
    const uint8_t* cell = cell_at(p, i);
    CellInfo info;
    tree_parse_cell(p, cell, &info);
    if (p->int_key) {
      if (i == 0) {
        min_key = max_key = info.key;
      } else {
        if (info.key <= max_key) {
          problem(c, "Rowid %lld out of order (previous was %lld)", (long long)info.key,
                  (long long)max_key);
        }
        max_key = info.key;
      }
    }
    if (!p->no_payload && info.n_local < info.n_payload) {
      const uint8_t* ptr = info.payload + info.n_local;
      if (ptr + 4 <= p->data + u) {
        const uint32_t first = get_u32(ptr);
        const uint32_t pages =
            uint32_t((uint64_t(info.n_payload) - info.n_local + u - 5) / (u - 4));
        if (av) check_ptrmap(c, first, PTRMAP_OVERFLOW1, n);
        check_list(c, false, first, pages);
      }
    }
    if (!p->leaf) {
      const uint32_t child = get_u32(cell);
      if (av) check_ptrmap(c, child, PTRMAP_BTREE, n);
      const int d = check_tree(c, child, &min_key, i == 0 ? nullptr : &max_key, level + 1);
      if (have_depth && d != depth) problem(c, "Child page depth differs");
      if (!have_depth || d > depth) depth = d;
      have_depth = true;
    }
  }
  if (!p->leaf) {
    set_prefix(c, "On page %d at right child: ", int(n));
    const uint32_t child = get_u32(p->data + p->header_offset + PH_RIGHT_CHILD);
    if (av) check_ptrmap(c, child, PTRMAP_BTREE, n);
    const int d = check_tree(c, child, nullptr, p->n_cells == 0 ? nullptr : &max_key, level + 1);
    if (have_depth && d != depth) problem(c, "Child page depth differs");
    if (!have_depth || d > depth) depth = d;
  }
  if (p->int_key_leaf && p->n_cells > 0) {
    set_prefix(c, "Page %d: ", int(n));
    if (parent_min != nullptr && parent_max != nullptr) {
      if (min_key <= *parent_min) {
        problem(c, "Rowid %lld out of order (min less than parent min of %lld)", (long long)min_key,
                (long long)*parent_min);
      }
      if (max_key > *parent_max) {
        problem(c, "Rowid %lld out of order (max larger than parent max of %lld)",
                (long long)max_key, (long long)*parent_max);
      }
      *parent_min = max_key;
    } else if (parent_min != nullptr) {
      if (max_key > *parent_min) {
        problem(c, "Rowid %lld out of order (max larger than parent min of %lld)",
                (long long)max_key, (long long)*parent_min);
      }
    } else if (parent_max != nullptr) {
      if (min_key <= *parent_max) {
        problem(c, "Rowid %lld out of order (min less than parent max of %lld)", (long long)min_key,
                (long long)*parent_max);
      }
    }
  }
  set_prefix(c, nullptr, 0);
  check_space(c, p);
  const bool leaf = p->leaf != 0;
  tree_release_page(p);
  set_prefix(c, saved, saved_a, saved_b);
  return leaf || !have_depth ? 1 : depth + 1;
}

}  // namespace

ResultCode tree_integrity_check(TreeHandle* h, const uint32_t* roots, int n_roots, int max_errors,
                                char** report, int* error_count) {
  *report = nullptr;
  *error_count = 0;
  TreeFile* f = h->file;
  if (f->page1 == nullptr) return VEXLOR_MISUSE_BKPT;
  Check c{};
  c.file = f;
  c.pager = f->pager;
  c.n_pages = f->n_pages;
  c.budget = max_errors;
  const int referenced = pager_referenced(f->pager);
  c.seen = static_cast<uint8_t*>(mem_alloc_zero(int64_t(c.n_pages) / 8 + 1));
  c.bytes = static_cast<uint8_t*>(mem_alloc(f->usable_size));
  if (c.seen == nullptr || c.bytes == nullptr) {
    mem_free(c.seen);
    mem_free(c.bytes);
    *error_count = 1;
    return VEXLOR_NO_MEMORY;
  }
  const uint32_t lock_page = tree_lock_page(f);
  if (lock_page <= c.n_pages) mark_seen(&c, lock_page);
  const auto* d1 = static_cast<const uint8_t*>(page_data(f->page1));

  set_prefix(&c, "Main freelist: ", 0);
  check_list(&c, true, get_u32(d1 + HDR_FIRST_TRUNK), get_u32(d1 + HDR_FREE_COUNT));

  const bool av = f->auto_vacuum != 0;
  for (int i = 0; i < n_roots && c.budget > 0; i++) {
    if (roots[i] == 0) continue;
    set_prefix(&c, nullptr, 0);
    if (av && roots[i] > 1) check_ptrmap(&c, roots[i], PTRMAP_ROOT, 0);
    set_prefix(&c, "List of tree roots: ", 0);
    (void)check_tree(&c, roots[i], nullptr, nullptr, 0);
  }

  set_prefix(&c, nullptr, 0);
  for (uint32_t i = 1; i <= c.n_pages && c.budget > 0; i++) {
    const bool map = av && is_map_page(f, i);
    if (!is_seen(&c, i) && !map) problem(&c, "Page %d is never used", int(i));
    if (is_seen(&c, i) && map) problem(&c, "Pointer map page %d is referenced", int(i));
  }
  const int after = pager_referenced(f->pager);
  if (after != referenced) {
    problem(&c, "Outstanding page count goes from %d to %d during this analysis", referenced,
            after);
  }
  mem_free(c.seen);
  mem_free(c.bytes);
  if (c.oom) {
    mem_free(c.report);
    *error_count = c.errors + 1;
    return VEXLOR_NO_MEMORY;
  }
  *report = c.report;
  *error_count = c.errors;
  return VEXLOR_OK;
}

int tree_auto_vacuum(const TreeHandle* h) {
  const TreeFile* f = h->file;
  if (!f->auto_vacuum) return 0;
  return f->incr_vacuum ? 2 : 1;
}

ResultCode tree_set_auto_vacuum(TreeHandle* h, int mode) {
  TreeFile* f = h->file;
  const bool on = mode != 0;
  if ((f->flags & TF_PAGESIZE_FIXED) && on != (f->auto_vacuum != 0)) return VEXLOR_READONLY;
  // Pointer maps are not maintained yet, so a new file is never made an
  // auto-vacuum file: it could not be written afterwards.
  if (on && !f->auto_vacuum) return VEXLOR_READONLY;
  f->auto_vacuum = on ? 1 : 0;
  f->incr_vacuum = mode == 2 ? 1 : 0;
  return VEXLOR_OK;
}
