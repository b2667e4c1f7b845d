// MemoryJournal: an in-memory file used as the rollback journal of
// in-memory databases and of the MEMORY journal mode, and as the statement
// sub-journal when temporary data lives in memory.
//
// The content is a chain of 1024-byte chunks (an 8-byte link and 1016 data
// bytes). Writes normally append; a write past the end fills the gap with
// zeros and one inside the content overwrites it. Reads copy from any
// offset and remember where the last one ended, so sequential reads do not
// walk the chain. Truncation frees the chunks past the new size (the page
// manager only ever truncates to 0). Sync does nothing; locks always
// succeed; file controls are not supported. Close frees everything.
//
// A failed allocation in write is KORVEX_IOERR_NOMEM and leaves the
// content as it was.
#pragma once

#include <cstdint>

#include "storage/vfs.h"

namespace korvex {

struct MemoryJournalChunk;

// Storage for one memory journal. `base` comes first, so a MemoryJournal*
// is usable wherever an OsFile* is.
struct MemoryJournal {
  OsFile base;
  MemoryJournalChunk* first;
  MemoryJournalChunk* last;
  int64_t lastStart;  // offset of the first byte of `last`
  int64_t capacity;   // bytes the chunks can hold
  int64_t size;
  // Read cursor: the chunk that holds offset readOffset (or null).
  MemoryJournalChunk* readChunk;
  int64_t readChunkStart;
  int64_t readOffset;
};

constexpr int kMemoryJournalChunkData = 1016;

// Opens an empty memory journal in `file` (never fails).
void memoryJournalOpen(MemoryJournal* file);
// True when `file` is open as a memory journal.
bool isMemoryJournal(const OsFile* file);

}  // namespace korvex
