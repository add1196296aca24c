// Rebalancing after an insert or delete.
//
// tree_balance walks from the cursor's page up to the root.  A page that
// holds overflow cells (cells that did not fit) or is underfull (more than
// two thirds of its usable space free) is rebalanced with its siblings:
//
//   balance_deeper   the root overflows: its content moves to a new child
//                    and the root becomes an interior page above it.
//   balance_quick    a table leaf that is its parent's right-most child
//                    overflows with one cell past its end (an append): the
//                    cell goes to a new right-most leaf.
//   balance_nonroot  up to three siblings and the dividers between them
//                    are pooled and redistributed over one to five pages
//                    (two siblings, left pages kept full, under the bulk
//                    hint at the right edge).
//
// balance_nonroot copies every sibling before rewriting anything, so the
// new pages can be rebuilt from scratch in any order.  The divider cells
// it inserts into the parent live in a buffer that must outlive the
// balance of the parent (they may stay there as overflow cells); the
// buffer of a level is freed after the next level up is balanced.
#include <cstring>

#include "btree/tree_internal.h"
#include "core/mem.h"
#include "pager/pager.h"

namespace {

uint32_t right_child(const TreePage* p) {
  return get_u32(p->data + p->header_offset + PH_RIGHT_CHILD);
}

void set_right_child(TreePage* p, uint32_t n) {
  put_u32(p->data + p->header_offset + PH_RIGHT_CHILD, n);
}

uint8_t page_type(const TreePage* p) { return p->data[p->header_offset]; }

ResultCode balance_deeper(TreePage* root, TreePage** out) {
  *out = nullptr;
  TreeFile* f = root->file;
  TreePage* child = nullptr;
  ResultCode rc = pager_write(root->ref);
  if (rc == VEXLOR_OK) rc = tree_allocate_page(f, root->pgno, &child);
  if (rc != VEXLOR_OK) return rc;
  uint32_t hdr = root->header_offset;
  uint32_t top = get_u16(root->data + hdr + PH_CONTENT_START);
  if (top == 0) top = 65536;
  uint32_t usable = f->usable_size;
  std::memcpy(child->data + top, root->data + top, usable - top);
  std::memcpy(child->data, root->data + hdr, root->cell_offset - hdr + 2u * root->n_cells);
  rc = tree_page_init(child);
  if (rc != VEXLOR_OK) {
    tree_release_page(child);
    return rc;
  }
  child->n_overflow = root->n_overflow;
  for (int i = 0; i < root->n_overflow; i++) {
    child->overflow_cells[i] = root->overflow_cells[i];
    child->overflow_index[i] = root->overflow_index[i];
  }
  tree_page_zero(root, uint8_t(page_type(child) & ~PTF_LEAF));
  set_right_child(root, child->pgno);
  *out = child;
  return VEXLOR_OK;
}

// The page's single overflow cell (after its last cell) goes to a new
// right-most leaf.  *buf gets the divider's storage.
ResultCode balance_quick(TreePage* parent, TreePage* page, uint8_t** buf) {
  *buf = nullptr;
  TreeFile* f = page->file;
  TreePage* fresh = nullptr;
  ResultCode rc = tree_allocate_page(f, page->pgno, &fresh);
  if (rc != VEXLOR_OK) return rc;
  uint8_t* cell = page->overflow_cells[0];
  uint16_t size = tree_cell_size(page, cell);
  rc = tree_assemble(fresh, PAGE_TABLE_LEAF, 1, &cell, &size);
  if (rc == VEXLOR_OK) {
    CellInfo last;
    tree_parse_cell(page, cell_at(page, page->n_cells - 1), &last);
    uint8_t* div = static_cast<uint8_t*>(mem_alloc(4 + VARINT_MAX));
    if (div == nullptr) {
      rc = VEXLOR_NO_MEMORY;
    } else {
      int n = 4 + varint_put(div + 4, uint64_t(last.key));
      *buf = div;
      rc = tree_insert_cell(parent, parent->n_cells, div, n, page->pgno);
      if (rc == VEXLOR_OK) set_right_child(parent, fresh->pgno);
    }
  }
  page->n_overflow = 0;
  tree_release_page(fresh);
  return rc;
}

struct NonrootState {
  TreePage* old_pages[3] = {};
  TreePage* new_pages[5] = {};
  int n_old = 0;
  int n_new = 0;
  ~NonrootState() {
    for (TreePage* p : old_pages) tree_release_page(p);
    for (TreePage* p : new_pages) tree_release_page(p);
  }
};

ResultCode balance_nonroot(TreePage* parent, int parent_idx, uint8_t** out_buf, bool parent_is_root,
                           bool bulk) {
  *out_buf = nullptr;
  TreeFile* f = parent->file;
  const uint32_t P = f->page_size;
  const uint32_t U = f->usable_size;
  // The parent holds at most one overflow cell (a delete that put a
  // larger predecessor into it), and only at the divider after the page
  // being balanced, so it is always among the dividers removed below.
  if (parent->n_overflow > 1 ||
      (parent->n_overflow == 1 && parent->overflow_index[0] != parent_idx)) {
    return VEXLOR_CORRUPT_BKPT;
  }
  const int ov_idx = parent->n_overflow == 1 ? parent->overflow_index[0] : -1;
  // Divider k of the parent counting the overflow cell at its index.
  auto divider = [&](int k) -> uint8_t* {
    if (k == ov_idx) return parent->overflow_cells[0];
    return cell_at(parent, ov_idx >= 0 && k > ov_idx ? k - 1 : k);
  };
  NonrootState st;
  int n = parent->n_cells + parent->n_overflow;
  int nx_div;
  bulk = bulk && parent_idx >= n;  // only at the right edge
  if (n < 2) {
    nx_div = 0;
    st.n_old = n + 1;
  } else if (bulk) {
    st.n_old = 2;
    nx_div = n - 1;
  } else {
    st.n_old = 3;
    nx_div = parent_idx == 0 ? 0 : (parent_idx >= n ? n - 2 : parent_idx - 1);
  }
  int n_old = st.n_old;
  // Load the siblings.
  ResultCode rc = VEXLOR_OK;
  for (int i = 0; i < n_old; i++) {
    int k = nx_div + i;
    uint32_t pg = k < n ? get_u32(divider(k)) : right_child(parent);
    // Page 1 is always a root, never a sibling.
    if (pg <= 1 || pg == parent->pgno) return VEXLOR_CORRUPT_BKPT;
    for (int j = 0; j < i; j++) {
      if (st.old_pages[j]->pgno == pg) return VEXLOR_CORRUPT_BKPT;
    }
    rc = tree_get_page(f, pg, &st.old_pages[i], 0);
    if (rc != VEXLOR_OK) return rc;
    rc = pager_write(st.old_pages[i]->ref);
    if (rc != VEXLOR_OK) return rc;
    if (page_type(st.old_pages[i]) != page_type(st.old_pages[0]) ||
        st.old_pages[i]->int_key != parent->int_key) {
      return VEXLOR_CORRUPT_BKPT;
    }
  }
  TreePage* first = st.old_pages[0];
  const uint8_t type = page_type(first);
  const bool leaf = first->leaf != 0;
  const bool leaf_data = first->int_key_leaf != 0;
  const uint32_t last_right = leaf ? 0 : right_child(st.old_pages[n_old - 1]);

  int max_cells = n_old;  // dividers
  for (int i = 0; i < n_old; i++) max_cells += st.old_pages[i]->n_cells + st.old_pages[i]->n_overflow;
  // One block: page copies, old dividers, new dividers, cell arrays.
  const uint32_t half = P / 2 + 16;
  size_t copies = size_t(n_old) * P;
  size_t olddiv = size_t(2) * half;
  size_t newdiv = size_t(4) * half;
  size_t arrays = size_t(max_cells) * (sizeof(uint8_t*) + sizeof(uint16_t));
  auto* block = static_cast<uint8_t*>(mem_alloc(int64_t(copies + olddiv + newdiv + arrays + 16)));
  if (block == nullptr) return VEXLOR_NO_MEMORY;
  *out_buf = block;
  uint8_t* olddiv_space = block + copies;
  uint8_t* newdiv_space = olddiv_space + olddiv;
  auto** cells = reinterpret_cast<uint8_t**>(newdiv_space + newdiv);
  auto* sizes = reinterpret_cast<uint16_t*>(cells + max_cells);

  // Gather the cells in order, with the dividers between siblings unless
  // the siblings are table leaves (whose dividers are only copies of keys).
  int nc = 0;
  for (int i = 0; i < n_old; i++) {
    TreePage* o = st.old_pages[i];
    uint8_t* copy = block + size_t(i) * P;
    std::memcpy(copy, o->data, P);
    int ov = 0;
    int in_page = 0;
    int total = o->n_cells + o->n_overflow;
    for (int logical = 0; logical < total; logical++) {
      uint8_t* c;
      if (ov < o->n_overflow && o->overflow_index[ov] == logical) {
        c = o->overflow_cells[ov++];
      } else {
        if (in_page >= o->n_cells) return VEXLOR_CORRUPT_BKPT;
        c = copy + (cell_at(o, in_page++) - o->data);
      }
      cells[nc] = c;
      sizes[nc] = tree_cell_size(o, c);
      nc++;
    }
    if (i < n_old - 1) {
      bool in_overflow = nx_div + i == ov_idx;
      uint8_t* div = divider(nx_div + i);
      uint16_t sz = tree_cell_size(parent, div);
      if ((!in_overflow && div + sz > parent->data + U) || sz > half - 8) {
        return VEXLOR_CORRUPT_BKPT;
      }
      if (!leaf_data) {
        uint8_t* space = olddiv_space + size_t(i) * half;
        std::memcpy(space, div, sz);
        std::memset(space + sz, 0, 4);
        if (leaf) {
          cells[nc] = space + 4;
          sizes[nc] = uint16_t(sz - 4 < 4 ? 4 : sz - 4);
        } else {
          put_u32(space, right_child(o));
          cells[nc] = space;
          sizes[nc] = sz;
        }
        nc++;
      }
    }
  }
  // Remove the dividers between the siblings (all copied above).
  for (int i = 0; i < n_old - 1; i++) {
    if (nx_div + i == ov_idx) continue;
    rc = tree_drop_cell(parent, nx_div, tree_cell_size(parent, cell_at(parent, nx_div)));
    if (rc != VEXLOR_OK) return rc;
  }
  parent->n_overflow = 0;
  if (nc == 0 && !parent_is_root) return VEXLOR_CORRUPT_BKPT;

  // Pack left to right.
  const int space = int(U) - 12 + (leaf ? 4 : 0);
  int cnt[5];
  int szp[5];
  int k = 0;
  int s = 0;
  for (int i = 0; i < nc;) {
    int need = sizes[i] + 2;
    if (s + need > space) {
      if (k >= 4) return VEXLOR_CORRUPT_BKPT;
      cnt[k] = i;
      szp[k] = s;
      k++;
      s = 0;
      if (!leaf_data) i++;  // cell i becomes the divider
      continue;
    }
    s += need;
    i++;
  }
  cnt[k] = nc;
  szp[k] = s;
  const int n_new = k + 1;
  // Even out from the right: move cells right while the right page is
  // empty or stays no fuller than the left.
  for (int i = n_new - 1; i > 0; i--) {
    int sr = szp[i];
    int sl = szp[i - 1];
    int left_start = i > 1 ? cnt[i - 2] + (leaf_data ? 0 : 1) : 0;
    int r = cnt[i - 1] - 1;
    int d = leaf_data ? r : r + 1;
    while (r > left_start) {
      if (sr != 0 && (bulk || sr + sizes[d] + 2 > sl - (sizes[r] + 2))) break;
      sr += sizes[d] + 2;
      sl -= sizes[r] + 2;
      cnt[i - 1] = r;
      r--;
      d--;
    }
    szp[i] = sr;
    szp[i - 1] = sl;
    if (sr == 0) return VEXLOR_CORRUPT_BKPT;
  }

  // Reuse the old siblings, then allocate.
  for (int i = 0; i < n_new; i++) {
    if (i < n_old) {
      st.new_pages[i] = st.old_pages[i];
      st.old_pages[i] = nullptr;
    } else {
      rc = tree_allocate_page(f, bulk ? 1 : st.new_pages[i - 1]->pgno, &st.new_pages[i]);
      if (rc != VEXLOR_OK) return rc;
    }
  }
  st.n_new = n_new;
  // Ascending page numbers, so that a scan reads the file forwards.
  for (int i = 1; i < n_new; i++) {
    for (int j = i; j > 0 && st.new_pages[j]->pgno < st.new_pages[j - 1]->pgno; j--) {
      TreePage* t = st.new_pages[j];
      st.new_pages[j] = st.new_pages[j - 1];
      st.new_pages[j - 1] = t;
    }
  }

  // The parent's reference to the last old sibling now names the last new page.
  uint32_t last_pg = st.new_pages[n_new - 1]->pgno;
  if (nx_div >= parent->n_cells) {
    set_right_child(parent, last_pg);
  } else {
    put_u32(cell_at(parent, nx_div), last_pg);
  }

  // Fill the new pages and insert one divider per boundary.
  uint8_t* div_at = newdiv_space;
  for (int i = 0; i < n_new; i++) {
    TreePage* np = st.new_pages[i];
    int start = i == 0 ? 0 : cnt[i - 1] + (leaf_data ? 0 : 1);
    int end = cnt[i];
    rc = tree_assemble(np, type, end - start, cells + start, sizes + start);
    if (rc != VEXLOR_OK) return rc;
    if (!leaf) set_right_child(np, i == n_new - 1 ? last_right : get_u32(cells[end]));
    if (i == n_new - 1) break;
    int dsz;
    if (leaf_data) {
      CellInfo info;
      tree_parse_cell(np, cells[end - 1], &info);
      dsz = 4 + varint_put(div_at + 4, uint64_t(info.key));
    } else if (leaf) {
      std::memcpy(div_at + 4, cells[end], sizes[end]);
      dsz = sizes[end] + 4;
    } else {
      std::memcpy(div_at, cells[end], sizes[end]);
      dsz = sizes[end];
    }
    rc = tree_insert_cell(parent, nx_div + i, div_at, dsz, np->pgno);
    if (rc != VEXLOR_OK) return rc;
    div_at += (dsz + 7) & ~7;
  }

  if (parent_is_root && parent->n_cells == 0 && parent->n_overflow == 0 && n_new == 1 &&
      st.new_pages[0]->free_bytes >= int(parent->header_offset)) {
    // The root takes over its only child's content: the tree gets shallower.
    TreePage* child = st.new_pages[0];
    rc = tree_assemble(parent, type, nc, cells, sizes);
    if (rc != VEXLOR_OK) return rc;
    if (!leaf) set_right_child(parent, last_right);
    rc = tree_free_page(f, child);
    if (rc != VEXLOR_OK) return rc;
  }
  for (int i = n_new; i < n_old; i++) {
    rc = tree_free_page(f, st.old_pages[i]);
    if (rc != VEXLOR_OK) return rc;
  }
  return VEXLOR_OK;
}

}  // namespace

ResultCode tree_balance(TreeCursor* cur) {
  TreeFile* f = cur->file;
  uint8_t* free_later = nullptr;
  ResultCode rc = VEXLOR_OK;
  for (;;) {
    int d = cur->depth;
    TreePage* p = cur->pages[d];
    if (d == 0) {
      if (p->n_overflow == 0) break;
      if (cur->depth + 1 >= MAX_DEPTH) {
        rc = VEXLOR_CORRUPT_BKPT;
        break;
      }
      TreePage* child = nullptr;
      rc = balance_deeper(p, &child);
      if (rc != VEXLOR_OK) break;
      cur->depth = 1;
      cur->pages[1] = child;
      cur->idx[1] = cur->idx[0];
      cur->idx[0] = 0;
      continue;
    }
    if (p->n_overflow == 0 && p->free_bytes <= int(f->usable_size * 2 / 3)) break;
    TreePage* parent = cur->pages[d - 1];
    rc = pager_write(parent->ref);
    if (rc != VEXLOR_OK) break;
    uint8_t* buf = nullptr;
    if (p->int_key_leaf && p->n_overflow == 1 && p->overflow_index[0] == p->n_cells &&
        p->n_cells > 0 && parent->pgno != 1 && cur->idx[d - 1] == parent->n_cells) {
      rc = balance_quick(parent, p, &buf);
    } else {
      rc = balance_nonroot(parent, cur->idx[d - 1], &buf, d - 1 == 0, (cur->flags & CURF_BULK) != 0);
    }
    p->n_overflow = 0;
    tree_release_page(p);
    cur->depth--;
    cur->flags &= uint8_t(~CURF_VALID_INFO);
    mem_free(free_later);
    free_later = buf;
    if (rc != VEXLOR_OK) break;
  }
  mem_free(free_later);
  return rc;
}
