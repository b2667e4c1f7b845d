/*
 * Checks how readColumn decodes a single column of a stored record through a ColumnCache that
 * remembers the part of the header already parsed. Most tests encode a record with makeRecord, put
 * it behind a payload source, describe the row with a RowSource and read columns into a
 * ScopedValue. A row stamp passed to each read ties the cached header to one cursor position, so
 * reads with the same stamp share parsing work. SplitPayload keeps only a leading part of the
 * record on the page and counts the reads needed for the rest, which lets tests pin the I/O as
 * well as the values.
 */
#include "vm/column_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "base/varint.h"
#include "tests/support/fault_alloc.h"
#include "tests/unit/vm/vm_test_support.h"
#include "vm/record.h"

using namespace korvex;
using namespace korvex::vmtest;

namespace {

using Bytes = std::vector<uint8_t>;
using Setter = std::function<void(Value*)>;

Setter intOf(int64_t i) {
  return [i](Value* v) { v->setInt64(i); };
}
Setter textOf(std::string s) {
  return [s](Value* v) { v->setText(s.data(), int64_t(s.size()), ENC_UTF8, VALUE_TRANSIENT); };
}
// Encoding 0 is what turns the bytes into a blob: the value goes through the same setText call as
// textOf, yet reads back as VAL_BLOB.
Setter blobOf(std::string s) {
  return [s](Value* v) { v->setText(s.data(), int64_t(s.size()), 0, VALUE_TRANSIENT); };
}
Setter null() {
  return [](Value* v) { v->setNull(); };
}

// The record as the storage layer keeps it (trailing zeros appended).
Bytes makeRecord(const std::vector<Setter>& fields) {
  std::vector<Value> r(fields.size());
  for (size_t i = 0; i < fields.size(); i++) {
    r[i].init(nullptr);
    fields[i](&r[i]);
  }
  Value out;
  out.init(nullptr);
  EXPECT_EQ(buildRecord(r.data(), int(r.size()), nullptr, 4, ENC_UTF8, &out), KORVEX_OK);
  // The bytes are copied out of the value before releaseFull below, because out.z belongs to it.
  Bytes bytes(reinterpret_cast<uint8_t*>(out.z), reinterpret_cast<uint8_t*>(out.z) + out.n);
  // buildRecord may leave trailing zeros unwritten: out.n then covers only the written bytes and
  // u.zeroCount holds the number still missing. Without the resize the payload would be shorter
  // than its header claims.
  if (out.flags & VAL_ZEROTAIL) bytes.resize(bytes.size() + size_t(out.u.zeroCount), 0);
  out.releaseFull();
  for (Value& v : r) v.releaseFull();
  return bytes;
}

// A cursor's cache with its storage.
struct Cache {
  // Words of 64 bits give the cache's arrays 8-byte alignment, and the size is rounded up, so 17
  // bytes take (17 + 7) / 8 = 3 words. Declared before the cache and released after the destructor
  // body, the buffer is still alive when columnCacheRelease runs.
  std::vector<uint64_t> storage;
  ColumnCache cache;
  explicit Cache(int columns, Connection* c = nullptr)
      : storage(size_t(columnCacheStorageSize(columns) + 7) / 8) {
    columnCacheInit(&cache, c, columns, storage.data());
  }
  ~Cache() { columnCacheRelease(&cache); }
  ColumnCache* operator->() { return &cache; }
  ColumnCache* get() { return &cache; }
};

// An ordinary table row: the payload comes from the source, the null-row flag (third field) is off
// and there is no register holding a pseudo row.
RowSource treeRow(PayloadSource* p) { return RowSource{p, false, false, nullptr}; }

}  // namespace

TEST(ColumnCache, ParsesTheHeaderLazilyAndOncePerRow) {
  const Bytes record = makeRecord({intOf(300), textOf("hello"), null(), blobOf("\x01\x02"),
                                   intOf(-1)});
  SplitPayload source(record, uint32_t(record.size()));
  Cache cache(5);
  ScopedValue out;
  const RowSource row = treeRow(&source);

  // Asking for column 1 parses the header entries of columns 0 and 1 and stops there, hence a
  // parsedCount of 2.
  ASSERT_EQ(readColumn(cache.get(), row, 1, 1, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(bytesOf(*out), "hello");
  EXPECT_EQ(out->flags, VAL_TEXT | VAL_TERMINATED);
  EXPECT_EQ(out->z, out->ownBuffer);  // copied: outlives the cursor position
  EXPECT_EQ(out->z[5], 0);
  EXPECT_EQ(cache->parsedCount, 2);
  const uint32_t parsedTo = cache->headerOffset;

  // Column 0 lies within the parsed part, so neither parsedCount nor headerOffset may move.
  ASSERT_EQ(readColumn(cache.get(), row, 1, 0, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(out->flags, VAL_INT);
  EXPECT_EQ(out->u.i, 300);
  EXPECT_EQ(cache->parsedCount, 2);
  EXPECT_EQ(cache->headerOffset, parsedTo);

  ASSERT_EQ(readColumn(cache.get(), row, 1, 4, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(out->u.i, -1);
  EXPECT_EQ(cache->parsedCount, 5);
  // With all five entries parsed, the header position has reached the start of the first body,
  // which is where the header ends.
  EXPECT_EQ(cache->headerOffset, cache->offsets[0]);
  ASSERT_EQ(readColumn(cache.get(), row, 1, 3, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(out->flags, VAL_BLOB | VAL_TERMINATED);
  EXPECT_EQ(bytesOf(*out), "\x01\x02");
  ASSERT_EQ(readColumn(cache.get(), row, 1, 2, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_TRUE(out->isNull());
  EXPECT_EQ(source.reads, 0);  // all on the page
  // The cache was set up for five columns, 0 to 4. Index 5 is a caller error and gives
  // KORVEX_INTERNAL, unlike a column that is merely absent from a short record.
  EXPECT_EQ(readColumn(cache.get(), row, 1, 5, 0, nullptr, ENC_UTF8, &*out), KORVEX_INTERNAL);
}

TEST(ColumnCache, StampDecidesWhenTheRowIsReRead) {
  const Bytes first = makeRecord({textOf("one")});
  const Bytes second = makeRecord({textOf("two"), intOf(2)});
  MemoryPayload source(first.data(), uint32_t(first.size()));
  Cache cache(2);
  ScopedValue out;
  const RowSource row = treeRow(&source);
  ASSERT_EQ(readColumn(cache.get(), row, 1, 0, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(bytesOf(*out), "one");
  // The cursor moved: the cache must be invalidated or the counter advanced.
  source.reset(second.data(), uint32_t(second.size()));
  // The stamp goes from 1 to 3, which alone makes the cache drop the header of the first record
  // and parse the new one.
  ASSERT_EQ(readColumn(cache.get(), row, 3, 1, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(out->u.i, 2);
  source.reset(first.data(), uint32_t(first.size()));
  // The stamp stays at 3 while the payload changes back, so only the explicit invalidation tells
  // the cache that its parsed header is stale.
  columnCacheInvalidate(cache.get());
  ASSERT_EQ(readColumn(cache.get(), row, 3, 0, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(bytesOf(*out), "one");
}

TEST(ColumnCache, MissingColumnsReadTheirDefault) {
  // The record has columns 0 to 2 but the cache is sized for six, as for a row written before
  // columns were added to its table.
  const Bytes record = makeRecord({intOf(1), intOf(2), intOf(3)});
  MemoryPayload source(record.data(), uint32_t(record.size()));
  Cache cache(6);
  ScopedValue out, fallback;
  fallback->setInt64(7);
  static const char kText[] = "dflt";
  ScopedValue textDefault;
  textDefault->setText(kText, 4, ENC_UTF8, VALUE_STATIC);
  const RowSource row = treeRow(&source);
  ASSERT_EQ(readColumn(cache.get(), row, 1, 5, 0, &*fallback, ENC_UTF8, &*out), KORVEX_OK);
  // Only the type bits are compared, so the test leaves open which other flags an integer default
  // carries over.
  EXPECT_EQ(out->flags & VAL_TYPE_MASK, VAL_INT);
  EXPECT_EQ(out->u.i, 7);
  ASSERT_EQ(readColumn(cache.get(), row, 1, 4, 0, &*textDefault, ENC_UTF8, &*out), KORVEX_OK);
  // Pointer equality shows that a static default is lent to the result and not copied, and
  // VAL_STATIC must survive so that nobody tries to free it.
  EXPECT_EQ(out->z, kText);
  EXPECT_TRUE(out->flags & VAL_STATIC);
  ASSERT_EQ(readColumn(cache.get(), row, 1, 3, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_TRUE(out->isNull());
  // Column 2 is present in the record, so its stored 3 wins over the supplied default of 7.
  ASSERT_EQ(readColumn(cache.get(), row, 1, 2, 0, &*fallback, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(out->u.i, 3);
}

TEST(ColumnCache, NullRowsAndPseudoRows) {
  const Bytes record = makeRecord({textOf("pseudo"), intOf(9)});
  MemoryPayload source(record.data(), uint32_t(record.size()));
  Cache cache(2);
  ScopedValue out;
  // A non-null starting value makes sure the NULL seen below was written by the read.
  out->setInt64(1);
  RowSource row{&source, false, true, nullptr};
  ASSERT_EQ(readColumn(cache.get(), row, 1, 0, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_TRUE(out->isNull());

  ScopedValue reg;
  reg->setText(record.data(), int64_t(record.size()), 0, VALUE_TRANSIENT);
  // The null-row flag is set here too, but a register is supplied, so the record is decoded from
  // that register instead of yielding NULL.
  RowSource pseudo{nullptr, false, true, &*reg};
  ASSERT_EQ(readColumn(cache.get(), pseudo, 1, 1, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(out->u.i, 9);
  // The encoding argument only labels the text: the six bytes come back unconverted although they
  // were written as UTF-8.
  ASSERT_EQ(readColumn(cache.get(), pseudo, 1, 0, 0, nullptr, ENC_UTF16LE, &*out), KORVEX_OK);
  EXPECT_EQ(bytesOf(*out), "pseudo");
  EXPECT_EQ(out->enc, ENC_UTF16LE);  // labelled with the database encoding

  // A pseudo row with unwritten trailing zeros reads them back.
  ScopedValue regZeros;
  {
    std::vector<Value> r(2);
    r[0].init(nullptr);
    r[1].init(nullptr);
    r[0].setInt64(4);
    r[1].setZeroBlob(8);
    ASSERT_EQ(buildRecord(r.data(), 2, nullptr, 4, ENC_UTF8, &*regZeros), KORVEX_OK);
    // Guards the test's premise: if buildRecord had written the eight zeros out, the read below
    // would not touch the zero tail.
    ASSERT_TRUE(regZeros->flags & VAL_ZEROTAIL);
  }
  RowSource zeros{nullptr, false, true, &*regZeros};
  // A fresh cache is needed because the first one already holds a parsed header under stamp 1,
  // which this row uses as well.
  Cache other(2);
  ASSERT_EQ(readColumn(other.get(), zeros, 1, 1, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(bytesOf(*out), std::string(8, '\0'));
}

TEST(ColumnCache, OverflowBodiesAndTypeOrLengthOnlyReads) {
  const std::string big(1000, 'b');
  const Bytes record = makeRecord({intOf(5), blobOf(big), textOf(std::string(500, 't')),
                                   intOf(INT64_MAX)});
  // The bodies of 1000 and 500 bytes place column 3 more than 1500 bytes into the record, far
  // beyond the 20 bytes on the page.
  SplitPayload source(record, 20);  // header and the first body on the page
  Cache cache(4);
  ScopedValue out;
  const RowSource row = treeRow(&source);

  struct Case {
    int column;
    uint8_t flags;
    int reads;      // payload reads this one needs
    uint16_t type;  // type bits of the result
    int n;
  } cases[] = {
      {0, 0, 0, VAL_INT, 0},
      {1, COLUMN_LENGTH_ONLY, 0, VAL_BLOB, 1000},
      {1, COLUMN_TYPE_ONLY, 0, VAL_BLOB, 1000},
      {2, COLUMN_TYPE_ONLY, 0, VAL_TEXT, 500},
      {3, COLUMN_TYPE_ONLY, 0, VAL_INT, 0},
      // length() of text counts characters, so the bytes are needed.
      {2, COLUMN_LENGTH_ONLY, 1, VAL_TEXT, 500},
      {1, 0, 1, VAL_BLOB, 1000},
      {3, 0, 1, VAL_INT, 0},
  };
  // All cases share one cache and one stamp. Reads are counted as a difference per case, so each
  // row of the table states its own cost.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    const int before = source.reads;
    ASSERT_EQ(readColumn(cache.get(), row, 1, c.column, c.flags, nullptr, ENC_UTF8, &*out),
              KORVEX_OK);
    EXPECT_EQ(source.reads - before, c.reads);
    EXPECT_EQ(out->flags & VAL_TYPE_MASK, c.type);
    if (c.type != VAL_INT) {
      EXPECT_EQ(out->n, c.n);
    }
    // Contents are compared only where the body was really loaded; type-only and length-only
    // results promise the type and n, not the bytes.
    if (c.reads && c.column == 1) {
      EXPECT_EQ(bytesOf(*out), big);
      EXPECT_TRUE(out->flags & VAL_TERMINATED);
    }
    if (c.reads && c.column == 3) {
      EXPECT_EQ(out->u.i, INT64_MAX);
    }
  }
}

TEST(ColumnCache, HeaderOffThePageIsLoadedOnceInOnePiece) {
  std::vector<Setter> fields;
  // The values cycle through 0, 1 and NULL, which are fully described by their header entry and
  // take no body bytes. Any payload read in the loop can therefore only be for the header.
  for (int i = 0; i < 300; i++) fields.push_back(i % 3 == 2 ? null() : intOf(i % 3));
  fields.push_back(textOf("last"));
  const Bytes record = makeRecord(fields);
  // Every column takes at least one header byte, so the header of 301 columns cannot fit in the 50
  // bytes on the page.
  SplitPayload source(record, 50);
  Cache cache(301);
  ScopedValue out;
  const RowSource row = treeRow(&source);
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(readColumn(cache.get(), row, 1, i, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
    if (i % 3 == 2) {
      EXPECT_TRUE(out->isNull());
    } else {
      EXPECT_EQ(out->u.i, i % 3);
    }
  }
  EXPECT_EQ(source.reads, 1);  // the header, once; these bodies are empty
  ASSERT_EQ(readColumn(cache.get(), row, 1, 300, 0, nullptr, ENC_UTF8, &*out), KORVEX_OK);
  EXPECT_EQ(bytesOf(*out), "last");
  EXPECT_EQ(source.reads, 2);
}

TEST(ColumnCache, CorruptRowsAreReported) {
  Bytes huge(100000, 0);
  {
    uint8_t v[9];
    // 98308 is below the payload size of 100000, so this row cannot be rejected for a header
    // larger than its payload and has to fail on the header limit itself.
    const int n = writeVarint(v, 98308);
    std::copy(v, v + n, huge.begin());
  }
  Bytes longer = makeRecord({intOf(300)});
  longer.push_back(0);  // a body byte no column accounts for
  // In {0x03, 0x01, 0x81, 0x05} the header covers bytes 0 to 2; the second type starts at byte 2
  // with its continuation bit set and would need byte 3. In {0x84} the same bit asks for a byte
  // that does not exist. The two controls show that tiny records are not refused as such.
  struct Case {
    Bytes payload;
    int column;
    int rc;
    const char* what;
  } cases[] = {
      {{0x05, 0x01}, 0, KORVEX_CORRUPT, "header larger than the payload"},
      {huge, 0, KORVEX_CORRUPT, "header above the largest possible"},
      {longer, 0, KORVEX_CORRUPT, "offsets do not add up to the payload"},
      {{0x02, 0x06, 0x01}, 0, KORVEX_CORRUPT, "body past the payload"},
      {{0x03, 0x01, 0x81, 0x05}, 1, KORVEX_CORRUPT, "serial type runs past the header"},
      {{0x84}, 0, KORVEX_CORRUPT, "header size runs past the payload"},
      {{}, 0, KORVEX_CORRUPT, "empty payload"},
      {{0x02, 0x00}, 0, KORVEX_OK, "control: one NULL column"},
      {{0x02, 0x00}, 1, KORVEX_OK, "control: a column the record lacks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The page share exceeds every payload here, so no case depends on overflow reads.
    SplitPayload source(c.payload, 1000000);
    Cache cache(2);
    ScopedValue out;
    EXPECT_EQ(readColumn(cache.get(), treeRow(&source), 1, c.column, 0, nullptr, ENC_UTF8, &*out),
              c.rc);
  }
}

TEST(ColumnCache, PayloadAboveTheLengthLimit) {
  // The length limit of 100 belongs to the connection, so the cache has to be built with it for
  // the 200-byte text to be refused.
  FakeConnection conn(100);
  const Bytes record = makeRecord({textOf(std::string(200, 'x'))});
  MemoryPayload source(record.data(), uint32_t(record.size()));
  Cache cache(1, conn.get());
  ScopedValue out(conn.get());
  EXPECT_EQ(readColumn(cache.get(), treeRow(&source), 1, 0, 0, nullptr, ENC_UTF8, &*out),
            KORVEX_TOOBIG);
}

TEST(ColumnCache, AllocationFailures) {
  // A header off the page and a body on overflow pages: both need memory.
  std::vector<Setter> fields(200, null());
  fields[150] = textOf(std::string(300, 'z'));
  const Bytes record = makeRecord(fields);
  const int64_t baseline = memoryUsed();
  int n = 1;
  // Pass n makes the n-th allocation fail, until a pass finishes without reaching its fault. Each
  // pass has its own connection because mallocFailed stays set after a failure.
  for (;; n++) {
    FakeConnection conn;
    SplitPayload source(record, 40);
    int rc;
    {
      Cache cache(200, conn.get());
      ScopedValue out(conn.get());
      korvex::testing::armAllocationFault(n, false);
      rc = readColumn(cache.get(), treeRow(&source), 1, 150, 0, nullptr, ENC_UTF8, &*out);
      const bool hit = korvex::testing::allocationFaultsHit() > 0;
      korvex::testing::disarmAllocationFault();
      if (!hit) {
        ASSERT_EQ(rc, KORVEX_OK);
        EXPECT_EQ(bytesOf(*out), std::string(300, 'z'));
      } else {
        EXPECT_EQ(rc, KORVEX_NOMEM) << n;
        EXPECT_TRUE(conn.c.mallocFailed);
      }
      if (!hit) break;
    }
    EXPECT_EQ(memoryUsed(), baseline) << n;
  }
  EXPECT_EQ(n, 3);  // the header copy and the body each failed once
  EXPECT_EQ(memoryUsed(), baseline);
}
