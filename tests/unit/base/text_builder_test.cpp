#include "base/text_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/allocator.h"
#include "core/connection.h"
#include "tests/support/fault_alloc.h"

namespace {

using namespace korvex;

TEST(TextBuilder, FixedBufferKeepsWhatFits) {
  char buffer[8];
  TextBuilder b;
  textBuilderInit(&b, nullptr, buffer, sizeof buffer, 0);
  EXPECT_EQ(b.growMode, kGrowNever);
  textAppend(&b, "abc", 3);
  EXPECT_EQ(b.error, kTextOk);
  textAppend(&b, "defghij", 7);
  EXPECT_EQ(b.error, kTextTooBig);
  textAppendRepeat(&b, 3, 'x');  // sticky: nothing more is appended
  EXPECT_EQ(b.length, 7);
  EXPECT_EQ(textFinish(&b), buffer);
  EXPECT_STREQ(buffer, "abcdefg");
}

TEST(TextBuilder, GrowthSizesAndMaximum) {
  char initial[4];
  TextBuilder b;
  textBuilderInit(&b, nullptr, initial, sizeof initial, 45);
  EXPECT_EQ(b.growMode, kGrowHeap);
  textAppend(&b, "abc", 3);
  EXPECT_EQ(b.text, initial);
  // 2 * 3 + 5 + 1 = 12 bytes asked; the capacity is what the allocator
  // gives (sizes are rounded up to 8).
  textAppend(&b, "defgh", 5);
  ASSERT_NE(b.text, initial);
  EXPECT_EQ(std::string(b.text, 8), "abcdefgh");
  EXPECT_EQ(b.capacity, 16);
  // 2 * 8 + 20 + 1 = 37, rounded to 40.
  textAppendRepeat(&b, 20, 'x');
  EXPECT_EQ(b.capacity, 40);
  // 2 * 28 + 15 + 1 exceeds 45, so 28 + 15 + 1 = 44 is asked; the capacity
  // is held to the maximum.
  textAppendRepeat(&b, 15, 'y');
  EXPECT_EQ(b.error, kTextOk);
  EXPECT_EQ(b.length, 43);
  EXPECT_EQ(b.capacity, 45);
  // Past the maximum the text is dropped.
  textAppend(&b, "zz", 2);
  EXPECT_EQ(b.error, kTextTooBig);
  EXPECT_EQ(textFinish(&b), nullptr);
}

TEST(TextBuilder, FinishCopiesOutOfInitialBuffer) {
  char initial[16];
  TextBuilder b;
  textBuilderInit(&b, nullptr, initial, sizeof initial, 100);
  textAppendAll(&b, "hello");
  char* z = textFinish(&b);
  ASSERT_NE(z, nullptr);
  EXPECT_NE(z, initial);
  EXPECT_STREQ(z, "hello");
  EXPECT_EQ(b.length, 5);
  memFree(z);
}

TEST(TextBuilder, HugeAppendIsTooBigNotWrapped) {
  char initial[16];
  TextBuilder b;
  textBuilderInit(&b, nullptr, initial, sizeof initial, 1000000000);
  textAppendAll(&b, "abc");
  textAppendRepeat(&b, INT64_MAX, ' ');
  EXPECT_EQ(b.error, kTextTooBig);
  EXPECT_EQ(textFinish(&b), nullptr);
}

TEST(TextBuilder, OutOfMemorySetsTheFailureFlag) {
  int64_t before = memoryUsed();
  // The first allocation fails: a growth, or the final copy-out of a text
  // that stayed in the initial buffer.
  for (bool grow : {true, false}) {
    bool failed = false;
    char initial[8];
    TextBuilder b;
    textBuilderInit(&b, &failed, initial, sizeof initial, 1000);
    korvex::testing::armAllocationFault(1, false);
    textAppendAll(&b, grow ? "longer than eight" : "short");
    char* z = textFinish(&b);
    korvex::testing::disarmAllocationFault();
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(b.error, kTextNoMem);
    EXPECT_TRUE(failed);
  }
  EXPECT_EQ(memoryUsed(), before);
}

}  // namespace
