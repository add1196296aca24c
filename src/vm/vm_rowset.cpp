// Row-id sets: an append list of 64-bit integers with a still-sorted
// flag, read back in ascending order without duplicates, and a merged
// sorted array of the finished batches for membership tests.
#include <algorithm>
#include <cstring>

#include "core/mem.h"
#include "vm/value.h"
#include "vm/vm_cursor.h"

// Gathers 64-bit integers in a register cell and serves them in two ways, both fed by the same
// pending list. vm_rowset_add appends to that list, and the first vm_rowset_next sorts it once
// before values are handed out one per call. vm_rowset_test works in batches: a new batch number
// folds the pending list into the tested array, and only that array is searched. The set is
// created by the first add or test and freed by vm_release_rowset.
struct RowSet {
  Connection* conn;
  int64_t* items;  // pending entries
  int32_t count;
  int32_t capacity;
  int32_t read_pos;  // >= 0 once reading has started
  uint8_t sorted;
  int64_t* tested;  // finished batches: sorted, without duplicates
  int32_t tested_count;
  int32_t batch;
};

namespace {

void sort_unique(int64_t* a, int32_t* n) {
  std::sort(a, a + *n);
  *n = static_cast<int32_t>(std::unique(a, a + *n) - a);
}

// A cell that holds something else loses its old value here and becomes an empty set. On
// allocation failure the result is null and VF_ROWSET is not set.
RowSet* rowset_of(VmValue* cell) {
  if (cell->flags & VF_ROWSET) return cell->u.rowset;
  value_release(cell);
  auto* rs = static_cast<RowSet*>(conn_alloc_zero(cell->conn, sizeof(RowSet)));
  if (rs == nullptr) return nullptr;
  rs->conn = cell->conn;
  rs->sorted = 1;
  rs->read_pos = -1;
  rs->batch = 0;
  cell->u.rowset = rs;
  cell->flags = VF_ROWSET;
  return rs;
}

ResultCode append(RowSet* rs, int64_t v) {
  if (rs->count == rs->capacity) {
    // Capacity goes 0, 32, 64, 128, so a long run of appends reallocates rarely.
    const int32_t want = rs->capacity == 0 ? 32 : rs->capacity * 2;
    auto* p = static_cast<int64_t*>(
        conn_realloc(rs->conn, rs->items, static_cast<int64_t>(sizeof(int64_t)) * want));
    if (p == nullptr) return VEXLOR_NO_MEMORY;
    rs->items = p;
    rs->capacity = want;
  }
  // An equal value clears the flag too: after 3, 7 a second 7 marks the list unsorted.
  if (rs->count > 0 && v <= rs->items[rs->count - 1]) rs->sorted = 0;
  rs->items[rs->count++] = v;
  return VEXLOR_OK;
}

// Merges the pending entries into the tested array.
ResultCode merge_batch(RowSet* rs) {
  if (rs->count == 0) return VEXLOR_OK;
  // set_union needs both inputs sorted, and a value found in both comes out once only because
  // neither input repeats it.
  sort_unique(rs->items, &rs->count);
  const int64_t total = static_cast<int64_t>(rs->tested_count) + rs->count;
  auto* merged =
      static_cast<int64_t*>(conn_alloc(rs->conn, static_cast<int64_t>(sizeof(int64_t)) * total));
  if (merged == nullptr) return VEXLOR_NO_MEMORY;
  int64_t* end = std::set_union(rs->tested, rs->tested + rs->tested_count, rs->items,
                                rs->items + rs->count, merged);
  // The old array is an input of the union, so it is freed only afterwards; a failed allocation
  // above leaves it in place.
  conn_free(rs->conn, rs->tested);
  rs->tested = merged;
  rs->tested_count = static_cast<int32_t>(end - merged);
  rs->count = 0;
  rs->sorted = 1;
  return VEXLOR_OK;
}

}  // namespace

void vm_release_rowset(VmValue* v) {
  RowSet* rs = v->u.rowset;
  if (rs != nullptr) {
    conn_free(rs->conn, rs->items);
    conn_free(rs->conn, rs->tested);
    conn_free(rs->conn, rs);
  }
  // VF_ROWSET is not cleared here, so vm_rowset_next tests the pointer as well as the flag.
  v->u.rowset = nullptr;
}

ResultCode vm_rowset_add(VmValue* cell, int64_t value) {
  RowSet* rs = rowset_of(cell);
  if (rs == nullptr) return VEXLOR_NO_MEMORY;
  return append(rs, value);
}

bool vm_rowset_next(VmValue* cell, int64_t* value) {
  if (!(cell->flags & VF_ROWSET) || cell->u.rowset == nullptr) return false;
  RowSet* rs = cell->u.rowset;
  if (rs->read_pos < 0) {
    if (!rs->sorted) {
      sort_unique(rs->items, &rs->count);
    } else {
      rs->count = static_cast<int32_t>(std::unique(rs->items, rs->items + rs->count) - rs->items);
    }
    rs->sorted = 1;
    rs->read_pos = 0;
  }
  if (rs->read_pos >= rs->count) return false;
  *value = rs->items[rs->read_pos++];
  return true;
}

bool vm_rowset_test(VmValue* cell, int batch, int64_t value, ResultCode* rc) {
  *rc = VEXLOR_OK;
  RowSet* rs = rowset_of(cell);
  if (rs == nullptr) {
    *rc = VEXLOR_NO_MEMORY;
    return false;
  }
  if (batch != rs->batch) {
    *rc = merge_batch(rs);
    if (*rc != VEXLOR_OK) return false;
    rs->batch = batch;
  }
  // Values of the current batch are still pending and are not found: testing 5 twice in batch 1
  // gives false both times, and in batch 2 it gives true.
  if (batch != 0 && std::binary_search(rs->tested, rs->tested + rs->tested_count, value)) {
    return true;
  }
  // A negative batch only asks; the value is not kept for later batches.
  if (batch >= 0) *rc = append(rs, value);
  return false;
}
