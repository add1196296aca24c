// Editing one B-tree page: allocating and freeing space for cells,
// defragmentation, inserting and dropping cells, and rebuilding a page
// from a list of cells.  The page layout is in format.h; the caller has
// made the page writable (pager_write) before any of these.
//
// Free space of a page = (content start - end of the pointer array) +
// freeblock sizes + fragmented bytes; TreePage::free_bytes keeps it.
#include <cstring>

#include "btree/tree_internal.h"
#include "pager/pager.h"

namespace {

uint32_t content_start(const TreePage* p) {
  uint32_t top = get_u16(p->data + p->header_offset + PH_CONTENT_START);
  return top == 0 ? 65536 : top;
}

void set_content_start(TreePage* p, uint32_t top) {
  put_u16(p->data + p->header_offset + PH_CONTENT_START, top == 65536 ? 0 : top);
}

// First-fit search of the freeblock chain for n bytes.  *offset 0 when
// nothing fits.
ResultCode take_from_freeblocks(TreePage* p, uint32_t n, uint32_t* offset) {
  *offset = 0;
  uint8_t* d = p->data;
  uint32_t hdr = p->header_offset;
  uint32_t usable = p->file->usable_size;
  uint32_t prev = hdr + PH_FIRST_FREEBLOCK;  // where the link to `fb` is stored
  uint32_t fb = get_u16(d + prev);
  while (fb != 0) {
    if (fb > usable - 4) return VEXLOR_CORRUPT_BKPT;
    uint32_t size = get_u16(d + fb + 2);
    if (fb + size > usable) return VEXLOR_CORRUPT_BKPT;
    if (size >= n) {
      uint32_t left = size - n;
      if (left < 4) {
        if (d[hdr + PH_FRAGMENTS] >= MAX_FRAGMENTS) return VEXLOR_OK;  // defragment instead
        put_u16(d + prev, get_u16(d + fb));
        d[hdr + PH_FRAGMENTS] = uint8_t(d[hdr + PH_FRAGMENTS] + left);
        *offset = fb;
      } else {
        put_u16(d + fb + 2, left);
        *offset = fb + left;
      }
      return VEXLOR_OK;
    }
    prev = fb;
    uint32_t next = get_u16(d + fb);
    if (next != 0 && next <= fb + size) return VEXLOR_CORRUPT_BKPT;
    fb = next;
  }
  return VEXLOR_OK;
}

// Space for a cell of n bytes (n >= 4) plus its pointer; the page has at
// least n + 2 free bytes.
ResultCode allocate_space(TreePage* p, uint32_t n, uint32_t* offset) {
  *offset = 0;
  uint8_t* d = p->data;
  uint32_t gap = p->cell_offset + 2u * p->n_cells;
  uint32_t top = content_start(p);
  if (top < gap) return VEXLOR_CORRUPT_BKPT;
  if (gap + 2 <= top && get_u16(d + p->header_offset + PH_FIRST_FREEBLOCK) != 0) {
    uint32_t pc = 0;
    ResultCode rc = take_from_freeblocks(p, n, &pc);
    if (rc != VEXLOR_OK) return rc;
    if (pc != 0) {
      *offset = pc;
      return VEXLOR_OK;
    }
  }
  if (gap + 2 + n > top) {
    ResultCode rc = tree_defragment(p);
    if (rc != VEXLOR_OK) return rc;
    top = content_start(p);
    if (gap + 2 + n > top) return VEXLOR_CORRUPT_BKPT;
  }
  top -= n;
  set_content_start(p, top);
  *offset = top;
  return VEXLOR_OK;
}

// Returns [start, start+size) to the page's free space.
ResultCode free_space(TreePage* p, uint32_t start, uint32_t size) {
  uint8_t* d = p->data;
  uint32_t hdr = p->header_offset;
  uint32_t usable = p->file->usable_size;
  if (p->file->flags & TF_SECURE_DELETE) std::memset(d + start, 0, size);
  uint32_t end = start + size;
  if (end > usable) return VEXLOR_CORRUPT_BKPT;
  // Find the freeblocks before and after the region.
  uint32_t prev_link = hdr + PH_FIRST_FREEBLOCK;
  uint32_t prev = 0;
  uint32_t next = get_u16(d + prev_link);
  while (next != 0 && next < start) {
    if (next <= prev) return VEXLOR_CORRUPT_BKPT;
    prev = next;
    prev_link = next;
    next = get_u16(d + next);
  }
  if (next > usable - 4) return VEXLOR_CORRUPT_BKPT;
  uint32_t frag = 0;
  if (next != 0 && next < end) return VEXLOR_CORRUPT_BKPT;
  // Merge with the following freeblock when at most 3 bytes apart.
  if (next != 0 && next <= end + 3) {
    frag += next - end;
    end = next + get_u16(d + next + 2);
    if (end > usable) return VEXLOR_CORRUPT_BKPT;
    next = get_u16(d + next);
  }
  // ... and with the preceding one.
  if (prev != 0) {
    uint32_t prev_end = prev + get_u16(d + prev + 2);
    if (prev_end > start) return VEXLOR_CORRUPT_BKPT;
    if (prev_end + 3 >= start) {
      frag += start - prev_end;
      start = prev;
      // Unlink prev: its predecessor's link must be found again.
      prev_link = hdr + PH_FIRST_FREEBLOCK;
      while (get_u16(d + prev_link) != prev) prev_link = get_u16(d + prev_link);
    }
  }
  if (frag > d[hdr + PH_FRAGMENTS]) return VEXLOR_CORRUPT_BKPT;
  d[hdr + PH_FRAGMENTS] = uint8_t(d[hdr + PH_FRAGMENTS] - frag);
  uint32_t top = content_start(p);
  if (start < top) return VEXLOR_CORRUPT_BKPT;
  if (start == top) {
    // The block begins the content area: move the content start instead.
    put_u16(d + prev_link, next);
    set_content_start(p, end);
  } else {
    put_u16(d + prev_link, start);
    put_u16(d + start, next);
    put_u16(d + start + 2, end - start);
  }
  return VEXLOR_OK;
}

}  // namespace

ResultCode tree_defragment(TreePage* p) {
  uint8_t* d = p->data;
  uint32_t hdr = p->header_offset;
  uint32_t usable = p->file->usable_size;
  uint8_t* tmp = p->file->defrag;
  uint32_t first = p->cell_offset + 2u * p->n_cells;
  std::memcpy(tmp, d, usable);
  uint32_t top = usable;
  for (int i = 0; i < p->n_cells; i++) {
    uint8_t* ptr = d + p->cell_offset + 2 * i;
    uint32_t pc = get_u16(ptr);
    if (pc < first || pc > usable - 4) return VEXLOR_CORRUPT_BKPT;
    uint32_t size = tree_cell_size(p, tmp + pc);
    if (pc + size > usable || top < first + size) return VEXLOR_CORRUPT_BKPT;
    top -= size;
    if (top != pc) std::memmove(d + top, tmp + pc, size);
    put_u16(ptr, top);
  }
  put_u16(d + hdr + PH_FIRST_FREEBLOCK, 0);
  d[hdr + PH_FRAGMENTS] = 0;
  set_content_start(p, top);
  std::memset(d + first, 0, top - first);
  if (int32_t(top - first) != p->free_bytes) return VEXLOR_CORRUPT_BKPT;
  return VEXLOR_OK;
}

ResultCode tree_insert_cell(TreePage* p, int i, uint8_t* cell, int size, uint32_t child) {
  if (p->n_overflow > 0 || size + 2 > p->free_bytes) {
    if (p->n_overflow >= MAX_OVERFLOW_CELLS) return VEXLOR_CORRUPT_BKPT;
    if (child != 0) put_u32(cell, child);
    p->overflow_cells[p->n_overflow] = cell;
    p->overflow_index[p->n_overflow] = uint16_t(i);
    p->n_overflow++;
    return VEXLOR_OK;
  }
  uint32_t pc = 0;
  ResultCode rc = allocate_space(p, uint32_t(size), &pc);
  if (rc != VEXLOR_OK) return rc;
  uint8_t* d = p->data;
  std::memcpy(d + pc, cell, size_t(size));
  if (child != 0) put_u32(d + pc, child);
  uint8_t* ptrs = d + p->cell_offset;
  std::memmove(ptrs + 2 * (i + 1), ptrs + 2 * i, size_t(2 * (p->n_cells - i)));
  put_u16(ptrs + 2 * i, pc);
  p->n_cells++;
  put_u16(d + p->header_offset + PH_CELL_COUNT, p->n_cells);
  p->free_bytes -= size + 2;
  return VEXLOR_OK;
}

ResultCode tree_drop_cell(TreePage* p, int i, int size) {
  uint8_t* d = p->data;
  uint32_t hdr = p->header_offset;
  uint32_t usable = p->file->usable_size;
  uint8_t* ptr = d + p->cell_offset + 2 * i;
  uint32_t pc = get_u16(ptr);
  if (pc < content_start(p) || pc + uint32_t(size) > usable) return VEXLOR_CORRUPT_BKPT;
  ResultCode rc = free_space(p, pc, uint32_t(size));
  if (rc != VEXLOR_OK) return rc;
  p->n_cells--;
  if (p->n_cells == 0) {
    std::memset(d + hdr + 1, 0, 4);
    d[hdr + PH_FRAGMENTS] = 0;
    set_content_start(p, usable);
    p->free_bytes = int32_t(usable - p->cell_offset);
    return VEXLOR_OK;
  }
  std::memmove(ptr, ptr + 2, size_t(2 * (p->n_cells - i)));
  put_u16(d + hdr + PH_CELL_COUNT, p->n_cells);
  p->free_bytes += size + 2;
  return VEXLOR_OK;
}

ResultCode tree_assemble(TreePage* p, uint8_t type, int n, uint8_t* const* cells,
                         const uint16_t* sizes) {
  tree_page_zero(p, type);
  uint8_t* d = p->data;
  uint32_t top = p->file->usable_size;
  uint32_t ptr = p->cell_offset;
  for (int i = 0; i < n; i++) {
    uint32_t size = sizes[i];
    if (top < ptr + 2 + size) return VEXLOR_CORRUPT_BKPT;
    top -= size;
    std::memcpy(d + top, cells[i], size);
    put_u16(d + ptr, top);
    ptr += 2;
  }
  p->n_cells = uint16_t(n);
  put_u16(d + p->header_offset + PH_CELL_COUNT, uint32_t(n));
  set_content_start(p, top);
  p->free_bytes = int32_t(top - ptr);
  return VEXLOR_OK;
}
