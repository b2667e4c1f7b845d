// Varints, serial types and bodies, and the record builder.
#include "vm/record.h"

#include <cmath>
#include <cstring>

#include "core/connection.h"
#include "core/result_codes.h"
#include "vm/varint.h"

namespace korvex {

int writeVarint(uint8_t* p, uint64_t v) {
  if (v <= 0x7f) {
    p[0] = uint8_t(v);
    return 1;
  }
  if (v <= 0x3fff) {
    p[0] = uint8_t((v >> 7) | 0x80);
    p[1] = uint8_t(v & 0x7f);
    return 2;
  }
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
  return 0;
}

uint32_t serialTypeOf(const Value* v, int fileFormat) {
  const uint16_t flags = v->flags;
  if (flags & VAL_NULL) return 0;
  if (flags & VAL_INT) {
    const int64_t i = v->u.i;
    const uint64_t magnitude = i < 0 ? ~uint64_t(i) : uint64_t(i);
    if (magnitude <= 127) {
      if ((i & 1) == i && fileFormat >= 4) return 8 + uint32_t(i);
      return 1;
    }
    if (magnitude <= 32767) return 2;
    if (magnitude <= 8388607) return 3;
    if (magnitude <= 2147483647) return 4;
    if (magnitude < 0x800000000000ull) return 5;
    return 6;
  }
  if (flags & VAL_REAL) return 7;
  if (flags & (VAL_TEXT | VAL_BLOB)) {
    const uint64_t length = uint64_t(v->byteLength());
    return uint32_t(length * 2 + 12 + ((flags & VAL_TEXT) ? 1 : 0));
  }
  return 0;
}

uint32_t writeSerialBody(uint8_t* out, const Value* v, uint32_t type) {
  if (type >= 12) {
    const uint32_t length = uint32_t(v->n);
    if (length) std::memcpy(out, v->z, length);
    return length;
  }
  if (type == 0 || type > 7) return 0;
  uint64_t bits;
  if (type == 7) {
    std::memcpy(&bits, &v->u.r, 8);
  } else {
    bits = uint64_t(v->u.i);
  }
  const uint32_t length = kSerialBodySize[type];
  for (uint32_t k = length; k > 0; k--) {
    out[k - 1] = uint8_t(bits);
    bits >>= 8;
  }
  return length;
}

uint32_t readSerialBody(const uint8_t* bytes, uint32_t type, Value* v) {
  switch (type) {
    case 0:
    case 10:
    case 11:
      v->flags = VAL_NULL;
      return 0;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      v->u.i = readRecordInt(bytes, type);
      v->flags = VAL_INT;
      return kSerialBodySize[type];
    case 7: {
      const double r = readRecordReal(bytes);
      if (std::isnan(r)) {
        v->flags = VAL_NULL;
      } else {
        v->u.r = r;
        v->flags = VAL_REAL;
      }
      return 8;
    }
    case 8:
    case 9:
      v->u.i = int64_t(type - 8);
      v->flags = VAL_INT;
      return 0;
    default: {
      const uint32_t length = (type - 12) / 2;
      v->z = const_cast<char*>(reinterpret_cast<const char*>(bytes));
      v->n = int32_t(length);
      v->flags = (type & 1) ? uint16_t(VAL_TEXT | VAL_BORROWED) : uint16_t(VAL_BLOB | VAL_BORROWED);
      return length;
    }
  }
}

int buildRecord(Value* registers, int count, const char* affinity, int fileFormat,
                uint8_t encoding, Value* out) {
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
    if ((v->flags & (VAL_TEXT | VAL_BLOB)) && !(v->flags & (VAL_NULL | VAL_INT | VAL_REAL)) &&
        v->byteLength() > limit) {
      return KORVEX_TOOBIG;
    }
    uint32_t type = serialTypeOf(v, fileFormat);
    uint32_t length = serialBodySize(type);
    if ((v->flags & VAL_ZEROTAIL) && type >= 12) {
      if (bodyBytes == 0) {
        trailingZeros += uint32_t(v->u.zeroCount);
        length -= uint32_t(v->u.zeroCount);
      } else {
        int rc = v->expandZeros();
        if (rc != KORVEX_OK) return rc;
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
