// Several processes share one database file through the file locks: each
// runs many small read-modify-write transactions on a counter page under a
// busy handler. No increment may be lost and no reader may see anything
// but a committed value.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "base/result_codes.h"
#include "storage/pager.h"
#include "tests/unit/storage/pager_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr uint32_t kCounterPage = 2;

struct Waiter {
  std::mt19937 rng;
  int calls = 0;
};

// Sleeps a little and asks for another try, for a bounded time.
int busyWait(void* arg) {
  auto* w = static_cast<Waiter*>(arg);
  if (++w->calls > 200000) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(50 + w->rng() % 300));
  return 1;
}

// The counter page holds the value in every word, so a reader would
// notice a page that is half old, half new.
void putCounter(void* data, int pageSize, uint32_t value) {
  auto* words = static_cast<uint32_t*>(data);
  for (int i = 0; i < pageSize / 4; ++i) words[i] = value;
}
bool getCounter(const void* data, int pageSize, uint32_t* value) {
  const auto* words = static_cast<const uint32_t*>(data);
  for (int i = 1; i < pageSize / 4; ++i) {
    if (words[i] != words[0]) return false;
  }
  *value = words[0];
  return true;
}

// One process's work, in the journal mode modes[id % size] ('d' delete, 'p'
// persist, 't' truncate). Exit codes: 0 done, 10+ a broken rule.
int worker(const std::string& path, int id, int increments, const std::string& modes) {
  Waiter waiter{std::mt19937(uint32_t(id) * 7919u), 0};
  PageManager* pm = openPager(path);
  if (!pm) return 10;
  const char mode = modes[size_t(id) % modes.size()];
  pagerSetJournalMode(pm, mode == 'd' ? JournalDelete : mode == 'p' ? JournalPersist : JournalTruncate);
  pagerSetBusyHandler(pm, busyWait, &waiter);
  uint32_t lastSeen = 0;
  int done = 0;
  while (done < increments) {
    bool readOnly = waiter.rng() % 4 == 0;
    int rc = pagerSharedLock(pm);
    if (rc == KORVEX_BUSY) continue;
    if (rc != KORVEX_OK) return 11;
    PageHandle* one = nullptr;
    PageHandle* counter = nullptr;
    if (pagerGet(pm, 1, &one, 0) != KORVEX_OK) return 12;
    if (pagerGet(pm, kCounterPage, &counter, 0) != KORVEX_OK) return 12;
    uint32_t value = 0;
    if (!getCounter(pagerPageData(counter), pagerPageSize(pm), &value)) return 13;
    if (value < lastSeen) return 14;  // a committed increment went missing
    lastSeen = value;
    if (!readOnly) {
      rc = pagerBegin(pm, false, false);
      if (rc == KORVEX_OK) rc = pagerWrite(counter);
      if (rc == KORVEX_OK) {
        putCounter(pagerPageData(counter), pagerPageSize(pm), value + 1);
        rc = pagerCommitPhaseOne(pm, nullptr, false);
        if (rc == KORVEX_OK) rc = pagerCommitPhaseTwo(pm);
        if (rc == KORVEX_OK) {
          ++done;
          lastSeen = value + 1;
        } else {
          pagerRollback(pm);
        }
      }
      if (rc != KORVEX_OK && rc != KORVEX_BUSY) return 15;
    }
    pagerRelease(counter);
    pagerRelease(one);
    // Give the others a chance, as a real workload would between statements.
    if (rc == KORVEX_BUSY) std::this_thread::sleep_for(std::chrono::microseconds(waiter.rng() % 200));
  }
  pagerClose(pm);
  return 0;
}

KORVEX_CHILD_MAIN(incrementWorker) {
  return worker(args.at(0), std::stoi(args.at(1)), std::stoi(args.at(2)), args.at(3));
}

// Journal modes of the processes, as a run of mode letters. Where an open
// file cannot be deleted (Windows), connections that keep their journal
// open between transactions (persist, truncate) and connections that
// delete it cannot share a file: the deleter's commit fails. There the
// two families run apart.
class PagerProcesses : public ::testing::TestWithParam<const char*> {};

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(JournalModes, PagerProcesses, ::testing::Values("d", "pt"));
#else
INSTANTIATE_TEST_SUITE_P(JournalModes, PagerProcesses, ::testing::Values("dpt"));
#endif

TEST_P(PagerProcesses, ConcurrentIncrementsLoseNothing) {
  ScratchDir dir;
  std::string path = dir.file("counter.db");
  {
    PageManager* pm = openPager(path);
    WriteTxn t(pm);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    ASSERT_EQ(writePage(pm, 1, 1), KORVEX_OK);
    PageHandle* p = nullptr;
    ASSERT_EQ(pagerGet(pm, kCounterPage, &p, 0), KORVEX_OK);
    ASSERT_EQ(pagerWrite(p), KORVEX_OK);
    putCounter(pagerPageData(p), pagerPageSize(pm), 0);
    pagerRelease(p);
    ASSERT_EQ(t.commit(), KORVEX_OK);
    t.finish();
    pagerClose(pm);
  }
  const int kProcesses = 5;
  const int kIncrements = 150;
  std::vector<ChildProcess> children;
  for (int id = 0; id < kProcesses; ++id) {
    children.push_back(
        startChild("incrementWorker",
                   {path, std::to_string(id), std::to_string(kIncrements), GetParam()}));
    ASSERT_NE(children.back().handle, -1);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(waitChild(children[i]), 0) << "process " << i;
  }
  PageManager* pm = openPager(path);
  ASSERT_EQ(pagerSharedLock(pm), KORVEX_OK);
  PageHandle* p = nullptr;
  ASSERT_EQ(pagerGet(pm, kCounterPage, &p, 0), KORVEX_OK);
  uint32_t value = 0;
  ASSERT_TRUE(getCounter(pagerPageData(p), pagerPageSize(pm), &value));
  EXPECT_EQ(value, uint32_t(kProcesses * kIncrements));
  pagerRelease(p);
  pagerClose(pm);
}

}  // namespace
