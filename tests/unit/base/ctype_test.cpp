/*
 * Checks the character tables for all 256 byte values, then the case-blind string comparisons. The
 * expected classes are worked out from plain ASCII ranges, so the tables are tested against an
 * independent rule and not against the C library's locale.
 */
#include "base/ctype.h"

#include <gtest/gtest.h>

namespace {

using namespace korvex;

TEST(CharTables, ClassesFoldingAndLeadValues) {
  for (int c = 0; c < 256; ++c) {
    bool upper = c >= 'A' && c <= 'Z';
    bool lower = c >= 'a' && c <= 'z';
    bool digit = c >= '0' && c <= '9';
    EXPECT_EQ(foldCase(uint8_t(c)), upper ? c + 32 : c) << c;
    EXPECT_EQ(isSpace(uint8_t(c)), (c >= 0x09 && c <= 0x0d) || c == ' ') << c;
    EXPECT_EQ(isAlpha(uint8_t(c)), upper || lower) << c;
    EXPECT_EQ(isDigit(uint8_t(c)), digit) << c;
    EXPECT_EQ(isXDigit(uint8_t(c)), digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    EXPECT_EQ(isIdentChar(uint8_t(c)), upper || lower || digit || c == '$' || c == '_' || c >= 0x80);
    EXPECT_EQ(toUpper(uint8_t(c)), lower ? c - 32 : c) << c;
  }
  // The value is what remains of a UTF-8 lead byte once its length marker is removed: 0xdf keeps
  // 0x1f, which is 31. The table starts at 0xc0, hence the subtraction in the lookup.
  struct Lead {
    int byte;
    int value;
  } leads[] = {{0xc0, 0}, {0xdf, 31}, {0xe0, 0}, {0xef, 15}, {0xf0, 0},  {0xf7, 7},
               {0xf8, 0}, {0xfb, 3},  {0xfc, 0}, {0xfd, 1},  {0xfe, 0},  {0xff, 0}};
  for (const Lead& l : leads) EXPECT_EQ(kUtf8LeadValue[l.byte - 0xc0], l.value) << l.byte;
}

TEST(CharTables, CompareNoCase) {
  EXPECT_EQ(compareNoCase("Main", "mAIN"), 0);
  EXPECT_LT(compareNoCase("abc", "ABD"), 0);
  EXPECT_GT(compareNoCase("abcd", "ABC"), 0);
  EXPECT_NE(compareNoCase("\xc3\x89", "\xc3\xa9"), 0);  // only ASCII folds
  // Null sorts before the empty string, and two nulls are equal.
  EXPECT_LT(compareNoCase(nullptr, ""), 0);
  EXPECT_GT(compareNoCase("", nullptr), 0);
  EXPECT_EQ(compareNoCase(nullptr, nullptr), 0);
  EXPECT_EQ(compareNoCaseN("abcX", "ABCy", 3), 0);
  EXPECT_LT(compareNoCaseN("abcX", "ABCy", 4), 0);
  EXPECT_EQ(compareNoCaseN("ab", "AB", 10), 0);
  EXPECT_GT(compareNoCaseN("abc", "AB", 10), 0);
}

}  // namespace
