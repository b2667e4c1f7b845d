// The file format's arithmetic (payload limits and the local/overflow
// split, pointer-map placement) and page 1 as it is read when a
// transaction begins: every outcome of the header checks.
#include <gtest/gtest.h>

#include <memory>

#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "storage/btree_internal.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

TEST(BtreeFormat, LocalPayloadSplit) {
  struct Case {
    bool tableLeaf;
    uint64_t payload;
    uint32_t local;
  } cases[] = {
      {true, 989, 989},   {true, 990, 103}, {true, 3000, 960},
      {false, 230, 230},  {false, 231, 103}, {true, 0, 0},
  };
  PayloadLimits l = payloadLimits(1024);
  EXPECT_EQ(l.maxLocal, 230);
  EXPECT_EQ(l.minLocal, 103);
  EXPECT_EQ(l.maxLeaf, 989);
  EXPECT_EQ(l.max1bytePayload, 127);
  for (const Case& c : cases) {
    uint32_t max = c.tableLeaf ? l.maxLeaf : l.maxLocal;
    EXPECT_EQ(localPayloadSize(c.payload, max, l.minLocal, 1024), c.local) << c.payload;
  }
  // Small pages: the one-byte limit is the index maximum itself.
  EXPECT_EQ(payloadLimits(480).max1bytePayload, payloadLimits(480).maxLocal);
}

TEST(BtreeFormat, PointerMapAndLockBytePages) {
  const uint32_t lock = lockBytePageFor(0x40000000, 1024);
  EXPECT_EQ(lock, 1048577u);
  for (uint32_t p : {2u, 207u, 412u}) EXPECT_TRUE(isPtrmapPage(p, 1024, lock)) << p;
  for (uint32_t p : {1u, 3u, 206u, 208u, 411u}) EXPECT_FALSE(isPtrmapPage(p, 1024, lock)) << p;
  EXPECT_EQ(ptrmapPageFor(206, 1024, lock), 2u);
  EXPECT_EQ(ptrmapEntryOffset(206, 2), 5 * 203);
  // A map page that would be the lock-byte page moves one page on.
  EXPECT_EQ(ptrmapPageFor(300, 1024, 207), 208u);
  EXPECT_TRUE(isPtrmapPage(208, 1024, 207));
  EXPECT_EQ(decodePageSize(reinterpret_cast<const uint8_t*>("................\x00\x01")), 65536u);
  EXPECT_EQ(std::string(resultCodeText(KORVEX_NOTADB)), "file is encrypted or is not a database");
}

class BtreeHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("h.db"); }
  // A database of `pageSize` with one table of a few rows (root 2).
  void makeDatabase(uint32_t pageSize = 1024, int reserve = 0, bool fresh = true) {
    if (fresh) std::remove(path.c_str());
    BtreeHandle w;
    ASSERT_EQ(w.open(path), KORVEX_OK);
    ASSERT_EQ(btreeSetPageSize(w, int(pageSize), reserve, false), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(w, 1), KORVEX_OK);
    uint32_t root = 0;
    ASSERT_EQ(btreeCreateTree(w, BTREE_INTKEY, &root), KORVEX_OK);
    Cursor c;
    ASSERT_EQ(c.open(w, root, true), KORVEX_OK);
    for (int64_t k = 1; k <= 50; k++) {
      std::string d = makeData(k, 100);
      ASSERT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
    }
    c.close();
    ASSERT_EQ(btreeCommit(w), KORVEX_OK);
  }
  void patch(size_t offset, const std::string& bytes) {
    std::string file = readFileBytes(path);
    file.replace(offset, bytes.size(), bytes);
    writeFileBytes(path, file);
  }
  int beginRead() {
    EXPECT_EQ(h.open(path), KORVEX_OK);
    int rc = btreeBeginTransaction(h, 0);
    if (rc == KORVEX_OK) btreeCommit(h);
    return rc;
  }
  ScratchDir dir;
  std::string path;
  BtreeHandle h;
};

TEST_F(BtreeHeaderTest, ImpossibleHeadersAreNotADatabase) {
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    int rc;
  } cases[] = {
      {"bad magic", 0, "Korvex format 4", KORVEX_NOTADB},
      {"fractions 64/32/33", 21, "\x40\x20\x21", KORVEX_NOTADB},
      {"read version 3", 19, "\x03", KORVEX_NOTADB},
      {"page size 256", 16, std::string("\x01\x00", 2), KORVEX_NOTADB},
      {"page size 1000", 16, std::string("\x03\xe8", 2), KORVEX_NOTADB},
      {"size beyond the file", 28, std::string("\x00\x00\x01\x00", 4), KORVEX_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.close();
    makeDatabase();
    patch(c.offset, c.bytes);
    EXPECT_EQ(beginRead(), c.rc);
  }
}

TEST_F(BtreeHeaderTest, UsableSizeBelow480IsNotADatabase) {
  makeDatabase(512, 32);  // usable 480: the smallest allowed
  EXPECT_EQ(beginRead(), KORVEX_OK);
  h.close();
  patch(HDR_RESERVED, "\x21");  // usable 479
  EXPECT_EQ(beginRead(), KORVEX_NOTADB);
}

TEST_F(BtreeHeaderTest, WriteVersionAbove2IsReadOnly) {
  makeDatabase();
  patch(HDR_WRITE_VERSION, "\x03");
  ASSERT_EQ(h.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  auto rows = scanTable(h, 2);
  EXPECT_EQ(rows.size(), 50u);
  EXPECT_EQ(btreeBeginTransaction(h, 1), KORVEX_READONLY);
  Cursor c;
  EXPECT_EQ(c.open(h, 2, true), KORVEX_READONLY);
}

TEST_F(BtreeHeaderTest, SizeFieldCountsOnlyWhenTheCounterVouchesForIt) {
  makeDatabase();
  const uint32_t pages = uint32_t(readFileBytes(path).size() / 1024);
  // A wrong size with a mismatching version-valid-for: the file decides.
  patch(HDR_DATABASE_SIZE, std::string("\x00\x00\x10\x00", 4));
  patch(HDR_VERSION_VALID_FOR, std::string("\x00\x00\x00\x63", 4));
  ASSERT_EQ(h.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  EXPECT_EQ(btreeLastPage(h), pages);
  EXPECT_EQ(scanTable(h, 2).size(), 50u);
  btreeCommit(h);
  EXPECT_EQ(integrity(h, {2}), "ok");
  // A write transaction puts the field right again.
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  h.close();
  std::string file = readFileBytes(path);
  EXPECT_EQ(load32(reinterpret_cast<const uint8_t*>(file.data()) + HDR_DATABASE_SIZE), pages);
}

TEST_F(BtreeHeaderTest, RecoveryModeToleratesASizeBeyondTheFile) {
  makeDatabase();
  patch(HDR_DATABASE_SIZE, std::string("\x00\x00\x01\x00", 4));
  auto c = std::make_unique<Connection>();
  c->optionFlags = OPT_RECOVERY_MODE;
  BtreeOwner owner;
  connectionBtreeOwner(c.get(), &owner);
  BtreeFile* bt = nullptr;
  ASSERT_EQ(btreeOpen(findVfs(nullptr), path.c_str(), &owner, &bt, 0, kTestOpenFlags), KORVEX_OK);
  EXPECT_EQ(btreeBeginTransaction(bt, 0), KORVEX_OK);
  EXPECT_EQ(scanTable(bt, 2).size(), 50u);
  btreeClose(bt);
}

TEST_F(BtreeHeaderTest, AFileShorterThanAPageIsAnEmptyDatabase) {
  writeFileBytes(path, std::string(50, 'x'));
  ASSERT_EQ(h.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  EXPECT_EQ(btreeLastPage(h), 0u);
  uint32_t cookie = 7;
  ASSERT_EQ(btreeGetMeta(h, META_SCHEMA_COOKIE, &cookie), KORVEX_OK);
  EXPECT_EQ(cookie, 0u);
  EXPECT_TRUE(scanTable(h, 1).empty());  // the schema table of an empty file
  // Writing formats page 1 over the stray bytes.
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  h.close();
  EXPECT_EQ(readFileBytes(path).substr(0, 16), std::string("Korvex format 3", 16));
  EXPECT_EQ(beginRead(), KORVEX_OK);
}

// The page size comes from the file: 65536 is stored as 00 01; a file
// created by another connection with another size is read with its own.
TEST_F(BtreeHeaderTest, PageSizeComesFromTheFile) {
  BtreeHandle early;
  ASSERT_EQ(early.open(path), KORVEX_OK);  // empty file: the default size for now
  EXPECT_EQ(btreeGetPageSize(early), 1024);
  makeDatabase(65536, 0, false);
  std::string file = readFileBytes(path);
  EXPECT_EQ(file.substr(16, 2), std::string("\x00\x01", 2));
  ASSERT_EQ(btreeBeginTransaction(early, 0), KORVEX_OK);
  EXPECT_EQ(btreeGetPageSize(early), 65536);
  EXPECT_EQ(scanTable(early, 2).size(), 50u);
  btreeCommit(early);
  EXPECT_EQ(integrity(early, {2}), "ok");
  // Once the file has content its page size is fixed.
  EXPECT_EQ(btreeSetPageSize(early, 4096, -1, false), KORVEX_READONLY);
}

}  // namespace
