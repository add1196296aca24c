// Fetching B-tree pages and decoding them: the page check that every page
// passes each time it is loaded, and the parsing of cells.
//
// Everything here reads untrusted bytes.  After tree_page_init succeeds
// the following hold, and the rest of the layer relies on them: the cell
// pointer array lies inside the usable area; every cell starts at or
// after the content start and ends within the usable area; every cell's
// varints end inside the cell; the freeblock chain is ascending, inside
// the content area and its free-space total does not exceed the page.
#include <cstring>

#include "btree/tree_internal.h"
#include "os/vfs.h"
#include "pager/pager.h"

namespace {

// Cell size with every read bounded by `end`; 0 when the cell runs past it.
uint32_t bounded_cell_size(const TreePage* p, const uint8_t* cell, const uint8_t* end) {
  const uint8_t* q = cell + p->child_size;
  if (q > end) return 0;
  uint64_t n = 0;
  // An interior table cell is just a child pointer and a varint key, so there is no payload to
  // measure.
  if (p->no_payload) {
    int k = varint_get_bounded(q, end, &n);
    if (k == 0) return 0;
    uint32_t size = uint32_t(q + k - cell);
    return size < 4 ? 4 : size;
  }
  int k = varint_get_bounded(q, end, &n);
  // Sizes above 0x7fffffff are refused, so on a checked page the narrowing to 32 bits in
  // tree_parse_cell loses nothing.
  if (k == 0 || n > 0x7fffffff) return 0;
  q += k;
  if (p->int_key) {
    uint64_t key = 0;
    k = varint_get_bounded(q, end, &key);
    if (k == 0) return 0;
    q += k;
  }
  uint32_t local = tree_local_size(p, n);
  // A payload that does not fit locally is followed by a 4-byte overflow page number, which must
  // also lie before `end`.
  uint64_t size = uint64_t(q - cell) + local + (local < n ? 4 : 0);
  // A cell takes at least 4 bytes so that its space can later hold a freeblock header (next and
  // size, 2 bytes each). An empty payload with a one-byte key makes 2 bytes and counts as 4.
  if (size < 4) size = 4;
  if (cell + size > end) return 0;
  return uint32_t(size);
}

}  // namespace

// Page numbers start at 1, hence the + 1 after dividing the byte offset by the page size.
uint32_t tree_lock_page(const TreeFile* f) { return os_pending_byte() / f->page_size + 1; }

TreePage* tree_page_of(PageRef* ref) { return static_cast<TreePage*>(page_extra(ref)); }

// Bytes of an n-byte payload kept in the cell. The spill is sized to fill whole overflow pages of
// u - 4 bytes if the rest still fits locally. With u = 4096, min 489 and max 1002, n = 5000 gives
// 489 + 4511 % 4092 = 908, leaving exactly 4092 for one overflow page; n = 2000 gives 2000, which
// is over 1002, so 489 stay.
uint32_t tree_local_size(const TreePage* p, uint64_t n) {
  if (n <= p->max_local) return uint32_t(n);
  uint32_t u = p->file->usable_size;
  uint32_t m = p->min_local;
  uint32_t k = uint32_t(m + (n - m) % (u - 4));
  return k <= p->max_local ? k : m;
}

// Sets the fields that depend on the page type. The switch compares the whole byte, so a type with
// stray bits is corrupt even if its leaf bit makes sense.
ResultCode tree_page_decode_type(TreePage* p, uint8_t type) {
  TreeFile* f = p->file;
  p->leaf = (type & PTF_LEAF) ? 1 : 0;
  p->child_size = p->leaf ? 0 : 4;
  p->int_key = 0;
  p->int_key_leaf = 0;
  p->no_payload = 0;
  switch (type) {
    case PAGE_TABLE_LEAF:
      p->int_key = 1;
      p->int_key_leaf = 1;
      p->max_local = f->max_leaf;
      p->min_local = f->min_leaf;
      break;
    case PAGE_TABLE_INTERIOR:
      p->int_key = 1;
      p->no_payload = 1;
      p->max_local = f->max_leaf;
      p->min_local = f->min_leaf;
      break;
    case PAGE_INDEX_LEAF:
    case PAGE_INDEX_INTERIOR:
      p->max_local = f->max_local;
      p->min_local = f->min_local;
      break;
    default:
      return VEXLOR_CORRUPT_BKPT;
  }
  // 127 is the largest payload size that a one-byte varint can hold.
  p->max_1byte = f->max_local < 127 ? f->max_local : 127;
  return VEXLOR_OK;
}

ResultCode tree_page_init(TreePage* p) {
  TreeFile* f = p->file;
  uint8_t* d = p->data;
  uint32_t hdr = p->header_offset;
  uint32_t usable = f->usable_size;
  ResultCode rc = tree_page_decode_type(p, d[hdr]);
  if (rc != VEXLOR_OK) return rc;
  p->n_overflow = 0;
  p->cell_offset = uint16_t(hdr + 8 + p->child_size);
  uint32_t n = get_u16(d + hdr + PH_CELL_COUNT);
  // A cell costs at least 4 bytes plus its 2-byte pointer, and the header 8. A 4096-byte page can
  // thus hold at most 4088 / 6 = 681 cells.
  if (n > (f->page_size - 8) / 6) return VEXLOR_CORRUPT_BKPT;
  p->n_cells = uint16_t(n);
  uint32_t first = p->cell_offset + 2 * n;
  uint32_t top = get_u16(d + hdr + PH_CONTENT_START);
  // The field has 16 bits, so 65536 is stored as 0. On a smaller page the result exceeds `usable`
  // and the next check rejects it.
  if (top == 0) top = 65536;
  if (top < first || top > usable) return VEXLOR_CORRUPT_BKPT;
  const uint8_t* end = d + usable;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t pc = get_u16(d + p->cell_offset + 2 * i);
    // The last 4 bytes are the latest place where a minimum-size cell can start.
    if (pc < top || pc > usable - 4) return VEXLOR_CORRUPT_BKPT;
    if (bounded_cell_size(p, d + pc, end) == 0) return VEXLOR_CORRUPT_BKPT;
  }
  int64_t free_bytes = int64_t(top - first) + d[hdr + PH_FRAGMENTS];
  uint32_t fb = get_u16(d + hdr + PH_FIRST_FREEBLOCK);
  while (fb != 0) {
    if (fb < first || fb > usable - 4) return VEXLOR_CORRUPT_BKPT;
    uint32_t next = get_u16(d + fb);
    uint32_t size = get_u16(d + fb + 2);
    if (size < 4 || fb + size > usable) return VEXLOR_CORRUPT_BKPT;
    // The next block must start at least 4 bytes past the end of this one: after a block at 3000
    // of size 20, no earlier than 3024. As offsets strictly grow, a looping chain cannot keep this
    // walk going.
    if (next != 0 && next <= fb + size + 3) return VEXLOR_CORRUPT_BKPT;
    free_bytes += size;
    fb = next;
  }
  if (free_bytes > int64_t(usable)) return VEXLOR_CORRUPT_BKPT;
  p->free_bytes = int32_t(free_bytes);
  p->initialized = 1;
  return VEXLOR_OK;
}

// Formats a page as empty. The caller must have bound `p` and made the page writable; old cell
// bytes stay in place unless secure delete is on.
void tree_page_zero(TreePage* p, uint8_t type) {
  TreeFile* f = p->file;
  uint8_t* d = p->data;
  uint32_t hdr = p->header_offset;
  if (f->flags & TF_SECURE_DELETE) std::memset(d + hdr, 0, f->usable_size - hdr);
  d[hdr] = type;
  std::memset(d + hdr + 1, 0, 4);  // first freeblock, cell count
  put_u16(d + hdr + PH_CONTENT_START, f->usable_size == 65536 ? 0 : f->usable_size);
  d[hdr + PH_FRAGMENTS] = 0;
  (void)tree_page_decode_type(p, type);
  if (!p->leaf) put_u32(d + hdr + PH_RIGHT_CHILD, 0);
  p->cell_offset = uint16_t(hdr + 8 + p->child_size);
  p->n_cells = 0;
  p->n_overflow = 0;
  p->free_bytes = int32_t(f->usable_size - p->cell_offset);
  p->initialized = 1;
}

namespace {

// Runs on every fetch, since the page's extra space may be new or last used for another page. Page
// 1 has the database header in front of its B-tree header.
void bind_page(TreeFile* f, PageRef* ref, TreePage* tp) {
  tp->file = f;
  tp->ref = ref;
  tp->data = static_cast<uint8_t*>(page_data(ref));
  tp->pgno = page_number(ref);
  tp->header_offset = tp->pgno == 1 ? DB_HEADER_SIZE : 0;
}

}  // namespace

// Fetches without decoding or an upper bound on `n`, so the caller must not rely on the decoded
// fields. On success the caller owns a reference.
ResultCode tree_get_raw_page(TreeFile* f, uint32_t n, TreePage** out, int pager_flags) {
  *out = nullptr;
  if (n == 0) return VEXLOR_CORRUPT_BKPT;
  PageRef* ref = nullptr;
  ResultCode rc = pager_get(f->pager, n, &ref, pager_flags);
  if (rc != VEXLOR_OK) return rc;
  TreePage* tp = tree_page_of(ref);
  bind_page(f, ref, tp);
  *out = tp;
  return VEXLOR_OK;
}

ResultCode tree_get_page(TreeFile* f, uint32_t n, TreePage** out, int pager_flags) {
  *out = nullptr;
  if (n == 0 || n > f->n_pages) return VEXLOR_CORRUPT_BKPT;
  TreePage* tp = nullptr;
  ResultCode rc = tree_get_raw_page(f, n, &tp, pager_flags);
  if (rc != VEXLOR_OK) return rc;
  // The flag lets a cached page skip the check; page_reinit clears it to force a new one.
  if (!tp->initialized) {
    rc = tree_page_init(tp);
    if (rc != VEXLOR_OK) {
      tp->initialized = 0;
      tree_release_page(tp);
      return rc;
    }
  }
  *out = tp;
  return VEXLOR_OK;
}

void tree_release_page(TreePage* p) {
  if (p != nullptr) pager_unref(p->ref);
}

// Reads varints without a bound, so the cell must come from a page that passed tree_page_init or
// be known to be well formed. For index cells the key field holds the payload size.
void tree_parse_cell(const TreePage* p, const uint8_t* cell, CellInfo* info) {
  const uint8_t* q = cell + p->child_size;
  uint64_t n = 0;
  if (p->no_payload) {
    int k = varint_get(q, &n);
    info->key = int64_t(n);
    info->payload = nullptr;
    info->n_payload = 0;
    info->n_local = 0;
    uint32_t size = uint32_t(q + k - cell);
    info->size = uint16_t(size < 4 ? 4 : size);
    return;
  }
  q += varint_get(q, &n);
  info->n_payload = uint32_t(n);
  if (p->int_key) {
    uint64_t key = 0;
    q += varint_get(q, &key);
    info->key = int64_t(key);
  } else {
    info->key = int64_t(n);
  }
  info->payload = const_cast<uint8_t*>(q);
  uint32_t local = tree_local_size(p, n);
  info->n_local = uint16_t(local);
  uint32_t size = uint32_t(q - cell) + local + (local < n ? 4 : 0);
  info->size = uint16_t(size < 4 ? 4 : size);
}

uint16_t tree_cell_size(const TreePage* p, const uint8_t* cell) {
  CellInfo info;
  tree_parse_cell(p, cell, &info);
  return info.size;
}
