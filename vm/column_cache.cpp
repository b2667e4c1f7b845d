// Column reads with a lazily parsed, per-row header cache.
#include "vm/column_cache.h"

#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/varint.h"
#include "storage/payload_source.h"
#include "vm/record.h"

namespace korvex {

namespace {

// The largest header: 32768 columns of three-byte serial types plus a
// three-byte header size.
constexpr uint32_t kMaxHeaderSize = 98307;

// The row is a null row of a tree cursor: the caller yields NULL.
constexpr int kNullRow = -1;

// Makes the cache describe the current row of source. Returns 0,
// kNullRow, or an error code.
int refreshRow(ColumnCache* cache, const RowSource& source, uint32_t counter, const Value* out) {
  if (source.nullRow) {
    Value* row = source.pseudoRow;
    if (!row || !(row->flags & (VAL_BLOB | VAL_TEXT))) return kNullRow;
    if (row->flags & VAL_ZEROTAIL) {
      int rc = row->expandZeros();
      if (rc != KORVEX_OK) return rc;
    }
    cache->payloadSize = uint32_t(row->n);
    cache->localSize = uint32_t(row->n);
    cache->rowBytes = reinterpret_cast<const uint8_t*>(row->z);
  } else {
    const uint32_t size = source.payload->payloadSize(source.isIndexKey);
    uint32_t available = 0;
    cache->rowBytes = source.payload->localPayload(source.isIndexKey, &available);
    cache->payloadSize = size;
    cache->localSize = available < size ? available : size;
    if (int64_t(size) > out->lengthLimit()) return KORVEX_TOOBIG;
  }
  uint32_t headerSize;
  const int k = cache->rowBytes ? readVarint32Limited(cache->rowBytes,
                                                      cache->rowBytes + cache->localSize,
                                                      &headerSize)
                                : 0;
  if (k == 0) return reportCorruption(__LINE__);
  if (headerSize > kMaxHeaderSize || headerSize > cache->payloadSize) {
    return reportCorruption(__LINE__);
  }
  cache->headerOffset = uint32_t(k);
  cache->parsedCount = 0;
  cache->offsets[0] = headerSize;
  cache->headerLoaded = false;
  if (cache->localSize < headerSize) {
    // Not all of the header is on the page: it is copied out in one piece
    // when parsed, and bodies are read through the source.
    cache->rowBytes = nullptr;
    cache->localSize = 0;
  }
  cache->cacheStamp = counter;
  return KORVEX_OK;
}

// Parses serial types until column has been parsed or the header ends.
int parseHeader(ColumnCache* cache, const RowSource& source, int column) {
  const uint32_t headerSize = cache->offsets[0];
  const uint8_t* data = cache->rowBytes;
  if (!data) {
    if (!cache->headerLoaded) {
      if (!source.payload) return reportCorruption(__LINE__);
      int rc = cache->header.loadPayload(source.payload, 0, headerSize, source.isIndexKey);
      if (rc != KORVEX_OK) return rc;
      cache->headerLoaded = true;
    }
    data = reinterpret_cast<const uint8_t*>(cache->header.z);
  }
  const uint8_t* p = data + cache->headerOffset;
  const uint8_t* end = data + headerSize;
  int i = cache->parsedCount;
  uint64_t offset = cache->offsets[i];
  const uint64_t payloadSize = cache->payloadSize;
  do {
    uint32_t type;
    if (*p < 0x80) {
      type = *p++;
    } else {
      const int k = readVarint32Limited(p, end, &type);
      if (k == 0) return reportCorruption(__LINE__);  // runs past the header
      p += k;
    }
    offset += serialBodySize(type);
    if (offset > payloadSize) return reportCorruption(__LINE__);
    cache->serialTypes[i] = type;
    cache->offsets[++i] = uint32_t(offset);
  } while (i <= column && p < end);
  cache->parsedCount = i;
  cache->headerOffset = uint32_t(p - data);
  if (p >= end && offset != payloadSize) return reportCorruption(__LINE__);
  return KORVEX_OK;
}

}  // namespace

int64_t columnCacheStorageSize(int columns) {
  return int64_t(sizeof(uint32_t)) * (2 * int64_t(columns) + 1);
}

void columnCacheInit(ColumnCache* cache, Connection* c, int columns, void* storage) {
  cache->cacheStamp = 0;
  cache->payloadSize = 0;
  cache->localSize = 0;
  cache->rowBytes = nullptr;
  cache->headerOffset = 0;
  cache->parsedCount = 0;
  cache->columnCount = columns;
  cache->headerLoaded = false;
  cache->serialTypes = static_cast<uint32_t*>(storage);
  cache->offsets = cache->serialTypes + columns;
  cache->header.init(c);
}

void columnCacheRelease(ColumnCache* cache) {
  cache->header.releaseFull();
  cache->cacheStamp = 0;
}

int readColumn(ColumnCache* cache, const RowSource& source, uint32_t cacheCounter, int column,
               uint8_t readFlags, const Value* defaultValue, uint8_t encoding, Value* out) {
  if (column < 0 || column >= cache->columnCount) return KORVEX_INTERNAL;
  if (cache->cacheStamp != cacheCounter) {
    const int rc = refreshRow(cache, source, cacheCounter, out);
    if (rc == kNullRow) {
      out->setNull();
      return KORVEX_OK;
    }
    if (rc != KORVEX_OK) return rc;
  }
  if (column >= cache->parsedCount) {
    if (cache->headerOffset < cache->offsets[0]) {
      const int rc = parseHeader(cache, source, column);
      if (rc != KORVEX_OK) return rc;
    }
    if (column >= cache->parsedCount) {
      // The record predates this column.
      if (defaultValue && !(defaultValue->flags & VAL_NULL)) {
        return out->borrowCopy(*defaultValue, VAL_STATIC);
      }
      out->setNull();
      return KORVEX_OK;
    }
  }

  const uint32_t type = cache->serialTypes[column];
  const uint32_t offset = cache->offsets[column];
  const uint32_t end = cache->offsets[column + 1];
  if (out->flags & VAL_NEEDS_RELEASE) out->release();
  if (cache->rowBytes && end <= cache->localSize) {
    readSerialBody(cache->rowBytes + offset, type, out);
  } else if (((readFlags & COLUMN_LENGTH_ONLY) && type >= 12 && !(type & 1)) ||
             (readFlags & COLUMN_TYPE_ONLY) || end == offset) {
    // Only the type and length matter: the body stays unread.
    static const uint8_t kZeros[8] = {};
    readSerialBody(type <= 13 ? kZeros : nullptr, type, out);
  } else {
    if (!source.payload) return reportCorruption(__LINE__);
    int rc = out->loadPayload(source.payload, offset, end - offset, source.isIndexKey);
    if (rc != KORVEX_OK) return rc;
    const bool borrowed = out->flags & VAL_BORROWED;
    readSerialBody(reinterpret_cast<const uint8_t*>(out->z), type, out);
    if (!borrowed) {
      out->flags &= uint16_t(~VAL_BORROWED);
      if (type >= 12) out->flags |= VAL_TERMINATED;  // loadPayload wrote the zeros
    }
  }
  out->enc = encoding;

  if ((out->flags & VAL_BORROWED) && out->z) {
    // Keep the bytes past the cursor position.
    const char* bytes = out->z;
    const int32_t length = out->n;
    const uint16_t kind = uint16_t(out->flags & (VAL_TEXT | VAL_BLOB));
    if (out->ownBufferSize >= length + 2) {
      out->z = out->ownBuffer;  // the usual case: the register's buffer is reused
    } else {
      int rc = out->reserve(int64_t(length) + 2, false);
      if (rc != KORVEX_OK) return rc;
    }
    if (length) std::memcpy(out->z, bytes, size_t(length));
    out->z[length] = 0;
    out->z[length + 1] = 0;
    out->n = length;
    out->flags = uint16_t(kind | VAL_TERMINATED);
  }
  return KORVEX_OK;
}

}  // namespace korvex
