/*
 * Pins the exact text resultCodeText gives for a table of codes, with one loop comparing each
 * pair.
 */
#include "base/result_codes.h"

#include <gtest/gtest.h>

using namespace korvex;

TEST(ResultCodes, FixedMessages) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "not an error"},
      {1, "SQL logic error or missing database"},
      {2, "unknown error"},
      {5, "database is locked"},
      {7, "out of memory"},
      {14, "unable to open database file"},
      {26, "file is encrypted or is not a database"},
      {27, "unknown error"},
      {28, "unknown error"},
      {100, "unknown error"},
      {101, "unknown error"},
      {266, "disk I/O error"},
      {516, "abort due to ROLLBACK"},
      {260, "callback requested query abort"},
  };
  // 516 and 260 share the low byte 4 but expect different texts, so the low byte alone cannot
  // choose the message.
  for (const Case& c : cases) EXPECT_STREQ(resultCodeText(c.code), c.text) << c.code;
}
