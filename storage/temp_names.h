// The file part of temporary names, shared by the platform ports: "xevrok_"
// and 15 characters of the 62-letter alphabet drawn from the random source.
#pragma once

#include <cstring>

#include "storage/vfs.h"

namespace korvex {

constexpr char kTempNamePrefix[] = "xevrok_";
constexpr int kTempNameRandomLength = 15;
// Bytes the file part takes after the directory and its separator: the
// prefix, the random letters and two zero bytes.
constexpr int kTempNameTail = 7 + kTempNameRandomLength + 2;

// Writes the file part at buffer + n, which must have kTempNameTail bytes
// of room, ending with two zero bytes.
inline void appendTempFileName(char* buffer, int n) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::memcpy(buffer + n, kTempNamePrefix, 7);
  n += 7;
  unsigned char random[kTempNameRandomLength];
  randomBytes(kTempNameRandomLength, random);
  for (int i = 0; i < kTempNameRandomLength; ++i) buffer[n++] = kAlphabet[random[i] % 62];
  buffer[n] = 0;
  buffer[n + 1] = 0;
}

}  // namespace korvex
