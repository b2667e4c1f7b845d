// Byte-string ordering shared by value comparison and record comparison.
#pragma once

#include <cstdint>
#include <cstring>

namespace korvex {

// Compares a[0..na) followed by za zero bytes with b[0..nb) followed by zb
// zero bytes: byte by byte (unsigned), then the shorter sorts first.
// Returns negative, zero or positive. Pointers may be null when their length
// is 0.
inline int compareByteStrings(const uint8_t* a, int64_t na, int64_t za, const uint8_t* b,
                              int64_t nb, int64_t zb) {
  const int64_t common = na < nb ? na : nb;
  if (common > 0) {
    const int c = std::memcmp(a, b, size_t(common));
    if (c) return c;
  }
  if ((za | zb) == 0) return na < nb ? -1 : (na > nb ? 1 : 0);
  if (na != nb) {
    // The side with more stored bytes meets the other side's zeros.
    const bool aLonger = na > nb;
    const uint8_t* rest = aLonger ? a + nb : b + na;
    const int64_t restLength = aLonger ? na - nb : nb - na;
    const int64_t otherZeros = aLonger ? zb : za;
    const int64_t k = restLength < otherZeros ? restLength : otherZeros;
    for (int64_t i = 0; i < k; i++) {
      if (rest[i]) return aLonger ? 1 : -1;
    }
  }
  const int64_t ta = na + za, tb = nb + zb;
  return ta < tb ? -1 : (ta > tb ? 1 : 0);
}

}  // namespace korvex
