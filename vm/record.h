// Records: the self-describing byte strings that hold table rows, index
// entries, temporary-table rows and sorter entries.
//
// A record is a header then a body. The header is a varint giving the
// header's own length in bytes (counting that varint), then one varint
// serial type per column. The body holds each column's bytes in column
// order, with no padding:
//
//   type     body bytes   meaning
//   0        0            NULL
//   1..4     1, 2, 3, 4   big-endian two's-complement integer
//   5        6            48-bit integer
//   6        8            64-bit integer
//   7        8            IEEE 754 double, big-endian
//   8, 9     0            the integers 0 and 1 (file format 4 and later)
//   10, 11   0            reserved; read as NULL
//   N>=12 even (N-12)/2   blob
//   N>=13 odd  (N-13)/2   text in the database encoding, no terminator
//
// Decoding never copies text or blobs: the Values borrow the record bytes.
// Nothing here reads outside the record: every body is checked to end
// inside it before it is read, and a record that does not add up is
// corruption (KORVEX_CORRUPT), logged as "database corruption at line %d of
// [%.10s]".
#pragma once

#include <cstdint>
#include <cstring>

#include "vm/value.h"

namespace korvex {

// Body bytes of serial types 0..11.
inline constexpr uint8_t kSerialBodySize[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};

inline uint32_t serialBodySize(uint32_t type) {
  return type >= 12 ? (type - 12) / 2 : kSerialBodySize[type];
}

// Big-endian loads and stores, written as shifts (the compiler turns them
// into single byte-swapped moves).
inline uint64_t loadBigEndian64(const uint8_t* p) {
  return (uint64_t(p[0]) << 56) | (uint64_t(p[1]) << 48) | (uint64_t(p[2]) << 40) |
         (uint64_t(p[3]) << 32) | (uint64_t(p[4]) << 24) | (uint64_t(p[5]) << 16) |
         (uint64_t(p[6]) << 8) | uint64_t(p[7]);
}
inline uint32_t loadBigEndian32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void storeBigEndian64(uint8_t* p, uint64_t v) {
  p[0] = uint8_t(v >> 56);
  p[1] = uint8_t(v >> 48);
  p[2] = uint8_t(v >> 40);
  p[3] = uint8_t(v >> 32);
  p[4] = uint8_t(v >> 24);
  p[5] = uint8_t(v >> 16);
  p[6] = uint8_t(v >> 8);
  p[7] = uint8_t(v);
}
inline void storeBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The integer stored in a body of serial type 1..6, 8 or 9 (big-endian,
// sign-extended); the body lies inside the record.
inline int64_t readRecordInt(const uint8_t* p, uint32_t type) {
  switch (type) {
    case 1:
      return int8_t(p[0]);
    case 2:
      return int16_t(uint16_t((p[0] << 8) | p[1]));
    case 3:
      return int64_t((uint64_t(int64_t(int8_t(p[0]))) << 16) | (uint32_t(p[1]) << 8) | p[2]);
    case 4:
      return int32_t(loadBigEndian32(p));
    case 5:
      return int64_t((uint64_t(int64_t(int16_t(uint16_t((p[0] << 8) | p[1])))) << 32) |
                     loadBigEndian32(p + 2));
    case 6:
      return int64_t(loadBigEndian64(p));
    case 9:
      return 1;
    default:
      return 0;
  }
}

// The 64 bits of a type-7 body as a double.
inline double readRecordReal(const uint8_t* p) {
  const uint64_t bits = loadBigEndian64(p);
  double r;
  std::memcpy(&r, &bits, 8);
  return r;
}

// The serial type that stores v in a file of the given schema format (8 and
// 9 only from format 4). Integers take the smallest width that holds them;
// reals always type 7; text and blobs count their zero tail. A Value with no
// type bit stores as NULL. The byte length (with zero tail) must not exceed
// 2147483641, which buildRecord guarantees through the length limit.
inline uint32_t serialTypeOf(const Value* v, int fileFormat) {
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

// Writes the body of v for its serial type; returns the bytes written. A
// zero tail is not written (the caller expands it or leaves it as the
// record's unwritten trailing zeros).
inline uint32_t writeSerialBody(uint8_t* out, const Value* v, uint32_t type) {
  const uint64_t bits = uint64_t(v->u.i);
  switch (type) {
    case 1:
      out[0] = uint8_t(bits);
      return 1;
    case 2:
      out[0] = uint8_t(bits >> 8);
      out[1] = uint8_t(bits);
      return 2;
    case 3:
      out[0] = uint8_t(bits >> 16);
      out[1] = uint8_t(bits >> 8);
      out[2] = uint8_t(bits);
      return 3;
    case 4:
      storeBigEndian32(out, uint32_t(bits));
      return 4;
    case 5:
      out[0] = uint8_t(bits >> 40);
      out[1] = uint8_t(bits >> 32);
      storeBigEndian32(out + 2, uint32_t(bits));
      return 6;
    case 6:
    case 7: {
      uint64_t word = bits;
      if (type == 7) std::memcpy(&word, &v->u.r, 8);
      storeBigEndian64(out, word);
      return 8;
    }
    case 0:
    case 8:
    case 9:
    case 10:
    case 11:
      return 0;
    default: {
      const uint32_t length = uint32_t(v->n);
      if (length) std::memcpy(out, v->z, length);
      return length;
    }
  }
}

// Decodes a body of the given type at bytes into v and returns its size.
// Text and blobs borrow the bytes (VAL_BORROWED); a NaN reads as NULL. Only
// u, flags, n and z are written: v must hold no resource that needs release
// (see Value::release), and the caller sets v's encoding. The caller has
// checked that the body lies inside the record.
inline uint32_t readSerialBody(const uint8_t* bytes, uint32_t type, Value* v) {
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
      if (r != r) {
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

// Builds the record of registers[0..count) into out (the MakeRecord
// instruction). With an affinity string its characters are applied to the
// registers first, one per register until the string ends. A zero-filled
// blob followed only by empty bodies keeps its zeros out of the buffer: out
// is then a VAL_ZEROTAIL blob whose zero count is the trailing total, and
// the storage layer appends those zeros when it writes the record. Returns
// 0, KORVEX_NOMEM, or KORVEX_TOOBIG when the record (trailing zeros
// included) would exceed out's length limit. out must not be one of the
// registers.
int buildRecord(Value* registers, int count, const char* affinity, int fileFormat,
                uint8_t encoding, Value* out);

}  // namespace korvex
