// Index keys: the description of a key's columns, decoded search keys, and
// the comparison of a stored record with a search key (the inner loop of
// every index search).
//
// The stored record is always the left side and the key's Values the right:
// a result below zero means the record sorts before the key. Fields order
// NULL, then numbers (integers and reals by value), then text (by the
// field's collation, or by bytes), then blobs (by bytes), then by length; a
// descending field inverts its result. When every compared field is equal
// and one side runs out of fields, the key's defaultResult decides (the seek
// instructions use it to land on the first or last of equal entries).
//
// Comparators never read outside the record. A record that does not add up
// sets key->errorCode to KORVEX_CORRUPT and returns 0; a collation that
// could not convert its text sets KORVEX_NOMEM. Callers must test errorCode
// after comparing.
#pragma once

#include <cstdint>

#include "storage/btree_cursor.h"
#include "vm/value.h"

namespace korvex {

struct CollationDef;
struct Connection;
class PayloadSource;

// Shared by all cursors, sorters and comparisons on one index or temporary
// key; freed when the last holder releases it. As the B-tree's IndexKeyInfo
// it chooses the comparator of a search and decodes the keys an index
// cursor saves.
struct KeyDescription : IndexKeyInfo {
  uint32_t refCount;
  uint8_t encoding;       // text encoding of the database (1, 2 or 3)
  uint16_t keyColumns;    // columns described
  uint16_t extraColumns;  // further stored columns (such as the row id)
  Connection* connection; // owner of allocations
  // keyColumns + extraColumns + 1 entries each (the last spare slots are 0 /
  // null), so a comparison may look at one field past the described ones.
  uint8_t* sortOrder;                // 0 ascending, non-zero descending
  const CollationDef** collations;   // null compares text by bytes
};

// A zeroed description with refCount 1 (all ascending, binary), in one
// allocation; null when memory runs out (the connection is marked).
KeyDescription* newKeyDescription(Connection* c, int keyColumns, int extraColumns);
KeyDescription* retainKeyDescription(KeyDescription* kd);
void releaseKeyDescription(KeyDescription* kd);

// A search key: decoded Values compared with stored records. The B-tree's
// SearchKey part holds the description (keyInfo), the Values in use
// (fieldCount), the result when all compared fields are equal
// (defaultResult) and the errorCode a comparison leaves (KORVEX_CORRUPT or
// KORVEX_NOMEM).
struct UnpackedKey : SearchKey {
  KeyDescription* description() const { return static_cast<KeyDescription*>(keyInfo); }
  Value* values;
  int32_t lessResult;    // fast comparators: the record sorts first
  int32_t greaterResult; // fast comparators: the record sorts last
};
// The comparators read every field of the key in each call: keep it small.
static_assert(sizeof(UnpackedKey) <= 32, "UnpackedKey grew");

// Space needed by newUnpackedKey for kd (not counting alignment slack).
int64_t unpackedKeySize(const KeyDescription* kd);

// A key with room for keyColumns + 1 Values, all NULL on kd's connection,
// fieldCount = keyColumns + 1. The key is placed in space when that space
// (after aligning to 8 bytes) is large enough and *allocation is set to
// null; otherwise it is allocated and *allocation is the block to dbFree.
// Null when memory runs out. The Values never own buffers.
UnpackedKey* newUnpackedKey(KeyDescription* kd, void* space, int spaceSize, void** allocation);

// Decodes the fields of a record into key->values (borrowing its bytes,
// encoding from kd), at most key->fieldCount of them; fieldCount becomes
// the number decoded and defaultResult 0. A header or body running past the
// record stops the decoding with KORVEX_CORRUPT (the fields before it are
// kept); otherwise 0.
int decodeRecordKey(KeyDescription* kd, int size, const void* record, UnpackedKey* key);

// The general comparator. With skipFirst the caller already knows the first
// fields are equal and comparison starts at field 1.
int compareRecordToKey(int size, const void* record, UnpackedKey* key, bool skipFirst);
// The same without skipping, in the shape every comparator shares
// (RecordComparator, storage/btree_cursor.h; key is an UnpackedKey).
int compareRecordToKey(int size, const void* record, SearchKey* key);

// Picks the comparator for a key once, before a search. Keys of at most 13
// columns (key plus extra) whose first field is an integer, or text under
// binary collation, get a fast comparator that decides on the first field
// without decoding the record and falls back to the general one (skipping
// the first field) on a tie; it sets lessResult/greaterResult (inverted for
// a descending first column). Every other key gets compareRecordToKey.
RecordComparator chooseComparator(SearchKey* key);
int compareIntFirst(int size, const void* record, SearchKey* key);
int compareTextFirst(int size, const void* record, SearchKey* key);

// The row id stored as the last field of the current index entry of source.
// KORVEX_CORRUPT when the entry is too short for it, or its last field is
// not an integer type; otherwise 0 with *rowid set (or a read error).
int indexEntryRowid(Connection* c, PayloadSource* source, int64_t* rowid);

// Compares the current index entry of source with key (general comparator,
// no skip) into *result. The entry's size must be 1..2147483647, else
// KORVEX_CORRUPT with *result 0. Read errors are returned; comparison
// errors are left in key->errorCode.
int compareIndexEntry(Connection* c, PayloadSource* source, UnpackedKey* key, int* result);

}  // namespace korvex
