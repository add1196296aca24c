// Random formats in value-array mode, the way the SQL function printf
// feeds user text to the engine: whatever the format, nothing overflows
// (run under ASan), a growing result stays within its limit or fails as
// too big, and a fixed buffer holds exactly the beginning of the full
// result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/fmt.h"
#include "core/mem.h"
#include "core_fixture.h"

namespace {

// Holds a value for each of the three views, so whichever conversion the random format picks finds
// something to read.
struct Arg {
  int64_t i;
  double d;
  std::string t;
  bool null_text;
};

// Builds one to four directives, each with optional literal text, up to two flags, a width, a
// precision and a length prefix before its letter. The letters include internal and unknown ones,
// which end the output early.
std::string random_format(std::mt19937_64& rng) {
  static const char kLetters[] = "dsgzqQwcouxXfeEGinp%TSrkyl";
  std::string f;
  int directives = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < directives; k++) {
    if (rng() % 2) f += "ab'\"";
    f += '%';
    for (int n = static_cast<int>(rng() % 3); n > 0; n--) f += "-+ #!0"[rng() % 6];
    // Two of the five outcomes add no width, and the wide 900 appears in only one of eight draws
    // of its case, so most fields stay short.
    switch (rng() % 5) {
      case 0: f += '*'; break;
      case 1: f += std::to_string(rng() % 80); break;
      case 2: if (rng() % 8 == 0) f += "900"; break;
      default: break;
    }
    if (rng() % 2) {
      f += '.';
      switch (rng() % 4) {
        case 0: f += '*'; break;
        case 1: f += std::to_string(rng() % 90); break;
        // A bare dot, a precision without digits, is a form of its own.
        case 2: break;
        default: f += std::to_string(rng() % 30); break;
      }
    }
    if (rng() % 6 == 0) f += rng() % 2 ? "l" : "ll";
    // The - 1 leaves out the terminating zero of the array.
    f += kLetters[rng() % (sizeof(kLetters) - 1)];
  }
  if (rng() % 10 == 0) f += '%';
  return f;
}

Arg random_arg(std::mt19937_64& rng) {
  static const double kSpecial[] = {0.0,
                                    -0.0,
                                    1e308,
                                    -1e308,
                                    5e-324,
                                    1e-300,
                                    0.5,
                                    9.9999999999999999e22,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::nan("")};
  Arg a;
  // Shifting by 0 to 63 bits spreads the magnitudes, so small numbers turn up as well as full
  // 64-bit ones. A quarter of the values are then replaced by -100 to 99, which also make moderate
  // widths when a star reads them.
  a.i = static_cast<int64_t>(rng()) >> (rng() % 64);
  if (rng() % 4 == 0) a.i = static_cast<int64_t>(rng() % 200) - 100;
  a.d = rng() % 3 == 0 ? kSpecial[rng() % 11]
                       : std::ldexp(static_cast<double>(static_cast<int64_t>(rng())), static_cast<int>(rng() % 200) - 140);
  static const char* kTexts[] = {"", "x", "It's", "\"q\"", "''''", "long text with 'quotes' inside and more"};
  a.t = kTexts[rng() % 6];
  // Up to 199 quotes, each of which is doubled by the quoting conversions, so the output outgrows
  // its input.
  if (rng() % 5 == 0) a.t = std::string(rng() % 200, '\'');
  a.null_text = rng() % 7 == 0;
  return a;
}

// The VmValue pointers really point to Arg objects. This works only because the engine reaches the
// values through these three views.
int64_t view_int(VmValue* v) { return reinterpret_cast<Arg*>(v)->i; }
double view_double(VmValue* v) { return reinterpret_cast<Arg*>(v)->d; }
const char* view_text(VmValue* v) {
  Arg* a = reinterpret_cast<Arg*>(v);
  return a->null_text ? nullptr : a->t.c_str();
}

TEST(FmtRandom, ValueArrayFormatsNeverOverflowAndCutConsistently) {
  // The seed is fixed and goes into the trace with the iteration and format, so a failing case can
  // be run again.
  const uint64_t seed = 0x5eed2026;
  std::mt19937_64 rng(seed);
  BareConnection c(true);
  c->limits[0] = 20000;
  for (int iter = 0; iter < 4000; iter++) {
    std::string format = random_format(rng);
    std::vector<Arg> args;
    // Zero to eight values, while one directive can take three (star width, star precision,
    // value), so some formats run out of arguments.
    for (int n = static_cast<int>(rng() % 9); n > 0; n--) args.push_back(random_arg(rng));
    std::vector<VmValue*> values;
    // Pointers are taken only once args is complete, since push_back could move the elements.
    for (Arg& a : args) values.push_back(reinterpret_cast<VmValue*>(&a));
    // Both passes go through here with a fresh FmtValueArgs starting at index 0, so they read the
    // same values in the same order.
    auto run = [&](TextAccumulator* acc) {
      FmtValueArgs fa = {static_cast<int>(values.size()), 0, values.data(), view_int, view_double,
                         view_text};
      va_list none{};
      fmt_engine(acc, FMT_VALUE_ARRAY, format.c_str(), none, &fa);
    };
    char base[FMT_STACK_BUFFER];
    TextAccumulator grow;
    accumulator_init(&grow, c.conn, base, sizeof(base), c->limits[0], 1);
    run(&grow);
    int full_length = grow.length;
    uint8_t error = grow.error;
    char* full = accumulator_finish(&grow);
    SCOPED_TRACE("seed " + std::to_string(seed) + " iter " + std::to_string(iter) + " format " + format);
    ASSERT_EQ(c->out_of_memory, 0);
    if (error == ACC_ERROR_NONE) {
      ASSERT_NE(full, nullptr);
      EXPECT_LT(full_length, c->limits[0]);
    } else {
      // Too big is the only failure accepted, and it must leave no result.
      EXPECT_EQ(error, ACC_ERROR_TOO_BIG);
      EXPECT_EQ(full, nullptr);
    }

    if (full == nullptr) continue;
    // The fixed-buffer form builds each field whole before cutting it, so
    // it is only run on formats whose fields are known to be moderate.
    size_t size = 1 + rng() % 120;
    // The extra byte lies outside the size given to the accumulator and must keep its '#'.
    std::vector<char> fixed(size + 1, '#');
    TextAccumulator cut;
    // No connection and a limit of 0: the accumulator must stay within the buffer and cannot grow.
    accumulator_init(&cut, nullptr, fixed.data(), static_cast<int>(size), 0, 0);
    run(&cut);
    char* head = accumulator_finish(&cut);
    EXPECT_EQ(fixed[size], '#');  // nothing written past the buffer
    std::string whole(full, static_cast<size_t>(full_length));
    // One byte goes to the terminator, so a size of 5 keeps at most the first 4 bytes of the full
    // text.
    EXPECT_EQ(std::string(head, static_cast<size_t>(cut.length)), whole.substr(0, std::min(whole.size(), size - 1)));
    conn_free(c.conn, full);
  }
  // Counts pool slots never given back, over all iterations together.
  EXPECT_EQ(c->lookaside.slots_out, 0);
}

}  // namespace
