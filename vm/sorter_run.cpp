// The sorter's temporary files: writing sorted runs and merger regions
// through a page-sized buffer, and reading them back record by record.
//
// Layout: a run is a varint of the byte count that follows, then for each
// record a varint length and the record's bytes; a merger's region is the
// same without the leading count. Reads go through one page-sized buffer
// refilled at page-aligned offsets (or straight from a mapping of the
// whole file); a varint or record that crosses the buffer's end is put
// together in the reader's scratch space.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "vm/sorter_internal.h"
#include "base/varint.h"

namespace korvex {

// ---- files ------------------------------------------------------------------

int openSorterFile(SorterTask* task, SorterFile* f) {
  if (f->file) return KORVEX_OK;
  const int flags = OpenReadWrite | OpenCreate | OpenExclusive | OpenDeleteOnClose | OpenTempJournal;
  int rc = osOpenMalloc(task->sorter->vfs, nullptr, flags, nullptr, &f->file);
  if (rc != KORVEX_OK) return rc;
  // Reading may map the file (when the connection's limit allows it).
  int64_t limit = 0x7fff0000;
  osFileControl(f->file, FileControlMmapSize, &limit);
  f->end = 0;
  return KORVEX_OK;
}

void closeSorterFile(SorterFile* f) {
  osCloseFree(f->file);
  f->file = nullptr;
  f->end = 0;
}

// ---- writing ----------------------------------------------------------------

int openRunWriter(RunWriter* w, OsFile* file, int64_t offset, int pageSize) {
  w->file = file;
  w->bufferSize = pageSize;
  w->buffer = static_cast<uint8_t*>(memAlloc(pageSize));
  // The buffer stands for the page that holds `offset`, so that whole pages
  // are written at page-aligned offsets.
  const int into = int(offset % pageSize);
  w->pageOffset = offset - into;
  w->start = into;
  w->fill = into;
  w->rc = w->buffer ? KORVEX_OK : KORVEX_NOMEM;
  return w->rc;
}

namespace {

void flushWriter(RunWriter* w) {
  if (w->rc == KORVEX_OK && w->fill > w->start) {
    w->rc = osWrite(w->file, w->buffer + w->start, w->fill - w->start, w->pageOffset + w->start);
  }
}

}  // namespace

void writeBytesTo(RunWriter* w, const uint8_t* bytes, int n) {
  while (n > 0 && w->rc == KORVEX_OK) {
    int take = w->bufferSize - w->fill;
    if (take > n) take = n;
    std::memcpy(w->buffer + w->fill, bytes, size_t(take));
    w->fill += take;
    bytes += take;
    n -= take;
    if (w->fill == w->bufferSize) {
      flushWriter(w);
      w->pageOffset += w->bufferSize;
      w->start = 0;
      w->fill = 0;
    }
  }
}

void writeVarintTo(RunWriter* w, uint64_t v) {
  uint8_t bytes[9];
  writeBytesTo(w, bytes, writeVarint(bytes, v));
}

int closeRunWriter(RunWriter* w, int64_t* end) {
  flushWriter(w);
  if (end) *end = w->pageOffset + w->fill;
  memFree(w->buffer);
  w->buffer = nullptr;
  return w->rc;
}

int writeRun(SorterTask* task, SorterList* list) {
  Sorter* s = task->sorter;
  int rc = openSorterFile(task, &task->runs);
  if (rc == KORVEX_OK) rc = sortList(task, list);
  if (rc == KORVEX_OK) {
    RunWriter w;
    openRunWriter(&w, task->runs.file, task->runs.end, s->pageSize);
    writeVarintTo(&w, uint64_t(list->runBytes));
    for (SorterRecord* p = list->head; p; p = p->link.next) {
      writeVarintTo(&w, uint64_t(p->size));
      writeBytesTo(&w, recordBytes(p), p->size);
    }
    int64_t end = 0;
    rc = closeRunWriter(&w, &end);
    if (rc == KORVEX_OK) {
      task->runs.end = end;
      task->runCount++;
    }
  }
  freeListRecords(list);
  return rc;
}

// ---- reading ----------------------------------------------------------------

namespace {

int readerCorrupt() { return reportCorruption(__LINE__); }

// Makes bytes at r->offset available: *out points at them and the result
// is how many follow contiguously (at least 1), or 0 with *rc set.
int contiguous(RunReader* r, const uint8_t** out, int* rc) {
  const int64_t left = r->end - r->offset;
  if (left <= 0) {
    *rc = readerCorrupt();
    return 0;
  }
  if (r->map) {
    *out = r->map + r->offset;
    return left > 0x7fffffff ? 0x7fffffff : int(left);
  }
  if (r->offset < r->bufferStart || r->offset >= r->bufferStart + r->bufferFill) {
    // Refill from the offset up to the next page boundary.
    const int into = int(r->offset % r->bufferSize);
    int amount = r->bufferSize - into;
    if (amount > left) amount = int(left);
    *rc = osRead(r->file, r->buffer + into, amount, r->offset);
    if (*rc != KORVEX_OK) {
      r->bufferFill = 0;
      return 0;
    }
    r->bufferStart = r->offset - into;
    r->bufferFill = into + amount;
  }
  *out = r->buffer + (r->offset - r->bufferStart);
  return int(r->bufferStart + r->bufferFill - r->offset);
}

// n bytes at the read offset, contiguous (in scratch when they cross the
// buffer's end); the offset moves past them.
int readBytes(RunReader* r, int n, const uint8_t** out) {
  if (n > r->end - r->offset) return readerCorrupt();
  int rc = KORVEX_OK;
  const uint8_t* p;
  int available = contiguous(r, &p, &rc);
  if (available == 0) return rc;
  if (available >= n) {
    *out = p;
    r->offset += n;
    return KORVEX_OK;
  }
  if (r->scratchSize < n) {
    int64_t size = r->scratchSize ? r->scratchSize : 128;
    while (size < n) size *= 2;
    auto* grown = static_cast<uint8_t*>(memRealloc(r->scratch, size));
    if (!grown) return KORVEX_NOMEM;
    r->scratch = grown;
    r->scratchSize = int(size);
  }
  int copied = 0;
  while (copied < n) {
    if (copied > 0) {
      available = contiguous(r, &p, &rc);
      if (available == 0) return rc;
    }
    int take = n - copied;
    if (take > available) take = available;
    std::memcpy(r->scratch + copied, p, size_t(take));
    copied += take;
    r->offset += take;
  }
  *out = r->scratch;
  return KORVEX_OK;
}

int readVarintFrom(RunReader* r, uint64_t* v) {
  int rc = KORVEX_OK;
  const uint8_t* p;
  const int available = contiguous(r, &p, &rc);
  if (available == 0) return rc;
  int k = readVarintLimited(p, p + available, v);
  if (k > 0) {
    r->offset += k;
    return KORVEX_OK;
  }
  // The varint crosses the buffer's end: gather it a byte at a time.
  uint8_t bytes[9];
  for (int i = 0; i < 9; i++) {
    const uint8_t* b;
    rc = readBytes(r, 1, &b);
    if (rc != KORVEX_OK) return rc;
    bytes[i] = *b;
    if (i == 8 || !(*b & 0x80)) break;
  }
  readVarint(bytes, v);
  return KORVEX_OK;
}

}  // namespace

int openRunReader(RunReader* r, SorterTask* task, OsFile* file, int64_t offset, int64_t end,
                  bool withRunSize, bool mayMap) {
  Sorter* s = task->sorter;
  r->task = task;
  r->file = file;
  r->offset = offset;
  r->end = end;
  r->record = nullptr;
  r->recordSize = 0;
  r->bufferStart = 0;
  r->bufferFill = 0;
  if (mayMap && !r->map && end <= s->mmapLimit) {
    void* mapped = nullptr;
    if (osFetch(file, 0, int(end), &mapped) == KORVEX_OK && mapped) {
      r->map = static_cast<const uint8_t*>(mapped);
      r->mapSize = end;
    }
  }
  if (!r->map && !r->buffer) {
    r->buffer = static_cast<uint8_t*>(memAlloc(s->pageSize));
    if (!r->buffer) return KORVEX_NOMEM;
    r->bufferSize = s->pageSize;
  }
  if (withRunSize) {
    uint64_t runSize;
    int rc = readVarintFrom(r, &runSize);
    if (rc != KORVEX_OK) return rc;
    if (runSize > uint64_t(r->end - r->offset)) return readerCorrupt();
    r->end = r->offset + int64_t(runSize);
  }
  return advanceRunReader(r);
}

int advanceRunReader(RunReader* r) {
  if (r->offset >= r->end) {
    r->record = nullptr;
    r->recordSize = 0;
    return r->merger ? mergerNextRegion(r) : KORVEX_OK;
  }
  uint64_t size;
  int rc = readVarintFrom(r, &size);
  if (rc != KORVEX_OK) return rc;
  if (size == 0 || size > uint64_t(r->end - r->offset)) return readerCorrupt();
  const uint8_t* bytes;
  rc = readBytes(r, int(size), &bytes);
  if (rc != KORVEX_OK) return rc;
  r->record = bytes;
  r->recordSize = int(size);
  return KORVEX_OK;
}

void freeRunReader(RunReader* r) {
  if (r->map) osUnfetch(r->file, 0, const_cast<uint8_t*>(r->map));
  memFree(r->buffer);
  memFree(r->scratch);
  freeBackgroundMerger(r->merger);
  *r = RunReader{};
}

}  // namespace korvex
