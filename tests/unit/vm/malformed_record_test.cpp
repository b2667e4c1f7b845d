// Records from a damaged file are outside input: whatever their bytes, the
// decoders and comparators must report corruption or succeed, and never read
// outside the record (the sanitizer build checks the reads).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "base/result_codes.h"
#include "core/db_alloc.h"
#include "tests/unit/vm/vm_test_support.h"
#include "vm/column_cache.h"
#include "vm/key.h"
#include "vm/record.h"

using namespace korvex;
using namespace korvex::vmtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a well-formed record of 1 to 6 columns with random types; two draws in five give text or
// a blob. The texts consist only of 'q', so they often share a prefix with the probe keys "q" and
// "qq".
Bytes validRecord(std::mt19937& rng) {
  const int columns = 1 + int(rng() % 6);
  std::vector<Value> r(static_cast<size_t>(columns));
  for (Value& v : r) {
    v.init(nullptr);
    switch (rng() % 5) {
      case 0:
        v.setNull();
        break;
      case 1:
        // The random shift spreads the values over many magnitudes, so different stored integer
        // widths occur.
        v.setInt64(int64_t(rng()) << (rng() % 40));
        break;
      case 2:
        v.setReal(double(rng()) / 7);
        break;
      default: {
        std::string s(rng() % 20, 'q');
        v.setText(s.data(), int64_t(s.size()), (rng() % 2) ? ENC_UTF8 : 0, VALUE_TRANSIENT);
      }
    }
  }
  Value out;
  out.init(nullptr);
  EXPECT_EQ(buildRecord(r.data(), columns, nullptr, 4, ENC_UTF8, &out), KORVEX_OK);
  // Copied before out is released, as out owns the buffer.
  Bytes bytes(reinterpret_cast<uint8_t*>(out.z), reinterpret_cast<uint8_t*>(out.z) + out.n);
  out.releaseFull();
  for (Value& v : r) v.releaseFull();
  return bytes;
}

// Picks one of three kinds of damage with equal chance. The result may be empty, and may by luck
// still be a valid record, so callers have to accept success as well as corruption.
Bytes damaged(std::mt19937& rng) {
  switch (rng() % 3) {
    case 0: {  // random bytes
      Bytes b(rng() % 24);
      for (uint8_t& x : b) x = uint8_t(rng());
      // A small first byte lets about half of these inputs get past the header size check and
      // reach the type and body decoding.
      if (!b.empty() && rng() % 2) b[0] = uint8_t(rng() % 12);  // plausible header size
      return b;
    }
    case 1: {  // a valid record with bytes changed
      Bytes b = validRecord(rng);
      const int flips = 1 + int(rng() % 3);
      // The same position can be drawn twice, or a byte replaced by itself.
      for (int i = 0; i < flips; i++) b[rng() % b.size()] = uint8_t(rng());
      return b;
    }
    default: {  // a valid record cut short
      Bytes b = validRecord(rng);
      // The new length is 0 to size - 1, so at least one byte is lost.
      b.resize(rng() % b.size());
      return b;
    }
  }
}

}  // namespace

// Feeds 20000 damaged records to the key decoder, the comparators, the column reader and the index
// entry functions. The keys, cache and output value are shared by all rounds, so state left by one
// bad record also meets the next.
TEST(MalformedRecords, NeverReadOutOfBounds) {
  std::mt19937 rng(2024);
  KeyDescription* kd = newKeyDescription(nullptr, 6, 1);
  void* allocation;
  UnpackedKey* decoded = newUnpackedKey(kd, nullptr, 0, &allocation);
  void* probeAllocation;
  UnpackedKey* probe = newUnpackedKey(kd, nullptr, 0, &probeAllocation);
  // Words of 8 bytes keep the storage aligned, and the extra word makes up for the division
  // rounding down: 20 bytes would give 20 / 8 + 1 = 3 words, or 24 bytes.
  std::vector<uint64_t> storage(size_t(columnCacheStorageSize(8) / 8 + 1));
  ColumnCache cache;
  columnCacheInit(&cache, nullptr, 8, storage.data());
  Value out;
  out.init(nullptr);
  uint32_t counter = 1;

  for (int round = 0; round < 20000; round++) {
    const Bytes bytes = damaged(rng);
    // An exact-size block: one byte past it is outside the allocation.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const int size = int(bytes.size());

    // Decoding lowers this count to what it found, so it must be raised again each round to the
    // full 6 + 1 slots.
    decoded->fieldCount = uint16_t(kd->keyColumns + 1);
    const int rc = decodeRecordKey(kd, size, exact.get(), decoded);
    ASSERT_TRUE(rc == KORVEX_OK || rc == KORVEX_CORRUPT);

    // Keys of each first-field kind, through every comparator.
    for (int kind = 0; kind < 4; kind++) {
      Value& first = probe->values[0];
      if (kind == 0) first.setInt64(int64_t(rng() % 5));
      // VALUE_STATIC fits because a string literal outlives the key.
      if (kind == 1) first.setText("qq", 2, ENC_UTF8, VALUE_STATIC);
      if (kind == 2) first.setReal(0.5);
      if (kind == 3) first.setText("q", 1, 0, VALUE_STATIC);
      probe->values[1].setInt64(1);
      probe->values[2].setText("q", 1, ENC_UTF8, VALUE_STATIC);
      probe->fieldCount = uint16_t(1 + rng() % 3);
      kd->sortOrder[0] = uint8_t(rng() % 2);
      // Built after the first value is set, since chooseComparator goes by it.
      const RecordComparator comparators[] = {chooseComparator(probe), compareRecordToKey,
                                              compareIntFirst, compareTextFirst};
      for (RecordComparator compare : comparators) {
        // The integer comparator needs a key whose first field is an integer, and the text one
        // below needs text, so other kinds skip them.
        if (compare == compareIntFirst && kind != 0) continue;
        if (compare == compareTextFirst && kind != 1) continue;
        probe->errorCode = 0;
        const int result = compare(size, exact.get(), probe);
        // A reported fault must come with result 0; without a fault any order is acceptable, since
        // the bytes are random.
        ASSERT_TRUE(probe->errorCode == 0 || (probe->errorCode == KORVEX_CORRUPT && result == 0));
      }
      probe->errorCode = 0;
      compareRecordToKey(size, exact.get(), probe, true);
      ASSERT_TRUE(probe->errorCode == 0 || probe->errorCode == KORVEX_CORRUPT);
    }

    // Column reads, with the page holding all, part, or little of it.
    const uint32_t localBytes = uint32_t(rng() % (bytes.size() + 2));
    SplitPayload source(bytes, localBytes);
    const RowSource row{&source, true, false, nullptr};
    // Gives each round's record its own counter value (3, 5, 7 and so on), none of them used by an
    // earlier row.
    counter += 2;
    // Valid records have at most 6 columns, so the last reads also ask for columns the record does
    // not have.
    for (int column = 0; column < 8; column++) {
      const uint8_t flags = uint8_t((rng() % 3) == 0 ? COLUMN_TYPE_ONLY : 0);
      const int columnRc = readColumn(&cache, row, counter, column, flags, nullptr, ENC_UTF8, &out);
      ASSERT_TRUE(columnRc == KORVEX_OK || columnRc == KORVEX_CORRUPT) << columnRc;
      if (columnRc != KORVEX_OK) break;
      // A successful text or blob read is owned and terminated.
      if (!flags && (out.flags & (VAL_TEXT | VAL_BLOB))) {
        ASSERT_TRUE(out.flags & VAL_TERMINATED);
      }
    }

    int64_t rowid;
    const int rowidRc = indexEntryRowid(nullptr, &source, &rowid);
    ASSERT_TRUE(rowidRc == KORVEX_OK || rowidRc == KORVEX_CORRUPT);
    int result;
    // The probe still holds the last key from the loop above, a blob first; only its error state
    // has to be reset.
    probe->errorCode = 0;
    const int entryRc = compareIndexEntry(nullptr, &source, probe, &result);
    ASSERT_TRUE(entryRc == KORVEX_OK || entryRc == KORVEX_CORRUPT);
  }
  out.releaseFull();
  columnCacheRelease(&cache);
  // The values are released before the block that contains them, and kd is kept to the end because
  // this loop reads its column count.
  for (int i = 0; i <= kd->keyColumns; i++) probe->values[i].releaseFull();
  dbFree(nullptr, probeAllocation);
  dbFree(nullptr, allocation);
  releaseKeyDescription(kd);
}
