// The byte layouts of the write-ahead log: the "-wal" file (a 32-byte
// header, then frames of a 24-byte header and one page each) and the
// shared index in "-shm" (two copies of the index header, the checkpoint
// information, the lock area, then blocks of page numbers and hash slots).
//
// The log file is big-endian; its checksums read the data as 32-bit words
// in the order its magic names (0x377F0682 little-endian words, the only
// one this writer produces; 0x377F0683 big-endian words). The index is in
// the machine's own order and is never read by another machine.
#pragma once

#include <cstdint>
#include <cstring>

#include "storage/journal_format.h"  // get32 / put32: big-endian fields

namespace korvex {

// --- the log file --------------------------------------------------------------

constexpr uint32_t kWalMagic = 0x377F0682;  // low bit: big-endian checksum words
constexpr uint32_t kWalVersion = 3007000;
constexpr int kWalHeaderBytes = 32;
constexpr int kWalFrameHeaderBytes = 24;

// Byte offset of frame n (1-based) in the log file.
inline int64_t walFrameOffset(uint32_t frame, uint32_t pageSize) {
  return kWalHeaderBytes + int64_t(frame - 1) * (int64_t(pageSize) + kWalFrameHeaderBytes);
}

// The running checksum: s1 += x0 + s2, s2 += x1 + s1 over pairs of 32-bit
// words (bytes must be a multiple of 8). in may alias out; in null starts
// from zero. bigEndian selects how the words are read.
void walChecksum(bool bigEndian, const uint8_t* data, int bytes, const uint32_t* in,
                 uint32_t out[2]);
// The same over native words (the index header).
void walNativeChecksum(const void* data, int bytes, uint32_t out[2]);

// A decoded log header.
struct WalFileHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t pageSize;
  uint32_t sequence;  // checkpoint sequence number
  uint8_t salt[8];    // salt-1, salt-2 as stored
  uint32_t checksum[2];
};

// Builds the 32 bytes of a header (magic kWalMagic) and returns its checksum.
void walEncodeHeader(uint8_t out[kWalHeaderBytes], uint32_t pageSize, uint32_t sequence,
                     const uint8_t salt[8], uint32_t checksum[2]);
// Reads a header. True when the magic is known, the page size a power of
// two from 512 to 65536 and the checksum over bytes 0..23 matches; the
// version is not judged here.
bool walDecodeHeader(const uint8_t in[kWalHeaderBytes], WalFileHeader* out);

// Writes the frame header of page `pgno` (commitSize: database size after
// the commit on a commit frame, else 0) and advances `checksum` over it and
// the page.
void walEncodeFrame(uint8_t header[kWalFrameHeaderBytes], uint32_t pgno, uint32_t commitSize,
                    const uint8_t salt[8], bool bigEndian, const uint8_t* page, uint32_t pageSize,
                    uint32_t checksum[2]);
// A frame is valid when its salts match, its page number is not 0 and the
// checksum continued from `checksum` matches; then `checksum` advances and
// the page number and commit size are returned.
bool walDecodeFrame(const uint8_t header[kWalFrameHeaderBytes], const uint8_t* page,
                    uint32_t pageSize, const uint8_t salt[8], bool bigEndian, uint32_t checksum[2],
                    uint32_t* pgno, uint32_t* commitSize);

// --- the index -------------------------------------------------------------------

constexpr uint32_t kWalIndexVersion = 3007000;

// One copy of the index header (48 bytes, native order).
struct WalIndexHeader {
  uint32_t version;
  uint32_t unused;
  uint32_t change;         // incremented by each commit
  uint8_t initialised;     // 1 once written
  uint8_t bigEndian;       // checksum word order of the log
  uint16_t pageSize;       // 65536 stored as 1
  uint32_t lastFrame;      // mxFrame: the last frame of the last commit
  uint32_t pages;          // database size in pages after that commit
  uint32_t frameChecksum[2];  // running checksum after lastFrame
  uint8_t salt[8];
  uint32_t checksum[2];    // over the 40 bytes before it
};
static_assert(sizeof(WalIndexHeader) == 48);

constexpr int kWalReaders = 5;              // read marks 0..4
constexpr uint32_t kReadMarkFree = 0xFFFFFFFF;

// Bytes 96..119 of the index.
struct WalCheckpointInfo {
  uint32_t backfill;               // frames already copied into the database
  uint32_t readMark[kWalReaders];  // mark 0 is always 0
};
static_assert(sizeof(WalCheckpointInfo) == 24);

// Lock slots.
constexpr int kWalWriteLock = 0;
constexpr int kWalCheckpointLock = 1;
constexpr int kWalRecoverLock = 2;
inline int walReadLock(int mark) { return 3 + mark; }

// Geometry: blocks of 32768 bytes, each 4096 page numbers then 8192 hash
// slots of 16 bits. Block 0 loses its first 136 bytes to the headers, the
// checkpoint information and the lock area, so it covers 4062 frames.
constexpr int kWalBlockBytes = 32768;
constexpr int kWalHeaderAreaBytes = 136;
constexpr uint32_t kWalBlockFrames = 4096;
constexpr uint32_t kWalFirstBlockFrames = kWalBlockFrames - kWalHeaderAreaBytes / 4;  // 4062
constexpr uint32_t kWalHashSlots = 8192;

inline int walBlockOfFrame(uint32_t frame) {
  return int((frame + kWalBlockFrames - kWalFirstBlockFrames - 1) / kWalBlockFrames);
}
// The frame just before block k's first.
inline uint32_t walBlockBase(int k) {
  return k == 0 ? 0 : kWalFirstBlockFrames + uint32_t(k - 1) * kWalBlockFrames;
}
inline uint32_t walHashSlot(uint32_t pgno) { return (pgno * 383) & (kWalHashSlots - 1); }
inline uint32_t walNextHashSlot(uint32_t slot) { return (slot + 1) & (kWalHashSlots - 1); }

// The page size as the index header keeps it, and back.
inline uint16_t walEncodePageSize(uint32_t size) { return uint16_t((size & 0xFF00) | (size >> 16)); }
inline uint32_t walDecodePageSize(uint16_t stored) {
  return (uint32_t(stored) & 0xFE00) + ((uint32_t(stored) & 1) << 16);
}

}  // namespace korvex
