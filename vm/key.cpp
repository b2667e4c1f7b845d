// Key descriptions, decoded keys and record-to-key comparison.
#include "vm/key.h"

#include <cmath>
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/varint.h"
#include "core/db_alloc.h"
#include "storage/payload_source.h"
#include "vm/record.h"
#include "vm/value_bytes.h"

namespace korvex {

namespace {

// The line comes from the caller because __LINE__ written in here would report this helper for
// every failed check. The 0 travels back as an ordinary comparison result, indistinguishable from
// a tie until errorCode is read.
inline int keyCorrupt(UnpackedKey* key, int line) {
  key->errorCode = KORVEX_CORRUPT;
  reportCorruption(line);
  return 0;
}

// Types 10 and 11 sort together with 0, so a comparator has to test for them before it treats a
// type below 12 as a number.
inline bool isNullType(uint32_t type) { return type == 0 || type == 10 || type == 11; }

// Comparing instead of subtracting keeps the sign right where a - b would overflow int64_t.
inline int order(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }
// A NaN fails both tests and would come out as equal, so callers test the record's value with
// isnan first.
inline int order(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The B-tree's decoder of the keys an index cursor saves.
SearchKey* decodeSavedKey(IndexKeyInfo* info, const void* record, int size, void* space,
                          int spaceSize, void** allocation, int* rc) {
  auto* kd = static_cast<KeyDescription*>(info);
  UnpackedKey* key = newUnpackedKey(kd, space, spaceSize, allocation);
  if (!key) {
    *rc = KORVEX_NOMEM;
    return nullptr;
  }
  *rc = decodeRecordKey(kd, size, record, key);
  // The key has room for keyColumns + 1 fields, so the upper bound can only be passed when
  // extraColumns is 0: with 2 key columns and no extras, a third decoded field is corruption,
  // while with one extra it is accepted.
  if (*rc == KORVEX_OK &&
      (key->fieldCount == 0 || key->fieldCount > kd->keyColumns + kd->extraColumns)) {
    *rc = reportCorruption(__LINE__);
  }
  if (*rc == KORVEX_OK) return key;
  // Freeing the block is enough, since the decoded Values only borrow the record's bytes.
  // *allocation is null here if the key was placed in the caller's space.
  dbFree(kd->connection, *allocation);
  *allocation = nullptr;
  return nullptr;
}

}  // namespace

KeyDescription* newKeyDescription(Connection* c, int keyColumns, int extraColumns) {
  const int slots = keyColumns + extraColumns + 1;
  // One block holds the struct, then the collation pointers, then the sort bytes; the pointers
  // come first because the bytes need no alignment. With 2 key columns and 1 extra there are 4
  // slots, which take 36 bytes after the struct when pointers are 8 bytes.
  const int64_t bytes = int64_t(sizeof(KeyDescription)) +
                        int64_t(slots) * int64_t(sizeof(CollationDef*) + 1);
  auto* kd = static_cast<KeyDescription*>(dbAllocZero(c, bytes));
  if (!kd) return nullptr;
  // The block is raw zeroed memory and no constructor runs, so both callbacks must be filled in
  // before the B-tree can use the description.
  kd->chooseComparator = chooseComparator;
  kd->decodeSavedKey = decodeSavedKey;
  kd->refCount = 1;
  kd->encoding = 1;
  kd->keyColumns = uint16_t(keyColumns);
  kd->extraColumns = uint16_t(extraColumns);
  kd->connection = c;
  kd->collations = reinterpret_cast<const CollationDef**>(kd + 1);
  kd->sortOrder = reinterpret_cast<uint8_t*>(kd->collations + slots);
  return kd;
}

KeyDescription* retainKeyDescription(KeyDescription* kd) {
  if (kd) kd->refCount++;
  return kd;
}

// The two arrays live inside the block, so the last release frees them with it. Null is ignored.
void releaseKeyDescription(KeyDescription* kd) {
  if (kd && --kd->refCount == 0) dbFree(kd->connection, kd);
}

int64_t unpackedKeySize(const KeyDescription* kd) {
  return ((int64_t(sizeof(UnpackedKey)) + 7) & ~int64_t(7)) +
         int64_t(sizeof(Value)) * (kd->keyColumns + 1);
}

UnpackedKey* newUnpackedKey(KeyDescription* kd, void* space, int spaceSize, void** allocation) {
  const int64_t bytes = unpackedKeySize(kd);
  char* block = nullptr;
  *allocation = nullptr;
  if (space) {
    // The outer mask turns a slack of 8 into 0 for space that is already aligned; an address
    // ending in 4 gives a slack of 4.
    const int slack = int((8 - (reinterpret_cast<uintptr_t>(space) & 7)) & 7);
    if (int64_t(spaceSize) - slack >= bytes) block = static_cast<char*>(space) + slack;
  }
  if (!block) {
    block = static_cast<char*>(dbAlloc(kd->connection, bytes));
    if (!block) return nullptr;
    *allocation = block;
  }
  auto* key = reinterpret_cast<UnpackedKey*>(block);
  key->keyInfo = kd;
  // This rounding must stay the same as in unpackedKeySize, or the last Value would run past the
  // block.
  key->values = reinterpret_cast<Value*>(block + ((sizeof(UnpackedKey) + 7) & ~size_t(7)));
  // The loop includes index keyColumns, the additional slot. Neither the caller's space nor
  // dbAlloc's block is assumed to be zeroed, so each Value is initialised here.
  for (int i = 0; i <= kd->keyColumns; i++) key->values[i].init(kd->connection);
  key->fieldCount = uint16_t(kd->keyColumns + 1);
  key->defaultResult = 0;
  key->errorCode = 0;
  key->lessResult = -1;
  key->greaterResult = 1;
  return key;
}

int decodeRecordKey(KeyDescription* kd, int size, const void* record, UnpackedKey* key) {
  const auto* a = static_cast<const uint8_t*>(record);
  // The capacity has to be read before fieldCount is cleared below. As fieldCount ends up as the
  // number decoded, a key that is decoded into again accepts no more than that unless the caller
  // raises it first.
  const int capacity = key->fieldCount;
  key->defaultResult = 0;
  key->fieldCount = 0;
  if (size <= 0) return reportCorruption(__LINE__);
  uint32_t headerSize;
  uint32_t idx = uint32_t(readVarint32Limited(a, a + size, &headerSize));
  if (idx == 0 || headerSize > uint32_t(size)) return reportCorruption(__LINE__);
  const uint8_t* headerEnd = a + headerSize;
  // A 64-bit offset keeps d + length from wrapping when a damaged type claims a huge body.
  uint64_t d = headerSize;
  int decoded = 0;
  Value* v = key->values;
  // Types are read from the header while d walks the bodies in step. For header bytes 3, 15, 17
  // the bodies are texts of 1 and 2 bytes, at offsets 3 and 4, and the record must be at least 6
  // bytes long. Fields beyond the capacity are neither read nor checked.
  while (idx < headerSize && decoded < capacity) {
    uint32_t type;
    const int k = readVarint32Limited(a + idx, headerEnd, &type);
    if (k == 0) {
      key->fieldCount = uint16_t(decoded);
      return reportCorruption(__LINE__);
    }
    idx += uint32_t(k);
    const uint32_t length = serialBodySize(type);
    if (d + length > uint64_t(size)) {
      key->fieldCount = uint16_t(decoded);
      return reportCorruption(__LINE__);
    }
    v->enc = kd->encoding;
    readSerialBody(a + d, type, v);
    d += length;
    v++;
    decoded++;
  }
  key->fieldCount = uint16_t(decoded);
  return KORVEX_OK;
}

int compareRecordToKey(int size, const void* record, UnpackedKey* key, bool skipFirst) {
  const auto* a = static_cast<const uint8_t*>(record);
  const KeyDescription* kd = key->description();
  const Value* rhs = key->values;
  if (size <= 0) return keyCorrupt(key, __LINE__);
  const uint64_t size1 = uint64_t(size);
  uint32_t headerSize;
  uint32_t idx;
  uint64_t d;
  int i;
  // The skip path relies on a one-byte header size, as the fast comparators
  // that call it have checked; anything else is compared in full (the first
  // field then compares equal again).
  if (skipFirst && a[0] < 0x80 && size >= 2) {
    headerSize = a[0];
    if (headerSize > size1) return keyCorrupt(key, __LINE__);
    uint32_t firstType;
    const int k = readVarint32Limited(a + 1, a + headerSize, &firstType);
    if (k == 0) return keyCorrupt(key, __LINE__);
    idx = 1 + uint32_t(k);
    // The first body is stepped over without being compared, but its length still has to be
    // checked because the later offsets build on it.
    d = uint64_t(headerSize) + serialBodySize(firstType);
    if (d > size1) return keyCorrupt(key, __LINE__);
    i = 1;
    // rhs and i must move together, as i also selects the collation and sort direction of the
    // field.
    rhs++;
  } else {
    idx = uint32_t(readVarint32Limited(a, a + size, &headerSize));
    if (idx == 0 || headerSize > size1) return keyCorrupt(key, __LINE__);
    d = headerSize;
    i = 0;
  }
  const uint8_t* headerEnd = a + headerSize;

  while (idx < headerSize && i < key->fieldCount) {
    uint32_t type;
    int k;
    if (a[idx] < 0x80) {
      type = a[idx];
      k = 1;
    } else {
      // Bounding the read by the header's end stops a type from running on into the bodies.
      k = readVarint32Limited(a + idx, headerEnd, &type);
      if (k == 0) return keyCorrupt(key, __LINE__);
    }
    const uint32_t length = serialBodySize(type);
    // Every body, numbers included, must end inside the record.
    if (d + length > size1) return keyCorrupt(key, __LINE__);
    const uint8_t* body = a + d;
    const uint16_t rf = rhs->flags;
    int rc;
    // The key value's type picks the branch, then the record's serial type decides. Types below 12
    // are NULLs and numbers, even ones from 12 are blobs and odd ones from 13 are text, so
    // differing classes are settled without reading the body.
    if (rf & VAL_INT) {
      if (type >= 12) {
        rc = 1;
      } else if (isNullType(type)) {
        rc = -1;
      } else if (type == 7) {
        const double left = readRecordReal(body);
        // A NaN stored in the record sorts like NULL, below every number.
        rc = std::isnan(left) ? -1 : order(left, double(rhs->u.i));
      } else {
        // Two integers are compared as integers, so large values are not rounded through double.
        rc = order(readRecordInt(body, type), rhs->u.i);
      }
    } else if (rf & VAL_REAL) {
      if (type >= 12) {
        rc = 1;
      } else if (isNullType(type)) {
        rc = -1;
      } else if (type == 7) {
        const double left = readRecordReal(body);
        rc = std::isnan(left) ? -1 : order(left, rhs->u.r);
      } else {
        rc = order(double(readRecordInt(body, type)), rhs->u.r);
      }
    } else if (rf & VAL_TEXT) {
      if (type < 12) {
        rc = -1;
      } else if (!(type & 1)) {
        rc = 1;
      } else if (const CollationDef* collation = kd->collations[i]) {
        // The collation path takes Values, so the record's bytes are wrapped in a borrowed one
        // without copying; the const_cast only satisfies the field's type.
        Value left;
        left.init(kd->connection, VAL_TEXT | VAL_BORROWED);
        left.enc = kd->encoding;
        left.n = int32_t(length);
        left.z = const_cast<char*>(reinterpret_cast<const char*>(body));
        int failure = KORVEX_OK;
        rc = compareValues(&left, rhs, collation, &failure);
        // The failure is only noted and the loop carries on with rc, so the result means nothing
        // once errorCode is set.
        if (failure != KORVEX_OK) key->errorCode = uint8_t(failure);
      } else {
        rc = compareByteStrings(body, length, 0, reinterpret_cast<const uint8_t*>(rhs->z),
                                rhs->n, 0);
      }
    } else if (rf & VAL_BLOB) {
      if (type < 12 || (type & 1)) {
        rc = -1;
      } else {
        // Trailing zeros that the key's blob holds only as a count are passed along, so that they
        // take part in the comparison without being written out.
        rc = compareByteStrings(body, length, 0, reinterpret_cast<const uint8_t*>(rhs->z),
                                rhs->n, (rf & VAL_ZEROTAIL) ? rhs->u.zeroCount : 0);
      }
    } else {
      // What remains is a NULL key value: a NULL in the record ties with it, and anything else
      // sorts after it.
      rc = isNullType(type) ? 0 : 1;
    }
    if (rc) return kd->sortOrder[i] ? -rc : rc;
    i++;
    rhs++;
    d += length;
    idx += uint32_t(k);
  }
  // This result is not inverted for descending columns. For the one-field key (5) with
  // defaultResult -1, every record starting with 5 counts as before the key, so a search ends up
  // behind all of them.
  return key->defaultResult;
}

int compareRecordToKey(int size, const void* record, SearchKey* searchKey) {
  return compareRecordToKey(size, record, static_cast<UnpackedKey*>(searchKey), false);
}

int compareIntFirst(int size, const void* record, SearchKey* searchKey) {
  auto* key = static_cast<UnpackedKey*>(searchKey);
  const auto* a = static_cast<const uint8_t*>(record);
  // The header size must be a one-byte varint that covers the first type
  // and fits the record; otherwise the general comparator sorts it out
  // (and reports corruption when there is some).
  if (size < 2 || a[0] >= 0x80 || a[0] < 2 || a[0] > size) {
    return compareRecordToKey(size, record, key, false);
  }
  const uint32_t headerSize = a[0];
  const uint32_t type = a[1];
  int64_t left;
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      if (uint64_t(headerSize) + kSerialBodySize[type] > uint64_t(size)) {
        return keyCorrupt(key, __LINE__);
      }
      left = readRecordInt(a + headerSize, type);
      break;
    // Types 8 and 9 stand for the values 0 and 1 themselves, so there is no body to bounds-check.
    case 8:
      left = 0;
      break;
    case 9:
      left = 1;
      break;
    // NULLs, reals, text, blobs and multi-byte types all land here and are compared in full.
    default:
      return compareRecordToKey(size, record, key, false);
  }
  const int64_t right = key->values[0].u.i;
  // lessResult and greaterResult already carry the column's direction, so sortOrder is not
  // consulted.
  if (left < right) return key->lessResult;
  if (left > right) return key->greaterResult;
  if (key->fieldCount > 1) return compareRecordToKey(size, record, key, true);
  return key->defaultResult;
}

int compareTextFirst(int size, const void* record, SearchKey* searchKey) {
  auto* key = static_cast<UnpackedKey*>(searchKey);
  const auto* a = static_cast<const uint8_t*>(record);
  if (size < 2 || a[0] >= 0x80 || a[0] < 2 || a[0] > size) {
    return compareRecordToKey(size, record, key, false);
  }
  const uint32_t headerSize = a[0];
  uint32_t type;
  if (readVarint32Limited(a + 1, a + headerSize, &type) == 0) {
    return compareRecordToKey(size, record, key, false);
  }
  if (type < 12) return key->lessResult;
  if (!(type & 1)) return key->greaterResult;
  // Type 13 is the empty text and type 23 has 5 bytes.
  const uint32_t length = (type - 13) / 2;
  if (uint64_t(headerSize) + length > uint64_t(size)) return keyCorrupt(key, __LINE__);
  const Value* right = &key->values[0];
  const uint32_t rightLength = uint32_t(right->n);
  const uint32_t common = length < rightLength ? length : rightLength;
  // An empty side skips memcmp, which must not be given a null pointer even for zero bytes.
  int c = common ? std::memcmp(a + headerSize, right->z, common) : 0;
  if (c == 0) {
    // When one text is a prefix of the other the shorter sorts first: "abc" comes before "abcd".
    if (length != rightLength) {
      c = length < rightLength ? -1 : 1;
    } else {
      if (key->fieldCount > 1) return compareRecordToKey(size, record, key, true);
      return key->defaultResult;
    }
  }
  return c > 0 ? key->greaterResult : key->lessResult;
}

RecordComparator chooseComparator(SearchKey* searchKey) {
  auto* key = static_cast<UnpackedKey*>(searchKey);
  const KeyDescription* kd = key->description();
  // The fieldCount test guards the read of values[0] below. The choice depends on that value's
  // type, so a key whose first value changes type needs a new comparator.
  if (key->fieldCount >= 1 && kd->keyColumns + kd->extraColumns <= 13) {
    if (kd->sortOrder[0]) {
      key->lessResult = 1;
      key->greaterResult = -1;
    } else {
      key->lessResult = -1;
      key->greaterResult = 1;
    }
    const uint16_t flags = key->values[0].flags;
    if (flags & VAL_INT) return compareIntFirst;
    if ((flags & (VAL_TEXT | VAL_NULL | VAL_REAL | VAL_BLOB)) == VAL_TEXT &&
        !kd->collations[0]) {
      return compareTextFirst;
    }
  }
  // The return type selects the three-parameter overload, which never skips the first field.
  return compareRecordToKey;
}

int indexEntryRowid(Connection* c, PayloadSource* source, int64_t* rowid) {
  const uint32_t size = source->payloadSize(true);
  if (size > 0x7fffffffu) return reportCorruption(__LINE__);
  Value entry;
  entry.init(c);
  int rc = entry.loadPayload(source, 0, size, true);
  if (rc != KORVEX_OK) return rc;
  const auto* a = reinterpret_cast<const uint8_t*>(entry.z);
  const uint8_t* end = a + size;
  uint32_t headerSize = 0;
  uint32_t rowidType = 0;
  // The order of these tests matters, as each makes the next read valid. A header needs at least 3
  // bytes: its own size, one key column's type and the row id's type. The last header byte can be
  // read alone because types 1 to 9 take one byte; 7 is a real and is refused.
  if (size == 0 || readVarint32Limited(a, end, &headerSize) == 0 || headerSize < 3 ||
      headerSize > size || readVarint32Limited(a + headerSize - 1, end, &rowidType) == 0 ||
      rowidType < 1 || rowidType > 9 || rowidType == 7 ||
      size < headerSize + kSerialBodySize[rowidType]) {
    entry.releaseFull();
    return reportCorruption(__LINE__);
  }
  // As the last field, the row id ends where the entry ends, so it is read backwards from there
  // without walking the other columns.
  const uint32_t length = kSerialBodySize[rowidType];
  *rowid = readRecordInt(end - length, rowidType);
  entry.releaseFull();
  return KORVEX_OK;
}

int compareIndexEntry(Connection* c, PayloadSource* source, UnpackedKey* key, int* result) {
  *result = 0;
  const uint32_t size = source->payloadSize(true);
  if (size < 1 || size > 0x7fffffffu) return reportCorruption(__LINE__);
  Value entry;
  entry.init(c);
  int rc = entry.loadPayload(source, 0, size, true);
  if (rc != KORVEX_OK) return rc;
  *result = compareRecordToKey(entry.n, entry.z, key, false);
  // The comparison reads the entry's bytes in place, so they can be released only after it has
  // returned.
  entry.releaseFull();
  return KORVEX_OK;
}

}  // namespace korvex
