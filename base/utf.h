// UTF-8 decoding and UTF-8/UTF-16 transcoding over byte buffers. The Value
// layer owns buffer handling and calls these with buffers it has sized.
#pragma once

#include <cstdint>

namespace korvex {

// Decodes one character at *position and moves *position past it. A byte
// below 0xC0 is a character by itself (a stray continuation byte too); a
// lead byte takes every continuation byte that follows, without a length
// limit. Never reads at or beyond end (a truncated sequence yields what it
// has); at end it returns 0 and does not move. Overlong forms, surrogates,
// U+FFFE and U+FFFF become U+FFFD.
uint32_t readUtf8Char(const uint8_t** position, const uint8_t* end);

// Number of characters in the first n bytes of UTF-8 text (n < 0: up to the
// terminator), counted as readUtf8Char splits them (a zero byte inside the n
// bytes is a character).
int utf8CharCount(const char* z, int n);

// Writes cp as 1 to 4 bytes of UTF-8; returns the byte count.
int utf8Encode(uint32_t cp, uint8_t* out);

// UTF-8 to UTF-16 (bigEndian selects the byte order). out needs 2 * n bytes.
// Returns the bytes written.
int utf8ToUtf16(const uint8_t* in, int n, uint8_t* out, bool bigEndian);

// UTF-16 (byte order bigEndian) to UTF-8. out needs 3 * (n / 2) bytes (a
// unit gives at most 3 bytes, a surrogate pair 4). Returns the bytes written.
// A unit in 0xD800..0xDFFF followed by another unit is combined with it
// (whatever the second is); one at the very end is encoded as it is. An odd
// trailing byte is ignored.
int utf16ToUtf8(const uint8_t* in, int n, uint8_t* out, bool bigEndian);

// Swaps the two bytes of every 16-bit unit in place (n rounded down to even).
void swapUtf16(uint8_t* z, int n);

// Number of bytes that the first nChars characters of UTF-16 text occupy
// (surrogate pairs count as one character), within n bytes.
int utf16ByteLength(const uint8_t* z, int n, int nChars, bool bigEndian);

}  // namespace korvex
