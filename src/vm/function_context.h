// FunctionContext: what an SQL function implementation sees of the call,
// and the operations it uses to return a result.
//
// The interpreter builds one context per Function / AggStep / AggFinal
// instruction and calls the FunctionDef's callback with it and the
// argument cells.  Implementations set the output through the fn_result_*
// family only; they never touch the statement directly.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "vm/value.h"

struct CollationDef;
struct Connection;
struct FunctionDef;
struct Statement;
struct VmOp;

struct FunctionContext {
  VmValue* out;          // the result cell
  FunctionDef* func;
  VmValue* accumulator;  // aggregates: the accumulator register; else null
  Statement* stmt;
  const VmOp* op;  // the calling instruction
  int32_t addr;    // its address
  ResultCode error;     // 0 none
  uint8_t skip;         // aggregates: the step asked to be skipped
  uint8_t error_or_aux;  // an error was set or auxiliary data changed
  CollationDef* coll;   // the p4 of a CollSeq just before the call, or null
};

// Auxiliary data attached by a function to one constant argument of one
// instruction; kept on the statement until the instruction's constness
// says otherwise or the run halts.
struct AuxData {
  int32_t addr;
  int32_t arg;
  void* data;
  void (*destroy)(void*);
  AuxData* next;
};

// ---- Results ----
void fn_result_null(FunctionContext* ctx);
void fn_result_int64(FunctionContext* ctx, int64_t value);
void fn_result_int(FunctionContext* ctx, int value);
void fn_result_double(FunctionContext* ctx, double value);
// Text in enc (1..3); n < 0 measures.  The destructor selects ownership as
// for value_set_text, except that bytes handed over with their ownership
// are always taken: when they are too big they are released and the
// too-big error is set.
void fn_result_text(FunctionContext* ctx, const char* z, int n, ValueDestructor destructor,
                    uint8_t enc = ENC_UTF8);
void fn_result_blob(FunctionContext* ctx, const void* z, int n, ValueDestructor destructor);
void fn_result_zeroblob(FunctionContext* ctx, int n);
// A deep copy of value.
void fn_result_value(FunctionContext* ctx, const VmValue* value);
// The message (n < 0 measures) becomes the output text; the code becomes
// ERROR unless another error code was set.
void fn_result_error(FunctionContext* ctx, const char* message, int n);
void fn_result_error_code(FunctionContext* ctx, ResultCode code);
void fn_result_too_big(FunctionContext* ctx);
void fn_result_no_memory(FunctionContext* ctx);

// ---- Context ----
void* fn_user_data(FunctionContext* ctx);
Connection* fn_connection(FunctionContext* ctx);
CollationDef* fn_collation(FunctionContext* ctx);
// The aggregate's zeroed buffer of n bytes, created on the first call
// (n <= 0 on the first call gives null and creates nothing).  Borrowed
// until AggFinal.  Null on allocation failure (the out-of-memory error is
// set on the context).
void* fn_aggregate_context(FunctionContext* ctx, int n);
// Steps seen by this aggregate so far.
int fn_aggregate_count(FunctionContext* ctx);
// Auxiliary data of argument i of this call; borrowed, or null.
void* fn_get_aux(FunctionContext* ctx, int arg);
// Attaches data to argument i; the old data (if any) is destroyed.  On
// allocation failure `destroy` is called on data at once.
void fn_set_aux(FunctionContext* ctx, int arg, void* data, void (*destroy)(void*));

// ---- Used by the interpreter ----
// Frees auxiliary data of the instruction at addr for every argument whose
// bit in mask is clear (or whose index is 31 or above); addr < 0 frees
// everything.
void vm_delete_aux(Statement* stmt, int addr, uint32_t keep_mask);
// Calls the finaliser of an accumulator cell (VF_AGG) and releases it.
// The result is stored in `out` when out is non-null, else discarded.
// Returns the error code the finaliser set (0 none).
ResultCode vm_call_final(VmValue* accumulator, FunctionDef* func, Statement* stmt, VmValue* out,
                         CollationDef* coll);
