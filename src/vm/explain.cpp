// EXPLAIN: the p4 display and the listing rows of EXPLAIN and EXPLAIN
// QUERY PLAN.
#include <cstring>

#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "vm/vm_conn.h"

namespace {

// Appends text to the 32-byte display buffer, never past its end.
struct Display {
  char* buf;
  int len;
  // A negative n measures s. The length is cut to what remains of 31 characters, so with len at 29
  // a five-character text adds only its first two; the last byte is kept for the terminator.
  void add(const char* s, int n = -1) {
    if (n < 0) n = static_cast<int>(std::strlen(s));
    if (n > 31 - len) n = 31 - len;
    std::memcpy(buf + len, s, static_cast<size_t>(n));
    len += n;
    buf[len] = 0;
  }
};

// Gives the field count, then one collation per key field, with a minus before a field whose sort
// order is set. BINARY followed by NOCASE with its sort order set gives k(2,B,-NOCASE).
void display_keydesc(const KeyDesc* key, Display* out) {
  char head[16];
  fmt_buffer(sizeof(head), head, "k(%d", key->key_fields);
  out->add(head);
  for (int k = 0; k < key->key_fields; ++k) {
    const CollationDef* coll = key->collations[k];
    const char* name = coll != nullptr && coll->name != nullptr ? coll->name : "nil";
    if (std::strcmp(name, "BINARY") == 0) name = "B";
    const int piece = 1 + (key->sort_orders[k] ? 1 : 0) + static_cast<int>(std::strlen(name));
    // Stopping at 26 leaves room for the four characters of the ellipsis piece and the closing
    // parenthesis: 26 + 4 + 1 = 31, the most the buffer can show.
    if (out->len + piece > 26) {
      out->add(",...");
      break;
    }
    out->add(",");
    if (key->sort_orders[k]) out->add("-");
    out->add(name);
  }
  out->add(")");
}

}  // namespace

// The result points either at buf or at text kept elsewhere (the operation's p4 text, a value's
// bytes, a literal), so callers must use the returned pointer and not buf. It is borrowed and
// lasts no longer than what it points at.
const char* p4_display(const VmOp* op, char buf[32]) {
  buf[0] = 0;
  Display out{buf, 0};
  const VmP4& p4 = op->p4;
  switch (op->p4_kind) {
    case ARG4_KEYDESC:
      if (p4.key != nullptr) display_keydesc(p4.key, &out);
      return buf;
    case ARG4_COLLATION:
      fmt_buffer(32, buf, "(%.20s)", p4.coll != nullptr && p4.coll->name ? p4.coll->name : "");
      return buf;
    case ARG4_FUNCTION:
      if (p4.func != nullptr) {
        fmt_buffer(32, buf, "%s(%d)", p4.func->name != nullptr ? p4.func->name : "",
                   static_cast<int>(p4.func->arg_count));
      }
      return buf;
    case ARG4_INT64:
      fmt_buffer(32, buf, "%lld", static_cast<long long>(*p4.i64));
      return buf;
    case ARG4_INT32:
      fmt_buffer(32, buf, "%d", p4.i);
      return buf;
    case ARG4_REAL:
      fmt_buffer(32, buf, "%.16g", *p4.real);
      return buf;
    case ARG4_VALUE: {
      const VmValue* v = p4.value;
      if (v == nullptr) return buf;
      // Text is tested first, so a value flagged as both text and number shows its text, at full
      // length and not cut to 32 bytes.
      if (v->flags & VF_TEXT) {
        // The text itself, as stored (it was kept zero-terminated).
        return v->z != nullptr ? v->z : buf;
      }
      if (v->flags & VF_INT) {
        fmt_buffer(32, buf, "%lld", static_cast<long long>(v->u.i));
      } else if (v->flags & VF_REAL) {
        fmt_buffer(32, buf, "%.16g", v->u.r);
      } else if (v->flags & VF_NULL) {
        out.add("NULL");
      } else {
        out.add("(blob)");
      }
      return buf;
    }
    case ARG4_VTAB:
      // The module pointer is reported once the virtual-table framework
      // exposes its instance record.
      fmt_buffer(32, buf, "vtab:%p:%p", p4.p, static_cast<void*>(nullptr));
      return buf;
    case ARG4_INTARRAY:
      return "intarray";
    case ARG4_SUBPROGRAM:
      return "program";
    case ARG4_ADVANCE:
      return "";
    default:
      return p4.z != nullptr ? p4.z : "";
  }
}

namespace {

// The set of trigger programs met by an EXPLAIN listing, kept as an array
// of pointers in the bytes of register 9.
constexpr int kSubprogramRegister = 9;

int subprogram_count(const VmValue* set) {
  return (set->flags & VF_BLOB) ? set->n / static_cast<int>(sizeof(TriggerProgram*)) : 0;
}

TriggerProgram* subprogram_at(const VmValue* set, int k) {
  TriggerProgram* p;
  std::memcpy(&p, set->z + static_cast<size_t>(k) * sizeof(p), sizeof(p));
  return p;
}

// Appends sub unless it is already present. Skipping duplicates lets the listing end: a trigger
// program that calls itself would otherwise be listed again and again, each pass adding another
// copy.
ResultCode remember_subprogram(VmValue* set, TriggerProgram* sub) {
  int count = subprogram_count(set);
  for (int k = 0; k < count; ++k) {
    if (subprogram_at(set, k) == sub) return VEXLOR_OK;
  }
  int bytes = (count + 1) * static_cast<int>(sizeof(sub));
  // For the first entry the register's former content is dropped and the cell becomes an empty
  // blob. Later entries must keep the stored pointers, hence the last argument of value_grow.
  if (count == 0) {
    value_release(set);
    set->n = 0;
    set->flags = VF_BLOB;
  }
  if (value_grow(set, bytes, count > 0) != VEXLOR_OK) return VEXLOR_NO_MEMORY;
  std::memcpy(set->z + static_cast<size_t>(count) * sizeof(sub), &sub, sizeof(sub));
  set->n = bytes;
  set->flags = VF_BLOB;
  return VEXLOR_OK;
}

// Instruction `row` of the listing (main program, then the trigger
// programs in the order met), or null past the end.
const VmOp* listing_op(Statement* stmt, int row) {
  // Each program's op_count is subtracted in turn. With 10 instructions in the main program and 4
  // in the first trigger program, row 12 is instruction 2 of the latter and row 14 is instruction
  // 0 of the next.
  Program* prog = &stmt->program;
  if (row < prog->op_count) return &prog->ops[row];
  row -= prog->op_count;
  const VmValue* set = &stmt->registers[kSubprogramRegister];
  int count = subprogram_count(set);
  for (int k = 0; k < count; ++k) {
    TriggerProgram* sub = subprogram_at(set, k);
    if (row < sub->op_count) return &sub->ops[row];
    row -= sub->op_count;
  }
  return nullptr;
}

}  // namespace

const char* const* explain_column_names(int mode, int* count) {
  static const char* const kExplain[8] = {"addr", "opcode", "p1", "p2",
                                          "p3",   "p4",     "p5", "comment"};
  static const char* const kQueryPlan[4] = {"selectid", "order", "from", "detail"};
  if (mode == 1) {
    *count = 8;
    return kExplain;
  }
  if (mode == 2) {
    *count = 4;
    return kQueryPlan;
  }
  *count = 0;
  return nullptr;
}

// Produces one row per call and keeps its position in stmt->pc, which names the last row examined.
// The return value is ROW, DONE or ERROR; the detailed code goes to stmt->rc.
ResultCode explain_listing(Statement* stmt) {
  Connection* conn = stmt->conn;
  if (vm_conn_out_of_memory(conn) || stmt->rc == VEXLOR_NO_MEMORY) {
    stmt->rc = VEXLOR_NO_MEMORY;
    return VEXLOR_ERROR;
  }
  const int mode = stmt->program.explain;
  const int columns = mode == 1 ? 8 : 4;
  VmValue* row = &stmt->registers[1];
  // Eight columns fill registers 1 to 8, so the set in register 9 survives this release between
  // rows.
  for (int k = 0; k < columns; ++k) value_release(&row[k]);
  stmt->result_row = nullptr;

  const VmOp* op;
  int addr = stmt->pc;
  do {
    ++addr;
    op = listing_op(stmt, addr);
  } while (op != nullptr && mode == 2 && op->opcode != OP_Explain);
  stmt->pc = addr;
  if (op == nullptr) {
    stmt->rc = VEXLOR_OK;
    return VEXLOR_DONE;
  }
  // Tested after the end of the listing, so an interrupt that arrives once all rows are out still
  // ends with DONE.
  if (conn != nullptr && conn->interrupted) {
    stmt->rc = VEXLOR_INTERRUPT;
    statement_set_error(stmt, "%s", result_code_text(VEXLOR_INTERRUPT));
    return VEXLOR_ERROR;
  }
  // Registering the program when its call is listed lets listing_op reach its instructions later,
  // after those of the programs already known. Calls inside trigger programs are picked up the
  // same way.
  if (mode == 1 && op->opcode == OP_Program && op->p4_kind == ARG4_SUBPROGRAM &&
      op->p4.sub != nullptr) {
    if (remember_subprogram(&stmt->registers[kSubprogramRegister], op->p4.sub) != VEXLOR_OK) {
      stmt->rc = VEXLOR_NO_MEMORY;
      return VEXLOR_ERROR;
    }
  }
  if (mode == 1) {
    value_set_int64(&row[0], addr);
    (void)value_set_text(&row[1], opcode_name(op->opcode), -1, ENC_UTF8, VALUE_STATIC);
    value_set_int64(&row[2], op->p1);
    value_set_int64(&row[3], op->p2);
    value_set_int64(&row[4], op->p3);
    char buf[32];
    const char* p4 = p4_display(op, buf);
    // The text must be copied, because p4 may point into buf, which ends with this block.
    ResultCode rc = value_set_text(&row[5], p4, -1, ENC_UTF8, VALUE_TRANSIENT);
    static const char kHex[] = "0123456789abcdef";
    // Two hex digits, high one first: a p5 of 44 gives 2c.
    char p5[3] = {kHex[op->p5 >> 4], kHex[op->p5 & 15], 0};
    if (rc == VEXLOR_OK) rc = value_set_text(&row[6], p5, 2, ENC_UTF8, VALUE_TRANSIENT);
    value_set_null(&row[7]);
    if (rc != VEXLOR_OK) {
      vm_note_oom(conn, VEXLOR_NO_MEMORY);
      stmt->rc = VEXLOR_NO_MEMORY;
      return VEXLOR_ERROR;
    }
  } else {
    value_set_int64(&row[0], op->p1);
    value_set_int64(&row[1], op->p2);
    value_set_int64(&row[2], op->p3);
    char buf[32];
    const char* detail = op->p4.z != nullptr ? p4_display(op, buf) : nullptr;
    ResultCode rc = value_set_text(&row[3], detail, -1, ENC_UTF8, VALUE_TRANSIENT);
    if (rc != VEXLOR_OK) {
      vm_note_oom(conn, VEXLOR_NO_MEMORY);
      stmt->rc = VEXLOR_NO_MEMORY;
      return VEXLOR_ERROR;
    }
  }
  stmt->result_row = row;
  stmt->rc = VEXLOR_OK;
  return VEXLOR_ROW;
}
