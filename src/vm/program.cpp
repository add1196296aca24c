// Program assembly: appending instructions, p4 ownership, labels and the
// finishing walk of program_make_ready.
#include "vm/program.h"

#include <cstring>

#include "core/mem.h"
#include "vm/function_context.h"
#include "vm/key_desc.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "vm/vm_conn.h"

namespace {

constexpr const char* kOpcodeNames[OP_COUNT] = {
    "?",
#define OP(number, name, props) #name,
#include "vm/opcodes.def"
#undef OP
};

// The list must stay contiguous: entry k of the tables is opcode k.
constexpr bool opcodes_are_contiguous() {
  // Every list entry expands to its own comparison, so a gap, a duplicate or a swapped pair
  // returns false at that entry; the last test also ties the highest number to OP_COUNT, which
  // sizes both tables.
  int expected = 1;
#define OP(number, name, props) \
  if (number != expected++) return false;
#include "vm/opcodes.def"
#undef OP
  return expected == OP_COUNT;
}
static_assert(opcodes_are_contiguous(), "opcodes.def must number 1..155 without gaps");

constexpr int kFirstOpAlloc = 42;

}  // namespace

const uint8_t kOpcodeProperties[OP_COUNT] = {
    0,
#define OP(number, name, props) props,
#include "vm/opcodes.def"
#undef OP
};

const char* opcode_name(int opcode) {
  if (opcode <= 0 || opcode >= OP_COUNT) return "?";
  return kOpcodeNames[opcode];
}

uint8_t opcode_properties(int opcode) {
  if (opcode <= 0 || opcode >= OP_COUNT) return 0;
  return kOpcodeProperties[opcode];
}

// The B-tree's next / previous entry steps, stored in the p4 of the
// advancing instructions.  The cursor layer installs them; until then
// they stay null and those instructions are not runnable.
AdvanceFn program_tree_next = nullptr;
AdvanceFn program_tree_prev = nullptr;

// Overwrites without freeing, so a program that holds instructions goes through program_clear
// first. The zeros matter: op_alloc 0 makes the first append allocate, and fixed_point 0 keeps
// program_delete_last away from instruction 0.
void program_init(Program* prog, Connection* conn) {
  std::memset(prog, 0, sizeof(*prog));
  prog->conn = conn;
}

namespace {

// The kind decides how an operand is let go: plain blocks return to the connection, key
// descriptions and virtual tables drop one reference. The default branch covers borrowed pointers
// and inline integers, which leave nothing to free.
void free_p4(Connection* conn, int kind, VmP4 p4) {
  if (p4.p == nullptr) return;
  switch (kind) {
    case ARG4_OWNED_TEXT:
    case ARG4_FORMATTED_TEXT:
    case ARG4_REAL:
    case ARG4_INT64:
    case ARG4_INTARRAY:
      conn_free(conn, p4.p);
      break;
    case ARG4_VALUE:
      value_free(p4.value);
      break;
    case ARG4_KEYDESC:
      key_desc_unref(p4.key);
      break;
    case ARG4_FUNCTION:
      vm_free_ephemeral_function(conn, p4.func);
      break;
    case ARG4_VTAB:
      vm_vtab_unref(p4.p);
      break;
    default:
      break;
  }
}

// Kinds whose p4 the program releases (a FunctionDef only when it is an
// ephemeral copy; free_p4 tells).
bool kind_is_owned(int kind) {
  // ARG4_VTAB is absent because program_change_p4 takes the program's own reference only when it
  // stores the operand, so one that is turned away leaves the caller's count alone.
  return kind == ARG4_OWNED_TEXT || kind == ARG4_FORMATTED_TEXT || kind == ARG4_REAL ||
         kind == ARG4_INT64 || kind == ARG4_INTARRAY || kind == ARG4_VALUE ||
         kind == ARG4_KEYDESC || kind == ARG4_FUNCTION;
}

}  // namespace

void program_release_p4(Connection* conn, const void* p4, int kind) {
  // A kind of zero or more marks text that program_change_p4 would have copied, so the bytes are
  // still the caller's.
  if (kind >= 0 || !kind_is_owned(kind)) return;
  VmP4 v;
  v.p = const_cast<void*>(p4);
  free_p4(conn, kind, v);
}

void program_clear(Program* prog) {
  for (int k = 0; k < prog->op_count; ++k) {
    VmOp* op = &prog->ops[k];
    free_p4(prog->conn, op->p4_kind, op->p4);
  }
  conn_free(prog->conn, prog->ops);
  conn_free(prog->conn, prog->labels);
  Connection* conn = prog->conn;
  program_init(prog, conn);
}

// A null program (the statement could not be allocated: out of memory)
// has no instructions, so every edit of it is a no-op.
VmOp* program_op(Program* prog, int addr) {
  if (prog == nullptr || addr < 0 || addr >= prog->op_count) return nullptr;
  // Hold this pointer only until the next append, because growing the array may move it.
  return &prog->ops[addr];
}

int program_add_op(Program* prog, int opcode, int p1, int p2, int p3) {
  if (prog->op_count >= prog->op_alloc) {
    int64_t want = prog->op_alloc == 0 ? kFirstOpAlloc : 2 * static_cast<int64_t>(prog->op_alloc);
    void* p = conn_realloc(prog->conn, prog->ops, want * static_cast<int64_t>(sizeof(VmOp)));
    if (p == nullptr) return 1;
    prog->ops = static_cast<VmOp*>(p);
    prog->op_alloc = static_cast<int32_t>(want);
  }
  int addr = prog->op_count++;
  VmOp* op = &prog->ops[addr];
  op->opcode = static_cast<uint8_t>(opcode);
  op->p4_kind = ARG4_NONE;
  op->properties = 0;
  op->p5 = 0;
  op->p1 = p1;
  op->p2 = p2;
  op->p3 = p3;
  op->p4.p = nullptr;
  return addr;
}

int program_add_op4(Program* prog, int opcode, int p1, int p2, int p3, const void* p4, int kind) {
  int before = prog->op_count;
  int addr = program_add_op(prog, opcode, p1, p2, p3);
  // The count tells failure from success; the returned 1 cannot, being a real address too.
  if (prog->op_count == before) {
    // Not appended: an owned p4 must not leak.
    program_release_p4(prog->conn, p4, kind);
    return addr;
  }
  program_change_p4(prog, addr, p4, kind);
  return addr;
}

int program_add_op4_int(Program* prog, int opcode, int p1, int p2, int p3, int32_t p4) {
  if (prog == nullptr) return 1;
  int before = prog->op_count;
  int addr = program_add_op(prog, opcode, p1, p2, p3);
  if (prog->op_count != before) program_change_p4(prog, addr, nullptr, ARG4_INT32, p4);
  return addr;
}

int program_add_op_list(Program* prog, int n, const OpListEntry* list) {
  int first = prog->op_count;
  // Reserving room for the whole list first means that the appends below cannot fail halfway and
  // leave part of a list behind.
  if (prog->op_count + n > prog->op_alloc) {
    int64_t want = prog->op_alloc == 0 ? kFirstOpAlloc : 2 * static_cast<int64_t>(prog->op_alloc);
    while (want < prog->op_count + n) want *= 2;
    void* p = conn_realloc(prog->conn, prog->ops, want * static_cast<int64_t>(sizeof(VmOp)));
    if (p == nullptr) return 1;
    prog->ops = static_cast<VmOp*>(p);
    prog->op_alloc = static_cast<int32_t>(want);
  }
  for (int k = 0; k < n; ++k) {
    int p2 = list[k].p2;
    // Turns a list index into an address: with first at 10, a p2 of -3 means entry 2 and becomes
    // 12. A list therefore cannot carry labels.
    if (p2 < 0) p2 = first + (-1 - p2);
    (void)program_add_op(prog, list[k].opcode, list[k].p1, p2, list[k].p3);
  }
  return first;
}

void program_change_p1(Program* prog, int addr, int value) {
  if (VmOp* op = program_op(prog, addr)) op->p1 = value;
}
void program_change_p2(Program* prog, int addr, int value) {
  if (VmOp* op = program_op(prog, addr)) op->p2 = value;
}
void program_change_p3(Program* prog, int addr, int value) {
  if (VmOp* op = program_op(prog, addr)) op->p3 = value;
}
void program_change_p5(Program* prog, int addr, uint8_t value) {
  if (VmOp* op = program_op(prog, addr)) op->p5 = value;
}

void program_change_p4(Program* prog, int addr, const void* p4, int kind, int32_t int_value) {
  if (prog == nullptr) {
    program_release_p4(nullptr, p4, kind);
    return;
  }
  if (addr < 0) addr = prog->op_count - 1;
  VmOp* op = program_op(prog, addr);
  VmP4 incoming;
  incoming.p = const_cast<void*>(p4);
  // Ownership has passed to this call, so an owned operand that cannot be stored is released here;
  // the caller must not free it again.
  if (op == nullptr || vm_conn_out_of_memory(prog->conn)) {
    if (kind < 0 && kind_is_owned(kind)) free_p4(prog->conn, kind, incoming);
    return;
  }
  free_p4(prog->conn, op->p4_kind, op->p4);
  // Clearing the operand before the new one is stored means that a null text or a failed copy
  // leaves an instruction with no p4 instead of a pointer to freed memory.
  op->p4.p = nullptr;
  op->p4_kind = ARG4_NONE;
  if (kind == ARG4_INT32) {
    op->p4.i = int_value;
    op->p4_kind = ARG4_INT32;
  } else if (kind >= 0) {
    if (p4 == nullptr) return;
    const char* text = static_cast<const char*>(p4);
    // A positive kind is the byte length to copy, so 5 with "abcdef" stores "abcde"; zero measures
    // up to the terminator.
    int64_t n = kind > 0 ? kind : static_cast<int64_t>(std::strlen(text));
    char* copy = conn_strndup(prog->conn, text, n);
    if (copy == nullptr) return;
    op->p4.z = copy;
    op->p4_kind = ARG4_OWNED_TEXT;
  } else {
    // The caller keeps its own reference; this one belongs to the instruction, and free_p4 gives
    // it back.
    if (kind == ARG4_VTAB) vm_vtab_ref(incoming.p);
    op->p4 = incoming;
    op->p4_kind = static_cast<int8_t>(kind);
  }
}

// An instruction in the middle stays as a Noop so that later addresses, and jumps to them, keep
// their meaning; at the end of the program it is dropped from the count instead.
void program_change_to_noop(Program* prog, int addr) {
  VmOp* op = program_op(prog, addr);
  if (op == nullptr) return;
  free_p4(prog->conn, op->p4_kind, op->p4);
  std::memset(op, 0, sizeof(*op));
  op->opcode = OP_Noop;
  if (addr == prog->op_count - 1) --prog->op_count;
}

bool program_delete_last(Program* prog, int expected_opcode) {
  int last = prog->op_count - 1;
  // A label resolved at address N sets the fixed point to N-1. Removing instruction N-1 would put
  // the next append at N-1, while the label still pointed at N and skipped it.
  if (last <= prog->fixed_point || last < 0) return false;
  if (prog->ops[last].opcode != expected_opcode) return false;
  program_change_to_noop(prog, last);
  return true;
}

int program_make_label(Program* prog) {
  int k = prog->label_count;
  if (k >= prog->label_alloc) {
    int64_t want = 2 * static_cast<int64_t>(k) + 1;
    void* p = conn_realloc(prog->conn, prog->labels, want * static_cast<int64_t>(sizeof(int32_t)));
    if (p == nullptr) return 0;
    prog->labels = static_cast<int32_t*>(p);
    prog->label_alloc = static_cast<int32_t>(want);
  }
  prog->labels[k] = -1;
  prog->label_count = k + 1;
  return -1 - k;
}

void program_resolve_label(Program* prog, int label) {
  // Labels -1, -2, -3 map to slots 0, 1, 2. The 0 that program_make_label returns on failure gives
  // slot -1 and is ignored here.
  int k = -1 - label;
  if (k < 0 || k >= prog->label_count) return;
  prog->labels[k] = prog->op_count;
  prog->fixed_point = prog->op_count - 1;
}

// Call it after the last label is resolved: the walk needs the label table, which is then freed.
// The same walk finds the largest argument count, which the size of the run block depends on.
ResultCode program_make_ready(Statement* stmt, const ProgramLayout* layout) {
  Program* prog = &stmt->program;
  Connection* conn = stmt->conn;
  int max_args = 0;
  prog->read_only = 1;
  prog->is_reader = 0;
  for (int k = 0; k < prog->op_count; ++k) {
    VmOp* op = &prog->ops[k];
    switch (op->opcode) {
      case OP_Function:
      case OP_AggStep:
        if (op->p5 > max_args) max_args = op->p5;
        break;
      case OP_Transaction:
        if (op->p2 != 0) prog->read_only = 0;
        prog->is_reader = 1;
        break;
      case OP_AutoCommit:
      case OP_Savepoint:
        prog->is_reader = 1;
        break;
      case OP_Checkpoint:
      case OP_JournalMode:
      case OP_Vacuum:
        prog->read_only = 0;
        prog->is_reader = 1;
        break;
      case OP_VFilter:
        // The argument count comes from p1 of the instruction just before, so code generators must
        // keep the two adjacent.
        if (k > 0 && prog->ops[k - 1].p1 > max_args) max_args = prog->ops[k - 1].p1;
        break;
      case OP_VUpdate:
        if (op->p2 > max_args) max_args = op->p2;
        break;
      case OP_Next:
      case OP_NextIfOpen:
      case OP_SorterNext:
        op->p4_kind = ARG4_ADVANCE;
        op->p4.advance = program_tree_next;
        break;
      case OP_Prev:
      case OP_PrevIfOpen:
        op->p4_kind = ARG4_ADVANCE;
        op->p4.advance = program_tree_prev;
        break;
      default:
        break;
    }
    op->properties = opcode_properties(op->opcode);
    // Only opcodes with the jump property have p2 translated; in others a negative p2 is an
    // ordinary value and stays. Label -2 reads labels[1].
    if ((op->properties & OPF_JUMP) && op->p2 < 0) {
      int label = -1 - op->p2;
      if (label < prog->label_count) op->p2 = prog->labels[label];
    }
  }
  conn_free(prog->conn, prog->labels);
  prog->labels = nullptr;
  prog->label_count = prog->label_alloc = 0;
  prog->max_args = max_args;
  prog->uses_statement_journal = layout->may_write_several_rows && layout->may_abort;

  int registers = layout->registers + layout->cursors;
  if (prog->explain != 0 && registers < 10) registers = 10;
  const int cursors = layout->cursors;
  const int params = layout->parameters;
  // At least one flag byte is reserved so that once_flags points inside the block even when
  // once_count is 0.
  const int once = layout->once_flags > 0 ? layout->once_flags : 1;
  prog->register_count = registers;
  prog->cursor_count = cursors;
  prog->parameter_count = params;
  prog->once_count = layout->once_flags;

  // One block: registers (1-based, so one extra), parameters, argument
  // pointers, parameter names, cursor pointers, once flags.
  const int64_t bytes = static_cast<int64_t>(sizeof(VmValue)) * (registers + 1 + params) +
                        static_cast<int64_t>(sizeof(void*)) * (max_args + params + cursors) +
                        once;
  // Cells come first, then pointers, then single bytes, so that the pointers cast below stay
  // aligned. With 5 registers, 2 cursors, 3 parameters and 2 arguments, 7 registers plus the extra
  // cell plus 3 parameters make 11 cells, followed by 2 + 3 + 2 = 7 pointers.
  auto* block = static_cast<char*>(conn_alloc_zero(conn, bytes));
  if (block == nullptr) return VEXLOR_NO_MEMORY;
  stmt->run_block = block;
  auto* cells = reinterpret_cast<VmValue*>(block);
  stmt->registers = cells;
  stmt->register_count = registers;
  for (int r = 0; r <= registers; ++r) value_init(&cells[r], conn, VF_UNDEFINED);
  stmt->parameters = cells + registers + 1;
  stmt->parameter_count = params;
  for (int p = 0; p < params; ++p) value_init(&stmt->parameters[p], conn, VF_NULL);
  auto* ptrs = reinterpret_cast<void**>(stmt->parameters + params);
  stmt->args = reinterpret_cast<VmValue**>(ptrs);
  stmt->parameter_names = reinterpret_cast<char**>(ptrs + max_args);
  stmt->cursors = reinterpret_cast<VmCursor**>(ptrs + max_args + params);
  stmt->cursor_count = cursors;
  stmt->once_flags = reinterpret_cast<uint8_t*>(ptrs + max_args + params + cursors);
  stmt->once_count = layout->once_flags;
  stmt->flags = static_cast<uint16_t>(stmt->flags & ~(STMT_READ_ONLY | STMT_IS_READER |
                                                      STMT_USES_STMT_JOURNAL));
  if (prog->read_only) stmt->flags |= STMT_READ_ONLY;
  if (prog->is_reader) stmt->flags |= STMT_IS_READER;
  if (prog->uses_statement_journal) stmt->flags |= STMT_USES_STMT_JOURNAL;
  statement_rewind(stmt);
  return VEXLOR_OK;
}
