// The interpreter: one dispatch loop over the instructions of a program.
//
// vm_execute runs from the saved program counter until a ResultRow, a
// Halt or an error.  Registers are a flat, 1-based array of VmValue cells
// addressed directly by operand; nothing is allocated per instruction
// (cells reuse their own buffers).  Every failure leaves the loop through
// one of the exits at the bottom, which record the message, halt the run
// (vm_halt) and return ERROR.
//
// Cursor, transaction and schema instructions are dispatched by the same
// switch and call the helpers of vm_cursor.h (sorter cursors those of
// sorter.h); the instructions not built yet (virtual tables, vacuum,
// integrity check, statistics)
// fail the run with "unsupported instruction: <name>".
#include <cstring>
#include <limits>

#include "btree/tree_handle.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "vm/function_context.h"
#include "vm/key_desc.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "vm/program.h"
#include "vm/record.h"
#include "vm/sorter.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "vm/vm_conn.h"
#include "vm/vm_cursor.h"

namespace {

// Lower clamp of real_to_int64_clamped, and the one dividend whose quotient by -1 does not fit in
// 64 bits, which Divide tests for.
constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();

// Replaces the type bits but keeps those in VF_KEEP_ON_RETYPE. It does not touch the value, so the
// caller must already have put the matching member in u.
inline void set_type(VmValue* v, uint16_t type) {
  v->flags = static_cast<uint16_t>((v->flags & VF_KEEP_ON_RETYPE) | type);
}

// The release branch sets no flag of its own, so it depends on value_release leaving the cell
// NULL.
inline void set_null_keep_buffer(VmValue* v) {
  if (v->flags & VF_NEEDS_RELEASE) {
    value_release(v);
  } else {
    v->flags = VF_NULL;
  }
}

// The release comes before the write because u is shared storage: a cell that holds a frame keeps
// its pointer there, and writing the integer first would lose it. Callers may pass a cell that was
// also the operand, since i was computed before the call.
inline void store_int(VmValue* v, int64_t i) {
  if (v->flags & VF_NEEDS_RELEASE) value_release(v);
  v->u.i = i;
  v->flags = VF_INT;
}

// As store_int, except that NaN, the one value unequal to itself, is stored as NULL, so no
// register filled here ever holds a NaN.
inline void store_real(VmValue* v, double r) {
  if (v->flags & VF_NEEDS_RELEASE) value_release(v);
  if (r != r) {
    v->flags = VF_NULL;
    return;
  }
  v->u.r = r;
  v->flags = VF_REAL;
}

// A plain cast of a real outside the 64-bit range is undefined in C++, so the ends are tested
// first. The upper test uses 2^63, which a double holds exactly, while the largest int64_t would
// be rounded; 1e300 gives 9223372036854775807, -7.9 gives -7 and NaN gives 0.
int64_t real_to_int64_clamped(double r) {
  if (r != r) return 0;
  if (r <= -9223372036854775808.0) return kSmallest;
  if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(r);
}

// value_numeric_type with the common cases inline.
inline uint16_t numeric_class(VmValue* v) {
  // The integer flag is tested first, so a cell that carries both number flags counts as an
  // integer.
  if (v->flags & VF_INT) return VF_INT;
  if (v->flags & VF_REAL) return VF_REAL;
  return value_numeric_type(v);
}

// Numeric affinity for a comparison: text without a number gains one
// (integer or real), but an exact real is not turned into an integer.
void compare_numeric_affinity(VmValue* v) {
  // A cell that already has a number beside its text needs no parsing. Callers that must not
  // change the register save its flags first and put them back afterwards, as the comparison and
  // seek instructions do.
  if ((v->flags & (VF_TEXT | VF_INT | VF_REAL)) != VF_TEXT || v->z == nullptr) return;
  (void)value_text_gain_number(v);
}

// Root (outermost) registers of a run inside sub-programs.
VmValue* outermost_registers(Statement* stmt) {
  // Each frame stores the registers of its caller, so the root program's registers are those saved
  // in the frame without a parent. Outside sub-programs the statement's current registers are the
  // root ones.
  VmFrame* f = stmt->frame;
  if (f == nullptr) return stmt->registers;
  while (f->parent != nullptr) f = f->parent;
  return f->registers;
}

// The callee's registers start right behind the VmFrame header, in the same allocation that
// OP_Program makes.
VmValue* frame_child_registers(VmFrame* f) { return reinterpret_cast<VmValue*>(f + 1); }

// Restores the caller saved in f; returns the address of the calling
// Program instruction.
int frame_restore(Statement* stmt, VmFrame* f, VmOp** ops) {
  *ops = f->ops;
  // This restores the state kept in the statement. The interpreter loop also holds ops and regs in
  // locals, so the caller must take ops from the out parameter and reload regs itself, or it would
  // go on reading the callee's registers.
  frame_restore_caller_state(stmt, f);
  stmt->frame = f->parent;
  --stmt->frame_depth;
  return f->pc;
}

// Text of a cell for a message (UTF-8), or "" when it has none.
const char* message_text(VmValue* v) {
  // A null text becomes an empty string so that the result can be passed to a %s format.
  const char* z = value_text(v, ENC_UTF8);
  return z != nullptr ? z : "";
}

// Points argv[0..argc) at the registers from regs[first], first making
// ephemeral ones writable (a function may keep or change its arguments).
// False on out of memory.
inline bool gather_args(VmValue* regs, int first, int argc, VmValue** argv) {
  // argv points at the registers themselves, not at copies, so the registers must stay in place
  // until the call is over. On failure argv is only partly filled and must not be used.
  for (int k = 0; k < argc; ++k) {
    VmValue* arg = &regs[first + k];
    if ((arg->flags & VF_EPHEMERAL) && value_make_writable(arg) != VEXLOR_OK) return false;
    argv[k] = arg;
  }
  return true;
}

// The context of a call made by instruction `op` at address `pc`: results
// go to `out`, aggregates accumulate into `acc` (null for a scalar call).
inline void function_context_init(FunctionContext* ctx, VmValue* out, VmValue* acc, Statement* stmt,
                                  VmOp* op, int pc, CollationDef* coll) {
  // error, skip and error_or_aux are cleared here and read back after the call: OP_Function looks
  // at error only when error_or_aux is set, and OP_AggStep uses skip to set the register of a
  // preceding CollSeq.
  ctx->out = out;
  ctx->func = op->p4.func;
  ctx->accumulator = acc;
  ctx->stmt = stmt;
  ctx->op = op;
  ctx->addr = pc;
  ctx->error = VEXLOR_OK;
  ctx->skip = 0;
  ctx->error_or_aux = 0;
  ctx->coll = coll;
}

// After a function call: output text in the connection's encoding and
// within the length limit.  VEXLOR_TOO_BIG / VEXLOR_NO_MEMORY or OK.
ResultCode settle_function_output(VmValue* out, Connection* conn) {
  // Translation comes before the length check because changing the encoding can change the number
  // of bytes. The check adds the unexpanded zeros of a blob: 10 stored bytes with 1000 zeros are
  // measured as 1010. The sum is made in 64 bits, as two 32-bit counts could overflow.
  if (out->flags & VF_TEXT) {
    ResultCode rc = value_translate(out, vm_conn_encoding(conn));
    if (rc != VEXLOR_OK) return rc;
  }
  if ((out->flags & (VF_TEXT | VF_BLOB)) &&
      static_cast<int64_t>(out->n) + ((out->flags & VF_ZERO) ? out->u.zeros : 0) >
          vm_length_limit(conn)) {
    return VEXLOR_TOO_BIG;
  }
  return VEXLOR_OK;
}

}  // namespace

// Nothing is freed here: the frame is put at the head of its statement's frames_to_delete list.
// Clearing the cell's pointer makes a second call on the same cell return at once, so a frame is
// not queued twice through it.
void vm_release_frame(VmValue* v) {
  VmFrame* f = v->u.frame;
  if (f == nullptr) return;
  f->next_to_delete = f->stmt->frames_to_delete;
  f->stmt->frames_to_delete = f;
  v->u.frame = nullptr;
}

void vm_vtab_ref(void*) {}
void vm_vtab_unref(void*) {}

// Returns ROW, DONE, BUSY or ERROR; the precise failure code stays in stmt->rc. The statement
// holds what survives between calls (pc, registers, frame, run_ops), while pc, ops and regs are
// local working copies. Code that enters or leaves a sub-program must update both sides, and code
// that hands control outside while depending on the address must store pc in the statement first.
ResultCode vm_execute(Statement* stmt) {
  Connection* const conn = stmt->conn;
  static const uint8_t kNoFlag = 0;
  // volatile makes each test read memory afresh, so a flag raised inside a helper or from another
  // thread during the run is noticed.
  const volatile uint8_t* oom_flag = conn != nullptr ? &conn->out_of_memory : &kNoFlag;
  static const int32_t kNoInterrupt = 0;
  const volatile int32_t* interrupted = conn != nullptr ? &conn->interrupted : &kNoInterrupt;
  const uint8_t encoding = vm_conn_encoding(conn);
  const int64_t length_limit = vm_length_limit(conn);
  // A run resumed after a row continues in the program that produced it.
  VmOp* ops = stmt->frame != nullptr && stmt->run_ops != nullptr ? stmt->run_ops
                                                                 : stmt->program.ops;
  VmValue* regs = stmt->registers;
  ResultCode rc = VEXLOR_OK;
  // A negative pc marks a program that has not started, which begins at address 0.
  int pc = stmt->pc < 0 ? 0 : stmt->pc;
  uint32_t steps = 0;
  uint32_t progress_limit = 0;
  ProgressCallback progress = conn != nullptr ? conn->progress : nullptr;
  const uint32_t progress_n =
      conn != nullptr && conn->progress_interval > 0 ? static_cast<uint32_t>(conn->progress_interval)
                                                     : 0;

  // The statement works on its own copy of the last row id; vm_return writes it back to the
  // connection on each way out.
  stmt->last_rowid = conn != nullptr ? conn->last_rowid : 0;
  // This must precede the reset of stmt->rc below, which would wipe out a memory failure recorded
  // before the run.
  if (stmt->rc == VEXLOR_NO_MEMORY) goto no_memory;
  if (ops == nullptr || stmt->program.op_count == 0) {
    // Nothing to run (a program always ends in Halt otherwise).
    (void)vm_halt(stmt);
    rc = VEXLOR_DONE;
    goto vm_return;
  }
  // Results of the previous call are dropped here, so a row pointer handed out by ResultRow is
  // good only until the next call.
  stmt->rc = VEXLOR_OK;
  stmt->current_time = 0;
  stmt->result_row = nullptr;
  if (conn != nullptr) conn->busy_retries = 0;
  // An interrupt that is already pending stops the run before its first instruction.
  if (*interrupted) goto interrupt;
  if (progress != nullptr && progress_n > 0) {
    uint32_t earlier = stmt->counters[STMT_COUNTER_VM_STEP];
    progress_limit = earlier == 0 ? progress_n : earlier % progress_n;
  } else {
    // With no callback or an interval of 0 the local pointer is cleared, so later checks test just
    // the pointer and never take a remainder by 0.
    progress = nullptr;
  }

  // pc is advanced after each instruction, jumps included. Handlers therefore set pc to the target
  // minus one: a jump to 10 stores 9. An instruction that leaves pc alone falls through to its
  // successor.
  for (;; ++pc) {
    // Some helpers, such as value_apply_affinity, are called without a result being checked.
    // Testing the connection's flag before each instruction catches memory failures that they
    // could only note there.
    if (*oom_flag) goto no_memory;
    VmOp* const op = &ops[pc];
    ++steps;
    // For instructions with this property r[p2] is released and marked as an integer in advance.
    // Handlers such as Integer, Count and Sequence rely on it and write only u.i; one that yields
    // another type, such as Real or String, must replace the flags.
    if (op->properties & OPF_OUT2_PRESET) {
      VmValue* out = &regs[op->p2];
      if (out->flags & VF_NEEDS_RELEASE) value_release(out);
      out->flags = VF_INT;
    }
    switch (op->opcode) {
      // ---- Control flow ----
      case OP_Goto:
        // Going through check_jump rather than break lets a loop closed by a Goto be interrupted
        // and lets the progress callback run.
        pc = op->p2 - 1;
        goto check_jump;

      // Stores its own address, not that of the next instruction, because Return goes through the
      // loop's increment: a Gosub at 5 stores 5, Return sets pc to 5, and execution continues at
      // 6.
      case OP_Gosub: {
        store_int(&regs[op->p1], pc);
        pc = op->p2 - 1;
        break;
      }

      case OP_Return: {
        VmValue* r = &regs[op->p1];
        pc = static_cast<int>(r->u.i);
        // The return address is used up, so the register is marked undefined until another Gosub
        // fills it.
        r->flags = VF_UNDEFINED;
        break;
      }

      // Prepares the register for the first Yield. It stores p3 - 1 because Yield takes the value
      // as it stands and the loop then adds one, which lands on p3. A p2 of 0 simply goes on with
      // the next instruction.
      case OP_InitCoroutine: {
        store_int(&regs[op->p1], op->p3 - 1);
        if (op->p2 != 0) pc = op->p2 - 1;
        break;
      }

      // The register holds the address of the Yield that last entered the coroutine, and that
      // Yield's p2 says where its side continues once there are no more rows. With the Yield at 12
      // and its p2 at 20, pc becomes 19 and 20 runs next.
      case OP_EndCoroutine: {
        VmValue* r = &regs[op->p1];
        const VmOp* caller = &ops[r->u.i];
        pc = caller->p2 - 1;
        r->flags = VF_UNDEFINED;
        break;
      }

      // Swaps the program counter with the register, so the same instruction serves both sides.
      // With 30 stored and a Yield at 12, the register becomes 12 and execution goes on at 31; the
      // other side's Yield then comes back to 13.
      case OP_Yield: {
        VmValue* r = &regs[op->p1];
        r->flags = VF_INT;
        int64_t resume = r->u.i;
        r->u.i = pc;
        pc = static_cast<int>(resume);
        break;
      }

      // Shares the code of Halt, which it reaches only when r[p3] is NULL.
      case OP_HaltIfNull:
        if (!(regs[op->p3].flags & VF_NULL)) break;
        [[fallthrough]];
      case OP_Halt: {
        // Only a Halt without an error code returns to the calling program. One with a code inside
        // a sub-program takes the path below and ends the whole run.
        if (stmt->frame != nullptr && op->p1 == 0) {
          // End of a sub-program: back to the caller.
          // The callee's changes count towards the total; the caller's
          // own change count comes back with its frame.
          VmFrame* f = stmt->frame;
          // The cursors must be closed while stmt->cursors still names the callee's array; after
          // frame_restore the same call would close the caller's cursors.
          vm_close_all_cursors(stmt);
          if (conn != nullptr) conn->total_changes += stmt->change_count;
          int call = frame_restore(stmt, f, &ops);
          regs = stmt->registers;
          // ops is the caller's program again, so ops[call] is the Program instruction. OE_IGNORE
          // continues at that instruction's p2; otherwise pc is set to the call itself and the
          // loop moves on to the instruction after it.
          pc = op->p2 == OE_IGNORE ? ops[call].p2 - 1 : call;
          break;
        }
        // vm_halt gets no code or action as an argument, so the outcome has to be in the statement
        // before it is called.
        stmt->rc = static_cast<ResultCode>(op->p1);
        stmt->error_action = static_cast<uint8_t>(op->p2);
        stmt->pc = pc;
        if (op->p1 != 0) {
          // The unused first entry lets p5 be the index directly. With p5 = 2 and the text t.a the
          // message reads: UNIQUE constraint failed: t.a. A p5 outside 1 to 4 gives no kind, and
          // the text is then used alone.
          static const char* const kKinds[] = {nullptr, "NOT NULL", "UNIQUE", "CHECK",
                                               "FOREIGN KEY"};
          const char* kind = op->p5 >= 1 && op->p5 <= 4 ? kKinds[op->p5] : nullptr;
          // p4 is shared storage, so with an integer operand the z member is no pointer and must
          // not be read as text.
          const char* text = op->p4.z != nullptr && op->p4_kind != ARG4_INT32 ? op->p4.z : nullptr;
          if (kind != nullptr && text != nullptr) {
            statement_set_error(stmt, "%s constraint failed: %s", kind, text);
          } else if (text != nullptr) {
            statement_set_error(stmt, "%s", text);
          } else if (kind != nullptr) {
            statement_set_error(stmt, "%s constraint failed", kind);
          }
          log_message(op->p1, "abort at %d in [%s]: %s", pc, stmt->sql ? stmt->sql : "",
                      stmt->error_text ? stmt->error_text : "");
        }
        // BUSY is handed back as itself so that the caller can tell it from a failed run, which is
        // reported as plain ERROR. Below, stmt->rc is read only after vm_halt, so a failure it
        // records there is not reported as DONE.
        if (vm_halt(stmt) == VEXLOR_BUSY) {
          stmt->rc = VEXLOR_BUSY;
          rc = VEXLOR_BUSY;
        } else {
          rc = stmt->rc != VEXLOR_OK ? VEXLOR_ERROR : VEXLOR_DONE;
        }
        goto vm_return;
      }

      // Falls through the first time and jumps to p2 afterwards. The flags belong to the current
      // program, and Program clears those of its callee on entry, so a Once in a sub-program runs
      // again for each call.
      case OP_Once:
        if (stmt->once_flags[op->p1]) {
          pc = op->p2 - 1;
        } else {
          stmt->once_flags[op->p1] = 1;
        }
        break;

      case OP_If:
      case OP_IfNot: {
        const VmValue* r = &regs[op->p1];
        bool jump;
        // A NULL is neither true nor false, so for both instructions p3 alone decides whether it
        // jumps.
        if (r->flags & VF_NULL) {
          jump = op->p3 != 0;
        } else {
          // A value that is not an integer is tested as a real: 0.5 counts as true, while
          // converting it to an integer first would give 0.
          bool nonzero = ((r->flags & VF_INT) ? r->u.i != 0 : value_real(r) != 0.0);
          jump = op->opcode == OP_If ? nonzero : !nonzero;
        }
        if (jump) pc = op->p2 - 1;
        break;
      }

      case OP_IsNull:
        if (regs[op->p1].flags & VF_NULL) pc = op->p2 - 1;
        break;

      case OP_NotNull:
        if (!(regs[op->p1].flags & VF_NULL)) pc = op->p2 - 1;
        break;

      // The register must already hold an integer, since u.i is read without a look at the flags.
      case OP_IfPos:
        if (regs[op->p1].u.i > 0) pc = op->p2 - 1;
        break;

      // Adds p3 first and tests the sum, so one instruction can count down and branch. The
      // addition is done on unsigned values because signed overflow would be undefined.
      case OP_IfNeg: {
        VmValue* r = &regs[op->p1];
        r->u.i = static_cast<int64_t>(static_cast<uint64_t>(r->u.i) + static_cast<uint64_t>(op->p3));
        if (r->u.i < 0) pc = op->p2 - 1;
        break;
      }

      // Same pattern as IfNeg with a test for zero: a register holding 1 with p3 = -1 becomes 0
      // and jumps. A register that has already passed zero goes on without a jump.
      case OP_IfZero: {
        VmValue* r = &regs[op->p1];
        r->u.i = static_cast<int64_t>(static_cast<uint64_t>(r->u.i) + static_cast<uint64_t>(op->p3));
        if (r->u.i == 0) pc = op->p2 - 1;
        break;
      }

      // Three-way branch on the result left by the last Compare: p1 when the first group of
      // registers sorts lower, p2 when they are equal, p3 when it sorts higher.
      case OP_Jump:
        if (stmt->compare_result < 0) {
          pc = op->p1 - 1;
        } else if (stmt->compare_result == 0) {
          pc = op->p2 - 1;
        } else {
          pc = op->p3 - 1;
        }
        break;

      case OP_Init: {
        // The text in p4 takes precedence over the statement's SQL. The trace callback is passed
        // over when the run is flagged as a rerun, so a restarted statement is not reported a
        // second time.
        const char* text = op->p4.z != nullptr ? op->p4.z : stmt->sql;
        if (conn != nullptr && conn->trace != nullptr && !(stmt->flags & STMT_RERUNNING) &&
            text != nullptr) {
          char* trace = vm_trace_text(stmt, text);
          if (trace != nullptr) {
            conn->trace(conn->trace_arg, trace);
            conn_free(conn, trace);
          }
        }
        if (op->p2 != 0) pc = op->p2 - 1;
        break;
      }

      // ---- Constants and moves ----
      case OP_Integer:
        regs[op->p2].u.i = op->p1;
        break;

      case OP_Int64:
        regs[op->p2].u.i = *op->p4.i64;
        break;

      case OP_Real: {
        VmValue* out = &regs[op->p2];
        out->u.r = *op->p4.real;
        out->flags = VF_REAL;
        break;
      }

      case OP_String8: {
        // First run: measure, convert to the connection's encoding once,
        // and become a String.
        int64_t n = static_cast<int64_t>(std::strlen(op->p4.z));
        if (encoding != ENC_UTF8) {
          VmValue tmp;
          value_init(&tmp, conn);
          if (value_set_text(&tmp, op->p4.z, static_cast<int>(n), ENC_UTF8, VALUE_STATIC) !=
                  VEXLOR_OK ||
              value_translate(&tmp, encoding) != VEXLOR_OK) {
            value_clear(&tmp);
            goto no_memory;
          }
          // Only text that the program owns may be freed before it is replaced; in the other cases
          // p4 merely points at it.
          if (op->p4_kind == ARG4_OWNED_TEXT || op->p4_kind == ARG4_FORMATTED_TEXT) {
            conn_free(conn, op->p4.z);
          }
          op->p4.z = tmp.own_buffer;  // the program owns the converted text
          op->p4_kind = ARG4_OWNED_TEXT;
          n = tmp.n;
        }
        // The limit applies to the length after conversion. It is checked before the opcode is
        // rewritten, since OP_String does not check again.
        if (n > length_limit) goto too_big;
        op->p1 = static_cast<int32_t>(n);
        // The instruction itself is changed: p1 now holds the byte count and later executions go
        // straight to OP_String without measuring or converting.
        op->opcode = OP_String;
        [[fallthrough]];
      }
      // The register borrows the program's text, marked static, so nothing is copied or allocated
      // and the text must live as long as the program does.
      case OP_String: {
        VmValue* out = &regs[op->p2];
        out->z = op->p4.z;
        out->n = op->p1;
        out->enc = encoding;
        out->flags = VF_TEXT | VF_STATIC | VF_TERM;
        break;
      }

      // Borrowed from the program like String. The length comes from p1 because a blob may contain
      // zero bytes and cannot be measured by a terminator.
      case OP_Blob: {
        VmValue* out = &regs[op->p2];
        out->z = op->p4.z;
        out->n = op->p1;
        out->enc = ENC_UTF8;
        out->flags = VF_BLOB | VF_STATIC;
        break;
      }

      case OP_Null: {
        // VF_CLEARED marks a NULL that must not match another NULL: a comparison with p5 bit 0x80
        // treats two NULLs as equal unless the left one carries this flag.
        const uint16_t flags = op->p1 != 0 ? (VF_NULL | VF_CLEARED) : VF_NULL;
        // Clears r[p2] to r[p3], or r[p2] alone when p3 is not larger: p2 = 4 with p3 = 6 clears
        // 4, 5 and 6, while p3 = 0 clears only 4.
        int last = op->p3 > op->p2 ? op->p3 : op->p2;
        for (int r = op->p2; r <= last; ++r) {
          VmValue* out = &regs[r];
          if (out->flags & VF_NEEDS_RELEASE) value_release(out);
          out->flags = flags;
          out->n = 0;
        }
        break;
      }

      case OP_SoftNull: {
        VmValue* r = &regs[op->p1];
        // The NULL bit is added to the other flags rather than replacing them, and nothing is
        // released, so a buffer held by the cell stays recorded.
        r->flags = static_cast<uint16_t>((r->flags | VF_NULL) & ~VF_UNDEFINED);
        break;
      }

      case OP_Variable: {
        // Parameters are numbered from 1 in the program and stored from 0: p1 = 1 reads
        // parameters[0]. The register shares the parameter's bytes and marks them static, so no
        // copy is made per use.
        const VmValue* param = &stmt->parameters[op->p1 - 1];
        if ((param->flags & (VF_TEXT | VF_BLOB)) && param->n > length_limit) goto too_big;
        value_shallow_copy(&regs[op->p2], param, VF_STATIC);
        break;
      }

      case OP_Move: {
        // Moves exactly p3 cells in ascending order, so if the ranges overlap the target must
        // start below the source; otherwise a cell would be overwritten before it is moved.
        for (int k = 0; k < op->p3; ++k) {
          VmValue* to = &regs[op->p2 + k];
          VmValue* from = &regs[op->p1 + k];
          // value_move may bring the source's connection along, so the target's own one is kept
          // and put back.
          Connection* keep = to->conn;
          value_move(to, from);
          to->conn = keep;
        }
        break;
      }

      case OP_Copy: {
        // The bound is inclusive, unlike Move: p3 = 0 copies one register and p3 = 2 copies three.
        // These are full copies that do not depend on the source afterwards.
        for (int k = 0; k <= op->p3; ++k) {
          if (value_copy(&regs[op->p2 + k], &regs[op->p1 + k]) != VEXLOR_OK) goto no_memory;
        }
        break;
      }

      case OP_SCopy:
        // The target only borrows the source's bytes and is marked ephemeral, so it is valid while
        // the source stays unchanged. gather_args and ResultRow turn such cells into owned ones
        // before handing them out.
        value_shallow_copy(&regs[op->p2], &regs[op->p1], VF_EPHEMERAL);
        break;

      case OP_AddImm: {
        VmValue* r = &regs[op->p1];
        int64_t i = (r->flags & VF_INT) ? r->u.i : value_int(r);
        // Added as unsigned values, so an overflow wraps instead of being undefined behaviour.
        store_int(r, static_cast<int64_t>(static_cast<uint64_t>(i) + static_cast<uint64_t>(op->p2)));
        break;
      }

      case OP_MustBeInt: {
        VmValue* r = &regs[op->p1];
        // Numeric affinity gets one try: the text '12' becomes 12, while 'abc' stays as it is and
        // either fails the run (p2 = 0) or jumps to p2.
        if (!(r->flags & VF_INT)) {
          value_apply_affinity(r, AFF_NUMERIC, encoding);
          if (!(r->flags & VF_INT)) {
            if (op->p2 == 0) {
              rc = VEXLOR_TYPE_MISMATCH;
              goto abort_due_to_error;
            }
            pc = op->p2 - 1;
            break;
          }
        }
        // Drops other forms of the value, such as the text it was converted from, so that later
        // instructions see a pure integer.
        set_type(r, VF_INT);
        break;
      }

      case OP_RealAffinity: {
        VmValue* r = &regs[op->p1];
        if (r->flags & VF_INT) {
          // The value is rewritten in u before the flags change, as the two number members share
          // storage: integer 7 becomes real 7.0.
          r->u.r = static_cast<double>(r->u.i);
          set_type(r, VF_REAL);
        }
        break;
      }

      case OP_Cast: {
        VmValue* r = &regs[op->p1];
        // A blob with unexpanded zeros has fewer bytes in memory than its value has, so it is
        // written out in full before the cast works on it.
        if (r->flags & VF_ZERO) {
          rc = value_expand_zeroblob(r);
          if (rc != VEXLOR_OK) goto abort_due_to_error;
        }
        value_cast(r, static_cast<char>(op->p2), encoding);
        // value_cast reports nothing here, so a failed allocation shows only in the connection's
        // flag.
        if (*oom_flag) goto no_memory;
        break;
      }

      case OP_Affinity: {
        const char* letters = op->p4.z;
        // One letter per register from r[p1]. The loop also ends at the end of the string, so a
        // string shorter than p2 leaves the remaining registers as they are.
        for (int k = 0; k < op->p2 && letters != nullptr && letters[k] != 0; ++k) {
          value_apply_affinity(&regs[op->p1 + k], letters[k], encoding);
        }
        if (*oom_flag) goto no_memory;
        break;
      }

      // Has no effect on a value by itself: a Function or AggStep placed directly after it takes
      // the collation from its p4. The register in p1 starts at 0, and AggStep sets it to 1 when
      // the step function raises skip.
      case OP_CollSeq:
        if (op->p1 != 0) store_int(&regs[op->p1], 0);
        break;

      case OP_Not: {
        VmValue* in = &regs[op->p1];
        VmValue* out = &regs[op->p2];
        if (in->flags & VF_NULL) {
          set_null_keep_buffer(out);
        } else {
          // The operand is read before the result is stored, so input and output may be the same
          // register.
          store_int(out, value_int(in) == 0 ? 1 : 0);
        }
        break;
      }

      case OP_BitNot: {
        VmValue* in = &regs[op->p1];
        VmValue* out = &regs[op->p2];
        if (in->flags & VF_NULL) {
          set_null_keep_buffer(out);
        } else {
          store_int(out, ~value_int(in));
        }
        break;
      }

      // ---- Arithmetic ----
      case OP_Add:
      case OP_Subtract:
      case OP_Multiply:
      case OP_Divide:
      case OP_Remainder: {
        VmValue* a = &regs[op->p1];
        VmValue* b = &regs[op->p2];
        VmValue* out = &regs[op->p3];
        uint16_t ta;
        uint16_t tb;
        if ((a->flags & b->flags & VF_INT) != 0) {
          ta = tb = VF_INT;
        } else {
          // The class decides which member of u is read below, so a text operand classed as an
          // integer must have its number in u.i by the time this returns.
          ta = numeric_class(a);
          tb = numeric_class(b);
        }
        bool overflowed = false;
        if ((ta & tb & VF_INT) != 0) {
          const int64_t ia = a->u.i;
          const int64_t ib = b->u.i;
          int64_t r;
          switch (op->opcode) {
            case OP_Add:
              // The builtins report overflow instead of letting it happen, and the sum is then
              // redone in reals: 9223372036854775807 + 1 gives about 9.22e18 rather than a
              // negative integer.
              if (__builtin_add_overflow(ib, ia, &r)) goto arith_real_overflow;
              break;
            case OP_Subtract:
              if (__builtin_sub_overflow(ib, ia, &r)) goto arith_real_overflow;
              break;
            case OP_Multiply:
              if (__builtin_mul_overflow(ib, ia, &r)) goto arith_real_overflow;
              break;
            case OP_Divide:
              // Division by zero yields NULL, not an error.
              if (ia == 0) goto arith_null;
              // This quotient would be 2^63, one more than an int64_t can hold, and dividing would
              // be undefined, so it is computed as a real.
              if (ia == -1 && ib == kSmallest) goto arith_real_overflow;
              // Integer division truncates toward zero: 7 / 2 is 3 and -7 / 2 is -3.
              r = ib / ia;
              break;
            default:  // Remainder
              if (ia == 0) goto arith_null;
              // A remainder by -1 is 0 for each dividend, as it is by 1. The swap avoids dividing
              // the smallest integer by -1, which is undefined even for the remainder.
              r = ib % (ia == -1 ? 1 : ia);
              break;
          }
          store_int(out, r);
          break;
        }
        // NULL can be tested this late because a NULL operand has no integer class and so never
        // takes the branch above.
        if ((a->flags | b->flags) & VF_NULL) goto arith_null;
        goto arith_real;
      arith_real_overflow:
        // Remembers that integers got too large, so the result is kept as a real instead of being
        // turned back below.
        overflowed = true;
      arith_real : {
        const double ra = ta == VF_INT ? static_cast<double>(a->u.i)
                          : ta == VF_REAL ? a->u.r
                                          : value_real(a);
        const double rb = tb == VF_INT ? static_cast<double>(b->u.i)
                          : tb == VF_REAL ? b->u.r
                                          : value_real(b);
        double r;
        switch (op->opcode) {
          case OP_Add:
            r = rb + ra;
            break;
          case OP_Subtract:
            r = rb - ra;
            break;
          case OP_Multiply:
            r = rb * ra;
            break;
          case OP_Divide:
            if (ra == 0.0) goto arith_null;
            r = rb / ra;
            break;
          default: {
            // The remainder is taken on truncated operands: 7.5 % 2.0 is computed as 7 % 2 and
            // gives 1.0. A divisor such as 0.5 truncates to 0 and therefore yields NULL.
            int64_t ia = real_to_int64_clamped(ra);
            int64_t ib = real_to_int64_clamped(rb);
            if (ia == 0) goto arith_null;
            if (ia == -1) ia = 1;
            r = static_cast<double>(ib % ia);
            break;
          }
        }
        // Catches results such as infinity minus infinity.
        if (r != r) goto arith_null;
        store_real(out, r);
        // When neither operand was classed as real, for instance text without a number, a whole
        // result is turned back into an integer. After an overflow this is left out.
        if (((ta | tb) & VF_REAL) == 0 && !overflowed) value_integer_affinity(out);
        break;
      }
      arith_null:
        set_null_keep_buffer(out);
        break;
      }

      case OP_BitAnd:
      case OP_BitOr:
      case OP_ShiftLeft:
      case OP_ShiftRight: {
        VmValue* a = &regs[op->p1];
        VmValue* b = &regs[op->p2];
        VmValue* out = &regs[op->p3];
        if ((a->flags | b->flags) & VF_NULL) {
          set_null_keep_buffer(out);
          break;
        }
        // x is the value from r[p2]; n, from r[p1], is the other operand or the shift count.
        int64_t x = value_int(b);
        int64_t n = value_int(a);
        int64_t r;
        int kind = op->opcode;
        if (kind == OP_BitAnd) {
          r = x & n;
        } else if (kind == OP_BitOr) {
          r = x | n;
        } else {
          // A negative count shifts the other way by its absolute value: a left shift by -3
          // becomes a right shift by 3. Counts below -63 become 64 directly, which also avoids
          // negating the smallest integer.
          if (n < 0) {
            kind = kind == OP_ShiftLeft ? OP_ShiftRight : OP_ShiftLeft;
            n = n < -63 ? 64 : -n;
          }
          // C++ leaves shifts by 64 or more undefined, so their result is given directly: 0, or -1
          // when a negative value is shifted right.
          if (n >= 64) {
            r = (kind == OP_ShiftLeft || x >= 0) ? 0 : -1;
          } else if (kind == OP_ShiftLeft) {
            // Shifted as an unsigned value so that bits moving into or past the sign cause no
            // undefined behaviour.
            r = static_cast<int64_t>(static_cast<uint64_t>(x) << n);
          } else {
            r = x >> n;  // arithmetic: a negative value fills with ones
          }
        }
        store_int(out, r);
        break;
      }

      case OP_Concat: {
        VmValue* a = &regs[op->p1];  // appended
        VmValue* b = &regs[op->p2];  // first
        VmValue* out = &regs[op->p3];
        if ((a->flags | b->flags) & VF_NULL) {
          set_null_keep_buffer(out);
          break;
        }
        VmValue* parts[2] = {b, a};
        // Brings both operands to bytes that can be joined: zeros written out, numbers turned into
        // text, and text put into the connection's encoding. This works on the registers
        // themselves, and it must be finished before the lengths are added up.
        for (VmValue* p : parts) {
          if (p->flags & VF_ZERO) rc = value_expand_zeroblob(p);
          if (rc == VEXLOR_OK && !(p->flags & (VF_TEXT | VF_BLOB))) {
            rc = value_stringify(p, encoding, false);
          } else if (rc == VEXLOR_OK && (p->flags & VF_TEXT) && p->enc != encoding) {
            rc = value_translate(p, encoding);
          }
          if (rc != VEXLOR_OK) goto abort_due_to_error;
        }
        // Summed in 64 bits, because two 32-bit lengths could overflow before the limit is
        // checked.
        const int64_t total = static_cast<int64_t>(a->n) + b->n;
        if (total > length_limit) goto too_big;
        VmValue saved;  // a's bytes when out is a (and not b)
        value_init(&saved, conn);
        // Here the output is also the part to be appended, and growing it would destroy those
        // bytes before they are used, so they are saved first. If all three operands are one
        // register no copy is needed: its old bytes stay at the front and are copied from there.
        if (out == a && out != b) {
          if (value_copy(&saved, a) != VEXLOR_OK) goto no_memory;
          a = &saved;
        }
        if (out != b && (out->flags & VF_NEEDS_RELEASE)) value_release(out);
        // The last argument asks to keep the present contents when out is the first part, which is
        // then already in place. For 'ab' joined with 'cd' the total is 4 and 6 bytes are
        // requested.
        if (value_grow(out, static_cast<int>(total + 2), out == b) != VEXLOR_OK) {
          value_clear(&saved);
          goto no_memory;
        }
        if (out != b && b->n > 0) std::memcpy(out->z, b->z, static_cast<size_t>(b->n));
        if (a->n > 0) std::memcpy(out->z + b->n, a->z, static_cast<size_t>(a->n));
        // Two zero bytes, so that the result is terminated in a two-byte encoding as well.
        out->z[total] = 0;
        out->z[total + 1] = 0;
        out->n = static_cast<int32_t>(total);
        out->enc = encoding;
        out->flags = VF_TEXT | VF_TERM;
        value_clear(&saved);
        break;
      }

      case OP_And:
      case OP_Or: {
        // Truth tables of three-valued logic with 0 false, 1 true and 2 NULL, indexed by 3 * left
        // + right. False AND NULL is entry 2 of kAnd, which is 0; NULL OR true is entry 7 of kOr,
        // which is 1.
        static constexpr uint8_t kAnd[9] = {0, 0, 0, 0, 1, 2, 0, 2, 2};
        static constexpr uint8_t kOr[9] = {0, 1, 2, 1, 1, 1, 2, 1, 2};
        const VmValue* l = &regs[op->p1];
        const VmValue* r = &regs[op->p2];
        int vl = (l->flags & VF_NULL) ? 2 : (value_int(l) != 0);
        int vr = (r->flags & VF_NULL) ? 2 : (value_int(r) != 0);
        int v = op->opcode == OP_And ? kAnd[3 * vl + vr] : kOr[3 * vl + vr];
        VmValue* out = &regs[op->p3];
        if (v == 2) {
          set_null_keep_buffer(out);
        } else {
          store_int(out, v);
        }
        break;
      }

      // ---- Comparisons ----
      case OP_Ne:
      case OP_Eq:
      case OP_Gt:
      case OP_Le:
      case OP_Lt:
      case OP_Ge: {
        // Tests r[p3] against r[p1]: Lt holds for r[p3] = 3 and r[p1] = 5. The outcome is stored
        // in r[p2] when p5 has bit 0x20; otherwise p2 is the jump target.
        VmValue* left = &regs[op->p3];
        VmValue* right = &regs[op->p1];
        // Taken before any conversion, both for the NULL tests and to put the registers' types
        // back after the comparison.
        const uint16_t fl = left->flags;
        const uint16_t fr = right->flags;
        int res;
        if ((fl | fr) & VF_NULL) {
          // With bit 0x80 NULL is an ordinary value: two NULLs are equal unless the left one is
          // marked VF_CLEARED, and a NULL differs from anything else. Without it the result is
          // unknown: NULL is stored with bit 0x20, bit 0x10 jumps, and with neither bit execution
          // just goes on.
          if (op->p5 & 0x80) {
            res = ((fl & fr & VF_NULL) && !(fl & VF_CLEARED)) ? 0 : 1;
          } else {
            if (op->p5 & 0x20) {
              set_null_keep_buffer(&regs[op->p2]);
            } else if (op->p5 & 0x10) {
              pc = op->p2 - 1;
            }
            break;
          }
        } else {
          // The mask strips the behaviour bits 0x10, 0x20 and 0x80 and leaves the affinity code.
          const char aff = static_cast<char>(op->p5 & 0x47);
          if (aff >= AFF_NUMERIC) {
            compare_numeric_affinity(left);
            compare_numeric_affinity(right);
          } else if (aff == AFF_TEXT) {
            if ((left->flags & (VF_INT | VF_REAL)) && !(left->flags & VF_TEXT)) {
              rc = value_stringify(left, encoding, true);
            }
            if (rc == VEXLOR_OK && (right->flags & (VF_INT | VF_REAL)) &&
                !(right->flags & VF_TEXT)) {
              rc = value_stringify(right, encoding, true);
            }
          }
          // The comparison needs the bytes of both sides, so zeros that are only counted are
          // written out first.
          if (rc == VEXLOR_OK && (left->flags & VF_ZERO)) rc = value_expand_zeroblob(left);
          if (rc == VEXLOR_OK && (right->flags & VF_ZERO)) rc = value_expand_zeroblob(right);
          if (rc != VEXLOR_OK) goto abort_due_to_error;
          bool oom = false;
          res = value_compare(left, right,
                              op->p4_kind == ARG4_COLLATION ? op->p4.coll : nullptr, &oom);
          // Conversions made for the comparison do not change the types.
          left->flags = static_cast<uint16_t>((left->flags & ~VF_TYPE_MASK) | (fl & VF_TYPE_MASK));
          right->flags =
              static_cast<uint16_t>((right->flags & ~VF_TYPE_MASK) | (fr & VF_TYPE_MASK));
          if (oom) goto no_memory;
        }
        bool truth;
        switch (op->opcode) {
          case OP_Ne: truth = res != 0; break;
          case OP_Eq: truth = res == 0; break;
          case OP_Gt: truth = res > 0; break;
          case OP_Le: truth = res <= 0; break;
          case OP_Lt: truth = res < 0; break;
          default: truth = res >= 0; break;
        }
        if (op->p5 & 0x20) {
          store_int(&regs[op->p2], truth ? 1 : 0);
        } else if (truth) {
          pc = op->p2 - 1;
        }
        break;
      }

      // Takes effect for the next Compare only, which clears it again, and is used there only if
      // that Compare has p5 bit 0x01 set.
      case OP_Permutation:
        stmt->permutation = op->p4.ints;
        break;

      case OP_Compare: {
        const KeyDesc* key = op->p4.key;
        const int32_t* perm = (op->p5 & 0x01) ? stmt->permutation : nullptr;
        // Starts as equal, so comparing no registers (p3 = 0) reports equality.
        int res = 0;
        const int fields = key != nullptr ? key->key_fields + key->extra_fields : 0;
        for (int k = 0; k < op->p3; ++k) {
          // The permutation picks the registers, while collation and sort order go by position in
          // the key. With the permutation {2, 0} the first comparison is r[p1+2] with r[p2+2],
          // using collation 0.
          const int at = perm != nullptr ? perm[k] : k;
          const CollationDef* coll = k < fields ? key->collations[k] : nullptr;
          bool oom = false;
          res = value_compare(&regs[op->p1 + at], &regs[op->p2 + at], coll, &oom);
          if (oom) goto no_memory;
          if (res != 0) {
            // A descending field turns the sign round, so compare_result is in sort order and Jump
            // needs no knowledge of the directions.
            if (k < fields && key->sort_orders[k]) res = -res;
            break;
          }
        }
        stmt->compare_result = res;
        stmt->permutation = nullptr;
        break;
      }

      // ---- Functions and aggregates ----
      case OP_Function: {
        const int argc = op->p5;
        VmValue** argv = stmt->args;
        if (!gather_args(regs, op->p2, argc, argv)) goto no_memory;
        VmValue* out = &regs[op->p3];
        // The output starts as NULL, so a function that sets no result returns NULL.
        set_null_keep_buffer(out);
        FunctionContext ctx;
        function_context_init(&ctx, out, nullptr, stmt, op, pc,
                              pc > 0 && ops[pc - 1].opcode == OP_CollSeq ? ops[pc - 1].p4.coll : nullptr);
        ctx.func->scalar(&ctx, argc, argv);
        // One test covers the usual case in which there is nothing to do after the call. A
        // function that fails must therefore set error_or_aux as well as error.
        if (ctx.error_or_aux) {
          if (ctx.error != VEXLOR_OK) {
            // On failure the output cell holds the error message, which has to be copied before
            // the cell is used again.
            statement_set_error(stmt, "%s", message_text(out));
            rc = ctx.error;
          }
          // Runs on failure too, because the jump to the error exit comes only after it.
          vm_delete_aux(stmt, pc, static_cast<uint32_t>(op->p1));
          if (rc != VEXLOR_OK) goto abort_due_to_error;
        }
        rc = settle_function_output(out, conn);
        if (rc == VEXLOR_TOO_BIG) goto too_big;
        if (rc != VEXLOR_OK) goto no_memory;
        break;
      }

      case OP_AggStep: {
        const int argc = op->p5;
        VmValue** argv = stmt->args;
        if (!gather_args(regs, op->p2, argc, argv)) goto no_memory;
        VmValue* acc = &regs[op->p3];
        // The step's result cell: only an error message ever lands in it,
        // so it is set up inline and released only when it took memory.
        VmValue scratch;
        std::memset(&scratch, 0, sizeof(scratch));
        scratch.flags = VF_NULL;
        scratch.enc = ENC_UTF8;
        scratch.conn = conn;
        const VmOp* before = pc > 0 ? &ops[pc - 1] : nullptr;
        FunctionContext ctx;
        function_context_init(&ctx, &scratch, acc, stmt, op, pc,
                              before != nullptr && before->opcode == OP_CollSeq ? before->p4.coll : nullptr);
        ctx.func->step(&ctx, argc, argv);
        // While an aggregate accumulates, n of its cell serves as the number of steps taken, not
        // as a length.
        ++acc->n;
        if (ctx.error != VEXLOR_OK) {
          // The message lives in scratch, so it must be copied into the statement before scratch
          // is cleared below.
          statement_set_error(stmt, "%s", message_text(&scratch));
          rc = ctx.error;
        }
        // Passes skip on to the program through the register that the preceding CollSeq set to 0.
        if (ctx.skip && before != nullptr && before->opcode == OP_CollSeq && before->p1 != 0) {
          store_int(&regs[before->p1], 1);
        }
        if ((scratch.flags & VF_NEEDS_RELEASE) || scratch.own_buffer != nullptr) {
          value_clear(&scratch);
        }
        if (rc != VEXLOR_OK) goto abort_due_to_error;
        break;
      }

      case OP_AggFinal: {
        VmValue* acc = &regs[op->p1];
        VmValue result;
        value_init(&result, conn);
        // The final value goes into a separate cell because acc still holds the accumulator that
        // the function reads. It is moved over acc afterwards, with acc's own connection put back.
        ResultCode frc = vm_call_final(acc, op->p4.func, stmt, &result, nullptr);
        if (frc != VEXLOR_OK) {
          statement_set_error(stmt, "%s", message_text(&result));
          value_clear(&result);
          rc = frc;
          goto abort_due_to_error;
        }
        Connection* keep = acc->conn;
        value_move(acc, &result);
        acc->conn = keep;
        rc = settle_function_output(acc, conn);
        if (rc == VEXLOR_TOO_BIG) goto too_big;
        if (rc != VEXLOR_OK) goto no_memory;
        break;
      }

      // ---- Results ----
      case OP_ResultRow: {
        if (progress != nullptr && steps >= progress_limit) {
          if (progress(conn->progress_arg) != 0) {
            rc = VEXLOR_INTERRUPT;
            goto abort_due_to_error;
          }
          // Moves the limit to the next multiple of the interval: at step 1050 with an interval of
          // 1000 it becomes 2000.
          progress_limit = steps + progress_n - steps % progress_n;
        }
        // A row is not handed out while immediate foreign key violations are outstanding. The
        // message is set here, so the exit does not replace it with the general text.
        if (stmt->fk_counter > 0 || (conn != nullptr && conn->deferred_immediate > 0)) {
          rc = VEXLOR_CONSTRAINT_FOREIGN_KEY;
          stmt->error_action = OE_ABORT;
          statement_set_error(stmt, "FOREIGN KEY constraint failed");
          goto abort_due_to_error;
        }
        // Makes the column caches of the cursors stale. Stepping by two keeps the parity, so a
        // generation that starts odd never reaches 0, the value that marks a stale cache.
        stmt->cache_generation += 2;
        VmValue* row = &regs[op->p1];
        // The caller reads these cells after this function has returned. Borrowed bytes are
        // therefore copied into the cell and unterminated text gets its terminator now, while a
        // failure can still be reported.
        for (int k = 0; k < op->p2; ++k) {
          VmValue* cell = &row[k];
          if ((cell->flags & VF_EPHEMERAL) && value_make_writable(cell) != VEXLOR_OK) {
            goto no_memory;
          }
          if ((cell->flags & VF_TEXT) && !(cell->flags & VF_TERM) &&
              value_text(cell, cell->enc) == nullptr) {
            goto no_memory;
          }
        }
        if (*oom_flag) goto no_memory;
        stmt->result_row = row;
        // The next call continues behind this instruction; run_ops, stored at vm_return, tells it
        // in which program.
        stmt->pc = pc + 1;
        rc = VEXLOR_ROW;
        goto vm_return;
      }

      // ---- Sub-programs ----
      case OP_Program: {
        TriggerProgram* sub = op->p4.sub;
        // With p5 set, a sub-program that is already active further up the chain of frames is not
        // entered again. The instruction then does nothing and the caller goes on.
        if (op->p5 != 0) {
          bool running = false;
          for (VmFrame* f = stmt->frame; f != nullptr; f = f->parent) {
            if (f->token == sub->token) running = true;
          }
          if (running) break;
        }
        const int depth_limit = conn != nullptr ? conn->limits[LIMIT_TRIGGER_DEPTH] : 1000;
        if (stmt->frame_depth >= depth_limit) {
          rc = VEXLOR_ERROR;
          statement_set_error(stmt, "too many levels of trigger recursion");
          goto abort_due_to_error;
        }
        VmValue* cell = &regs[op->p3];
        VmFrame* frame;
        // A frame stays in its register after the call, so a Program inside a loop allocates once
        // and reuses the memory on later rounds.
        if (cell->flags & VF_FRAME) {
          frame = cell->u.frame;
        } else {
          // Cursors live in the registers at the top of the range, so room is added for them. A
          // program with 5 registers and 2 cursors gets 7: cursor 0 uses r[7] and cursor 1 uses
          // r[6].
          const int child_regs = sub->register_count + sub->cursor_count;
          // One block holds the VmFrame, the registers with an extra cell because they are
          // numbered from 1, the cursor pointers and the once flags. The pointer arithmetic
          // further down must follow this same order.
          const int64_t bytes = static_cast<int64_t>(sizeof(VmFrame)) +
                                static_cast<int64_t>(sizeof(VmValue)) * (child_regs + 1) +
                                static_cast<int64_t>(sizeof(VmCursor*)) * sub->cursor_count +
                                sub->once_count + 1;
          frame = static_cast<VmFrame*>(conn_alloc_zero(conn, bytes));
          if (frame == nullptr) goto no_memory;
          frame->stmt = stmt;
          frame->child_register_count = child_regs;
          frame->child_cursor_count = sub->cursor_count;
          frame->child_once_count = sub->once_count;
          VmValue* child = frame_child_registers(frame);
          for (int r = 0; r <= child_regs; ++r) value_init(&child[r], conn, VF_UNDEFINED);
          value_release(cell);
          cell->u.frame = frame;
          cell->flags = VF_FRAME;
        }
        // The plain fields of the frame describe the caller and are what frame_restore brings
        // back; the child_ fields set at allocation describe the callee. They must be filled
        // before the statement is switched over below.
        frame->ops = ops;
        frame->op_count = stmt->frame != nullptr ? stmt->frame->op_count : stmt->program.op_count;
        frame->registers = regs;
        frame->register_count = stmt->register_count;
        frame->cursors = stmt->cursors;
        frame->cursor_count = stmt->cursor_count;
        frame->once_flags = stmt->once_flags;
        frame->once_count = stmt->once_count;
        frame->pc = pc;
        frame->last_rowid = stmt->last_rowid;
        frame->change_count = stmt->change_count;
        frame->conn_change_count = conn != nullptr ? conn->changes : 0;
        frame->fk_counter = stmt->fk_counter;
        frame->token = sub->token;
        frame->parent = stmt->frame;
        stmt->frame = frame;
        ++stmt->frame_depth;
        // The callee counts its own changes and violations from zero, while the caller's numbers
        // wait in the frame.
        stmt->change_count = 0;
        stmt->fk_counter = 0;
        VmValue* child = frame_child_registers(frame);
        auto* child_cursors = reinterpret_cast<VmCursor**>(child + frame->child_register_count + 1);
        auto* child_once = reinterpret_cast<uint8_t*>(child_cursors + frame->child_cursor_count);
        stmt->registers = regs = child;
        stmt->register_count = frame->child_register_count;
        stmt->cursors = child_cursors;
        stmt->cursor_count = frame->child_cursor_count;
        stmt->once_flags = child_once;
        stmt->once_count = frame->child_once_count;
        // Needed for a reused frame, whose flags still show what ran during the previous call.
        std::memset(child_once, 0, static_cast<size_t>(frame->child_once_count));
        ops = sub->ops;
        // The loop's increment turns this into address 0 of the sub-program.
        pc = -1;
        break;
      }

      case OP_Param: {
        VmFrame* f = stmt->frame;
        // Reads from the caller's registers. The calling Program instruction gives the base in its
        // p1 and this instruction the offset: with a base of 20 and an offset of 2 it reads the
        // caller's r[22].
        const VmValue* from = &f->registers[f->ops[f->pc].p1 + op->p1];
        value_shallow_copy(&regs[op->p2], from, VF_EPHEMERAL);
        break;
      }

      case OP_MemMax: {
        // The maximum is kept in the root program's registers, where NewRowid also looks for its
        // AUTOINCREMENT value, while the candidate comes from the current program. Sub-programs
        // thus raise the same cell.
        VmValue* a = &outermost_registers(stmt)[op->p1];
        VmValue* b = &regs[op->p2];
        int64_t ia = value_int(a);
        int64_t ib = value_int(b);
        store_int(a, ia < ib ? ib : ia);
        break;
      }

      // ---- Counters ----
      case OP_FkCounter:
        // The connection flag is tested first and sends the count to deferred_immediate whatever
        // p1 says. ResultRow holds back rows while that counter or the statement's own is above
        // zero, but not for deferred_constraints.
        if (conn != nullptr && (conn->flags & DBF_DEFER_FOREIGN_KEYS)) {
          conn->deferred_immediate += op->p2;
        } else if (op->p1 != 0) {
          if (conn != nullptr) conn->deferred_constraints += op->p2;
        } else {
          stmt->fk_counter += op->p2;
        }
        break;

      case OP_FkIfZero: {
        const int64_t immediate = conn != nullptr ? conn->deferred_immediate : 0;
        // p1 picks the deferred or the statement counter. In both cases deferred_immediate must be
        // zero too, since FkCounter may have put violations of either kind there.
        bool zero = op->p1 != 0
                        ? (conn == nullptr || conn->deferred_constraints == 0) && immediate == 0
                        : stmt->fk_counter == 0 && immediate == 0;
        if (zero) pc = op->p2 - 1;
        break;
      }

      case OP_ResetCount:
        if (conn != nullptr) {
          // changes is replaced while total_changes accumulates. Resetting the statement's count
          // afterwards keeps the same changes from being added twice.
          conn->changes = stmt->change_count;
          conn->total_changes += stmt->change_count;
        }
        stmt->change_count = 0;
        break;

      // With p1 = 0 each statement of the connection is marked, this one included; otherwise only
      // this one. A marked statement fails at its next attempt to open a table or index cursor.
      case OP_Expire:
        if (op->p1 == 0 && conn != nullptr) {
          for (Statement* s = conn->statements; s != nullptr; s = s->next) s->flags |= STMT_EXPIRED;
        } else {
          stmt->flags |= STMT_EXPIRED;
        }
        break;

      case OP_MakeRecord: {
        // p4 serves as the affinity string only when it holds a pointer; with no operand or an
        // integer one the values are stored as they are.
        const char* affinities =
            op->p4_kind != ARG4_NONE && op->p4_kind != ARG4_INT32 ? op->p4.z : nullptr;
        rc = record_make(&regs[op->p1], op->p2, affinities, stmt->min_write_format, length_limit,
                         &regs[op->p3]);
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      // ---- Cursors ----
      case OP_ReopenIdx: {
        VmCursor* c = stmt->cursors[op->p1];
        // An index cursor that already stands on the wanted root page is kept. Otherwise the code
        // below opens it, and since it tests for OP_OpenWrite, a cursor opened from here is
        // read-only.
        if (c != nullptr && c->tree_cursor != nullptr && c->root_page == static_cast<uint32_t>(op->p2)) {
          break;
        }
        [[fallthrough]];
      }
      case OP_OpenRead:
      case OP_OpenWrite: {
        if (stmt->flags & STMT_EXPIRED) {
          rc = VEXLOR_ABORT_BY_ROLLBACK;
          goto abort_due_to_error;
        }
        int64_t root = op->p2;
        // With this bit p2 names a register that holds the root page, for a table created earlier
        // in the run. Such a root must be 2 or higher; a smaller number is reported as corruption.
        if (op->p5 & 0x02) {
          root = value_int(&regs[op->p2]);
          if (root < 2) {
            rc = VEXLOR_CORRUPT_BKPT;
            goto abort_due_to_error;
          }
        }
        KeyDesc* kd = op->p4_kind == ARG4_KEYDESC ? op->p4.key : nullptr;
        // An index has as many fields as its key description lists; for a table p4 is the column
        // count itself.
        const int fields = kd != nullptr ? kd->key_fields + kd->extra_fields : op->p4.i;
        if (conn == nullptr || op->p3 < 0 || op->p3 >= conn->database_count ||
            conn->databases[op->p3].tree == nullptr) {
          rc = VEXLOR_INTERNAL;
          goto abort_due_to_error;
        }
        DatabaseSlot* db = &conn->databases[op->p3];
        // Lowers the record format to that of the file, so that MakeRecord writes nothing the
        // file's format does not allow: with the statement at 4 and the file at 1 it becomes 1. It
        // is never raised here.
        if (op->opcode == OP_OpenWrite && db->schema != nullptr && db->schema->file_format >= 1 &&
            db->schema->file_format < stmt->min_write_format) {
          stmt->min_write_format = db->schema->file_format;
        }
        VmCursor* c = vm_cursor_alloc(stmt, op->p1, fields, op->p3, VMC_KIND_TREE);
        if (c == nullptr) goto no_memory;
        // The cursor reads as a null row until a seek or rewind has placed it on an entry.
        c->null_row = 1;
        c->flags = static_cast<uint8_t>(VMC_IS_ORDERED | (kd == nullptr ? VMC_IS_TABLE : 0));
        c->root_page = static_cast<uint32_t>(root);
        // The cursor holds a reference of its own, taken before the tree cursor is opened, so
        // closing the cursor finds it even if that call fails.
        c->key_desc = key_desc_ref(kd);
        rc = tree_cursor_open(db->tree, c->root_page, op->opcode == OP_OpenWrite, kd,
                              &c->tree_cursor);
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      case OP_OpenAutoindex:
      case OP_OpenEphemeral: {
        KeyDesc* kd = op->p4_kind == ARG4_KEYDESC ? op->p4.key : nullptr;
        VmCursor* c = vm_cursor_alloc(stmt, op->p1, op->p2, -1, VMC_KIND_TREE);
        if (c == nullptr) goto no_memory;
        c->null_row = 1;
        c->flags = static_cast<uint8_t>(VMC_EPHEMERAL | (op->p5 != 8 ? VMC_IS_ORDERED : 0));
        static const char kTempName[2] = {0, 0};
        // The temporary tree belongs to the cursor, is created exclusively and is deleted on
        // close. No database slot of the connection refers to it, hence the database number -1
        // above.
        rc = tree_open(conn->vfs, kTempName, conn, &c->temp_tree, op->p5 | 5,
                       OPEN_READWRITE | OPEN_CREATE | OPEN_EXCLUSIVE | OPEN_DELETE_ON_CLOSE |
                           OPEN_TRANSIENT_DB);
        if (rc == VEXLOR_OK) rc = tree_begin(c->temp_tree, 1);
        if (rc == VEXLOR_OK) {
          // A table uses page 1 as its root. An index needs a tree of its own, so one is created
          // and its root replaces the 1.
          uint32_t root = 1;
          if (kd != nullptr) rc = tree_create_table(c->temp_tree, 0, &root);
          if (rc == VEXLOR_OK) {
            c->root_page = root;
            c->key_desc = key_desc_ref(kd);
            if (kd == nullptr) c->flags |= VMC_IS_TABLE;
            rc = tree_cursor_open(c->temp_tree, root, true, kd, &c->tree_cursor);
          }
        }
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      // Has no tree behind it: the single row is the record in register p2, and p3 gives its
      // number of columns.
      case OP_OpenPseudo: {
        VmCursor* c = vm_cursor_alloc(stmt, op->p1, op->p3, -1, VMC_KIND_PSEUDO);
        if (c == nullptr) goto no_memory;
        c->null_row = 1;
        c->flags = VMC_IS_TABLE;
        c->pseudo_register = op->p2;
        break;
      }

      case OP_Close:
        if (stmt->cursors[op->p1] != nullptr) {
          vm_cursor_close(stmt, stmt->cursors[op->p1]);
          // The pointer must be cleared, because ReopenIdx, NextIfOpen and a second Close take a
          // non-null entry for an open cursor.
          stmt->cursors[op->p1] = nullptr;
        }
        break;

      case OP_Sort:
        // A sorter cursor has no tree to rewind, so Sort continues in the code of SorterSort,
        // which does its own counting.
        if (stmt->cursors[op->p1]->kind == VMC_KIND_SORTER) goto sorter_sort;
        ++stmt->counters[STMT_COUNTER_SORT];
        [[fallthrough]];
      case OP_Rewind:
      case OP_Last: {
        VmCursor* c = stmt->cursors[op->p1];
        // Stays true for a cursor without a tree, which is then treated as empty.
        bool empty = true;
        if (c->tree_cursor != nullptr) {
          rc = op->opcode == OP_Last ? tree_last(c->tree_cursor, &empty)
                                     : tree_first(c->tree_cursor, &empty);
          if (rc != VEXLOR_OK) goto op_failed;
        }
        c->cache_generation = 0;
        c->deferred_seek = 0;
        c->pending_step = 0;
        // After Last the cursor stands on the largest entry, so -1 records an entry below the key
        // to come, the same sign tree_move_to gives. An Insert with p5 bit 0x10 passes this on.
        c->seek_result = op->opcode == OP_Last ? -1 : 0;
        c->null_row = empty ? 1 : 0;
        // For Last a p2 of 0 means no jump, so the program continues on an empty table with
        // null_row set.
        if (empty && (op->opcode != OP_Last || op->p2 > 0)) pc = op->p2 - 1;
        break;
      }

      case OP_NextIfOpen:
      case OP_PrevIfOpen:
        // A cursor that was never opened has no more rows: execution falls through as it does at
        // the end of a scan.
        if (stmt->cursors[op->p1] == nullptr) break;
        [[fallthrough]];
      case OP_Next:
      case OP_Prev: {
        VmCursor* c = stmt->cursors[op->p1];
        const bool forward = op->opcode == OP_Next || op->opcode == OP_NextIfOpen;
        bool has_row = false;
        rc = vm_cursor_step(c, forward, &has_row);
        if (rc != VEXLOR_OK) goto op_failed;
        if (has_row) {
          c->null_row = 0;
          // p5 from 1 to 4 names the statement counter to raise for each row reached; other values
          // count nothing.
          if (op->p5 >= 1 && op->p5 <= 4) ++stmt->counters[op->p5];
          // The loop of a scan closes here, so the jump goes through check_jump and a long scan
          // can be interrupted.
          pc = op->p2 - 1;
          goto check_jump;
        }
        c->null_row = 1;
        break;
      }

      case OP_Column: {
        rc = vm_column(stmt, stmt->cursors[op->p1], op->p2, &regs[op->p3], op);
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      case OP_Rowid: {
        VmCursor* c = stmt->cursors[op->p1];
        VmValue* out = &regs[op->p2];
        if (c->null_row) {
          out->flags = VF_NULL;
        } else if (c->deferred_seek) {
          out->u.i = c->deferred_target;
        } else {
          // The cursor may have to find its place again after a change to its tree. If the row has
          // gone this sets null_row, which is why it is tested once more below.
          rc = vm_cursor_settle(c);
          if (rc != VEXLOR_OK) goto op_failed;
          if (c->null_row || c->tree_cursor == nullptr || tree_cursor_eof(c->tree_cursor)) {
            out->flags = VF_NULL;
          } else {
            out->u.i = tree_cursor_intkey(c->tree_cursor);
          }
        }
        break;
      }

      case OP_IdxRowid: {
        VmCursor* c = stmt->cursors[op->p1];
        VmValue* out = &regs[op->p2];
        // Settling comes first, since it can turn the cursor into a null row, which then gives
        // NULL instead of reading an entry.
        rc = vm_cursor_settle(c);
        if (rc != VEXLOR_OK) goto op_failed;
        if (c->null_row || tree_cursor_eof(c->tree_cursor)) {
          out->flags = VF_NULL;
        } else {
          int64_t rowid = 0;
          rc = vm_index_entry_rowid(stmt, c, &rowid);
          if (rc != VEXLOR_OK) goto op_failed;
          out->u.i = rowid;
        }
        break;
      }

      case OP_RowKey:
      case OP_RowData:
        rc = vm_cursor_payload(stmt, stmt->cursors[op->p1], &regs[op->p2]);
        if (rc != VEXLOR_OK) goto op_failed;
        break;

      // Makes the cursor read as NULLs without moving the tree cursor. The lost position stops a
      // later Next or Prev from going on from the old place.
      case OP_NullRow: {
        VmCursor* c = stmt->cursors[op->p1];
        c->null_row = 1;
        c->cache_generation = 0;
        c->deferred_seek = 0;
        c->pending_step = VMC_POSITION_LOST;
        break;
      }

      case OP_Count: {
        int64_t n = 0;
        rc = tree_count(stmt->cursors[op->p1]->tree_cursor, &n);
        if (rc != VEXLOR_OK) goto op_failed;
        regs[op->p2].u.i = n;
        break;
      }

      case OP_Sequence:
        // Returns the number before raising it. SequenceTest uses the same counter, so mixing both
        // on one cursor affects when the test jumps.
        regs[op->p2].u.i = stmt->cursors[op->p1]->sequence++;
        break;

      case OP_SequenceTest:
        // Jumps only while the counter is still 0, but raises it each time, so at most the first
        // test of a fresh counter jumps.
        if (stmt->cursors[op->p1]->sequence++ == 0) pc = op->p2 - 1;
        break;

      // ---- Seeks ----
      case OP_SeekLT:
      case OP_SeekLE:
      case OP_SeekGE:
      case OP_SeekGT: {
        VmCursor* c = stmt->cursors[op->p1];
        // A local copy, because a fractional row id below may turn the search into a neighbouring
        // one.
        int oc = op->opcode;
        int res = 0;
        c->null_row = 0;
        c->deferred_seek = 0;
        c->cache_generation = 0;
        c->pending_step = 0;
        if (c->flags & VMC_IS_TABLE) {
          VmValue* in = &regs[op->p3];
          // The key register is converted only for the search. Its flags are put back afterwards,
          // so the program still sees the original type.
          const uint16_t saved = in->flags;
          compare_numeric_affinity(in);
          const uint16_t numeric = static_cast<uint16_t>(in->flags & (VF_INT | VF_REAL));
          const int64_t key = value_int(in);
          const double real = in->u.r;
          in->flags = saved;
          // A key that is no number cannot be a row id, so the instruction jumps to p2 without
          // searching.
          if (numeric == 0) {
            pc = op->p2 - 1;
            break;
          }
          // The integer key is the truncated real, so the operator is adjusted for the lost
          // fraction. SeekGE 4.5 becomes GT 4 and finds 5 rather than 4; SeekLT 4.5 becomes LE 4.
          // For -4.5 the key is -4, above the real, so SeekLE becomes LT and SeekGT becomes GE.
          if (numeric == VF_REAL) {
            if (real < static_cast<double>(key)) {
              if (oc == OP_SeekGT) oc = OP_SeekGE;
              if (oc == OP_SeekLE) oc = OP_SeekLT;
            } else if (real > static_cast<double>(key)) {
              if (oc == OP_SeekLT) oc = OP_SeekLE;
              if (oc == OP_SeekGE) oc = OP_SeekGT;
            }
          }
          rc = tree_move_to(c->tree_cursor, nullptr, key, false, &res);
          c->deferred_target = key;
        } else {
          VmValue* first = &regs[op->p3];
          if ((first->flags & VF_ZERO) && value_expand_zeroblob(first) != VEXLOR_OK) {
            goto no_memory;
          }
          UnpackedKey key{};
          key.key_desc = c->key_desc;
          key.field_count = static_cast<uint16_t>(op->p4.i);
          // Decides how entries that match each given key field compare: -1 makes them count as
          // smaller than the key, 1 as larger. With entries (5,1), (5,2), (6,1) and the key (5),
          // SeekGT passes both fives and ends on (6,1), while SeekGE stops at (5,1).
          key.default_result = (oc == OP_SeekLE || oc == OP_SeekGT) ? -1 : 1;
          key.values = first;
          rc = tree_move_to(c->tree_cursor, &key, 0, false, &res);
          // Errors met while comparing keys are left in the key, not in the return value, so both
          // have to be checked.
          if (rc == VEXLOR_OK && key.error_code != 0) rc = static_cast<ResultCode>(key.error_code);
        }
        if (rc != VEXLOR_OK) goto op_failed;
        c->seek_result = res;
        bool none = false;
        bool at_end = false;
        if (oc == OP_SeekGE || oc == OP_SeekGT) {
          // The search may stop on a neighbour of the wanted position. An entry below the key, or
          // the key itself for GT, is left by one step forward; the branch for LT and LE does the
          // same backwards. seek_result is reset because it described the place before the step.
          if (res < 0 || (res == 0 && oc == OP_SeekGT)) {
            c->seek_result = 0;
            rc = tree_next(c->tree_cursor, &at_end);
            none = at_end;
          } else {
            none = tree_cursor_eof(c->tree_cursor);
          }
        } else {
          if (res > 0 || (res == 0 && oc == OP_SeekLT)) {
            c->seek_result = 0;
            rc = tree_prev(c->tree_cursor, &at_end);
            none = at_end;
          } else {
            none = tree_cursor_eof(c->tree_cursor);
          }
        }
        if (rc != VEXLOR_OK) goto op_failed;
        if (none) {
          c->null_row = 1;
          pc = op->p2 - 1;
        }
        break;
      }

      // Only notes the wanted row id. vm_cursor_settle moves the cursor when an entry is really
      // needed, so a row of which only the id is read costs no search.
      case OP_Seek: {
        VmCursor* c = stmt->cursors[op->p1];
        c->null_row = 0;
        c->deferred_target = value_int(&regs[op->p2]);
        c->deferred_seek = 1;
        c->cache_generation = 0;
        c->pending_step = 0;
        break;
      }

      case OP_NotExists: {
        VmCursor* c = stmt->cursors[op->p1];
        int res = 0;
        // r[p3] must already hold an integer, since u.i is read without a conversion.
        rc = tree_move_to(c->tree_cursor, nullptr, regs[op->p3].u.i, false, &res);
        if (rc != VEXLOR_OK) goto op_failed;
        c->seek_result = res;
        c->null_row = 0;
        c->deferred_seek = 0;
        c->cache_generation = 0;
        c->pending_step = 0;
        // When the row is missing, seek_result keeps the side on which the search ended, so that
        // an Insert with p5 bit 0x10 can pass it to the tree.
        if (res != 0) {
          c->null_row = 1;
          pc = op->p2 - 1;
        }
        break;
      }

      case OP_NoConflict:
      case OP_NotFound:
      case OP_Found: {
        VmCursor* c = stmt->cursors[op->p1];
        UnpackedKey key{};
        key.key_desc = c->key_desc;
        VmValue* unpacked = nullptr;
        int capacity = 0;
        // The key comes in one of two forms: p4 counts values lying in registers from p3 on, or
        // r[p3] holds a finished record that must be unpacked into temporary cells.
        if (op->p4_kind == ARG4_INT32 && op->p4.i > 0) {
          key.field_count = static_cast<uint16_t>(op->p4.i);
          key.values = &regs[op->p3];
          for (int k = 0; k < op->p4.i; ++k) {
            VmValue* v = &regs[op->p3 + k];
            if ((v->flags & VF_ZERO) && value_expand_zeroblob(v) != VEXLOR_OK) goto no_memory;
          }
        } else {
          VmValue* rec = &regs[op->p3];
          if ((rec->flags & VF_ZERO) && value_expand_zeroblob(rec) != VEXLOR_OK) goto no_memory;
          // One cell more than the described fields, and the same number goes to record_unpack as
          // its bound and to the clean-up loop below.
          capacity = c->key_desc->key_fields + c->key_desc->extra_fields + 1;
          unpacked = static_cast<VmValue*>(
              conn_alloc(conn, static_cast<int64_t>(sizeof(VmValue)) * capacity));
          if (unpacked == nullptr) goto no_memory;
          for (int k = 0; k < capacity; ++k) value_init(&unpacked[k], conn);
          key.values = unpacked;
          record_unpack(c->key_desc, rec->n, rec->z, &key, capacity);
        }
        // With 0 an entry that matches all the given fields is an exact hit, even when it has
        // further ones.
        key.default_result = 0;
        bool jump = false;
        // In a unique index a NULL conflicts with nothing, so one NULL among the fields is enough
        // to jump. The search is still made and sets the cursor state.
        if (op->opcode == OP_NoConflict) {
          for (int k = 0; k < key.field_count; ++k) {
            if (key.values[k].flags & VF_NULL) jump = true;
          }
        }
        int res = 0;
        rc = tree_move_to(c->tree_cursor, &key, 0, false, &res);
        if (rc == VEXLOR_OK && key.error_code != 0) rc = static_cast<ResultCode>(key.error_code);
        // The temporary cells are freed before rc is looked at, so a failed search does not leak
        // them.
        if (unpacked != nullptr) {
          for (int k = 0; k < capacity; ++k) value_clear(&unpacked[k]);
          conn_free(conn, unpacked);
        }
        if (rc != VEXLOR_OK) goto op_failed;
        const bool found = res == 0 && !tree_cursor_eof(c->tree_cursor);
        c->seek_result = res;
        c->null_row = found ? 0 : 1;
        c->deferred_seek = 0;
        c->cache_generation = 0;
        c->pending_step = 0;
        // Found jumps on a hit, the two others on a miss. Adding to jump rather than setting it
        // preserves the NULL case of NoConflict.
        if (op->opcode == OP_Found ? found : !found) jump = true;
        if (jump) pc = op->p2 - 1;
        break;
      }

      case OP_IdxLE:
      case OP_IdxGT:
      case OP_IdxLT:
      case OP_IdxGE: {
        VmCursor* c = stmt->cursors[op->p1];
        UnpackedKey key{};
        key.key_desc = c->key_desc;
        key.field_count = static_cast<uint16_t>(op->p4.i);
        // The comparison gives the entry relative to the key, and this is its value when the given
        // fields are equal. For LE and GT equality counts as below the key, for LT and GE as 0, so
        // two formulas can serve the four tests.
        key.default_result = (op->opcode == OP_IdxLE || op->opcode == OP_IdxGT) ? -1 : 0;
        key.values = &regs[op->p3];
        int r = 0;
        rc = vm_index_entry_compare(stmt, c, &key, &r);
        if (rc != VEXLOR_OK) goto op_failed;
        // On equal fields IdxGE has r = 0 and v = 1, so it jumps; IdxGT has r = -1 and v = 0, so
        // it does not. IdxLE has r = -1 and v = 1 and jumps; IdxLT has v = 0 and does not.
        const int v = (op->opcode == OP_IdxLE || op->opcode == OP_IdxLT) ? -r : r + 1;
        if (v > 0) pc = op->p2 - 1;
        break;
      }

      // ---- Writes ----
      case OP_NewRowid: {
        VmValue* autoinc = nullptr;
        // The AUTOINCREMENT register belongs to the root program, also when the insert runs inside
        // a sub-program.
        if (op->p3 != 0) autoinc = &outermost_registers(stmt)[op->p3];
        int64_t v = 0;
        rc = vm_new_rowid(stmt, stmt->cursors[op->p1], autoinc, &v);
        if (rc != VEXLOR_OK) goto op_failed;
        regs[op->p2].u.i = v;
        break;
      }

      case OP_Insert:
      case OP_InsertInt: {
        VmCursor* c = stmt->cursors[op->p1];
        VmValue* data = &regs[op->p2];
        // Insert takes the row id from a register that must hold an integer, InsertInt from the
        // instruction itself.
        const int64_t key = op->opcode == OP_Insert ? regs[op->p3].u.i : op->p3;
        if (op->p5 & 0x02) stmt->last_rowid = key;
        const void* bytes = nullptr;
        int n = 0;
        int zeros = 0;
        // A NULL record is stored as an entry without data. Zeros at the end of a blob are passed
        // on as a count, so they need not be written out in memory first.
        if (!(data->flags & VF_NULL)) {
          bytes = data->z;
          n = data->n;
          if (data->flags & VF_ZERO) zeros = data->u.zeros;
        }
        // With bit 0x10 the tree is told the result of the last seek, so the program must not have
        // moved the cursor since then.
        rc = tree_insert(c->tree_cursor, nullptr, 0, key, bytes, n, zeros, (op->p5 & 0x08) != 0,
                         (op->p5 & 0x10) ? c->seek_result : 0);
        // The cursor state is reset before rc is checked, because even a failed write may have
        // changed the tree under the cached record.
        c->deferred_seek = 0;
        c->cache_generation = 0;
        c->pending_step = 0;
        if (rc != VEXLOR_OK) goto op_failed;
        if (op->p5 & 0x01) ++stmt->change_count;
        // The hook is called only when p4 carries a name, and not for temporary cursors, whose
        // database is -1 and has no slot to take a name from.
        if (conn->update_hook != nullptr && op->p4_kind != ARG4_NONE && op->p4.z != nullptr &&
            c->database >= 0) {
          conn->update_hook(conn->update_arg, (op->p5 & 0x04) ? 23 : 18,
                            conn->databases[c->database].name, op->p4.z, key);
        }
        break;
      }

      case OP_Delete: {
        VmCursor* c = stmt->cursors[op->p1];
        rc = vm_cursor_delete(stmt, c, !(op->p5 & VM_DELETE_NO_REPOSITION));
        if (rc != VEXLOR_OK) goto op_failed;
        // The flag for counting the change is in p2 here, while Insert has it in p5, which this
        // instruction uses for the reposition choice.
        if (op->p2 & 0x01) ++stmt->change_count;
        // The hook runs after the entry has gone, so the row id comes from deferred_target, where
        // the delete leaves it. Index cursors have no row id of this kind and are passed over.
        if (conn->update_hook != nullptr && op->p4_kind != ARG4_NONE && op->p4.z != nullptr &&
            (c->flags & VMC_IS_TABLE) && c->database >= 0) {
          conn->update_hook(conn->update_arg, 9, conn->databases[c->database].name, op->p4.z,
                            c->deferred_target);
        }
        break;
      }

      case OP_IdxInsert: {
        VmCursor* c = stmt->cursors[op->p1];
        VmValue* key = &regs[op->p2];
        // The tree gets the record as its key and no count of zeros, so a counted tail must be
        // written out before the insert.
        if ((key->flags & VF_ZERO) && value_expand_zeroblob(key) != VEXLOR_OK) goto no_memory;
        rc = tree_insert(c->tree_cursor, key->z, key->n, 0, nullptr, 0, 0, op->p3 != 0,
                         (op->p5 & 0x10) ? c->seek_result : 0);
        c->cache_generation = 0;
        c->pending_step = 0;
        if (rc != VEXLOR_OK) goto op_failed;
        if (op->p5 & 0x01) ++stmt->change_count;
        break;
      }

      case OP_IdxDelete: {
        VmCursor* c = stmt->cursors[op->p1];
        UnpackedKey key{};
        key.key_desc = c->key_desc;
        key.field_count = static_cast<uint16_t>(op->p3);
        key.default_result = 0;
        key.values = &regs[op->p2];
        int res = 0;
        rc = tree_move_to(c->tree_cursor, &key, 0, false, &res);
        if (rc == VEXLOR_OK && key.error_code != 0) rc = static_cast<ResultCode>(key.error_code);
        // A missing entry is no error: nothing is deleted and the program goes on.
        if (rc == VEXLOR_OK && res == 0 && !tree_cursor_eof(c->tree_cursor)) {
          rc = vm_cursor_delete(stmt, c, !(op->p5 & VM_DELETE_NO_REPOSITION));
        }
        c->cache_generation = 0;
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      // ---- Row-id sets ----
      case OP_RowSetAdd:
        if (vm_rowset_add(&regs[op->p1], value_int(&regs[op->p2])) != VEXLOR_OK) goto no_memory;
        break;

      case OP_RowSetRead: {
        int64_t v = 0;
        // Each read takes the smallest member out of the set, so a loop over it sees ascending row
        // ids and comes to an end.
        if (vm_rowset_next(&regs[op->p1], &v)) {
          store_int(&regs[op->p3], v);
          // Checked for each member, so that a loop over a large set can be stopped.
          if (*interrupted) goto interrupt;
        } else {
          // The empty set becomes NULL, so the register can start a new set.
          set_null_keep_buffer(&regs[op->p1]);
          pc = op->p2 - 1;
        }
        break;
      }

      // Jumps when the value was added in an earlier batch, p4 being the current batch number. The
      // value may be added to the set at the same time, so a second test is not a mere repeat.
      case OP_RowSetTest: {
        ResultCode trc = VEXLOR_OK;
        const bool found =
            vm_rowset_test(&regs[op->p1], op->p4.i, value_int(&regs[op->p3]), &trc);
        if (trc != VEXLOR_OK) goto no_memory;
        if (found) pc = op->p2 - 1;
        break;
      }

      // ---- Transactions ----
      case OP_Transaction:
      case OP_AutoCommit:
      case OP_Savepoint: {
        if (conn == nullptr) {
          rc = VEXLOR_INTERNAL;
          goto abort_due_to_error;
        }
        bool done = false;
        // Stored before the helpers run, since a BUSY return below bypasses the exits that would
        // record the address, and the next call must repeat this instruction.
        stmt->pc = pc;
        if (op->opcode == OP_Transaction) {
          rc = vm_op_transaction(stmt, op);
        } else if (op->opcode == OP_AutoCommit) {
          rc = vm_op_autocommit(stmt, op, &done);
        } else {
          rc = vm_op_savepoint(stmt, op, &done);
        }
        if (rc == VEXLOR_BUSY) {
          // Resumable at this instruction.
          stmt->rc = VEXLOR_BUSY;
          goto vm_return;
        }
        if (rc != VEXLOR_OK) goto op_failed;
        if (done) {
          // The helper may already have halted the run itself; halting is needed only if the
          // statement is still in its ready state.
          if (stmt->state == STMT_STATE_READY) (void)vm_halt(stmt);
          rc = stmt->rc != VEXLOR_OK ? VEXLOR_ERROR : VEXLOR_DONE;
          goto vm_return;
        }
        break;
      }

      // ---- Schema and files ----
      case OP_ReadCookie: {
        uint32_t v = 0;
        rc = tree_get_meta(conn->databases[op->p1].tree, op->p3, &v);
        if (rc != VEXLOR_OK) goto op_failed;
        // The 32-bit value is taken as signed before it is widened: 0xFFFFFFFF is stored as -1,
        // not as 4294967295.
        regs[op->p2].u.i = static_cast<int32_t>(v);
        break;
      }

      case OP_SetCookie: {
        DatabaseSlot* db = &conn->databases[op->p1];
        const auto v = static_cast<uint32_t>(value_int(&regs[op->p3]));
        rc = tree_update_meta(db->tree, op->p2, v);
        if (rc != VEXLOR_OK) goto op_failed;
        // Fields 1 and 2 have copies in the loaded schema, which must follow the file. OpenWrite
        // reads file_format from there to choose the record format.
        if (db->schema != nullptr && op->p2 == 1) db->schema->schema_cookie = static_cast<int32_t>(v);
        if (db->schema != nullptr && op->p2 == 2) db->schema->file_format = static_cast<uint8_t>(v);
        // A change in slot 1 expires the other statements of the connection. This one is spared,
        // because it would otherwise fail at its next open.
        if (op->p1 == 1) {
          for (Statement* s = conn->statements; s != nullptr; s = s->next) {
            if (s != stmt) s->flags |= STMT_EXPIRED;
          }
        }
        break;
      }

      case OP_CreateTable:
      case OP_CreateIndex: {
        uint32_t root = 0;
        // Both instructions create an empty tree and leave its root page in r[p2]; they differ
        // only in the table flag.
        rc = tree_create_table(conn->databases[op->p1].tree,
                               op->opcode == OP_CreateTable ? TREE_CREATE_TABLE : 0, &root);
        if (rc != VEXLOR_OK) goto op_failed;
        regs[op->p2].u.i = root;
        break;
      }

      case OP_Destroy: {
        // Dropping a tree may move another one's root page, so it is refused while another
        // statement is reading.
        if (conn->reading_statements > 1) {
          rc = VEXLOR_LOCKED;
          stmt->error_action = OE_ABORT;
          goto abort_due_to_error;
        }
        uint32_t moved = 0;
        rc = tree_drop_table(conn->databases[op->p3].tree, static_cast<uint32_t>(op->p1), &moved);
        if (rc != VEXLOR_OK) goto op_failed;
        regs[op->p2].u.i = moved;
        // moved is 0 when no root page changed its place. The slot is stored plus one, so that 0
        // can stand for no change.
        if (moved != 0) stmt->schema_changed_db = static_cast<uint8_t>(op->p3 + 1);
        break;
      }

      case OP_Clear: {
        int64_t rows = 0;
        rc = tree_clear_table(conn->databases[op->p2].tree, static_cast<uint32_t>(op->p1), &rows);
        if (rc != VEXLOR_OK) goto op_failed;
        // The deleted rows always count as changes of the statement; a positive p3 adds them to
        // that register as well.
        stmt->change_count += static_cast<int32_t>(rows);
        if (op->p3 > 0) {
          VmValue* acc = &regs[op->p3];
          store_int(acc, value_int(acc) + rows);
        }
        break;
      }

      // ---- Sorter cursors (vm/sorter.h) ----
      case OP_SorterOpen: {
        VmCursor* c = vm_cursor_alloc(stmt, op->p1, op->p2, -1, VMC_KIND_SORTER);
        if (c == nullptr) goto no_memory;
        c->null_row = 1;
        c->key_desc = key_desc_ref(op->p4_kind == ARG4_KEYDESC ? op->p4.key : nullptr);
        rc = sorter_init(conn, op->p3, c);
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      case OP_SorterInsert: {
        VmCursor* c = stmt->cursors[op->p1];
        VmValue* key = &regs[op->p2];
        if ((key->flags & VF_ZERO) && value_expand_zeroblob(key) != VEXLOR_OK) goto no_memory;
        rc = sorter_write(c, key);
        if (rc != VEXLOR_OK) goto op_failed;
        if (op->p5 & 0x01) ++stmt->change_count;
        break;
      }

      case OP_SorterSort:
      sorter_sort: {
        // Also reached from OP_Sort, so the counter is raised here for both.
        ++stmt->counters[STMT_COUNTER_SORT];
        VmCursor* c = stmt->cursors[op->p1];
        bool at_end = true;
        rc = sorter_rewind(c, &at_end);
        // The state is set before rc is checked. at_end starts as true, so a failure that leaves
        // it alone makes the cursor a null row.
        c->null_row = at_end ? 1 : 0;
        c->cache_generation = 0;
        if (rc != VEXLOR_OK) goto op_failed;
        if (at_end) pc = op->p2 - 1;
        break;
      }

      case OP_SorterNext: {
        VmCursor* c = stmt->cursors[op->p1];
        bool at_end = true;
        rc = sorter_next(conn, c, &at_end);
        if (rc != VEXLOR_OK) goto op_failed;
        c->cache_generation = 0;
        // The jump back goes through check_jump, as with Next; at the end of the rows execution
        // falls through.
        if (!at_end) {
          c->null_row = 0;
          pc = op->p2 - 1;
          goto check_jump;
        }
        c->null_row = 1;
        break;
      }

      case OP_SorterData: {
        rc = sorter_rowkey(stmt->cursors[op->p1], &regs[op->p2]);
        // Cursor p3 decodes its columns from the record register that has just been refilled, so
        // offsets cached from the previous row no longer fit.
        if (stmt->cursors[op->p3] != nullptr) stmt->cursors[op->p3]->cache_generation = 0;
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      case OP_SorterCompare: {
        int res = 0;
        rc = sorter_compare(stmt->cursors[op->p1], &regs[op->p3], op->p4.i, &res);
        if (rc != VEXLOR_OK) goto op_failed;
        // Jumps when the current sorted row differs from the record in r[p3].
        if (res != 0) pc = op->p2 - 1;
        break;
      }

      case OP_ResetSorter: {
        VmCursor* c = stmt->cursors[op->p1];
        // Serves two kinds of cursor: a sorter is reset by its own function, an ephemeral table is
        // emptied but stays open. A cursor with neither is an internal error.
        if (c->kind == VMC_KIND_SORTER) {
          sorter_reset(conn, static_cast<VmSorter*>(c->sorter));
          c->null_row = 1;
          c->cache_generation = 0;
          break;
        }
        if (c->temp_tree == nullptr) {
          rc = VEXLOR_INTERNAL;
          goto abort_due_to_error;
        }
        rc = tree_clear_table(c->temp_tree, c->root_page, nullptr);
        c->cache_generation = 0;
        c->null_row = 1;
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      case OP_ParseSchema: {
        // The whole schema of the database is read again; the condition
        // in p4 names the rows that changed, all of which are among them.
        schema_reset(conn, op->p1);
        char* message = nullptr;
        // The flag is put back to its earlier value whatever schema_init did with it and whether
        // or not it succeeded.
        const uint8_t was_busy = conn->init_busy;
        rc = schema_init(conn, op->p1, &message);
        conn->init_busy = was_busy;
        // The message must be freed here, and it is copied into the statement first so that the
        // exit keeps it instead of the general text.
        if (message != nullptr) {
          statement_set_error(stmt, "%s", message);
          conn_free(conn, message);
        }
        if (rc != VEXLOR_OK) {
          // A schema that was read only in part must not stay in use, so everything loaded is
          // dropped.
          schema_reset_all(conn);
          goto op_failed;
        }
        break;
      }

      case OP_Pagecount:
        regs[op->p2].u.i = tree_page_count(conn->databases[op->p1].tree);
        break;

      case OP_MaxPgcnt: {
        TreeHandle* t = conn->databases[op->p1].tree;
        uint32_t want = 0;
        if (op->p3 != 0) {
          want = static_cast<uint32_t>(op->p3);
          // The limit cannot go below the present size: asking for 50 pages in a file of 120 gives
          // 120. With p3 = 0 the value passed on remains 0.
          if (want < tree_page_count(t)) want = tree_page_count(t);
        }
        regs[op->p2].u.i = pager_max_page_count(tree_pager(t), want);
        break;
      }

      case OP_DropTable:
      case OP_DropIndex:
      case OP_DropTrigger: {
        if (op->opcode == OP_DropTable) {
          schema_drop_table(conn, op->p1, op->p4.z);
        } else if (op->opcode == OP_DropIndex) {
          schema_drop_index(conn, op->p1, op->p4.z);
        } else {
          // Triggers are unlinked with the rest of the schema, which the
          // next statement reads again.
          schema_reset(conn, op->p1);
        }
        break;
      }

      case OP_Checkpoint: {
        // No database has a write-ahead log: nothing was blocked and the
        // frame counts are unknown.
        store_int(&regs[op->p3], 0);
        store_int(&regs[op->p3 + 1], -1);
        store_int(&regs[op->p3 + 2], -1);
        break;
      }

      case OP_IncrVacuum:
        // Only files without auto-vacuum can be written, so a step has
        // nothing to move and reports completion at once.
        pc = op->p2 - 1;
        break;

      case OP_TableLock:
        // Table locks only matter between connections sharing one cache;
        // every connection has a cache of its own, so none can conflict.
        break;

      case OP_JournalMode: {
        TreeHandle* t = conn->databases[op->p1].tree;
        Pager* pager = tree_pager(t);
        const int old_mode = pager_set_journal_mode(pager, JOURNAL_QUERY);
        int mode = op->p3;
        // The two tests differ only when the change enters or leaves write-ahead logging. Such a
        // change needs autocommit and no other reading statement; changes among the other modes
        // are not held up here.
        if (mode != JOURNAL_QUERY && (mode == JOURNAL_WAL) != (old_mode == JOURNAL_WAL) &&
            (!conn->autocommit || conn->reading_statements > 1)) {
          rc = VEXLOR_ERROR;
          statement_set_error(stmt, "cannot change %s wal mode from within a transaction",
                              mode == JOURNAL_WAL ? "into" : "out of");
          goto abort_due_to_error;
        }
        if (mode != JOURNAL_QUERY) {
          if (old_mode == JOURNAL_MEMORY && mode != JOURNAL_MEMORY) {
            (void)pager_set_journal_mode(pager, JOURNAL_OFF);
          }
          // The mode reported in r[p2] is the one the pager returns, which need not be the one
          // asked for.
          mode = pager_set_journal_mode(pager, mode);
        } else {
          mode = old_mode;
        }
        VmValue* out = &regs[op->p2];
        const char* name = journal_mode_name(mode);
        rc = value_set_text(out, name, -1, ENC_UTF8, VALUE_STATIC);
        if (rc == VEXLOR_OK) rc = value_translate(out, encoding);
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      case OP_IntegrityCk: {
        // p2 root pages from r[p1].., checked in database p5 with at most
        // r[p3] problems; the report (or NULL) replaces r[p1].
        const int n = op->p2;
        // One element more than needed, so the request is never for zero bytes.
        auto* roots = static_cast<uint32_t*>(conn_alloc(conn, int64_t(sizeof(uint32_t)) * (n + 1)));
        if (roots == nullptr) goto no_memory;
        for (int k = 0; k < n; ++k) roots[k] = static_cast<uint32_t>(value_int(&regs[op->p1 + k]));
        VmValue* budget = &regs[op->p3];
        char* report = nullptr;
        int errors = 0;
        rc = tree_integrity_check(conn->databases[op->p5].tree, roots, n,
                                  static_cast<int>(value_int(budget)), &report, &errors);
        // The list of roots is freed before rc is tested, so both outcomes release it.
        conn_free(conn, roots);
        if (rc != VEXLOR_OK) goto op_failed;
        // What is left of the allowance is written back for the next check: 100 allowed and 3
        // found leaves 97.
        store_int(budget, value_int(budget) - errors);
        VmValue* out = &regs[op->p1];
        if (report == nullptr) {
          set_null_keep_buffer(out);
          break;
        }
        // The text is copied into the register because the report is freed on the next line.
        rc = value_set_text(out, report, -1, ENC_UTF8, VALUE_TRANSIENT);
        mem_free(report);
        if (rc == VEXLOR_OK) rc = value_translate(out, encoding);
        if (rc != VEXLOR_OK) goto op_failed;
        break;
      }

      case 0:
      case OP_Noop:
      case OP_Explain:
        break;

      // The opcode's name goes into the message, so a program that needs a missing instruction
      // ends with a clear error instead of running on.
      default:
        rc = VEXLOR_ERROR;
        statement_set_error(stmt, "unsupported instruction: %s", opcode_name(op->opcode));
        goto abort_due_to_error;
    }
    // Instructions that end with break get here and skip the checks below, which are reached only
    // by a goto from a handler.
    continue;

  check_jump:
    // Jumps that may loop check for interruption and progress.
    if (*interrupted) goto interrupt;
    if (progress != nullptr && steps >= progress_limit) {
      // The limit moves on to the next multiple of the interval, so the callback runs about once
      // per interval. A nonzero answer from it ends the run as an interrupt.
      progress_limit = steps + progress_n - steps % progress_n;
      if (progress(conn->progress_arg) != 0) {
        rc = VEXLOR_INTERRUPT;
        goto abort_due_to_error;
      }
    }
  }

op_failed:
  // A failed call below the interpreter: its code picks the exit.
  if (rc == VEXLOR_NO_MEMORY) goto no_memory;
  if (rc == VEXLOR_TOO_BIG) goto too_big;
  goto abort_due_to_error;

// Also marks the connection, so that code outside this statement can see the failure.
no_memory:
  vm_note_oom(conn, VEXLOR_NO_MEMORY);
  statement_set_error(stmt, "out of memory");
  rc = VEXLOR_NO_MEMORY;
  goto abort_due_to_error;

too_big:
  statement_set_error(stmt, "string or blob too big");
  rc = VEXLOR_TOO_BIG;
  goto abort_due_to_error;

interrupt:
  rc = VEXLOR_INTERRUPT;
  statement_set_error(stmt, "%s", result_code_text(VEXLOR_INTERRUPT));
  goto abort_due_to_error;

abort_due_to_error:
  // A memory failure noted on the connection is the real cause of what followed, so it replaces
  // the code at hand. VEXLOR_IO_ERROR_NO_MEMORY keeps its own code.
  if (vm_conn_out_of_memory(conn) && rc != VEXLOR_IO_ERROR_NO_MEMORY) {
    rc = VEXLOR_NO_MEMORY;
    if (stmt->error_text == nullptr) statement_set_error(stmt, "out of memory");
  }
  // The general text of the code is used only when nothing more precise was recorded earlier.
  if (stmt->error_text == nullptr && rc != VEXLOR_IO_ERROR_NO_MEMORY) {
    statement_set_error(stmt, "%s", result_code_text(rc));
  }
  // The code and the address must be in the statement before vm_halt runs, because it is given
  // nothing but the statement.
  stmt->rc = rc;
  stmt->pc = pc;
  log_message(rc, "statement aborts at %d: [%s] %s", pc, stmt->sql ? stmt->sql : "",
              stmt->error_text ? stmt->error_text : "");
  (void)vm_halt(stmt);
  // The flag for this code is raised only after vm_halt, so the halt itself does not run with it
  // set from here.
  if (rc == VEXLOR_IO_ERROR_NO_MEMORY && conn != nullptr) conn->out_of_memory = 1;
  // The caller sees plain ERROR and finds the precise code in stmt->rc.
  rc = VEXLOR_ERROR;

vm_return:
  // Shared by each way out, whether the run has paused or ended, so the row id, step count and
  // current program are stored in every case. The resumed run needs run_ops because a row may have
  // come from inside a sub-program.
  if (conn != nullptr) conn->last_rowid = stmt->last_rowid;
  stmt->counters[STMT_COUNTER_VM_STEP] += steps;
  stmt->run_ops = ops;
  return rc;
}
