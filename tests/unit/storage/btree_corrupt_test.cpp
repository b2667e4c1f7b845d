// Damaged files: each kind of broken structure is reported as
// KORVEX_CORRUPT by the operations that meet it (never a crash or a read
// out of bounds; run under the sanitizer build), and by the integrity
// check with its message; page 1 is never changed by a write that fails.
// A fuzz loop mutates bytes of a valid file and runs every operation.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/global_log.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr uint32_t kPage = 1024;
constexpr uint32_t kTable = 2;
constexpr uint32_t kIndex = 3;
constexpr int kRows = 2000;

size_t rowSize(int64_t k) { return k % 50 == 0 ? 2500 : 60; }

// A file image with the few accessors the mutations need.
struct Image {
  std::string bytes;
  uint8_t* page(uint32_t p) { return reinterpret_cast<uint8_t*>(bytes.data()) + size_t(p - 1) * kPage; }
  int hdr(uint32_t p) { return p == 1 ? 100 : 0; }
  bool leaf(uint32_t p) { return page(p)[hdr(p)] & PTF_LEAF; }
  uint32_t cells(uint32_t p) { return load16(page(p) + hdr(p) + PH_CELL_COUNT); }
  uint8_t* pointer(uint32_t p, uint32_t i) {
    return page(p) + hdr(p) + (leaf(p) ? kLeafHeaderSize : kInteriorHeaderSize) + 2 * i;
  }
  uint8_t* cell(uint32_t p, uint32_t i) { return page(p) + load16(pointer(p, i)); }
  uint8_t* rightChild(uint32_t p) { return page(p) + hdr(p) + PH_RIGHT_CHILD; }
  uint32_t child(uint32_t p, uint32_t i) { return i < cells(p) ? load32(cell(p, i)) : load32(rightChild(p)); }
  // The leaves of a tree, left to right.
  void leaves(uint32_t p, std::vector<uint32_t>* out) {
    if (leaf(p)) {
      out->push_back(p);
      return;
    }
    for (uint32_t i = 0; i <= cells(p); i++) leaves(child(p, i), out);
  }
  // Rowid of a table leaf cell, and where its overflow pointer is (or null).
  int64_t rowid(uint32_t p, uint32_t i, uint8_t** overflow = nullptr) {
    const uint8_t* c = cell(p, i);
    uint32_t size;
    int n = readVarint32(c, &size);
    uint64_t key;
    n += readVarint(c + n, &key);
    if (overflow) {
      PayloadLimits l = payloadLimits(kPage);
      *overflow = size > l.maxLeaf
                      ? const_cast<uint8_t*>(c) + n + localPayloadSize(size, l.maxLeaf, l.minLeaf, kPage)
                      : nullptr;
    }
    return int64_t(key);
  }
};

class BtreeCorruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("c.db");
    ASSERT_EQ(h.open(path), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    uint32_t t = 0, x = 0;
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &t), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(h, BTREE_BLOBKEY, &x), KORVEX_OK);
    ASSERT_EQ(t, kTable);
    ASSERT_EQ(x, kIndex);
    Cursor c;
    ASSERT_EQ(c.open(h, kTable, true), KORVEX_OK);
    for (int64_t k = 1; k <= kRows; k++) {
      std::string d = makeData(k, rowSize(k));
      ASSERT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
    }
    Cursor ix;
    ASSERT_EQ(ix.open(h, kIndex, true, keys.kd), KORVEX_OK);
    for (int64_t k = 1; k <= 300; k++) {
      std::string r = indexRecord(std::string(size_t(20 + k % 400), char('a' + k % 7)), k);
      ASSERT_EQ(cursorInsertKey(ix, r.data(), int64_t(r.size()), false, 0), KORVEX_OK);
    }
    // Something on the freelist.
    for (int64_t k = 1000; k < 1100; k++) {
      int result;
      ASSERT_EQ(cursorSeekRowid(c, k, false, &result), KORVEX_OK);
      ASSERT_EQ(cursorDelete(c), KORVEX_OK);
    }
    c.close();
    ix.close();
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    ASSERT_EQ(integrity(h, {kTable, kIndex}), "ok");
    h.close();
    image.bytes = readFileBytes(path);
  }

  // Writes the image, reopens, and runs reads, writes and the check. The
  // result is the integrity report; *operations collects the result code
  // of each operation (KORVEX_OK or an error).
  std::string exercise(std::vector<int>* operations = nullptr) {
    writeFileBytes(path, image.bytes);
    const std::string page1 = image.bytes.substr(0, kPage);
    std::vector<int> rcs;
    EXPECT_EQ(h.open(path), KORVEX_OK);
    int rc = btreeBeginTransaction(h, 0);
    rcs.push_back(rc);
    if (rc == KORVEX_OK) {
      for (uint32_t root : {kTable, kIndex}) {
        Cursor c;
        rc = c.open(h, root, false, root == kIndex ? keys.kd : nullptr);
        rcs.push_back(rc);
        if (rc != KORVEX_OK) continue;
        for (bool backward : {false, true}) {
          bool end = false;
          rc = backward ? cursorLast(c, &end) : cursorFirst(c, &end);
          int steps = 0;
          while (rc == KORVEX_OK && !end && steps++ < 5 * kRows) {
            uint32_t n = cursorPayloadSize(c);
            std::string data(n, '\0');
            rc = cursorReadPayload(c, 0, n, data.data());
            if (rc == KORVEX_OK) rc = backward ? cursorPrevious(c, &end) : cursorNext(c, &end);
          }
          rcs.push_back(rc);
        }
        int64_t count = 0;
        rcs.push_back(cursorCount(c, &count));
      }
      btreeCommit(h);
      // Writes: each fails or succeeds whole; a failure is rolled back.
      rc = btreeBeginTransaction(h, 1);
      if (rc == KORVEX_OK) {
        Cursor c;
        rc = c.open(h, kTable, true);
        for (int64_t k = 1; rc == KORVEX_OK && k <= kRows; k += 37) {
          int result = 0;
          rc = cursorSeekRowid(c, k, false, &result);
          if (rc == KORVEX_OK && result == 0) rc = cursorDelete(c);
          std::string d = makeData(k, 900);
          if (rc == KORVEX_OK) rc = cursorInsertRow(c, k + 5000, d.data(), int(d.size()), 0, false, 0);
        }
        rcs.push_back(rc);
        c.close();
        if (rc == KORVEX_OK) {
          uint32_t root = 0;
          rc = btreeCreateTree(h, BTREE_INTKEY, &root);
          if (rc == KORVEX_OK) rc = btreeClearTree(h, kIndex, nullptr);
          rcs.push_back(rc);
        }
        btreeRollback(h, KORVEX_OK, false);
      }
    }
    std::string report = integrity(h, {kTable, kIndex});
    h.close();
    // Nothing may have been written to the file.
    std::string after = readFileBytes(path);
    EXPECT_EQ(after.substr(0, kPage), page1);
    if (operations) *operations = rcs;
    return report;
  }

  static bool anyCorrupt(const std::vector<int>& rcs) {
    for (int rc : rcs) {
      if (rc == KORVEX_CORRUPT) return true;
    }
    return false;
  }

  ScratchDir dir;
  std::string path;
  BtreeHandle h;
  IndexKeys keys;
  Image image;
};

// The damaged structures of the issue: each is met by some operation as
// KORVEX_CORRUPT and named by the integrity check.
TEST_F(BtreeCorruptTest, DamagedStructuresAreCorruptAndReported) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"child pointer to page 1", [](Image& im) { store32(im.cell(kTable, 0), 1); },
       "2nd reference to page 1"},
      {"child pointer past the end",
       [](Image& im) { store32(im.rightChild(kTable), uint32_t(im.bytes.size() / kPage) + 3); },
       "invalid page number"},
      {"child pointer cycle", [](Image& im) { store32(im.rightChild(kTable), kTable); },
       "2nd reference to page 2"},
      {"child pointer cycle further down",
       [](Image& im) {
         uint32_t sub = im.child(kTable, 0);
         store32(im.cell(sub, 1), sub);
       },
       "2nd reference to page"},
      {"overflow pointer of 0",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         for (uint32_t p : leaves) {
           for (uint32_t i = 0; i < im.cells(p); i++) {
             uint8_t* ovfl;
             im.rowid(p, i, &ovfl);
             if (ovfl) {
               store32(ovfl, 0);
               return;
             }
           }
         }
       },
       "pages missing from overflow list starting at 0"},
      {"overflow chain cycle",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         for (uint32_t p : leaves) {
           for (uint32_t i = 0; i < im.cells(p); i++) {
             uint8_t* ovfl;
             im.rowid(p, i, &ovfl);
             if (ovfl) {
               uint32_t first = load32(ovfl);
               store32(im.page(first), first);
               return;
             }
           }
         }
       },
       "2nd reference to page"},
      {"cell offset past the usable area",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         store16(im.pointer(leaves[3], 2), kPage - 2);
       },
       "Corruption detected in cell 2 on page"},
      {"freeblock over the pointer array",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         uint8_t* p = im.page(leaves[5]);
         store16(p + PH_FIRST_FREEBLOCK, kLeafHeaderSize + 2);
       },
       "btreeInitPage() returns error code 11"},
      {"free space below the pointer array",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         uint8_t* p = im.page(leaves[6]);
         store16(p + PH_CONTENT_START, kLeafHeaderSize + 4);
       },
       "btreeInitPage() returns error code 11"},
      {"cell count too large",
       [](Image& im) { store16(im.page(kTable) + PH_CELL_COUNT, (kPage - 8) / 6 + 1); },
       "btreeInitPage() returns error code 11"},
      {"unknown page type",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         im.page(leaves[1])[0] = 7;
       },
       "btreeInitPage() returns error code 11"},
      {"overflow pointer to page 1",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         for (uint32_t p : leaves) {
           for (uint32_t i = 0; i < im.cells(p); i++) {
             uint8_t* ovfl;
             if (im.rowid(p, i, &ovfl) == 50 && ovfl) store32(ovfl, 1);
           }
         }
       },
       "2nd reference to page 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image saved = image;
    c.damage(image);
    std::vector<int> rcs;
    std::string report = exercise(&rcs);
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
    // A chain that loops back reads the same bytes again but stays inside
    // its length: only the check can tell.
    if (std::string(c.what) != "overflow chain cycle") EXPECT_TRUE(anyCorrupt(rcs));
    image = saved;
  }
}

// Every message of the check, with its prefix, from damage aimed at it.
TEST_F(BtreeCorruptTest, IntegrityMessages) {
  struct Case {
    const char* what;
    std::function<void(Image&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"rowids out of order in a leaf",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         // Swap two cell pointers: the keys go backwards.
         uint32_t a = load16(im.pointer(leaves[2], 0));
         store16(im.pointer(leaves[2], 0), load16(im.pointer(leaves[2], 1)));
         store16(im.pointer(leaves[2], 1), a);
       },
       "out of order (previous was"},
      {"rowid above its divider",
       [](Image& im) {
         // Point the table's first divider at a key below its left leaf's.
         uint32_t left = im.child(kTable, 0);
         while (!im.leaf(left)) left = im.child(left, 0);
         uint8_t* divider = im.cell(kTable, 0);
         divider[4] = 1;  // the divider's rowid varint becomes 1
       },
       "out of order (max larger than parent"},
      {"fragment count", [](Image& im) { im.page(kIndex)[PH_FRAGMENTED] = 9; },
       "reported as 9 on page 3"},
      {"two pointers to one cell",
       [](Image& im) {
         std::vector<uint32_t> leaves;
         im.leaves(kTable, &leaves);
         store16(im.pointer(leaves[4], 1), load16(im.pointer(leaves[4], 0)));
       },
       "Multiple uses for byte"},
      {"freelist count too high",
       [](Image& im) { store32(im.page(1) + HDR_FREELIST_COUNT, load32(im.page(1) + HDR_FREELIST_COUNT) + 2); },
       "Main freelist: 2 of"},
      {"freelist leaf count too big",
       [](Image& im) {
         uint32_t trunk = load32(im.page(1) + HDR_FREELIST_TRUNK);
         store32(im.page(trunk) + 4, kPage / 4);
       },
       "Main freelist: freelist leaf count too big on page"},
      {"pages lost",
       [](Image& im) {
         store32(im.page(1) + HDR_FREELIST_COUNT, 0);
         store32(im.page(1) + HDR_FREELIST_TRUNK, 0);
       },
       "is never used"},
      {"child depth differs",
       [](Image& im) {
         // Give the root a leaf as its first child where its siblings are
         // interior pages.
         uint32_t sub = im.child(kTable, 0);
         ASSERT_FALSE(im.leaf(sub));
         store32(im.cell(kTable, 0), im.child(sub, 0));
       },
       "Child page depth differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image saved = image;
    c.damage(image);
    std::string report = exercise();
    EXPECT_NE(report.find(c.message), std::string::npos) << report;
    image = saved;
  }
  // A missing root is named under the roots' label.
  writeFileBytes(path, image.bytes);
  ASSERT_EQ(h.open(path), KORVEX_OK);
  EXPECT_NE(integrity(h, {kTable, 4000}).find("List of tree roots: invalid page number 4000"),
            std::string::npos);
  // The budget ends the check.
  h.close();
  store32(image.page(kTable) + PH_RIGHT_CHILD, 1);
  image.page(kIndex)[PH_FRAGMENTED] = 9;
  writeFileBytes(path, image.bytes);
  ASSERT_EQ(h.open(path), KORVEX_OK);
  std::string one = integrity(h, {kTable, kIndex}, 1);
  EXPECT_EQ(one.find('\n'), std::string::npos) << one;
  EXPECT_NE(integrity(h, {kTable, kIndex}, 100).find('\n'), std::string::npos);
}

// Pointer-map damage in an auto-vacuum file.
TEST_F(BtreeCorruptTest, PointerMapMessages) {
  std::string av = dir.file("av.db");
  BtreeHandle a;
  ASSERT_EQ(a.open(av), KORVEX_OK);
  ASSERT_EQ(btreeSetAutoVacuum(a, AUTOVACUUM_FULL), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(a, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(a, BTREE_INTKEY, &root), KORVEX_OK);
  Cursor c;
  ASSERT_EQ(c.open(a, root, true), KORVEX_OK);
  for (int64_t k = 1; k <= 300; k++) {
    std::string d = makeData(k, 200);
    ASSERT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
  }
  c.close();
  ASSERT_EQ(btreeCommit(a), KORVEX_OK);
  a.close();
  std::string file = readFileBytes(av);
  uint8_t* map = reinterpret_cast<uint8_t*>(file.data()) + kPage;  // page 2
  // The entry of page 5 (a page of the tree) says it is free.
  map[5 * (5 - 2 - 1)] = PTRMAP_FREEPAGE;
  writeFileBytes(av, file);
  ASSERT_EQ(a.open(av), KORVEX_OK);
  std::string report = integrity(a, {root});
  EXPECT_NE(report.find("Bad ptr map entry key=5 expected=(5,"), std::string::npos) << report;
  // A tree pointing at the pointer-map page.
  a.close();
  map[5 * (5 - 2 - 1)] = PTRMAP_BTREE;
  uint8_t* rootPage = reinterpret_cast<uint8_t*>(file.data()) + size_t(root - 1) * kPage;
  store32(rootPage + PH_RIGHT_CHILD, 2);
  writeFileBytes(av, file);
  ASSERT_EQ(a.open(av), KORVEX_OK);
  report = integrity(a, {root});
  EXPECT_NE(report.find("Pointer map page 2 is referenced"), std::string::npos) << report;
}

// Freeing a page named by a damaged pointer: page 1, beyond the file and
// the lock-byte page are refused.
TEST_F(BtreeCorruptTest, FreeingRejectsImpossiblePages) {
  for (uint32_t target : {1u, 999999u}) {
    SCOPED_TRACE(target);
    Image saved = image;
    std::vector<uint32_t> leaves;
    image.leaves(kTable, &leaves);
    for (uint32_t p : leaves) {
      for (uint32_t i = 0; i < image.cells(p); i++) {
        uint8_t* ovfl;
        if (image.rowid(p, i, &ovfl) == 50 && ovfl) store32(ovfl, target);
      }
    }
    writeFileBytes(path, image.bytes);
    ASSERT_EQ(h.open(path), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    Cursor c;
    ASSERT_EQ(c.open(h, kTable, true), KORVEX_OK);
    int result = 0;
    ASSERT_EQ(cursorSeekRowid(c, 50, false, &result), KORVEX_OK);
    EXPECT_EQ(cursorDelete(c), KORVEX_CORRUPT);
    c.close();
    btreeRollback(h, KORVEX_OK, false);
    h.close();
    EXPECT_EQ(readFileBytes(path), image.bytes);
    image = saved;
  }
}

// Random damage: bytes of a valid file are overwritten and every operation
// runs on the result. Nothing may crash or read out of bounds, and page 1
// stays as it was.
TEST_F(BtreeCorruptTest, MutatedFilesNeverCrash) {
  std::mt19937 rng(11);
  LogCapture quiet;  // corruption reports go to the log
  const Image pristine = image;
  const size_t pages = image.bytes.size() / kPage;
  for (int round = 0; round < 150; round++) {
    image = pristine;
    int damage = 1 + int(rng() % 12);
    for (int i = 0; i < damage; i++) {
      // Aim at page headers and cell pointers most of the time.
      uint32_t p = 1 + uint32_t(rng() % pages);
      size_t offset = (p - 1) * size_t(kPage) + (rng() % 3 ? (p == 1 ? 100 : 0) + rng() % 40 : rng() % kPage);
      if (p == 1 && offset < 100 && rng() % 2) offset += 100;
      image.bytes[offset] = char(rng() % 4 ? rng() : (rng() % 2 ? 0 : 0xff));
    }
    exercise();
    if (HasFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
  }
}

}  // namespace
