// Scalar functions on any values: min/max, typeof, abs, round, hex,
// quote, nullif, zeroblob, random, the version, counter and
// compile-option functions, and printf.
#include <set>

#include "core/global_config.h"

#include "func_fixture.h"

namespace {

TEST(CoreScalar, MinMaxTypeofNullif) {
  FuncEnv env;
  // A NULL argument makes the scalar min and max NULL, unlike the aggregates of the same name,
  // which pass over NULL rows. nullif returns its first argument unless the two compare equal, so
  // a NULL second argument leaves 1 as it is.
  run_scalar_table(env, {
      {"max", {"1", "'a'", "x'00'"}, "X'00'"},  // blobs sort last
      {"min", {"1", "'a'", "x'00'"}, "1"},
      {"min", {"1", "NULL"}, "NULL"},
      {"max", {"NULL", "1"}, "NULL"},
      {"max", {"2", "2.0"}, "2"},      // equal values: max keeps the first
      {"min", {"2", "2.0"}, "2.0"},    // min takes the last
      {"max", {"'10'", "9"}, "'10'"},  // text sorts above numbers
      {"typeof", {"1"}, "'integer'"},
      {"typeof", {"1.5"}, "'real'"},
      {"typeof", {"'x'"}, "'text'"},
      {"typeof", {"x'00'"}, "'blob'"},
      {"typeof", {"NULL"}, "'null'"},
      {"nullif", {"1", "1"}, "NULL"},
      {"nullif", {"1", "2"}, "1"},
      {"nullif", {"'a'", "'A'"}, "'a'"},
      {"nullif", {"NULL", "1"}, "NULL"},
      {"nullif", {"1", "NULL"}, "1"},
  });
}

TEST(CoreScalar, CollationOfMinMaxNullif) {
  FuncEnv env;
  char name[] = "NOCASE";
  CollationDef nocase{name, ENC_UTF8, nullptr, collation_nocase, nullptr};
  // The same pair without a collation stays different: in the table above, nullif('a', 'A') gives
  // 'a'.
  EXPECT_EQ(call_scalar(env, "nullif", {"'abc'", "'ABC'"}, &nocase).text, "NULL");
  // With case ignored 'B' is the larger. The next call passes no collation and compares bytes,
  // where lower case letters come after upper case ones.
  EXPECT_EQ(call_scalar(env, "max", {"'B'", "'a'"}, &nocase).text, "'B'");
  EXPECT_EQ(call_scalar(env, "max", {"'B'", "'a'"}).text, "'a'");
}

TEST(CoreScalar, AbsRound) {
  FuncEnv env;
  // abs keeps an integer an integer but turns text and blobs into a real first, so '-3' gives 3.0
  // and 'abc' gives 0.0. The smallest integer has no positive counterpart in 64 bits, hence the
  // error. round gives a real even for an integer, takes halves away from zero (-2.5 gives -3.0),
  // and is NULL if either argument is NULL.
  run_scalar_table(env, {
      {"abs", {"-3"}, "3"},
      {"abs", {"'-3'"}, "3.0"},
      {"abs", {"-2.5"}, "2.5"},
      {"abs", {"NULL"}, "NULL"},
      {"abs", {"'abc'"}, "0.0"},
      {"abs", {"x'00'"}, "0.0"},
      {"abs", {"9223372036854775807"}, "9223372036854775807"},
      {"abs", {"-9223372036854775808"}, "error: integer overflow"},
      {"round", {"2.5"}, "3.0"},
      {"round", {"-2.5"}, "-3.0"},
      {"round", {"1.2345", "2"}, "1.23"},
      {"round", {"1.25", "1"}, "1.3"},
      {"round", {"-1.25", "1"}, "-1.3"},
      {"round", {"1.235", "2"}, "1.23"},  // 1.235 is stored just below itself
      {"round", {"2"}, "2.0"},
      {"round", {"'3.7'"}, "4.0"},
      {"round", {"0.5", "-3"}, "1.0"},                       // N clamped to 0
      {"round", {"1.23456789012345678", "40"}, "1.23456789012346"},  // clamped to 30
      {"round", {"1e20"}, "1.0e+20"},
      {"round", {"-1e20"}, "-1.0e+20"},
      {"round", {"NULL"}, "NULL"},
      {"round", {"1.5", "NULL"}, "NULL"},
      {"round", {"NULL", "2"}, "NULL"},
      {"round", {"9.95", "1"}, "10.0"},
  });
}

TEST(CoreScalar, HexQuote) {
  FuncEnv env;
  // The wanted text of quote is quoted twice, once by the function and once by render. For the
  // value it's, quote returns 'it''s', and render doubles its four quotes and adds an outer pair.
  // hex works on the text form of a number, so 12 becomes the bytes 31 32, and it gives empty text
  // for NULL.
  run_scalar_table(env, {
      {"hex", {"x'0aff'"}, "'0AFF'"},
      {"hex", {"'abc'"}, "'616263'"},
      {"hex", {"12"}, "'3132'"},
      {"hex", {"1.5"}, "'312E35'"},
      {"hex", {"''"}, "''"},
      {"hex", {"NULL"}, "''"},
      {"hex", {"'é'"}, "'C3A9'"},
      {"quote", {"1.0"}, "'1.0'"},
      {"quote", {"0.1"}, "'0.1'"},
      {"quote", {"-12"}, "-12"},  // an integer stays an integer
      {"quote", {"'it''s'"}, "'''it''''s'''"},
      {"quote", {"x'0aff'"}, "'X''0AFF'''"},
      {"quote", {"x''"}, "'X'''''"},
      {"quote", {"NULL"}, "'NULL'"},
      {"quote", {"1e300"}, "'1.0e+300'"},
      {"quote", {"100.0"}, "'100.0'"},
      // Not exact in 15 digits: the 20-digit exponent form.
      // (The engine's digits past the 17th come from repeated scaling.)
      {"quote", {"0.30000000000000004"}, "'3.00000000000000044408e-01'"},
  });
}

TEST(CoreScalar, ZeroblobRandom) {
  FuncEnv env;
  run_scalar_table(env, {
      {"zeroblob", {"3"}, "X'000000'"},
      {"zeroblob", {"-5"}, "X''"},
      {"zeroblob", {"'2'"}, "X'0000'"},
      {"typeof", {"NULL"}, "'null'"},
  });
  // Lowered after the table so that the cases above run under the default limits. The limit is
  // inclusive: 100 bytes pass and 101 fail.
  env.conn->limits[LIMIT_LENGTH] = 100;
  EXPECT_EQ(call_scalar(env, "zeroblob", {"101"}).code, VEXLOR_TOO_BIG);
  EXPECT_EQ(call_scalar(env, "zeroblob", {"100"}).code, VEXLOR_OK);
  EXPECT_EQ(call_scalar(env, "randomblob", {"101"}).code, VEXLOR_TOO_BIG);

  // randomblob(N < 1) gives one byte; N bytes otherwise.
  for (const char* n : {"0", "-4", "NULL"}) {
    // A rendered blob is X, two quotes and two digits per byte, so one byte takes 3 + 2 = 5
    // characters. By the same sum the 16 bytes below take 3 + 32 = 35.
    EXPECT_EQ(sql(env, "randomblob", {n}).size(), 5u) << n;  // X'..'
  }
  EXPECT_EQ(sql(env, "randomblob", {"16"}).size(), 35u);

  // random() varies and is never the smallest integer (so abs() of it
  // cannot overflow).
  std::set<std::string> seen;
  // Twenty draws with more than 15 different values leave room for a few repeats, yet a constant
  // or a short cycle fails.
  for (int i = 0; i < 20; i++) {
    std::string r = sql(env, "random", {});
    EXPECT_NE(r, "-9223372036854775808");
    seen.insert(r);
  }
  EXPECT_GT(seen.size(), 15u);
}

TEST(CoreScalar, VersionCountersCompileOptions) {
  FuncEnv env;
  EXPECT_EQ(sql(env, "vexlor_version", {}), "'3.8.8.1'");
  std::string id = sql(env, "vexlor_source_id", {});
  // The 2 stands for the quotes that render adds. The length has to be right before single
  // characters are indexed below.
  ASSERT_EQ(id.size(), 2u + 19 + 1 + 40);
  // Index 0 is the opening quote, so this is the fifth character of the text, the hyphen after a
  // four-digit year. Index 14 is then the colon between hours and minutes.
  EXPECT_EQ(id[5], '-');
  EXPECT_EQ(id[14], ':');
  // The counters are written straight into the record because no database is open to change them.
  // 1 << 40 does not fit in 32 bits, so a narrowed row id would show up as a wrong number.
  env.conn->last_rowid = 1LL << 40;
  env.conn->changes = 7;
  env.conn->total_changes = 12;
  EXPECT_EQ(sql(env, "last_insert_rowid", {}), "1099511627776");
  EXPECT_EQ(sql(env, "changes", {}), "7");
  EXPECT_EQ(sql(env, "total_changes", {}), "12");
  // The lookup ignores case and an optional VEXLOR_ prefix, and the given name must end where the
  // option's name ends. 'THREADSAFE' therefore matches THREADSAFE=1, while 'ENABLE_FTS' does not
  // match ENABLE_FTS3. An index outside 0..5 gives NULL, not an error.
  run_scalar_table(env, {
      {"vexlor_compileoption_used", {"'THREADSAFE'"}, "1"},
      {"vexlor_compileoption_used", {"'threadsafe=1'"}, "1"},
      {"vexlor_compileoption_used", {"'VEXLOR_enable_fts3'"}, "1"},
      {"vexlor_compileoption_used", {"'ENABLE_FTS'"}, "0"},     // "3" continues the name
      {"vexlor_compileoption_used", {"'ENABLE_FTS3_'"}, "0"},
      {"vexlor_compileoption_used", {"'ENABLE_FTS3_PARENTHESIS'"}, "1"},
      {"vexlor_compileoption_used", {"'ENABLE_RTREE'"}, "1"},
      {"vexlor_compileoption_used", {"'ENABLE_ICU'"}, "0"},
      {"vexlor_compileoption_used", {"NULL"}, "NULL"},
      {"vexlor_compileoption_get", {"0"}, "'ENABLE_FTS3'"},
      {"vexlor_compileoption_get", {"5"}, "'THREADSAFE=1'"},
      {"vexlor_compileoption_get", {"6"}, "NULL"},
      {"vexlor_compileoption_get", {"-1"}, "NULL"},
  });
}

TEST(CoreScalar, Printf) {
  FuncEnv env;
  // Arguments are converted to what the conversion asks for, so the text '12' prints under %d and
  // the integer 34 under %s. %5.2f pads 3.14 to five characters, which is the space after the
  // second hyphen. A NULL or absent format makes the result NULL.
  run_scalar_table(env, {
      {"printf", {"'%.15g'", "0.1"}, "'0.1'"},
      {"printf", {"'%.15g'", "1e300"}, "'1e+300'"},
      {"printf", {"'%.15g'", "123456789012345678"}, "'1.23456789012346e+17'"},
      {"printf", {"'%d-%s-%5.2f'", "'12'", "34", "3.14159"}, "'12-34- 3.14'"},
      {"printf", {"'%s %s'", "'a'"}, "'a '"},  // missing arguments read as empty
      {"printf", {"'%d'"}, "'0'"},
      {"printf", {"'%q'", "'it''s'"}, "'it''''s'"},
      {"printf", {"'%Q'", "NULL"}, "'NULL'"},
      {"printf", {"'%c%c'", "'xyz'", "'b'"}, "'xb'"},
      {"printf", {"'%x'", "255"}, "'ff'"},
      {"printf", {"'%5s|%-5s|'", "'ab'", "'cd'"}, "'   ab|cd   |'"},
      {"printf", {"'100%%'"}, "'100%'"},
      {"printf", {"'a%Tb'"}, "'a'"},  // internal conversions end the output
      {"printf", {"NULL", "1"}, "NULL"},
      {"printf", {}, "NULL"},
      {"printf", {"5"}, "'5'"},
  });
}

struct LogLine {
  int code;
  std::string message;
};
// Shared by record_log and the test that reads it. Lines pile up until someone clears them.
std::vector<LogLine> log_lines;
// The message is copied into a std::string, so it can be checked after the logging call has
// returned.
void record_log(void*, int code, const char* message) { log_lines.push_back({code, message}); }

// vexlor_log writes its message verbatim (not as a format) and returns
// nothing.
TEST(CoreScalar, LogWritesTheMessage) {
  FuncEnv env;
  // The callback is global to the process, so the old one is put back straight after the call. The
  // ASSERT below can leave the test early and would otherwise leave record_log installed.
  LogCallback saved = global_config.log_callback;
  global_config.log_callback = record_log;
  log_lines.clear();
  // The code is passed as text and must arrive as the integer 17. The percent signs would be
  // altered if the message were used as a format.
  std::string r = sql(env, "vexlor_log", {"'17'", "'50% of %s'"});
  global_config.log_callback = saved;
  EXPECT_EQ(r, "NULL");
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_EQ(log_lines[0].code, 17);
  EXPECT_EQ(log_lines[0].message, "50% of %s");
}

// load_extension: NULL file gives NULL; a refusal or failure of the
// loader becomes the call's error with the loader's message.
TEST(CoreScalar, LoadExtension) {
  FuncEnv env;
  EXPECT_EQ(sql(env, "load_extension", {"NULL"}), "NULL");
  // FuncEnv zeroes the connection record and opens nothing, so the state and the error mask are
  // filled in by hand before the loader runs.
  env.conn->state = CONN_STATE_OPEN;
  env.conn->err_mask = 0xff;  // as an opened connection has it
  Outcome o = call_scalar(env, "load_extension", {"'nowhere/libnothing'"});
  EXPECT_EQ(o.code, VEXLOR_ERROR);
  EXPECT_EQ(o.text, "error: not authorized");
  // With the flag set the same file name gets past the refusal, and the failure is now that of
  // opening the library. The second argument takes the two-argument form of the function.
  env.conn->flags |= DBF_LOAD_EXTENSION;
  o = call_scalar(env, "load_extension", {"'nowhere/libnothing'", "'entry'"});
  EXPECT_EQ(o.code, VEXLOR_ERROR);
  // rfind from position 0 compared with 0 is a prefix test. The wanted text stops before the
  // closing bracket, so whatever follows the file name in the message is left open.
  EXPECT_EQ(o.text.rfind("error: unable to open shared library [nowhere/libnothing", 0), 0u)
      << o.text;
}

}  // namespace
