// MemoryJournal: a chunked in-memory file behind the FileMethods table.
#include "storage/memory_journal.h"

#include <cstring>

#include "base/allocator.h"
#include "base/result_codes.h"

namespace korvex {

struct MemoryJournalChunk {
  MemoryJournalChunk* next;
  uint8_t data[kMemoryJournalChunkData];
};
// With 4-byte pointers the struct would come to 1020 bytes and the build would stop here, so the
// data size and the link size have to change together.
static_assert(sizeof(MemoryJournalChunk) == 1024, "one chunk is 1024 bytes");

namespace {

// The cast holds only while base stays the first member of MemoryJournal.
MemoryJournal* asJournal(OsFile* f) { return reinterpret_cast<MemoryJournal*>(f); }

// Takes the link before freeing the chunk that holds it. A null chain is allowed.
void freeChunks(MemoryJournalChunk* c) {
  while (c) {
    MemoryJournalChunk* next = c->next;
    memFree(c);
    c = next;
  }
}

// The chunk holding `offset` (< capacity) and the offset where it starts.
// Appends land in the last chunk and sequential reads continue from the
// read cursor, so neither walks the chain.
MemoryJournalChunk* locate(MemoryJournal* j, int64_t offset, int64_t* chunkStart) {
  MemoryJournalChunk* c;
  int64_t start;
  // This test also covers offsets from which a write is about to fill chunks that reserve has just
  // linked in.
  if (j->last && offset >= j->lastStart) {
    *chunkStart = j->lastStart;
    return j->last;
  }
  // The links only go forward, so the cursor helps only when its chunk starts at or before offset.
  // An earlier offset restarts from the first chunk.
  if (j->readChunk && j->readChunkStart <= offset) {
    c = j->readChunk;
    start = j->readChunkStart;
  } else {
    c = j->first;
    start = 0;
  }
  // Offset 2500 from the first chunk: starts 0 and 1016 are passed, and the walk stops at 2032
  // because that chunk reaches to 3048.
  while (c && start + kMemoryJournalChunkData <= offset) {
    c = c->next;
    start += kMemoryJournalChunkData;
  }
  *chunkStart = start;
  return c;
}

int mjClose(OsFile* f) {
  MemoryJournal* j = asJournal(f);
  freeChunks(j->first);
  // Clearing the whole struct also nulls base.methods, so the file counts as closed and a second
  // osClose does nothing.
  std::memset(j, 0, sizeof(*j));
  return KORVEX_OK;
}

// Copies what exists and reports the rest as a short read. With size 1500, a read of 1000 bytes at
// offset 1000 copies 16 bytes from the first chunk and 484 from the second, then zeroes the other
// 500.
int mjRead(OsFile* f, void* buffer, int amount, int64_t offset) {
  MemoryJournal* j = asJournal(f);
  auto* out = static_cast<uint8_t*>(buffer);
  int available = 0;
  if (offset < j->size) {
    int64_t left = j->size - offset;
    available = left < amount ? int(left) : amount;
  }
  if (available < amount) std::memset(out + available, 0, size_t(amount - available));
  if (available > 0) {
    int64_t start;
    MemoryJournalChunk* c = locate(j, offset, &start);
    int done = 0;
    while (done < available) {
      int within = int(offset + done - start);
      int n = kMemoryJournalChunkData - within;
      if (n > available - done) n = available - done;
      std::memcpy(out + done, c->data + within, size_t(n));
      done += n;
      // Steps on only while bytes remain, so that c and start still describe the chunk of the last
      // byte copied when the cursor is set below.
      if (done < available) {
        c = c->next;
        start += kMemoryJournalChunkData;
      }
    }
    int64_t end = offset + available;
    // A read that ends exactly on a chunk border leaves the next byte in the following chunk.
    // Without a following chunk the cursor stays here, and locate walks on from it once the file
    // has grown.
    if (end - start == kMemoryJournalChunkData && c->next) {
      c = c->next;
      start += kMemoryJournalChunkData;
    }
    j->readChunk = c;
    j->readChunkStart = start;
    j->readOffset = end;
  }
  return available < amount ? KORVEX_IOERR_SHORT_READ : KORVEX_OK;
}

// Appends chunks until the content can hold `size` bytes. All or nothing.
bool reserve(MemoryJournal* j, int64_t size) {
  // New chunks form a chain of their own and are linked to the journal only when all of them
  // exist, so a failure frees just these. From capacity 1016, a request for 2500 bytes adds chunks
  // at 1016 and 2032 and gives capacity 3048.
  MemoryJournalChunk* added = nullptr;
  MemoryJournalChunk* addedLast = nullptr;
  int64_t capacity = j->capacity;
  int64_t lastStart = j->lastStart;
  while (capacity < size) {
    auto* c = static_cast<MemoryJournalChunk*>(memAlloc(sizeof(MemoryJournalChunk)));
    if (!c) {
      freeChunks(added);
      return false;
    }
    c->next = nullptr;
    if (addedLast) addedLast->next = c;
    else added = c;
    addedLast = c;
    lastStart = capacity;
    capacity += kMemoryJournalChunkData;
  }
  if (added) {
    if (j->last) j->last->next = added;
    else j->first = added;
    j->last = addedLast;
    j->lastStart = lastStart;
    j->capacity = capacity;
  }
  return true;
}

int mjWrite(OsFile* f, const void* buffer, int amount, int64_t offset) {
  MemoryJournal* j = asJournal(f);
  if (amount <= 0) return KORVEX_OK;
  int64_t end = offset + amount;
  // Space is reserved before any byte or the size changes, which is what keeps a failed write
  // without effect.
  if (end > j->capacity && !reserve(j, end)) return KORVEX_IOERR_NOMEM;
  // Zero any gap between the old end and the write.
  if (offset > j->size) {
    // The gap must be cleared because a chunk kept by a truncation still holds old bytes past the
    // size. With size 100 and a write at 2000, this zeroes 916 bytes in the first chunk and 984 in
    // the second.
    int64_t gapStart = j->size;
    int64_t start;
    MemoryJournalChunk* c = locate(j, gapStart, &start);
    int64_t pos = gapStart;
    while (pos < offset) {
      int within = int(pos - start);
      int n = kMemoryJournalChunkData - within;
      if (n > offset - pos) n = int(offset - pos);
      std::memset(c->data + within, 0, size_t(n));
      pos += n;
      c = c->next;
      start += kMemoryJournalChunkData;
    }
  }
  if (end > j->size) j->size = end;
  int64_t start;
  MemoryJournalChunk* c = locate(j, offset, &start);
  auto* in = static_cast<const uint8_t*>(buffer);
  int done = 0;
  while (done < amount) {
    int within = int(offset + done - start);
    int n = kMemoryJournalChunkData - within;
    if (n > amount - done) n = amount - done;
    std::memcpy(c->data + within, in + done, size_t(n));
    done += n;
    // This may become null after the last chunk, but then the loop ends, since the reserved
    // capacity covers the whole write.
    c = c->next;
    start += kMemoryJournalChunkData;
  }
  return KORVEX_OK;
}

int mjTruncate(OsFile* f, int64_t size) {
  MemoryJournal* j = asJournal(f);
  if (size >= j->size) return KORVEX_OK;
  if (size <= 0) {
    freeChunks(j->first);
    j->first = j->last = nullptr;
    j->lastStart = j->capacity = j->size = 0;
  } else {
    // Rounds up to whole chunks: size 1016 keeps one chunk, size 1017 keeps two.
    int64_t keep = (size + kMemoryJournalChunkData - 1) / kMemoryJournalChunkData;
    MemoryJournalChunk* c = j->first;
    for (int64_t i = 1; i < keep; ++i) c = c->next;
    freeChunks(c->next);
    c->next = nullptr;
    j->last = c;
    j->lastStart = (keep - 1) * kMemoryJournalChunkData;
    j->capacity = keep * kMemoryJournalChunkData;
    j->size = size;
  }
  // The cursor may point into a chunk just freed, so it is dropped after every real truncation.
  j->readChunk = nullptr;
  j->readChunkStart = 0;
  j->readOffset = 0;
  return KORVEX_OK;
}

int mjSync(OsFile*, int) { return KORVEX_OK; }
int mjFileSize(OsFile* f, int64_t* size) {
  *size = asJournal(f)->size;
  return KORVEX_OK;
}
int mjLock(OsFile*, int) { return KORVEX_OK; }
int mjCheckReserved(OsFile*, bool* reserved) {
  *reserved = false;
  return KORVEX_OK;
}
int mjFileControl(OsFile*, int, void*) { return KORVEX_NOTFOUND; }
int mjSectorSize(OsFile*) { return 512; }
int mjDeviceCharacteristics(OsFile*) { return CapSafeAppend | CapSequential; }
int mjShmMap(OsFile*, int, int, bool, volatile void** out) {
  *out = nullptr;
  return KORVEX_IOERR;
}
int mjShmLock(OsFile*, int, int, int) { return KORVEX_IOERR; }
void mjShmBarrier(OsFile*) {}
int mjShmUnmap(OsFile*, bool) { return KORVEX_OK; }
// Success with a null pointer means that no mapping is offered; the content is reached through
// mjRead.
int mjFetch(OsFile*, int64_t, int, void** out) {
  *out = nullptr;
  return KORVEX_OK;
}
int mjUnfetch(OsFile*, int64_t, void*) { return KORVEX_OK; }

const FileMethods kMemoryJournalMethods = {
    3,          mjClose,      mjRead,        mjWrite,       mjTruncate,
    mjSync,     mjFileSize,   mjLock,        mjLock,        mjCheckReserved,
    mjFileControl, mjSectorSize, mjDeviceCharacteristics, mjShmMap, mjShmLock,
    mjShmBarrier, mjShmUnmap, mjFetch,       mjUnfetch,
};

}  // namespace

// The file must not be an open journal, because its chunk pointers would be overwritten without
// being freed.
void memoryJournalOpen(MemoryJournal* file) {
  std::memset(file, 0, sizeof(*file));
  file->base.methods = &kMemoryJournalMethods;
}

// The address of the method table serves as the type tag.
bool isMemoryJournal(const OsFile* file) { return file && file->methods == &kMemoryJournalMethods; }

}  // namespace korvex
