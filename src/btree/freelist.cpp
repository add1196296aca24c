// Allocating and freeing pages: the free list of trunk and leaf pages.
//
// Layout (written here): header 32 first trunk, 36 free page count.  A
// trunk page holds 4 next trunk, 4 leaf count L, then L leaf numbers.  L
// never exceeds U/4 - 2; leaves are added only while L < U/4 - 8.  The
// free count covers trunks and leaves.
//
// Pages taken from the list are always read with their old content: the
// set of pages that held content in this transaction is not kept, so a
// no-content fetch could hand back bytes the journal still needs.
#include <cstring>

#include "btree/tree_internal.h"
#include "pager/pager.h"

namespace {

uint8_t* page1_data(TreeFile* f) { return static_cast<uint8_t*>(page_data(f->page1)); }

ResultCode take_page(TreeFile* f, uint32_t n, bool read_content, TreePage** out) {
  TreePage* p = nullptr;
  ResultCode rc = tree_get_raw_page(f, n, &p, read_content ? 0 : PAGER_GET_NOCONTENT);
  if (rc != VEXLOR_OK) return rc;
  if (p->ref->refs > 1) {
    tree_release_page(p);
    return VEXLOR_CORRUPT_BKPT;
  }
  rc = pager_write(p->ref);
  if (rc != VEXLOR_OK) {
    tree_release_page(p);
    return rc;
  }
  p->initialized = 0;
  *out = p;
  return VEXLOR_OK;
}

}  // namespace

ResultCode tree_allocate_page(TreeFile* f, uint32_t hint, TreePage** out) {
  *out = nullptr;
  f->generation++;
  uint8_t* h1 = page1_data(f);
  uint32_t n_free = get_u32(h1 + HDR_FREE_COUNT);
  if (n_free >= f->n_pages) return VEXLOR_CORRUPT_BKPT;
  ResultCode rc = pager_write(f->page1);
  if (rc != VEXLOR_OK) return rc;
  if (n_free > 0) {
    uint32_t trunk_no = get_u32(h1 + HDR_FIRST_TRUNK);
    if (trunk_no < 2 || trunk_no > f->n_pages) return VEXLOR_CORRUPT_BKPT;
    TreePage* trunk = nullptr;
    rc = tree_get_raw_page(f, trunk_no, &trunk, 0);
    if (rc != VEXLOR_OK) return rc;
    uint8_t* t = trunk->data;
    uint32_t leaves = get_u32(t + 4);
    if (leaves > f->usable_size / 4 - 2) {
      tree_release_page(trunk);
      return VEXLOR_CORRUPT_BKPT;
    }
    if (leaves == 0) {
      // The trunk itself is taken; its successor becomes the first trunk.
      uint32_t next = get_u32(t);
      if (next > f->n_pages) {
        tree_release_page(trunk);
        return VEXLOR_CORRUPT_BKPT;
      }
      tree_release_page(trunk);
      TreePage* p = nullptr;
      rc = take_page(f, trunk_no, true, &p);
      if (rc != VEXLOR_OK) return rc;
      put_u32(h1 + HDR_FIRST_TRUNK, next);
      put_u32(h1 + HDR_FREE_COUNT, n_free - 1);
      *out = p;
      return VEXLOR_OK;
    }
    // A leaf: the one closest to the hint, else the first.
    uint32_t best = 0;
    if (hint != 0) {
      uint32_t best_dist = get_u32(t + 8) > hint ? get_u32(t + 8) - hint : hint - get_u32(t + 8);
      for (uint32_t i = 1; i < leaves; i++) {
        uint32_t v = get_u32(t + 8 + 4 * i);
        uint32_t dist = v > hint ? v - hint : hint - v;
        if (dist < best_dist) {
          best = i;
          best_dist = dist;
        }
      }
    }
    uint32_t leaf_no = get_u32(t + 8 + 4 * best);
    if (leaf_no < 2 || leaf_no > f->n_pages || leaf_no == trunk_no) {
      tree_release_page(trunk);
      return VEXLOR_CORRUPT_BKPT;
    }
    rc = pager_write(trunk->ref);
    if (rc != VEXLOR_OK) {
      tree_release_page(trunk);
      return rc;
    }
    if (best != leaves - 1) std::memcpy(t + 8 + 4 * best, t + 8 + 4 * (leaves - 1), 4);
    put_u32(t + 4, leaves - 1);
    tree_release_page(trunk);
    TreePage* p = nullptr;
    rc = take_page(f, leaf_no, true, &p);
    if (rc != VEXLOR_OK) return rc;
    put_u32(h1 + HDR_FREE_COUNT, n_free - 1);
    *out = p;
    return VEXLOR_OK;
  }
  // Grow the file, never using the lock-byte page.
  uint32_t n = f->n_pages + 1;
  if (n == tree_lock_page(f)) n++;
  if (n > PAGER_MAX_PGNO) return VEXLOR_FULL;
  TreePage* p = nullptr;
  uint32_t old = f->n_pages;
  f->n_pages = n;
  rc = take_page(f, n, false, &p);
  if (rc != VEXLOR_OK) {
    f->n_pages = old;
    return rc;
  }
  put_u32(h1 + HDR_PAGE_COUNT, n);
  *out = p;
  return VEXLOR_OK;
}

ResultCode tree_free_page(TreeFile* f, TreePage* p) {
  f->generation++;
  uint8_t* h1 = page1_data(f);
  uint32_t n = p->pgno;
  if (n < 2 || n > f->n_pages) return VEXLOR_CORRUPT_BKPT;
  ResultCode rc = pager_write(f->page1);
  if (rc != VEXLOR_OK) return rc;
  uint32_t n_free = get_u32(h1 + HDR_FREE_COUNT);
  p->initialized = 0;
  if (f->flags & TF_SECURE_DELETE) {
    rc = pager_write(p->ref);
    if (rc != VEXLOR_OK) return rc;
    std::memset(p->data, 0, f->page_size);
  }
  uint32_t trunk_no = get_u32(h1 + HDR_FIRST_TRUNK);
  if (trunk_no != 0) {
    if (trunk_no > f->n_pages) return VEXLOR_CORRUPT_BKPT;
    TreePage* trunk = nullptr;
    rc = tree_get_raw_page(f, trunk_no, &trunk, 0);
    if (rc != VEXLOR_OK) return rc;
    uint32_t leaves = get_u32(trunk->data + 4);
    if (leaves > f->usable_size / 4 - 2) {
      tree_release_page(trunk);
      return VEXLOR_CORRUPT_BKPT;
    }
    if (leaves < f->usable_size / 4 - 8) {
      rc = pager_write(trunk->ref);
      if (rc == VEXLOR_OK) {
        put_u32(trunk->data + 8 + 4 * leaves, n);
        put_u32(trunk->data + 4, leaves + 1);
        put_u32(h1 + HDR_FREE_COUNT, n_free + 1);
      }
      tree_release_page(trunk);
      return rc;
    }
    tree_release_page(trunk);
  }
  // The page becomes the new first trunk.
  rc = pager_write(p->ref);
  if (rc != VEXLOR_OK) return rc;
  put_u32(p->data, trunk_no);
  put_u32(p->data + 4, 0);
  put_u32(h1 + HDR_FIRST_TRUNK, n);
  put_u32(h1 + HDR_FREE_COUNT, n_free + 1);
  return VEXLOR_OK;
}

ResultCode tree_free_page_number(TreeFile* f, uint32_t n) {
  if (n < 2 || n > f->n_pages) return VEXLOR_CORRUPT_BKPT;
  TreePage* p = nullptr;
  ResultCode rc = tree_get_raw_page(f, n, &p, 0);
  if (rc != VEXLOR_OK) return rc;
  rc = tree_free_page(f, p);
  tree_release_page(p);
  return rc;
}
