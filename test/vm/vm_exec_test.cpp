// The interpreter on hand-assembled programs: arithmetic, comparisons,
// control flow, functions, aggregates, halting and out-of-memory.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fault_mem.h"
#include "vm/function_context.h"
#include "vm/key_desc.h"
#include "vm_fixture.h"

namespace {

// Each test appends instructions to a VmProgram, calls ready() with the highest register number it
// uses (and a parameter count where it binds values), then run(), and inspects registers and
// statement fields. OP_ResultRow makes run() return VEXLOR_ROW with the statement paused, so
// registers can be read before a later run() reaches Halt. The helpers binary() and compare() wrap
// that cycle for table-driven cases, while tests of control flow, functions, triggers and tracing
// assemble their programs directly. Jump targets are plain instruction indexes, so inserting or
// removing an instruction means renumbering the jumps around it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// An operand of a binary-operator test, loaded into a register.
struct Operand {
  // Selects which one of i, r and z holds the operand; the other two stay at their defaults and
  // load() does not read them.
  enum Kind { kNull, kInt, kReal, kText } kind;
  int64_t i = 0;
  double r = 0;
  const char* z = nullptr;
};
Operand N() { return {Operand::kNull}; }
Operand I(int64_t i) { return {Operand::kInt, i}; }
Operand R(double r) { return {Operand::kReal, 0, r}; }
Operand T(const char* z) { return {Operand::kText, 0, 0, z}; }

// Appends exactly one instruction whatever the kind, so callers can count addresses without
// knowing which operand they were given.
void load(VmProgram& p, int reg, const Operand& o) {
  switch (o.kind) {
    case Operand::kNull:
      p.op(OP_Null, 0, reg);
      break;
    case Operand::kInt: {
      // The 64-bit constant does not go into p1 but travels as p4, in memory allocated from the
      // program's own connection. Nothing here frees it; the ARG4_INT64 tag tells the program what
      // the pointer is.
      auto* v = static_cast<int64_t*>(conn_alloc(p.bare.get(), sizeof(int64_t)));
      *v = o.i;
      program_add_op4(p.prog(), OP_Int64, 0, reg, 0, v, ARG4_INT64);
      break;
    }
    case Operand::kReal: {
      auto* v = static_cast<double*>(conn_alloc(p.bare.get(), sizeof(double)));
      *v = o.r;
      program_add_op4(p.prog(), OP_Real, 0, reg, 0, v, ARG4_REAL);
      break;
    }
    case Operand::kText:
      // The text pointer is passed as it stands, with 0 where the numeric cases pass a kind tag.
      // The operands in this file are string literals.
      program_add_op4(p.prog(), OP_String8, 0, reg, 0, o.z, 0);
      break;
  }
}

// Runs "r3 = r2 <op> r1" with b in r2 and a in r1 and returns r3's cell
// rendered as "int:7", "real:2.5" or "null".
std::string binary(int opcode, const Operand& b, const Operand& a) {
  VmProgram p;
  load(p, 1, a);
  load(p, 2, b);
  // Operand order matters for the operators that don't commute: p1 is the right operand, p2 the
  // left and p3 the output. Divide with r2 = 7 and r1 = 2 gives 3.
  p.op(opcode, 1, 2, 3);
  p.op(OP_ResultRow, 3, 1);
  p.op(OP_Halt);
  EXPECT_EQ(p.ready(3), VEXLOR_OK);
  // The row keeps the statement paused, so r3 still holds its value when it is read below.
  EXPECT_EQ(p.run(), VEXLOR_ROW) << p.error();
  VmValue* out = p.reg(3);
  char buf[64];
  switch (value_type(out)) {
    case VALUE_NULL:
      return "null";
    case VALUE_INTEGER:
      std::snprintf(buf, sizeof(buf), "int:%lld", static_cast<long long>(out->u.i));
      return buf;
    case VALUE_REAL:
      // Fifteen significant digits keep the expected strings short: 2^63 prints as
      // 9.22337203685478e+18. The prefix is what tells an integer result from one that moved to
      // floating point.
      std::snprintf(buf, sizeof(buf), "real:%.15g", out->u.r);
      return buf;
    default:
      return "text:" + text_of(out);
  }
}

// The left operand b comes before a, so a table row reads in the order of the expression:
// {OP_Subtract, I(0), I(kMin)} is 0 - kMin.
struct BinaryCase {
  int opcode;
  Operand b;
  Operand a;
  const char* result;
};

// Integer results that don't fit in 64 bits become reals, and the rows sit on both sides of that
// edge. 3037000499 squared is 9223372030926249001 and fits, while 3037000500 squared is
// 9223372037000250000, above the maximum 9223372036854775807. Division truncates toward zero (-7 /
// 2 is -3), a remainder takes the sign of the left operand (-7 % 3 is -1), and a zero divisor
// gives NULL. Remainder works on truncated operands, so 7.5 % 2 is 7 % 2 = 1, but stays real
// because one operand was.
TEST(VmArithmetic, ResultsOverflowAndNull) {
  const BinaryCase cases[] = {
      {OP_Add, I(kMax), I(1), "real:9.22337203685478e+18"},
      {OP_Add, I(kMin), I(-1), "real:-9.22337203685478e+18"},
      {OP_Add, I(kMax), I(kMin), "int:-1"},
      {OP_Subtract, I(0), I(kMin), "real:9.22337203685478e+18"},
      {OP_Subtract, I(-1), I(kMin), "int:9223372036854775807"},
      {OP_Subtract, I(kMin), I(1), "real:-9.22337203685478e+18"},
      {OP_Multiply, I(3037000500), I(3037000500), "real:9.22337203700025e+18"},
      {OP_Multiply, I(3037000499), I(3037000499), "int:9223372030926249001"},
      {OP_Multiply, I(-3037000499), I(3037000499), "int:-9223372030926249001"},
      {OP_Multiply, I(4294967296), I(2147483648), "real:9.22337203685478e+18"},
      {OP_Multiply, I(-4294967296), I(2147483648), "int:-9223372036854775808"},
      {OP_Multiply, I(kMin), I(-1), "real:9.22337203685478e+18"},
      {OP_Divide, I(kMin), I(-1), "real:9.22337203685478e+18"},
      {OP_Divide, I(7), I(2), "int:3"},
      {OP_Divide, I(-7), I(2), "int:-3"},
      {OP_Divide, I(5), I(0), "null"},
      {OP_Divide, R(5.0), I(0), "null"},
      {OP_Divide, I(5), R(0.0), "null"},
      {OP_Divide, R(1.0), R(4.0), "real:0.25"},
      {OP_Remainder, I(5), I(0), "null"},
      {OP_Remainder, I(7), I(-1), "int:0"},
      {OP_Remainder, I(kMin), I(-1), "int:0"},
      {OP_Remainder, I(-7), I(3), "int:-1"},
      {OP_Remainder, R(7.5), I(2), "real:1"},
      {OP_Remainder, R(7.5), R(0.5), "null"},  // divisor truncates to 0
      {OP_Add, T("3"), T("4"), "int:7"},
      {OP_Add, I(1), T("1.5x"), "real:2.5"},
      {OP_Add, I(1), T("abc"), "int:1"},
      {OP_Add, R(2.5), R(2.5), "real:5"},
      {OP_Add, T("2.5"), T("2.5"), "real:5"},    // real text counts as real
      {OP_Multiply, T(" 2 "), I(3), "real:6"},  // " 2 " is only a real number
      {OP_Add, N(), I(1), "null"},
      {OP_Add, I(1), N(), "null"},
      {OP_Multiply, N(), T("x"), "null"},
      {OP_Subtract, R(1e308), R(-1e308), "real:inf"},
  };
  for (const BinaryCase& c : cases) {
    // The opcode name is added to the failure text because the result alone would not show which
    // row of the table failed.
    EXPECT_EQ(binary(c.opcode, c.b, c.a), c.result) << opcode_name(c.opcode);
  }
}

// A negative count shifts the other way: -8 << -1 is -8 >> 1 = -4. Counts of 64 or more give 0,
// except that a right shift of a negative number fills with the sign and gives -1. A count of kMin
// has no positive counterpart in 64 bits, so it needs a case of its own. Text and reals are
// converted to integers first: "12" | 1.9 is 12 | 1 = 13.
TEST(VmArithmetic, BitOperationsAndShifts) {
  const BinaryCase cases[] = {
      {OP_ShiftLeft, I(1), I(64), "int:0"},
      {OP_ShiftLeft, I(1), I(63), "int:-9223372036854775808"},
      {OP_ShiftRight, I(-1), I(70), "int:-1"},
      {OP_ShiftRight, I(-16), I(2), "int:-4"},
      {OP_ShiftRight, I(16), I(64), "int:0"},
      {OP_ShiftLeft, I(1), I(-1), "int:0"},
      {OP_ShiftLeft, I(-8), I(-1), "int:-4"},
      {OP_ShiftRight, I(1), I(-3), "int:8"},
      {OP_ShiftRight, I(-1), I(kMin), "int:0"},  // a left shift by 64
      {OP_BitAnd, I(12), I(10), "int:8"},
      {OP_BitOr, I(12), I(10), "int:14"},
      {OP_BitOr, T("12"), R(1.9), "int:13"},
      {OP_BitAnd, N(), I(1), "null"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(binary(c.opcode, c.b, c.a), c.result) << opcode_name(c.opcode);
  }
}

// A NULL operand makes the result NULL unless the other operand already decides it: 0 settles And
// and 1 settles Or. The 0.5 row shows that And reduces its operands to integers, so 0.5 counts as
// false here although OP_If treats it as true.
TEST(VmLogic, ThreeValuedAndOr) {
  const BinaryCase cases[] = {
      {OP_And, N(), I(0), "int:0"},  {OP_And, N(), I(1), "null"},  {OP_And, I(1), I(1), "int:1"},
      {OP_And, I(0), N(), "int:0"},  {OP_Or, N(), I(1), "int:1"},   {OP_Or, N(), I(0), "null"},
      {OP_Or, I(0), I(0), "int:0"},  {OP_Or, N(), N(), "null"},     {OP_And, R(0.5), I(1), "int:0"},
  };
  for (const BinaryCase& c : cases) {
    EXPECT_EQ(binary(c.opcode, c.b, c.a), c.result) << opcode_name(c.opcode);
  }
}

TEST(VmConcat, TextNumbersAndNull) {
  EXPECT_EQ(binary(OP_Concat, T("ab"), T("cd")), "text:abcd");
  // Numbers are rendered as text before joining, so 1 and 2.5 give "1" followed by "2.5", which is
  // "12.5".
  EXPECT_EQ(binary(OP_Concat, I(1), R(2.5)), "text:12.5");
  EXPECT_EQ(binary(OP_Concat, T("x"), N()), "null");

  // The output may be the first operand: it grows in place.
  VmProgram p;
  program_add_op4(p.prog(), OP_String8, 0, 1, 0, "-tail", 0);
  program_add_op4(p.prog(), OP_String8, 0, 2, 0, "head", 0);
  // With p2 and p3 both r2, "-tail" is appended to r2 itself, giving "head-tail".
  p.op(OP_Concat, 1, 2, 2);
  p.op(OP_Concat, 1, 2, 1);  // and the appended one
  // The row covers r1 and r2: p1 is the first register and p2 the number of registers.
  p.op(OP_ResultRow, 1, 2);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(2), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(text_of(p.reg(2)), "head-tail");
  EXPECT_EQ(text_of(p.reg(1)), "head-tail-tail");

  VmProgram q;
  // "abc" joined to itself needs 6 bytes, one more than this limit, while the 3-byte operand on
  // its own still fits.
  q.bare.conn->limits[LIMIT_LENGTH] = 5;
  program_add_op4(q.prog(), OP_String8, 0, 1, 0, "abc", 0);
  q.op(OP_Concat, 1, 1, 2);
  q.op(OP_Halt);
  ASSERT_EQ(q.ready(2), VEXLOR_OK);
  // run() reports only the general VEXLOR_ERROR; the precise code has to be read from stmt->rc.
  EXPECT_EQ(q.run(), VEXLOR_ERROR);
  EXPECT_EQ(q.stmt->rc, VEXLOR_TOO_BIG);
  EXPECT_EQ(q.error(), "string or blob too big");
}

// Runs "if r3 <op> r1 (with p5) then r2 = 1" in store mode and returns
// the stored value: "1", "0" or "null".
std::string compare(int opcode, const Operand& left, const Operand& right, int p5,
                    const char* flags_after = nullptr) {
  VmProgram p;
  // The right operand goes to r1 and the left to r3, because the comparison reads p3 as its left
  // side and p1 as its right. Swapping them would turn Lt into Gt.
  load(p, 1, right);
  load(p, 3, left);
  int at = p.op(opcode, 1, 2, 3);
  // Bit 0x20 turns p2 from a jump address into the output register. It can be OR-ed onto the
  // affinity letters 'A' to 'D' because none of them has that bit: 'C' is 0x43 and becomes 0x63.
  // The bits 0x10 and 0x80 are free in those letters as well.
  program_change_p5(p.prog(), at, static_cast<uint8_t>(p5 | 0x20));
  p.op(OP_ResultRow, 1, 3);
  p.op(OP_Halt);
  EXPECT_EQ(p.ready(3), VEXLOR_OK);
  EXPECT_EQ(p.run(), VEXLOR_ROW);
  // The expected types come as two digits, r1's type first and r3's second: "31" means type 3,
  // text, in r1 and type 1, integer, in r3.
  if (flags_after != nullptr) {
    // Conversions for the comparison leave the operands' types alone.
    EXPECT_EQ(value_type(p.reg(1)) * 10 + value_type(p.reg(3)), std::atoi(flags_after));
  }
  VmValue* out = p.reg(2);
  if (value_type(out) == VALUE_NULL) return "null";
  return std::to_string(out->u.i);
}

// The letter in p5 decides how the operands are converted before they are compared. I(10) < T("9")
// holds with 'B' because the comparison is then textual and "1" sorts before "9". With 'C', "abc"
// is no number, stays text and so sorts after 1. The 0x80 rows give a definite 1 or 0 even when
// one side is NULL.
TEST(VmCompare, AffinityTable) {
  struct Case {
    int opcode;
    Operand left;
    Operand right;
    int p5;
    const char* result;
  } cases[] = {
      // Without affinity numbers sort before text.
      {OP_Eq, I(1), T("1"), 0, "0"},
      {OP_Lt, I(1), T("1"), 0, "1"},
      // Numeric affinity turns numeric text into a number.
      {OP_Eq, I(1), T("1"), 'C', "1"},
      {OP_Eq, T("1.0"), I(1), 'C', "1"},
      {OP_Eq, T(" 1 "), I(1), 'D', "1"},
      {OP_Eq, T("abc"), I(1), 'C', "0"},
      {OP_Gt, T("abc"), I(1), 'C', "1"},
      // Text affinity turns numbers into text.
      {OP_Eq, I(1), T("1"), 'B', "1"},
      {OP_Eq, R(1.0), T("1.0"), 'B', "1"},
      {OP_Lt, I(10), T("9"), 'B', "1"},
      // Blob affinity compares as stored.
      {OP_Eq, T("1"), I(1), 'A', "0"},
      {OP_Eq, I(1), R(1.0), 0, "1"},
      {OP_Ne, I(1), R(1.5), 0, "1"},
      {OP_Ge, T("b"), T("a"), 0, "1"},
      {OP_Le, T("b"), T("a"), 0, "0"},
      // NULL: the result is NULL unless NULLs compare equal (0x80).
      {OP_Eq, N(), I(1), 0, "null"},
      {OP_Eq, N(), N(), 0, "null"},
      {OP_Eq, N(), N(), 0x80, "1"},
      {OP_Ne, N(), N(), 0x80, "0"},
      {OP_Eq, N(), I(1), 0x80, "0"},
      {OP_Ne, I(1), N(), 0x80, "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare(c.opcode, c.left, c.right, c.p5), c.result)
        << opcode_name(c.opcode) << " p5=" << c.p5;
  }
  // The operands keep their types: text stays text, the integer stays.
  compare(OP_Eq, I(1), T("1"), 'C', "31");
  // The returned value is ignored; the call is made for the type check inside compare(). Text
  // affinity has to convert the integer for the comparison without leaving r3 as text.
  compare(OP_Eq, I(1), T("1"), 'B', "31");
}

TEST(VmCompare, ClearedNullIsNotEqualToNull) {
  // Both comparisons set 0x80, under which two plain NULLs are equal, so a result of 0 can come
  // only from the cleared mark that p1 = 1 puts on r3. The mark counts when r3 is the left
  // operand, but not when it is the right one.
  VmProgram p;
  p.op(OP_Null, 1, 3);  // cleared NULL on the left
  p.op(OP_Null, 0, 1);
  int at = p.op(OP_Eq, 1, 2, 3);
  program_change_p5(p.prog(), at, 0x80 | 0x20);
  at = p.op(OP_Eq, 3, 4, 1);  // a plain NULL on the left
  program_change_p5(p.prog(), at, 0x80 | 0x20);
  // Three registers from r2 on, so the row includes both results, r2 and r4.
  p.op(OP_ResultRow, 2, 3);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(4), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(p.reg(2)->u.i, 0);
  EXPECT_EQ(p.reg(4)->u.i, 1);
}

TEST(VmCompare, JumpModeAndNullJump) {
  // r1 = NULL; Eq with 0x10 jumps on NULL; without it falls through.
  for (int p5 : {0, 0x10}) {
    VmProgram p;
    p.op(OP_Null, 0, 1);
    p.op(OP_Integer, 5, 2);
    p.op(OP_Eq, 1, 5, 2);  // jump to 5 when equal (or NULL with 0x10)
    // The index 2 is the address of the Eq, after the Null at 0 and the Integer at 1. Without 0x20
    // its p2 is a jump target.
    program_change_p5(p.prog(), 2, static_cast<uint8_t>(p5));
    p.op(OP_Integer, 100, 3);
    // Skips the instruction at 5, which would otherwise overwrite the 100 that marks a
    // fall-through.
    p.op(OP_Goto, 0, 6);
    p.op(OP_Integer, 200, 3);
    p.op(OP_ResultRow, 3, 1);
    p.op(OP_Halt);
    ASSERT_EQ(p.ready(3), VEXLOR_OK);
    ASSERT_EQ(p.run(), VEXLOR_ROW);
    // 200 shows that the NULL comparison jumped and 100 that it fell through.
    EXPECT_EQ(p.reg(3)->u.i, p5 ? 200 : 100);
  }
}

TEST(VmCompare, CompareAndJumpWithKeyOrder) {
  // (r1, r2) against (r3, r4) with the second field descending.
  struct Case {
    int a1, a2, b1, b2;
    int result;
  } cases[] = {
      {1, 5, 1, 7, 1},   // 5 < 7, but the field sorts descending
      {1, 7, 1, 7, 0},
      {0, 7, 1, 7, -1},  // the first field decides
      {2, 9, 1, 0, 1},
  };
  for (const Case& c : cases) {
    VmProgram p;
    KeyDesc* key = key_desc_new(p.bare.get(), 2, 0);
    ASSERT_NE(key, nullptr);
    // Marks the second field as descending. The order applies only to that field, so a difference
    // in the first one still decides in the usual direction.
    key->sort_orders[1] = 1;
    p.op(OP_Integer, c.a1, 1);
    p.op(OP_Integer, c.a2, 2);
    p.op(OP_Integer, c.b1, 3);
    p.op(OP_Integer, c.b2, 4);
    program_add_op4(p.prog(), OP_Compare, 1, 3, 2, key, ARG4_KEYDESC);  // 4
    // Jump has no operands of its own to compare: it branches on the outcome the Compare just
    // before it left in the statement, to p1 for less, p2 for equal and p3 for greater.
    p.op(OP_Jump, 6, 8, 10);   // 5
    p.op(OP_Integer, -1, 5);   // 6: less
    p.op(OP_Goto, 0, 12);
    p.op(OP_Integer, 0, 5);    // 8: equal
    p.op(OP_Goto, 0, 12);
    p.op(OP_Integer, 1, 5);    // 10: greater
    p.op(OP_Goto, 0, 12);
    p.op(OP_ResultRow, 5, 1);  // 12
    p.op(OP_Halt);
    ASSERT_EQ(p.ready(5), VEXLOR_OK);
    ASSERT_EQ(p.run(), VEXLOR_ROW);
    EXPECT_EQ(p.reg(5)->u.i, c.result) << c.a1 << "," << c.a2 << " vs " << c.b1 << "," << c.b2;
  }

  // With a permutation, field k compares the registers at offset perm[k]
  // (and keeps field k's sort order); the permutation is used once.
  VmProgram p;
  KeyDesc* key = key_desc_new(p.bare.get(), 2, 0);
  ASSERT_NE(key, nullptr);
  key->sort_orders[1] = 1;
  auto* perm = static_cast<int32_t*>(conn_alloc(p.bare.get(), 2 * sizeof(int32_t)));
  // Field 0 now compares r2 with r4 (5 and 7) and field 1 compares r1 with r3.
  perm[0] = 1;
  perm[1] = 0;
  p.op(OP_Integer, 1, 1);
  p.op(OP_Integer, 5, 2);
  p.op(OP_Integer, 1, 3);
  p.op(OP_Integer, 7, 4);
  program_add_op4(p.prog(), OP_Permutation, 0, 0, 0, perm, ARG4_INTARRAY);
  // The program gets a reference of its own, so the test can release the one it holds at the end.
  // In the loop above the single reference was handed over instead.
  int at = program_add_op4(p.prog(), OP_Compare, 1, 3, 2, key_desc_ref(key), ARG4_KEYDESC);
  // Setting p5 to 1 makes the Compare use the permutation left by the instruction before it.
  // Without it, field 0 would compare 1 with 1 and the descending field 1 would turn 5 < 7 into a
  // positive result.
  program_change_p5(p.prog(), at, 1);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(5), VEXLOR_OK);
  // There is no ResultRow, so the first run() goes straight to the Halt, and the comparison
  // outcome is read from the statement instead of a register.
  EXPECT_EQ(p.run(), VEXLOR_DONE);
  EXPECT_LT(p.stmt->compare_result, 0);  // 5 < 7 under field 0's ascending order
  EXPECT_EQ(p.stmt->permutation, nullptr);
  key_desc_unref(key);
}

// Gosub saves the return address in r1 and Return jumps back through it, so three calls can share
// the one sub-routine at 6. The Goto at 5 keeps the main path from falling into it without a saved
// address.
TEST(VmControl, GosubReturnAndOnce) {
  VmProgram p;
  p.op(OP_Integer, 0, 2);      // 0: counter
  p.op(OP_Gosub, 1, 6);        // 1
  p.op(OP_Gosub, 1, 6);        // 2
  p.op(OP_Once, 0, 5);         // 3
  p.op(OP_Gosub, 1, 6);        // 4: once only
  p.op(OP_Goto, 0, 8);         // 5 -> after the sub-routine
  p.op(OP_AddImm, 2, 1);       // 6: sub-routine
  p.op(OP_Return, 1);          // 7
  p.op(OP_ResultRow, 2, 1);    // 8
  p.op(OP_Halt);               // 9
  ASSERT_EQ(p.ready(2), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(p.reg(2)->u.i, 3);
  EXPECT_EQ(p.run(), VEXLOR_DONE);
  // Once flags are cleared when the statement halts: a rerun counts 3 again.
  statement_rewind(p.stmt);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  // A Once flag left over from the first run would skip the call at 4 and the count would be 2.
  // The counter itself starts again at 0 through the first instruction.
  EXPECT_EQ(p.reg(2)->u.i, 3);
}

// r1 holds the resume address of whichever side is not running, and each Yield swaps it with the
// current position. Control goes 0, 7, 8, then 1 and 2 in the body, back to 9, and from 8 into the
// body again at 3. The third Yield at 8 resumes at 5, where EndCoroutine leaves for 11.
TEST(VmControl, CoroutineYieldsValuesAndEnds) {
  // A co-routine producing 10 and 20 in r2; the caller sums them in r3
  // until EndCoroutine sends it to the p2 of its Yield.
  VmProgram p;
  p.op(OP_InitCoroutine, 1, 7, 1);  // 0: body at 1, caller at 7
  p.op(OP_Integer, 10, 2);          // 1: body
  p.op(OP_Yield, 1);                // 2
  p.op(OP_Integer, 20, 2);          // 3
  p.op(OP_Yield, 1);                // 4
  p.op(OP_EndCoroutine, 1);         // 5
  p.op(OP_Halt);                    // 6: never reached
  p.op(OP_Integer, 0, 3);           // 7: caller
  p.op(OP_Yield, 1, 11);            // 8: resume the body; 11 when it ends
  // The value must be added before the next Yield, because the body reuses r2 for its next result.
  // The sum goes 0, 10, 30.
  p.op(OP_Add, 2, 3, 3);            // 9
  p.op(OP_Goto, 0, 8);              // 10
  p.op(OP_ResultRow, 3, 1);         // 11
  p.op(OP_Halt);                    // 12
  ASSERT_EQ(p.ready(3), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(p.reg(3)->u.i, 30);
  EXPECT_EQ(p.reg(1)->flags, VF_UNDEFINED);  // EndCoroutine released it
  EXPECT_EQ(p.run(), VEXLOR_DONE);
}

// For If and IfNot a NULL jumps only when p3 is set, whichever of the two it is. A real such as
// 0.5 counts as true without being truncated, and text goes by its numeric value, so "x" counts as
// 0.
TEST(VmControl, IfIfNotIsNullAndMustBeInt) {
  struct Case {
    Operand value;
    int opcode;
    int p3;
    bool jumps;
  } cases[] = {
      {I(2), OP_If, 0, true},     {I(0), OP_If, 0, false},      {R(0.5), OP_If, 0, true},
      {T("0"), OP_If, 0, false},  {T("x"), OP_IfNot, 0, true},  {N(), OP_If, 0, false},
      {N(), OP_If, 1, true},      {N(), OP_IfNot, 1, true},     {N(), OP_IsNull, 0, true},
      {I(0), OP_IsNull, 0, false}, {I(0), OP_NotNull, 0, true}, {I(0), OP_IfNot, 0, true},
  };
  for (const Case& c : cases) {
    VmProgram p;
    load(p, 1, c.value);
    // r2 is the marker: it stays 0 if the tested instruction jumps to 4 and becomes 1 if control
    // falls through the instruction at 3.
    p.op(OP_Integer, 0, 2);
    p.op(c.opcode, 1, 4, c.p3);
    p.op(OP_Integer, 1, 2);
    p.op(OP_ResultRow, 2, 1);  // 4
    p.op(OP_Halt);
    ASSERT_EQ(p.ready(2), VEXLOR_OK);
    ASSERT_EQ(p.run(), VEXLOR_ROW);
    EXPECT_EQ(p.reg(2)->u.i == 0, c.jumps) << opcode_name(c.opcode);
  }

  struct IntCase {
    Operand value;
    const char* result;  // "int:n", "jump" or "mismatch"
  } ints[] = {
      {I(5), "int:5"}, {R(3.0), "int:3"}, {T("12"), "int:12"}, {R(3.5), "jump"}, {T("x"), "jump"},
  };
  for (const IntCase& c : ints) {
    // A p2 of 0 gives MustBeInt nowhere to jump, so a value that is no integer ends the run with
    // an error; with 4 it jumps to the second Halt.
    for (int p2 : {0, 4}) {
      VmProgram p;
      load(p, 1, c.value);
      p.op(OP_MustBeInt, 1, p2);
      p.op(OP_ResultRow, 1, 1);
      p.op(OP_Halt);
      p.op(OP_Halt);  // 4: the jump target
      ASSERT_EQ(p.ready(1), VEXLOR_OK);
      // The three ways out are told apart by the return code: a row means the value was accepted,
      // DONE means the jump was taken, and anything else is an error.
      ResultCode rc = p.run();
      std::string got;
      if (rc == VEXLOR_ROW) {
        got = value_type(p.reg(1)) == VALUE_INTEGER ? "int:" + std::to_string(p.reg(1)->u.i) : "?";
      } else if (rc == VEXLOR_DONE) {
        got = "jump";
      } else {
        got = p.stmt->rc == VEXLOR_TYPE_MISMATCH ? "mismatch" : "error";
        EXPECT_EQ(p.error(), "datatype mismatch");
      }
      std::string want = c.result;
      // The table lists the outcome with a jump target; the same value without one must fail with
      // a type mismatch.
      if (want == "jump" && p2 == 0) want = "mismatch";
      EXPECT_EQ(got, want);
    }
  }
}

TEST(VmMoves, MoveCopySCopyNullRange) {
  VmProgram p;
  program_add_op4(p.prog(), OP_String8, 0, 1, 0, "abc", 0);
  p.op(OP_Concat, 9, 1, 1);  // r1 = "abc" || "" in a buffer of its own
  p.op(OP_Integer, 7, 2);
  p.op(OP_SCopy, 1, 3);     // borrowed view of r1
  // In Copy, p3 counts the registers after the first, so 1 copies two of them. Move takes the full
  // count, which is why the next instruction passes 2 for the same pair.
  p.op(OP_Copy, 1, 4, 1);   // r4, r5 = deep copies of r1, r2
  p.op(OP_Move, 4, 6, 2);   // r6, r7 <- r4, r5; sources NULL
  // Clears the whole range from r8 to r9. r9 holds text until this point, so finding it NULL later
  // shows that the range reaches its last register.
  p.op(OP_Null, 0, 8, 9);
  p.op(OP_ResultRow, 1, 9);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(9), VEXLOR_OK);
  // Must come after ready() and before run(), as the Concat at address 1 reads r9.
  ASSERT_EQ(value_set_text(p.reg(9), "", 0, ENC_UTF8, VALUE_STATIC), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  // The borrowed view in the result row was made the row's own.
  EXPECT_EQ(p.reg(3)->z, p.reg(3)->own_buffer);
  // The row's copy must not share r1's bytes, or a later change to r1 would show through in r3.
  EXPECT_NE(p.reg(3)->z, p.reg(1)->z);
  EXPECT_EQ(text_of(p.reg(3)), "abc");
  EXPECT_EQ(value_type(p.reg(4)), VALUE_NULL);
  EXPECT_EQ(value_type(p.reg(5)), VALUE_NULL);
  EXPECT_EQ(text_of(p.reg(6)), "abc");
  EXPECT_EQ(p.reg(6)->z, p.reg(6)->own_buffer);  // the copy owns its bytes
  EXPECT_EQ(p.reg(7)->u.i, 7);
  EXPECT_EQ(value_type(p.reg(8)), VALUE_NULL);
  EXPECT_EQ(value_type(p.reg(9)), VALUE_NULL);
}

TEST(VmMoves, VariableCastAffinityRealAffinity) {
  VmProgram p;
  // Variable numbers its parameters from 1 while the array starts at 0, so this reads
  // parameters[0].
  p.op(OP_Variable, 1, 1);
  p.op(OP_Variable, 2, 2);
  p.op(OP_Cast, 1, AFF_INTEGER);
  // Applies one affinity letter per register, starting at r2 for one register. Numeric affinity
  // makes "1e5" the integer 100000, since the value is whole.
  program_add_op4(p.prog(), OP_Affinity, 2, 1, 0, "C", 0);
  p.op(OP_Integer, 4, 3);
  // Turns the integer 4 in r3 into a real; the check on r3's type below depends on it.
  p.op(OP_RealAffinity, 3);
  p.op(OP_ResultRow, 1, 3);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(3, 2), VEXLOR_OK);
  ASSERT_EQ(value_set_text(&p.stmt->parameters[0], "12.7", -1, ENC_UTF8, VALUE_TRANSIENT),
            VEXLOR_OK);
  ASSERT_EQ(value_set_text(&p.stmt->parameters[1], "1e5", -1, ENC_UTF8, VALUE_TRANSIENT),
            VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(value_type(p.reg(1)), VALUE_INTEGER);
  // The cast drops the fraction of "12.7" and does not round it up to 13.
  EXPECT_EQ(p.reg(1)->u.i, 12);
  EXPECT_EQ(value_type(p.reg(2)), VALUE_INTEGER);
  EXPECT_EQ(p.reg(2)->u.i, 100000);
  EXPECT_EQ(value_type(p.reg(3)), VALUE_REAL);
  // The bound value itself is untouched by the conversions of its copy.
  EXPECT_EQ(text_of(&p.stmt->parameters[0]), "12.7");
}

TEST(VmStrings, String8BecomesStringInConnectionEncoding) {
  VmProgram p(ENC_UTF16LE);
  program_add_op4(p.prog(), OP_String8, 0, 1, 0, "hi", 0);
  p.op(OP_ResultRow, 1, 1);
  // Jumps back so that the next run() executes address 0 again, by then in its rewritten form.
  p.op(OP_Goto, 0, 0);
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  // The first execution converts the literal and rewrites the instruction in place, with the
  // length in bytes in p1, so later passes need no conversion.
  EXPECT_EQ(p.prog()->ops[0].opcode, OP_String);
  EXPECT_EQ(p.prog()->ops[0].p1, 4);  // two UTF-16 units
  EXPECT_EQ(p.reg(1)->enc, ENC_UTF16LE);
  EXPECT_EQ(text_of(p.reg(1)), "hi");
  ASSERT_EQ(p.run(), VEXLOR_ROW);  // second time round as a String
  EXPECT_EQ(text_of(p.reg(1)), "hi");
}

// Halt takes the result code in p1, the error action in p2 and, in p5, which constraint failed. p4
// is a detail appended after a colon, so p5 = 2 with "t.a" gives "UNIQUE constraint failed: t.a".
// With p5 = 0 the p4 text is the whole message.
TEST(VmHalt, ConstraintMessagesAndCodes) {
  struct Case {
    int p1;
    int p5;
    const char* p4;
    const char* message;
  } cases[] = {
      {VEXLOR_CONSTRAINT_UNIQUE, 2, "t.a", "UNIQUE constraint failed: t.a"},
      {VEXLOR_CONSTRAINT_NOT_NULL, 1, nullptr, "NOT NULL constraint failed"},
      {VEXLOR_CONSTRAINT_CHECK, 3, "c1", "CHECK constraint failed: c1"},
      {VEXLOR_ERROR, 0, "custom text", "custom text"},
      {VEXLOR_ABORT, 0, nullptr, "callback requested query abort"},
  };
  for (const Case& c : cases) {
    VmProgram p;
    // Rows without a detail use the plain form, so the instruction really has no p4, rather than a
    // null pointer passed as one.
    int at = c.p4 ? program_add_op4(p.prog(), OP_Halt, c.p1, OE_ABORT, 0, c.p4, 0)
                  : p.op(OP_Halt, c.p1, OE_ABORT);
    program_change_p5(p.prog(), at, static_cast<uint8_t>(c.p5));
    ASSERT_EQ(p.ready(1), VEXLOR_OK);
    EXPECT_EQ(p.run(), VEXLOR_ERROR);
    EXPECT_EQ(p.stmt->rc, c.p1);
    EXPECT_EQ(p.stmt->error_action, OE_ABORT);
    // Without a message of its own the statement interface reports the
    // standard text of the code.
    std::string got = p.error().empty() ? result_code_text(p.stmt->rc) : p.error();
    EXPECT_EQ(got, c.message);
    EXPECT_EQ(p.stmt->state, STMT_STATE_HALTED);
  }
  VmProgram ok;
  ok.op(OP_Null, 0, 1);
  // p3 names the register to test; r1 was set to NULL just before, so the halt is taken.
  ok.op(OP_HaltIfNull, VEXLOR_CONSTRAINT_NOT_NULL, OE_FAIL, 1);
  ok.prog()->ops[1].p5 = 1;
  ASSERT_EQ(ok.ready(1), VEXLOR_OK);
  EXPECT_EQ(ok.run(), VEXLOR_ERROR);
  EXPECT_EQ(ok.error(), "NOT NULL constraint failed");
  EXPECT_EQ(ok.stmt->error_action, OE_FAIL);
}

// The message carries the instruction's name. The run has to stop at the VOpen and not pass over
// it to the Halt, which would return VEXLOR_DONE.
TEST(VmHalt, UnsupportedInstructionFailsCleanly) {
  VmProgram p;
  p.op(OP_VOpen, 0, 2);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  EXPECT_EQ(p.run(), VEXLOR_ERROR);
  EXPECT_EQ(p.error(), "unsupported instruction: VOpen");
}

int progress_calls = 0;
// A nonzero return asks the interpreter to stop. The first call lets the run go on and the second
// ends it.
int stop_progress(void*) { return ++progress_calls >= 2; }

TEST(VmInterrupt, InterruptAndProgressStopTheRun) {
  VmProgram p;
  p.op(OP_Goto, 0, 0);  // loops forever
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  // Set before the run starts, so the loop has to notice it by itself. The program has no other
  // way out, and a missed check would hang the test.
  p.bare.conn->interrupted = 1;
  EXPECT_EQ(p.run(), VEXLOR_ERROR);
  EXPECT_EQ(p.stmt->rc, VEXLOR_INTERRUPT);
  EXPECT_EQ(p.error(), "interrupted");

  VmProgram q;
  q.op(OP_Goto, 0, 0);
  ASSERT_EQ(q.ready(1), VEXLOR_OK);
  progress_calls = 0;
  q.bare.conn->progress = stop_progress;
  q.bare.conn->progress_interval = 100;
  EXPECT_EQ(q.run(), VEXLOR_ERROR);
  EXPECT_EQ(q.stmt->rc, VEXLOR_INTERRUPT);
  EXPECT_EQ(progress_calls, 2);
  // Two callbacks at an interval of 100 instructions make 200 steps, so the count also shows that
  // the callback comes neither early nor late.
  EXPECT_EQ(q.stmt->counters[STMT_COUNTER_VM_STEP], 200u);
}

// ---- Functions and aggregates ----

void fn_add(FunctionContext* ctx, int argc, VmValue** argv) {
  int64_t sum = 0;
  for (int k = 0; k < argc; ++k) {
    if (value_type(argv[k]) == VALUE_NULL) {
      fn_result_null(ctx);
      return;
    }
    sum += value_int(argv[k]);
  }
  fn_result_int64(ctx, sum);
}

void fn_fail(FunctionContext* ctx, int, VmValue**) { fn_result_error(ctx, "no good", -1); }

void fn_upper(FunctionContext* ctx, int, VmValue** argv) {
  std::string s = value_text(argv[0], ENC_UTF8);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // s is destroyed on return, so the result must take its own copy, which VALUE_TRANSIENT asks
  // for.
  fn_result_text(ctx, s.c_str(), static_cast<int>(s.size()), VALUE_TRANSIENT);
}

int aux_destroyed = 0;
// Returns how many calls have shared the same auxiliary data. The first call finds none, creates a
// counter and registers its destructor, so the result shows whether the data was kept and
// aux_destroyed shows how often it was dropped.
void fn_aux(FunctionContext* ctx, int, VmValue**) {
  auto* seen = static_cast<int*>(fn_get_aux(ctx, 0));
  if (seen == nullptr) {
    seen = new int(0);
    fn_set_aux(ctx, 0, seen, [](void* d) {
      ++aux_destroyed;
      delete static_cast<int*>(d);
    });
  }
  fn_result_int(ctx, ++*seen);
}

// The accumulator of the test aggregate. sum_step() adds to both fields without setting them
// first, so the context has to start zeroed.
struct SumState {
  int64_t total;
  int count;
};
void sum_step(FunctionContext* ctx, int, VmValue** argv) {
  auto* s = static_cast<SumState*>(fn_aggregate_context(ctx, sizeof(SumState)));
  // The context can't be allocated when memory runs out; the step then leaves quietly and the
  // interpreter reports the failure.
  if (s == nullptr) return;
  s->total += value_int(argv[0]);
  ++s->count;
  // A negative value raises the skip flag, which gives the tests a simple way to trigger it from
  // the data.
  if (value_int(argv[0]) < 0) ctx->skip = 1;
}
void sum_final(FunctionContext* ctx) {
  // A size of 0 only looks the context up. It is null if no step ever ran, which is how an empty
  // group becomes NULL.
  auto* s = static_cast<SumState*>(fn_aggregate_context(ctx, 0));
  if (s == nullptr) {
    fn_result_null(ctx);
    return;
  }
  std::string text = std::to_string(s->total) + "/" + std::to_string(s->count);
  fn_result_text(ctx, text.c_str(), -1, VALUE_TRANSIENT);
}

// A scalar passes only its callback, and an aggregate passes nullptr for it plus a step and a
// finaliser. Programs keep a pointer to the returned definition, so callers declare it before the
// program and it outlives it.
FunctionDef make_function(const char* name, int argc, FunctionCallback scalar,
                          FunctionCallback step = nullptr, FunctionFinal fin = nullptr) {
  FunctionDef def{};
  def.arg_count = static_cast<int16_t>(argc);
  def.flags = 1;
  def.name = name;
  def.scalar = scalar;
  def.step = step;
  def.finalize = fin;
  return def;
}

TEST(VmFunction, ScalarCallsResultsAndErrors) {
  FunctionDef add = make_function("add", 2, fn_add);
  FunctionDef upper = make_function("upper", 1, fn_upper);
  VmProgram p;
  p.op(OP_Integer, 2, 1);
  p.op(OP_Integer, 40, 2);
  // Function reads its arguments from p2 onwards and writes to p3, with the argument count in p5:
  // r1 and r2 go in, r3 comes out.
  int at = program_add_op4(p.prog(), OP_Function, 0, 1, 3, &add, ARG4_FUNCTION);
  program_change_p5(p.prog(), at, 2);
  program_add_op4(p.prog(), OP_String8, 0, 4, 0, "abc", 0);
  p.op(OP_SCopy, 4, 5);  // an ephemeral argument is made writable first
  at = program_add_op4(p.prog(), OP_Function, 0, 5, 6, &upper, ARG4_FUNCTION);
  program_change_p5(p.prog(), at, 1);
  p.op(OP_ResultRow, 3, 4);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(6), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(p.reg(3)->u.i, 42);
  EXPECT_EQ(text_of(p.reg(6)), "ABC");

  FunctionDef fail = make_function("fail", 0, fn_fail);
  VmProgram q;
  program_add_op4(q.prog(), OP_Function, 0, 1, 1, &fail, ARG4_FUNCTION);
  q.op(OP_Halt);
  ASSERT_EQ(q.ready(1), VEXLOR_OK);
  EXPECT_EQ(q.run(), VEXLOR_ERROR);
  EXPECT_EQ(q.stmt->rc, VEXLOR_ERROR);
  EXPECT_EQ(q.error(), "no good");
}

TEST(VmFunction, AuxiliaryDataSurvivesOnlyForConstantArguments) {
  FunctionDef aux = make_function("aux", 1, fn_aux);
  // Bit 0 of p1 declares the first argument constant, the one fn_aux attaches its data to. The
  // same program runs with the bit clear and with it set.
  for (int constant_mask : {0, 1}) {
    aux_destroyed = 0;
    VmProgram p;
    p.op(OP_Integer, 3, 2);                                    // loop counter
    int call = program_add_op4(p.prog(), OP_Function, constant_mask, 1, 3, &aux, ARG4_FUNCTION);
    program_change_p5(p.prog(), call, 1);
    p.op(OP_AddImm, 2, -1);
    // Loops back to the call at address 1 while r2 is positive, which makes three calls in all.
    p.op(OP_IfPos, 2, 1);
    p.op(OP_ResultRow, 3, 1);
    p.op(OP_Halt);
    ASSERT_EQ(p.ready(3), VEXLOR_OK);
    ASSERT_EQ(p.run(), VEXLOR_ROW);
    // Kept between calls: the counter reaches 3; dropped: it restarts.
    EXPECT_EQ(p.reg(3)->u.i, constant_mask ? 3 : 1);
    // The run must finish before the destructions are counted: data kept for a constant argument
    // is released only at the end. That makes one destruction with the mask and three without it,
    // one per call.
    EXPECT_EQ(p.run(), VEXLOR_DONE);
    EXPECT_EQ(aux_destroyed, constant_mask ? 1 : 3);
  }
}

TEST(VmAggregate, StepFinalSkipAndEmptyGroup) {
  FunctionDef sum = make_function("mysum", 1, nullptr, sum_step, sum_final);
  VmProgram p;
  p.op(OP_Null, 0, 3);         // 0: accumulator
  p.op(OP_Integer, 3, 1);      // 1: value, counts down 3, 2, 1, then -5
  p.op(OP_CollSeq, 4);         // 2: r4 = 0: the skip register
  int at = program_add_op4(p.prog(), OP_AggStep, 0, 1, 3, &sum, ARG4_FUNCTION);  // 3
  program_change_p5(p.prog(), at, 1);
  p.op(OP_AddImm, 1, -1);      // 4
  // Goes back to the CollSeq at 2, not to the step at 3, so each step in the loop has the CollSeq
  // directly before it.
  p.op(OP_IfPos, 1, 2);        // 5
  p.op(OP_Integer, -5, 1);     // 6
  // The value -5 makes sum_step() raise the skip flag, but the instruction before this step is an
  // Integer and not a CollSeq, so r4 is expected to stay 0.
  at = program_add_op4(p.prog(), OP_AggStep, 0, 1, 3, &sum, ARG4_FUNCTION);  // 7
  program_change_p5(p.prog(), at, 1);
  program_add_op4(p.prog(), OP_AggFinal, 3, 1, 0, &sum, ARG4_FUNCTION);  // 8
  p.op(OP_Null, 0, 5);         // 9: an accumulator that never stepped
  program_add_op4(p.prog(), OP_AggFinal, 5, 1, 0, &sum, ARG4_FUNCTION);  // 10
  p.op(OP_ResultRow, 3, 3);    // 11
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(5), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(text_of(p.reg(3)), "1/4");  // 3 + 2 + 1 - 5 over four steps
  EXPECT_EQ(p.reg(4)->u.i, 0);  // no step behind the CollSeq asked to skip
  EXPECT_EQ(value_type(p.reg(5)), VALUE_NULL);
}

TEST(VmAggregate, SkipFlagSetsTheCollSeqRegister) {
  FunctionDef sum = make_function("mysum", 1, nullptr, sum_step, sum_final);
  VmProgram p;
  p.op(OP_Null, 0, 3);
  p.op(OP_Integer, -1, 1);
  // Names r2 as the skip register for the AggStep that follows directly; the two must stay
  // adjacent.
  p.op(OP_CollSeq, 2);
  int at = program_add_op4(p.prog(), OP_AggStep, 0, 1, 3, &sum, ARG4_FUNCTION);
  program_change_p5(p.prog(), at, 1);
  p.op(OP_ResultRow, 2, 1);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(3), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(p.reg(2)->u.i, 1);
  // Halting releases the accumulator, which runs the finaliser once.
  EXPECT_EQ(p.run(), VEXLOR_DONE);
}

TEST(VmSubprogram, ProgramParamAndRecursionLimit) {
  // Trigger body: r1 = caller's argument + 100; Halt back to the caller.
  VmProgram p;
  VmOp body[3] = {};
  body[0].opcode = OP_Param;
  body[0].p1 = 0;
  body[0].p2 = 1;
  body[0].properties = opcode_properties(OP_Param);
  body[1].opcode = OP_AddImm;
  body[1].p1 = 1;
  body[1].p2 = 100;
  body[2].opcode = OP_Halt;
  // The second field has to match the number of instructions in body, here 3.
  TriggerProgram sub{body, 3, 1, 0, 0, &body, nullptr};
  p.op(OP_Integer, 5, 1);
  program_add_op4(p.prog(), OP_Program, 1, 3, 2, &sub, ARG4_SUBPROGRAM);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(2), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  EXPECT_EQ(p.reg(1)->u.i, 5);  // the caller's registers are intact
  // A null frame shows that the body's Halt returned to the caller instead of ending the
  // statement.
  EXPECT_EQ(p.stmt->frame, nullptr);
  EXPECT_EQ(p.run(), VEXLOR_DONE);

  // A body that calls itself runs into the depth limit.
  VmProgram q;
  q.bare.conn->limits[LIMIT_TRIGGER_DEPTH] = 5;
  VmOp self[2] = {};
  TriggerProgram rec{self, 2, 1, 0, 0, &self, nullptr};
  self[0].opcode = OP_Program;
  self[0].p3 = 1;
  self[0].p4_kind = ARG4_SUBPROGRAM;
  // Points back at the program that contains this instruction, so every level enters another one
  // and only the depth limit stops it.
  self[0].p4.sub = &rec;
  self[1].opcode = OP_Halt;
  program_add_op4(q.prog(), OP_Program, 0, 0, 1, &rec, ARG4_SUBPROGRAM);
  q.op(OP_Halt);
  ASSERT_EQ(q.ready(1), VEXLOR_OK);
  EXPECT_EQ(q.run(), VEXLOR_ERROR);
  EXPECT_EQ(q.error(), "too many levels of trigger recursion");
  // The error has to unwind all the nested frames, not just the innermost one.
  EXPECT_EQ(q.stmt->frame, nullptr);
}

// ---- Out of memory ----

// A program that allocates in many places: text copies, concatenation,
// number-to-text conversion, a function result, an aggregate context.
void build_allocating_program(VmProgram& p, FunctionDef* upper, FunctionDef* sum) {
  program_add_op4(p.prog(), OP_String8, 0, 1, 0, "some text that is long enough", 0);
  p.op(OP_Integer, 12345, 2);
  // Joining an integer forces a number-to-text conversion as well as a new buffer, giving "some
  // text that is long enough12345" in r3. The next Concat doubles it into r4.
  p.op(OP_Concat, 2, 1, 3);
  p.op(OP_Concat, 3, 3, 4);
  p.op(OP_Copy, 4, 5, 0);
  int at = program_add_op4(p.prog(), OP_Function, 0, 5, 6, upper, ARG4_FUNCTION);
  program_change_p5(p.prog(), at, 1);
  p.op(OP_Null, 0, 7);
  at = program_add_op4(p.prog(), OP_AggStep, 0, 2, 7, sum, ARG4_FUNCTION);
  program_change_p5(p.prog(), at, 1);
  program_add_op4(p.prog(), OP_AggFinal, 7, 1, 0, sum, ARG4_FUNCTION);
  // Comes after the AggStep, which still needs the integer in r2.
  p.op(OP_Cast, 2, AFF_TEXT);
  p.op(OP_ResultRow, 1, 7);
  p.op(OP_Halt);
}

// Repeats the same program and makes the allocation number n fail, for n = 1, 2, 3 and so on. The
// first pass in which no failure is triggered proves that every allocation of the run has had its
// turn, and ends the loop.
TEST(VmOutOfMemory, EveryFailureEndsTheRunWithNoMemoryAndNoLeak) {
  FunctionDef upper = make_function("upper", 1, fn_upper);
  FunctionDef sum = make_function("mysum", 1, nullptr, sum_step, sum_final);
  for (int n = 1;; ++n) {
    FaultMem fault;
    ResultCode rc;
    bool triggered;
    {
      // The inner scope destroys the program before the leak count is taken, while the fault
      // allocator outside it is still alive.
      VmProgram p;
      build_allocating_program(p, &upper, &sum);
      ASSERT_EQ(p.ready(7), VEXLOR_OK);
      // Armed only after ready(), so the count starts with the run itself and the setup can't
      // fail.
      fault.fail_at(n, false);
      rc = p.run();
      triggered = fault.triggered();
      // Disarmed before the checks, since reading results and destroying the program must not hit
      // the injected failure.
      fault.disarm();
      if (!triggered) {
        ASSERT_EQ(rc, VEXLOR_ROW) << n;
        // Even the pass without a failure checks the result, so the loop can't end on a run that
        // did nothing.
        EXPECT_EQ(text_of(p.reg(6)), "SOME TEXT THAT IS LONG ENOUGH12345SOME TEXT THAT IS LONG ENOUGH12345");
      } else {
        EXPECT_EQ(rc, VEXLOR_ERROR) << n;
        EXPECT_EQ(p.stmt->rc, VEXLOR_NO_MEMORY) << n;
        // The message itself cannot be stored once memory ran out; the
        // code carries the standard text.
        EXPECT_TRUE(p.error().empty() || p.error() == "out of memory") << n;
        EXPECT_TRUE(p.bare.conn->out_of_memory) << n;
        EXPECT_EQ(p.stmt->state, STMT_STATE_HALTED) << n;
      }
    }
    EXPECT_EQ(fault.outstanding(), 0) << n;
    if (!triggered) break;
    // Bounds the loop in case the program never gets through without a failure.
    ASSERT_LT(n, 200);
  }
}

}  // namespace

namespace {

std::vector<std::string> traced;
void record_trace(void*, const char* sql) { traced.emplace_back(sql); }

// An unnumbered ? takes the number after the previous parameter, whether that one was numbered or
// named. The text therefore uses parameters 1, 5, 3 and 4, in that order.
TEST(VmTrace, InitPassesTheTextWithParametersExpanded) {
  VmProgram p;
  const char* sql = "SELECT ?, ?5, :name, ?, $other -- ?";
  program_add_op4(p.prog(), OP_Init, 0, 1, 0, sql, 0);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(1, 6), VEXLOR_OK);
  // The array starts at 0, so index 2 names parameter 3, which is how :name finds its value.
  p.stmt->parameter_names[2] = conn_strdup(p.bare.get(), ":name");
  value_set_int64(&p.stmt->parameters[0], -3);
  ASSERT_EQ(value_set_text(&p.stmt->parameters[2], "it's", -1, ENC_UTF8, VALUE_TRANSIENT),
            VEXLOR_OK);
  value_set_double(&p.stmt->parameters[3], 1.0);
  // The length is explicit and the encoding is 0, which stores the two bytes as a blob; the trace
  // writes it in hexadecimal as x'01ab'.
  ASSERT_EQ(value_set_text(&p.stmt->parameters[4], "\x01\xAB", 2, 0, VALUE_TRANSIENT), VEXLOR_OK);
  p.bare.conn->trace = record_trace;
  traced.clear();
  EXPECT_EQ(p.run(), VEXLOR_DONE);
  // ?5 is a blob, :name is parameter 3, the ? after it is 4 (one more
  // than the previous parameter), $other names no parameter and
  // vanishes, and the comment is copied as it stands.
  ASSERT_EQ(traced.size(), 1u);
  // The quote inside the text is doubled so that the output is still a valid literal, and 1.0
  // keeps its decimal point so that it reads back as a real.
  EXPECT_EQ(traced[0], "SELECT -3, x'01ab', 'it''s', 1.0,  -- ?");

  // A re-run (after an automatic recompilation) is not traced.
  statement_rewind(p.stmt);
  // The bound values and the trace callback are still in place, so this flag alone has to suppress
  // the trace.
  p.stmt->flags |= STMT_RERUNNING;
  traced.clear();
  EXPECT_EQ(p.run(), VEXLOR_DONE);
  EXPECT_TRUE(traced.empty());
}

TEST(VmForeignKeys, ImmediateViolationFailsTheRow) {
  VmProgram p;
  // Raises the violation counter by 1, which leaves one unresolved violation when the row is about
  // to be returned.
  p.op(OP_FkCounter, 0, 1);
  // Would jump to the Halt at 4 if the counter were zero. It is 1, so control goes on to the
  // ResultRow, and that is where the run fails.
  p.op(OP_FkIfZero, 0, 4);
  p.op(OP_ResultRow, 1, 1);
  p.op(OP_Halt);
  p.op(OP_Halt);  // 4
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  EXPECT_EQ(p.run(), VEXLOR_ERROR);
  EXPECT_EQ(p.stmt->rc, VEXLOR_CONSTRAINT_FOREIGN_KEY);
  EXPECT_EQ(p.error(), "FOREIGN KEY constraint failed");
}

}  // namespace

namespace {

int big_destroyed = 0;
// Hands over a 16-byte buffer along with the function that frees it, so big_destroyed counts how
// often the buffer is released.
void fn_big(FunctionContext* ctx, int, VmValue**) {
  char* z = static_cast<char*>(std::malloc(16));
  std::memset(z, 'x', 16);
  fn_result_text(ctx, z, 16, [](void* p) {
    ++big_destroyed;
    std::free(p);
  });
}

TEST(VmFunction, ResultAboveTheLengthLimitIsTooBigAndReleased) {
  FunctionDef big = make_function("big", 0, fn_big);
  VmProgram p;
  // Below the 16 bytes fn_big() returns, so the result is refused after the buffer has already
  // been handed over.
  p.bare.conn->limits[LIMIT_LENGTH] = 10;
  program_add_op4(p.prog(), OP_Function, 0, 1, 1, &big, ARG4_FUNCTION);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  big_destroyed = 0;
  EXPECT_EQ(p.run(), VEXLOR_ERROR);
  EXPECT_EQ(p.stmt->rc, VEXLOR_TOO_BIG);
  EXPECT_EQ(p.error(), "string or blob too big");
  // Exactly one release is right: 0 would be a leak and 2 a double free.
  EXPECT_EQ(big_destroyed, 1);
}

}  // namespace

namespace {

TEST(VmSubprogram, IgnoreContinuesAtTheProgramsP2AndRecursionGuard) {
  // The body calls itself with p5 set (no recursion), then halts with
  // IGNORE: the caller continues at the Program's p2.
  VmProgram p;
  VmOp body[3] = {};
  // sub holds a pointer to body, so the instructions can be filled in afterwards. It has to exist
  // first because body[0] refers back to it.
  TriggerProgram sub{body, 3, 1, 0, 0, &body, nullptr};
  body[0].opcode = OP_Program;
  body[0].p3 = 1;
  // With p5 set, a Program that is already running is not entered again. The inner call is passed
  // over and control reaches the Halt instead of nesting until the depth limit.
  body[0].p5 = 1;
  body[0].p4_kind = ARG4_SUBPROGRAM;
  body[0].p4.sub = &sub;
  body[1].opcode = OP_Halt;
  // The result code in p1 stays 0, so this is no error, only a request to resume at the p2 of the
  // calling Program, address 4.
  body[1].p2 = OE_IGNORE;
  p.op(OP_Integer, 1, 1);
  int call = program_add_op4(p.prog(), OP_Program, 1, 4, 2, &sub, ARG4_SUBPROGRAM);
  program_change_p5(p.prog(), call, 1);
  p.op(OP_Integer, 2, 1);  // skipped by IGNORE
  p.op(OP_Halt);
  p.op(OP_ResultRow, 1, 1);  // 4
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(2), VEXLOR_OK);
  ASSERT_EQ(p.run(), VEXLOR_ROW);
  // A value of 2 would mean that control came back to the instruction after the Program and not to
  // its p2.
  EXPECT_EQ(p.reg(1)->u.i, 1);
  EXPECT_EQ(p.stmt->frame_depth, 0);
  EXPECT_EQ(p.run(), VEXLOR_DONE);
}

}  // namespace
