// PageManager: statement and named savepoints.
#include <cstring>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/pager_internal.h"

namespace korvex {

// Keeps a stack of nested savepoints: opening records the database size, journal offset and
// sub-journal count to return to, while release and rollback pop entries from the top. The page
// write path fills each entry's page set to know which old contents are already saved.
int pagerOpenSavepoint(PageManager* pm, int n) {
  if (pm->state == PmError) return pm->errorCode;
  int current = pm->savepointCount;
  if (n <= current || !pm->useJournal) return KORVEX_OK;
  auto* grown = static_cast<SavepointRecord*>(
      memRealloc(pm->savepoints, int64_t(n) * int64_t(sizeof(SavepointRecord))));
  if (!grown) return KORVEX_NOMEM;
  // writeJournalHeader fills headerOffset only while it is still 0.
  std::memset(grown + current, 0, size_t(n - current) * sizeof(SavepointRecord));
  pm->savepoints = grown;
  for (int i = current; i < n; ++i) {
    SavepointRecord* sp = &grown[i];
    sp->origSize = pm->dbSize;
    // Until the journal exists its first record will follow the header.
    sp->offset = (isOpen(pm->journal) && pm->journalOffset > 0) ? pm->journalOffset : pm->sectorSize;
    sp->subRecords = pm->subRecords;
    sp->inSavepoint = pageSetCreate(pm->dbSize);
    if (!sp->inSavepoint) return KORVEX_NOMEM;
    if (usesWal(pm)) walSavepoint(pm->wal, sp->walData);
    // Counted one by one, so if a later page set cannot be allocated, the finished entries stay
    // usable.
    pm->savepointCount = i + 1;
  }
  return KORVEX_OK;
}

int pagerSavepoint(PageManager* pm, int op, int index) {
  if (pm->state == PmError) return pm->errorCode;
  if (index >= pm->savepointCount) return KORVEX_OK;
  // With three open, releasing index 1 keeps one; rolling back to index 1 keeps two, leaving that
  // savepoint open.
  int keep = index + (op == SavepointRelease ? 0 : 1);
  if (keep < 0) keep = 0;
  for (int i = keep; i < pm->savepointCount; ++i) pageSetDestroy(pm->savepoints[i].inSavepoint);
  pm->savepointCount = keep;
  int rc = KORVEX_OK;
  if (op == SavepointRelease) {
    if (keep == 0 && isOpen(pm->subJournal)) {
      if (isMemoryJournal(pm->subJournal)) rc = osTruncate(pm->subJournal, 0);
      // Reset only when none remain, since outer savepoints may need records written under inner
      // ones.
      pm->subRecords = 0;
    }
  } else if (usesWal(pm) || isOpen(pm->journal)) {
    SavepointRecord* sp = keep == 0 ? nullptr : &pm->savepoints[keep - 1];
    rc = playbackSavepoint(pm, sp);
  }
  return pagerError(pm, rc);
}

int pagerSavepointCount(const PageManager* pm) { return pm->savepointCount; }

}  // namespace korvex
