// The sorter's comparison of two records and the stable in-memory sort of
// a list of collected records.
#include <cstring>

#include "core/collation_registry.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "vm/key.h"
#include "vm/record.h"
#include "vm/sorter_internal.h"
#include "base/varint.h"

namespace korvex {

namespace {

inline bool isIntegerType(uint32_t type) { return (type >= 1 && type <= 6) || type == 8 || type == 9; }

inline bool comparesAsBytes(const CollationDef* collation) {
  return collation == nullptr || collation->compare == compareBinary;
}

// Decodes b into the task's key (its first keyColumns fields).
void unpackSecond(SorterTask* task, const uint8_t* b, int nb) {
  UnpackedKey* key = task->unpacked;
  KeyDescription* kd = key->description();
  key->fieldCount = kd->keyColumns;
  if (decodeRecordKey(kd, nb, b, key) != KORVEX_OK) key->errorCode = KORVEX_CORRUPT;
}

// Orders the first fields of a and b without decoding either record when
// both are integers, or both byte strings of one kind compared by bytes.
// Returns false when the general comparison must decide.
bool compareFirstFields(const KeyDescription* kd, const uint8_t* a, int na, const uint8_t* b,
                        int nb, int* result) {
  if (na < 2 || nb < 2 || a[0] >= 0x80 || b[0] >= 0x80 || a[0] > na || b[0] > nb) return false;
  uint32_t ta;
  uint32_t tb;
  if (readVarint32Limited(a + 1, a + a[0], &ta) == 0) return false;
  if (readVarint32Limited(b + 1, b + b[0], &tb) == 0) return false;
  const uint8_t* bodyA = a + a[0];
  const uint8_t* bodyB = b + b[0];
  const uint32_t lengthA = serialBodySize(ta);
  const uint32_t lengthB = serialBodySize(tb);
  if (a[0] + uint64_t(lengthA) > uint64_t(na) || b[0] + uint64_t(lengthB) > uint64_t(nb)) {
    return false;  // the general comparison reports the damage
  }
  int rc;
  if (isIntegerType(ta) && isIntegerType(tb)) {
    const int64_t x = readRecordInt(bodyA, ta);
    const int64_t y = readRecordInt(bodyB, tb);
    rc = x < y ? -1 : (x > y ? 1 : 0);
  } else if (ta >= 12 && tb >= 12 && (ta & 1) == (tb & 1) &&
             (!(ta & 1) || comparesAsBytes(kd->collations[0]))) {
    const uint32_t common = lengthA < lengthB ? lengthA : lengthB;
    rc = common ? std::memcmp(bodyA, bodyB, common) : 0;
    if (rc == 0) rc = lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
  } else {
    return false;
  }
  *result = kd->sortOrder[0] ? -rc : rc;
  return true;
}

SorterRecord* mergeLists(SorterTask* task, SorterRecord* first, SorterRecord* second) {
  SorterRecord* result = nullptr;
  SorterRecord** tail = &result;
  bool cached = false;
  while (first && second) {
    const int res = compareRecords(task, &cached, recordBytes(first), first->size,
                                   recordBytes(second), second->size);
    if (res <= 0) {
      *tail = first;
      tail = &first->link.next;
      first = first->link.next;
    } else {
      *tail = second;
      tail = &second->link.next;
      second = second->link.next;
      cached = false;
    }
  }
  *tail = first ? first : second;
  return result;
}

}  // namespace

int taskUnpackedKey(SorterTask* task) {
  if (task->unpacked) return KORVEX_OK;
  task->unpacked = newUnpackedKey(task->sorter->key, nullptr, 0, &task->unpackedBlock);
  return task->unpacked ? KORVEX_OK : KORVEX_NOMEM;
}

int compareRecords(SorterTask* task, bool* cachedSecond, const uint8_t* a, int na,
                   const uint8_t* b, int nb) {
  UnpackedKey* key = task->unpacked;
  const KeyDescription* kd = key->description();
  int result;
  if (compareFirstFields(kd, a, na, b, nb, &result)) {
    if (result != 0 || kd->keyColumns <= 1) return result;
    if (!*cachedSecond) {
      unpackSecond(task, b, nb);
      *cachedSecond = true;
    }
    return compareRecordToKey(na, a, key, true);
  }
  if (!*cachedSecond) {
    unpackSecond(task, b, nb);
    *cachedSecond = true;
  }
  return compareRecordToKey(na, a, key, false);
}

int sortList(SorterTask* task, SorterList* list) {
  int rc = taskUnpackedKey(task);
  if (rc != KORVEX_OK) return rc;
  task->unpacked->errorCode = 0;
  SorterRecord* slots[64] = {};
  SorterRecord* p = list->head;
  uint8_t* const memory = list->memory;
  while (p) {
    SorterRecord* next;
    if (memory) {
      next = p->link.offset == kEndOfList ? nullptr
                                          : reinterpret_cast<SorterRecord*>(memory + p->link.offset);
    } else {
      next = p->link.next;
    }
    p->link.next = nullptr;
    int i = 0;
    // p is older than everything in the slots (the list is newest first),
    // so as the first operand it wins ties: the sort is stable.
    for (; slots[i]; i++) {
      p = mergeLists(task, p, slots[i]);
      slots[i] = nullptr;
    }
    slots[i] = p;
    p = next;
  }
  // Lower slots hold older records.
  p = nullptr;
  for (SorterRecord* slot : slots) {
    if (slot) p = p ? mergeLists(task, p, slot) : slot;
  }
  list->head = p;
  return task->unpacked->errorCode;
}

void freeListRecords(SorterList* list) {
  if (!list->memory) {
    SorterRecord* p = list->head;
    while (p) {
      SorterRecord* next = p->link.next;
      memFree(p);
      p = next;
    }
  }
  list->head = nullptr;
  list->runBytes = 0;
}

}  // namespace korvex
