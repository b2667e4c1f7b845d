// The sorter's life: opening (sizes, workers, the key copy), collecting
// records in the packed buffer, flushing them as runs (in a worker when
// one is free), sorting, reading, comparing, reset and close.
#include "vm/sorter.h"

#include <cstring>

#include "base/allocator.h"
#include "core/collation_registry.h"
#include "base/config.h"
#include "core/connection.h"
#include "base/result_codes.h"
#include "storage/btree.h"
#include "storage/page_cache.h"
#include "storage/pager.h"
#include "vm/key.h"
#include "vm/sorter_internal.h"
#include "base/varint.h"

namespace korvex {

namespace {

// Floor for the main cache size when it sets the maximum run size: with 4096-byte pages, a cache
// of 10 pages still allows runs of 250 * 4096 = 1024000 bytes, subject to kMaxRunSize.
constexpr int kMinCachePages = 250;

// Decided by comparison function, not by name. A null collation counts as built in.
bool builtInCollation(const CollationDef* collation) {
  if (!collation) return true;
  return collation->compare == compareBinary || collation->compare == compareNoCaseCollation ||
         collation->compare == compareRtrim;
}

// A script collation must run on its interpreter's thread: workers only
// when every collation of the key is one of the built-in ones.
bool keyAllowsWorkers(const KeyDescription* key) {
  // The extra columns are checked too, so one foreign collation anywhere in the key rules out
  // workers.
  const int slots = key->keyColumns + key->extraColumns;
  for (int i = 0; i < slots; i++) {
    if (!builtInCollation(key->collations[i])) return false;
  }
  return true;
}

// The copy is allocated for all columns and its arrays are filled before keyColumns is lowered, so
// only the count shrinks. A keyFieldCount of 0, or one not below keyColumns, leaves the key whole.
KeyDescription* copyKey(const KeyDescription* key, int keyFieldCount) {
  KeyDescription* copy = newKeyDescription(nullptr, key->keyColumns, key->extraColumns);
  if (!copy) return nullptr;
  const int slots = key->keyColumns + key->extraColumns + 1;
  copy->encoding = key->encoding;
  std::memcpy(copy->sortOrder, key->sortOrder, size_t(slots));
  std::memcpy(copy->collations, key->collations, sizeof(CollationDef*) * size_t(slots));
  if (keyFieldCount > 0 && keyFieldCount < key->keyColumns) {
    copy->keyColumns = uint16_t(keyFieldCount);
  }
  return copy;
}

// Cache size of the main database in pages.
int64_t mainCachePages(BtreeFile* b, int pageSize) {
  if (!b) return 2000;
  // A setting of zero or more is a page count; a negative one is a size in KiB. For example, -2000
  // with 4096-byte pages gives 2000 * 1024 / 4096 = 500 pages.
  const int64_t configured = pagerCache(btreePager(b))->configuredSize;
  if (configured >= 0) return configured;
  return -configured * 1024 / pageSize;
}

// Thread entry point. It works on the task's own list, which flushList filled before the start, so
// the sorter can collect into its own list meanwhile.
int writeRunWork(void* arg) {
  auto* task = static_cast<SorterTask*>(arg);
  return writeRun(task, &task->list);
}

// Notes that the next run is written by task k.
int noteRun(Sorter* s, int k) {
  // runTasks keeps one byte per run, in the order the runs were cut from the input. The array
  // grows 64, 128, 256 and so on; a failed growth leaves the old array and the count untouched.
  if (s->runTotal == s->runCapacity) {
    const int capacity = s->runCapacity ? s->runCapacity * 2 : 64;
    auto* grown = static_cast<uint8_t*>(memRealloc(s->runTasks, capacity));
    if (!grown) return KORVEX_NOMEM;
    s->runTasks = grown;
    s->runCapacity = capacity;
  }
  s->runTasks[s->runTotal++] = uint8_t(k);
  return KORVEX_OK;
}

// Forgets the records without freeing them and keeps list.memory, so in packed mode the same
// buffer is filled again from offset 0.
void emptySorterList(Sorter* s) {
  s->list.head = nullptr;
  s->list.runBytes = 0;
  s->packedOffset = 0;
}

// Writes the collected records as a run: in a worker that is free, or in
// the calling thread (the last task) when none is.
int flushList(Sorter* s) {
  s->runsUsed = true;
  if (s->taskCount == 1) {
    int rc = noteRun(s, 0);
    if (rc == KORVEX_OK) rc = writeRun(&s->tasks[0], &s->list);
    emptySorterList(s);
    return rc;
  }
  const int workers = s->taskCount - 1;
  SorterTask* chosen = nullptr;
  for (int i = 0; i < workers; i++) {
    // Round robin from the task after the last one used: with 3 workers and lastTask 0 the order
    // is 1, 2, 0.
    const int k = (s->lastTask + 1 + i) % workers;
    SorterTask* task = &s->tasks[k];
    // Only a thread that has already finished is joined here, so the search does not wait for a
    // run still being written. The join also delivers that earlier run's error, which ends this
    // flush.
    if (task->thread.finished.load(std::memory_order_acquire)) {
      const int rc = workerJoin(&task->thread);
      if (rc != KORVEX_OK) return rc;
    }
    if (!workerOutstanding(&task->thread)) {
      chosen = task;
      s->lastTask = k;
      break;
    }
  }
  // With every worker busy the calling thread writes the run itself, which also keeps input from
  // piling up faster than it can be written.
  if (!chosen) {
    int rc = noteRun(s, s->taskCount - 1);
    if (rc == KORVEX_OK) rc = writeRun(&s->tasks[s->taskCount - 1], &s->list);
    emptySorterList(s);
    return rc;
  }
  // Hand the list (and in packed mode the buffer) to the task; the sorter
  // goes on with the task's previous buffer or a new one of the same size.
  uint8_t* spare = chosen->list.memory;
  // The spare must be picked up before chosen->list is overwritten below, or the task's old buffer
  // would be lost. A task that has had no list yet has none, so one is allocated.
  const bool fresh = s->list.memory && !spare;
  if (fresh) {
    spare = static_cast<uint8_t*>(memAlloc(s->packedSize));
    if (!spare) return KORVEX_NOMEM;
  }
  // Done before the handover: on failure the records still belong to the sorter and only a newly
  // allocated spare has to be freed.
  if (noteRun(s, int(chosen - s->tasks)) != KORVEX_OK) {
    if (fresh) memFree(spare);
    return KORVEX_NOMEM;
  }
  chosen->list = s->list;
  if (s->list.memory) {
    s->list.memory = spare;
    // The spare may differ in size from the buffer given away, so the capacity is read again.
    s->packedSize = memSize(spare);
  }
  emptySorterList(s);
  s->threadsUsed = true;
  // Started last, once the sorter no longer refers to the list. From here until the join the
  // task's list and buffer belong to the worker.
  workerStart(&chosen->thread, writeRunWork, chosen);
  return KORVEX_OK;
}

// Joins every worker, the last task first (its thread drives the final
// merger, which restarts the others); the first error wins.
int joinAll(Sorter* s) {
  int rc = KORVEX_OK;
  // The loop goes on after an error, so no thread is left running whatever the result.
  for (int k = s->taskCount - 1; k >= 0; k--) {
    const int joined = workerJoin(&s->tasks[k].thread);
    if (rc == KORVEX_OK) rc = joined;
  }
  return rc;
}

}  // namespace

int sorterOpen(Connection* c, const KeyDescription* key, int keyFieldCount, Sorter** out) {
  *out = nullptr;
  const bool tempInMemory = c->tempStore == 2;
  int workers = 0;
  if (!tempInMemory && keyAllowsWorkers(key)) {
    workers = c->limits[LIMIT_WORKER_THREADS];
    if (workers > kMaxWorkers) workers = kMaxWorkers;
    if (workers < 0) workers = 0;
  }
  auto* s = static_cast<Sorter*>(memAllocZero(sizeof(Sorter)));
  if (!s) return KORVEX_NOMEM;
  s->connection = c;
  s->vfs = c->vfs;
  s->taskCount = workers + 1;
  // The shortened key is used only without workers; with them the full key is compared.
  s->key = copyKey(key, workers == 0 ? keyFieldCount : 0);
  if (!s->key) {
    memFree(s);
    return KORVEX_NOMEM;
  }
  // Every thread must be initialised before the first path that calls sorterClose, because closing
  // joins them all.
  for (int k = 0; k < s->taskCount; k++) {
    s->tasks[k].sorter = s;
    workerInit(&s->tasks[k].thread);
  }
  BtreeFile* main = c->databases[0].btree;
  s->pageSize = main ? btreeGetPageSize(main) : 1024;
  s->mmapLimit = c->mmapSize;
  // With temporary storage in memory this block is skipped: maxRunSize stays 0 and list.memory
  // null, which makes sorterInsert allocate per record and never flush.
  if (!tempInMemory) {
    s->minRunSize = int64_t(s->pageSize) * globalConfig().sorterRunPages;
    int64_t cache = mainCachePages(main, s->pageSize);
    if (cache < kMinCachePages) cache = kMinCachePages;
    s->maxRunSize = cache * s->pageSize;
    if (s->maxRunSize > kMaxRunSize) s->maxRunSize = kMaxRunSize;
    s->list.memory = static_cast<uint8_t*>(memAlloc(s->pageSize));
    if (!s->list.memory) {
      sorterClose(c, s);
      return KORVEX_NOMEM;
    }
    s->packedSize = memSize(s->list.memory);
  }
  *out = s;
  return KORVEX_OK;
}

int sorterInsert(Sorter* s, const uint8_t* record, int size) {
  if (size < 1) return KORVEX_CORRUPT;  // a record holds at least its header size
  // Two sizes are kept: runBytes is the record with a varint length before it, while need is the
  // space in memory, with the SorterRecord header.
  const int64_t runBytes = size + varintSize(uint64_t(size));
  const int64_t need = int64_t(size) + int64_t(sizeof(SorterRecord));
  // The test on packedOffset lets a record larger than maxRunSize into an empty buffer, and
  // ensures that a flushed run holds at least one record.
  if (s->maxRunSize > 0 && s->list.memory && s->packedOffset > 0 &&
      s->packedOffset + need > s->maxRunSize) {
    const int rc = flushList(s);
    if (rc != KORVEX_OK) return rc;
  }
  s->list.runBytes += runBytes;
  if (runBytes > s->largestRecord) s->largestRecord = runBytes;

  SorterRecord* r;
  if (s->list.memory) {
    if (s->packedOffset + need > s->packedSize) {
      // Doubles until the record fits, caps the result at maxRunSize, then raises it again if this
      // one record needs more. With 4096 bytes, offset 4000 and need 5000, the size goes 8192,
      // then 16384, before the cap.
      int64_t grown = s->packedSize * 2;
      while (grown < s->packedOffset + need) grown *= 2;
      if (grown > s->maxRunSize) grown = s->maxRunSize;
      if (grown < s->packedOffset + need) grown = s->packedOffset + need;
      // The buffer may move, so head is saved as an offset and rebuilt afterwards. The links
      // inside are offsets already and need no change.
      const int64_t headOffset = s->list.head ? reinterpret_cast<uint8_t*>(s->list.head) - s->list.memory : -1;
      auto* moved = static_cast<uint8_t*>(memRealloc(s->list.memory, grown));
      if (!moved) return KORVEX_NOMEM;
      s->list.memory = moved;
      s->packedSize = memSize(moved);
      if (headOffset >= 0) s->list.head = reinterpret_cast<SorterRecord*>(moved + headOffset);
    }
    r = reinterpret_cast<SorterRecord*>(s->list.memory + s->packedOffset);
    // Offset 0 is the first record's real position, so the end of the list needs its own marker,
    // kEndOfList.
    r->link.offset = s->list.head ? reinterpret_cast<uint8_t*>(s->list.head) - s->list.memory
                                  : kEndOfList;
    // Rounded up to a multiple of 8 to keep the next header aligned: a need of 45 advances the
    // offset by 48.
    s->packedOffset += (need + 7) & ~int64_t(7);
  } else {
    r = static_cast<SorterRecord*>(memAlloc(need));
    if (!r) return KORVEX_NOMEM;
    r->link.next = s->list.head;
  }
  r->size = size;
  r->unused = 0;
  std::memcpy(recordBytes(r), record, size_t(size));
  s->list.head = r;
  return KORVEX_OK;
}

int sorterSort(Sorter* s, bool* empty) {
  // No run was written, so the list is sorted in memory by the last task, in the calling thread.
  if (!s->runsUsed) {
    *empty = s->list.head == nullptr;
    return sortList(&s->tasks[s->taskCount - 1], &s->list);
  }
  *empty = false;
  // Earlier runs are never empty, so there is at least one record even if the list is empty now.
  // The workers are joined even when this flush fails, and the merge is built only once every run
  // is complete.
  int rc = s->list.head ? flushList(s) : KORVEX_OK;
  const int joined = joinAll(s);
  if (rc == KORVEX_OK) rc = joined;
  if (rc == KORVEX_OK) rc = buildMerge(s);
  return rc;
}

int sorterNext(Sorter* s, bool* atEnd) {
  // The source is whichever sorterSort left behind: a final reader, a merge tree, or the sorted
  // list. sorterData tests them in the same order.
  if (s->finalReader) {
    const int rc = advanceRunReader(s->finalReader);
    *atEnd = s->finalReader->record == nullptr;
    return rc;
  }
  if (s->mergeTree) return mergeTreeNext(s->mergeTree, atEnd);
  SorterRecord* head = s->list.head;
  if (head) {
    s->list.head = head->link.next;
    // Without a packed buffer each record is freed as it is passed, so a pointer from sorterData
    // dies here.
    if (!s->list.memory) memFree(head);
  }
  *atEnd = s->list.head == nullptr;
  return KORVEX_OK;
}

const uint8_t* sorterData(Sorter* s, int* size) {
  const RunReader* r = nullptr;
  if (s->finalReader) {
    r = s->finalReader;
  } else if (s->mergeTree) {
    r = mergeTreeWinner(s->mergeTree);
  } else if (s->list.head) {
    *size = s->list.head->size;
    return recordBytes(s->list.head);
  }
  if (r && r->record) {
    *size = r->recordSize;
    return r->record;
  }
  *size = 0;
  return nullptr;
}

int sorterCompare(Sorter* s, const uint8_t* record, int size, int keyColumns, int* result) {
  int currentSize;
  const uint8_t* current = sorterData(s, &currentSize);
  *result = 0;
  if (!current) return KORVEX_OK;
  KeyDescription* kd = s->key;
  // Allocated on the first comparison and reused until sorterReset frees it.
  if (!s->unpacked) {
    s->unpacked = newUnpackedKey(kd, nullptr, 0, &s->unpackedBlock);
    if (!s->unpacked) return KORVEX_NOMEM;
  }
  UnpackedKey* key = s->unpacked;
  // Caps the request at one field more than the key columns: for a 2-column key, asking for 5
  // fields compares 3.
  const int capacity = kd->keyColumns + 1;
  key->fieldCount = uint16_t(keyColumns < capacity ? keyColumns : capacity);
  if (decodeRecordKey(kd, currentSize, current, key) != KORVEX_OK) return KORVEX_CORRUPT;
  for (int i = 0; i < key->fieldCount && i < keyColumns; i++) {
    if (key->values[i].flags & VAL_NULL) {
      *result = -1;
      return KORVEX_OK;
    }
  }
  // The comparison reports failure through the key, which is reused, so an old error must be
  // cleared first.
  key->errorCode = 0;
  *result = compareRecordToKey(size, record, key);
  return key->errorCode;
}

void sorterReset(Sorter* s) {
  // Threads must stop before anything below is freed, since they work on the tasks' lists and
  // files.
  joinAll(s);
  if (s->finalReader) {
    freeRunReader(s->finalReader);
    memFree(s->finalReader);
    s->finalReader = nullptr;
  }
  freeMergeTree(s->mergeTree);
  s->mergeTree = nullptr;
  for (int k = 0; k < s->taskCount; k++) {
    SorterTask* task = &s->tasks[k];
    memFree(task->unpackedBlock);
    task->unpacked = nullptr;
    task->unpackedBlock = nullptr;
    freeListRecords(&task->list);
    memFree(task->list.memory);
    task->list.memory = nullptr;
    closeSorterFile(&task->runs);
    closeSorterFile(&task->buffer);
    task->runCount = 0;
  }
  // The sorter's own buffer and the runTasks array are kept for the next round of collecting;
  // sorterClose frees them.
  freeListRecords(&s->list);
  s->runsUsed = false;
  s->threadsUsed = false;
  s->packedOffset = 0;
  s->largestRecord = 0;
  s->mergeDepth = 0;
  s->lastTask = 0;
  s->runTotal = 0;
  memFree(s->unpackedBlock);
  s->unpacked = nullptr;
  s->unpackedBlock = nullptr;
}

// The reset comes first because it joins the workers, which may still be comparing with s->key. It
// also copes with a sorter that sorterOpen could not finish.
void sorterClose(Connection*, Sorter* s) {
  if (!s) return;
  sorterReset(s);
  memFree(s->list.memory);
  memFree(s->runTasks);
  releaseKeyDescription(s->key);
  memFree(s);
}

// The run counts and merge depth go back to 0 in sorterReset, so they cover only the current
// round.
SorterStats sorterStats(const Sorter* s) {
  SorterStats stats{};
  for (int k = 0; k < s->taskCount; k++) stats.runsWritten += s->tasks[k].runCount;
  stats.mergeDepth = s->mergeDepth;
  stats.threaded = s->taskCount > 1;
  return stats;
}

}  // namespace korvex
