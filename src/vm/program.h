// Programs of the register machine: the instruction record, the operand
// kinds of p4, the opcode tables, assembly with labels, and EXPLAIN.
//
// A program is a flat array of VmOp.  Code generators append with
// program_add_op*, refer forward through labels (negative p2 values), and
// finish with program_make_ready, which resolves every label, copies the
// property byte of each opcode into its instruction and lays out the run
// state (registers, cursors, once flags) of the Statement.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;
struct CollationDef;
struct FunctionDef;
struct KeyDesc;
struct Statement;
struct TreeCursor;
struct TriggerProgram;
struct VmValue;

// ---- Opcodes ----
enum OpCode : uint8_t {
#define OP(number, name, props) OP_##name = number,
#include "vm/opcodes.def"
#undef OP
};
inline constexpr int OP_COUNT = 156;  // numbers 0..155; 0 is no instruction

// Name as EXPLAIN shows it ("?" for 0 and for numbers outside the set).
// Static text.
const char* opcode_name(int opcode);
// The property byte of an opcode (0 outside the set).
uint8_t opcode_properties(int opcode);
extern const uint8_t kOpcodeProperties[OP_COUNT];

inline constexpr uint8_t OPF_JUMP = 0x01;
inline constexpr uint8_t OPF_OUT2_PRESET = 0x02;
inline constexpr uint8_t OPF_IN1 = 0x04;
inline constexpr uint8_t OPF_IN2 = 0x08;
inline constexpr uint8_t OPF_IN3 = 0x10;
inline constexpr uint8_t OPF_OUT2 = 0x20;
inline constexpr uint8_t OPF_OUT3 = 0x40;

// ---- Kinds of the fourth operand ----
inline constexpr int8_t ARG4_NONE = 0;
inline constexpr int8_t ARG4_OWNED_TEXT = -1;
inline constexpr int8_t ARG4_STATIC_TEXT = -2;
inline constexpr int8_t ARG4_COLLATION = -4;
inline constexpr int8_t ARG4_FUNCTION = -5;
inline constexpr int8_t ARG4_KEYDESC = -6;
inline constexpr int8_t ARG4_VALUE = -8;
inline constexpr int8_t ARG4_VTAB = -10;
inline constexpr int8_t ARG4_FORMATTED_TEXT = -11;
inline constexpr int8_t ARG4_REAL = -12;
inline constexpr int8_t ARG4_INT64 = -13;
inline constexpr int8_t ARG4_INT32 = -14;
inline constexpr int8_t ARG4_INTARRAY = -15;
inline constexpr int8_t ARG4_SUBPROGRAM = -18;
inline constexpr int8_t ARG4_ADVANCE = -19;

// B-tree step used by Next/Prev (filled in by program_make_ready).
using AdvanceFn = ResultCode (*)(TreeCursor* cursor, int* at_end);

union VmP4 {
  void* p;
  char* z;
  int32_t i;
  int64_t* i64;
  double* real;
  VmValue* value;
  CollationDef* coll;
  FunctionDef* func;
  KeyDesc* key;
  int32_t* ints;
  TriggerProgram* sub;
  AdvanceFn advance;
};

struct VmOp {
  uint8_t opcode;
  int8_t p4_kind;
  uint8_t properties;  // copy of the opcode's property byte (make-ready)
  uint8_t p5;
  int32_t p1;
  int32_t p2;  // the jump target of jumping instructions
  int32_t p3;
  VmP4 p4;
};

// A trigger body run by the Program instruction.
struct TriggerProgram {
  VmOp* ops;
  int32_t op_count;
  int32_t register_count;
  int32_t cursor_count;
  int32_t once_count;
  void* token;  // identity for recursion checks
  TriggerProgram* next;
};

// The code part of a statement.
struct Program {
  Connection* conn;
  VmOp* ops;
  int32_t op_count;
  int32_t op_alloc;
  int32_t* labels;  // label -1-k resolves to labels[k]; -1 = unresolved
  int32_t label_count;
  int32_t label_alloc;
  int32_t register_count;
  int32_t cursor_count;
  int32_t parameter_count;
  int32_t once_count;
  int32_t max_args;
  int32_t fixed_point;  // last instruction that may not be deleted
  uint8_t read_only;
  uint8_t is_reader;
  uint8_t uses_statement_journal;
  uint8_t expired;
  uint8_t explain;  // 0, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
};

// What the compiler knows about a finished program.
struct ProgramLayout {
  int32_t registers;  // registers used by the generated code (1..n)
  int32_t cursors;
  int32_t parameters;
  int32_t once_flags;
  bool may_write_several_rows;
  bool may_abort;
};

// ---- Assembly ----
void program_init(Program* prog, Connection* conn);
// Frees every owned p4 and the arrays.  The program can be reused after
// program_init.
void program_clear(Program* prog);

// Address of the new instruction; 1 (and nothing appended) on
// out-of-memory, which the allocator has recorded on the connection.
int program_add_op(Program* prog, int opcode, int p1, int p2, int p3);
int program_add_op4(Program* prog, int opcode, int p1, int p2, int p3, const void* p4, int kind);
// Releases a p4 that never reached a program, when its kind is one the
// program would have owned (owned text, values, key descriptions, ...).
void program_release_p4(Connection* conn, const void* p4, int kind);
int program_add_op4_int(Program* prog, int opcode, int p1, int p2, int p3, int32_t p4);
// One 4-byte entry per instruction: the opcode, then p1, p2, p3 as signed
// bytes; a negative p2 means entry -1-p2 of the list.
struct OpListEntry {
  uint8_t opcode;
  int8_t p1;
  int8_t p2;
  int8_t p3;
};
int program_add_op_list(Program* prog, int n, const OpListEntry* list);

void program_change_p1(Program* prog, int addr, int value);
void program_change_p2(Program* prog, int addr, int value);
void program_change_p3(Program* prog, int addr, int value);
void program_change_p5(Program* prog, int addr, uint8_t value);
// Releases the old p4 and stores the new one.  kind >= 0: p4 is text,
// copied (kind 0 measures it) and owned (ARG4_OWNED_TEXT).  kind ==
// ARG4_INT32: p4 is ignored and `int_value` is stored.  Other kinds store
// the pointer, which the program then owns as the kind table says
// (ARG4_REAL / ARG4_INT64 / ARG4_INTARRAY / ARG4_VALUE / owned text
// blocks must come from conn_alloc).  addr < 0: the last instruction.
// When the connection is out of memory an owned p4 is released instead.
void program_change_p4(Program* prog, int addr, const void* p4, int kind, int32_t int_value = 0);
void program_change_to_noop(Program* prog, int addr);
// Turns the last instruction into Noop when it lies past the fixed point
// and has the expected opcode; true when it did.
bool program_delete_last(Program* prog, int expected_opcode);
inline int program_current_address(const Program* prog) { return prog->op_count; }
VmOp* program_op(Program* prog, int addr);  // null when out of range

// Labels are -1, -2, ...; 0 on out-of-memory (never a valid label).
int program_make_label(Program* prog);
void program_resolve_label(Program* prog, int label);

// Finishes the program held by stmt and prepares its run state.
ResultCode program_make_ready(Statement* stmt, const ProgramLayout* layout);

// ---- Display ----
// Text of the p4 column of EXPLAIN; written into buf (32 bytes) or a
// pointer to text that p4 itself holds (borrowed until the program
// changes).
const char* p4_display(const VmOp* op, char buf[32]);
// Result column names of an EXPLAIN listing: 8 for mode 1, 4 for mode 2
// (null for any other mode).  Static text.
const char* const* explain_column_names(int mode, int* count);
// One step of an EXPLAIN listing: VEXLOR_ROW with the row in
// stmt->result_row, VEXLOR_DONE, or an error.
ResultCode explain_listing(Statement* stmt);
