// BlobHandle reads and writes over a real row: in place across overflow
// pages, the range checks (in 64 bits), expiry when the row changes, read
// cursors. The handle is filled by hand here, as openBlob fills it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/result_codes.h"
#include "core/blob_handle.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "tests/support/test_platform.h"
#include "tests/unit/storage/btree_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Built during static initialisation, before the first test runs, and removed with its contents at
// process exit, so the tests leave their database files where they are.
struct ScratchFolder {
  std::string path = korvex::testing::makeTempDirectory("korvex-blob-");
  ~ScratchFolder() { korvex::testing::removeTree(path); }
} gScratch;

// A record of two columns: the integer 1, then a blob.
std::string rowRecord(const std::string& blob, int* blobOffset) {
  // Sixteen bytes are enough: one for the header length, one for the integer's type and at most
  // nine for the varint. A blob of n bytes has type 12 + 2n, so 200000 bytes give 400012, a
  // three-byte varint; the header is then 5 bytes long and the blob starts at offset 6.
  uint8_t header[16];
  int n = 1;
  header[n++] = 1;  // 8-bit integer
  n += writeVarint(header + n, 12 + 2 * uint64_t(blob.size()));
  // The header length counts its own byte, so it can be filled in only once the varint's length is
  // known.
  header[0] = uint8_t(n);
  *blobOffset = n + 1;
  // The single byte between header and blob is the integer's value, which is why the blob offset
  // is one more than the header length.
  return std::string(reinterpret_cast<char*>(header), size_t(n)) + char(1) + blob;
}

// Each test gets its own database file with two adjacent rows. SetUp leaves its write transaction
// open, so the tests can open writing cursors at once; the test or TearDown commits it.
class BlobHandleTest : public ::testing::Test {
 protected:
  static constexpr int64_t kRow = 7;
  static constexpr int kSize = 200000;

  void SetUp() override {
    std::string path = gScratch.path + "/" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    // The folder is new for each process, so a file of this name can only come from an earlier run
    // of the same test, as with gtest's repeat option.
    unlink(path.c_str());
    ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
    bt = c->databases[0].btree;
    blob = makeData(1, kSize);
    record = rowRecord(blob, &blobOffset);
    int unused = 0;
    // The row next to the target shows whether a patch strayed outside its own row.
    neighbour = rowRecord(makeData(2, 3000), &unused);
    uint32_t root = 0;
    ASSERT_EQ(btreeBeginTransaction(bt, 1), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(bt, BTREE_INTKEY, &root), KORVEX_OK);
    Cursor w;
    ASSERT_EQ(w.open(bt, 2, true), KORVEX_OK);
    ASSERT_EQ(cursorInsertRow(w, kRow, record.data(), int(record.size()), 0, false, 0), KORVEX_OK);
    ASSERT_EQ(cursorInsertRow(w, kRow + 1, neighbour.data(), int(neighbour.size()), 0, false, 0),
              KORVEX_OK);
  }
  void TearDown() override {
    // The order matters: the handle works through the cursor, and its prepared statement would
    // make closeConnection answer KORVEX_BUSY. A null handle is accepted, so a test may have
    // closed it already.
    closeBlob(handle);
    cursor.close();
    if (btreeIsInTransaction(bt)) EXPECT_EQ(btreeCommit(bt), KORVEX_OK);
    EXPECT_EQ(closeConnection(c), KORVEX_OK);
  }

  // A handle on the row's blob through a cursor opened for writing or not.
  void openHandle(bool writable) {
    ASSERT_EQ(cursor.open(bt, 2, writable), KORVEX_OK);
    int found = -1;
    ASSERT_EQ(cursorSeekRowid(cursor, kRow, false, &found), KORVEX_OK);
    ASSERT_EQ(found, 0);
    cursorEnableIncrblob(cursor);
    // Zeroed memory leaves the fields not set below at zero or null.
    handle = static_cast<BlobHandle*>(dbAllocZero(c, sizeof(BlobHandle)));
    handle->writable = writable;
    handle->size = kSize;
    handle->payloadOffset = blobOffset;
    handle->column = 1;
    handle->cursor = cursor;
    handle->connection = c;
    // The statement's text is unimportant: no test steps it, since the cursor has been placed on
    // the row by hand.
    ASSERT_EQ(prepareStatement(c, "SELECT 1", -1, false, &handle->program, nullptr), KORVEX_OK);
  }

  std::string read(int count, int offset, int expect = KORVEX_OK) {
    std::string out(size_t(count > 0 ? count : 0), '\0');
    EXPECT_EQ(readBlob(handle, out.data(), count, offset), expect);
    return out;
  }

  Connection* c = nullptr;
  BtreeFile* bt = nullptr;
  std::string blob, record, neighbour;
  int blobOffset = 0;
  Cursor cursor;
  BlobHandle* handle = nullptr;
};

TEST_F(BlobHandleTest, PatchInPlaceAcrossOverflowPages) {
  openHandle(true);
  EXPECT_EQ(blobBytes(handle), kSize);
  EXPECT_EQ(read(10, 0), blob.substr(0, 10));
  // Bytes 149000 to 153999 enclose the range patched below.
  EXPECT_EQ(read(5000, 149000), blob.substr(149000, 5000));
  std::string patch = makeData(3, 1000);
  ASSERT_EQ(writeBlob(handle, patch.data(), int(patch.size()), 150000), KORVEX_OK);
  EXPECT_EQ(read(1000, 150000), patch);
  ASSERT_EQ(closeBlob(handle), KORVEX_OK);
  // TearDown closes whatever handle is stored, so the closed one must be forgotten.
  handle = nullptr;
  cursor.close();
  ASSERT_EQ(btreeCommit(bt), KORVEX_OK);

  std::string expected = record;
  // The patch offset counts from the blob's start, so in the whole record it lands at 6 + 150000 =
  // 150006.
  expected.replace(size_t(blobOffset) + 150000, patch.size(), patch);
  ASSERT_EQ(btreeBeginTransaction(bt, 0), KORVEX_OK);
  auto rows = scanTable(bt, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[kRow].size(), record.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 200000 bytes.
  EXPECT_TRUE(rows[kRow] == expected);
  EXPECT_TRUE(rows[kRow + 1] == neighbour);
  EXPECT_EQ(integrity(bt, {2}), "ok");
  EXPECT_EQ(btreeCommit(bt), KORVEX_OK);
}

TEST_F(BlobHandleTest, RangesOutsideTheValueAreRefusedWithoutWrapping) {
  openHandle(true);
  // The pair 10 at kSize - 10 ends exactly at 200000 and passes, 11 from there ends one byte past
  // it and fails, and an empty range at the very end is allowed. INT_MAX + 2 in 32 bits would wrap
  // to a negative number and look as if it fitted.
  struct Case {
    int count, offset, expect;
  } cases[] = {
      {-1, 0, KORVEX_ERROR},        {1, -1, KORVEX_ERROR},
      {1, kSize, KORVEX_ERROR},     {11, kSize - 10, KORVEX_ERROR},
      {INT_MAX, 2, KORVEX_ERROR},   {2, INT_MAX, KORVEX_ERROR},  // a 32-bit sum would wrap
      {INT_MAX, INT_MAX, KORVEX_ERROR},
      {10, kSize - 10, KORVEX_OK},  {0, kSize, KORVEX_OK},
  };
  char bytes[16] = "ABCDEFGHIJKLMNO";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.count) + " at " + std::to_string(k.offset));
    EXPECT_EQ(readBlob(handle, bytes, k.count, k.offset), k.expect);
    // Accepted ranges are only read, because writing them would change the blob compared at the
    // end.
    if (k.expect != KORVEX_OK) {
      EXPECT_EQ(writeBlob(handle, bytes, k.count, k.offset), k.expect);
      EXPECT_EQ(errorCode(c), k.expect);
    }
  }
  EXPECT_EQ(read(kSize, 0), blob);  // nothing was written
}

TEST_F(BlobHandleTest, ChangedRowExpiresTheHandle) {
  openHandle(true);
  EXPECT_EQ(read(4, 0), blob.substr(0, 4));
  {
    // Another statement rewrites the row.
    Cursor other;
    ASSERT_EQ(other.open(bt, 2, true), KORVEX_OK);
    int unused = 0;
    std::string replacement = rowRecord(makeData(9, 100), &unused);
    ASSERT_EQ(cursorInsertRow(other, kRow, replacement.data(), int(replacement.size()), 0, false, 0),
              KORVEX_OK);
  }
  // The read discovers the change; the size then drops to 0, and later reads and writes keep
  // failing with KORVEX_ABORT.
  read(4, 0, KORVEX_ABORT);
  EXPECT_EQ(blobBytes(handle), 0);
  read(4, 0, KORVEX_ABORT);
  char x = 'x';
  EXPECT_EQ(writeBlob(handle, &x, 1, 0), KORVEX_ABORT);
}

TEST_F(BlobHandleTest, DeletedRowExpiresTheHandleOnWrite) {
  openHandle(true);
  {
    Cursor other;
    ASSERT_EQ(other.open(bt, 2, true), KORVEX_OK);
    int found = -1;
    ASSERT_EQ(cursorSeekRowid(other, kRow, false, &found), KORVEX_OK);
    ASSERT_EQ(cursorDelete(other), KORVEX_OK);
  }
  char x = 'x';
  // A write is the first call after the deletion, so the write path has to notice the lost row
  // without a read before it.
  EXPECT_EQ(writeBlob(handle, &x, 1, 0), KORVEX_ABORT);
  EXPECT_EQ(blobBytes(handle), 0);
}

TEST_F(BlobHandleTest, ReadOnlyHandleRefusesWrites) {
  openHandle(false);
  char x = 'x';
  EXPECT_EQ(writeBlob(handle, &x, 1, 0), KORVEX_READONLY);
  // A refused write does not expire the handle, so reading still works.
  EXPECT_EQ(read(3, 0), blob.substr(0, 3));
  EXPECT_EQ(readBlob(nullptr, &x, 1, 0), KORVEX_MISUSE);
  EXPECT_EQ(writeBlob(nullptr, &x, 1, 0), KORVEX_MISUSE);
  EXPECT_EQ(closeBlob(nullptr), KORVEX_OK);
}

}  // namespace
