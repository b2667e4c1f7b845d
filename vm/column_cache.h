// The per-cursor column cache: reading single columns of the current row
// (the work of the Column instruction) while parsing the record header only
// as far as needed and only once per row.
//
// A VmCursor embeds one ColumnCache and hands it a RowSource describing
// where its current row comes from. The cache is valid while cacheStamp
// equals the statement's cache counter (an odd number that starts at 1 and
// advances by 2 at each result row, invalidating every cache at once); an
// instruction that moves the cursor calls columnCacheInvalidate. While it is
// valid the cache keeps:
//   payloadSize, localSize  - payload bytes in all and on the page
//   rowBytes                - the bytes on the page, or null when the header
//                             is not wholly there (it is then copied out in
//                             one piece, and bodies are read through the
//                             payload source)
//   headerOffset            - how far the header has been parsed
//   parsedCount             - columns whose serial type is known
//   serialTypes[i]          - type of column i (i < parsedCount)
//   offsets[i]              - body offset of column i; offsets[0] is the
//                             header size, offsets[i+1] = offsets[i] + body
//                             size of column i
//
// Contract of readColumn:
//   - A cursor on a null row reads NULL. A pseudo-table cursor (nullRow
//     always set) reads the blob in its register as the row.
//   - A payload above the length limit of out is KORVEX_TOOBIG.
//   - A header size above 98307 (32768 columns of 3-byte types plus 3) or
//     above the payload, offsets that run past the payload, or a complete
//     header whose last offset is not the payload size are KORVEX_CORRUPT
//     (logged). No byte outside the payload is ever read.
//   - A column the record does not have (it was written before columns were
//     added) reads defaultValue as a static copy, or NULL without one.
//   - Text and blobs are copied into out's own buffer with two zero bytes
//     after them (VAL_TERMINATED), so they outlive the cursor position.
//     With COLUMN_TYPE_ONLY, or COLUMN_LENGTH_ONLY for a blob, a body that
//     is not on the page is not read: out then has the right type and
//     length (n) only, and z is null (or points at zeros for bodies of at
//     most 8 bytes); such a Value must not be read for its bytes.
//   - out must hold no resource needing release other than what
//     Value::release handles; its owned buffer is reused.
#pragma once

#include <cstdint>

#include "vm/value.h"

namespace korvex {

class PayloadSource;

// Bits of readFlags (P5 of Column).
constexpr uint8_t COLUMN_LENGTH_ONLY = 0x40;  // only length() of a blob is wanted
constexpr uint8_t COLUMN_TYPE_ONLY = 0x80;    // only typeof() is wanted

// Where the current row of a cursor comes from.
struct RowSource {
  PayloadSource* payload;  // the tree cursor; null for a pseudo-table cursor
  bool isIndexKey;         // the row is an index key (else a table row's data)
  bool nullRow;            // the cursor's null-row flag
  Value* pseudoRow;        // pseudo-table cursor: the register holding the row
};

struct ColumnCache {
  uint32_t cacheStamp;
  uint32_t payloadSize;
  uint32_t localSize;
  const uint8_t* rowBytes;
  uint32_t headerOffset;
  int parsedCount;
  int columnCount;  // slots: columns 0..columnCount-1 can be read
  bool headerLoaded;
  uint32_t* serialTypes;  // columnCount entries
  uint32_t* offsets;      // columnCount + 1 entries
  Value header;           // the header copied out when not on the page
};

// Bytes of storage columnCacheInit needs for the arrays of columns columns.
int64_t columnCacheStorageSize(int columns);
// Prepares a cache over caller-provided storage (8-byte aligned, of
// columnCacheStorageSize(columns) bytes, owned by the caller). The cache
// starts invalid.
void columnCacheInit(ColumnCache* cache, Connection* c, int columns, void* storage);
// Frees what the cache allocated itself (the header copy).
void columnCacheRelease(ColumnCache* cache);
inline void columnCacheInvalidate(ColumnCache* cache) { cache->cacheStamp = 0; }

// Reads column of the current row of source into out (see the contract
// above). encoding is the database's text encoding, given to text read.
// Returns 0, KORVEX_CORRUPT, KORVEX_TOOBIG, KORVEX_NOMEM, a read error of
// the source, or KORVEX_INTERNAL for a column outside the cache's slots.
int readColumn(ColumnCache* cache, const RowSource& source, uint32_t cacheCounter, int column,
               uint8_t readFlags, const Value* defaultValue, uint8_t encoding, Value* out);

}  // namespace korvex
