// The pragma table's lookup and the readings of value texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler/pragma/pragma_internal.h"

namespace {

TEST(PragmaTable, SortedLowerCaseAndFoundInAnyCase) {
  // The lookup is a binary search: an entry out of order would hide
  // its neighbours.
  for (int i = 0; i < pragma_entry_count(); ++i) {
    const PragmaEntry* e = pragma_entry(i);
    if (i > 0) {
      // Strictly less, so a duplicate name fails as well as a misplaced one.
      EXPECT_LT(std::strcmp(pragma_entry(i - 1)->name, e->name), 0) << e->name;
    }
    std::string upper = e->name;
    // Subtracting 32 turns an ASCII small letter into its capital, 'a' (97) into 'A' (65);
    // underscores pass unchanged.
    for (char& c : upper) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
    // Compares addresses: the lookup must return this very entry, not one with an equal name.
    EXPECT_EQ(pragma_find(upper.c_str()), e) << e->name;
  }
  EXPECT_EQ(pragma_find("no_such_pragma"), nullptr);
  // One letter short of a real name: a prefix must not count as a match.
  EXPECT_EQ(pragma_find("user_versio"), nullptr);
  EXPECT_EQ(pragma_find(""), nullptr);
}

TEST(PragmaValues, Int32Readings) {
  // Reading stops at the first character that is no digit and still succeeds, so "12abc" gives 12
  // and "abc" gives 0. Leading zeros do not count towards the length. Hexadecimal is held to the
  // positive range: 0x80000000 fails.
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"+7", true, 7},
      {"-7", true, -7},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"-2147483648", true, INT32_MIN},
      {"-2147483649", false, 0},
      {"12345678901", false, 0},
      {"000000000012", true, 12},
      {"12abc", true, 12},
      {"abc", true, 0},
      {"", true, 0},
      {"0x10", true, 16},
      {"0X7FFFFFFF", true, 2147483647},
      {"0x80000000", false, 0},
      {"0x0000000000ff", true, 255},
      {"0x123456789", false, 0},
      {"0x", true, 0},
  };
  for (const Case& c : cases) {
    // No row expects -1, so this also shows that a failed reading stores 0 and does not leave the
    // output untouched.
    int32_t v = -1;
    EXPECT_EQ(pragma_int32(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    // The plain variant has no way to report failure and returns 0 instead.
    EXPECT_EQ(pragma_int32_plain(c.text), c.ok ? c.value : 0) << c.text;
  }
  int32_t v = -1;
  EXPECT_FALSE(pragma_int32(nullptr, &v));
  EXPECT_EQ(v, 0);
}

TEST(PragmaValues, Int64Readings) {
  // Unlike the 32-bit reading, trailing characters make this one fail, though the number before
  // them is still stored: "12abc" gives false and 12. Hexadecimal fills all 64 bits, so sixteen f
  // digits read as -1.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"-1", true, -1},
      {"9223372036854775807", true, INT64_MAX},
      {"0x7fffffffffffffff", true, INT64_MAX},
      {"0xffffffffffffffff", true, -1},
      {"0x00000000000000000001", true, 1},
      {"0x10000000000000000", false, 0},  // 17 digits wrap and fail
      {"0x12z", false, 0x12},
      {"12abc", false, 12},
  };
  for (const Case& c : cases) {
    int64_t v = 99;
    EXPECT_EQ(pragma_int64(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(PragmaValues, WordsBooleansAndSafetyLevels) {
  // The two readings differ on words: "full" is level 2 but not true as a boolean. Unknown words
  // fall back to false and level 1, while a leading digit makes the text a number, so "7x" is
  // level 7 and true.
  struct Case {
    const char* text;
    int boolean;
    int safety;
  } cases[] = {
      {"on", 1, 1},   {"ON", 1, 1}, {"yes", 1, 1},    {"TRUE", 1, 1},
      {"off", 0, 0},  {"no", 0, 0}, {"false", 0, 0},  {"full", 0, 2},
      {"FULL", 0, 2}, {"2", 1, 2},  {"0", 0, 0},      {"o", 0, 1},
      {"onx", 0, 1},  {"", 0, 1},   {"normal", 0, 1}, {"7x", 1, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pragma_boolean(c.text) ? 1 : 0, c.boolean) << c.text;
    EXPECT_EQ(pragma_safety_level(c.text), c.safety) << c.text;
  }
  // A missing value reads like an unknown word.
  EXPECT_FALSE(pragma_boolean(nullptr));
  EXPECT_EQ(pragma_safety_level(nullptr), 1);
}

}  // namespace
