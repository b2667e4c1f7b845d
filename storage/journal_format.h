// The rollback journal's on-disk format, and the names of master journals.
//
// A journal is a sequence of segments, each starting at a multiple of the
// sector size S in force when it was written:
//   header (exactly S bytes): magic (8), record count (4; 0xFFFFFFFF =
//   compute it from the file size), checksum nonce (4), database size in
//   pages before the transaction (4), S (4), page size P (4), zeros. The
//   first min(P, S) bytes are written repeatedly until S bytes are covered.
//   records (P + 8 bytes each): page number (4), the page content before
//   the transaction (P), checksum (4).
// All integers are big-endian 32-bit. A journal that belongs to a
// multi-database commit ends with a master-journal record: the lock-byte
// page number (4), the master journal's name (N bytes), N (4), the sum of
// the name's bytes taken as signed 8-bit values (4), the magic (8).
//
// The sub-journal (statement journal) holds records of P + 4 bytes: page
// number and content, no header and no checksum.
#pragma once

#include <cstdint>

#include "storage/vfs.h"

namespace korvex {

constexpr uint8_t kJournalMagic[8] = {0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7};
constexpr int kJournalHeaderFields = 28;  // magic .. page size
constexpr uint32_t kJournalCountFromSize = 0xFFFFFFFFu;
// Bytes the journal-size and magic fields take at the end of a journal
// with a master record: length, checksum, magic.
constexpr int kMasterRecordTrailer = 16;

inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The checksum of a page record: the nonce plus the bytes at offsets
// P - 200, P - 400, ... (every such offset above 0).
uint32_t journalChecksum(uint32_t nonce, const uint8_t* page, int pageSize);

// The fields of a segment header.
struct JournalHeader {
  uint32_t recordCount;
  uint32_t nonce;
  uint32_t databaseSize;
  uint32_t sectorSize;
  uint32_t pageSize;
};

// Fills `out` (blockBytes = min(P, S) >= 28 bytes) with one header block.
// With finalForm the magic and the record count are written; otherwise the
// first 12 bytes are zero (the form used until the journal is synced).
void encodeJournalHeader(uint8_t* out, int blockBytes, const JournalHeader& h, bool finalForm);

// Rounds a journal offset up to the next segment boundary.
inline int64_t journalSegmentStart(int64_t offset, int sectorSize) {
  return offset ? ((offset - 1) / sectorSize + 1) * int64_t(sectorSize) : 0;
}

// The sum of a name's bytes, each taken as a signed 8-bit value.
uint32_t masterNameChecksum(const char* name, int length);

// Reads the master-journal name at the end of `journal` into out (outSize
// bytes, terminated). An absent, damaged or implausible record gives the
// empty text: the length must be positive, below maxLength + 1, fit in the
// journal together with the rest of the record, and the checksum and magic
// must match; a name holding a zero byte is rejected too. I/O errors other
// than a short read are returned.
int readMasterJournalName(OsFile* journal, char* out, int outSize, int maxLength);

// Builds the master-journal record for `name` into out (length + 20 bytes);
// returns the record length.
int encodeMasterRecord(uint8_t* out, const char* name, int length, uint32_t lockPage);

// Master-journal names: the main database's name followed by "-mj", six
// hexadecimal digits, the digit 9 and two hexadecimal digits, made from a
// random 32-bit value v as "-mj%06X9%02X" of (v >> 8, v & 0xFF).
constexpr int kMasterSuffixLength = 12;
// Writes mainName + suffix into out; false when it does not fit.
bool formatMasterJournalName(char* out, int outSize, const char* mainName, uint32_t random);
// True when `name` ends in a master-journal suffix after a non-empty stem.
bool hasMasterJournalForm(const char* name);
// True when `name` is an absolute path of this platform ("/...", and on
// Windows also "C:\..." or "C:/...").
bool isAbsolutePath(const char* name);

}  // namespace korvex
