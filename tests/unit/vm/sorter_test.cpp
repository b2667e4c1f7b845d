// The external sorter: more data than its memory (many runs, multi-level
// merges), with and without workers, a stable order for equal keys, keys
// with descending and collated fields, comparisons against the current
// record, and failures: I/O errors in runs and merges, out of memory, and
// threads that cannot start.
#ifndef _WIN32
#include <dlfcn.h>
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/collation_registry.h"
#include "storage/btree.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/vm/vm_fixture.h"
#include "vm/key.h"
#include "vm/record.h"
#include "vm/sorter.h"

using namespace korvex;
using namespace korvex::testing;

#ifndef _WIN32
// Thread creation can be refused for a test: this definition takes the
// place of the C library's for the whole test binary. (A Windows program
// cannot stand in for its runtime's _beginthreadex this way; there the
// refusal test does not run.)
namespace {
std::atomic<bool> gRefuseThreads{false};
std::atomic<int> gThreadsRefused{0};
std::atomic<int> gThreadsStarted{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (gRefuseThreads.load()) {
    gThreadsRefused++;
    return EAGAIN;
  }
  gThreadsStarted++;
  return real(thread, attr, start, arg);
}
#endif

namespace {

// A row of the tests: a text key, a number that says where it came from,
// and a payload.
struct Row {
  std::string key;
  int64_t sequence;
  std::string payload;
};

std::string record(Connection* c, const Row& row) {
  Value fields[3];
  for (Value& v : fields) v.init(c);
  fields[0].setText(row.key.data(), int64_t(row.key.size()), ENC_UTF8, VALUE_STATIC);
  fields[1].setInt64(row.sequence);
  fields[2].setText(row.payload.data(), int64_t(row.payload.size()), 0, VALUE_STATIC);
  Value out;
  out.init(c);
  EXPECT_EQ(buildRecord(fields, 3, nullptr, 4, ENC_UTF8, &out), KORVEX_OK);
  std::string bytes(out.z, size_t(out.n));
  out.releaseFull();
  return bytes;
}

// Key and sequence of a sorted record (decoded without allocating, so
// that allocation faults stay inside the sorter).
std::pair<std::string, int64_t> decode(KeyDescription* kd, const uint8_t* bytes, int size) {
  alignas(8) char space[512];
  void* block;
  UnpackedKey* key = newUnpackedKey(kd, space, sizeof(space), &block);
  key->fieldCount = 2;
  EXPECT_EQ(decodeRecordKey(kd, size, bytes, key), KORVEX_OK);
  return {std::string(key->values[0].z, size_t(key->values[0].n)), key->values[1].u.i};
}

std::vector<Row> randomRows(int count, int distinctKeys, int payloadBytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Row> rows;
  rows.reserve(size_t(count));
  for (int i = 0; i < count; i++) {
    Row row;
    row.key = "k" + std::to_string(random() % uint32_t(distinctKeys));
    row.sequence = i;
    row.payload.assign(size_t(payloadBytes + int(random() % 16)), char('a' + i % 26));
    rows.push_back(std::move(row));
  }
  return rows;
}

class SorterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installFaultVfs(false);
    ASSERT_EQ(openConnection(scratchDatabase("sorter.db").c_str(), OpenReadWrite | OpenCreate,
                             "faultvfs", &c),
              KORVEX_OK);
    // Small pages and a small cache: runs of 250 pages of 512 bytes.
    BtreeFile* main = c->databases[0].btree;
    ASSERT_EQ(btreeSetPageSize(main, 512, -1, false), KORVEX_OK);
    btreeSetCacheSize(main, 10);
    kd = newKeyDescription(c, 1, 0);  // only the text key is compared
  }
  void TearDown() override {
    disarmIoFault();
    releaseKeyDescription(kd);
    EXPECT_EQ(closeConnection(c), KORVEX_OK);
    uninstallFaultVfs();
  }

  void setWorkers(int n) { setLimit(c, LIMIT_WORKER_THREADS, n); }

  // Sorts rows; returns the result code of the first failure (0 when all
  // went well) and the (key, sequence) pairs read back.
  int sortRows(const std::vector<Row>& rows, std::vector<std::pair<std::string, int64_t>>* out,
               SorterStats* stats = nullptr, int keyFields = 0) {
    std::vector<std::string> records;
    for (const Row& row : rows) records.push_back(record(c, row));
    return sortRecords(records, out, stats, keyFields);
  }

  int sortRecords(const std::vector<std::string>& records,
                  std::vector<std::pair<std::string, int64_t>>* out, SorterStats* stats = nullptr,
                  int keyFields = 0) {
    Sorter* s = nullptr;
    int rc = sorterOpen(c, kd, keyFields, &s);
    if (rc != KORVEX_OK) return rc;
    for (const std::string& bytes : records) {
      rc = sorterInsert(s, reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
      if (rc != KORVEX_OK) break;
    }
    bool empty = true;
    if (rc == KORVEX_OK) rc = sorterSort(s, &empty);
    bool atEnd = empty;
    while (rc == KORVEX_OK && !atEnd) {
      int size;
      const uint8_t* bytes = sorterData(s, &size);
      out->push_back(decode(kd, bytes, size));
      rc = sorterNext(s, &atEnd);
    }
    if (stats) *stats = sorterStats(s);
    sorterClose(c, s);
    return rc;
  }

  // What a stable sort on the key gives.
  static std::vector<std::pair<std::string, int64_t>> expected(std::vector<Row> rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.key < b.key; });
    std::vector<std::pair<std::string, int64_t>> result;
    for (const Row& row : rows) result.emplace_back(row.key, row.sequence);
    return result;
  }

  Connection* c = nullptr;
  KeyDescription* kd = nullptr;
};

TEST_F(SorterTest, SortsStablyInMemoryAndAcrossRunsWithAndWithoutWorkers) {
  struct Case {
    const char* name;
    int rows;
    int payload;
    int workers;
    int minRuns;
    int depth;
  };
  // 128000-byte runs; packed records of these rows take 48 to 96 bytes.
  const Case cases[] = {
      {"in memory", 500, 8, 0, 0, 0},
      {"sixteen runs or fewer", 20000, 8, 0, 2, 0},
      {"more than sixteen runs", 60000, 20, 0, 17, 1},
      {"in memory, workers", 500, 8, 4, 0, 0},
      // Threaded merges split the runs among the tasks: no depth to check.
      {"more than sixteen runs, workers", 60000, 20, 4, 17, -1},
      {"more than sixteen runs, one worker", 60000, 20, 1, 17, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    setWorkers(k.workers);
    const std::vector<Row> rows = randomRows(k.rows, k.rows / 10, k.payload, 7);
    std::vector<std::pair<std::string, int64_t>> sorted;
    SorterStats stats{};
    ASSERT_EQ(sortRows(rows, &sorted, &stats), KORVEX_OK);
    EXPECT_EQ(sorted, expected(rows));
    EXPECT_GE(stats.runsWritten, k.minRuns);
    if (k.minRuns == 0) EXPECT_EQ(stats.runsWritten, 0);
    if (k.depth >= 0) EXPECT_EQ(stats.mergeDepth, k.depth);
    EXPECT_EQ(stats.threaded, k.workers > 0);
  }
}

TEST_F(SorterTest, MoreThan256RunsMergeInThreeLevels) {
  setWorkers(0);
  const std::vector<Row> rows = randomRows(450000, 30000, 40, 11);
  std::vector<std::pair<std::string, int64_t>> sorted;
  SorterStats stats{};
  ASSERT_EQ(sortRows(rows, &sorted, &stats), KORVEX_OK);
  EXPECT_GT(stats.runsWritten, 256);
  EXPECT_EQ(stats.mergeDepth, 2);
  EXPECT_EQ(sorted, expected(rows));
}

TEST_F(SorterTest, EmptyInputAndTemporaryStorageInMemory) {
  std::vector<std::pair<std::string, int64_t>> sorted;
  ASSERT_EQ(sortRows({}, &sorted), KORVEX_OK);
  EXPECT_TRUE(sorted.empty());

  // Kept in memory, nothing is ever written and no worker is used.
  c->tempStore = 2;
  setWorkers(4);
  const std::vector<Row> rows = randomRows(60000, 100, 20, 3);
  SorterStats stats{};
  ASSERT_EQ(sortRows(rows, &sorted, &stats), KORVEX_OK);
  EXPECT_EQ(stats.runsWritten, 0);
  EXPECT_FALSE(stats.threaded);
  EXPECT_EQ(sorted, expected(rows));
}

TEST_F(SorterTest, RecordsLargerThanPagesCrossBuffersAndRuns) {
  // 100 KB payloads: every record spans many read buffers and each run
  // holds one or two records; mapping the run files gives the same result.
  for (int64_t mapLimit : {int64_t(0), int64_t(1) << 30}) {
    SCOPED_TRACE(mapLimit);
    c->mmapSize = mapLimit;
    const std::vector<Row> rows = randomRows(40, 10, 100000, 5);
    std::vector<std::pair<std::string, int64_t>> sorted;
    SorterStats stats{};
    ASSERT_EQ(sortRows(rows, &sorted, &stats), KORVEX_OK);
    EXPECT_GT(stats.runsWritten, 16);
    EXPECT_EQ(sorted, expected(rows));
  }
}

TEST_F(SorterTest, DescendingAndCollatedFieldsAndKeyTruncation) {
  // Key: key text under nocase, descending; then the sequence ascending.
  KeyDescription* two = newKeyDescription(c, 2, 0);
  two->collations[0] = findCollation(c, ENC_UTF8, "NOCASE", false);
  two->sortOrder[0] = 1;
  std::vector<Row> rows;
  const char* keys[] = {"b", "A", "a", "B", "c", "C"};
  for (int i = 0; i < 6000; i++) rows.push_back({keys[(i * 7) % 6], int64_t(6000 - i), "p"});
  releaseKeyDescription(kd);
  kd = two;
  for (int workers : {0, 3}) {
    SCOPED_TRACE(workers);
    setWorkers(workers);
    std::vector<std::pair<std::string, int64_t>> sorted;
    ASSERT_EQ(sortRows(rows, &sorted), KORVEX_OK);
    ASSERT_EQ(sorted.size(), rows.size());
    for (size_t i = 1; i < sorted.size(); i++) {
      const int order = strcasecmp(sorted[i - 1].first.c_str(), sorted[i].first.c_str());
      ASSERT_GE(order, 0) << i;
      if (order == 0) ASSERT_LT(sorted[i - 1].second, sorted[i].second) << i;
    }
  }
  // Without workers the sort may compare only the first field: equal keys
  // then keep their input order.
  setWorkers(0);
  std::vector<std::pair<std::string, int64_t>> sorted;
  ASSERT_EQ(sortRows(rows, &sorted, nullptr, 1), KORVEX_OK);
  for (size_t i = 1; i < sorted.size(); i++) {
    if (strcasecmp(sorted[i - 1].first.c_str(), sorted[i].first.c_str()) == 0) {
      ASSERT_GT(sorted[i - 1].second, sorted[i].second) << i;
    }
  }
}

int reverseCollation(void*, int n1, const void* a, int n2, const void* b) {
  return -compareBinary(nullptr, n1, a, n2, b);
}

TEST_F(SorterTest, CollationsOutsideTheEngineKeepTheSortInTheCallingThread) {
  ASSERT_EQ(createCollation(c, "reverse", ENC_UTF8, nullptr, reverseCollation, nullptr), KORVEX_OK);
  kd->collations[0] = findCollation(c, ENC_UTF8, "reverse", false);
  setWorkers(4);
  std::vector<Row> rows = randomRows(30000, 500, 20, 9);
  std::vector<std::pair<std::string, int64_t>> sorted;
  SorterStats stats{};
  ASSERT_EQ(sortRows(rows, &sorted, &stats), KORVEX_OK);
  EXPECT_FALSE(stats.threaded);
  EXPECT_GT(stats.runsWritten, 0);
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key > b.key; });
  ASSERT_EQ(sorted.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) ASSERT_EQ(sorted[i].second, rows[i].sequence) << i;
}

#ifndef _WIN32
TEST_F(SorterTest, ThreadsThatCannotStartLeaveTheWorkToTheCaller) {
  setWorkers(4);
  const std::vector<Row> rows = randomRows(60000, 6000, 20, 13);
  gThreadsRefused = 0;
  gRefuseThreads = true;
  std::vector<std::pair<std::string, int64_t>> sorted;
  SorterStats stats{};
  const int rc = sortRows(rows, &sorted, &stats);
  gRefuseThreads = false;
  ASSERT_EQ(rc, KORVEX_OK);
  EXPECT_TRUE(stats.threaded);
  EXPECT_GT(gThreadsRefused.load(), 0);
  EXPECT_EQ(sorted, expected(rows));
}
#endif

TEST_F(SorterTest, CompareAgainstTheCurrentRecord) {
  KeyDescription* two = newKeyDescription(c, 2, 0);
  releaseKeyDescription(kd);
  kd = two;
  Sorter* s;
  ASSERT_EQ(sorterOpen(c, kd, 0, &s), KORVEX_OK);
  auto make = [&](const char* key, bool nullKey, int64_t n) {
    Value fields[2];
    fields[0].init(c);
    fields[1].init(c);
    if (!nullKey) fields[0].setText(key, -1, ENC_UTF8, VALUE_STATIC);
    fields[1].setInt64(n);
    Value out;
    out.init(c);
    EXPECT_EQ(buildRecord(fields, 2, nullptr, 4, ENC_UTF8, &out), KORVEX_OK);
    std::string bytes(out.z, size_t(out.n));
    out.releaseFull();
    return bytes;
  };
  for (const std::string& r : {make(nullptr, true, 1), make("m", false, 5)}) {
    ASSERT_EQ(sorterInsert(s, reinterpret_cast<const uint8_t*>(r.data()), int(r.size())), KORVEX_OK);
  }
  bool empty;
  ASSERT_EQ(sorterSort(s, &empty), KORVEX_OK);
  ASSERT_FALSE(empty);
  int result;
  // The current record (NULL, 1) has a NULL key field: never equal.
  const std::string nullOne = make(nullptr, true, 1);
  ASSERT_EQ(sorterCompare(s, reinterpret_cast<const uint8_t*>(nullOne.data()), int(nullOne.size()), 1,
                          &result),
            KORVEX_OK);
  EXPECT_EQ(result, -1);
  bool atEnd;
  ASSERT_EQ(sorterNext(s, &atEnd), KORVEX_OK);
  ASSERT_FALSE(atEnd);
  struct Probe {
    const char* key;
    int64_t n;
    int columns;
    int sign;
  };
  for (const Probe& probe : {Probe{"m", 9, 1, 0}, Probe{"m", 9, 2, 1}, Probe{"m", 2, 2, -1},
                             Probe{"a", 9, 1, -1}, Probe{"z", 0, 1, 1}}) {
    const std::string r = make(probe.key, false, probe.n);
    ASSERT_EQ(sorterCompare(s, reinterpret_cast<const uint8_t*>(r.data()), int(r.size()),
                            probe.columns, &result),
              KORVEX_OK);
    EXPECT_EQ((result > 0) - (result < 0), probe.sign) << probe.key << probe.n << probe.columns;
  }
  ASSERT_EQ(sorterNext(s, &atEnd), KORVEX_OK);
  EXPECT_TRUE(atEnd);
  sorterClose(c, s);
}

TEST_F(SorterTest, IoErrorsInRunsAndMergesAreReturnedCleanly) {
  const std::vector<Row> rows = randomRows(40000, 4000, 20, 17);
  struct Case {
    unsigned kinds;
    int workers;
  };
  for (const Case& k : {Case{FaultWrite, 0}, Case{FaultRead, 0}, Case{FaultOpen, 0},
                        Case{FaultWrite, 2}, Case{FaultRead, 2}, Case{FaultOpen, 2}}) {
    setWorkers(k.workers);
    armIoFault(k.kinds, 1 << 30, false);
    std::vector<std::pair<std::string, int64_t>> sorted;
    ASSERT_EQ(sortRows(rows, &sorted), KORVEX_OK);
    const int64_t operations = ioOperationsSinceArm();
    disarmIoFault();
    ASSERT_GT(operations, 0);
    // The first, a middle and a late operation of the kind fail. With
    // workers the count of operations depends on which task writes which
    // run, so a late position may not be reached: that run must succeed.
    int failedRuns = 0;
    for (int64_t at : {int64_t(1), operations / 2, operations}) {
      SCOPED_TRACE(std::to_string(k.kinds) + " at " + std::to_string(at) + " workers " +
                   std::to_string(k.workers));
      armIoFault(k.kinds, int(at), false);
      sorted.clear();
      const int rc = sortRows(rows, &sorted);
      const int hits = ioFaultsHit();
      disarmIoFault();
      ASSERT_LE(hits, 1);
      const int expectedCode = k.kinds == FaultWrite  ? KORVEX_IOERR_WRITE
                               : k.kinds == FaultRead ? KORVEX_IOERR_READ
                                                      : KORVEX_CANTOPEN;
      EXPECT_EQ(rc, hits ? expectedCode : KORVEX_OK);
      if (!hits) EXPECT_EQ(sorted, expected(rows));
      failedRuns += hits;
    }
    EXPECT_GE(failedRuns, 2);
  }
  // The connection is unharmed.
  std::vector<std::pair<std::string, int64_t>> sorted;
  ASSERT_EQ(sortRows(rows, &sorted), KORVEX_OK);
  EXPECT_EQ(sorted, expected(rows));
}

TEST_F(SorterTest, OutOfMemoryAtEveryAllocation) {
  // Few rows in runs of a few records: every allocation of opening,
  // collecting, flushing, merging (with background mergers) and reading
  // fails once; each run either sorts correctly or reports KORVEX_NOMEM.
  const std::vector<Row> rows = randomRows(600, 60, 2000, 19);
  std::vector<std::string> records;
  for (const Row& row : rows) records.push_back(record(c, row));
  for (int workers : {0, 2}) {
    setWorkers(workers);
    bool completed = false;
    for (int countdown = 1; !completed && countdown < 5000; countdown++) {
      std::vector<std::pair<std::string, int64_t>> sorted;
      armAllocationFault(countdown, false);
      const int rc = sortRecords(records, &sorted);
      const int hits = allocationFaultsHit();
      disarmAllocationFault();
      if (hits == 0) {
        ASSERT_EQ(rc, KORVEX_OK);
        EXPECT_EQ(sorted, expected(rows));
        completed = true;
      } else {
        ASSERT_TRUE(rc == KORVEX_OK || rc == KORVEX_NOMEM) << countdown << " " << rc;
        if (rc == KORVEX_OK) EXPECT_EQ(sorted, expected(rows));
      }
    }
    EXPECT_TRUE(completed);
    c->mallocFailed = false;
  }
}

}  // namespace
