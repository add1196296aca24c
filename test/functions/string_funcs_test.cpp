// Text functions: trim family, length, instr, substr, unicode, char,
// upper, lower, replace; results and NULL/type rules, length limit.
#include "func_fixture.h"

namespace {

TEST(StringFuncs, TrimFamily) {
  FuncEnv env;
  run_scalar_table(env, {
      {"trim", {"'  ab  '"}, "'ab'"},
      {"ltrim", {"'  ab  '"}, "'ab  '"},
      {"rtrim", {"'  ab  '"}, "'  ab'"},
      {"trim", {"'xyabyx'", "'xy'"}, "'ab'"},
      {"ltrim", {"'xyabyx'", "'yx'"}, "'abyx'"},
      {"trim", {"'abc'", "''"}, "'abc'"},           // empty set removes nothing
      {"trim", {"'ééaé'", "'é'"}, "'a'"},           // multi-byte set characters
      {"trim", {"'aaa'", "'a'"}, "''"},
      {"trim", {"NULL"}, "NULL"},
      {"trim", {"'ab'", "NULL"}, "NULL"},
      {"trim", {"12"}, "'12'"},                     // a number is trimmed as text
      {"ltrim", {"'xyz123'", "'abcdefghijklmnopqrstuvwxyz'"}, "'123'"},  // a long set
  });
}

TEST(StringFuncs, LengthInstr) {
  FuncEnv env;
  run_scalar_table(env, {
      {"length", {"12.5"}, "4"},
      {"length", {"NULL"}, "NULL"},
      {"length", {"''"}, "0"},
      {"length", {"'Ünïcode'"}, "7"},
      {"length", {"x'00ff00'"}, "3"},
      {"length", {"-12"}, "3"},
      {"instr", {"'abc'", "''"}, "1"},
      {"instr", {"'abc'", "'c'"}, "3"},
      {"instr", {"'abc'", "'d'"}, "0"},
      {"instr", {"'ab'", "'abc'"}, "0"},
      {"instr", {"x'0102'", "x'02'"}, "2"},
      {"instr", {"'Ünïcode'", "'c'"}, "4"},
      {"instr", {"12345", "34"}, "3"},
      {"instr", {"NULL", "'a'"}, "NULL"},
      {"instr", {"'a'", "NULL"}, "NULL"},
  });
}

TEST(StringFuncs, Substr) {
  FuncEnv env;
  run_scalar_table(env, {
      {"substr", {"'hello'", "0", "2"}, "'h'"},
      {"substr", {"'hello'", "-2"}, "'lo'"},
      {"substr", {"'hello'", "2", "-1"}, "'h'"},
      {"substr", {"'hello'", "2", "3"}, "'ell'"},
      {"substr", {"'hello'", "-10", "7"}, "'he'"},
      {"substr", {"'hello'", "10"}, "''"},
      {"substr", {"'hello'", "1", "0"}, "''"},
      {"substr", {"'hello'", "4", "-10"}, "'hel'"},
      {"substr", {"'Ünïcode'", "2", "2"}, "'nï'"},
      {"substr", {"'Ünïcode'", "-4"}, "'code'"},
      {"substr", {"x'AABBCC'", "2", "5"}, "X'BBCC'"},
      {"substr", {"x'AABBCC'", "-1"}, "X'CC'"},
      {"substr", {"x'AABBCC'", "5"}, "X''"},
      {"substr", {"12345", "2", "2"}, "'23'"},
      {"substr", {"'hello'", "4294967298", "1"}, "'e'"},  // positions are 32-bit
      {"substr", {"NULL", "1"}, "NULL"},
      {"substr", {"'hello'", "NULL"}, "NULL"},
      {"substr", {"'hello'", "1", "NULL"}, "NULL"},
  });
}

TEST(StringFuncs, UnicodeCharCase) {
  FuncEnv env;
  run_scalar_table(env, {
      {"unicode", {"'A'"}, "65"},
      {"unicode", {"'€x'"}, "8364"},
      {"unicode", {"''"}, "NULL"},
      {"unicode", {"NULL"}, "NULL"},
      {"unicode", {"x'C080'"}, "65533"},          // overlong form is replaced
      {"unicode", {"x'EDA080'"}, "65533"},        // a surrogate is replaced
      {"char", {"65", "-1", "1114112"}, "'A\xEF\xBF\xBD\xEF\xBF\xBD'"},
      {"char", {}, "''"},
      {"char", {"8364", "128512"}, "'€\xF0\x9F\x98\x80'"},
      {"char", {"'66'", "67.9"}, "'BC'"},
      {"upper", {"'abcÿé'"}, "'ABCÿé'"},          // only ASCII letters change
      {"lower", {"'ABCÉ'"}, "'abcÉ'"},
      {"upper", {"NULL"}, "NULL"},
      {"upper", {"1e3"}, "'1000.0'"},
  });
}

TEST(StringFuncs, Replace) {
  FuncEnv env;
  run_scalar_table(env, {
      {"replace", {"'abcabc'", "'b'", "'XYZ'"}, "'aXYZcaXYZc'"},
      {"replace", {"'aaaa'", "'aa'", "'b'"}, "'bb'"},
      {"replace", {"'abc'", "''", "'x'"}, "'abc'"},
      {"replace", {"'abc'", "''", "NULL"}, "'abc'"},   // empty Y wins over a NULL Z
      {"replace", {"'abc'", "'b'", "NULL"}, "NULL"},
      {"replace", {"NULL", "'b'", "'x'"}, "NULL"},
      {"replace", {"'abc'", "NULL", "'x'"}, "NULL"},
      {"replace", {"'abc'", "'abcd'", "'x'"}, "'abc'"},
      {"replace", {"'abc'", "'c'", "''"}, "'ab'"},
      {"replace", {"12321", "2", "77"}, "'1773771'"},
  });
}

// Outputs longer than the length limit fail with the too-big error; an
// output of exactly the limit is fine.  (The limit stays above the length
// of the message itself, which is stored in the same cell.)
TEST(StringFuncs, LengthLimit) {
  FuncEnv env;
  env.conn->limits[LIMIT_LENGTH] = 30;
  Outcome o = call_scalar(env, "replace", {"'aaaaaaaaaaa'", "'a'", "'xyz'"});
  EXPECT_EQ(o.code, VEXLOR_TOO_BIG);
  EXPECT_EQ(o.text, "error: string or blob too big");
  EXPECT_EQ(sql(env, "replace", {"'aaaaaaaaaa'", "'a'", "'xyz'"}).size(), 32u);
  const std::string thirty(30, 'a');
  EXPECT_EQ(sql(env, "upper", {"'" + thirty + "'"}), "'" + std::string(30, 'A') + "'");
  // char() sizes its buffer for four bytes a character but is judged by
  // what it produces.
  std::vector<std::string> many(20, "65");
  EXPECT_EQ(call_scalar(env, "char", many).code, VEXLOR_OK);
}

}  // namespace
