/*
 * Converts text between UTF-8 and both byte orders of UTF-16, and measures text in characters.
 * readUnit and writeUnit hide the byte order, so the loops work on plain code points: utf8ToUtf16
 * decodes through readUtf8Char, and utf16ToUtf8 encodes through utf8Encode. Output space is not
 * checked here, so callers must size the buffers beforehand.
 */
#include "base/utf.h"

#include <cstring>

#include "base/ctype.h"

namespace korvex {
namespace {

inline uint32_t readUnit(const uint8_t* z, bool bigEndian) {
  return bigEndian ? (uint32_t(z[0]) << 8) | z[1] : (uint32_t(z[1]) << 8) | z[0];
}

inline uint8_t* writeUnit(uint8_t* out, uint32_t unit, bool bigEndian) {
  if (bigEndian) {
    out[0] = uint8_t(unit >> 8);
    out[1] = uint8_t(unit);
  } else {
    out[0] = uint8_t(unit);
    out[1] = uint8_t(unit >> 8);
  }
  return out + 2;
}

inline bool isSurrogate(uint32_t unit) { return unit >= 0xd800 && unit <= 0xdfff; }

}  // namespace

uint32_t readUtf8Char(const uint8_t** position, const uint8_t* end) {
  const uint8_t* p = *position;
  if (p >= end) return 0;
  uint32_t c = *p++;
  if (c >= 0xc0) {
    c = kUtf8LeadValue[c - 0xc0];
    // Every continuation byte is taken, however many follow the lead.
    while (p < end && (*p & 0xc0) == 0x80) c = (c << 6) + (*p++ & 0x3f);
    // Tested after the whole sequence is consumed, so a replaced character still moves the
    // position past all its bytes. Masking off the lowest bit lets one comparison match both
    // 0xfffe and 0xffff.
    if (c < 0x80 || isSurrogate(c) || (c & 0xfffffffe) == 0xfffe) c = 0xfffd;
  }
  *position = p;
  return c;
}

int utf8CharCount(const char* text, int n) {
  const uint8_t* z = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* end = n < 0 ? z + std::strlen(text) : z + n;
  int count = 0;
  while (z < end) {
    // Only a lead byte absorbs continuation bytes: C3 A9 counts as one character, but a stray 80
    // 80 counts as two.
    if (*z++ >= 0xc0) {
      while (z < end && (*z & 0xc0) == 0x80) ++z;
    }
    ++count;
  }
  return count;
}

int utf8Encode(uint32_t cp, uint8_t* out) {
  if (cp < 0x80) {
    out[0] = uint8_t(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = uint8_t(0xc0 | (cp >> 6));
    out[1] = uint8_t(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = uint8_t(0xe0 | (cp >> 12));
    out[1] = uint8_t(0x80 | ((cp >> 6) & 0x3f));
    out[2] = uint8_t(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = uint8_t(0xf0 | ((cp >> 18) & 0x07));
  out[1] = uint8_t(0x80 | ((cp >> 12) & 0x3f));
  out[2] = uint8_t(0x80 | ((cp >> 6) & 0x3f));
  out[3] = uint8_t(0x80 | (cp & 0x3f));
  return 4;
}

int utf8ToUtf16(const uint8_t* in, int n, uint8_t* out, bool bigEndian) {
  const uint8_t* end = in + (n < 0 ? 0 : n);
  uint8_t* z = out;
  while (in < end) {
    uint32_t cp = readUtf8Char(&in, end);
    if (cp <= 0xffff) {
      z = writeUnit(z, cp, bigEndian);
    } else {
      // Code points decoded from over-long runs of continuation bytes may
      // exceed U+10FFFF; the masks keep both units surrogates.
      uint32_t v = cp - 0x10000;
      // For U+1F600, v is 0xF600 and v >> 10 is 0x3D, giving D83D; the low ten bits are 0x200,
      // giving DE00.
      z = writeUnit(z, 0xd800 + ((v >> 10) & 0x3ff), bigEndian);
      // Using cp instead of v is equivalent, since subtracting 0x10000 leaves the low ten bits
      // unchanged.
      z = writeUnit(z, 0xdc00 + (cp & 0x3ff), bigEndian);
    }
  }
  return int(z - out);
}

int utf16ToUtf8(const uint8_t* in, int n, uint8_t* out, bool bigEndian) {
  const uint8_t* end = in + (n < 0 ? 0 : n & ~1);
  uint8_t* z = out;
  while (in < end) {
    uint32_t cp = readUnit(in, bigEndian);
    in += 2;
    // A surrogate followed by any further unit combines with it, whatever
    // that unit is; one at the very end is written as it is.
    if (isSurrogate(cp) && in < end) {
      uint32_t second = readUnit(in, bigEndian);
      in += 2;
      // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp & 0x3ff) << 10) + (second & 0x3ff);
    }
    z += utf8Encode(cp, z);
  }
  return int(z - out);
}

void swapUtf16(uint8_t* z, int n) {
  for (int i = 0; i + 1 < n; i += 2) {
    uint8_t t = z[i];
    z[i] = z[i + 1];
    z[i + 1] = t;
  }
}

int utf16ByteLength(const uint8_t* z, int n, int nChars, bool bigEndian) {
  int pos = 0;
  int limit = n < 0 ? 0 : n & ~1;
  for (int chars = 0; chars < nChars && pos < limit; ++chars) {
    uint32_t unit = readUnit(z + pos, bigEndian);
    pos += 2;
    // Skips the second unit without looking at it, just as utf16ToUtf8 combines it, so both agree
    // on where characters end.
    if (isSurrogate(unit) && pos < limit) pos += 2;
  }
  return pos;
}

}  // namespace korvex
