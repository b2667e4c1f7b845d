// Sorter: sorts records of any number and size for ORDER BY, GROUP BY,
// DISTINCT and index creation (the SorterOpen cursor family).
//
// Records are collected in memory, newest first, in one packed buffer that
// grows by relocation (its links are offsets) or, when temporary storage is
// in memory, in one allocation per record. When the collected records would
// pass the maximum run size they are sorted and written to a temporary file
// as a sorted run. sorterSort then either sorts the list in memory (no run
// was written) or flushes what is left and merges every run: through one
// merge tree of at most 16 runs, or through several levels of trees with
// fan-in 16, inner levels buffering their output in a second temporary file.
//
// Workers: with a worker-thread limit above 0 and temporary storage on disk,
// runs are sorted and written, and merges run, in up to that many threads
// (at most 8), the last task always in the calling thread. Workers compare
// keys, so they are used only when every collation of the key is built in
// (binary, nocase, rtrim): a collation defined by a script must run on its
// interpreter's thread. A thread that cannot be started leaves its work to
// the calling thread; the result is the same.
//
// Order: records that compare equal come out in the order they went in
// (the in-memory sort is stable and an older run wins every tie of the
// merge).
//
// Life: collecting (sorterInsert) -> sorted (sorterSort, then sorterNext /
// sorterData / sorterCompare) -> sorterReset (collecting again, empty) or
// sorterClose. Every function returns a result code; errors are the
// allocator's KORVEX_NOMEM, the OS layer's codes for temporary files,
// KORVEX_CORRUPT for a record that does not decode, KORVEX_ERROR when
// waiting for a worker failed. After an error the sorter may only be reset
// or closed.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct KeyDescription;
struct Sorter;

// Makes a sorter for records described by key (copied: the sorter's copy
// belongs to no connection, so workers may use it). With no workers and
// keyFieldCount > 0, only the first keyFieldCount fields take part in
// comparisons. Sizes come from the main database (page size, cache size)
// and the connection (worker-thread limit, temporary storage, memory-map
// limit). KORVEX_NOMEM when it cannot be made (*out null).
int sorterOpen(Connection* c, const KeyDescription* key, int keyFieldCount, Sorter** out);

// Adds a record (size bytes, at least 1). May sort and write a run first.
int sorterInsert(Sorter* s, const uint8_t* record, int size);

// Ends the input and moves to the first record; *empty when there is none.
int sorterSort(Sorter* s, bool* empty);
// Moves to the next record; *atEnd once past the last.
int sorterNext(Sorter* s, bool* atEnd);
// The current record (valid until the sorter moves), or null with *size 0
// when there is none.
const uint8_t* sorterData(Sorter* s, int* size);

// Compares the record record[0..size) with the current record on their
// first keyColumns fields: *result < 0, 0 or > 0 as record sorts before,
// equal or after. A NULL in those fields of the current record gives -1
// (NULLs are never duplicates).
int sorterCompare(Sorter* s, const uint8_t* record, int size, int keyColumns, int* result);

// Discards every record, run and thread; the sorter collects again.
void sorterReset(Sorter* s);
// Resets and frees the sorter (null allowed).
void sorterClose(Connection* c, Sorter* s);

// What the sorter has done so far, for tests and statistics.
struct SorterStats {
  int runsWritten;  // sorted runs written to temporary files (every task)
  int mergeDepth;   // levels of merge trees above level 0, largest of any task
  bool threaded;    // workers were used (tasks > 1)
};
SorterStats sorterStats(const Sorter* s);

}  // namespace korvex
