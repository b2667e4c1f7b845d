// The sorter's records, shared by its files (vm/sorter*.cpp). Only the
// sorter uses them; vm/sorter.h is the interface.
//
// Ownership: the Sorter owns its tasks (their lists, unpacked keys and
// temporary files), its packed buffer, its key copy, and the merge it
// builds: the MergeTree (one task) or the final RunReader (several). A
// MergeTree owns its readers; a RunReader owns the BackgroundMerger that
// feeds it (if any); a BackgroundMerger owns the MergeTree it drains.
//
// Threads: a worker touches only its own SorterTask and the merge objects
// of that task; the main thread hands a list and buffer to a task before
// starting its thread and touches neither before joining it. Each task runs
// at most one thread at a time (SorterTask::thread).
#pragma once

#include <cstdint>

#include "vm/sorter.h"
#include "vm/worker_thread.h"

namespace korvex {

struct BackgroundMerger;
struct KeyDescription;
struct OsFile;
struct UnpackedKey;
struct Vfs;

constexpr int kMergeFanIn = 16;
constexpr int kMaxWorkers = 8;
constexpr int64_t kMaxRunSize = 536870912;
// The end of a packed list's offset links.
constexpr int64_t kEndOfList = -1;

// An in-memory record: this header, then the record's bytes.
struct SorterRecord {
  int32_t size;
  int32_t unused;
  union {
    SorterRecord* next;  // separately allocated records, and any list once sorted
    int64_t offset;      // packed records: the next record's offset in the buffer
  } link;
};
static_assert(sizeof(SorterRecord) == 16, "record header");

inline uint8_t* recordBytes(SorterRecord* r) { return reinterpret_cast<uint8_t*>(r + 1); }

// Records collected since the last flush, newest first.
struct SorterList {
  SorterRecord* head;
  int64_t runBytes;  // sum of record sizes plus their varint sizes
  uint8_t* memory;   // the packed buffer, or null (separate allocations)
};

// A temporary file and where its data ends.
struct SorterFile {
  OsFile* file;
  int64_t end;
};

struct SorterTask {
  Sorter* sorter;
  WorkerThread thread;
  UnpackedKey* unpacked;  // this task's decoded key (comparisons)
  void* unpackedBlock;    // its allocation
  SorterList list;        // handed over by the main thread for one flush
  SorterFile runs;        // sorted runs, one after another
  SorterFile buffer;      // regions of this task's background mergers
  int runCount;
};

// Reads records one after another from a region of a temporary file: a
// run (its size varint first) or a background merger's region.
struct RunReader {
  SorterTask* task;
  OsFile* file;           // null at end of data
  int64_t offset;         // next byte to read
  int64_t end;            // end of the region
  uint8_t* buffer;        // one page, filled at page-aligned offsets
  int bufferSize;
  int64_t bufferStart;    // file offset of buffer[0]
  int bufferFill;         // valid bytes in buffer
  const uint8_t* map;     // the whole file mapped (runs only), or null
  int64_t mapSize;
  uint8_t* scratch;       // records that cross a buffer boundary
  int scratchSize;
  const uint8_t* record;  // current record, null at end of data
  int recordSize;
  BackgroundMerger* merger;  // feeds this reader, or null
};

// A tournament over `count` readers (a power of two, at least 2): tree[1]
// is the index of the reader with the smallest current record; tree[i]
// for 1 <= i < count the winner of its sub-tree.
struct MergeTree {
  SorterTask* task;
  int count;
  RunReader* readers;
  int* tree;
};

// Drains a MergeTree into two alternating regions of its task's buffer
// file: one is read while the other is filled (by a thread, or at once).
struct BackgroundMerger {
  SorterTask* task;
  MergeTree* tree;
  int64_t start;           // region 0 starts here, region 1 at start + maxSize
  int64_t maxSize;
  int64_t filled[2];       // bytes written into each region by its last fill
  int fillRegion;          // the region the next fill writes
  bool treeStarted;        // the tree's readers hold their first records
  bool eof;                // the tree is exhausted
  bool useThread;
};

struct Sorter {
  Connection* connection;
  Vfs* vfs;
  KeyDescription* key;     // private copy, no connection
  int64_t minRunSize;
  int64_t maxRunSize;      // 0: temporary storage in memory, never written
  int64_t largestRecord;   // largest size + varint size seen
  int pageSize;
  int64_t mmapLimit;       // run files no larger than this are mapped for reading
  RunReader* finalReader;  // threaded merge output
  MergeTree* mergeTree;    // single-task merge output
  UnpackedKey* unpacked;   // sorterCompare's decoded current record
  void* unpackedBlock;
  SorterList list;
  int64_t packedOffset;
  int64_t packedSize;
  bool runsUsed;
  bool threadsUsed;
  int lastTask;
  int taskCount;
  // The task that wrote each run, in the order the runs were made (the
  // merge keeps that order, so equal records stay in input order).
  uint8_t* runTasks;
  int runTotal;
  int runCapacity;
  int mergeDepth;
  int runsWritten;
  SorterTask tasks[kMaxWorkers + 1];
};

// ---- sorter_list.cpp
// Compares two records with the task's key; cachedSecond says b is still
// the record last decoded into the task's unpacked key (updated). Errors go
// to task->unpacked->errorCode.
int compareRecords(SorterTask* task, bool* cachedSecond, const uint8_t* a, int na,
                   const uint8_t* b, int nb);
// Sorts the task's list (stable); the links become pointers. Returns the
// comparator's error code.
int sortList(SorterTask* task, SorterList* list);
// Frees separately allocated records and empties the list (a packed buffer
// stays).
void freeListRecords(SorterList* list);
// The task's unpacked key, made on first use (KORVEX_NOMEM).
int taskUnpackedKey(SorterTask* task);

// ---- sorter_run.cpp
// Opens the task's file (runs or buffer) when it is not open yet.
int openSorterFile(SorterTask* task, SorterFile* f);
void closeSorterFile(SorterFile* f);
// Sorts list and appends it to the task's run file as one run; the list
// is emptied (its separate records freed) whatever happens.
int writeRun(SorterTask* task, SorterList* list);
// A reader over [offset, end) of file; withRunSize reads the run's size
// varint first and narrows end to it.
int openRunReader(RunReader* r, SorterTask* task, OsFile* file, int64_t offset, int64_t end,
                  bool withRunSize, bool mayMap);
// The next record (r->record null at end of data).
int advanceRunReader(RunReader* r);
void freeRunReader(RunReader* r);

// Appends varint-length records to a file through a page-sized buffer.
struct RunWriter {
  OsFile* file;
  uint8_t* buffer;
  int bufferSize;
  int start;           // first byte of the buffer not yet in the file
  int fill;            // bytes of the buffer in use
  int64_t pageOffset;  // file offset of buffer[0] (page-aligned)
  int rc;              // first error; later writes do nothing
};
int openRunWriter(RunWriter* w, OsFile* file, int64_t offset, int pageSize);
void writeVarintTo(RunWriter* w, uint64_t v);
void writeBytesTo(RunWriter* w, const uint8_t* bytes, int n);
// Flushes and frees the buffer; returns the first error; *end is the
// offset after the last byte written.
int closeRunWriter(RunWriter* w, int64_t* end);

// ---- sorter_merge.cpp
// Builds the merge of every task's runs (after every worker was joined).
int buildMerge(Sorter* s);
// A reader over a merger reached the end of its region: the next region is
// read (waiting for, or doing, its fill), or the reader is at end of data.
int mergerNextRegion(RunReader* r);
// Joins the merger's thread (if any) and frees it with its tree (null ok).
void freeBackgroundMerger(BackgroundMerger* m);
// The merge's current record; stepping the single-task tree.
int mergeTreeNext(MergeTree* t, bool* atEnd);
const RunReader* mergeTreeWinner(const MergeTree* t);
void freeMergeTree(MergeTree* t);

}  // namespace korvex
