#include "vm/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "base/varint.h"
#include "core/db_alloc.h"
#include "tests/support/fault_alloc.h"
#include "tests/unit/vm/vm_test_support.h"
#include "vm/key.h"

using namespace korvex;
using namespace korvex::vmtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Nine bytes is the longest form a 64-bit value takes, so the buffer fits any input, and the
// length returned by writeVarint cuts off the unused rest.
Bytes varintBytes(uint64_t v) {
  uint8_t buffer[9];
  const int n = writeVarint(buffer, v);
  return Bytes(buffer, buffer + n);
}

// Registers that release themselves.
struct Registers {
  std::vector<Value> r;
  // Each element needs init before a setter or buildRecord touches it. Without a connection the
  // values have no length limit from one and no mallocFailed flag to raise.
  explicit Registers(size_t n, Connection* c = nullptr) : r(n) {
    for (Value& v : r) v.init(c);
  }
  ~Registers() {
    for (Value& v : r) v.releaseFull();
  }
  Value& operator[](size_t i) { return r[i]; }
  Value* data() { return r.data(); }
  int count() const { return int(r.size()); }
};

// Copies just the n bytes in the buffer. Zeros that a record leaves unwritten are counted in
// u.zeroCount and are missing here, so this suits records without VAL_ZEROTAIL.
Bytes recordBytes(const Value& out) {
  return Bytes(reinterpret_cast<const uint8_t*>(out.z),
               reinterpret_cast<const uint8_t*>(out.z) + out.n);
}

// VALUE_TRANSIENT makes the Value take its own copy, so a temporary string may be passed. The
// result code is dropped, which suits inputs that are meant to succeed.
void setText(Value* v, const std::string& s, uint8_t enc = ENC_UTF8) {
  v->setText(s.data(), int64_t(s.size()), enc, VALUE_TRANSIENT);
}

}  // namespace

TEST(Varint, ShortestFormAtEveryLengthBoundary) {
  // 2^(7k) - 1 takes k bytes, 2^(7k) takes k + 1 (k = 1..8; beyond 2^56 - 1
  // the ninth byte carries eight bits).
  for (int k = 1; k <= 8; k++) {
    const uint64_t top = (uint64_t(1) << (7 * k)) - 1;
    // The high bit of a byte says that another one follows, so the largest k-byte value is all
    // 0xFF except for a last byte of 0x7F. For k = 2, 16383 gives FF 7F.
    Bytes expected(size_t(k), 0xFF);
    expected.back() = 0x7F;
    EXPECT_EQ(varintBytes(top), expected) << k;
    EXPECT_EQ(varintSize(top), k);
    EXPECT_EQ(varintSize(top + 1), k + 1);
    // The pattern 81 80 .. 00 ends at eight bytes. With eight bits in the ninth byte the groups
    // shift, so 2^56 starts with 80 C0 instead, which the table below spells out.
    if (k < 8) {
      Bytes next(size_t(k + 1), 0x80);
      next.front() = 0x81;
      next.back() = 0x00;
      EXPECT_EQ(varintBytes(top + 1), next) << k;
    }
  }
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {0x7F, {0x7F}},
      {0x80, {0x81, 0x00}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {(uint64_t(1) << 56) - 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {uint64_t(1) << 56, {0x80, 0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {uint64_t(int64_t(-1)), Bytes(9, 0xFF)},
      {0x8000000000000001ull, {0xC0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(varintBytes(c.value), c.bytes) << c.value;
    EXPECT_EQ(varintSize(c.value), int(c.bytes.size()));
  }
}

TEST(Varint, ReadersRoundTripAndStayInBounds) {
  std::vector<uint64_t> values = {0, 1, 0x7F, 0x80, 0x3FFF, 0x4000, 0xFFFFFFFF, 0x100000000ull,
                                  UINT64_MAX, uint64_t(1) << 63};
  // Both sides of every power of two are covered, and with them each change of length. Shift 0
  // yields 1 and 0, which repeat earlier entries without harm.
  for (int shift = 0; shift < 64; shift++) {
    values.push_back(uint64_t(1) << shift);
    values.push_back((uint64_t(1) << shift) - 1);
  }
  for (uint64_t v : values) {
    const Bytes b = varintBytes(v);
    uint64_t back = 0;
    EXPECT_EQ(readVarint(b.data(), &back), int(b.size()));
    EXPECT_EQ(back, v);
    // Bounded: exactly the bytes available, then one short of them.
    EXPECT_EQ(readVarintLimited(b.data(), b.data() + b.size(), &back), int(b.size()));
    EXPECT_EQ(back, v);
    // A varint cut off before its last byte reports length 0. For a one-byte value such as 0 the
    // range is empty, so this also covers having no input at all.
    EXPECT_EQ(readVarintLimited(b.data(), b.data() + b.size() - 1, &back), 0) << v;
    uint32_t narrow = 0;
    Bytes padded = b;
    // readVarint32 gets no end pointer, so it is handed nine readable bytes whatever the encoded
    // length. The extra zeros must not change the length it returns.
    padded.resize(9, 0);
    EXPECT_EQ(readVarint32(padded.data(), &narrow), int(b.size()));
    // A value too wide for 32 bits saturates, yet the full length is still consumed: 0x100000000
    // takes five bytes and reads as 0xFFFFFFFF. A reader can therefore step to the next varint.
    EXPECT_EQ(narrow, v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v)) << v;
    EXPECT_EQ(readVarint32Limited(b.data(), b.data() + b.size(), &narrow), int(b.size()));
    uint8_t out[9];
    if (v <= 0xFFFFFFFF) {
      EXPECT_EQ(writeVarint32(out, uint32_t(v)), int(b.size()));
      EXPECT_EQ(Bytes(out, out + b.size()), b);
    }
  }
}

// Integers take the narrowest type that holds them, so the rows sit on both sides of each limit:
// 127 is type 1 and 128 is type 2. From file format 4 on, 0 and 1 have types of their own (8 and
// 9). Text of n bytes is 2n + 13 and a blob 2n + 12, so "ab" gives 17 and three zero bytes give
// 18.
TEST(Record, SerialTypes) {
  struct Case {
    std::function<void(Value*)> set;
    int fileFormat;
    uint32_t type;
  } cases[] = {
      {[](Value* v) { v->setNull(); }, 4, 0},
      {[](Value* v) { v->setInt64(0); }, 4, 8},
      {[](Value* v) { v->setInt64(1); }, 4, 9},
      {[](Value* v) { v->setInt64(0); }, 1, 1},
      {[](Value* v) { v->setInt64(1); }, 3, 1},
      {[](Value* v) { v->setInt64(-1); }, 4, 1},
      {[](Value* v) { v->setInt64(127); }, 4, 1},
      {[](Value* v) { v->setInt64(-128); }, 4, 1},
      {[](Value* v) { v->setInt64(128); }, 4, 2},
      {[](Value* v) { v->setInt64(-129); }, 4, 2},
      {[](Value* v) { v->setInt64(32767); }, 4, 2},
      {[](Value* v) { v->setInt64(32768); }, 4, 3},
      {[](Value* v) { v->setInt64(-8388608); }, 4, 3},
      {[](Value* v) { v->setInt64(8388608); }, 4, 4},
      {[](Value* v) { v->setInt64(2147483647); }, 4, 4},
      {[](Value* v) { v->setInt64(2147483648); }, 4, 5},
      {[](Value* v) { v->setInt64((int64_t(1) << 47) - 1); }, 4, 5},
      {[](Value* v) { v->setInt64(-(int64_t(1) << 47)); }, 4, 5},
      {[](Value* v) { v->setInt64(int64_t(1) << 47); }, 4, 6},
      {[](Value* v) { v->setInt64(INT64_MIN); }, 4, 6},
      {[](Value* v) { v->setReal(1.0); }, 4, 7},
      {[](Value* v) { setText(v, "ab"); }, 4, 17},
      {[](Value* v) { setText(v, ""); }, 4, 13},
      {[](Value* v) { v->setText("\0", 1, 0, VALUE_TRANSIENT); }, 4, 14},
      {[](Value* v) { v->setText("", 0, 0, VALUE_TRANSIENT); }, 4, 12},
      {[](Value* v) { v->setZeroBlob(3); }, 4, 18},
      // A dual value stores its number.
      {[](Value* v) {
         setText(v, "3.0");
         v->coerceToAffinity('C', ENC_UTF8);
       },
       4, 1},
  };
  for (const Case& c : cases) {
    ScopedValue v;
    c.set(&*v);
    EXPECT_EQ(serialTypeOf(&*v, c.fileFormat), c.type) << (&c - cases);
    // From type 12 on the size follows from the type, and the integer division serves text and
    // blobs alike: (17 - 12) / 2 is 2 and (18 - 12) / 2 is 3. Smaller types are looked up in
    // kSerialBodySize.
    EXPECT_EQ(serialBodySize(c.type),
              c.type >= 12 ? (c.type - 12) / 2 : uint32_t(kSerialBodySize[c.type]));
  }
}

TEST(Record, ExactBytes) {
  Registers r(10);
  r[0].setNull();
  r[1].setInt64(0);
  r[2].setInt64(1);
  r[3].setInt64(-1);
  r[4].setInt64(128);
  r[5].setReal(1.5);
  setText(&r[6], "ab");
  r[7].setText("\0", 1, 0, VALUE_TRANSIENT);
  r[8].setInt64(-(int64_t(1) << 40));
  r[9].setInt64(-8388608);
  ScopedValue out;
  ASSERT_EQ(buildRecord(r.data(), r.count(), nullptr, 4, ENC_UTF8, &*out), KORVEX_OK);
  // The first byte, 0x0B, is the header length: itself plus ten one-byte types. NULL, 0 and 1 add
  // nothing to the body, which therefore starts with FF for -1, then 00 80 for 128. Numbers are
  // stored with the high byte first.
  const Bytes format4 = {0x0B, 0x00, 0x08, 0x09, 0x01, 0x02, 0x07, 0x11, 0x0E, 0x05, 0x03,
                         0xFF, 0x00, 0x80, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 'a', 'b', 0x00,
                         0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00};
  EXPECT_EQ(recordBytes(*out), format4);
  EXPECT_EQ(out->flags, VAL_BLOB);

  // Builds into the same output again, so the earlier record has to be replaced completely. Format
  // 1 has no bodiless types for 0 and 1: both become type 1, and the body grows by the two bytes
  // 00 01.
  ASSERT_EQ(buildRecord(r.data(), r.count(), nullptr, 1, ENC_UTF8, &*out), KORVEX_OK);
  const Bytes format1 = {0x0B, 0x00, 0x01, 0x01, 0x01, 0x02, 0x07, 0x11, 0x0E, 0x05, 0x03,
                         0x00, 0x01, 0xFF, 0x00, 0x80, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 'a', 'b',
                         0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00};
  EXPECT_EQ(recordBytes(*out), format1);
}

TEST(Record, EverySerialTypeRoundTrips) {
  std::vector<std::function<void(Value*)>> setters = {
      [](Value* v) { v->setNull(); },
      [](Value* v) { v->setInt64(0); },
      [](Value* v) { v->setInt64(1); },
      [](Value* v) { v->setInt64(-2); },
      [](Value* v) { v->setInt64(-32768); },
      [](Value* v) { v->setInt64(8388607); },
      [](Value* v) { v->setInt64(-2147483648LL); },
      [](Value* v) { v->setInt64(0x7FFFFFFFFFFFLL); },
      [](Value* v) { v->setInt64(-0x800000000000LL); },
      [](Value* v) { v->setInt64(INT64_MAX); },
      [](Value* v) { v->setInt64(INT64_MIN); },
      [](Value* v) { v->setReal(-0.0); },
      [](Value* v) { v->setReal(1e-300); },
      [](Value* v) { v->setReal(-INFINITY); },
      [](Value* v) { setText(v, ""); },
      [](Value* v) { setText(v, "text \xC3\xA9"); },
      [](Value* v) { setText(v, std::string(300, 'x')); },
      [](Value* v) { v->setText("", 0, 0, VALUE_TRANSIENT); },
      [](Value* v) { v->setText("\x00\xFF\x80", 3, 0, VALUE_TRANSIENT); },
  };
  const int n = int(setters.size());
  // The braces matter: with parentheses this line would declare a function named r that takes a
  // size_t.
  Registers r{size_t(n)};
  for (int i = 0; i < n; i++) setters[size_t(i)](&r[size_t(i)]);
  for (int format : {1, 4}) {
    ScopedValue out;
    ASSERT_EQ(buildRecord(r.data(), n, nullptr, format, ENC_UTF8, &*out), KORVEX_OK);
    KeyDescription* kd = newKeyDescription(nullptr, n, 0);
    void* allocation;
    // The pointer to free comes back in allocation. It is what dbFree gets below, not key.
    UnpackedKey* key = newUnpackedKey(kd, nullptr, 0, &allocation);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(decodeRecordKey(kd, out->n, out->z, key), KORVEX_OK);
    ASSERT_EQ(key->fieldCount, n);
    for (int i = 0; i < n; i++) {
      const Value& a = r[size_t(i)];
      const Value& b = key->values[i];
      EXPECT_EQ(b.datatypeOf(), a.datatypeOf()) << i;
      EXPECT_EQ(compareValues(&a, &b, nullptr), 0) << i;
      // -0.0 and 0.0 compare equal, so a lost sign would slip through the comparison above without
      // this check.
      if (a.flags & VAL_REAL) {
        EXPECT_EQ(std::signbit(a.u.r), std::signbit(b.u.r));
      }
    }
    // The whole record compares equal to its own values.
    key->fieldCount = uint16_t(n);
    EXPECT_EQ(compareRecordToKey(out->n, out->z, key, false), 0);
    dbFree(nullptr, allocation);
    releaseKeyDescription(kd);
  }
}

// The length of the header includes its own varint, which can push it over a boundary. With 127
// columns, 127 types plus one byte make 128, which needs two bytes, so the header becomes 129 and
// a length of 128 does not occur. In the same way 16382 columns go from 16384 to 16385.
TEST(Record, HeaderSizeCountsItself) {
  struct Case {
    int columns;
    uint32_t headerSize;
    int sizeBytes;
  } cases[] = {{1, 2, 1},     {126, 127, 1},     {127, 129, 2},
               {128, 130, 2}, {16381, 16383, 2}, {16382, 16385, 3}};
  for (const Case& c : cases) {
    // The registers are left as init made them, which is NULL, so each column costs exactly one
    // header byte.
    Registers r(size_t(c.columns));
    ScopedValue out;
    ASSERT_EQ(buildRecord(r.data(), c.columns, nullptr, 4, ENC_UTF8, &*out), KORVEX_OK);
    const auto* bytes = reinterpret_cast<const uint8_t*>(out->z);
    uint64_t headerSize = 0;
    EXPECT_EQ(readVarint(bytes, &headerSize), c.sizeBytes) << c.columns;
    EXPECT_EQ(headerSize, c.headerSize) << c.columns;
    EXPECT_EQ(uint32_t(out->n), c.headerSize);  // NULLs have no body

    KeyDescription* kd = newKeyDescription(nullptr, c.columns, 0);
    void* allocation;
    UnpackedKey* key = newUnpackedKey(kd, nullptr, 0, &allocation);
    ASSERT_EQ(decodeRecordKey(kd, out->n, out->z, key), KORVEX_OK);
    EXPECT_EQ(key->fieldCount, c.columns);
    dbFree(nullptr, allocation);
    releaseKeyDescription(kd);
  }
}

TEST(Record, ZeroFilledBlobs) {
  // ASSERT macros return from the lambda alone, so it has to return void, and a failed decode
  // shows up at the caller as missing fields.
  auto decode = [](const Value& record, int columns, std::vector<std::string>* out) {
    // What the storage layer would store: the buffer plus the trailing zeros.
    std::string stored(record.z, size_t(record.n));
    // The header announces the full blob length, so the decoder needs these zeros to be present.
    if (record.flags & VAL_ZEROTAIL) stored.append(size_t(record.u.zeroCount), '\0');
    KeyDescription* kd = newKeyDescription(nullptr, columns, 0);
    void* allocation;
    UnpackedKey* key = newUnpackedKey(kd, nullptr, 0, &allocation);
    ASSERT_EQ(decodeRecordKey(kd, int(stored.size()), stored.data(), key), KORVEX_OK);
    ASSERT_EQ(key->fieldCount, columns);
    for (int i = 0; i < columns; i++) {
      const Value& v = key->values[i];
      out->push_back(v.isNull() ? "NULL" : (v.flags & VAL_INT) ? std::to_string(v.u.i)
                                                               : bytesOf(v));
    }
    dbFree(nullptr, allocation);
    releaseKeyDescription(kd);
  };
  {
    // Last column: the zeros stay out of the buffer.
    Registers r(2);
    r[0].setInt64(5);
    r[1].setZeroBlob(1000);
    ScopedValue out;
    ASSERT_EQ(buildRecord(r.data(), 2, nullptr, 4, ENC_UTF8, &*out), KORVEX_OK);
    EXPECT_EQ(out->flags, VAL_BLOB | VAL_ZEROTAIL);
    EXPECT_EQ(out->u.zeroCount, 1000);
    // One byte for the header size, one for the type of 5, the type 2 * 1000 + 12 = 2012 as a
    // two-byte varint, and one body byte for 5. That makes five bytes, with the thousand zeros
    // only counted.
    EXPECT_EQ(out->n, 1 + 1 + varintSize(2012) + 1);
    std::vector<std::string> fields;
    decode(*out, 2, &fields);
    EXPECT_EQ(fields, (std::vector<std::string>{"5", std::string(1000, '\0')}));
  }
  {
    // Followed only by empty bodies: still unwritten, zeros added up.
    Registers r(4);
    r[0].setZeroBlob(4);
    r[1].setNull();
    r[2].setText("ab", 2, 0, VALUE_TRANSIENT);
    // Builds a blob with real bytes and a zero tail by hand: two stored bytes and three counted
    // ones, so its serial type must reflect a length of 5.
    r[2].flags |= VAL_ZEROTAIL;
    r[2].u.zeroCount = 3;
    r[3].setZeroBlob(6);
    ScopedValue out;
    ASSERT_EQ(buildRecord(r.data(), 4, nullptr, 4, ENC_UTF8, &*out), KORVEX_OK);
    EXPECT_EQ(out->u.zeroCount, 9);  // 3 after "ab" and the last 6
    std::vector<std::string> fields;
    decode(*out, 4, &fields);
    EXPECT_EQ(fields, (std::vector<std::string>{std::string(4, '\0'), "NULL",
                                                std::string("ab\0\0\0", 5), std::string(6, '\0')}));
    EXPECT_EQ(r[0].flags & VAL_ZEROTAIL, 0);  // materialised: "ab" follows it
  }
  {
    // Before a non-empty column: materialised.
    Registers r(2);
    r[0].setZeroBlob(10);
    r[1].setInt64(7);
    ScopedValue out;
    ASSERT_EQ(buildRecord(r.data(), 2, nullptr, 4, ENC_UTF8, &*out), KORVEX_OK);
    EXPECT_EQ(out->flags, VAL_BLOB);
    std::vector<std::string> fields;
    decode(*out, 2, &fields);
    EXPECT_EQ(fields, (std::vector<std::string>{std::string(10, '\0'), "7"}));
  }
}

TEST(Record, AffinityIsAppliedFirst) {
  Registers r(4);
  setText(&r[0], "3.0");
  r[1].setInt64(5);
  setText(&r[2], "12");
  setText(&r[3], "12");
  ScopedValue out;
  // The affinity string may be shorter than the register list. Its terminator ends the
  // conversions, so the fourth register is taken as it stands.
  ASSERT_EQ(buildRecord(r.data(), 4, "CBA", 4, ENC_UTF8, &*out), KORVEX_OK);
  // 3 as an integer, 5 as the text '5', '12' kept as text twice (no affinity
  // for the last column).
  const Bytes expected = {0x05, 0x01, 0x0F, 0x11, 0x11, 0x03, '5', '1', '2', '1', '2'};
  EXPECT_EQ(recordBytes(*out), expected);
}

// The limit of 50 applies to the whole record, not to the text. 49 bytes of text have type 111,
// still one byte, so the record comes to 51 and is refused.
TEST(Record, LengthLimit) {
  FakeConnection conn(50);
  struct Case {
    std::function<void(Registers&)> set;
    int rc;
  } cases[] = {
      // 2 header bytes + 48 body bytes: exactly the limit.
      {[](Registers& r) { setText(&r[0], std::string(48, 'x')); }, KORVEX_OK},
      {[](Registers& r) { setText(&r[0], std::string(49, 'x')); }, KORVEX_TOOBIG},
      {[](Registers& r) { setText(&r[0], std::string(60, 'x')); }, KORVEX_TOOBIG},
      // Trailing zeros count: the stored record would exceed the limit.
      {[](Registers& r) { r[0].setZeroBlob(100); }, KORVEX_TOOBIG},
      {[](Registers& r) { r[0].setZeroBlob(47); }, KORVEX_OK},
  };
  for (const Case& c : cases) {
    Registers r(1);
    c.set(r);
    // The registers have no connection, so the limit reaches buildRecord through the output value.
    ScopedValue out(conn.get());
    EXPECT_EQ(buildRecord(r.data(), 1, nullptr, 4, ENC_UTF8, &*out), c.rc) << (&c - cases);
  }
}

// Lets the first allocation fail, then the second, and so on until a run finishes without reaching
// the fault. The inputs give buildRecord several kinds of work that may need memory: two numbers
// turned into text, a zero blob that has to be written out because "tail" follows it, and the
// record itself.
TEST(Record, AllocationFailures) {
  const int64_t baseline = memoryUsed();
  for (int n = 1;; n++) {
    FakeConnection conn;
    Registers r(4, conn.get());
    r[0].setInt64(42);
    r[1].setReal(0.5);
    r[2].setZeroBlob(20);
    setText(&r[3], "tail");
    ScopedValue out(conn.get());
    // Armed after the registers are filled, so their own allocations neither count towards n nor
    // fail.
    korvex::testing::armAllocationFault(n, false);
    const int rc = buildRecord(r.data(), 4, "BB", 4, ENC_UTF8, &*out);
    const bool hit = korvex::testing::allocationFaultsHit() > 0;
    korvex::testing::disarmAllocationFault();
    if (!hit) {
      EXPECT_EQ(rc, KORVEX_OK);
      break;
    }
    EXPECT_EQ(rc, KORVEX_NOMEM) << n;
    EXPECT_TRUE(conn.c.mallocFailed);
  }
  // Compared after every round has left its scope, so a leak on any of the failure paths shows up
  // here.
  EXPECT_EQ(memoryUsed(), baseline);
}
