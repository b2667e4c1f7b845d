// Randomised model tests: table and index trees against std::map/std::set
// through inserts, replaces, deletes, commits and rollbacks, with payloads
// at and around the local limits and across pages, at every page size.
// After each batch the tree is compared with the model by scans in both
// directions, seeks (found and not found, with the sign of the result),
// counts and the integrity check.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

struct ModelParam {
  uint32_t pageSize;
  int autoVacuum;
  int operations;
  int batch;
};

std::string paramName(const ::testing::TestParamInfo<ModelParam>& info) {
  return "page" + std::to_string(info.param.pageSize) + "_av" + std::to_string(info.param.autoVacuum);
}

class BtreeModelTest : public ::testing::TestWithParam<ModelParam> {
 protected:
  void SetUp() override {
    path = dir.file("model.db");
    ASSERT_EQ(h.open(path), KORVEX_OK);
    ASSERT_EQ(btreeSetPageSize(h, int(GetParam().pageSize), 0, false), KORVEX_OK);
    ASSERT_EQ(btreeSetAutoVacuum(h, GetParam().autoVacuum), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &table), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(h, BTREE_BLOBKEY, &index), KORVEX_OK);
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    usable = uint32_t(btreeGetPageSize(h));
    limits = payloadLimits(usable);
  }

  // Payload sizes that matter: empty, at the table-leaf limit, one past it,
  // several pages, and ordinary small and medium rows.
  size_t tableSize(std::mt19937& rng) {
    switch (rng() % 10) {
      case 0: return 0;
      case 1: return limits.maxLeaf;
      case 2: return size_t(limits.maxLeaf) + 1;
      case 3: return usable * 3 + rng() % usable;
      case 4: return rng() % (usable / 2);
      default: return rng() % 60;
    }
  }
  // Blob lengths for index keys: short, around the index local limit (so
  // that records land exactly at and just past it), long enough to spill
  // over several pages (overflow cells on interior pages too).
  std::string indexBlob(std::mt19937& rng) {
    int kind = int(rng() % 10);
    size_t n;
    if (kind < 5) n = 1 + rng() % 12;
    else if (kind == 5) n = limits.maxLocal - 12;  // record exactly maxLocal bytes
    else if (kind == 6) n = limits.maxLocal - 11;  // one byte more
    else if (kind == 7) n = usable * 2 + rng() % usable;
    else n = 20 + rng() % 200;
    // Few distinct prefixes, so that many entries share their first bytes.
    std::string s(n, 'a');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (rng() % 3));
    return s;
  }

  void checkTable(const std::map<int64_t, std::string>& model, std::mt19937& rng) {
    ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
    EXPECT_EQ(scanTable(h, table), model);
    EXPECT_EQ(scanTable(h, table, true), model);
    Cursor c;
    ASSERT_EQ(c.open(h, table, false), KORVEX_OK);
    int64_t count = -1;
    ASSERT_EQ(cursorCount(c, &count), KORVEX_OK);
    EXPECT_EQ(count, int64_t(model.size()));
    for (int i = 0; i < 200; i++) {
      int64_t target = int64_t(rng() % 6000) - 100;
      int result = 99;
      ASSERT_EQ(cursorSeekRowid(c, target, rng() % 2, &result), KORVEX_OK);
      auto it = model.lower_bound(target);
      if (model.empty()) {
        EXPECT_EQ(result, -1);
        EXPECT_FALSE(cursorIsValid(c));
      } else if (it != model.end() && it->first == target) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(cursorRowid(c), target);
      } else if (result < 0) {
        ASSERT_NE(it, model.begin()) << target;
        EXPECT_EQ(cursorRowid(c), std::prev(it)->first) << target;
      } else {
        ASSERT_GT(result, 0);
        ASSERT_NE(it, model.end()) << target;
        EXPECT_EQ(cursorRowid(c), it->first) << target;
      }
    }
    // Ranges anywhere in a payload, starting on any overflow page.
    for (int i = 0; i < 40 && !model.empty(); i++) {
      auto it = model.lower_bound(int64_t(rng() % 5000));
      if (it == model.end()) it = model.begin();
      int result = 0;
      ASSERT_EQ(cursorSeekRowid(c, it->first, false, &result), KORVEX_OK);
      const std::string& d = it->second;
      uint32_t offset = d.empty() ? 0 : uint32_t(rng() % d.size());
      uint32_t amount = uint32_t(rng() % (d.size() - offset + 1));
      std::string part(amount, '\0');
      ASSERT_EQ(cursorReadPayload(c, offset, amount, part.data()), KORVEX_OK);
      EXPECT_EQ(part, d.substr(offset, amount)) << it->first << " at " << offset;
    }
    c.close();
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    EXPECT_EQ(integrity(h, {table, index}), "ok");
  }

  using IndexModel = std::set<std::pair<std::string, int64_t>>;

  void checkIndex(const IndexModel& model, KeyDescription* kd, std::mt19937& rng) {
    ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
    std::vector<std::string> expected;
    for (auto& [blob, rowid] : model) expected.push_back(indexRecord(blob, rowid));
    EXPECT_EQ(scanIndex(h, index, kd), expected);
    std::vector<std::string> reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(scanIndex(h, index, kd, true), reversed);
    Cursor c;
    ASSERT_EQ(c.open(h, index, false, kd), KORVEX_OK);
    int64_t count = -1;
    ASSERT_EQ(cursorCount(c, &count), KORVEX_OK);
    EXPECT_EQ(count, int64_t(model.size()));
    // Exact seeks find every entry.
    std::vector<std::pair<std::string, int64_t>> entries(model.begin(), model.end());
    for (int i = 0; i < 60 && !entries.empty(); i++) {
      auto& e = entries[rng() % entries.size()];
      SeekKey key(kd, indexRecord(e.first, e.second));
      int result = 99;
      ASSERT_EQ(cursorSeekKey(c, key.get(), rng() % 2, &result), KORVEX_OK);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(payloadOf(c), indexRecord(e.first, e.second));
      // The record layer reads the entry through the cursor's view.
      int64_t rowid = -1;
      ASSERT_EQ(indexEntryRowid(nullptr, cursorPayloadSource(c), &rowid), KORVEX_OK);
      EXPECT_EQ(rowid, e.second);
      int compared = 99;
      ASSERT_EQ(compareIndexEntry(nullptr, cursorPayloadSource(c), key.get(), &compared), KORVEX_OK);
      EXPECT_EQ(compared, 0);
    }
    // Missing keys: the cursor rests next to where the key would be, with
    // the sign saying on which side; a prefix steers to the first entry.
    for (int i = 0; i < 60; i++) {
      std::string blob = indexBlob(rng);
      int64_t rowid = int64_t(rng() % 1000);
      SeekKey full(kd, indexRecord(blob, rowid));
      int result = 99;
      ASSERT_EQ(cursorSeekKey(c, full.get(), false, &result), KORVEX_OK);
      auto it = model.lower_bound({blob, rowid});
      if (model.empty()) {
        EXPECT_EQ(result, -1);
      } else if (it != model.end() && *it == std::make_pair(blob, rowid)) {
        EXPECT_EQ(result, 0);
      } else if (result < 0) {
        ASSERT_NE(it, model.begin());
        EXPECT_EQ(payloadOf(c), indexRecord(std::prev(it)->first, std::prev(it)->second));
      } else {
        ASSERT_NE(it, model.end());
        EXPECT_EQ(payloadOf(c), indexRecord(it->first, it->second));
      }
      SeekKey prefix(kd, blobRecord(blob), +1);
      ASSERT_EQ(cursorSeekKey(c, prefix.get(), false, &result), KORVEX_OK);
      auto first = model.lower_bound({blob, INT64_MIN});
      bool atEnd = model.empty();
      if (result < 0) ASSERT_EQ(cursorNext(c, &atEnd), KORVEX_OK);
      EXPECT_NE(result, 0);
      if (first == model.end()) {
        EXPECT_TRUE(atEnd);
      } else {
        ASSERT_FALSE(atEnd);
        EXPECT_EQ(payloadOf(c), indexRecord(first->first, first->second));
      }
    }
    c.close();
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    EXPECT_EQ(integrity(h, {table, index}), "ok");
  }

  ScratchDir dir;
  std::string path;
  BtreeHandle h;
  uint32_t table = 0;
  uint32_t index = 0;
  uint32_t usable = 0;
  PayloadLimits limits{};
};

TEST_P(BtreeModelTest, TableInsertReplaceDelete) {
  const ModelParam p = GetParam();
  std::mt19937 rng(p.pageSize + p.autoVacuum);
  std::map<int64_t, std::string> committed;
  std::map<int64_t, std::string> model;
  for (int done = 0; done < p.operations; done += p.batch) {
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    Cursor c;
    ASSERT_EQ(c.open(h, table, true), KORVEX_OK);
    // Some batches append in order (the append path and quick balance),
    // some delete runs (merges and the root getting shallower).
    int mode = int(rng() % 4);
    for (int i = 0; i < p.batch; i++) {
      int op = int(rng() % 10);
      if (mode == 0) op = 0;
      if (mode == 1 && op < 7) op = 9;
      if (op < 6) {
        int64_t key = mode == 0 ? (model.empty() ? 1 : model.rbegin()->first + 1) : int64_t(rng() % 5000);
        std::string data = makeData(key * 7 + i, tableSize(rng));
        int zeros = rng() % 8 == 0 ? int(rng() % 300) : 0;
        bool empty = false;
        if (mode == 0) ASSERT_EQ(cursorLast(c, &empty), KORVEX_OK);
        ASSERT_EQ(cursorInsertRow(c, key, data.data(), int(data.size()), zeros, mode == 0, 0), KORVEX_OK);
        model[key] = data + std::string(size_t(zeros), '\0');
      } else if (!model.empty()) {
        int64_t key = int64_t(rng() % 5000);
        int result = 0;
        ASSERT_EQ(cursorSeekRowid(c, key, false, &result), KORVEX_OK);
        if (result == 0) {
          ASSERT_EQ(cursorDelete(c), KORVEX_OK);
          model.erase(key);
        }
      }
    }
    c.close();
    if (rng() % 5 == 0) {
      ASSERT_EQ(btreeRollback(h, KORVEX_OK, false), KORVEX_OK);
      model = committed;
    } else {
      ASSERT_EQ(btreeCommit(h), KORVEX_OK);
      committed = model;
    }
    checkTable(model, rng);
    if (HasFatalFailure()) return;
  }
  // Everything goes: the root is left as an empty leaf.
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(h, table, true), KORVEX_OK);
    bool empty = false;
    for (;;) {
      ASSERT_EQ(cursorFirst(c, &empty), KORVEX_OK);
      if (empty) break;
      ASSERT_EQ(cursorDelete(c), KORVEX_OK);
    }
  }
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  model.clear();
  checkTable(model, rng);
}

TEST_P(BtreeModelTest, IndexInsertReplaceDelete) {
  const ModelParam p = GetParam();
  std::mt19937 rng(7 * p.pageSize + p.autoVacuum);
  IndexKeys keys;
  IndexModel committed;
  IndexModel model;
  for (int done = 0; done < p.operations; done += p.batch) {
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    Cursor c;
    ASSERT_EQ(c.open(h, index, true, keys.kd), KORVEX_OK);
    bool deleting = rng() % 4 == 0;
    for (int i = 0; i < p.batch; i++) {
      if (!deleting && rng() % 10 < 7) {
        std::string blob = indexBlob(rng);
        int64_t rowid = int64_t(rng() % 1000);
        std::string record = indexRecord(blob, rowid);
        ASSERT_EQ(cursorInsertKey(c, record.data(), int64_t(record.size()), false, 0), KORVEX_OK);
        model.insert({blob, rowid});
      } else if (!model.empty()) {
        // Delete a present entry (it may sit on an interior page).
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        SeekKey key(keys.kd, indexRecord(it->first, it->second));
        int result = 99;
        ASSERT_EQ(cursorSeekKey(c, key.get(), false, &result), KORVEX_OK);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(cursorDelete(c), KORVEX_OK);
        model.erase(it);
      }
    }
    c.close();
    if (rng() % 5 == 0) {
      ASSERT_EQ(btreeRollback(h, KORVEX_OK, false), KORVEX_OK);
      model = committed;
    } else {
      ASSERT_EQ(btreeCommit(h), KORVEX_OK);
      committed = model;
    }
    checkIndex(model, keys.kd, rng);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(PageSizes, BtreeModelTest,
                         ::testing::Values(ModelParam{512, AUTOVACUUM_NONE, 6000, 300},
                                           ModelParam{1024, AUTOVACUUM_NONE, 20000, 500},
                                           ModelParam{1024, AUTOVACUUM_FULL, 8000, 400},
                                           ModelParam{4096, AUTOVACUUM_INCR, 12000, 600},
                                           ModelParam{8192, AUTOVACUUM_NONE, 4000, 400},
                                           ModelParam{65536, AUTOVACUUM_FULL, 1500, 300}),
                         paramName);

}  // namespace
