#include "base/utf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace korvex;

TEST(Utf8, ReadChar) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t cp;
    size_t consumed;
  } cases[] = {
      {{0x41, 0x42}, 0x41, 1},
      {{0x80, 0x80}, 0x80, 1},               // a stray continuation byte is one character
      {{0xc3, 0xa9}, 0xe9, 2},
      {{0xe2, 0x82, 0xac}, 0x20ac, 3},
      {{0xf0, 0x9f, 0x98, 0x80}, 0x1f600, 4},
      {{0xc0, 0x80}, 0xfffd, 2},             // overlong NUL
      {{0xed, 0xa0, 0x80}, 0xfffd, 3},       // a surrogate
      {{0xef, 0xbf, 0xbe}, 0xfffd, 3},
      {{0xef, 0xbf, 0xbf}, 0xfffd, 3},
      {{0xc3, 0x80, 0x80, 0x41}, 0x3000, 3}, // continuation bytes without a limit
      {{0xc3, 0x41}, 0xfffd, 1},             // a lead without continuation
      {{0xe2, 0x82}, 0x82, 2},               // truncated at the end of the buffer
  };
  for (const Case& c : cases) {
    // An exact-size heap copy, so a read past the end would be caught.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), buf.get());
    const uint8_t* p = buf.get();
    EXPECT_EQ(readUtf8Char(&p, buf.get() + c.bytes.size()), c.cp);
    EXPECT_EQ(size_t(p - buf.get()), c.consumed);
  }
  const uint8_t one = 'x';
  const uint8_t* p = &one;
  EXPECT_EQ(readUtf8Char(&p, &one), 0u);  // at the end: nothing read, no move
  EXPECT_EQ(p, &one);
}

TEST(Utf8, CharCount) {
  const char* s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_EQ(utf8CharCount(s, -1), 4);
  EXPECT_EQ(utf8CharCount(s, 3), 2);
  EXPECT_EQ(utf8CharCount(s, 2), 2);  // a cut sequence still counts as one
  EXPECT_EQ(utf8CharCount("\x80\x80", -1), 2);
  EXPECT_EQ(utf8CharCount("a\0b", 3), 3);
}

// Every scalar value through UTF-8 -> UTF-16 (both orders) -> UTF-8. The two
// noncharacters U+FFFE and U+FFFF decode as U+FFFD by rule.
TEST(Utf16, RoundTripOfEveryScalarValue) {
  std::vector<uint8_t> utf8;
  std::vector<uint8_t> expected;
  std::vector<uint32_t> units;
  for (uint32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    uint8_t tmp[4];
    int n = utf8Encode(cp, tmp);
    utf8.insert(utf8.end(), tmp, tmp + n);
    uint32_t decoded = (cp == 0xfffe || cp == 0xffff) ? 0xfffd : cp;
    n = utf8Encode(decoded, tmp);
    expected.insert(expected.end(), tmp, tmp + n);
    if (decoded > 0xffff) {
      units.push_back(0xd800 + ((decoded - 0x10000) >> 10));
      units.push_back(0xdc00 + (decoded & 0x3ff));
    } else {
      units.push_back(decoded);
    }
  }
  for (bool bigEndian : {false, true}) {
    std::vector<uint8_t> wide(2 * utf8.size());
    int nWide = utf8ToUtf16(utf8.data(), int(utf8.size()), wide.data(), bigEndian);
    ASSERT_EQ(size_t(nWide), 2 * units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      uint32_t u = bigEndian ? (wide[2 * i] << 8 | wide[2 * i + 1])
                             : (wide[2 * i + 1] << 8 | wide[2 * i]);
      ASSERT_EQ(u, units[i]) << "unit " << i;
    }
    std::vector<uint8_t> back(3 * (size_t(nWide) / 2));
    int nBack = utf16ToUtf8(wide.data(), nWide, back.data(), bigEndian);
    back.resize(size_t(nBack));
    ASSERT_EQ(back, expected);
  }
}

TEST(Utf16, SurrogateRulesSwapAndLength) {
  struct Case {
    std::vector<uint8_t> le;
    std::vector<uint8_t> utf8;
  } cases[] = {
      // A surrogate combines with whatever unit follows it.
      {{0x00, 0xd8, 0x41, 0x00}, {0xf0, 0x90, 0x81, 0x81}},
      {{0x3d, 0xd8, 0x00, 0xde}, {0xf0, 0x9f, 0x98, 0x80}},
      // One at the very end is kept as it is.
      {{0x41, 0x00, 0x00, 0xd8}, {0x41, 0xed, 0xa0, 0x80}},
      {{0x41, 0x00, 0x42}, {0x41}},  // an odd trailing byte is ignored
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(3 * (c.le.size() / 2) + 1);
    out.resize(size_t(utf16ToUtf8(c.le.data(), int(c.le.size()), out.data(), false)));
    EXPECT_EQ(out, c.utf8);
    std::vector<uint8_t> be = c.le;
    swapUtf16(be.data(), int(be.size()));
    out.assign(3 * (c.le.size() / 2) + 1, 0);
    out.resize(size_t(utf16ToUtf8(be.data(), int(be.size()), out.data(), true)));
    EXPECT_EQ(out, c.utf8);
  }
  uint8_t z[] = {1, 2, 3, 4, 5};
  swapUtf16(z, 5);
  EXPECT_EQ(std::vector<uint8_t>(z, z + 5), (std::vector<uint8_t>{2, 1, 4, 3, 5}));

  // "a", U+1F600, "b": a pair counts as one character.
  const uint8_t le[] = {0x61, 0x00, 0x3d, 0xd8, 0x00, 0xde, 0x62, 0x00};
  EXPECT_EQ(utf16ByteLength(le, 8, 1, false), 2);
  EXPECT_EQ(utf16ByteLength(le, 8, 2, false), 6);
  EXPECT_EQ(utf16ByteLength(le, 8, 10, false), 8);
  EXPECT_EQ(utf16ByteLength(le, 4, 10, false), 4);
}

}  // namespace
