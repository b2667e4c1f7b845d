// The page manager's helpers: PageSet, MemoryJournal, and the journal's
// master-journal record and names.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "base/result_codes.h"
#include "storage/journal_format.h"
#include "storage/memory_journal.h"
#include "storage/os.h"
#include "storage/page_set.h"
#include "tests/support/fault_alloc.h"

using namespace korvex;

namespace {

// Each size gets a fresh set that is filled, thinned out and probed in step with a std::set.
// Seeding the generator with the size makes a failing run repeatable.
TEST(PageSet, AgreesWithASetModel) {
  // Bitmap, bitmap at its limit, hash that splits, and deep split trees.
  for (uint32_t size : {100u, 3968u, 3969u, 100000u, 4000000000u}) {
    SCOPED_TRACE(size);
    PageSet* set = pageSetCreate(size);
    ASSERT_NE(set, nullptr);
    std::set<uint32_t> model;
    std::mt19937 rng(size);
    // Members run from 1 to size inclusive, hence the added 1. Zero and size + 1 are kept for the
    // out-of-range checks at the end.
    auto pick = [&] { return 1 + uint32_t(rng() % size); };
    for (int i = 0; i < 3000; ++i) {
      uint32_t v = pick();
      ASSERT_EQ(pageSetSet(set, v), KORVEX_OK);
      model.insert(v);
    }
    uint8_t scratch[kPageSetScratchBytes];
    int cleared = 0;
    // Removes every other member in ascending order, at most 500: erase returns the successor and
    // the extra increment skips it. The survivors sit between cleared values, so a clear that
    // disturbs its neighbours shows up in the next loop.
    for (auto it = model.begin(); it != model.end() && cleared < 500; ++cleared) {
      pageSetClear(set, *it, scratch);
      it = model.erase(it);
      if (it != model.end()) ++it;
    }
    for (uint32_t v : model) ASSERT_TRUE(pageSetTest(set, v)) << v;
    // Fresh picks hit cleared and never-inserted values as well as members, so false positives are
    // caught too.
    for (int i = 0; i < 3000; ++i) {
      uint32_t v = pick();
      ASSERT_EQ(pageSetTest(set, v), model.count(v) == 1) << v;
    }
    EXPECT_FALSE(pageSetTest(set, 0));
    EXPECT_FALSE(pageSetTest(set, size + 1));
    // Out-of-range values are ignored, not written outside the set.
    EXPECT_EQ(pageSetSet(set, 0), KORVEX_OK);
    EXPECT_EQ(pageSetSet(set, size + 1), KORVEX_OK);
    pageSetDestroy(set);
  }
}

// Each round makes a different allocation fail, counted from the 63rd insertion on, so that the
// failure lands at a different point of the set's growth.
TEST(PageSet, FailedAllocationLeavesTheSetAsItWas) {
  std::mt19937 rng(5);
  for (int failAt = 1; failAt <= 12; ++failAt) {
    PageSet* set = pageSetCreate(50000000);
    std::set<uint32_t> model;
    int failures = 0;
    for (int i = 0; i < 400; ++i) {
      uint32_t v = 1 + rng() % 50000000;
      if (i == 62) korvex::testing::armAllocationFault(failAt, false);  // at the first split
      int rc = pageSetSet(set, v);
      if (rc == KORVEX_OK) {
        model.insert(v);
      } else {
        ASSERT_EQ(rc, KORVEX_NOMEM);
        ++failures;
        // The rejected value may only be present if an earlier insertion had already put it there.
        EXPECT_FALSE(pageSetTest(set, v) && !model.count(v));
      }
    }
    korvex::testing::disarmAllocationFault();
    // Exactly one failure also means that the insertions after it succeeded again on the same set.
    EXPECT_EQ(failures, 1) << failAt;
    for (uint32_t v : model) ASSERT_TRUE(pageSetTest(set, v)) << "lost " << v << " failAt " << failAt;
    pageSetDestroy(set);
  }
}

TEST(MemoryJournal, BehavesLikeAFile) {
  MemoryJournal mj;
  memoryJournalOpen(&mj);
  OsFile* f = &mj.base;
  ASSERT_TRUE(isMemoryJournal(f));
  std::string model;
  std::mt19937 rng(3);
  // Appends of assorted sizes across the 1016-byte chunks.
  for (int i = 0; i < 300; ++i) {
    // Neighbouring pieces use different letters, so bytes taken from the wrong piece don't match
    // the model.
    std::string piece(1 + rng() % 2500, char('a' + i % 26));
    ASSERT_EQ(osWrite(f, piece.data(), int(piece.size()), int64_t(model.size())), KORVEX_OK);
    model += piece;
  }
  int64_t size = 0;
  ASSERT_EQ(osFileSize(f, &size), KORVEX_OK);
  EXPECT_EQ(size, int64_t(model.size()));
  // Sequential and random reads.
  std::string buffer(4096, '\0');
  // Steps of 1000 drift against the 1016-byte chunks: the second read covers 1000 to 1999 and
  // crosses the boundary at 1016.
  for (int64_t off = 0; off + 1000 <= int64_t(model.size()); off += 1000) {
    ASSERT_EQ(osRead(f, buffer.data(), 1000, off), KORVEX_OK);
    ASSERT_EQ(buffer.substr(0, 1000), model.substr(size_t(off), 1000)) << off;
  }
  for (int i = 0; i < 200; ++i) {
    // The offset stays below size - 3000 and n is at most 3000, so these reads never reach past
    // the end.
    int64_t off = rng() % (model.size() - 3000);
    int n = 1 + int(rng() % 3000);
    ASSERT_EQ(osRead(f, buffer.data(), n, off), KORVEX_OK);
    ASSERT_EQ(buffer.substr(0, size_t(n)), model.substr(size_t(off), size_t(n)));
  }
  // Overwrite inside, and a read past the end: zero-filled, short.
  ASSERT_EQ(osWrite(f, "XYZ", 3, 1015), KORVEX_OK);
  // Offset 1015 is the last byte of the first chunk, so "X" lands there and "YZ" in the second.
  // The read from 1012 then spans the seam.
  model.replace(1015, 3, "XYZ");
  ASSERT_EQ(osRead(f, buffer.data(), 10, 1012), KORVEX_OK);
  EXPECT_EQ(buffer.substr(0, 10), model.substr(1012, 10));
  ASSERT_EQ(osRead(f, buffer.data(), 100, int64_t(model.size()) - 10), KORVEX_IOERR_SHORT_READ);
  EXPECT_EQ(buffer.substr(0, 10), model.substr(model.size() - 10));
  EXPECT_EQ(buffer.substr(10, 90), std::string(90, '\0'));
  // A failed append leaves the content.
  korvex::testing::armAllocationFault(1, false);
  // 5000 bytes cannot fit in what is left of one 1016-byte chunk, so the append has to allocate.
  std::string big(5000, 'q');
  EXPECT_EQ(osWrite(f, big.data(), int(big.size()), int64_t(model.size())), KORVEX_IOERR_NOMEM);
  korvex::testing::disarmAllocationFault();
  ASSERT_EQ(osFileSize(f, &size), KORVEX_OK);
  EXPECT_EQ(size, int64_t(model.size()));
  ASSERT_EQ(osTruncate(f, 0), KORVEX_OK);
  ASSERT_EQ(osFileSize(f, &size), KORVEX_OK);
  EXPECT_EQ(size, 0);
  // Writing from offset 0 again shows that the journal is still usable after being truncated to
  // nothing.
  ASSERT_EQ(osWrite(f, "abc", 3, 0), KORVEX_OK);
  ASSERT_EQ(osRead(f, buffer.data(), 3, 0), KORVEX_OK);
  EXPECT_EQ(buffer.substr(0, 3), "abc");
  osClose(f);
}

// A master record built by hand into a memory journal.
std::string masterRecord(const std::string& name, uint32_t lengthField, int checksumDelta,
                         bool goodMagic) {
  // The 20 extra bytes are 4 before the name, then 4 for the length, 4 for the checksum and 8 for
  // the magic.
  std::string r(name.size() + 20, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  encodeMasterRecord(p, name.data(), int(name.size()), 0x40001);
  // Length and checksum are overwritten after encoding, so a case can spoil one field while the
  // others stay correct.
  put32(p + 4 + name.size(), lengthField);
  put32(p + 8 + name.size(), masterNameChecksum(name.data(), int(name.size())) + checksumDelta);
  if (!goodMagic) p[r.size() - 1] ^= 1;
  return r;
}

// Every case but the first breaks one condition. The length 1000 fits inside its 1245-byte journal
// and so fails on the 512 limit alone, while 5000 reaches back past the start of a 45-byte one.
TEST(JournalFormat, MasterRecordIsReadOnlyWhenPlausible) {
  const std::string name = "/data/main.db-mj0A0B0C9FF";
  const std::string prefix(600, 'r');  // page records before it
  struct Case {
    const char* what;
    std::string journal;
    const char* expected;
  } cases[] = {
      {"valid", prefix + masterRecord(name, uint32_t(name.size()), 0, true), name.c_str()},
      {"bad magic", prefix + masterRecord(name, uint32_t(name.size()), 0, false), ""},
      {"bad checksum", prefix + masterRecord(name, uint32_t(name.size()), 1, true), ""},
      {"zero length", prefix + masterRecord(name, 0, 0, true), ""},
      {"length past the start", masterRecord(name, 5000, 0, true), ""},
      {"length above the path limit", prefix + prefix + masterRecord(name, 1000, 0, true), ""},
      {"name with a zero byte", prefix + masterRecord(std::string("/a\0b-mj0A0B0C9FF", 16), 16, 0, true),
       ""},
      {"too short", "abc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryJournal mj;
    memoryJournalOpen(&mj);
    ASSERT_EQ(osWrite(&mj.base, c.journal.data(), int(c.journal.size()), 0), KORVEX_OK);
    char out[600];
    // An implausible record is not an error: the call still returns KORVEX_OK and reports "no
    // master" through an empty name.
    EXPECT_EQ(readMasterJournalName(&mj.base, out, sizeof out, 512), KORVEX_OK);
    EXPECT_STREQ(out, c.expected);
    osClose(&mj.base);
  }
}

TEST(JournalFormat, MasterJournalNames) {
  char out[64];
  ASSERT_TRUE(formatMasterJournalName(out, sizeof out, "/d/x.db", 0x0012AB7Fu));
  // The name ends in the eight upper-case hex digits with a 9 inserted before the last two:
  // 0012AB7F becomes 0012AB97F.
  EXPECT_STREQ(out, "/d/x.db-mj0012AB97F");
  // The full name takes 19 characters plus the terminator, so a 10-byte buffer must be refused.
  EXPECT_FALSE(formatMasterJournalName(out, 10, "/d/x.db", 1));
  struct Case {
    const char* name;
    bool form;
  } cases[] = {
      {"/d/x.db-mj0012AB97F", true}, {"/d/x.db-mj0012ab97f", false}, {"/d/x.db-mj0012AB87F", false},
      {"/d/x.db-mj0012AB97", false},  {"/d/-mj0012AB97F", false},    {"/etc/passwd", false},
  };
  // The rejected names have, in turn, lower-case digits, an 8 where the 9 belongs, one digit too
  // few, nothing between the slash and "-mj", and no suffix at all.
  for (const Case& c : cases) EXPECT_EQ(hasMasterJournalForm(c.name), c.form) << c.name;
}

}  // namespace
