/*
 * Pins the fixed message texts of result codes and the mapping from extended codes to primary
 * ones.
 */
#include "core/result.h"

#include <gtest/gtest.h>

TEST(ResultCode, StandardMessages) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "not an error"},        {1, "SQL logic error or missing database"},
      {2, "unknown error"},       {5, "database is locked"},
      {26, "file is encrypted or is not a database"},
      {27, "unknown error"},      {100, "unknown error"},
      {101, "unknown error"},     {266, "disk I/O error"},
      {2067, "constraint failed"}, {516, "abort due to ROLLBACK"},
      {4, "callback requested query abort"},
  };
  // Extended codes fall back to the low byte: 266 & 255 = 10 and 2067 & 255 = 19. But 516 & 255 =
  // 4 has its own text, different from that of 4.
  for (const Case& c : cases) EXPECT_STREQ(result_code_text(c.code), c.text) << c.code;
}

TEST(ResultCode, ExtendedCodesKeepTheirPrimary) {
  EXPECT_EQ(result_primary(VEXLOR_CONSTRAINT_UNIQUE), VEXLOR_CONSTRAINT);
  EXPECT_EQ(result_primary(VEXLOR_IO_ERROR_TEMP_DIR), VEXLOR_IO_ERROR);
  EXPECT_STREQ(result_code_name(3082), "VEXLOR_IO_ERROR_NO_MEMORY");
  EXPECT_EQ(result_code_name(12345), nullptr);
}
