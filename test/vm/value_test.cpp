// Value cells: text-to-number conversion, affinities, CAST, stringify,
// UTF-8/UTF-16 translation and the total order.
#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <string>

#include "compiler/parse/parse_tree.h"
#include "compiler/tokenize/tokenizer.h"
#include "fault_mem.h"
#include "vm_fixture.h"

namespace {

// The two ends of the int64_t range. The conversions below are expected to stop at them on
// overflow, so "9223372036854775809" still stores kMax while its return code reports the trouble.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Valid for ASCII input only: each byte becomes a two-byte unit by appending a zero high byte, so
// "-42" gives 6 bytes. utf16be() puts the zero first instead.
std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}
std::string utf16be(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(0);
    out.push_back(c);
  }
  return out;
}

// code is the expected return value and value the expected output, which is checked even when code
// is not 0. In the table, 0 means the whole text was an integer in range, 1 means no digits,
// leftover characters or a value out of range, and 2 is reserved for exactly 9223372036854775808
// without a minus sign, a magnitude that fits only once negated.
struct IntCase {
  const char* text;
  int code;
  int64_t value;
};

TEST(TextToInt64, EdgeCases) {
  // The digit count alone must not decide overflow: the text of twenty-two zeros and a one is
  // longer than any int64_t, yet its value is 1. A leading prefix is still delivered on code 1, so
  // "12abc" stores 12 and "1e5" stores 1.
  const IntCase cases[] = {
      {"0", 0, 0},
      {"123", 0, 123},
      {"  12", 0, 12},
      {"  12  ", 1, 12},  // trailing white space is not accepted
      {"12abc", 1, 12},
      {"abc", 1, 0},
      {"", 1, 0},
      {"-", 1, 0},
      {"+7", 0, 7},
      {"-0", 0, 0},
      {"00000000000000000000001", 0, 1},  // twenty zeros and a one
      {"9223372036854775807", 0, kMax},
      {"9223372036854775808", 2, kMax},
      {"-9223372036854775808", 0, kMin},
      {"-9223372036854775809", 1, kMin},
      {"9223372036854775809", 1, kMax},
      {"12345678901234567890", 1, kMax},  // 20 digits
      {"99999999999999999999999", 1, kMax},
      {"0x10", 1, 0},  // hexadecimal is not an integer literal here
      {"1e5", 1, 1},
      {"1.0", 1, 1},
  };
  for (const IntCase& c : cases) {
    // No case expects 77, so a conversion that returns without storing a result is caught, even
    // for "abc" and "", where 0 must be written.
    int64_t v = 77;
    int code = text_to_int64(c.text, static_cast<int>(std::strlen(c.text)), ENC_UTF8, &v);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(TextToInt64, Utf16ReadsOneByteOfEachUnit) {
  int64_t v = 0;
  std::string le = utf16le("-42");
  EXPECT_EQ(text_to_int64(le.data(), static_cast<int>(le.size()), ENC_UTF16LE, &v), 0);
  EXPECT_EQ(v, -42);
  // The same one-past-the-maximum text as in the UTF-8 table must give code 2 here as well, which
  // shows that the special case does not depend on the encoding.
  std::string be = utf16be("9223372036854775808");
  EXPECT_EQ(text_to_int64(be.data(), static_cast<int>(be.size()), ENC_UTF16BE, &v), 2);
  // A unit with a non-zero high byte makes the text non-numeric.
  std::string bad = utf16le("12");
  // Byte 1 is the high byte of the first little-endian unit, so the unit turns from 0x0031 into
  // 0x0131. Its low byte is still '1', and a reader that looked at low bytes alone would accept
  // the text as 12.
  bad[1] = 0x01;
  EXPECT_EQ(text_to_int64(bad.data(), static_cast<int>(bad.size()), ENC_UTF16LE, &v), 1);
}

// whole is the expected return value: true when the text is a number apart from surrounding
// spaces. value is stored either way and holds the longest numeric prefix, so "12abc" gives false
// with 12.0.
struct RealCase {
  const char* text;
  bool whole;
  double value;
};

TEST(TextToReal, EdgeCases) {
  // A number too large for a double becomes infinity and still counts as whole, just as "1e-400"
  // quietly becomes 0.0. Range is therefore not reported through the return value, unlike in
  // text_to_int64().
  const double inf = std::numeric_limits<double>::infinity();
  const RealCase cases[] = {
      {"1.5", true, 1.5},
      {"  12  ", true, 12.0},
      {"-0.0", true, -0.0},
      {".5", true, 0.5},
      {"5.", true, 5.0},
      {"1e5", true, 100000.0},
      {"1E-2", true, 0.01},
      {"1e", false, 1.0},  // 'e' without digits
      {"1e+", false, 1.0},
      {"1e400", true, inf},
      {"-1e400", true, -inf},
      {"1e-400", true, 0.0},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"4.9e-324", true, 4.9e-324},
      {"12abc", false, 12.0},
      {"abc", false, 0.0},
      {"", false, 0.0},
      {"   ", false, 0.0},
      {"0x1A", false, 0.0},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"9223372036854775808", true, 9223372036854775808.0},
  };
  for (const RealCase& c : cases) {
    // No case expects -1, so texts without digits must really store 0.0 and not leave the variable
    // alone.
    double r = -1;
    bool whole = text_to_real(c.text, static_cast<int>(std::strlen(c.text)), ENC_UTF8, &r);
    EXPECT_EQ(whole, c.whole) << c.text;
    EXPECT_DOUBLE_EQ(r, c.value) << c.text;
    // EXPECT_DOUBLE_EQ treats 0.0 and -0.0 as equal, so the sign is compared separately. Without
    // this line the "-0.0" case would pass even if the minus were lost.
    EXPECT_EQ(std::signbit(r), std::signbit(c.value)) << c.text;
  }
}

// A cell of the given UTF-8 text (copied).
struct Cell {
  VmValue v;
  // Without a connection the cell has no length limit or out-of-memory flag to consult; tests that
  // need those pass one in, and must declare it before the cell so that the destructor runs while
  // it still exists.
  explicit Cell(Connection* conn = nullptr) { value_init(&v, conn); }
  ~Cell() { value_clear(&v); }
  VmValue* operator->() { return &v; }
  VmValue* get() { return &v; }
  // The setters return the cell so that a call can be chained into a check, as in
  // a.text("abc").get(). They use EXPECT because gtest's ASSERT macros work only in functions
  // returning void. The length -1 means the text runs to its terminating NUL.
  Cell& text(const char* z) {
    EXPECT_EQ(value_set_text(&v, z, -1, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
    return *this;
  }
  // Encoding 0 stores the bytes as a blob instead of text. The explicit length matters, because a
  // blob such as "\x00" with length 1 would otherwise end before its first byte.
  Cell& blob(const char* z, int n) {
    EXPECT_EQ(value_set_text(&v, z, n, 0, VALUE_TRANSIENT), VEXLOR_OK);
    return *this;
  }
  Cell& i(int64_t x) {
    value_set_int64(&v, x);
    return *this;
  }
  Cell& r(double x) {
    value_set_double(&v, x);
    return *this;
  }
};

// Affinity converts only when the whole text is a number, so "12abc" and "abc" stay plain text.
// This differs from value_cast(), which forces a result out of any text.
TEST(ValueAffinity, NumericAffinityOfText) {
  struct Case {
    const char* text;
    uint16_t type;  // resulting type bits
    int64_t i;
    double r;
  } cases[] = {
      {"  12  ", VF_INT, 12, 0},          // via the real path; text dropped
      {"12", VF_INT | VF_TEXT, 12, 0},    // integer added, text stays
      {"1e5", VF_INT, 100000, 0},         // an exact real becomes an integer
      {"-0", VF_INT | VF_TEXT, 0, 0},
      {"-0.0", VF_INT, 0, 0},
      {"2.5", VF_REAL | VF_TEXT, 0, 2.5},
      {"abc", VF_TEXT, 0, 0},
      {"12abc", VF_TEXT, 0, 0},
      {"9223372036854775808", VF_REAL | VF_TEXT, 0, 9223372036854775808.0},
  };
  for (const Case& c : cases) {
    Cell cell;
    cell.text(c.text);
    value_apply_affinity(cell.get(), AFF_NUMERIC, ENC_UTF8);
    // The masked type bits must match exactly, so a text bit that stayed or went unexpectedly
    // fails the case too.
    EXPECT_EQ(cell->flags & VF_TYPE_MASK, c.type) << c.text;
    // Columns i and r of the table are compared only when the matching type bit is expected; the
    // zeros in the other column are fillers.
    if (c.type & VF_INT) {
      EXPECT_EQ(cell->u.i, c.i) << c.text;
    }
    if (c.type & VF_REAL) {
      EXPECT_DOUBLE_EQ(cell->u.r, c.r) << c.text;
    }
  }
}

// A number given text affinity loses its numeric bit and becomes text alone. Blobs pass through
// text affinity untouched, and blob affinity leaves a real as it is.
TEST(ValueAffinity, TextAffinityStringifiesNumbersOnly) {
  Cell a;
  a.r(1.0);
  value_apply_affinity(a.get(), AFF_TEXT, ENC_UTF8);
  EXPECT_EQ(a->flags & VF_TYPE_MASK, VF_TEXT);
  EXPECT_EQ(text_of(a.get()), "1.0");
  Cell b;
  b.i(1);
  value_apply_affinity(b.get(), AFF_TEXT, ENC_UTF8);
  EXPECT_EQ(text_of(b.get()), "1");
  Cell blob;
  blob.blob("\x01\x02", 2);
  value_apply_affinity(blob.get(), AFF_TEXT, ENC_UTF8);
  EXPECT_EQ(blob->flags & VF_TYPE_MASK, VF_BLOB);
  Cell real;
  real.r(3.0);
  value_apply_affinity(real.get(), AFF_BLOB, ENC_UTF8);
  EXPECT_EQ(real->flags & VF_TYPE_MASK, VF_REAL);
}

// The last argument of value_stringify() decides whether the number survives: with false the cell
// carries text and number together, with true only the text remains. Reals keep a ".0" or an
// exponent so that they do not read back as integers, as 1.0 gives "1.0".
TEST(ValueConvert, StringifyFormats) {
  struct Case {
    double r;
    const char* text;
  } cases[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e100, "1.0e+100"}, {123456789012345.0, "123456789012345.0"},
  };
  for (const Case& c : cases) {
    Cell cell;
    cell.r(c.r);
    ASSERT_EQ(value_stringify(cell.get(), ENC_UTF8, false), VEXLOR_OK);
    EXPECT_EQ(std::string(cell->z, static_cast<size_t>(cell->n)), c.text);
    EXPECT_EQ(cell->flags & VF_TYPE_MASK, VF_TEXT | VF_REAL);
  }
  Cell big;
  // The smallest integer is the hard case for formatting, because its magnitude
  // 9223372036854775808 does not fit in int64_t and cannot be produced by simple negation.
  big.i(kMin);
  ASSERT_EQ(value_stringify(big.get(), ENC_UTF8, true), VEXLOR_OK);
  EXPECT_EQ(text_of(big.get()), "-9223372036854775808");
  EXPECT_EQ(big->flags & VF_TYPE_MASK, VF_TEXT);
}

// Reading a cell as a number never fails: text gives its numeric prefix or 0, and a real is cut
// towards zero and held within the integer range. Thus -2.9 reads as -2, and 9.3e18, above the
// maximum of about 9.22e18, reads as kMax.
TEST(ValueConvert, IntAndRealViews) {
  Cell a;
  EXPECT_EQ(value_int(a.text("12abc").get()), 12);
  EXPECT_EQ(value_int(a.text("abc").get()), 0);
  EXPECT_DOUBLE_EQ(value_real(a.text("1.5x").get()), 1.5);
  EXPECT_EQ(value_int(a.r(9.3e18).get()), kMax);
  EXPECT_EQ(value_int(a.r(-1e19).get()), kMin);
  EXPECT_EQ(value_int(a.r(-2.9).get()), -2);
  a.r(std::nan(""));
  EXPECT_EQ(value_type(a.get()), VALUE_NULL);  // a NaN is never stored
}

// A cast forces the target type, so text without a number becomes 0 where affinity would have left
// it alone. A numeric cast of "3.0" yields an integer because the value is exact, while a real
// cast of "2" yields 2.0.
TEST(ValueConvert, Cast) {
  struct Case {
    const char* text;
    char aff;
    int type;
    const char* shown;
  } cases[] = {
      {"12", AFF_INTEGER, VALUE_INTEGER, "12"},
      {"12.9", AFF_INTEGER, VALUE_INTEGER, "12"},
      {"abc", AFF_INTEGER, VALUE_INTEGER, "0"},
      {"2", AFF_REAL, VALUE_REAL, "2.0"},
      {"3.0", AFF_NUMERIC, VALUE_INTEGER, "3"},
      {"x1", AFF_NUMERIC, VALUE_INTEGER, "0"},
      {"ab", AFF_BLOB, VALUE_BLOB, "ab"},
      {"ab", AFF_TEXT, VALUE_TEXT, "ab"},
  };
  for (const Case& c : cases) {
    Cell cell;
    cell.text(c.text);
    value_cast(cell.get(), c.aff, ENC_UTF8);
    EXPECT_EQ(value_type(cell.get()), c.type) << c.text << " " << c.aff;
    EXPECT_EQ(text_of(cell.get()), c.shown) << c.text << " " << c.aff;
  }
  Cell r;
  // Casting to integer limits out-of-range reals in the same way as value_int(), but here the
  // stored value itself is replaced.
  r.r(9.3e18);
  value_cast(r.get(), AFF_INTEGER, ENC_UTF8);
  EXPECT_EQ(r->u.i, kMax);
  r.r(-1e19);
  value_cast(r.get(), AFF_INTEGER, ENC_UTF8);
  EXPECT_EQ(r->u.i, kMin);
  Cell n;
  n.i(5);
  value_cast(n.get(), AFF_TEXT, ENC_UTF8);
  // After a cast only the text bit may remain, unlike value_stringify() with false, which keeps
  // the number beside the text.
  EXPECT_EQ(n->flags & VF_TYPE_MASK, VF_TEXT);
  Cell blob;
  blob.blob("hi", 2);
  // Casting a blob to text keeps its bytes and changes only how they are labelled.
  value_cast(blob.get(), AFF_TEXT, ENC_UTF8);
  EXPECT_EQ(value_type(blob.get()), VALUE_TEXT);
  EXPECT_EQ(text_of(blob.get()), "hi");
}

TEST(ValueType, TableOfTypeBits) {
  // The table is indexed by the low four type bits, and several may be set at once, so it fixes
  // which one wins. An odd index gives 5 whatever else is set; among even ones bit 4 beats bit 8,
  // which beats bit 2. Index 12, with bits 4 and 8, gives 1.
  const int expected[16] = {4, 5, 3, 5, 1, 5, 1, 5, 2, 5, 2, 5, 1, 5, 1, 5};
  // Running to 31 repeats the table with bit 16 set, which must not change the answer.
  for (int bits = 0; bits < 32; ++bits) {
    VmValue v;
    // The cell receives type bits but no contents, so nothing beyond its type may be asked of it.
    value_init(&v, nullptr, static_cast<uint16_t>(bits));
    EXPECT_EQ(value_type(&v), expected[bits & 15]) << bits;
  }
}

TEST(ValueText, Utf16RoundTripAndBom) {
  Cell c;
  // One character of each UTF-8 length: 1 + 2 + 3 + 4 = 10 bytes. In UTF-16 they take 1 + 1 + 1 +
  // 2 units, which happens to be 10 bytes as well.
  const char utf8[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  c.text(utf8);
  const char* le = value_text(c.get(), ENC_UTF16LE);
  ASSERT_NE(le, nullptr);
  // The last character, U+1F600, needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, giving D83D
  // and DE00, stored low byte first.
  const unsigned char want[] = {'a', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE};
  ASSERT_EQ(c->n, 10);
  EXPECT_EQ(std::memcmp(le, want, 10), 0);
  // Each call translates the same cell again, so the little-endian bytes are compared before this
  // one. In big-endian order the 'a' sits in the second byte of its unit.
  const char* be = value_text(c.get(), ENC_UTF16BE);
  ASSERT_NE(be, nullptr);
  EXPECT_EQ(static_cast<unsigned char>(be[1]), 'a');
  const char* back = value_text(c.get(), ENC_UTF8);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back, utf8);

  // A leading FF FE marks little-endian and is removed.
  const char bom[] = {'\xFF', '\xFE', 'h', 0, 'i', 0};
  Cell d;
  // The caller claims big-endian, but the mark in the text wins and the cell ends up
  // little-endian. Removing the mark leaves 6 - 2 = 4 bytes.
  ASSERT_EQ(value_set_text(d.get(), bom, 6, ENC_UTF16BE, VALUE_TRANSIENT), VEXLOR_OK);
  EXPECT_EQ(d->enc, ENC_UTF16LE);
  EXPECT_EQ(d->n, 4);
  EXPECT_EQ(text_of(d.get()), "hi");
}

TEST(ValueText, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    const char* bytes;
    uint16_t unit;
  } cases[] = {
      {"\xC0\x80", 0xFFFD},          // overlong NUL
      {"\xED\xA0\x80", 0xFFFD},      // a surrogate
      {"\xEF\xBF\xBE", 0xFFFD},      // U+FFFE
      {"\x80", 0x0080},              // a stray continuation byte is itself
  };
  for (const Case& c : cases) {
    Cell cell;
    cell.text(c.bytes);
    const auto* z = reinterpret_cast<const unsigned char*>(value_text(cell.get(), ENC_UTF16LE));
    ASSERT_NE(z, nullptr);
    // Two bytes are one UTF-16 unit, so a malformed sequence must collapse into a single
    // character. ED A0 80, for example, would decode to D800 and gives one FFFD, not three.
    ASSERT_EQ(cell->n, 2);
    EXPECT_EQ(z[0] | (z[1] << 8), c.unit);
  }
}

TEST(ValueSetText, LengthLimitAndOwnership) {
  BareConn bare;
  // The limit is inclusive: five bytes are accepted and six are refused. A refused text leaves the
  // cell NULL, so the earlier "12345" does not linger.
  bare.conn->limits[LIMIT_LENGTH] = 5;
  Cell c(bare.get());
  EXPECT_EQ(value_set_text(c.get(), "12345", -1, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
  EXPECT_EQ(value_set_text(c.get(), "123456", -1, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_TOO_BIG);
  EXPECT_EQ(value_type(c.get()), VALUE_NULL);

  // The counter is static so that the lambda can reach it without a capture; only a lambda without
  // captures converts to a plain function pointer.
  static int destroyed = 0;
  // A static is initialised once per process, so the count is reset here for runs that repeat the
  // test.
  destroyed = 0;
  auto destroy = [](void*) { ++destroyed; };
  char bytes[] = "abc";
  // Passing a destructor hands the bytes over instead of copying them, which the VF_DYNAMIC flag
  // records. The array must therefore outlive its use by the cell.
  ASSERT_EQ(value_set_text(c.get(), bytes, 3, ENC_UTF8, destroy), VEXLOR_OK);
  EXPECT_TRUE(c->flags & VF_DYNAMIC);
  value_set_int64(c.get(), 1);  // letting go of the bytes calls the destructor
  EXPECT_EQ(destroyed, 1);
  char big[] = "abcdefgh";
  EXPECT_EQ(value_set_text(c.get(), big, 8, ENC_UTF8, destroy), VEXLOR_TOO_BIG);
  EXPECT_EQ(destroyed, 1);  // refused bytes stay the caller's
  EXPECT_EQ(value_type(c.get()), VALUE_NULL);
}

TEST(ValueCopy, DeepCopyOwnsItsBytesAndZeroBlobExpands) {
  Cell src;
  src.text("hello");
  Cell dst;
  // A bare VmValue instead of a Cell, because it only borrows the bytes of src and has nothing of
  // its own to release.
  VmValue shallow;
  value_init(&shallow, nullptr);
  value_shallow_copy(&shallow, src.get(), VF_EPHEMERAL);
  EXPECT_TRUE(shallow.flags & VF_EPHEMERAL);
  ASSERT_EQ(value_copy(dst.get(), &shallow), VEXLOR_OK);
  // Copying from a borrowed value must produce bytes owned by dst. If it kept the pointer of src,
  // dst would dangle as soon as src was changed or cleared.
  EXPECT_EQ(dst->z, dst->own_buffer);
  EXPECT_NE(dst->z, src->z);
  EXPECT_EQ(text_of(dst.get()), "hello");

  Cell zb;
  value_set_zeroblob(zb.get(), 3);
  // A zero blob reports its length before any bytes exist; value_expand_zeroblob() then makes the
  // three zero bytes real so that they can be read through the pointer.
  EXPECT_EQ(value_bytes(zb.get(), ENC_UTF8), 3);
  ASSERT_EQ(value_expand_zeroblob(zb.get()), VEXLOR_OK);
  EXPECT_EQ(zb->n, 3);
  EXPECT_EQ(std::memcmp(zb->z, "\0\0\0", 3), 0);
}

// Values in ascending engine order, one group per rank of equal values.
TEST(ValueCompare, TotalOrderAcrossStorageClasses) {
  std::vector<std::vector<Cell*>> groups;
  // keep owns the cells and groups only points to them. Since the vector holds pointers, the cells
  // themselves do not move while it grows.
  std::vector<std::unique_ptr<Cell>> keep;
  // With true the new cell opens the next rank, with false it joins the current one. The first
  // call must pass true, because groups.back() needs a group to exist.
  auto add = [&](bool new_group) -> Cell& {
    keep.emplace_back(new Cell());
    if (new_group) groups.emplace_back();
    groups.back().push_back(keep.back().get());
    return *keep.back();
  };
  value_set_null(add(true).get());
  add(true).i(kMin);
  add(true).r(-1.5);
  add(true).i(1);
  add(false).r(1.0);  // integer 1 equals real 1.0
  add(true).r(1.5);
  add(true).i(kMax);
  add(true).text("");
  add(true).text("1");  // text sorts after every number
  add(true).text("a");
  add(true).text("ab");
  add(true).blob("", 0);
  add(true).blob("\x00", 1);
  add(true).blob("a", 1);
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t h = 0; h < groups.size(); ++h) {
      for (Cell* a : groups[g]) {
        for (Cell* b : groups[h]) {
          int c = value_compare(a->get(), b->get(), nullptr);
          // Ranks are compared in both directions and each with itself, so the test also checks
          // that swapping operands flips the sign. The group holding 1 and 1.0 must give 0 for all
          // four pairs.
          int want = g < h ? -1 : g > h ? 1 : 0;
          // The result is reduced to -1, 0 or 1 because only its sign carries meaning.
          EXPECT_EQ((c > 0) - (c < 0), want) << g << " vs " << h;
        }
      }
    }
  }
}

// Compares the common prefix, then the lengths, and negates the outcome. "ab" against "a" has
// equal prefixes and a length difference of 1, so the result is -1 and the longer text sorts
// first.
int reverse_compare(void*, int n1, const void* a, int n2, const void* b) {
  int n = n1 < n2 ? n1 : n2;
  int c = std::memcmp(a, b, static_cast<size_t>(n));
  return -(c != 0 ? c : n1 - n2);
}

TEST(ValueCompare, CollationConvertsToItsEncoding) {
  char name[] = "REV";
  CollationDef coll{name, ENC_UTF16LE, nullptr, reverse_compare, nullptr};
  Cell a;
  a.text("a");
  Cell b;
  b.text("b");
  // In plain byte order "a" is below "b"; a positive result shows that the collation was really
  // called.
  EXPECT_GT(value_compare(a.get(), b.get(), &coll), 0);
  // The operands keep their own encoding.
  EXPECT_EQ(a->enc, ENC_UTF8);
  EXPECT_EQ(b->enc, ENC_UTF8);
  // With the collation in the operands' own encoding no conversion is needed, and the answer must
  // be the same.
  coll.encoding = ENC_UTF8;
  EXPECT_GT(value_compare(a.get(), b.get(), &coll), 0);
}

}  // namespace

// ---- Declared types and literal values ----

namespace {

// The rules look for fragments anywhere in the type name, without regard to case, and an integer
// fragment beats the others: "FLOATING POINT" is 'D' because POINT contains INT. Text in turn
// beats real, as "DOUBLE TEXT" shows. A null or empty type falls back to 'C'.
TEST(AffinityOfType, WindowRules) {
  struct Case {
    const char* type;
    char aff;
    // The expected sizes follow n / 4 + 1, capped at 255: VARCHAR(10) gives 3, VARCHAR(100) gives
    // 26 and char(2000) would be 501 but stops at 255. TEXT and BLOB without a length give 5, and
    // the numeric types give 1.
    int size;
  } cases[] = {
      {nullptr, 'C', 1},          {"", 'C', 1},           {"VARCHAR(10)", 'B', 3},
      {"VARCHAR(100)", 'B', 26},  {"CHARINT", 'D', 1},    {"FLOATING POINT", 'D', 1},
      {"BLOBINT", 'D', 1},        {"INTEXT", 'D', 1},     {"DOUBLE TEXT", 'B', 5},
      {"BLOB", 'A', 5},           {"blob(40)", 'A', 11},  {"REAL", 'E', 1},
      {"DECIMAL(10,5)", 'C', 1},  {"TEXT", 'B', 5},       {"char(2000)", 'B', 255},
  };
  for (const Case& c : cases) {
    int size = 0;
    EXPECT_EQ(affinity_of_type(c.type, &size), c.aff) << (c.type ? c.type : "null");
    EXPECT_EQ(size, c.size) << (c.type ? c.type : "null");
  }
}

// Owns the nodes and their texts for hand-built expressions. Links between nodes are raw pointers,
// so the tree must outlive any use of the expressions.
struct Tree {
  std::vector<std::unique_ptr<ExprNode>> nodes;
  // A deque does not move its elements when it grows at the end. In a vector, a short string
  // stored inside the string object would move and leave u.text dangling.
  std::deque<std::string> texts;  // stable addresses
  ExprNode* node(int kind, const char* text = nullptr, ExprNode* left = nullptr) {
    nodes.emplace_back(new ExprNode());
    ExprNode* e = nodes.back().get();
    e->kind = static_cast<uint8_t>(kind);
    if (text != nullptr) {
      texts.emplace_back(text);
      e->u.text = const_cast<char*>(texts.back().c_str());
    }
    e->left = left;
    return e;
  }
};

// Puts the type before the value so that integer 5 and text "5" cannot be confused, and renders a
// null pointer as "none". Seventeen significant digits are enough to tell any two doubles apart.
std::string describe(VmValue* v) {
  if (v == nullptr) return "none";
  switch (value_type(v)) {
    case VALUE_NULL: return "null";
    case VALUE_INTEGER: return "int:" + std::to_string(v->u.i);
    case VALUE_REAL: {
      char buf[40];
      std::snprintf(buf, sizeof(buf), "real:%.17g", v->u.r);
      return buf;
    }
    case VALUE_TEXT: return "text:" + text_of(v);
    default: return "blob:" + std::to_string(v->n);
  }
}

TEST(ValueFromExpr, Literals) {
  Tree t;
  // The last case shows that an expression which is not a constant is no error: the call succeeds
  // and leaves the result pointer null. The two cases around 9223372036854775808 mark the sign
  // handling: negating that literal gives the smallest integer, but negating the text of the
  // smallest integer gives a value beyond the range, hence a real.
  struct Case {
    ExprNode* expr;
    char aff;
    const char* result;
  } cases[] = {
      {t.node(TK_INTEGER, "5"), 'B', "text:5"},
      {t.node(TK_INTEGER, "5"), 'A', "int:5"},
      {t.node(TK_NEGATE, nullptr, t.node(TK_INTEGER, "9223372036854775808")), 'C',
       "int:-9223372036854775808"},
      {t.node(TK_NEGATE, nullptr, t.node(TK_FLOAT, "2.5")), 'A', "real:-2.5"},
      {t.node(TK_STRING, "12"), 'C', "int:12"},
      {t.node(TK_STRING, "abc"), 'C', "text:abc"},
      {t.node(TK_UNARY_PLUS, nullptr, t.node(TK_FLOAT, "1.0")), 'E', "int:1"},
      {t.node(TK_NULL), 'C', "null"},
      {t.node(TK_BLOB, "X'0A1B'"), 'A', "blob:2"},
      {t.node(TK_CAST, "INTEGER", t.node(TK_STRING, "7.9")), 'A', "int:7"},
      {t.node(TK_CAST, "TEXT", t.node(TK_FLOAT, "1.50")), 'A', "text:1.50"},  // as written
      {t.node(TK_NEGATE, nullptr, t.node(TK_STRING, "-9223372036854775808")), 'A',
       "real:9.2233720368547758e+18"},
      {t.node(TK_NEGATE, nullptr, t.node(TK_NULL)), 'A', "null"},
      {t.node(TK_ID, "x"), 'A', "none"},
  };
  BareConn bare;
  for (const Case& c : cases) {
    VmValue* v = nullptr;
    ASSERT_EQ(value_from_expr(bare.get(), c.expr, ENC_UTF8, c.aff, &v), VEXLOR_OK);
    EXPECT_EQ(describe(v), c.result) << c.result;
    // The value belongs to the caller and is freed on each round, including the round where it is
    // null.
    value_free(v);
  }
  // A node with its integer stored in the token field.
  ExprNode* small = t.node(TK_INTEGER);
  small->flags = EF_INT_VALUE;
  small->u.value = 42;
  VmValue* v = nullptr;
  // The negation works on the integer 42 first; affinity 'B' then turns -42 into text in the
  // requested UTF-16LE.
  ASSERT_EQ(value_from_expr(bare.get(), t.node(TK_NEGATE, nullptr, small), ENC_UTF16LE, 'B', &v),
            VEXLOR_OK);
  EXPECT_EQ(v->enc, ENC_UTF16LE);
  EXPECT_EQ(describe(v), "text:-42");
  value_free(v);
}

}  // namespace

namespace {

// Every allocating value operation, failing at each allocation in turn:
// the result is NO_MEMORY (or a null view), the cell is left usable and
// nothing leaks.
TEST(ValueOutOfMemory, EveryOperationFailsCleanly) {
  for (int n = 1;; ++n) {
    // Declared outside the inner block so that it can count what is still allocated after the
    // cells and the connection have been destroyed.
    FaultMem fault;
    bool triggered;
    {
      BareConn bare;
      Cell a(bare.get());
      Cell b(bare.get());
      // Armed only after the connection and cells exist, so n counts the allocations of the value
      // operations alone.
      fault.fail_at(n, false);
      bool ok = value_set_text(a.get(), "a long enough text to need a buffer of its own", -1,
                               ENC_UTF8, VALUE_TRANSIENT) == VEXLOR_OK;
      // The call stands left of "&& ok" on purpose: it runs even if an earlier step failed, which
      // tests that a cell remains usable after a failure.
      ok = value_text(a.get(), ENC_UTF16BE) != nullptr && ok;
      ok = value_copy(b.get(), a.get()) == VEXLOR_OK && ok;
      value_set_double(b.get(), 2.5);
      ok = value_stringify(b.get(), ENC_UTF16LE, false) == VEXLOR_OK && ok;
      value_set_zeroblob(b.get(), 100);
      ok = value_expand_zeroblob(b.get()) == VEXLOR_OK && ok;
      triggered = fault.triggered();
      fault.disarm();
      // The steps may fail exactly when a fault was injected: a swallowed failure and a failure
      // without cause are both errors.
      EXPECT_EQ(ok, !triggered) << n;
      EXPECT_EQ(bare.conn->out_of_memory != 0, triggered) << n;
    }
    EXPECT_EQ(fault.outstanding(), 0) << n;
    // A round in which the fault was not reached has passed all allocation points, so the sweep is
    // complete. The bound below keeps a fault that fires each time from looping for ever.
    if (!triggered) break;
    ASSERT_LT(n, 50);
  }
}

}  // namespace

namespace {

// Random well-formed numbers against the C library as a model.
TEST(TextToNumber, RandomAgainstModel) {
  // A fresh seed on each run widens coverage over time; the trace prints it with a failure so that
  // the run can be repeated.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int k = 0; k < 20000; ++k) {
    // The random shift of 0 to 63 bits spreads the values over all magnitudes. Unshifted numbers
    // would nearly all have 18 or 19 digits.
    const int64_t value = static_cast<int64_t>(rng()) >> (rng() % 64);
    std::string text(rng() % 3, ' ');
    if (value >= 0 && rng() % 2) text += "+";
    if (value < 0) text += "-";
    text += std::string(rng() % 3, '0');
    // The magnitude is formed in unsigned arithmetic, where 0 - x is well defined, so the smallest
    // integer gives 2^63 without signed overflow.
    const uint64_t mag = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    text += std::to_string(mag);
    int64_t got = 0;
    ASSERT_EQ(text_to_int64(text.data(), static_cast<int>(text.size()), ENC_UTF8, &got), 0) << text;
    ASSERT_EQ(got, value) << text;

    char buf[64];
    const double r = std::ldexp(static_cast<double>(rng() % 1000000007) - 5e8,
                                static_cast<int>(rng() % 200) - 100);
    std::snprintf(buf, sizeof(buf), "%.15e", r);
    double parsed = 0;
    ASSERT_TRUE(text_to_real(buf, static_cast<int>(std::strlen(buf)), ENC_UTF8, &parsed)) << buf;
    const double model = std::strtod(buf, nullptr);
    // The tolerance is relative and amounts to a few units in the last place. For a model value of
    // 0 it is 0 too, so zero must be parsed exactly.
    ASSERT_NEAR(parsed, model, std::fabs(model) * 4e-16) << buf;
  }
}

}  // namespace
