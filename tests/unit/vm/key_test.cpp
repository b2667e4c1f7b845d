/*
 * Checks how encoded records are ordered against unpacked keys, and how keys are decoded,
 * allocated and read from index entries. Setters fill Values; makeRecord encodes them into bytes,
 * Exact holds those bytes in a tight heap block, and TestKey places the same kind of setters in an
 * UnpackedKey. The comparison tests feed both sides to the general comparator and to the one
 * chooseComparator picks, then look at the sign only. Corruption travels through the key's
 * errorCode while the returned order is 0, so a 0 means a tie only when errorCode is 0 too. A key
 * that is reused after a fault must have errorCode cleared first.
 */
#include "vm/key.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/result_codes.h"
#include "core/collation_registry.h"
#include "core/db_alloc.h"
#include "tests/unit/vm/vm_test_support.h"
#include "vm/record.h"

using namespace korvex;
using namespace korvex::vmtest;

namespace {

using Setter = std::function<void(Value*)>;
using Bytes = std::vector<uint8_t>;

Setter intOf(int64_t i) {
  return [i](Value* v) { v->setInt64(i); };
}
Setter realOf(double r) {
  return [r](Value* v) { v->setReal(r); };
}
// The string is captured by value, so the setter can run long after the caller's argument is gone.
// The length is passed explicitly, which lets embedded zero bytes through.
Setter textOf(std::string s) {
  return [s](Value* v) { v->setText(s.data(), int64_t(s.size()), ENC_UTF8, VALUE_TRANSIENT); };
}
// Same call as textOf, but encoding 0 in place of ENC_UTF8 makes the value a blob.
Setter blobOf(std::string s) {
  return [s](Value* v) { v->setText(s.data(), int64_t(s.size()), 0, VALUE_TRANSIENT); };
}
Setter null() {
  return [](Value* v) { v->setNull(); };
}

// Runs each setter on its own Value, encodes the row with buildRecord and returns a copy of the
// bytes. The copy has to be taken before out is released, because out owns the encoded buffer.
Bytes makeRecord(const std::vector<Setter>& fields) {
  std::vector<Value> r(fields.size());
  for (size_t i = 0; i < fields.size(); i++) {
    r[i].init(nullptr);
    fields[i](&r[i]);
  }
  Value out;
  out.init(nullptr);
  EXPECT_EQ(buildRecord(r.data(), int(r.size()), nullptr, 4, ENC_UTF8, &out), KORVEX_OK);
  Bytes bytes(reinterpret_cast<uint8_t*>(out.z), reinterpret_cast<uint8_t*>(out.z) + out.n);
  out.releaseFull();
  for (Value& v : r) v.releaseFull();
  return bytes;
}

// Bytes in a heap block of exactly their size, so any overrun is caught.
struct Exact {
  std::unique_ptr<uint8_t[]> p;
  int n;
  // An empty record still gets a one-byte block, but n stays 0, so the code under test sees a
  // length of zero. The copy is skipped then because data() of an empty vector may be null.
  explicit Exact(const Bytes& b) : p(new uint8_t[b.empty() ? 1 : b.size()]), n(int(b.size())) {
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  }
};

// Reduces a comparison result to -1, 0 or 1, since comparators are only held to the sign: 7 gives
// 1 - 0 = 1 and -3 gives 0 - 1 = -1.
int sign(int x) { return (x > 0) - (x < 0); }

// Case-insensitive collation. The inputs come with lengths and need no terminator, so they are
// copied into strings first. The uint8_t cast matters because tolower is undefined for negative
// char values. "ABC" and "abc" both fold to "abc" and compare as 0.
int foldCompare(void*, int na, const void* a, int nb, const void* b) {
  std::string x(static_cast<const char*>(a), size_t(na)), y(static_cast<const char*>(b), size_t(nb));
  for (char& c : x) c = char(std::tolower(uint8_t(c)));
  for (char& c : y) c = char(std::tolower(uint8_t(c)));
  return x.compare(y);
}

// A key over columns with the given sort orders (1 = descending).
struct TestKey {
  KeyDescription* kd;
  UnpackedKey* key;
  // The heap block behind key, as reported by newUnpackedKey; this is what gets freed, not key
  // itself.
  void* allocation;
  // The column count is the larger of the two lists, so desc may describe columns the key has no
  // value for. extra is passed on as additional columns beyond those.
  TestKey(const std::vector<Setter>& fields, std::vector<uint8_t> desc = {}, int extra = 0) {
    const int columns = int(std::max(fields.size(), desc.size()));
    kd = newKeyDescription(nullptr, columns, extra);
    for (size_t i = 0; i < desc.size(); i++) kd->sortOrder[i] = desc[i];
    // No caller space is offered, so the key has to come from the heap.
    key = newUnpackedKey(kd, nullptr, 0, &allocation);
    for (size_t i = 0; i < fields.size(); i++) fields[i](&key->values[i]);
    // Comparators must look only at the slots that were filled, so the count is narrowed to the
    // given fields.
    key->fieldCount = uint16_t(fields.size());
  }
  ~TestKey() {
    // The bound is inclusive because a key has one slot more than keyColumns. Values go first,
    // then the block that holds them, and kd last because the loop still reads it.
    for (int i = 0; i <= kd->keyColumns; i++) key->values[i].releaseFull();
    dbFree(nullptr, allocation);
    releaseKeyDescription(kd);
  }
};

}  // namespace

// Each row is checked from the record's side: -1 means the record sorts before the key. For
// example, integer 2 against real 2.5 gives -1, and integer 5 against 3 would give 1 but the
// descending flag turns it into -1.
TEST(Key, CompareRecordToKeyRules) {
  // The key description stores only a pointer to this, so it has to outlive every TestKey in the
  // loop.
  CollationDef nocase{nullptr, ENC_UTF8, nullptr, foldCompare, nullptr};
  struct Case {
    std::vector<Setter> record;
    std::vector<Setter> key;
    // Empty leaves the sort orders as newKeyDescription set them, which the cases expect to be
    // ascending.
    std::vector<uint8_t> desc;
    int8_t defaultResult;
    bool collate;
    int expected;
  } cases[] = {
      {{realOf(1.0)}, {intOf(1)}, {}, 0, false, 0},
      {{intOf(1)}, {realOf(1.0)}, {}, 0, false, 0},
      {{intOf(2)}, {realOf(2.5)}, {}, 0, false, -1},
      {{intOf(3)}, {realOf(2.5)}, {}, 0, false, 1},
      {{intOf(0)}, {intOf(0)}, {}, 0, false, 0},   // type 8
      {{intOf(1)}, {intOf(2)}, {}, 0, false, -1},  // type 9
      {{intOf(-70000)}, {intOf(-69999)}, {}, 0, false, -1},
      {{intOf(INT64_MIN)}, {intOf(INT64_MAX)}, {}, 0, false, -1},
      {{textOf("a")}, {intOf(5)}, {}, 0, false, 1},
      {{textOf("a")}, {realOf(5)}, {}, 0, false, 1},
      {{null()}, {intOf(5)}, {}, 0, false, -1},
      {{null()}, {realOf(5)}, {}, 0, false, -1},
      {{null()}, {textOf("")}, {}, 0, false, -1},
      {{null()}, {null()}, {}, 0, false, 0},
      {{intOf(1)}, {null()}, {}, 0, false, 1},
      {{intOf(5)}, {textOf("5")}, {}, 0, false, -1},
      {{blobOf("a")}, {textOf("a")}, {}, 0, false, 1},
      {{textOf("abc")}, {textOf("abd")}, {}, 0, false, -1},
      {{textOf("ab")}, {textOf("abc")}, {}, 0, false, -1},
      {{textOf("abc")}, {textOf("ab")}, {}, 0, false, 1},
      {{textOf("ABC")}, {textOf("abc")}, {}, 0, false, -1},
      {{textOf("ABC")}, {textOf("abc")}, {}, 0, true, 0},
      {{textOf("x")}, {blobOf("x")}, {}, 0, false, -1},
      {{intOf(1)}, {blobOf("x")}, {}, 0, false, -1},
      {{blobOf("\x01")}, {blobOf(std::string("\x01\x00", 2))}, {}, 0, false, -1},
      {{blobOf("\x02")}, {blobOf("\x01\xFF")}, {}, 0, false, 1},
      // Descending fields invert their result.
      {{intOf(5)}, {intOf(3)}, {1}, 0, false, -1},
      {{intOf(1), textOf("x")}, {intOf(1), textOf("y")}, {}, 0, false, -1},
      {{intOf(1), textOf("x")}, {intOf(1), textOf("y")}, {0, 1}, 0, false, 1},
      // All compared fields equal: defaultResult, whichever side ran out.
      {{intOf(1), intOf(2)}, {intOf(1)}, {}, -1, false, -1},
      {{intOf(1), intOf(2)}, {intOf(1)}, {}, 1, false, 1},
      {{intOf(1)}, {intOf(1), intOf(2)}, {}, 1, false, 1},
      {{textOf("k"), intOf(7)}, {textOf("k"), intOf(7)}, {}, -1, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    const Bytes record = makeRecord(c.record);
    const Exact exact(record);
    TestKey k(c.key, c.desc);
    k.key->defaultResult = c.defaultResult;
    // Must happen before chooseComparator runs, because a collation on the first column rules out
    // the fast text comparator.
    if (c.collate) k.kd->collations[0] = &nocase;
    EXPECT_EQ(sign(compareRecordToKey(exact.n, exact.p.get(), k.key, false)), c.expected);
    // The comparator chosen for the key agrees.
    RecordComparator chosen = chooseComparator(k.key);
    EXPECT_EQ(sign(chosen(exact.n, exact.p.get(), k.key)), c.expected);
    // Without this check a wrongly reported corruption could hide behind an expected 0.
    EXPECT_EQ(k.key->errorCode, 0);
  }
}

// The choice depends on the type of the first key value, its collation and the number of columns.
// Integers, and text without a collation, get a fast comparator up to 13 columns; the other cases
// fall back to the general one.
TEST(Key, ComparatorChoice) {
  CollationDef nocase{nullptr, ENC_UTF8, nullptr, foldCompare, nullptr};
  struct Case {
    Setter first;
    int columns;
    bool collate;
    RecordComparator expected;
  } cases[] = {
      {intOf(1), 1, false, compareIntFirst},
      {intOf(1), 13, false, compareIntFirst},
      {intOf(1), 14, false, compareRecordToKey},
      {textOf("a"), 2, false, compareTextFirst},
      {textOf("a"), 2, true, compareRecordToKey},
      {realOf(1.5), 1, false, compareRecordToKey},
      {null(), 1, false, compareRecordToKey},
      {blobOf("a"), 1, false, compareRecordToKey},
  };
  for (const Case& c : cases) {
    // The remaining fields are all NULL, so only the first field and the column count differ
    // between cases.
    std::vector<Setter> fields(size_t(c.columns), null());
    fields[0] = c.first;
    TestKey k(fields);
    if (c.collate) k.kd->collations[0] = &nocase;
    EXPECT_EQ(chooseComparator(k.key), c.expected) << (&c - cases);
  }
  // The extra columns count towards the 13.
  TestKey k({intOf(1)}, {}, 13);
  // One column plus 13 extra makes 14, one over the limit. The cast selects the three-argument
  // form of compareRecordToKey, which is also called with a fourth argument elsewhere.
  EXPECT_EQ(chooseComparator(k.key), static_cast<RecordComparator>(compareRecordToKey));
}

// The fast comparators must order exactly like the general one, including
// descending first columns and ties decided by later fields.
TEST(Key, FastComparatorsAgreeWithTheGeneralOne) {
  // A fixed seed makes a failing round number reproducible.
  std::mt19937 rng(7);
  // Draws from small value sets so that ties and near-ties are frequent. Text has 0 to 3 letters
  // from a to c, which yields many equal strings and prefixes; textual forces text whatever kind
  // was drawn.
  auto randomField = [&](bool textual) -> Setter {
    const int kind = int(rng() % 6);
    if (textual || kind == 0) {
      std::string s(rng() % 4, 'a');
      for (char& ch : s) ch = char('a' + rng() % 3);
      return textOf(s);
    }
    if (kind == 1) return null();
    // Gives -1.5 to 1.5 in steps of 0.5, so some reals equal an integer: a draw of 5 becomes (5 -
    // 3) / 2 = 1.0.
    if (kind == 2) return realOf(double(int(rng() % 7) - 3) / 2);
    if (kind == 3) return blobOf(std::string(1, char(rng() % 2)));
    // Mixes small constants with values at and just past the one-byte range and much wider ones,
    // so that different stored integer widths are met.
    const int64_t picks[] = {0, 1, -1, 2, 127, 128, -129, 70000, int64_t(1) << 40, INT64_MIN};
    return intOf(picks[rng() % 10]);
  };
  for (int round = 0; round < 4000; round++) {
    const int columns = 1 + int(rng() % 3);
    std::vector<Setter> recordFields, keyFields;
    for (int i = 0; i < columns; i++) recordFields.push_back(randomField(false));
    const bool textKey = rng() % 2;
    // The first key field is text or an integer from -1 to 3, the two kinds that have a fast
    // comparator.
    keyFields.push_back(textKey ? randomField(true) : intOf(int64_t(rng() % 5) - 1));
    const int keyCount = 1 + int(rng() % 3);
    for (int i = 1; i < keyCount; i++) keyFields.push_back(randomField(false));
    std::vector<uint8_t> desc;
    // Covers the longer side, so columns present only in the record have a sort order as well.
    for (int i = 0; i < std::max(columns, keyCount); i++) desc.push_back(uint8_t(rng() % 2));
    const Exact record(makeRecord(recordFields));
    TestKey k(keyFields, desc);
    // Takes -1, 0 or 1, so a tie on all compared fields shows whether both comparators return the
    // key's default.
    k.key->defaultResult = int8_t(int(rng() % 3) - 1);
    const int general = compareRecordToKey(record.n, record.p.get(), k.key, false);
    RecordComparator chosen = chooseComparator(k.key);
    // Guards the test itself: if the general comparator were chosen, the next check would compare
    // it with itself.
    ASSERT_NE(chosen, static_cast<RecordComparator>(compareRecordToKey));
    EXPECT_EQ(sign(chosen(record.n, record.p.get(), k.key)), sign(general)) << "round " << round;
    ASSERT_EQ(k.key->errorCode, 0);
  }
}

TEST(Key, HeaderSizeBeyondSixBitsUsesTheWholeByte) {
  // 70 columns: a one-byte header size of 71, above the six low bits.
  std::vector<Setter> fields(70, null());
  fields[0] = intOf(5);
  fields[1] = intOf(9);
  const Exact record(makeRecord(fields));
  // One size byte plus 70 one-byte types is 71. Keeping only the low six bits would give 7, and
  // the first body would be looked for inside the header.
  ASSERT_EQ(record.p[0], 71);
  for (int64_t probe : {4, 5, 6}) {
    TestKey k({intOf(probe)}, {});
    // The record holds 5, so probe 4 expects 1, probe 6 expects -1, and probe 5 is a tie.
    EXPECT_EQ(sign(compareIntFirst(record.n, record.p.get(), k.key)), probe < 5 ? 1 : probe > 5 ? -1 : 0);
    EXPECT_EQ(k.key->errorCode, 0);
  }
  // 130 columns: a two-byte header size; the fast comparators defer.
  std::vector<Setter> wide(130, null());
  wide[0] = textOf("m");
  wide[1] = intOf(3);
  const Exact big(makeRecord(wide));
  // The high bit marks a varint that continues in the next byte.
  ASSERT_GE(big.p[0], 0x80);
  TestKey k({textOf("m"), intOf(4)}, {});
  k.key->fieldCount = 2;
  // The first fields tie on "m", so the negative result can only come from 3 against 4 in the
  // second field, found behind the longer header.
  EXPECT_LT(compareTextFirst(big.n, big.p.get(), k.key), 0);
  EXPECT_EQ(k.key->errorCode, 0);
}

// Runs each damaged record against four keys. Variants 0 and 1 start with an integer and a text,
// which select the fast comparators; variants 2 and 3 start with a real and a NULL, which use the
// general one.
TEST(Key, CorruptRecordsAreReportedNeverOverread) {
  struct Case {
    Bytes record;
    const char* what;
    bool firstFieldBad;  // every key meets the fault with the general comparator
  } cases[] = {
      {{0x05, 0x01}, "header larger than the record", true},
      {{0x02, 0x21, 'a'}, "text body past the end", true},
      {{0x02, 0x06, 0x01}, "8-byte integer at the last byte", true},
      {{0x02, 0x07, 0x00, 0x00}, "real past the end", true},
      {{0x02, 0x03, 0x00, 0x00}, "3-byte integer past the end", true},
      {{0x02, 0x81}, "serial type runs past the header", true},
      {{0x03, 0x01, 0x06, 0x01}, "second field past the end", false},
      {{0x84}, "header size varint past the end", true},
      {{}, "empty record", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Exact exact(c.record);
    for (int variant = 0; variant < 4; variant++) {
      std::vector<Setter> fields;
      if (variant == 0) fields = {intOf(1), intOf(2)};
      if (variant == 1) fields = {textOf("a"), intOf(2)};
      if (variant == 2) fields = {realOf(0.5)};
      if (variant == 3) fields = {null(), textOf("b")};
      TestKey k(fields);
      int result = compareRecordToKey(exact.n, exact.p.get(), k.key, false);
      // A fault in a later field may go unseen, because an earlier field can decide the order or
      // the key can end first.
      if (c.firstFieldBad) {
        EXPECT_EQ(k.key->errorCode, KORVEX_CORRUPT) << variant;
      }
      // A fast comparator may settle the order from a serial type alone
      // without touching the bad body; when it reports, it returns 0.
      if (k.key->errorCode) {
        EXPECT_EQ(k.key->errorCode, KORVEX_CORRUPT);
        EXPECT_EQ(result, 0);
      }
      // The fault from the general comparator would otherwise be taken for one raised by the
      // chosen comparator.
      k.key->errorCode = 0;
      RecordComparator chosen = chooseComparator(k.key);
      result = chosen(exact.n, exact.p.get(), k.key);
      if (k.key->errorCode) {
        EXPECT_EQ(k.key->errorCode, KORVEX_CORRUPT);
        EXPECT_EQ(result, 0);
      }
      k.key->errorCode = 0;
      // The outcome is not checked here; the call is made for its memory accesses, which must stay
      // inside the exact-size block.
      compareRecordToKey(exact.n, exact.p.get(), k.key, true);
    }
  }
  // The integer key against the truncated integer: always corruption.
  const Exact truncated(Bytes{0x02, 0x06, 0x01});
  TestKey k({intOf(1)}, {});
  EXPECT_EQ(compareIntFirst(truncated.n, truncated.p.get(), k.key), 0);
  EXPECT_EQ(k.key->errorCode, KORVEX_CORRUPT);
  k.key->errorCode = 0;
  EXPECT_EQ(compareRecordToKey(truncated.n, truncated.p.get(), k.key, false), 0);
  EXPECT_EQ(k.key->errorCode, KORVEX_CORRUPT);
}

// fieldCount works both ways: on entry it is the most fields wanted, on return the number decoded.
TEST(Key, DecodeRecordKey) {
  const Exact record(makeRecord({intOf(7), textOf("hi"), null(), realOf(0.25)}));
  // Passing four sort orders and no fields creates a four-column key with nothing filled in.
  TestKey k({}, std::vector<uint8_t>(4, 0));
  k.key->fieldCount = 2;  // at most two wanted
  ASSERT_EQ(decodeRecordKey(k.kd, record.n, record.p.get(), k.key), KORVEX_OK);
  ASSERT_EQ(k.key->fieldCount, 2);
  EXPECT_EQ(k.key->values[0].u.i, 7);
  EXPECT_EQ(bytesOf(k.key->values[1]), "hi");
  // The text points into the record instead of being copied, so the record must outlive the key's
  // use. The offset is 5 header bytes (the size and four types) plus one byte for the integer 7.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(k.key->values[1].z), record.p.get() + 6);
  k.key->fieldCount = 5;
  ASSERT_EQ(decodeRecordKey(k.kd, record.n, record.p.get(), k.key), KORVEX_OK);
  // Five were allowed but the record has four, so the count shrinks to what was found.
  EXPECT_EQ(k.key->fieldCount, 4);
  EXPECT_EQ(k.key->values[3].u.r, 0.25);

  // A body past the end stops decoding there.
  const Exact bad(Bytes{0x04, 0x01, 0x11, 0x06, 0x05, 'a', 'b'});
  k.key->fieldCount = 5;
  EXPECT_EQ(decodeRecordKey(k.kd, bad.n, bad.p.get(), k.key), KORVEX_CORRUPT);
  // The integer 5 and the text "ab" use up the record, so the third field has no bytes left and
  // only two are counted.
  EXPECT_EQ(k.key->fieldCount, 2);
}

TEST(Key, UnpackedKeyUsesCallerSpaceWhenItFits) {
  KeyDescription* kd = newKeyDescription(nullptr, 3, 1);
  alignas(8) char space[1024];
  void* allocation = &space;  // must be overwritten
  // Starting one byte into an aligned buffer forces the function to round the address up to a
  // multiple of 8 and still stay within the remaining size.
  UnpackedKey* key = newUnpackedKey(kd, space + 1, int(sizeof space) - 1, &allocation);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(allocation, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(key) & 7, 0u);
  EXPECT_GE(reinterpret_cast<char*>(key), space + 1);
  EXPECT_LE(reinterpret_cast<char*>(key) + unpackedKeySize(kd), space + sizeof space);
  EXPECT_EQ(key->fieldCount, 4);
  key = newUnpackedKey(kd, space, 16, &allocation);
  ASSERT_NE(key, nullptr);
  // Sixteen bytes are too few, so the key is on the heap and the caller must free it.
  EXPECT_EQ(allocation, key);
  dbFree(nullptr, allocation);
  EXPECT_EQ(retainKeyDescription(kd), kd);
  // Two references now exist, which is why two releases follow.
  EXPECT_EQ(kd->refCount, 2u);
  releaseKeyDescription(kd);
  releaseKeyDescription(kd);
}

// The row id is the last field of the entry, so ("abc", 1000) yields 1000. Anything but an integer
// there is corruption, as is an entry too short for its own header or row id.
TEST(Key, IndexEntryRowid) {
  struct Case {
    Bytes entry;
    int rc;
    int64_t rowid;
  } cases[] = {
      {makeRecord({textOf("abc"), intOf(1000)}), KORVEX_OK, 1000},
      {makeRecord({textOf("abc"), intOf(1)}), KORVEX_OK, 1},
      {makeRecord({intOf(5), intOf(0)}), KORVEX_OK, 0},
      {makeRecord({null(), intOf(-5)}), KORVEX_OK, -5},
      {makeRecord({null(), intOf(INT64_MIN)}), KORVEX_OK, INT64_MIN},
      {makeRecord({null(), intOf(int64_t(1) << 40)}), KORVEX_OK, int64_t(1) << 40},
      {makeRecord({intOf(1)}), KORVEX_CORRUPT, 0},                  // header below 3
      {makeRecord({null(), realOf(1.5)}), KORVEX_CORRUPT, 0},       // not an integer type
      {makeRecord({null(), textOf("x")}), KORVEX_CORRUPT, 0},
      {makeRecord({null(), null()}), KORVEX_CORRUPT, 0},
      {{0x03, 0x00, 0x06, 0x01, 0x02}, KORVEX_CORRUPT, 0},        // too short for its row id
      {{0x09, 0x00, 0x01}, KORVEX_CORRUPT, 0},                    // header past the end
      {{}, KORVEX_CORRUPT, 0},
  };
  for (const Case& c : cases) {
    // At 1000 each entry fits in the local part; at 2 the rest must be fetched from off the page.
    // The result has to be the same.
    for (uint32_t local : {uint32_t(1000), uint32_t(2)}) {
      SplitPayload source(c.entry, local);
      int64_t rowid = 12345;
      EXPECT_EQ(indexEntryRowid(nullptr, &source, &rowid), c.rc) << (&c - cases);
      if (c.rc == KORVEX_OK) {
        EXPECT_EQ(rowid, c.rowid);
      }
    }
  }
}

TEST(Key, CompareIndexEntry) {
  const Bytes entry = makeRecord({textOf("m"), intOf(4)});
  SplitPayload source(entry, 3);  // most of it off the page
  TestKey k({textOf("m"), intOf(5)});
  // A value no expected outcome matches, so a result left unwritten fails the check below.
  int result = 99;
  EXPECT_EQ(compareIndexEntry(nullptr, &source, k.key, &result), KORVEX_OK);
  EXPECT_LT(result, 0);
  // The split entry has to be gathered with a single read.
  EXPECT_EQ(source.reads, 1);
  SplitPayload empty(Bytes{}, 0);
  EXPECT_EQ(compareIndexEntry(nullptr, &empty, k.key, &result), KORVEX_CORRUPT);
  // The negative result of the previous call must be overwritten even when the entry is corrupt.
  EXPECT_EQ(result, 0);
}

TEST(Key, CorruptionIsLogged) {
  // Static storage lets the lambda below use it without a capture. It also survives a repeated run
  // of the test, hence the clear.
  static std::vector<std::pair<int, std::string>> logged;
  logged.clear();
  GlobalConfig& config = globalConfig();
  auto saved = config.logCallback;
  config.logCallback = [](void*, int code, const char* message) {
    logged.emplace_back(code, message);
  };
  const Exact truncated(Bytes{0x02, 0x06, 0x01});
  TestKey k({intOf(1)}, {});
  compareRecordToKey(truncated.n, truncated.p.get(), k.key, false);
  // Restored before the assertions, since a failing ASSERT returns from the test at once.
  config.logCallback = saved;
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, KORVEX_CORRUPT);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(logged[0].second.rfind("database corruption at line ", 0), 0u) << logged[0].second;
  EXPECT_NE(logged[0].second.find(" of ["), std::string::npos);
}
