// Payloads that spill out of their cell: reading them across overflow
// pages, freeing the chain, and building a new cell with its chain.
//
// Overflow page layout (written here): 4 next overflow page (0 on the
// last), then up to U - 4 payload bytes.  A chain holds exactly the bytes
// of the payload beyond the cell's local part, in order; its length is
// therefore known from the payload size, and a chain whose last page does
// not end with 0 (a loop, or a chain that runs on) is corrupt.
#include <cstring>

#include "btree/tree_internal.h"
#include "core/mem.h"
#include "pager/pager.h"

namespace {

uint32_t chain_length(const TreeFile* f, const CellInfo* info) {
  uint32_t rest = info->n_payload - info->n_local;
  uint32_t per = f->usable_size - 4;
  return (rest + per - 1) / per;
}

}  // namespace

ResultCode tree_read_payload(TreeFile* f, const CellInfo* info, uint32_t offset, uint32_t amount,
                             uint8_t* buf, OverflowCache* cache) {
  if (uint64_t(offset) + amount > info->n_payload) return VEXLOR_CORRUPT_BKPT;
  if (offset < info->n_local) {
    uint32_t a = info->n_local - offset < amount ? info->n_local - offset : amount;
    std::memcpy(buf, info->payload + offset, a);
    buf += a;
    offset += a;
    amount -= a;
  }
  if (amount == 0) return VEXLOR_OK;
  uint32_t per = f->usable_size - 4;
  uint32_t total_pages = chain_length(f, info);
  uint32_t pgno = cell_overflow_pgno(info);
  if (cache != nullptr) {
    if (cache->first != pgno || cache->generation != f->generation) {
      cache->known = 0;
      cache->first = pgno;
      cache->generation = f->generation;
    }
    if (cache->size < total_pages) {
      uint32_t want = total_pages * 2;
      auto* grown = static_cast<uint32_t*>(mem_realloc(cache->pages, int64_t(want) * 4));
      if (grown == nullptr) {
        cache = nullptr;  // read without remembering
      } else {
        cache->pages = grown;
        cache->size = want;
      }
    }
  }
  uint32_t index = 0;  // position of pgno in the chain
  if (cache != nullptr) {
    if (cache->known == 0) {
      cache->pages[0] = pgno;
      cache->known = 1;
    }
    // Jump to the last known page at or before the one holding `offset`.
    uint32_t want = (offset - info->n_local) / per;
    index = want < cache->known ? want : cache->known - 1;
    pgno = cache->pages[index];
  }
  uint32_t pos = info->n_local + index * per;  // payload offset of page `index`'s data
  while (amount > 0) {
    if (pgno < 2 || pgno > f->n_pages || index >= total_pages) return VEXLOR_CORRUPT_BKPT;
    PageRef* ref = nullptr;
    ResultCode rc = pager_get(f->pager, pgno, &ref, PAGER_GET_READONLY);
    if (rc != VEXLOR_OK) return rc;
    const uint8_t* d = static_cast<const uint8_t*>(page_data(ref));
    uint32_t next = get_u32(d);
    if (offset < pos + per) {
      uint32_t from = offset - pos;
      uint32_t a = per - from < amount ? per - from : amount;
      std::memcpy(buf, d + 4 + from, a);
      buf += a;
      offset += a;
      amount -= a;
    }
    pager_unref(ref);
    index++;
    if (index == total_pages && next != 0) return VEXLOR_CORRUPT_BKPT;
    if (cache != nullptr && index == cache->known && index < total_pages) {
      cache->pages[index] = next;
      cache->known++;
    }
    pos += per;
    pgno = next;
  }
  return VEXLOR_OK;
}

ResultCode tree_write_payload(TreeFile* f, TreePage* page, const CellInfo* info, uint32_t offset,
                              uint32_t amount, const uint8_t* buf) {
  if (uint64_t(offset) + amount > info->n_payload) return VEXLOR_CORRUPT_BKPT;
  if (offset < info->n_local) {
    ResultCode rc = pager_write(page->ref);
    if (rc != VEXLOR_OK) return rc;
    uint32_t a = info->n_local - offset < amount ? info->n_local - offset : amount;
    std::memcpy(info->payload + offset, buf, a);
    buf += a;
    offset += a;
    amount -= a;
  }
  uint32_t per = f->usable_size - 4;
  uint32_t total_pages = chain_length(f, info);
  uint32_t pgno = amount > 0 ? cell_overflow_pgno(info) : 0;
  uint32_t pos = info->n_local;
  for (uint32_t index = 0; amount > 0; index++) {
    if (pgno < 2 || pgno > f->n_pages || index >= total_pages) return VEXLOR_CORRUPT_BKPT;
    PageRef* ref = nullptr;
    ResultCode rc = pager_get(f->pager, pgno, &ref, 0);
    if (rc != VEXLOR_OK) return rc;
    uint8_t* d = static_cast<uint8_t*>(page_data(ref));
    uint32_t next = get_u32(d);
    if (offset < pos + per) {
      rc = pager_write(ref);
      if (rc != VEXLOR_OK) {
        pager_unref(ref);
        return rc;
      }
      uint32_t from = offset - pos;
      uint32_t a = per - from < amount ? per - from : amount;
      std::memcpy(d + 4 + from, buf, a);
      buf += a;
      offset += a;
      amount -= a;
    }
    pager_unref(ref);
    pos += per;
    pgno = next;
  }
  return VEXLOR_OK;
}

ResultCode tree_free_overflow(TreeFile* f, const CellInfo* info) {
  if (info->n_local >= info->n_payload) return VEXLOR_OK;
  uint32_t pgno = cell_overflow_pgno(info);
  uint32_t count = chain_length(f, info);
  while (count-- > 0) {
    if (pgno < 2 || pgno > f->n_pages) return VEXLOR_CORRUPT_BKPT;
    TreePage* p = nullptr;
    ResultCode rc = tree_get_raw_page(f, pgno, &p, 0);
    if (rc != VEXLOR_OK) return rc;
    uint32_t next = get_u32(p->data);
    // A page someone else still holds is shared between two chains.
    if (p->ref->refs > 1 || (count == 0 && next != 0)) {
      tree_release_page(p);
      return VEXLOR_CORRUPT_BKPT;
    }
    rc = tree_free_page(f, p);
    tree_release_page(p);
    if (rc != VEXLOR_OK) return rc;
    pgno = next;
  }
  return VEXLOR_OK;
}

ResultCode tree_build_cell(TreePage* p, const void* key, int64_t nkey, int64_t intkey,
                           const void* data, int ndata, int nzero, uint8_t* cell, int* size) {
  *size = 0;
  TreeFile* f = p->file;
  uint8_t* q = cell + p->child_size;
  const uint8_t* src;
  uint64_t n_src;
  uint64_t n_payload;
  if (p->int_key) {
    n_payload = uint64_t(ndata) + uint64_t(nzero < 0 ? 0 : nzero);
    q += varint_put(q, n_payload);
    q += varint_put(q, uint64_t(intkey));
    src = static_cast<const uint8_t*>(data);
    n_src = uint64_t(ndata);
  } else {
    if (key == nullptr || nkey < 0 || nkey > 0x7fffffff) return VEXLOR_CORRUPT_BKPT;
    n_payload = uint64_t(nkey);
    q += varint_put(q, n_payload);
    src = static_cast<const uint8_t*>(key);
    n_src = n_payload;
  }
  if (n_payload > 0x7fffffff) return VEXLOR_TOO_BIG;
  uint32_t local = tree_local_size(p, n_payload);
  // Fills `n` payload bytes at `to` from payload position `pos`.
  auto fill = [&](uint8_t* to, uint64_t pos, uint32_t n) {
    uint32_t copy = pos < n_src ? uint32_t(n_src - pos < n ? n_src - pos : n) : 0;
    if (copy > 0) std::memcpy(to, src + pos, copy);
    if (copy < n) std::memset(to + copy, 0, n - copy);
  };
  fill(q, 0, local);
  uint32_t cell_size = uint32_t(q - cell) + local;
  if (local < n_payload) {
    uint8_t* link = q + local;  // where the next page number goes
    cell_size += 4;
    uint64_t pos = local;
    uint32_t per = f->usable_size - 4;
    uint32_t prev = 0;
    TreePage* prev_page = nullptr;
    while (pos < n_payload) {
      TreePage* ov = nullptr;
      ResultCode rc = tree_allocate_page(f, prev, &ov);
      if (rc != VEXLOR_OK) {
        tree_release_page(prev_page);
        put_u32(link, 0);
        return rc;
      }
      put_u32(link, ov->pgno);
      tree_release_page(prev_page);
      uint32_t n = n_payload - pos < per ? uint32_t(n_payload - pos) : per;
      put_u32(ov->data, 0);
      fill(ov->data + 4, pos, n);
      pos += n;
      link = ov->data;
      prev = ov->pgno;
      prev_page = ov;
    }
    tree_release_page(prev_page);
  }
  if (cell_size < 4) {
    std::memset(cell + cell_size, 0, 4 - cell_size);
    cell_size = 4;
  }
  *size = int(cell_size);
  return VEXLOR_OK;
}
