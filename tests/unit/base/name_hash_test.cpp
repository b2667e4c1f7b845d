/*
 * Checks the case-blind name table: growth of its bucket array, lookup, replacement, removal and
 * behaviour when memory runs out. Elements sit on one linked list, and buckets are added once
 * there are enough of them. hashInsert does three jobs: it stores, replaces, or removes when given
 * null data, so its return value has to be read together with the arguments.
 */
#include "base/name_hash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "tests/support/fault_alloc.h"

namespace {

using korvex::HashElement;
using korvex::NameHash;
using korvex::hashClear;
using korvex::hashFind;
using korvex::hashInit;
using korvex::hashInsert;

// Looking up the flipped spelling proves that both hashing and comparison ignore case; a hash that
// did not would search the wrong bucket.
std::string flipCase(std::string s) {
  for (char& c : s) c = char(std::isupper(uint8_t(c)) ? std::tolower(c) : std::toupper(c));
  return s;
}

// Walks the links and not h.count, so a broken chain is noticed even when the counter is right.
uint32_t listLength(const NameHash& h) {
  uint32_t n = 0;
  for (HashElement* e = h.first; e; e = e->next) ++n;
  return n;
}

// A table given a larger limit keeps its runs short past 64 buckets, and
// keeps the limit when it is emptied.
TEST(NameHash, ALargerBucketLimit) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back("t" + std::to_string(i));
  NameHash h;
  hashInit(&h);
  korvex::hashSetBucketLimit(&h, 4096);
  // The table's own address serves as data: any non-null pointer will do, and null means the key
  // was new.
  for (const std::string& k : keys) ASSERT_EQ(hashInsert(&h, k.c_str(), &h), nullptr);
  EXPECT_GE(h.bucketCount, 1000u);
  EXPECT_LE(h.bucketCount, 4096u);
  for (const std::string& k : keys) EXPECT_EQ(hashFind(&h, flipCase(k).c_str()), &h);
  hashClear(&h);
  EXPECT_EQ(h.bucketLimit, 4096u);
}

TEST(NameHash, ThousandMixedCaseKeys) {
  std::vector<std::string> keys;
  std::vector<int> data(1000);
  for (int i = 0; i < 1000; ++i) {
    std::string k = "Key_" + std::to_string(i * 7919);
    for (size_t j = 0; j < k.size(); ++j) {
      if ((i + j) % 3 == 0) k[j] = char(std::toupper(uint8_t(k[j])));
      else k[j] = char(std::tolower(uint8_t(k[j])));
    }
    keys.push_back(k);
  }
  NameHash h;
  hashInit(&h);
  korvex::HashBucket* bucketsAt128 = nullptr;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(hashInsert(&h, keys[i].c_str(), &data[i]), nullptr);
    uint32_t n = uint32_t(i + 1);
    // There are no buckets below 10 elements. The 10th asks for twice the count, 20, which lasts
    // until the count passes 40; the 41st would ask for 82 and is held at the limit of 64.
    uint32_t expected = n < 10 ? 0 : n <= 40 ? 20 : 64;
    EXPECT_EQ(h.bucketCount, expected) << n;
    // At the cap the bucket array is kept, not rebuilt at the same size.
    if (n == 128) bucketsAt128 = h.buckets;
    if (n > 128) {
      ASSERT_EQ(h.buckets, bucketsAt128) << n;
    }
  }
  EXPECT_EQ(h.count, 1000u);
  EXPECT_EQ(listLength(h), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(hashFind(&h, flipCase(keys[i]).c_str()), &data[i]);
  EXPECT_EQ(hashFind(&h, "key_1"), nullptr);

  // Replacing returns the old data; a null data removes and returns it.
  int other = 0;
  // Replaces under the other spelling, so the count must stay at 1000 and the original spelling
  // must find the new data.
  std::string upper = flipCase(keys[5]);
  EXPECT_EQ(hashInsert(&h, upper.c_str(), &other), &data[5]);
  EXPECT_EQ(h.count, 1000u);
  EXPECT_EQ(hashFind(&h, keys[5].c_str()), &other);
  EXPECT_EQ(hashInsert(&h, "absent", nullptr), nullptr);
  for (int i = 0; i < 1000; ++i) {
    void* expected = i == 5 ? static_cast<void*>(&other) : &data[i];
    ASSERT_EQ(hashInsert(&h, keys[i].c_str(), nullptr), expected) << i;
    if (i == 500) {
      // Keys 0 to 500 are gone by now, which leaves 499 still linked and reachable.
      EXPECT_EQ(listLength(h), 499u);
      for (int j = 501; j < 1000; ++j) ASSERT_EQ(hashFind(&h, keys[j].c_str()), &data[j]);
    }
  }
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(h.bucketCount, 0u);
  EXPECT_EQ(h.buckets, nullptr);
  EXPECT_EQ(h.first, nullptr);
}

TEST(NameHash, AllocationFailures) {
  int64_t before = korvex::memoryUsed();
  const char* keys[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  int data[12];
  NameHash h;
  hashInit(&h);
  // Nine elements stay just below the size at which buckets are first allocated.
  for (int i = 0; i < 9; ++i) hashInsert(&h, keys[i], &data[i]);

  // An element that cannot be allocated: the data comes back, nothing changes.
  korvex::testing::armAllocationFault(1, false);
  // Getting back the same pointer that was passed in is how a failed insert is told from a new
  // key, which returns null.
  EXPECT_EQ(hashInsert(&h, keys[9], &data[9]), &data[9]);
  korvex::testing::disarmAllocationFault();
  EXPECT_EQ(h.count, 9u);

  // The 10th element is stored even though its rehash fails.
  korvex::testing::armAllocationFault(2, false);
  // The first allocation is the element and the second is the bucket array, so this fault hits the
  // rehash.
  EXPECT_EQ(hashInsert(&h, keys[9], &data[9]), nullptr);
  korvex::testing::disarmAllocationFault();
  EXPECT_EQ(h.bucketCount, 0u);
  EXPECT_EQ(h.count, 10u);
  // The next insert tries again.
  EXPECT_EQ(hashInsert(&h, keys[10], &data[10]), nullptr);
  // Sized from the present count: 11 elements give 22 buckets.
  EXPECT_EQ(h.bucketCount, 22u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(hashFind(&h, keys[i]), &data[i]);
  hashClear(&h);
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(korvex::memoryUsed(), before);
}

}  // namespace
