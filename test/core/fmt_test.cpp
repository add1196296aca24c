/*
 * Checks the text formatter by comparing its output with exact strings, with the C library's
 * output and, for memory use, with counted allocations. Most cases go through two helpers: heap
 * formats without a connection, while Conn formats on a bare connection with a pool, where the
 * internal conversions are allowed too. The value-array mode is driven straight through
 * fmt_engine, with views in place of variable arguments. Tests that need to see or fail
 * allocations put a FaultMem in scope. The from-item hook and the log callback are globals, so the
 * tests that set them put them back before they end.
 */
#include "core/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/global_config.h"
#include "core/mem.h"
#include "core/token.h"
#include "core_fixture.h"
#include "fault_mem.h"

namespace {

// fmt_alloc as a std::string; "<null>" for a null result.
std::string heap(const char* format, ...) {
  // The text is copied out before the block is freed, and a null result reaches mem_free as well.
  va_list ap;
  va_start(ap, format);
  char* z = fmt_alloc_v(format, ap);
  va_end(ap);
  std::string s = z != nullptr ? z : "<null>";
  mem_free(z);
  return s;
}

// The result may be a slot of the connection's pool, so it goes back through conn_free with the
// same connection and not through mem_free.
struct Conn {
  BareConnection c{true};
  std::string operator()(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* z = fmt_conn_v(c.conn, format, ap);
    va_end(ap);
    std::string s = z != nullptr ? z : "<null>";
    conn_free(c.conn, z);
    return s;
  }
};

const double kInf = std::numeric_limits<double>::infinity();

// All the formatting happens while the array is initialised; the loop at the end only compares, so
// one wrong case does not hide the others.
TEST(Fmt, Conversions) {
  // For the quoting conversions the precision counts input bytes, not output: "%.3q" of a'b'c
  // takes a'b and gives a''b. A null argument becomes NULL under %Q but (NULL) under %q and %w.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      // SQL quoting
      {heap("%q", "It's"), "It''s"},
      {heap("%Q", "It's"), "'It''s'"},
      {heap("%Q", static_cast<char*>(nullptr)), "NULL"},
      {heap("%q", static_cast<char*>(nullptr)), "(NULL)"},
      {heap("%w", static_cast<char*>(nullptr)), "(NULL)"},
      {heap("%w", "a\"b'c"), "a\"\"b'c"},
      {heap("%.3q", "a'b'c"), "a''b"},
      {heap("%.2Q", "''x"), "''''''"},
      // integers
      {heap("%#x", 255), "0xff"},
      {heap("%#X", 255), "0XFF"},
      {heap("%#x", 0), "0"},
      {heap("%#o", 8), "010"},
      {heap("%05d", -42), "-0042"},
      {heap("%+d", 5), "+5"},
      {heap("% d", 5), " 5"},
      {heap("%+u", 5u), "5"},
      {heap("%d", -2147483647 - 1), "-2147483648"},
      {heap("%lld", std::numeric_limits<long long>::min()), "-9223372036854775808"},
      {heap("%llu", std::numeric_limits<unsigned long long>::max()), "18446744073709551615"},
      {heap("%lx", 0xdeadbeefL), "deadbeef"},
      {heap("%-6d|", 42), "42    |"},
      {heap("%*d|", -4, 7), "7   |"},
      {heap("%.*d", 3, 7), "007"},
      {heap("%.0d", 0), "0"},
      {heap("%p", reinterpret_cast<void*>(0xabc)), "ABC"},
      {heap("%#p", reinterpret_cast<void*>(0xabc)), "0xABC"},
      {heap("%.70d", 1), std::string(69, '0').append("1")},
      // floats
      {heap("%.3f", 2.0005), "2.001"},
      {heap("%.0f %.0f %.0f", 0.5, 1.5, 2.5), "1 2 3"},
      {heap("%g", 100000.0), "100000"},
      {heap("%g", 1000000.0), "1e+06"},
      {heap("%g", 0.0001), "0.0001"},
      {heap("%g", 0.00001), "1e-05"},
      {heap("%e", 123.456), "1.234560e+02"},
      {heap("%E", 123.456), "1.234560E+02"},
      {heap("%G", 1e-10), "1E-10"},
      {heap("%!.3g", 1.0), "1.0"},
      {heap("%.3g", 1.0), "1"},
      {heap("%#g", 1.0), "1.00000"},
      {heap("%!f", 2.5), "2.5"},
      {heap("%!.0f", 3.0), "3.0"},
      {heap("%f", kInf), "Inf"},
      {heap("%+f", kInf), "+Inf"},
      {heap("% f", kInf), "Inf"},
      {heap("%f", -kInf), "-Inf"},
      {heap("%f", std::nan("")), "NaN"},
      {heap("%.20f", 0.1), "0.10000000000000000000"},
      {heap("%!.20f", 0.1), "0.1"},
      {heap("%60.2f|", 1.5), std::string(56, ' ').append("1.50|")},
      {heap("%f", 0.0), "0.000000"},
      {heap("%g", 0.0), "0"},
      {heap("%.2f", -0.001), "-0.00"},
      {heap("%08.2f", -3.14159), "-0003.14"},
      {heap("%-8.2f|", 3.14159), "3.14    |"},
      {heap("%+.1e", 9.96), "+1.0e+01"},
      {heap("%e", 1e300), "1.000000e+300"},
      {heap("%g", 1e100), "1e+100"},
      {heap("%g", 1.5e-300), "1.5e-300"},
      {heap("%.1f", 1e20), "100000000000000000000.0"},
      // strings, characters, the rest
      {heap("%s|%5s|%-5s|%.2s", "abc", "ab", "ab", "abc"), "abc|   ab|ab   |ab"},
      {heap("%s", static_cast<char*>(nullptr)), ""},
      {heap("%c%c", 'o', 'k'), "ok"},
      {heap("%.3c|%5.3c|%-5.3c|", 'a', 'b', 'c'), "aaa|  bbb|ccc  |"},
      {heap("100%%"), "100%"},
      {heap("tail%"), "tail%"},
      {heap("%5%|"), "    %|"},
      // unknown letters and internal conversions end the output
      {heap("ab%yc%d", 1), "ab"},
      {heap("x%Ty", nullptr), "x"},
      {heap("x%ry", 1), "x"},
  };
  // Some expected texts differ from C. Halves round away from zero, so 0.5, 1.5 and 2.5 print as 1
  // 2 3. Digits past the formatter's precision are zeros, as in "%.20f" of 0.1, and '!' removes
  // them. %p has upper-case digits and no prefix unless '#' is given.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Fmt, OrdinalsAndTokensNeedTheInternalMode) {
  Conn f;
  // 11, 12, 13, 111 and 112 take "th" in spite of their last digit, and a negative number takes
  // the suffix of its absolute value, so -22 gives -22nd.
  const int values[] = {1, 2, 3, 4, 11, 12, 13, 21, 101, 111, 112, 0, -1, -22};
  const char* want[] = {"1st",  "2nd",   "3rd",   "4th", "11th", "12th", "13th",
                        "21st", "101st", "111th", "112th", "0th", "-1st", "-22nd"};
  for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
    EXPECT_EQ(f("%r", values[i]), want[i]);
  }
  // The number is the token's length, as its text need not be terminated there: 9 bytes of
  // "tablename junk" print as tablename. An empty and a null token print nothing.
  Token t = {"tablename junk", 9};
  Token empty = {"x", 0};
  EXPECT_EQ(f("[%T][%T][%T]", &t, &empty, static_cast<Token*>(nullptr)), "[tablename][][]");
}

// Stands in for the code that knows from-lists. A null database means the table name is printed
// alone, without a dot.
void names_of(FromList* list, int index, const char** database, const char** table) {
  static const char* const kTables[] = {"t1", "t2"};
  *database = index == 1 ? "aux" : nullptr;
  *table = kTables[index];
  (void)list;
}

TEST(Fmt, FromItemsComeFromTheHook) {
  Conn f;
  FromList* list = reinterpret_cast<FromList*>(&f);  // opaque to the engine
  EXPECT_EQ(f("<%S>", list, 0), "<>");  // no hook installed: nothing
  // %S takes two arguments, the list and an index, and hands both to this hook. It is a global, so
  // it is set back to null for the tests that follow.
  fmt_fromitem_hook = names_of;
  EXPECT_EQ(f("<%S><%S>", list, 0, list, 1), "<t1><aux.t2>");
  fmt_fromitem_hook = nullptr;
}

TEST(Fmt, IntegersAgreeWithTheCLibrary) {
  // Flag combinations whose meaning is the same in both.
  std::mt19937_64 rng(20261222);
  const char* flags[] = {"", "-", "+", " ", "-+"};
  const char letters[] = {'d', 'i', 'u', 'x', 'X', 'o'};
  for (int iter = 0; iter < 3000; iter++) {
    // The random shift gives numbers of every length, not just ones near 64 bits.
    long long v = static_cast<long long>(rng()) >> (rng() % 64);
    char letter = letters[rng() % 6];
    // The sign flags go only to d and i, because C defines them for signed conversions only.
    const char* flag = letter == 'd' || letter == 'i' ? flags[rng() % 5] : (rng() % 2 ? "-" : "");
    int width = static_cast<int>(rng() % 25);
    // Gives -1 to 20, where -1 leaves the precision out of the format.
    int precision = static_cast<int>(rng() % 22) - 1;  // -1: none
    if (precision == 0 && v == 0) precision = 1;       // C prints nothing there
    char format[32];
    if (precision < 0) {
      // Flag "-+", width 7 and letter d make "%-+7lld". A width of 0 is read as the zero flag
      // without a width, which changes nothing in either library.
      snprintf(format, sizeof(format), "%%%s%dll%c", flag, width, letter);
    } else {
      snprintf(format, sizeof(format), "%%%s%d.%dll%c", flag, width, precision, letter);
    }
    // Ample: no field is longer than its width of at most 24, since 64 bits need at most 22 octal
    // digits.
    char want[128];
    snprintf(want, sizeof(want), format, v);
    EXPECT_EQ(heap(format, v), want) << format << " " << v << " seed 20261222 iter " << iter;
  }
}

TEST(Fmt, ValueArrayModeReadsTheViewsAndRunsOut) {
  // The engine sees these only as VmValue pointers, through the three views given below.
  struct Fake {
    int64_t i;
    double d;
    const char* t;
  } a = {42, 2.5, "text"}, b = {-7, -0.25, nullptr};
  VmValue* values[] = {reinterpret_cast<VmValue*>(&a), reinterpret_cast<VmValue*>(&b)};
  auto run = [&](const char* format, int start) {
    // Two values, read from index start on, so a start of 2 means that none are left.
    FmtValueArgs args = {2, start, values,
                         [](VmValue* v) { return reinterpret_cast<Fake*>(v)->i; },
                         [](VmValue* v) { return reinterpret_cast<Fake*>(v)->d; },
                         [](VmValue* v) { return reinterpret_cast<Fake*>(v)->t; }};
    char base[70];
    TextAccumulator acc;
    accumulator_init(&acc, nullptr, base, sizeof(base), 1000, 2);
    // Only fills the parameter: the arguments come from args in this mode.
    va_list none{};
    fmt_engine(&acc, FMT_VALUE_ARRAY, format, none, &args);
    char* z = accumulator_finish(&acc);
    // Stops at the first zero byte, so a zero written by %c does not show in the result.
    std::string s = z != nullptr ? z : "<null>";
    mem_free(z);
    return s;
  };
  EXPECT_EQ(run("%d %d", 0), "42 -7");
  // Each conversion takes the next value through its own view: 2.5 from a, the null text of b as
  // nothing, then NULL because no value is left.
  EXPECT_EQ(run("%.2f|%s|%Q", 0), "2.50||NULL");
  EXPECT_EQ(run("%c%c", 0), "t");  // then the first byte of a null text: a zero byte
  EXPECT_EQ(run("%s/%Q/%d", 0), "text/NULL/0");         // text view of b is null; then exhausted
  // With no values left, numbers read as zero and texts as null.
  EXPECT_EQ(run("[%d][%f][%s][%q]", 2), "[0][0.000000][][(NULL)]");
  // The star takes 42 from a as the width, then %d takes -7 from b: 40 spaces and two characters.
  EXPECT_EQ(run("%*d|", 0), std::string(40, ' ') + "-7|");
  EXPECT_EQ(run("%n%d", 0), "42");  // %n stores nothing and takes no value
  EXPECT_EQ(run("%r", 0), "");      // internal conversions are not allowed
}

TEST(Fmt, HeapStringArgumentIsFreedAfterUse) {
  FaultMem fault;
  // %z frees its argument, so z must not be used or freed after the next call. The outstanding
  // count of 0 covers this block as well as the result.
  char* z = fmt_alloc("%s", "owned");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(heap("<%z>", z), "<owned>");
  EXPECT_EQ(heap("<%z>", static_cast<char*>(nullptr)), "<>");
  EXPECT_EQ(fault.outstanding(), 0);
  // From connection memory, including a pool slot.
  Conn f;
  // The slot belongs to this connection's pool, so it has to be formatted on the same connection;
  // heap has none to return it to.
  char* slot = conn_strdup(f.c.conn, "slot");
  EXPECT_EQ(f("%z!", slot), "slot!");
}

TEST(Fmt, StoreLength) {
  int n = -1, m = -1;
  EXPECT_EQ(heap("abc%n-%5d%n", &n, 1, &m), "abc-    1");
  EXPECT_EQ(n, 3);
  // Counts all the output so far, padding included: 3 for abc, 1 for the dash and 5 for the padded
  // number.
  EXPECT_EQ(m, 9);
}

TEST(Fmt, LongOutputGrowsPastTheStackBuffer) {
  std::string big(5000, 'x');
  // The empty string padded to 300 gives the run of spaces, so both a long copy and long padding
  // have to grow the buffer.
  std::string want = "[" + big + "]" + std::to_string(12345) + std::string(300, ' ') + "|";
  EXPECT_EQ(heap("[%s]%d%300s|", big.c_str(), 12345, ""), want);
  Conn f;
  EXPECT_EQ(f("[%s]%d%300s|", big.c_str(), 12345, ""), want);
  std::string quotes(200, '\'');
  // Each of the 200 quotes is doubled and a pair is put around them, 402 bytes in all.
  EXPECT_EQ(heap("%Q", quotes.c_str()), "'" + std::string(400, '\'') + "'");
}

TEST(Fmt, ShortResultsTouchTheHeapOnlyForTheFinalCopy) {
  FaultMem fault;
  char* z = fmt_alloc("%s=%d (%Q)", "key", 12, "v");
  EXPECT_STREQ(z, "key=12 ('v')");
  // The text is built in a stack buffer, so the one request is the copy handed to the caller.
  EXPECT_EQ(fault.requests(), 1);
  mem_free(z);
  Conn f;  // with a pool, the copy is a slot: no heap at all
  // Read after f is built, so that whatever its set-up requests is not counted.
  int64_t before = fault.requests();
  EXPECT_EQ(f("%s=%d", "key", 12), "key=12");
  EXPECT_EQ(fault.requests(), before);
}

TEST(Fmt, BufferFormCutsTheOutput) {
  char buf[16];
  memset(buf, '#', sizeof(buf));
  // The size includes the terminator: 5 leaves room for four characters, and buf[5] must stay as
  // it was.
  EXPECT_EQ(fmt_buffer(5, buf, "%s-%d", "abcdef", 12), buf);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(buf[5], '#');
  memset(buf, '#', sizeof(buf));
  // The full text would be ab, four spaces and 1; only the first two spaces fit.
  fmt_buffer(5, buf, "ab%5d", 1);  // padding is cut too
  EXPECT_STREQ(buf, "ab  ");
  fmt_buffer(16, buf, "%d", 7);
  EXPECT_STREQ(buf, "7");
  memset(buf, '#', sizeof(buf));
  // With a size of zero or less nothing is written, not even a terminator, while a size of 1 gives
  // an empty string.
  EXPECT_EQ(fmt_buffer(0, buf, "x"), buf);
  EXPECT_EQ(fmt_buffer(-1, buf, "x"), buf);
  EXPECT_EQ(buf[0], '#');
  fmt_buffer(1, buf, "x");
  EXPECT_STREQ(buf, "");
  fmt_buffer(16, buf, "%T", nullptr);  // internal conversions end the output
  EXPECT_STREQ(buf, "");
}

TEST(Fmt, ConnectionLengthLimitGivesTooBigWithoutOutOfMemory) {
  Conn f;
  f.c->limits[0] = 100;
  EXPECT_EQ(f("%s", std::string(98, 'a').c_str()), std::string(98, 'a'));
  // Going over the limit also gives a null result, so the flag is what tells it apart from a
  // failed allocation.
  EXPECT_EQ(f("%s", std::string(200, 'a').c_str()), "<null>");
  EXPECT_EQ(f.c->out_of_memory, 0);
}

TEST(Fmt, HugeWidthsAndPrecisionsFailWithoutHugeScratchBlocks) {
  Conn f;
  f.c->limits[0] = 1000;
  // Declared after f, so it sees only what the calls below request. A count of 0 shows that the
  // huge sizes are refused before a scratch block is requested.
  FaultMem fault;
  EXPECT_EQ(f("%.2000000000d", 5), "<null>");
  EXPECT_EQ(f("%.*d", 2000000000, 5), "<null>");
  EXPECT_EQ(f("%.2000000000f", 1.5), "<null>");
  EXPECT_EQ(f("%*e", 2000000000, 1.5), "<null>");
  EXPECT_EQ(f("%2000000000g", 1.5), "<null>");
  EXPECT_EQ(f.c->out_of_memory, 0);
  EXPECT_EQ(fault.requests(), 0);
  // Where trailing zeros are removed a huge precision is harmless.
  EXPECT_EQ(f("%.2000000000g|%!.2000000000f", 1.5, 0.25), "1.5|0.25");
  // The exponent alone picks the form here: -300 is too small for plain notation whatever the
  // precision.
  EXPECT_EQ(f("%.2000000000g", 1e-300), "1e-300");
  // The exponent 300 is below the precision, so %g chooses plain notation and writes out all 301
  // digits.
  EXPECT_EQ(heap("%.2000000000g", 1e300), "1" + std::string(300, '0'));
  // Beyond the digits a double can give, more precision must change nothing, even for the smallest
  // positive value.
  EXPECT_EQ(heap("%!.2000000000e", 5e-324), heap("%!.400e", 5e-324));
  EXPECT_EQ(f("%#!.2000000000g", 1.5), "<null>");  // '#' keeps the zeros
  // A fixed buffer still gets the beginning of such a field.
  char buf[8];
  // The whole field is 71 characters, a minus sign and 70 digits. A size of 8 keeps the sign and
  // six zeros.
  fmt_buffer(8, buf, "%.70d", -1);
  EXPECT_STREQ(buf, "-000000");
}

TEST(Fmt, OutOfMemoryIsReportedOnceAndNothingLeaks) {
  std::string big(500, 'q');
  // Round n makes the n-th request fail. The loop ends with the first round in which no failure
  // was triggered, so each allocation on the path has failed once.
  for (int n = 1;; n++) {
    // A new connection for each round, built before the FaultMem so that its own set-up can
    // neither fail nor be counted.
    BareConnection c(true);
    FaultMem fault;
    fault.fail_at(n, true);
    // Growth of the accumulator, a scratch buffer, and the final copy.
    char* z = fmt_conn(c.conn, "%s %.100d %Q", big.c_str(), 5, big.c_str());
    if (!fault.triggered()) {
      ASSERT_NE(z, nullptr);
      // 500 letters, a space, 100 digits, a space and 502 for the quoted text, whose letters need
      // no doubling.
      EXPECT_EQ(strlen(z), 500 + 1 + 100 + 1 + 502u);
      conn_free(c.conn, z);
      EXPECT_EQ(fault.outstanding(), 0);
      // Ending after round 2 means that at least two separate requests were made to fail.
      EXPECT_GT(n, 2);
      break;
    }
    EXPECT_EQ(z, nullptr) << n;
    EXPECT_EQ(c->out_of_memory, 1) << n;
    EXPECT_EQ(fault.outstanding(), 0) << n;
    // Short results need no heap: the final copy goes to a pool slot.
    c->out_of_memory = 0;
    char* small = fmt_conn(c.conn, "%d", 5);
    EXPECT_STREQ(small, "5");
    conn_free(c.conn, small);
  }
  // The same search without a connection: there is no flag to set, so the null result is the only
  // sign of failure.
  for (int n = 1;; n++) {
    FaultMem fault;
    fault.fail_at(n, true);
    char* z = fmt_alloc("%s%.80d", big.c_str(), 1);
    if (!fault.triggered()) {
      mem_free(z);
      break;
    }
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(fault.outstanding(), 0) << n;
  }
}

std::string last_log;
int last_code;
// Keeps a copy of the text, so the checks do not depend on the logger's buffer after the callback
// returns.
void capture(void*, int code, const char* message) {
  last_code = code;
  last_log = message;
}

TEST(Fmt, LogLinesAreCutTo209Bytes) {
  // Put back in the last line. The checks in between are all EXPECT, which do not leave the
  // function on failure, so that line is reached.
  LogCallback saved = global_config.log_callback;
  global_config.log_callback = capture;
  std::string long_text(300, 'L');
  {
    FaultMem fault;  // log lines never allocate
    fault.fail_at(1, true);
    log_message(284, "[%s]", long_text.c_str());
    EXPECT_FALSE(fault.triggered());
  }
  EXPECT_EQ(last_code, 284);
  // The bracket and 208 letters make 209 bytes; the closing bracket is cut off.
  EXPECT_EQ(last_log, "[" + std::string(208, 'L'));
  log_message(1, "%d %T", 5, nullptr);
  // %T is internal and not allowed in log formats, so the output ends just before it.
  EXPECT_EQ(last_log, "5 ");
  EXPECT_EQ(report_misuse(123), VEXLOR_MISUSE);
  EXPECT_EQ(last_log.rfind("misuse at line 123 of [", 0), 0u);
  // Only the length of what follows the bracket is fixed, at 11 bytes, not its text.
  EXPECT_EQ(last_log.size(), strlen("misuse at line 123 of [") + 11);
  global_config.log_callback = saved;
}

}  // namespace
