// Positioning a cursor by key: binary search down the tree.
#include <cstring>

#include "btree/tree_internal.h"
#include "core/mem.h"
#include "vm/key_desc.h"
#include "vm/record.h"
#include "vm/value.h"

namespace {

// Compares the index cell's record with the key, reading it whole when
// it does not lie in the page.  *c gets the result.
ResultCode compare_index_cell(TreeCursor* cur, TreePage* p, const uint8_t* cell,
                              RecordCompareFn cmp, UnpackedKey* key, int* c) {
  CellInfo info;
  tree_parse_cell(p, cell, &info);
  if (info.n_local == info.n_payload) {
    *c = cmp(int(info.n_payload), info.payload, key, false);
  } else {
    void* buf = mem_alloc(int64_t(info.n_payload) + 1);
    if (buf == nullptr) return VEXLOR_NO_MEMORY;
    ResultCode rc = tree_read_payload(cur->file, &info, 0, info.n_payload, static_cast<uint8_t*>(buf));
    if (rc != VEXLOR_OK) {
      mem_free(buf);
      return rc;
    }
    *c = cmp(int(info.n_payload), buf, key, false);
    mem_free(buf);
  }
  if (key->error_code != 0) {
    ResultCode rc = key->error_code == VEXLOR_NO_MEMORY ? VEXLOR_NO_MEMORY : VEXLOR_CORRUPT_BKPT;
    key->error_code = 0;
    return rc;
  }
  return VEXLOR_OK;
}

int64_t table_cell_key(const TreePage* p, const uint8_t* cell) {
  const uint8_t* q = cell + p->child_size;
  uint64_t v = 0;
  if (p->int_key_leaf) q += varint_get(q, &v);
  varint_get(q, &v);
  return int64_t(v);
}

}  // namespace

ResultCode tree_move_to(TreeCursor* cur, UnpackedKey* key, int64_t intkey, bool bias_right,
                        int* result) {
  *result = -1;
  if (cur->state == CURSOR_FAULT) return ResultCode(cur->skip_next);
  bool table = cur->key_desc == nullptr;
  // Table fast paths: already there, or appending after the last entry.
  if (table && cur->state == CURSOR_VALID && cur->depth >= 0 &&
      cur->pages[cur->depth]->leaf) {
    cursor_get_info(cur);
    if (cur->info.key == intkey) {
      *result = 0;
      return VEXLOR_OK;
    }
    if ((cur->flags & CURF_AT_LAST) && cur->info.key < intkey) {
      *result = -1;
      return VEXLOR_OK;
    }
  }
  RecordCompareFn cmp = table ? nullptr : record_choose_compare(key);
  ResultCode rc = cursor_move_to_root(cur);
  if (rc != VEXLOR_OK) return rc;
  if (cur->state != CURSOR_VALID) {
    *result = -1;
    return VEXLOR_OK;
  }
  for (;;) {
    TreePage* p = cur->pages[cur->depth];
    int low = 0;
    int high = p->n_cells - 1;
    int probe = bias_right ? high : high / 2;
    int c = 0;
    for (;;) {
      uint8_t* cell = cell_at(p, probe);
      if (table) {
        int64_t k = table_cell_key(p, cell);
        c = k < intkey ? -1 : (k > intkey ? 1 : 0);
      } else {
        rc = compare_index_cell(cur, p, cell, cmp, key, &c);
        if (rc != VEXLOR_OK) return rc;
      }
      if (c == 0) {
        cur->idx[cur->depth] = uint16_t(probe);
        cur->flags &= uint8_t(~CURF_VALID_INFO);
        if (table && !p->leaf) {
          // Equal to an interior divider: the entry is in its left subtree.
          low = probe;
          break;
        }
        *result = 0;
        return VEXLOR_OK;
      }
      if (c < 0) {
        low = probe + 1;
      } else {
        high = probe - 1;
      }
      if (low > high) break;
      probe = (low + high) / 2;
    }
    if (p->leaf) {
      cur->idx[cur->depth] = uint16_t(probe);
      cur->flags &= uint8_t(~CURF_VALID_INFO);
      *result = c < 0 ? -1 : 1;
      // Past every entry: the insert that usually follows appends there,
      // and the search for the next larger key needs no descent.
      if (c < 0 && cursor_on_last_entry(cur)) cur->flags |= CURF_AT_LAST;
      return VEXLOR_OK;
    }
    cur->idx[cur->depth] = uint16_t(low);
    uint32_t child = low >= p->n_cells ? get_u32(p->data + p->header_offset + PH_RIGHT_CHILD)
                                       : get_u32(cell_at(p, low));
    rc = cursor_move_to_child(cur, child);
    if (rc != VEXLOR_OK) return rc;
  }
}

namespace {

// Keys of up to this many fields are unpacked on the stack.
constexpr int kStackFields = 8;

}  // namespace

ResultCode cursor_seek_record(TreeCursor* cur, const void* key, int64_t nkey, int* result) {
  *result = 0;
  if (cur->key_desc == nullptr) return tree_move_to(cur, nullptr, nkey, false, result);
  KeyDesc* kd = cur->key_desc;
  int capacity = kd->key_fields + kd->extra_fields + 1;
  VmValue stack_values[kStackFields];
  VmValue* values = stack_values;
  if (capacity > kStackFields) {
    values = static_cast<VmValue*>(mem_alloc(int64_t(sizeof(VmValue)) * capacity));
    if (values == nullptr) return VEXLOR_NO_MEMORY;
  }
  for (int i = 0; i < capacity; i++) value_init(&values[i], kd->conn);
  UnpackedKey uk;
  std::memset(&uk, 0, sizeof uk);
  uk.values = values;
  record_unpack(kd, int(nkey), key, &uk, capacity);
  ResultCode rc = VEXLOR_OK;
  bool placed = false;
  // Keys arriving in order (an index built from sorted entries, rows
  // added in key order) belong after the last entry, where the cursor was
  // left by the previous insert: one comparison instead of a descent.
  if (cursor_on_last_entry(cur)) {
    TreePage* leaf = cur->pages[cur->depth];
    int c = 0;
    RecordCompareFn cmp = record_choose_compare(&uk);
    rc = compare_index_cell(cur, leaf, cell_at(leaf, cur->idx[cur->depth]), cmp, &uk, &c);
    if (rc == VEXLOR_OK && c <= 0) {
      *result = c < 0 ? -1 : 0;
      placed = true;
    }
  }
  if (rc == VEXLOR_OK && !placed) rc = tree_move_to(cur, &uk, 0, false, result);
  for (int i = 0; i < capacity; i++) value_clear(&values[i]);
  if (values != stack_values) mem_free(values);
  return rc;
}
