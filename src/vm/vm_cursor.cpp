// Cursor helpers of the interpreter: allocation in the cursor registers,
// closing, deferred seeks and position restore, the column cache, new
// row ids, deletes with re-positioning, whole payloads and index entries.
#include <cstring>
#include <limits>

#include "btree/tree_handle.h"
#include "btree/tree_internal.h"
#include "btree/varint.h"
#include "core/connection.h"
#include "core/mem.h"
#include "core/random.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/record.h"
#include "vm/sorter.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "vm/vm_conn.h"
#include "vm/vm_cursor.h"

// Installed below; defined with the program tables.
extern AdvanceFn program_tree_next;
extern AdvanceFn program_tree_prev;

namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

ResultCode step_next(TreeCursor* cur, int* at_end) {
  bool end = false;
  ResultCode rc = tree_next(cur, &end);
  *at_end = end ? 1 : 0;
  return rc;
}

ResultCode step_prev(TreeCursor* cur, int* at_end) {
  bool end = false;
  ResultCode rc = tree_prev(cur, &end);
  *at_end = end ? 1 : 0;
  return rc;
}

// The advancing instructions carry the B-tree steps in p4.
[[maybe_unused]] const bool kStepsInstalled = [] {
  program_tree_next = step_next;
  program_tree_prev = step_prev;
  return true;
}();

// Cell of cursor `index` in the current frame's register array.
VmValue* cursor_register(Statement* stmt, int index) {
  return &stmt->registers[stmt->register_count - index];
}

// Gives a cell that borrows its bytes (record fields) a terminated copy
// in its own buffer.
ResultCode own_bytes(VmValue* v) {
  if (!(v->flags & (VF_TEXT | VF_BLOB)) || v->z == v->own_buffer) return VEXLOR_OK;
  const int n = v->n;
  const uint16_t type = static_cast<uint16_t>(v->flags & (VF_TEXT | VF_BLOB));
  const uint8_t enc = v->enc;
  if (value_grow(v, n + 2, true) != VEXLOR_OK) return VEXLOR_NO_MEMORY;
  v->z = v->own_buffer;
  v->z[n] = 0;
  v->z[n + 1] = 0;
  v->n = n;
  v->enc = enc;
  v->flags = static_cast<uint16_t>(type | VF_TERM);
  return VEXLOR_OK;
}

// Header bytes of the current record from `at`: in the page, or read
// through the B-tree into *buffer (owned by the caller).
ResultCode header_bytes(VmCursor* c, Connection* conn, const uint8_t** out, uint8_t** buffer) {
  *buffer = nullptr;
  if (c->in_page != nullptr && c->in_page_size >= c->header_size) {
    *out = c->in_page;
    return VEXLOR_OK;
  }
  auto* buf = static_cast<uint8_t*>(conn_alloc(conn, static_cast<int64_t>(c->header_size) + 8));
  if (buf == nullptr) return VEXLOR_NO_MEMORY;
  ResultCode rc = tree_cursor_read(c->tree_cursor, 0, c->header_size, buf);
  if (rc != VEXLOR_OK) {
    conn_free(conn, buf);
    return rc;
  }
  *buffer = buf;
  *out = buf;
  return VEXLOR_OK;
}

// Loads the record of the current row into the cache (generation gen).
// *null_result: the cursor gives NULL for every column.
ResultCode load_record(Statement* stmt, VmCursor* c, bool* null_result) {
  *null_result = false;
  Connection* conn = stmt->conn;
  if (c->null_row) {
    if (c->kind != VMC_KIND_PSEUDO) {
      *null_result = true;
      return VEXLOR_OK;
    }
    VmValue* rec = &stmt->registers[c->pseudo_register];
    if (!(rec->flags & VF_BLOB) || rec->n <= 0) {
      *null_result = true;
      return VEXLOR_OK;
    }
    if ((rec->flags & VF_ZERO) && value_expand_zeroblob(rec) != VEXLOR_OK) {
      return VEXLOR_NO_MEMORY;
    }
    c->payload_size = static_cast<uint32_t>(rec->n);
    c->in_page = reinterpret_cast<const uint8_t*>(rec->z);
    c->in_page_size = c->payload_size;
  } else {
    if (c->tree_cursor == nullptr) {
      *null_result = true;
      return VEXLOR_OK;
    }
    ResultCode rc = vm_cursor_settle(c);
    if (rc != VEXLOR_OK) return rc;
    if (c->null_row || tree_cursor_eof(c->tree_cursor)) {
      *null_result = true;
      return VEXLOR_OK;
    }
    c->payload_size = tree_cursor_payload_size(c->tree_cursor);
    if (static_cast<int64_t>(c->payload_size) > vm_length_limit(conn)) return VEXLOR_TOO_BIG;
    uint32_t local = 0;
    c->in_page = static_cast<const uint8_t*>(tree_cursor_fetch(c->tree_cursor, &local));
    c->in_page_size = local;
  }
  if (c->payload_size == 0) {
    c->header_size = 0;
    c->offsets[0] = 0;
    c->header_read_pos = 0;
    c->header_parsed = 0;
    c->cache_generation = stmt->cache_generation;
    return VEXLOR_OK;
  }
  uint32_t hdr = 0;
  if (c->in_page != nullptr && c->in_page_size >= 1 && c->in_page[0] < 0x80) {
    hdr = c->in_page[0];
  } else {
    uint8_t tmp[VARINT_MAX + 1] = {};
    const uint32_t want = c->payload_size < VARINT_MAX ? c->payload_size : VARINT_MAX;
    if (c->in_page != nullptr && c->in_page_size >= want) {
      std::memcpy(tmp, c->in_page, want);
    } else {
      ResultCode rc = tree_cursor_read(c->tree_cursor, 0, want, tmp);
      if (rc != VEXLOR_OK) return rc;
    }
    uint64_t v = 0;
    varint_get(tmp, &v);
    hdr = v > RECORD_MAX_HEADER + 1 ? RECORD_MAX_HEADER + 1 : static_cast<uint32_t>(v);
  }
  if (hdr > RECORD_MAX_HEADER || hdr > c->payload_size || hdr == 0) return VEXLOR_CORRUPT_BKPT;
  c->header_size = hdr;
  c->offsets[0] = hdr;
  c->header_read_pos = static_cast<uint32_t>(varint_length(hdr));
  c->header_parsed = 0;
  // A record whose header is not wholly in the page is read through the
  // tree.
  if (c->in_page != nullptr && c->in_page_size < hdr) {
    c->in_page = nullptr;
    c->in_page_size = 0;
  }
  c->cache_generation = stmt->cache_generation;
  return VEXLOR_OK;
}

// Headers up to this size are decoded whole when a row is loaded.
constexpr uint32_t kWholeHeaderBytes = 64;

// Decodes serial types up to and including `field`.
ResultCode parse_header(Statement* stmt, VmCursor* c, int field) {
  const uint8_t* hdr = nullptr;
  uint8_t* buffer = nullptr;
  ResultCode rc = header_bytes(c, stmt->conn, &hdr, &buffer);
  if (rc != VEXLOR_OK) return rc;
  uint32_t pos = c->header_read_pos;
  int i = c->header_parsed;
  uint64_t offset = c->offsets[i];
  while (i <= field && i < c->field_count && pos < c->header_size) {
    uint64_t t = hdr[pos];
    // Serial types below 128 (every type but long texts and blobs) are
    // one byte.
    if (t < 0x80) {
      ++pos;
    } else {
      pos += static_cast<uint32_t>(varint_get_bounded(hdr + pos, hdr + c->header_size, &t));
    }
    offset += serial_type_length(t);
    c->types[i] = t > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(t);
    if (offset > c->payload_size) {
      conn_free(stmt->conn, buffer);
      return VEXLOR_CORRUPT_BKPT;
    }
    c->offsets[++i] = static_cast<uint32_t>(offset);
  }
  conn_free(stmt->conn, buffer);
  c->header_read_pos = pos;
  c->header_parsed = static_cast<uint16_t>(i);
  // Once the whole header is read the fields must end at the payload.
  if (pos >= c->header_size && (pos > c->header_size || offset != c->payload_size)) {
    return VEXLOR_CORRUPT_BKPT;
  }
  return VEXLOR_OK;
}

void set_default(VmValue* out, const VmOp* op) {
  if (out->flags & VF_NEEDS_RELEASE) value_release(out);
  if (op->p4_kind == ARG4_VALUE && op->p4.value != nullptr) {
    value_shallow_copy(out, op->p4.value, VF_STATIC);
  } else {
    out->flags = VF_NULL;
  }
}

}  // namespace

VmCursor* vm_cursor_alloc(Statement* stmt, int index, int fields, int database, uint8_t kind) {
  VmCursor*& slot = stmt->cursors[index];
  if (slot != nullptr) {
    vm_cursor_close(stmt, slot);
    slot = nullptr;
  }
  if (fields < 0) fields = 0;
  VmValue* cell = cursor_register(stmt, index);
  const int64_t bytes = static_cast<int64_t>(sizeof(VmCursor)) + 4 * (2 * fields + 1);
  if (cell->flags & VF_NEEDS_RELEASE) value_release(cell);
  if (cell->own_size < bytes) {
    if (value_grow(cell, static_cast<int>(bytes), false) != VEXLOR_OK) return nullptr;
  }
  cell->flags = VF_NULL;
  auto* c = reinterpret_cast<VmCursor*>(cell->own_buffer);
  std::memset(c, 0, sizeof(VmCursor));
  c->field_count = static_cast<int16_t>(fields);
  c->database = static_cast<int8_t>(database);
  c->kind = kind;
  c->offsets = reinterpret_cast<uint32_t*>(c + 1);
  c->types = c->offsets + fields + 1;
  slot = c;
  return c;
}

void vm_cursor_close(Statement* stmt, VmCursor* c) {
  if (c == nullptr) return;
  if (c->tree_cursor != nullptr) tree_cursor_close(c->tree_cursor);
  c->tree_cursor = nullptr;
  if (c->temp_tree != nullptr) (void)tree_close(c->temp_tree);
  c->temp_tree = nullptr;
  // The sorter borrows the key description's arrays: it goes first.
  if (c->sorter != nullptr) sorter_close(stmt->conn, c);
  key_desc_unref(c->key_desc);
  c->key_desc = nullptr;
  (void)stmt;
}

void vm_close_all_cursors(Statement* stmt) {
  if (stmt->cursors == nullptr) return;
  for (int i = 0; i < stmt->cursor_count; ++i) {
    if (stmt->cursors[i] != nullptr) {
      vm_cursor_close(stmt, stmt->cursors[i]);
      stmt->cursors[i] = nullptr;
    }
  }
}

ResultCode vm_cursor_settle(VmCursor* c) {
  TreeCursor* tc = c->tree_cursor;
  if (tc == nullptr) return VEXLOR_OK;
  if (c->deferred_seek) {
    int res = 0;
    ResultCode rc = tree_move_to(tc, nullptr, c->deferred_target, false, &res);
    if (rc != VEXLOR_OK) return rc;
    if (res != 0) return VEXLOR_CORRUPT_BKPT;
    c->deferred_seek = 0;
    c->pending_step = 0;
    c->null_row = 0;
    c->cache_generation = 0;
    return VEXLOR_OK;
  }
  // Another cursor changed the tree: come back to the saved entry.  The
  // B-tree restores lazily only for its own steps, so reads do it here.
  if (tc->state == CURSOR_REQUIRESEEK || tc->state == CURSOR_FAULT) {
    ResultCode rc = cursor_restore(tc);
    if (rc != VEXLOR_OK) return rc;
    c->cache_generation = 0;
    if (tc->state != CURSOR_VALID) c->null_row = 1;
  }
  return VEXLOR_OK;
}

ResultCode vm_column(Statement* stmt, VmCursor* c, int field, VmValue* out, const VmOp* op) {
  // The common case first: the row's header is cached and the field lies
  // in the page (or the pseudo-table's record).
  if (c->cache_generation == stmt->cache_generation && c->cache_generation != 0 &&
      field < c->header_parsed && c->in_page != nullptr &&
      (c->tree_cursor == nullptr || c->tree_cursor->state == CURSOR_VALID)) {
    const uint32_t t = c->types[field];
    const uint32_t off = c->offsets[field];
    if (off + serial_type_length(t) <= c->in_page_size) {
      if (out->flags & VF_NEEDS_RELEASE) value_release(out);
      record_decode_field(c->in_page + off, t, vm_conn_encoding(stmt->conn), out);
      return own_bytes(out);
    }
  }
  // A cached record is stale once another cursor's change made the tree
  // cursor give up its page, even within one generation.
  const bool moved = c->tree_cursor != nullptr && !c->null_row && !c->deferred_seek &&
                     c->tree_cursor->state != CURSOR_VALID;
  if (c->cache_generation != stmt->cache_generation || c->cache_generation == 0 || moved) {
    bool null_result = false;
    ResultCode rc = load_record(stmt, c, &null_result);
    if (rc != VEXLOR_OK) return rc;
    if (null_result) {
      if (out->flags & VF_NEEDS_RELEASE) value_release(out);
      out->flags = VF_NULL;
      return VEXLOR_OK;
    }
    // A short header in the page is read whole at once, so that the
    // row's other columns take the path above.
    if (c->in_page != nullptr && c->header_size <= kWholeHeaderBytes &&
        c->header_size <= c->in_page_size && c->field_count > 0 && field < c->field_count) {
      // A damaged header is left to the field-by-field reading below,
      // which reports it only for the fields it reaches.
      const uint16_t parsed = c->header_parsed;
      const uint32_t pos = c->header_read_pos;
      if (parse_header(stmt, c, c->field_count - 1) != VEXLOR_OK) {
        c->header_parsed = parsed;
        c->header_read_pos = pos;
      }
    }
  }
  if (field >= c->field_count) {
    set_default(out, op);
    return VEXLOR_OK;
  }
  if (field >= c->header_parsed && c->header_read_pos < c->header_size) {
    ResultCode rc = parse_header(stmt, c, field);
    if (rc != VEXLOR_OK) return rc;
  }
  if (field >= c->header_parsed) {
    // A short record (written before the column existed).
    set_default(out, op);
    return VEXLOR_OK;
  }
  const uint32_t t = c->types[field];
  const uint32_t off = c->offsets[field];
  const uint32_t len = serial_type_length(t);
  const uint8_t enc = vm_conn_encoding(stmt->conn);
  if (out->flags & VF_NEEDS_RELEASE) value_release(out);
  if (c->in_page != nullptr && off + len <= c->in_page_size) {
    record_decode_field(c->in_page + off, t, enc, out);
  } else if (len == 0) {
    static const uint8_t kNothing[1] = {0};
    record_decode_field(kNothing, t, enc, out);
  } else if (((op->p5 & 0x40) && t >= 12 && !(t & 1)) || (op->p5 & 0x80)) {
    // Only the type or the length is wanted: no bytes are read.
    static const uint8_t kZeros[8] = {};
    record_decode_field(kZeros, t, enc, out);
    if (out->flags & (VF_TEXT | VF_BLOB)) {
      out->z = nullptr;
      out->n = static_cast<int32_t>(len);
      out->flags = static_cast<uint16_t>((out->flags & (VF_TEXT | VF_BLOB)) | VF_STATIC);
    }
    return VEXLOR_OK;
  } else {
    if (static_cast<int64_t>(len) > vm_length_limit(stmt->conn)) return VEXLOR_TOO_BIG;
    if (value_grow(out, static_cast<int>(len) + 2, false) != VEXLOR_OK) return VEXLOR_NO_MEMORY;
    ResultCode rc = tree_cursor_read(c->tree_cursor, off, len, out->own_buffer);
    if (rc != VEXLOR_OK) {
      out->flags = VF_NULL;
      return rc;
    }
    out->own_buffer[len] = 0;
    out->own_buffer[len + 1] = 0;
    const char* bytes = out->own_buffer;
    record_decode_field(reinterpret_cast<const uint8_t*>(bytes), t, enc, out);
    if (out->flags & (VF_TEXT | VF_BLOB)) {
      out->z = out->own_buffer;
      out->flags = static_cast<uint16_t>((out->flags & (VF_TEXT | VF_BLOB)) | VF_TERM);
    }
    return VEXLOR_OK;
  }
  return own_bytes(out);
}

ResultCode vm_cursor_step(VmCursor* c, bool forward, bool* has_row) {
  *has_row = false;
  TreeCursor* tc = c->tree_cursor;
  c->cache_generation = 0;
  if (tc == nullptr) return VEXLOR_OK;
  if (c->pending_step == VMC_POSITION_LOST) return VEXLOR_OK;
  if (c->pending_step != 0) {
    const int pending = c->pending_step;
    c->pending_step = 0;
    if (tree_cursor_eof(tc) && tc->state != CURSOR_REQUIRESEEK) return VEXLOR_OK;
    if ((forward && pending > 0) || (!forward && pending < 0)) {
      *has_row = true;
      return VEXLOR_OK;
    }
  }
  bool at_end = false;
  ResultCode rc = forward ? tree_next(tc, &at_end) : tree_prev(tc, &at_end);
  if (rc != VEXLOR_OK) return rc;
  *has_row = !at_end;
  return VEXLOR_OK;
}

ResultCode vm_new_rowid(Statement* stmt, VmCursor* c, VmValue* autoinc, int64_t* out) {
  int64_t v = 0;
  TreeCursor* tc = c->tree_cursor;
  if (!(c->flags & VMC_RANDOM_ROWID)) {
    bool empty = true;
    ResultCode rc = tree_last(tc, &empty);
    if (rc != VEXLOR_OK) return rc;
    if (empty) {
      v = 1;
    } else {
      const int64_t last = tree_cursor_intkey(tc);
      if (last == kLargest) {
        c->flags |= VMC_RANDOM_ROWID;
      } else {
        v = last + 1;
      }
    }
  }
  if (autoinc != nullptr) {
    value_integer_affinity(autoinc);
    const int64_t m = (autoinc->flags & VF_INT) ? autoinc->u.i : value_int(autoinc);
    if (m == kLargest || (c->flags & VMC_RANDOM_ROWID)) return VEXLOR_FULL;
    if (v < m + 1) v = m + 1;
    value_set_int64(autoinc, v);
  }
  if (c->flags & VMC_RANDOM_ROWID) {
    bool found = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      uint64_t bits = 0;
      random_bytes(static_cast<int>(sizeof(bits)), &bits);
      v = static_cast<int64_t>(bits & 0x3FFFFFFFFFFFFFFFull) + 1;
      int res = 0;
      ResultCode rc = tree_move_to(tc, nullptr, v, false, &res);
      if (rc != VEXLOR_OK) return rc;
      if (res != 0) {
        found = true;
        break;
      }
    }
    if (!found) return VEXLOR_FULL;
  }
  c->deferred_seek = 0;
  c->cache_generation = 0;
  c->pending_step = 0;
  (void)stmt;
  *out = v;
  return VEXLOR_OK;
}

ResultCode vm_cursor_delete(Statement* stmt, VmCursor* c, bool reposition) {
  TreeCursor* tc = c->tree_cursor;
  Connection* conn = stmt->conn;
  ResultCode rc = vm_cursor_settle(c);
  if (rc != VEXLOR_OK) return rc;
  c->cache_generation = 0;
  // Remember the entry so that the cursor can stand next to it again:
  // the row id of a table entry, a copy of an index key.
  uint8_t* key = nullptr;
  uint32_t nkey = 0;
  const bool table = c->key_desc == nullptr;
  if (table) {
    c->deferred_target = tree_cursor_intkey(tc);
  }
  if (!reposition) {
    // The tree leaves the cursor without a position: a step before the
    // next seek finds no row.
    c->pending_step = 0;
    return tree_delete(tc);
  }
  if (!table) {
    nkey = tree_cursor_payload_size(tc);
    key = static_cast<uint8_t*>(conn_alloc(conn, static_cast<int64_t>(nkey) + 1));
    if (key == nullptr) return VEXLOR_NO_MEMORY;
    rc = tree_cursor_read(tc, 0, nkey, key);
    if (rc != VEXLOR_OK) {
      conn_free(conn, key);
      return rc;
    }
  }
  rc = tree_delete(tc);
  if (rc == VEXLOR_OK) {
    int res = 0;
    if (table) {
      rc = tree_move_to(tc, nullptr, c->deferred_target, false, &res);
    } else {
      const int capacity = c->key_desc->key_fields + c->key_desc->extra_fields + 1;
      auto* values = static_cast<VmValue*>(
          conn_alloc(conn, static_cast<int64_t>(sizeof(VmValue)) * capacity));
      if (values == nullptr) {
        rc = VEXLOR_NO_MEMORY;
      } else {
        for (int i = 0; i < capacity; ++i) value_init(&values[i], conn);
        UnpackedKey uk{};
        uk.values = values;
        record_unpack(c->key_desc, static_cast<int>(nkey), key, &uk, capacity);
        rc = tree_move_to(tc, &uk, 0, false, &res);
        for (int i = 0; i < capacity; ++i) value_clear(&values[i]);
        conn_free(conn, values);
      }
    }
    c->pending_step = tree_cursor_eof(tc) ? 0 : static_cast<int8_t>(res < 0 ? -1 : 1);
    if (rc == VEXLOR_OK && tree_cursor_eof(tc)) c->pending_step = 0;
  }
  conn_free(conn, key);
  return rc;
}

ResultCode vm_cursor_payload(Statement* stmt, VmCursor* c, VmValue* out) {
  ResultCode rc = vm_cursor_settle(c);
  if (rc != VEXLOR_OK) return rc;
  TreeCursor* tc = c->tree_cursor;
  if (c->null_row || tc == nullptr || tree_cursor_eof(tc)) {
    if (out->flags & VF_NEEDS_RELEASE) value_release(out);
    out->flags = VF_NULL;
    return VEXLOR_OK;
  }
  const uint32_t n = tree_cursor_payload_size(tc);
  if (static_cast<int64_t>(n) > vm_length_limit(stmt->conn)) return VEXLOR_TOO_BIG;
  if (out->flags & VF_NEEDS_RELEASE) value_release(out);
  if (value_grow(out, static_cast<int>(n) < 32 ? 32 : static_cast<int>(n), false) != VEXLOR_OK) {
    return VEXLOR_NO_MEMORY;
  }
  rc = tree_cursor_read(tc, 0, n, out->own_buffer);
  if (rc != VEXLOR_OK) {
    out->flags = VF_NULL;
    return rc;
  }
  out->z = out->own_buffer;
  out->n = static_cast<int32_t>(n);
  out->enc = ENC_UTF8;
  out->flags = VF_BLOB;
  return VEXLOR_OK;
}

namespace {

// The whole key of the current index entry, in `scratch` (caller
// clears it).
ResultCode read_index_key(Statement* stmt, VmCursor* c, VmValue* scratch) {
  ResultCode rc = vm_cursor_payload(stmt, c, scratch);
  if (rc != VEXLOR_OK) return rc;
  if (!(scratch->flags & VF_BLOB)) return VEXLOR_CORRUPT_BKPT;
  return VEXLOR_OK;
}

// The row id at the end of the index entry p[0..size).
ResultCode entry_rowid(const uint8_t* p, uint32_t size, int64_t* rowid) {
  uint64_t hdr = 0;
  if (size > 0) varint_get_bounded(p, p + size, &hdr);
  if (hdr < 3 || hdr > size) return VEXLOR_CORRUPT_BKPT;
  const uint8_t t = p[hdr - 1];
  const uint32_t len = serial_type_length(t);
  if (t < 1 || t > 9 || t == 7 || size < hdr + len) return VEXLOR_CORRUPT_BKPT;
  VmValue v;
  std::memset(&v, 0, sizeof(v));
  record_decode_field(p + size - len, t, ENC_UTF8, &v);
  *rowid = v.u.i;
  return VEXLOR_OK;
}

// The current index entry when it lies wholly in its page (a borrowed
// pointer, valid until the cursor moves), else null.
const uint8_t* entry_in_page(Statement* stmt, VmCursor* c, uint32_t* size) {
  TreeCursor* tc = c->tree_cursor;
  if (c->null_row || tc == nullptr || tree_cursor_eof(tc)) return nullptr;
  *size = tree_cursor_payload_size(tc);
  uint32_t local = 0;
  const auto* p = static_cast<const uint8_t*>(tree_cursor_fetch(tc, &local));
  if (p == nullptr || local < *size || static_cast<int64_t>(*size) > vm_length_limit(stmt->conn)) {
    return nullptr;
  }
  return p;
}

}  // namespace

ResultCode vm_index_entry_rowid(Statement* stmt, VmCursor* c, int64_t* rowid) {
  *rowid = 0;
  ResultCode rc = vm_cursor_settle(c);
  if (rc != VEXLOR_OK) return rc;
  // An entry wholly in its page is read there, without a copy.
  uint32_t size = 0;
  if (const uint8_t* p = entry_in_page(stmt, c, &size)) return entry_rowid(p, size, rowid);
  VmValue scratch;
  value_init(&scratch, stmt->conn);
  rc = read_index_key(stmt, c, &scratch);
  if (rc == VEXLOR_OK) {
    rc = entry_rowid(reinterpret_cast<const uint8_t*>(scratch.z), static_cast<uint32_t>(scratch.n),
                     rowid);
  }
  value_clear(&scratch);
  return rc;
}

ResultCode vm_index_entry_compare(Statement* stmt, VmCursor* c, UnpackedKey* key, int* result) {
  *result = 0;
  ResultCode rc = vm_cursor_settle(c);
  if (rc != VEXLOR_OK) return rc;
  uint32_t size = 0;
  if (const uint8_t* p = entry_in_page(stmt, c, &size)) {
    if (size < 1) return VEXLOR_CORRUPT_BKPT;
    key->error_code = 0;
    *result = record_compare(static_cast<int>(size), p, key, false);
    return key->error_code != 0 ? static_cast<ResultCode>(key->error_code) : VEXLOR_OK;
  }
  VmValue scratch;
  value_init(&scratch, stmt->conn);
  rc = read_index_key(stmt, c, &scratch);
  if (rc == VEXLOR_OK) {
    if (scratch.n < 1) {
      rc = VEXLOR_CORRUPT_BKPT;
    } else {
      key->error_code = 0;
      *result = record_compare(scratch.n, scratch.z, key, false);
      if (key->error_code != 0) rc = static_cast<ResultCode>(key->error_code);
    }
  }
  value_clear(&scratch);
  return rc;
}
