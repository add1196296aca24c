// Records: serial types, building and decoding, and the comparison of a
// stored record with an unpacked key (general routine and fast paths).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "btree/varint.h"
#include "core/lib.h"
#include "vm/key_desc.h"
#include "vm/record.h"
#include "vm/value.h"

namespace {

// Checks the record format from varints up to key comparison. Values go into Cells, make turns
// them into record bytes, and those bytes are either decoded again or compared with an
// UnpackedKey. The comparison tests run both the routine picked by record_choose_compare and the
// general record_compare. The fixture initializes the library before each of its tests, while the
// varint test runs without it.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(lib_initialize(), VEXLOR_OK); }
};

// A value cell for tests; freed with the vector.
struct Cells {
  std::vector<VmValue> v;
  explicit Cells(size_t n) : v(n) {
    for (auto& c : v) value_init(&c, nullptr);
  }
  ~Cells() {
    for (auto& c : v) value_clear(&c);
  }
  // The cells are contiguous, so the pointer to cell 0 also serves as the base of the whole array
  // for record_make and UnpackedKey::values.
  VmValue* operator[](size_t i) { return &v[i]; }
};

// Stores the bytes through the text setter with an explicit length, so embedded zero bytes count,
// then swaps only the type bit and leaves the other flags as they were.
void set_blob(VmValue* v, const std::string& s) {
  ASSERT_EQ(value_set_text(v, s.data(), int(s.size()), ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
  v->flags = uint16_t((v->flags & ~VF_TEXT) | VF_BLOB);
}

// Returns the record's out.n bytes as a string; zeros still pending in out.u.zeros would not be
// included. EXPECT is used because ASSERT cannot return from a non-void function.
std::string make(Cells& fields, int format = 4) {
  VmValue out;
  value_init(&out, nullptr);
  EXPECT_EQ(record_make(fields[0], int(fields.v.size()), nullptr, format, 1000000000, &out),
            VEXLOR_OK);
  std::string s(out.z, size_t(out.n));
  value_clear(&out);
  return s;
}

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  const uint64_t cases[] = {0, 127, 128, 16383, 16384, (1ull << 21) - 1, 1ull << 21,
                            (1ull << 56) - 1, 1ull << 56, ~0ull, 0x8000000000000000ull};
  // Seven bits fit in each byte up to eight bytes, hence 2^21 - 1 takes 3 and 2^21 takes 4. A
  // ninth byte carries eight bits, so 2^56 and everything above it take 9.
  const int lengths[] = {1, 1, 2, 2, 3, 3, 4, 8, 9, 9, 9};
  for (size_t i = 0; i < std::size(cases); i++) {
    uint8_t buf[10];
    int n = varint_put(buf, cases[i]);
    EXPECT_EQ(n, lengths[i]) << cases[i];
    EXPECT_EQ(varint_length(cases[i]), n);
    uint64_t back = 0;
    EXPECT_EQ(varint_get(buf, &back), n);
    EXPECT_EQ(back, cases[i]);
    EXPECT_EQ(varint_get_bounded(buf, buf + n - 1, &back), 0) << "a cut varint is refused";
  }
  uint8_t big[9];
  varint_put(big, 1ull << 40);
  uint32_t v32 = 0;
  // 2^40 does not fit in 32 bits, so the result saturates instead of keeping the low bits, which
  // would be 0.
  varint_get32(big, &v32);
  EXPECT_EQ(v32, 0xffffffffu);
}

TEST_F(RecordTest, SerialTypesFollowTheValue) {
  struct Case {
    int64_t i;
    int format;
    uint32_t type;
    uint32_t length;
  } cases[] = {{0, 4, 8, 0},   {1, 4, 9, 0},         {0, 1, 1, 1},
               {-1, 4, 1, 1},  {127, 4, 1, 1},       {128, 4, 2, 2},
               {-129, 4, 2, 2}, {32768, 4, 3, 3},    {8388608, 4, 4, 4},
               {2147483648LL, 4, 5, 6}, {1LL << 47, 4, 6, 8}, {INT64_MIN, 4, 6, 8}};
  // Format 4 gives 0 and 1 their own types with no body bytes; format 1 stores 0 as a one-byte
  // integer. Widths are signed, so 127 fits one byte and 128 needs two. There are no five- or
  // seven-byte integers: 2^31 takes six bytes and 2^47 takes eight.
  Cells c(1);
  for (const Case& k : cases) {
    value_set_int64(c[0], k.i);
    // Starts at a wrong value so that a length of 0 must really be written.
    uint32_t len = 99;
    EXPECT_EQ(record_serial_type(c[0], k.format, &len), k.type) << k.i;
    EXPECT_EQ(len, k.length) << k.i;
  }
  // A real with an integral value still gets the real type, not the type for integer 1.
  value_set_double(c[0], 1.0);
  uint32_t len = 0;
  EXPECT_EQ(record_serial_type(c[0], 4, &len), 7u);
  EXPECT_EQ(len, 8u);
}

TEST_F(RecordTest, MakeAndUnpackRoundTrip) {
  // Cell 4 is never set and stays NULL, which gives the 0 in the header.
  Cells f(6);
  value_set_int64(f[0], -300);
  value_set_double(f[1], 2.5);
  ASSERT_EQ(value_set_text(f[2], "hello", 5, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
  set_blob(f[3], std::string("\0\1\2", 3));
  value_set_int64(f[5], 1);
  std::string rec = make(f);
  // header: size 7, types 2, 7, 23, 18, 0, 9
  const uint8_t want_header[] = {7, 2, 7, 23, 18, 0, 9};
  ASSERT_GE(rec.size(), 7u);
  // Text of n bytes has type 13 + 2n and a blob 12 + 2n, so "hello" gives 23 and the three-byte
  // blob 18.
  EXPECT_EQ(0, memcmp(rec.data(), want_header, 7));
  EXPECT_EQ(rec.size(), 7u + 2 + 8 + 5 + 3);

  // There is room for eight fields but the record holds six; field_count must come back as the
  // number decoded.
  Cells out(8);
  UnpackedKey key{};
  key.values = out[0];
  record_unpack(nullptr, int(rec.size()), rec.data(), &key, 8);
  ASSERT_EQ(key.field_count, 6);
  EXPECT_EQ(out[0]->u.i, -300);
  EXPECT_EQ(out[1]->u.r, 2.5);
  EXPECT_EQ(std::string(out[2]->z, size_t(out[2]->n)), "hello");
  EXPECT_TRUE(out[3]->flags & VF_BLOB);
  EXPECT_EQ(out[3]->n, 3);
  EXPECT_TRUE(out[4]->flags & VF_NULL);
  EXPECT_EQ(out[5]->u.i, 1);
}

TEST_F(RecordTest, HeaderSizeVarintGrowsPast126SerialBytes) {
  // 127 type bytes plus a one-byte size would make 128, which no longer fits a one-byte varint.
  // The size then takes two bytes and counts itself, giving 129.
  Cells f(127);
  for (int i = 0; i < 127; i++) value_set_int64(f[size_t(i)], 5);
  std::string rec = make(f);
  uint64_t hsize = 0;
  EXPECT_EQ(varint_get(reinterpret_cast<const uint8_t*>(rec.data()), &hsize), 2);
  EXPECT_EQ(hsize, 129u);
  EXPECT_EQ(rec.size(), 129u + 127u);
}

TEST_F(RecordTest, StoredNanReadsAsNull) {
  const uint8_t rec[] = {2, 7, 0x7f, 0xf8, 0, 0, 0, 0, 0, 1};
  Cells out(1);
  UnpackedKey key{};
  key.values = out[0];
  record_unpack(nullptr, sizeof rec, rec, &key, 1);
  ASSERT_EQ(key.field_count, 1);
  EXPECT_TRUE(out[0]->flags & VF_NULL);
}

TEST_F(RecordTest, TrailingZeroblobStaysPending) {
  Cells f(2);
  value_set_int64(f[0], 7);
  value_set_zeroblob(f[1], 1000);
  VmValue out;
  value_init(&out, nullptr);
  ASSERT_EQ(record_make(f[0], 2, nullptr, 4, 1000000000, &out), VEXLOR_OK);
  EXPECT_TRUE(out.flags & VF_ZERO);
  EXPECT_EQ(out.u.zeros, 1000);
  EXPECT_EQ(out.n, 4 + 1);  // header {4, 1, 2012 (two bytes)} and the byte 7
  value_clear(&out);
  // The limit covers the pending zeros too: only 5 bytes are materialized, but the full record is
  // 1005.
  EXPECT_EQ(record_make(f[0], 2, nullptr, 4, 500, &out), VEXLOR_TOO_BIG);
  value_clear(&out);
}

// The comparison routines against a reference ordering of mixed values.
TEST_F(RecordTest, CompareAgreesWithValueOrderForEveryRoutine) {
  std::mt19937 rng(1234);
  KeyDesc* kd = key_desc_new(nullptr, 2, 0);
  ASSERT_NE(kd, nullptr);
  auto random_value = [&](VmValue* v) {
    switch (rng() % 5) {
      case 0: value_set_null(v); break;
      case 1: value_set_int64(v, int64_t(rng() % 200) - 100); break;
      // Quarter steps from -25 to 24.75 let some reals equal integers, so comparison across
      // numeric types is exercised.
      case 2: value_set_double(v, double(int(rng() % 200) - 100) / 4); break;
      case 3: {
        std::string s(rng() % 4, 'a');
        for (auto& ch : s) ch = char('a' + rng() % 3);
        ASSERT_EQ(value_set_text(v, s.data(), int(s.size()), ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
        break;
      }
      default: {
        std::string s(rng() % 3, '\0');
        for (auto& ch : s) ch = char(rng() % 3);
        set_blob(v, s);
      }
    }
  };
  for (int iter = 0; iter < 3000; iter++) {
    Cells stored(2), probe(2);
    random_value(stored[0]);
    random_value(stored[1]);
    random_value(probe[0]);
    random_value(probe[1]);
    // Every third round copies the first field, so that the second one decides the order often
    // enough.
    if (iter % 3 == 0) {
      ASSERT_EQ(value_copy(probe[0], stored[0]), VEXLOR_OK);
    }
    std::string rec = make(stored);
    // The reference compares field by field and stops at the first difference. Results are reduced
    // to their sign, since the routines need not return the same magnitude.
    int want = value_compare(stored[0], probe[0], nullptr);
    if (want == 0) want = value_compare(stored[1], probe[1], nullptr);
    want = want < 0 ? -1 : (want > 0 ? 1 : 0);
    UnpackedKey key{};
    key.key_desc = kd;
    key.field_count = 2;
    key.values = probe[0];
    // Chosen anew in each round, after the key values are set, because the key's contents change.
    RecordCompareFn fn = record_choose_compare(&key);
    int got = fn(int(rec.size()), rec.data(), &key, false);
    EXPECT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), want) << iter;
    EXPECT_EQ(key.error_code, 0);
    int general = record_compare(int(rec.size()), rec.data(), &key, false);
    EXPECT_EQ(general < 0 ? -1 : (general > 0 ? 1 : 0), want) << iter;
  }
  key_desc_unref(kd);
}

TEST_F(RecordTest, CompareEdgeCases) {
  KeyDesc* kd = key_desc_new(nullptr, 2, 0);
  ASSERT_NE(kd, nullptr);
  Cells s(2), k(1);
  value_set_int64(s[0], 5);
  value_set_int64(s[1], 7);
  std::string rec = make(s);
  value_set_int64(k[0], 5);
  UnpackedKey key{};
  key.key_desc = kd;
  key.field_count = 1;
  key.values = k[0];
  // The key has one field and the record two, so the shared prefix is equal and default_result
  // decides the outcome.
  for (int def : {0, -1, 1}) {
    key.default_result = int8_t(def);
    RecordCompareFn fn = record_choose_compare(&key);
    EXPECT_EQ(fn(int(rec.size()), rec.data(), &key, false), def);
  }
  // Descending first field flips the result.
  kd->sort_orders[0] = 1;
  value_set_int64(k[0], 9);
  // The loop above leaves 1 here, which would hide a wrong result in the next check.
  key.default_result = 0;
  RecordCompareFn fn = record_choose_compare(&key);
  // 5 against 9 would be negative in ascending order.
  EXPECT_GT(fn(int(rec.size()), rec.data(), &key, false), 0);
  kd->sort_orders[0] = 0;
  // A blob sorts after every text; NULL before everything.
  Cells b(1);
  set_blob(b[0], std::string("\0", 1));
  std::string blob_rec = make(b);
  ASSERT_EQ(value_set_text(k[0], "zzz", 3, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
  fn = record_choose_compare(&key);
  // Type rank decides before content: a single zero byte still sorts above "zzz".
  EXPECT_GT(fn(int(blob_rec.size()), blob_rec.data(), &key, false), 0);
  Cells n(1);
  std::string null_rec = make(n);
  value_set_int64(k[0], INT64_MIN);
  fn = record_choose_compare(&key);
  EXPECT_LT(fn(int(null_rec.size()), null_rec.data(), &key, false), 0);
  // Text reaching past the record is corruption, reported in the key.
  const uint8_t bad[] = {2, 33, 'a', 'b'};  // type 33: 10 bytes of text
  ASSERT_EQ(value_set_text(k[0], "ab", 2, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
  fn = record_choose_compare(&key);
  // The two bytes present match the key, yet the type claims ten. The result 0 looks like
  // equality, so a caller must check error_code to tell them apart.
  EXPECT_EQ(fn(sizeof bad, bad, &key, false), 0);
  EXPECT_EQ(key.error_code, VEXLOR_CORRUPT);
  // Cleared so that the next check proves record_compare sets the error itself.
  key.error_code = 0;
  EXPECT_EQ(record_compare(sizeof bad, bad, &key, false), 0);
  EXPECT_EQ(key.error_code, VEXLOR_CORRUPT);
  key_desc_unref(kd);
}

}  // namespace
