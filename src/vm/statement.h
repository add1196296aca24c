// Statement: one compiled SQL statement, its program and its run state.
//
// The statement interface (prepare, step, reset, finalize, binding,
// column access) builds on this record; the interpreter (vm_execute) runs
// it.  Everything here belongs to the statement and lives until finalize,
// except what a run allocates (frames, auxiliary data, cursors), which
// vm_halt releases at the end of each run.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "vm/program.h"
#include "vm/value.h"

struct Connection;
struct VmCursor;
struct AuxData;

// Values of Statement::state.
inline constexpr uint32_t STMT_STATE_INIT = 0x26bceaa5;
inline constexpr uint32_t STMT_STATE_READY = 0xbdf20da3;
inline constexpr uint32_t STMT_STATE_HALTED = 0x519c2973;

// Statement flag bits.
inline constexpr uint16_t STMT_EXPIRED = 0x0020;
inline constexpr uint16_t STMT_RUN_ONCE = 0x0040;
inline constexpr uint16_t STMT_READ_ONLY = 0x0100;
inline constexpr uint16_t STMT_IS_READER = 0x0200;
inline constexpr uint16_t STMT_SAVED_SQL = 0x0400;
inline constexpr uint16_t STMT_RERUNNING = 0x0800;
inline constexpr uint16_t STMT_USES_STMT_JOURNAL = 0x1000;
inline constexpr uint16_t STMT_COUNT_CHANGES = 0x2000;

// Conflict actions (the error action of a run is one of 1..5).
inline constexpr uint8_t OE_NONE = 0;
inline constexpr uint8_t OE_ROLLBACK = 1;
inline constexpr uint8_t OE_ABORT = 2;
inline constexpr uint8_t OE_FAIL = 3;
inline constexpr uint8_t OE_IGNORE = 4;
inline constexpr uint8_t OE_REPLACE = 5;
inline constexpr uint8_t OE_RESTRICT = 6;
inline constexpr uint8_t OE_SET_NULL = 7;
inline constexpr uint8_t OE_SET_DEFAULT = 8;
inline constexpr uint8_t OE_CASCADE = 9;
inline constexpr uint8_t OE_DEFAULT = 10;

// Statement counters (index into Statement::counters).
inline constexpr int STMT_COUNTER_FULLSCAN_STEP = 1;
inline constexpr int STMT_COUNTER_SORT = 2;
inline constexpr int STMT_COUNTER_AUTOINDEX = 3;
inline constexpr int STMT_COUNTER_VM_STEP = 4;

// One active sub-program invocation.  The callee's registers, cursor
// pointers and once flags follow the record in the same block.
struct VmFrame {
  Statement* stmt;
  VmFrame* parent;
  VmOp* ops;
  int32_t op_count;
  VmValue* registers;  // caller's (1-based view)
  int32_t register_count;
  VmCursor** cursors;
  int32_t cursor_count;
  uint8_t* once_flags;
  int32_t once_count;
  int32_t pc;  // address of the calling Program instruction
  int64_t last_rowid;
  int32_t change_count;
  int32_t conn_change_count;
  int64_t fk_counter;
  void* token;
  int32_t child_register_count;
  int32_t child_cursor_count;
  int32_t child_once_count;
  VmFrame* next_to_delete;
};

struct Statement {
  // ---- interface fields ----
  Connection* conn;
  Statement* prev;
  Statement* next;
  uint32_t state;
  int32_t pc;  // next instruction; -1 before the first step after a reset
  ResultCode rc;
  char* error_text;  // owned (connection memory) or null
  VmValue* result_row;
  uint16_t column_count;
  VmValue* column_names;  // 2 * column_count: names, then declared types
  VmValue* parameters;    // parameter_count cells; parameter i is parameters[i-1]
  int32_t parameter_count;
  char** parameter_names;
  uint16_t flags;
  uint32_t expire_mask;
  char* sql;
  uint32_t counters[5];  // 1..4 used
  int64_t start_time;

  // ---- the program ----
  Program program;

  // ---- run state ----
  VmValue* registers;  // register_count + 1 cells; registers[0] unused
  int32_t register_count;
  VmCursor** cursors;
  int32_t cursor_count;
  uint8_t* once_flags;
  int32_t once_count;
  VmValue** args;  // argument pointers of function calls
  void* run_block;  // the single allocation behind the arrays above
  uint8_t error_action;
  int32_t change_count;
  uint32_t cache_generation;  // always odd
  int32_t statement_number;
  int64_t fk_counter;
  int64_t saved_deferred[2];
  VmFrame* frame;  // innermost running sub-program, or null
  int32_t frame_depth;
  VmFrame* frames_to_delete;
  AuxData* aux_data;
  int64_t last_rowid;
  int32_t compare_result;      // of the last Compare, read by Jump
  const int32_t* permutation;  // set by Permutation for the next Compare
  VmOp* run_ops;  // instructions being run (the main program or a trigger's)
  int64_t current_time;  // cached time of the current run (0 = none)
  uint8_t schema_changed_db;  // 1 + database whose root moved, 0 none
  uint8_t vtab_method;  // inside a virtual-table method: 0, 1 or 2
  uint8_t min_write_format;  // smallest file format a write needs; 255 none
  // Set by the step operation when it counted this run in the
  // connection's active / reading / writing statements; vm_halt undoes
  // exactly what was counted.
  uint8_t counted_active;
};

// A statement with an empty program, owned by the caller
// (statement_free); null on allocation failure.  Not yet linked into the
// connection's list: that is the statement interface's job.
Statement* statement_new(Connection* conn);
// Halts a running program and frees everything the statement owns.
void statement_free(Statement* stmt);
// Rewinds a halted or initialised statement to the ready state.
void statement_rewind(Statement* stmt);
// Stores `message` (formatted, connection memory) as the statement's
// error text, replacing any earlier one.  On allocation failure the text
// is left null.
void statement_set_error(Statement* stmt, const char* format, ...);
// Gives the statement back the run state saved in frame f when its
// sub-program was entered: registers, cursors, once flags, the last row
// id and the change counters.  The frame links are the caller's to fix.
void frame_restore_caller_state(Statement* stmt, const VmFrame* f);

// The trace text of `sql` for the trace callback: parameters replaced by
// their values.  Owned by the caller (conn_free); null on out of memory.
char* vm_trace_text(Statement* stmt, const char* sql);

// ---- the interpreter ----
// Runs from the saved program counter: VEXLOR_ROW, VEXLOR_DONE,
// VEXLOR_ERROR, VEXLOR_BUSY (resumable) or another code stored in rc.
ResultCode vm_execute(Statement* stmt);
// Ends a run: releases run-time resources and resolves the transaction.
// VEXLOR_OK or VEXLOR_BUSY.
ResultCode vm_halt(Statement* stmt);
