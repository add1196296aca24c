// Program assembly, labels, the opcode tables and the EXPLAIN listing.
#include <string>
#include <vector>

#include "fault_mem.h"
#include "vm/key_desc.h"
#include "vm_fixture.h"

namespace {

// Spot checks of the opcode numbers, names and property bytes. The numbers 0 and 156, just outside
// the named range, give "?" instead of reading past the table.
TEST(Opcodes, NumberingNamesAndProperties) {
  struct Case {
    int opcode;
    const char* name;
    uint8_t props;
  } cases[] = {
      {1, "Function", 0x00},  {16, "Goto", 0x01},    {22, "Yield", 0x05},  {25, "Integer", 0x02},
      {62, "SeekLT", 0x11},   {71, "Or", 0x4C},      {78, "Ne", 0x15},     {83, "Ge", 0x15},
      {89, "Add", 0x4C},      {129, "RowSetRead", 0x45}, {153, "Init", 0x01}, {155, "Explain", 0x00},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(opcode_name(c.opcode), c.name);
    EXPECT_EQ(opcode_properties(c.opcode), c.props) << c.name;
  }
  EXPECT_STREQ(opcode_name(0), "?");
  EXPECT_STREQ(opcode_name(156), "?");
  // Relations the interpreter relies on.
  EXPECT_EQ(OP_SeekLT % 2, 0);
  EXPECT_EQ(OP_SeekGE % 2, 0);
  EXPECT_EQ(OP_IdxLE % 2, 1);
  EXPECT_EQ(OP_IdxLT % 2, 1);
  // Ne is 78 and Ge is 83, so inserting or moving an opcode between them breaks this distance.
  EXPECT_EQ(OP_Ge - OP_Ne, 5);
}

TEST(ProgramAssembly, LabelsResolveAtMakeReady) {
  // Labels count down from -1, which keeps them apart from real addresses, so a jump can carry one
  // in p2 until the program is made ready. Here two labels exist before the twenty made later,
  // hence -22 for the last.
  VmProgram p;
  int done = program_make_label(p.prog());
  int never = program_make_label(p.prog());
  EXPECT_EQ(done, -1);
  EXPECT_EQ(never, -2);
  int jump = p.op(OP_Goto, 0, done);
  int other = p.op(OP_If, 1, never);
  p.op(OP_Integer, 1, 1);
  // Three ops exist, at addresses 0 to 2, so the label stands for address 3, where the Halt goes
  // next. Resolving also moves fixed_point to the last op present, 2.
  program_resolve_label(p.prog(), done);
  EXPECT_EQ(p.prog()->fixed_point, 2);
  p.op(OP_Halt);
  // More labels than the first table holds.
  std::vector<int> many;
  for (int k = 0; k < 20; ++k) many.push_back(program_make_label(p.prog()));
  EXPECT_EQ(many.back(), -22);
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  EXPECT_EQ(p.prog()->ops[jump].p2, 3);   // resolved forward
  EXPECT_EQ(p.prog()->ops[other].p2, -1); // never resolved: stays -1
  EXPECT_EQ(p.prog()->ops[jump].properties, OPF_JUMP);
  EXPECT_EQ(p.prog()->labels, nullptr);   // the table is freed
}

TEST(ProgramAssembly, OpListNoopAndDeleteLast) {
  VmProgram p;
  p.op(OP_Noop);
  const OpListEntry list[] = {
      {OP_Integer, 5, 1, 0},
      {OP_IfPos, 1, -3, 0},  // entry 2 of this list
      {OP_Halt, 0, 0, 0},
  };
  // The Noop holds address 0, so the list lands at 1 to 3. A negative p2 in a list entry means
  // entry -1 - p2, counted from 0: -3 gives entry 2, and adding the start address 1 gives 3, the
  // Halt.
  int first = program_add_op_list(p.prog(), 3, list);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(p.prog()->ops[2].p2, 3);
  EXPECT_EQ(p.prog()->ops[2].p4_kind, ARG4_NONE);

  program_add_op4(p.prog(), OP_RealAffinity, 1, 0, 0, "owned", 0);
  // The last op is removed only if its opcode matches the one given; the mismatch leaves all five
  // ops, the match brings the count down to 4.
  EXPECT_FALSE(program_delete_last(p.prog(), OP_Integer));  // wrong opcode
  EXPECT_TRUE(program_delete_last(p.prog(), OP_RealAffinity));
  EXPECT_EQ(p.prog()->op_count, 4);
  // Past the fixed point only.
  p.op(OP_RealAffinity, 1);
  int label = program_make_label(p.prog());
  // The label now points at address 5, just after the RealAffinity at 4. Deleting that op would
  // let the next one slip in before the jump target, so the fixed point makes the delete fail.
  program_resolve_label(p.prog(), label);
  EXPECT_FALSE(program_delete_last(p.prog(), OP_RealAffinity));

  // The op is overwritten in place, not taken out, so later addresses and the count stay as they
  // were.
  program_change_to_noop(p.prog(), 1);
  EXPECT_EQ(p.prog()->ops[1].opcode, OP_Noop);
  EXPECT_EQ(p.prog()->op_count, 5);
}

TEST(ProgramAssembly, GrowthDoublesFromFortyTwo) {
  VmProgram p;
  p.op(OP_Noop);
  EXPECT_EQ(p.prog()->op_alloc, 42);
  // One op is there already, so the loop ends at 43, the first count that does not fit in 42
  // slots.
  for (int k = 1; k < 43; ++k) p.op(OP_Noop);
  EXPECT_EQ(p.prog()->op_alloc, 84);
}

TEST(ProgramAssembly, OutOfMemoryAddsNothingAndFreesOwnedP4) {
  VmProgram p;
  p.op(OP_Noop);
  {
    // Created after the first op, so the op array allocated by then is not part of the outstanding
    // count checked at the end.
    FaultMem fault;
    // Fills the array to exactly 42 ops, so the next add has to grow it and meets the fault.
    for (int k = 1; k < 42; ++k) p.op(OP_Noop);
    fault.fail_at(1, true);
    auto* v = static_cast<int64_t*>(mem_alloc(8));  // fails too
    EXPECT_EQ(v, nullptr);
    fault.disarm();
    auto* i64 = static_cast<int64_t*>(mem_alloc(8));
    *i64 = 5;
    fault.fail_at(1, true);
    // A failed add returns 1, not the address 42 it would have had, and still takes ownership of
    // the p4 block; the caller must not free it.
    EXPECT_EQ(program_add_op4(p.prog(), OP_Int64, 0, 1, 0, i64, ARG4_INT64), 1);
    EXPECT_EQ(p.prog()->op_count, 42);
    fault.disarm();
    EXPECT_EQ(fault.outstanding(), 0);  // the p4 was freed, not leaked
  }
}

// A CollationDef record with a given name (the VM only reads the name and
// the compare function).
CollationDef named_collation(const char* name) {
  CollationDef c{};
  // Only the pointer is stored, so the name must outlive the record; the callers pass string
  // literals.
  c.name = const_cast<char*>(name);
  c.encoding = ENC_UTF8;
  return c;
}

TEST(ProgramDisplay, P4Kinds) {
  // One op is added per kind of p4, and the expected array below is matched by address, so a new
  // op needs its text at the same position.
  VmProgram p;
  Connection* conn = p.bare.get();
  CollationDef binary = named_collation("BINARY");
  CollationDef nocase = named_collation("NOCASE");
  CollationDef longname = named_collation("A_VERY_LONG_COLLATION_NAME_INDEED");

  KeyDesc* key = key_desc_new(conn, 3, 0);
  key->collations[0] = &binary;
  key->collations[1] = &nocase;
  key->collations[2] = &binary;
  // A sort order of 1 puts '-' before the collation name, and BINARY is shortened to B, which
  // gives k(3,B,-NOCASE,B).
  key->sort_orders[1] = 1;
  program_add_op4(p.prog(), OP_OpenRead, 0, 2, 0, key, ARG4_KEYDESC);

  KeyDesc* wide = key_desc_new(conn, 6, 0);
  // Six names in full would need 46 characters, more than the 32-byte buffer holds, so the display
  // stops after three and adds "...".
  for (int k = 0; k < 6; ++k) wide->collations[k] = &nocase;
  program_add_op4(p.prog(), OP_OpenRead, 1, 3, 0, wide, ARG4_KEYDESC);

  // No collation is set for the single column, so it shows as nil.
  KeyDesc* nil = key_desc_new(conn, 1, 1);
  program_add_op4(p.prog(), OP_OpenRead, 2, 4, 0, nil, ARG4_KEYDESC);

  // The collation name is cut to its first 20 characters.
  program_add_op4(p.prog(), OP_CollSeq, 0, 0, 0, &longname, ARG4_COLLATION);
  FunctionDef func{};
  func.arg_count = 2;
  func.name = "substr";
  program_add_op4(p.prog(), OP_Function, 0, 1, 2, &func, ARG4_FUNCTION);
  // The smallest 64-bit value is written as a subtraction because its magnitude does not fit a
  // signed literal.
  auto* i64 = static_cast<int64_t*>(conn_alloc(conn, 8));
  *i64 = -9223372036854775807LL - 1;
  program_add_op4(p.prog(), OP_Int64, 0, 1, 0, i64, ARG4_INT64);
  program_add_op4_int(p.prog(), OP_Integer, 0, 1, 0, -7);
  auto* real = static_cast<double*>(conn_alloc(conn, 8));
  *real = 0.1;
  program_add_op4(p.prog(), OP_Real, 0, 1, 0, real, ARG4_REAL);
  VmValue* text = value_new(conn);
  ASSERT_EQ(value_set_text(text, "a default", -1, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
  program_add_op4(p.prog(), OP_Column, 0, 1, 2, text, ARG4_VALUE);
  VmValue* num = value_new(conn);
  value_set_double(num, 2.5);
  program_add_op4(p.prog(), OP_Column, 0, 1, 2, num, ARG4_VALUE);
  // A new value that is never set is NULL.
  VmValue* null = value_new(conn);
  program_add_op4(p.prog(), OP_Column, 0, 1, 2, null, ARG4_VALUE);
  VmValue* blob = value_new(conn);
  // Encoding 0 makes the value a blob, so the display is the fixed text "(blob)" and not its byte.
  ASSERT_EQ(value_set_text(blob, "\x01", 1, 0, VALUE_TRANSIENT), VEXLOR_OK);
  program_add_op4(p.prog(), OP_Column, 0, 1, 2, blob, ARG4_VALUE);
  // The display is the bare word "intarray", so the contents of the block do not matter here.
  auto* ints = static_cast<int32_t*>(conn_alloc(conn, 8));
  program_add_op4(p.prog(), OP_Permutation, 0, 0, 0, ints, ARG4_INTARRAY);
  program_add_op4(p.prog(), OP_Noop, 0, 0, 0, "static", ARG4_STATIC_TEXT);
  p.op(OP_Next, 0, 0);

  const char* expected[] = {
      "k(3,B,-NOCASE,B)",
      "k(6,NOCASE,NOCASE,NOCASE,...)",
      "k(1,nil)",
      "(A_VERY_LONG_COLLATIO)",
      "substr(2)",
      "-9223372036854775808",
      "-7",
      "0.1",
      "a default",
      "2.5",
      "NULL",
      "(blob)",
      "intarray",
      "static",
      "",
  };
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  for (int k = 0; k < p.prog()->op_count; ++k) {
    char buf[32];
    // The checks use the returned pointer, not buf, since the result is whatever p4_display
    // returns.
    const char* shown = p4_display(&p.prog()->ops[k], buf);
    EXPECT_STREQ(shown, expected[k]) << k;
    EXPECT_LT(std::strlen(shown), 32u);
  }
}

// Collects every row of an EXPLAIN run as "addr|opcode|p1|p2|p3|p4|p5|comment".
std::vector<std::string> listing(VmProgram& p) {
  std::vector<std::string> rows;
  ResultCode rc;
  // Each call produces one row in result_row, which is copied into a string before the next call.
  // The loop ends on any other code, and only VEXLOR_DONE counts as a proper end.
  while ((rc = explain_listing(p.stmt)) == VEXLOR_ROW) {
    std::string row;
    // A full listing has eight columns, the query plan four.
    int columns = p.prog()->explain == 1 ? 8 : 4;
    for (int c = 0; c < columns; ++c) {
      if (c) row += "|";
      row += text_of(&p.stmt->result_row[c]);
    }
    rows.push_back(row);
  }
  EXPECT_EQ(rc, VEXLOR_DONE);
  return rows;
}

TEST(Explain, ColumnNames) {
  int count = 0;
  const char* const* names = explain_column_names(1, &count);
  ASSERT_EQ(count, 8);
  std::string joined;
  for (int k = 0; k < count; ++k) joined += std::string(k ? "," : "") + names[k];
  EXPECT_EQ(joined, "addr,opcode,p1,p2,p3,p4,p5,comment");
  names = explain_column_names(2, &count);
  ASSERT_EQ(count, 4);
  joined.clear();
  for (int k = 0; k < count; ++k) joined += std::string(k ? "," : "") + names[k];
  EXPECT_EQ(joined, "selectid,order,from,detail");
  // Mode 0 is not an EXPLAIN, so there are no names and the result is null.
  EXPECT_EQ(explain_column_names(0, &count), nullptr);
}

TEST(Explain, ListingRowsAndTriggerProgramsOnce) {
  VmProgram p;
  p.prog()->explain = 1;
  VmOp body[2] = {};
  body[0].opcode = OP_Integer;
  body[0].p1 = 9;
  body[0].p2 = 1;
  body[1].opcode = OP_Halt;
  // Both Program ops below share this one record, so its two ops are listed once, after the main
  // program's five, with addresses running on as 5 and 6.
  TriggerProgram sub{body, 2, 1, 0, 0, &body, nullptr};
  p.op(OP_Init, 0, 4);
  program_add_op4(p.prog(), OP_Program, 1, 2, 3, &sub, ARG4_SUBPROGRAM);
  program_add_op4(p.prog(), OP_Program, 1, 3, 4, &sub, ARG4_SUBPROGRAM);
  int at = program_add_op4(p.prog(), OP_String8, 0, 1, 0, "hello", 0);
  // p5 is listed as two hex digits, so 0x1a shows as 1a and zero as 00.
  program_change_p5(p.prog(), at, 0x1a);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  EXPECT_EQ(p.stmt->register_count, 10);  // EXPLAIN needs ten registers
  std::vector<std::string> want = {
      "0|Init|0|4|0||00|<null>",
      "1|Program|1|2|3|program|00|<null>",
      "2|Program|1|3|4|program|00|<null>",
      "3|String8|0|1|0|hello|1a|<null>",
      "4|Halt|0|0|0||00|<null>",
      "5|Integer|9|1|0||00|<null>",
      "6|Halt|0|0|0||00|<null>",
  };
  EXPECT_EQ(listing(p), want);
}

TEST(Explain, QueryPlanListsOnlyExplainRows) {
  VmProgram p;
  p.prog()->explain = 2;
  p.op(OP_Init, 0, 1);
  // In this mode p1, p2, p3 and p4 of each Explain op become selectid, order, from and detail; the
  // other ops give no row.
  program_add_op4(p.prog(), OP_Explain, 0, 0, 0, "SCAN TABLE t", 0);
  p.op(OP_Goto, 0, 1);
  program_add_op4(p.prog(), OP_Explain, 1, 2, 3, "USE TEMP B-TREE FOR ORDER BY", 0);
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  std::vector<std::string> want = {"0|0|0|SCAN TABLE t", "1|2|3|USE TEMP B-TREE FOR ORDER BY"};
  EXPECT_EQ(listing(p), want);

  // Without an Explain op the first call already answers VEXLOR_DONE.
  VmProgram none;
  none.prog()->explain = 2;
  none.op(OP_Halt);
  ASSERT_EQ(none.ready(1), VEXLOR_OK);
  EXPECT_TRUE(listing(none).empty());
}

TEST(Explain, InterruptAndOutOfMemory) {
  VmProgram p;
  p.prog()->explain = 1;
  p.op(OP_Halt);
  ASSERT_EQ(p.ready(1), VEXLOR_OK);
  p.bare.conn->interrupted = 1;
  // The call itself returns the general VEXLOR_ERROR; the specific reason is kept in the
  // statement's rc.
  EXPECT_EQ(explain_listing(p.stmt), VEXLOR_ERROR);
  EXPECT_EQ(p.stmt->rc, VEXLOR_INTERRUPT);
  EXPECT_EQ(p.error(), "interrupted");
  // Reset first, so that the next failure can only come from the out_of_memory flag.
  p.bare.conn->interrupted = 0;
  p.bare.conn->out_of_memory = 1;
  EXPECT_EQ(explain_listing(p.stmt), VEXLOR_ERROR);
  EXPECT_EQ(p.stmt->rc, VEXLOR_NO_MEMORY);
  p.bare.conn->out_of_memory = 0;
}

}  // namespace
