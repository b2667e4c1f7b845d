// Character classes and ASCII case folding. Only ASCII letters fold; bytes
// 0x80 and above compare as they are and count as identifier characters.
#pragma once

#include <array>
#include <cstdint>

namespace korvex {

// Class bits of kCharClass.
constexpr uint8_t kClassSpace = 0x01;   // 0x09..0x0D and space
constexpr uint8_t kClassAlpha = 0x02;   // A-Z a-z
constexpr uint8_t kClassDigit = 0x04;   // 0-9
constexpr uint8_t kClassXDigit = 0x08;  // 0-9 A-F a-f
constexpr uint8_t kClassLower = 0x20;   // a-z
constexpr uint8_t kClassIdent = 0x40;   // $ _ and bytes 0x80..0xFF

extern const std::array<uint8_t, 256> kCharClass;
extern const std::array<uint8_t, 256> kFoldCase;  // A-Z -> a-z, everything else unchanged
// For lead bytes 0xC0..0xFF: the value bits the lead byte contributes.
extern const std::array<uint8_t, 64> kUtf8LeadValue;

inline bool isSpace(uint8_t c) { return kCharClass[c] & kClassSpace; }
inline bool isAlpha(uint8_t c) { return kCharClass[c] & kClassAlpha; }
inline bool isDigit(uint8_t c) { return kCharClass[c] & kClassDigit; }
inline bool isXDigit(uint8_t c) { return kCharClass[c] & kClassXDigit; }
inline bool isAlnum(uint8_t c) { return kCharClass[c] & (kClassAlpha | kClassDigit); }
inline bool isIdentChar(uint8_t c) {
  return kCharClass[c] & (kClassAlpha | kClassDigit | kClassIdent);
}
inline uint8_t foldCase(uint8_t c) { return kFoldCase[c]; }
inline uint8_t toUpper(uint8_t c) { return (kCharClass[c] & kClassLower) ? (c & ~0x20) : c; }
// Value of a hexadecimal digit character.
inline int hexDigitValue(uint8_t c) { return (c + 9 * (1 & (c >> 6))) & 0x0f; }

// Case-insensitive comparisons (ASCII folding). A missing (null) first text
// orders before any text, a missing second one after.
int compareNoCase(const char* a, const char* b);
// Compares at most n bytes; 0 when they are all equal.
int compareNoCaseN(const char* a, const char* b, int n);

}  // namespace korvex
