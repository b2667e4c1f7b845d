// The log's byte layouts: checksums, the file header and frame headers.
#include "storage/wal_format.h"

#include <bit>

namespace korvex {

namespace {

constexpr bool kHostBigEndian = std::endian::native == std::endian::big;

// memcpy lets p have any alignment; a plain uint32_t load would need it aligned.
inline uint32_t loadWord(const uint8_t* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 1000 & 999 is 992, so
// 1000 is refused.
bool validPageSize(uint32_t n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

}  // namespace

// Two running sums, each feeding the other, so the order of words matters; they wrap modulo 2^32.
// From a zero seed, the words 1, 2, 3, 4 give (1, 3), then (7, 14). bytes must be a multiple of 8,
// since each step reads 8 bytes. The seed is read before out is written, so in and out may be the
// same array.
void walChecksum(bool bigEndian, const uint8_t* data, int bytes, const uint32_t* in,
                 uint32_t out[2]) {
  uint32_t s1 = in ? in[0] : 0;
  uint32_t s2 = in ? in[1] : 0;
  const uint8_t* end = data + bytes;
  // Every page passes through here: keep the loop branch-free.
  if (bigEndian == kHostBigEndian) {
    for (; data < end; data += 8) {
      s1 += loadWord(data, false) + s2;
      s2 += loadWord(data + 4, false) + s1;
    }
  } else {
    for (; data < end; data += 8) {
      s1 += loadWord(data, true) + s2;
      s2 += loadWord(data + 4, true) + s1;
    }
  }
  out[0] = s1;
  out[1] = s2;
}

// Never swaps, so the same bytes give different sums on hosts of different byte order.
void walNativeChecksum(const void* data, int bytes, uint32_t out[2]) {
  walChecksum(kHostBigEndian, static_cast<const uint8_t*>(data), bytes, nullptr, out);
}

void walEncodeHeader(uint8_t out[kWalHeaderBytes], uint32_t pageSize, uint32_t sequence,
                     const uint8_t salt[8], uint32_t checksum[2]) {
  put32(out, kWalMagic);
  put32(out + 4, kWalVersion);
  put32(out + 8, pageSize);
  put32(out + 12, sequence);
  std::memcpy(out + 16, salt, 8);
  walChecksum((kWalMagic & 1) != 0, out, 24, nullptr, checksum);
  put32(out + 24, checksum[0]);
  put32(out + 28, checksum[1]);
}

bool walDecodeHeader(const uint8_t in[kWalHeaderBytes], WalFileHeader* out) {
  out->magic = get32(in);
  out->version = get32(in + 4);
  out->pageSize = get32(in + 8);
  out->sequence = get32(in + 12);
  std::memcpy(out->salt, in + 16, 8);
  // The magic's low bit only selects the checksum's word order, so both variants pass. The version
  // is left for the caller to judge.
  if ((out->magic & ~1u) != kWalMagic || !validPageSize(out->pageSize)) return false;
  walChecksum((out->magic & 1) != 0, in, 24, nullptr, out->checksum);
  return out->checksum[0] == get32(in + 24) && out->checksum[1] == get32(in + 28);
}

void walEncodeFrame(uint8_t header[kWalFrameHeaderBytes], uint32_t pgno, uint32_t commitSize,
                    const uint8_t salt[8], bool bigEndian, const uint8_t* page, uint32_t pageSize,
                    uint32_t checksum[2]) {
  put32(header, pgno);
  put32(header + 4, commitSize);
  std::memcpy(header + 8, salt, 8);
  // Seeding with the previous sums chains every frame to those before it. The salt is outside the
  // sum; decoding compares it directly.
  walChecksum(bigEndian, header, 8, checksum, checksum);
  walChecksum(bigEndian, page, int(pageSize), checksum, checksum);
  put32(header + 16, checksum[0]);
  put32(header + 20, checksum[1]);
}

bool walDecodeFrame(const uint8_t header[kWalFrameHeaderBytes], const uint8_t* page,
                    uint32_t pageSize, const uint8_t salt[8], bool bigEndian, uint32_t checksum[2],
                    uint32_t* pgno, uint32_t* commitSize) {
  if (std::memcmp(salt, header + 8, 8) != 0) return false;
  uint32_t p = get32(header);
  if (p == 0) return false;
  // Summed in a local copy: a rejected frame leaves the caller's running checksum at the last
  // valid frame.
  uint32_t sum[2];
  walChecksum(bigEndian, header, 8, checksum, sum);
  walChecksum(bigEndian, page, int(pageSize), sum, sum);
  if (sum[0] != get32(header + 16) || sum[1] != get32(header + 20)) return false;
  checksum[0] = sum[0];
  checksum[1] = sum[1];
  *pgno = p;
  *commitSize = get32(header + 4);
  return true;
}

}  // namespace korvex
