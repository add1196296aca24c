// Built-ins called by the interpreter from hand-assembled programs:
// Function, AggStep/AggFinal, their errors, and the current time seen
// once per step.
#include "func_fixture.h"
#include "core/mem.h"
#include "vm/program.h"

namespace {

struct Program1 {
  FuncEnv env;
  Program* prog() { return &env.stmt->program; }
  int op(int opcode, int p1 = 0, int p2 = 0, int p3 = 0) {
    return program_add_op(prog(), opcode, p1, p2, p3);
  }
  // Calls `name` with argc arguments from r[first], result into r[out].
  int call(int opcode, const char* name, int argc, int first, int out) {
    FunctionDef* def = find_function(env, name, argc);
    EXPECT_NE(def, nullptr) << name;
    int at = program_add_op4(prog(), opcode, 0, first, out, def, ARG4_FUNCTION);
    program_change_p5(prog(), at, static_cast<uint8_t>(argc));
    return at;
  }
  void text(const char* z, int reg) { program_add_op4(prog(), OP_String8, 0, reg, 0, z, 0); }
  void int64(int64_t v, int reg) {
    auto* p = static_cast<int64_t*>(conn_alloc(env.conn, sizeof(int64_t)));
    *p = v;
    program_add_op4(prog(), OP_Int64, 0, reg, 0, p, ARG4_INT64);
  }
  ResultCode ready(int registers) {
    ProgramLayout layout{registers, 0, 0, 1, false, false};
    return program_make_ready(env.stmt, &layout);
  }
  ResultCode run() { return vm_execute(env.stmt); }
  VmValue* reg(int r) { return &env.stmt->registers[r]; }
  std::string error() const { return env.stmt->error_text ? env.stmt->error_text : ""; }
};

TEST(InterpreterCalls, ScalarsChain) {
  Program1 p;
  p.text("hello world", 1);
  p.op(OP_Integer, 7, 2);
  p.call(OP_Function, "substr", 2, 1, 3);  // r3 = substr(r1, r2)
  p.call(OP_Function, "upper", 1, 3, 4);   // r4 = upper(r3)
  p.text("%s|%5.1f", 5);
  p.op(OP_SCopy, 4, 6);
  p.op(OP_Integer, 3, 7);
  p.call(OP_Function, "printf", 3, 5, 8);  // r8 = printf(r5, r6, r7)
  p.op(OP_ResultRow, 8, 1);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(8), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW) << p.error();
  EXPECT_EQ(render(p.reg(8)), "'WORLD|  3.0'");
}

TEST(InterpreterCalls, FunctionErrorStopsTheRun) {
  Program1 p;
  p.int64(INT64_MIN, 1);
  p.call(OP_Function, "abs", 1, 1, 2);
  p.op(OP_ResultRow, 2, 1);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(2), VEXLOR_OK);
  EXPECT_EQ(p.run(), VEXLOR_ERROR);
  EXPECT_EQ(p.error(), "integer overflow");
}

// sum over 9223372036854775807 and 1: the final reports the overflow;
// max over the same rows sets the CollSeq register on the row it skips.
TEST(InterpreterCalls, AggregatesThroughTheLoop) {
  Program1 p;
  p.op(OP_Null, 0, 3);                      // 0: sum accumulator
  p.op(OP_Null, 0, 4);                      // 1: max accumulator
  p.int64(INT64_MAX, 1);                    // 2: first row
  p.op(OP_CollSeq, 5);                      // 3: r5 = 0
  p.call(OP_AggStep, "max", 1, 1, 4);       // 4
  p.op(OP_SCopy, 5, 6);                     // 5: r6 = skip flag of row 1
  p.call(OP_AggStep, "sum", 1, 1, 3);       // 6
  p.op(OP_Integer, 1, 1);                   // 7: second row
  p.op(OP_CollSeq, 5);                      // 8
  p.call(OP_AggStep, "max", 1, 1, 4);       // 9
  p.call(OP_AggStep, "sum", 1, 1, 3);       // 10
  program_add_op4(p.prog(), OP_AggFinal, 4, 1, 0, find_function(p.env, "max", 1), ARG4_FUNCTION);
  p.op(OP_ResultRow, 4, 3);                 // max, r5 (row 2 skipped), r6 (row 1 kept)
  program_add_op4(p.prog(), OP_AggFinal, 3, 1, 0, find_function(p.env, "sum", 1), ARG4_FUNCTION);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(6), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW) << p.error();
  EXPECT_EQ(render(p.reg(4)), "9223372036854775807");
  EXPECT_EQ(p.reg(5)->u.i, 1);
  EXPECT_EQ(p.reg(6)->u.i, 0);
  EXPECT_EQ(p.run(), VEXLOR_ERROR);
  EXPECT_EQ(p.error(), "integer overflow");
}

// Every use of the current time within one step gives the same instant,
// read from the vfs once and cached on the statement.
TEST(InterpreterCalls, OneCurrentTimePerStep) {
  Program1 p;
  p.call(OP_Function, "julianday", 0, 1, 1);
  p.text("%f", 2);
  p.text("now", 3);
  p.call(OP_Function, "strftime", 2, 2, 4);  // strftime('%f', 'now')
  p.call(OP_Function, "julianday", 0, 1, 5);
  p.op(OP_ResultRow, 1, 5);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(5), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW) << p.error();
  EXPECT_EQ(value_type(p.reg(1)), VALUE_REAL);
  EXPECT_EQ(p.reg(1)->u.r, p.reg(5)->u.r);
  int64_t cached = p.env.stmt->current_time;
  ASSERT_GT(cached, 0);
  EXPECT_EQ(p.reg(1)->u.r, static_cast<double>(cached) / 86400000.0);
  char want[20];
  fmt_buffer(sizeof want, want, "'%06.3f'", (cached % 60000) / 1000.0);
  EXPECT_EQ(render(p.reg(4)), want);
}

}  // namespace
