// Variable-length integers of the record and file formats.
//
// An unsigned 64-bit value is stored big-endian in 1 to 9 bytes: each of the
// first eight bytes gives seven bits and says with its high bit that another
// byte follows; a ninth byte gives all eight of its bits. Writers always use
// the shortest form, so values up to 0x7F take 1 byte, up to 0x3FFF 2 bytes,
// ..., up to 0x00FFFFFFFFFFFFFF 8 bytes and anything larger (every negative
// integer among them) 9 bytes.
//
// The plain readers trust the buffer to hold the whole varint (up to 9
// bytes); the Limited readers never read at or beyond end and return 0 when
// the varint does not finish before it.
#pragma once

#include <bit>
#include <cstdint>

namespace korvex {

constexpr int kMaxVarintBytes = 9;

// Writes v in the shortest form; returns the bytes written (1..9).
int writeVarint(uint8_t* p, uint64_t v);

// Writes a 32-bit value, inline for the one- and two-byte forms.
inline int writeVarint32(uint8_t* p, uint32_t v) {
  if (v < 0x80) {
    p[0] = uint8_t(v);
    return 1;
  }
  if (v < 0x4000) {
    p[0] = uint8_t((v >> 7) | 0x80);
    p[1] = uint8_t(v & 0x7f);
    return 2;
  }
  return writeVarint(p, v);
}

// The number of bytes writeVarint uses for v.
inline int varintSize(uint64_t v) {
  if (v > 0x00FFFFFFFFFFFFFFull) return 9;
  const int bits = std::bit_width(v);
  return bits <= 7 ? 1 : (bits + 6) / 7;
}

// Reads a varint; returns the bytes read (1..9).
int readVarint(const uint8_t* p, uint64_t* v);

// Reads a varint whose value should fit 32 bits; a larger value reads as
// 0xFFFFFFFF. The one- and two-byte forms are decoded inline.
inline int readVarint32(const uint8_t* p, uint32_t* v) {
  if (p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  if (p[1] < 0x80) {
    *v = (uint32_t(p[0] & 0x7f) << 7) | p[1];
    return 2;
  }
  uint64_t wide;
  const int k = readVarint(p, &wide);
  *v = wide > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(wide);
  return k;
}

// Bounded forms: 0 when the varint does not end before end (or p >= end).
int readVarintLimited(const uint8_t* p, const uint8_t* end, uint64_t* v);

inline int readVarint32Limited(const uint8_t* p, const uint8_t* end, uint32_t* v) {
  if (p < end && p[0] < 0x80) {
    *v = p[0];
    return 1;
  }
  if (end - p >= kMaxVarintBytes) return readVarint32(p, v);
  uint64_t wide;
  const int k = readVarintLimited(p, end, &wide);
  *v = wide > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(wide);
  return k;
}

}  // namespace korvex
