// RowIdSet against a model: sorted reads without duplicates, and batched
// membership tests across many batches (which exercises the forest's
// merges).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "base/allocator.h"
#include "vm/rowid_set.h"
#include "vm/value.h"

using namespace korvex;

namespace {

struct Register {
  Value v;
  Register() {
    v.init(nullptr);
    EXPECT_EQ(makeRowIdSet(&v), 0);
  }
  ~Register() { v.releaseFull(); }
  RowIdSet* set() { return v.u.rowIdSet; }
};

}  // namespace

TEST(RowIdSet, ReadsAscendingWithoutDuplicates) {
  const int64_t before = memoryUsed();
  {
    Register r;
    for (int64_t v : {5, 3, 5, 1}) rowIdSetInsert(r.set(), v);
    std::vector<int64_t> out;
    int64_t v;
    while (rowIdSetNext(r.set(), &v)) out.push_back(v);
    EXPECT_EQ(out, (std::vector<int64_t>{1, 3, 5}));
  }
  {
    // Enough values for several pool blocks and deep merge slots, with the
    // extremes of the range.
    Register r;
    std::mt19937_64 rng(7);
    std::set<int64_t> model;
    for (int i = 0; i < 20000; i++) {
      int64_t v = int64_t(rng() % 5000) - 2500;
      if (i == 100) v = INT64_MIN;
      if (i == 200) v = INT64_MAX;
      rowIdSetInsert(r.set(), v);
      model.insert(v);
    }
    std::vector<int64_t> out;
    int64_t v;
    while (rowIdSetNext(r.set(), &v)) out.push_back(v);
    EXPECT_EQ(out, std::vector<int64_t>(model.begin(), model.end()));
    // Emptied by the last read: its pool is gone.
    EXPECT_EQ(r.set()->blocks, nullptr);
  }
  {
    // Already ascending input stays on the sorted fast path.
    Register r;
    for (int64_t v = 0; v < 100; v++) rowIdSetInsert(r.set(), v * 3);
    EXPECT_TRUE(r.set()->flags & ROWIDSET_SORTED);
    int64_t v;
    for (int64_t expect = 0; expect < 100; expect++) {
      ASSERT_TRUE(rowIdSetNext(r.set(), &v));
      EXPECT_EQ(v, expect * 3);
    }
    EXPECT_FALSE(rowIdSetNext(r.set(), &v));
  }
  EXPECT_EQ(memoryUsed(), before);
}

TEST(RowIdSet, BatchedTestsSeeOnlyEarlierBatches) {
  Register r;
  // Batch 1: a value inserted in the batch is not yet visible to it.
  EXPECT_FALSE(rowIdSetTest(r.set(), 1, 5));
  rowIdSetInsert(r.set(), 5);
  EXPECT_FALSE(rowIdSetTest(r.set(), 1, 5));
  EXPECT_TRUE(rowIdSetTest(r.set(), 2, 5));

  // Many batches against a model: every value inserted in an earlier batch
  // is found, later ones are not.
  std::mt19937_64 rng(11);
  std::set<int64_t> earlier{5};
  std::set<int64_t> current;
  for (int batch = 3; batch < 200; batch++) {
    for (int k = 0; k < 30; k++) {
      int64_t v = int64_t(rng() % 4000);
      bool found = rowIdSetTest(r.set(), batch, v);
      ASSERT_EQ(found, earlier.count(v) > 0) << "batch " << batch << " value " << v;
      if (!found) {
        rowIdSetInsert(r.set(), v);
        current.insert(v);
      }
    }
    earlier.insert(current.begin(), current.end());
    current.clear();
  }
}
