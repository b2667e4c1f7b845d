// Varints, serial types and bodies, and the record builder.
#include "vm/record.h"

#include <cstring>

#include "base/result_codes.h"
#include "base/varint.h"
#include "core/connection.h"

namespace korvex {

// Encodes integers in one to nine bytes and packs registers into a record: a header with its own
// size and one serial type per column, then the column bodies. buildRecord measures from the last
// column to the first, then writes forwards, carrying each type between the passes in the Value's
// scratch field. In a varint the high bit says that another byte follows, except in the ninth
// byte, which is all data.
int writeVarint(uint8_t* p, uint64_t v) {
  if (v <= 0x7f) {
    p[0] = uint8_t(v);
    return 1;
  }
  if (v <= 0x3fff) {
    // 300 becomes 0x82 0x2C: the high group 2 with its continuation bit, then 44.
    p[0] = uint8_t((v >> 7) | 0x80);
    p[1] = uint8_t(v & 0x7f);
    return 2;
  }
  // Eight groups of 7 bits hold 56 bits, so larger values take the nine-byte form with 8 bits in
  // the last byte.
  if (v > 0x00FFFFFFFFFFFFFFull) {
    p[8] = uint8_t(v);
    v >>= 8;
    for (int i = 7; i >= 0; i--) {
      p[i] = uint8_t((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  uint8_t groups[8];
  int count = 0;
  do {
    groups[count++] = uint8_t((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v);
  groups[0] &= 0x7f;
  for (int i = 0; i < count; i++) p[i] = groups[count - 1 - i];
  return count;
}

// Has no end to check against: up to nine bytes must be readable unless an earlier byte ends the
// number.
int readVarint(const uint8_t* p, uint64_t* v) {
  uint64_t result = 0;
  for (int i = 0; i < 8; i++) {
    result = (result << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      *v = result;
      return i + 1;
    }
  }
  *v = (result << 8) | p[8];
  return 9;
}

int readVarintLimited(const uint8_t* p, const uint8_t* end, uint64_t* v) {
  if (end - p >= kMaxVarintBytes) return readVarint(p, v);
  const int available = end > p ? int(end - p) : 0;
  uint64_t result = 0;
  for (int i = 0; i < available; i++) {
    // Fewer than nine bytes are available, so the ninth-byte form cannot
    // be reached here.
    result = (result << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      *v = result;
      return i + 1;
    }
  }
  *v = 0;
  // Zero bytes read means that the input was empty or stopped in mid-number.
  return 0;
}

int buildRecord(Value* registers, int count, const char* affinity, int fileFormat,
                uint8_t encoding, Value* out) {
  // Must come before measuring, since coercion can change a column's type and length. A short
  // affinity string leaves the remaining columns alone.
  if (affinity) {
    for (int i = 0; i < count && affinity[i]; i++) {
      int rc = registers[i].coerceToAffinity(affinity[i], encoding);
      if (rc != KORVEX_OK) return rc;
    }
  }
  const int64_t limit = out->lengthLimit();

  // Last column first, so that a trailing zero-filled blob knows whether
  // anything non-empty follows it.
  uint64_t bodyBytes = 0;
  uint64_t headerBytes = 0;
  uint64_t trailingZeros = 0;
  for (int i = count - 1; i >= 0; i--) {
    Value* v = &registers[i];
    const uint16_t flags = v->flags;
    uint32_t type;
    uint32_t length;
    if ((flags & (VAL_NULL | VAL_INT | VAL_REAL)) || !(flags & (VAL_TEXT | VAL_BLOB))) {
      type = serialTypeOf(v, fileFormat);
      length = kSerialBodySize[type];
    } else {
      const int64_t bytes = v->byteLength();
      if (bytes > limit) return KORVEX_TOOBIG;
      // Odd for text, even for blobs: 5 bytes give 23 as text and 22 as a blob.
      type = uint32_t(bytes * 2 + 12 + ((flags & VAL_TEXT) ? 1 : 0));
      length = uint32_t(bytes);
      if (flags & VAL_ZEROTAIL) {
        // With no body bytes after it, the zero tail stays a mere count; otherwise it must be
        // written out to keep later bodies in place.
        if (bodyBytes == 0) {
          trailingZeros += uint32_t(v->u.zeroCount);
          length -= uint32_t(v->u.zeroCount);
        } else {
          int rc = v->expandZeros();
          if (rc != KORVEX_OK) return rc;
        }
      }
    }
    v->scratch = type;
    bodyBytes += length;
    headerBytes += uint64_t(varintSize(type));
  }
  // The header size counts its own varint.
  if (headerBytes <= 126) {
    headerBytes += 1;
  } else {
    const int sizeBytes = varintSize(headerBytes);
    headerBytes += uint64_t(sizeBytes);
    // Adding the size can lengthen its own varint: 16382 + 2 is 16384, which needs three bytes, so
    // the header becomes 16385.
    if (varintSize(headerBytes) > sizeBytes) headerBytes++;
  }
  const uint64_t total = headerBytes + bodyBytes;
  if (total + trailingZeros > uint64_t(limit)) return KORVEX_TOOBIG;

  if (out->flags & VAL_NEEDS_RELEASE) out->release();
  int rc = out->reserve(int64_t(total), false);
  if (rc != KORVEX_OK) return rc;
  auto* p = reinterpret_cast<uint8_t*>(out->z);
  uint32_t header = uint32_t(writeVarint32(p, uint32_t(headerBytes)));
  uint32_t body = uint32_t(headerBytes);
  for (int i = 0; i < count; i++) {
    const Value* v = &registers[i];
    const uint32_t type = v->scratch;
    header += uint32_t(writeVarint32(p + header, type));
    body += writeSerialBody(p + body, v, type);
  }
  // Counts only the bytes written; trailing zeros are carried in zeroCount, though they did count
  // towards the limit.
  out->n = int32_t(total);
  out->enc = ENC_UTF8;
  if (trailingZeros) {
    out->flags = VAL_BLOB | VAL_ZEROTAIL;
    out->u.zeroCount = int32_t(trailingZeros);
  } else {
    out->flags = VAL_BLOB;
  }
  return KORVEX_OK;
}

}  // namespace korvex
