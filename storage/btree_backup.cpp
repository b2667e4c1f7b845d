// BackupJob: the page copy of an online backup (storage/backup.h).
#include <cstddef>
#include <cstring>

#include "base/allocator.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "storage/backup.h"
#include "storage/btree_internal.h"
#include "storage/os.h"
#include "storage/os_settings.h"

namespace korvex {

namespace {

// A step may run again after these; anything else is final.
bool mayContinue(int rc) { return rc == KORVEX_OK || rc == KORVEX_BUSY || rc == KORVEX_LOCKED; }

BackupJob* jobOf(PagerBackupLink* link) {
  return reinterpret_cast<BackupJob*>(reinterpret_cast<char*>(link) - offsetof(BackupJob, link));
}

// Copies source page srcPage (its bytes in data) into the destination pages
// it overlaps. During a normal step (not isUpdate) the header's size field
// of destination page 1 receives the source's page count, so that a copy
// stopped half-way never claims more pages than it holds.
int copyOnePage(BackupJob* job, uint32_t srcPage, const uint8_t* data, bool isUpdate) {
  PageManager* destPager = job->dest->pager;
  const int64_t srcSize = job->src->pageSize;
  const int64_t destSize = pagerPageSize(destPager);
  // An in-memory destination cannot change its page size.
  if (srcSize != destSize && pagerIsMemory(destPager)) return KORVEX_READONLY;
  const int64_t amount = srcSize < destSize ? srcSize : destSize;
  const uint32_t destLock = lockBytePageFor(pendingByteOffset(), uint32_t(destSize));
  const int64_t end = int64_t(srcPage) * srcSize;
  int rc = KORVEX_OK;
  for (int64_t offset = end - srcSize; rc == KORVEX_OK && offset < end; offset += destSize) {
    uint32_t destPage = uint32_t(offset / destSize) + 1;
    if (destPage == destLock) continue;
    PageHandle* page = nullptr;
    rc = pagerGet(destPager, destPage, &page, 0);
    if (rc == KORVEX_OK) rc = pagerWrite(page);
    if (rc == KORVEX_OK) {
      auto* out = static_cast<uint8_t*>(pagerPageData(page));
      std::memcpy(out + offset % destSize, data + offset % srcSize, size_t(amount));
      // What the destination B-tree decoded from the old bytes is stale.
      treePageOf(page)->isInit = false;
      if (offset == 0 && !isUpdate) store32(out + HDR_DATABASE_SIZE, job->src->pageCount);
    }
    pagerRelease(page);
  }
  return rc;
}

// The source-write hook: a page already copied is copied again.
void sourcePageWritten(PagerBackupLink* link, uint32_t pgno, const uint8_t* data) {
  BackupJob* job = jobOf(link);
  if (!mayContinue(job->rc) || pgno >= job->next) return;
  mutexEnter(job->destMutex);
  int rc = copyOnePage(job, pgno, data, true);
  mutexLeave(job->destMutex);
  if (rc != KORVEX_OK) job->rc = rc;
}

void sourceRestarted(PagerBackupLink* link) { jobOf(link)->next = 1; }

// With a destination page size larger than the source's, the pages past the
// new end are journalled first (so a crash restores the old file), the
// commit writes everything but the lock-byte page, the source pages that
// fall inside the destination's lock-byte page are written straight into
// the file, and the file is cut to exactly the source's bytes.
int commitIntoLargerPages(BackupJob* job, uint32_t srcPages, uint32_t newSize) {
  PageManager* destPager = job->dest->pager;
  PageManager* srcPager = job->src->pager;
  const int64_t srcSize = job->src->pageSize;
  const int64_t destSize = pagerPageSize(destPager);
  const uint32_t destLock = lockBytePageFor(pendingByteOffset(), uint32_t(destSize));
  const int64_t total = srcSize * srcPages;
  int rc = KORVEX_OK;
  const uint32_t destPages = pagerPageCount(destPager);
  for (uint32_t pg = newSize; rc == KORVEX_OK && pg <= destPages; pg++) {
    if (pg == destLock || pg == 0) continue;
    PageHandle* page = nullptr;
    rc = pagerGet(destPager, pg, &page, 0);
    if (rc == KORVEX_OK) rc = pagerWrite(page);
    pagerRelease(page);
  }
  if (rc == KORVEX_OK) rc = pagerCommitPhaseOne(destPager, nullptr, true);
  OsFile* file = pagerDatabaseFile(destPager);
  const int64_t lockOffset = pendingByteOffset();
  const int64_t lockEnd = lockOffset + destSize < total ? lockOffset + destSize : total;
  for (int64_t offset = lockOffset + srcSize; rc == KORVEX_OK && offset < lockEnd;
       offset += srcSize) {
    PageHandle* page = nullptr;
    rc = pagerGet(srcPager, uint32_t(offset / srcSize) + 1, &page, 0);
    if (rc == KORVEX_OK) rc = osWrite(file, pagerPageData(page), int(srcSize), offset);
    pagerRelease(page);
  }
  int64_t size = 0;
  if (rc == KORVEX_OK) rc = osFileSize(file, &size);
  if (rc == KORVEX_OK && size > total) rc = osTruncate(file, total);
  if (rc == KORVEX_OK) rc = pagerSync(destPager);
  return rc;
}

// The last page has been copied: make the destination's header right, fix
// its size and commit.
int completeCopy(BackupJob* job, uint32_t srcPages) {
  BtreeFile* dest = job->dest;
  PageManager* destPager = dest->pager;
  int rc = KORVEX_OK;
  if (srcPages == 0) {
    // An empty source: the destination becomes a fresh one-page database.
    dest->pageCount = 0;
    rc = newDatabase(dest);
    srcPages = 1;
  }
  if (rc == KORVEX_OK) rc = btreeUpdateMeta(dest, META_SCHEMA_COOKIE, job->destSchemaCookie + 1);
  if (rc == KORVEX_OK && pagerUsesWal(destPager)) rc = btreeSetVersion(dest, 2);
  if (rc != KORVEX_OK) return rc;

  const uint32_t srcSize = job->src->pageSize;
  const uint32_t destSize = uint32_t(pagerPageSize(destPager));
  uint32_t newSize;
  if (srcSize < destSize) {
    uint32_t ratio = destSize / srcSize;
    newSize = (srcPages + ratio - 1) / ratio;
    if (newSize == lockBytePageFor(pendingByteOffset(), destSize)) newSize--;
    rc = commitIntoLargerPages(job, srcPages, newSize);
  } else {
    newSize = srcPages * (srcSize / destSize);
    pagerTruncateImage(destPager, newSize);
    rc = pagerCommitPhaseOne(destPager, nullptr, false);
  }
  if (rc == KORVEX_OK) rc = btreeCommitPhaseTwo(dest, false);
  if (rc == KORVEX_OK) {
    job->destLocked = false;
    rc = KORVEX_DONE;
  }
  return rc;
}

}  // namespace

int btreeBackupCount(const BtreeFile* b) { return b->backupCount; }

int backupJobCreate(BtreeFile* dest, Connection* destConnection, BtreeFile* src,
                    Connection* srcConnection, BackupJob** out) {
  *out = nullptr;
  auto* job = static_cast<BackupJob*>(memAllocZero(sizeof(BackupJob)));
  if (!job) return KORVEX_NOMEM;
  // The destination takes the source's geometry where it still can (an
  // empty file); otherwise pages are sliced or joined while copying.
  int rc = btreeSetPageSize(dest, int(src->pageSize), int(src->pageSize - src->usableSize), false);
  if (rc == KORVEX_NOMEM) {
    memFree(job);
    return rc;
  }
  job->dest = dest;
  job->destConnection = destConnection;
  job->src = src;
  job->srcConnection = srcConnection;
  job->next = 1;
  job->rc = KORVEX_OK;
  job->link.pageWritten = sourcePageWritten;
  job->link.restart = sourceRestarted;
  src->backupCount++;
  *out = job;
  return KORVEX_OK;
}

int backupJobStep(BackupJob* job, int n) {
  if (!mayContinue(job->rc)) return job->rc;
  BtreeFile* src = job->src;
  BtreeFile* dest = job->dest;
  int rc = KORVEX_OK;
  // A write transaction of the source's own connection would hand us pages
  // it may still roll back.
  if (job->destConnection && btreeIsInTransaction(src)) rc = KORVEX_BUSY;
  bool closeSource = false;
  if (rc == KORVEX_OK && !btreeIsInReadTransaction(src)) {
    rc = btreeBeginTransaction(src, 0);
    closeSource = rc == KORVEX_OK;
  }
  if (rc == KORVEX_OK && !job->destLocked) {
    rc = btreeBeginTransaction(dest, 2);
    if (rc == KORVEX_OK) {
      job->destLocked = true;
      rc = btreeGetMeta(dest, META_SCHEMA_COOKIE, &job->destSchemaCookie);
    }
  }
  // A log's page size is fixed while it holds frames.
  if (rc == KORVEX_OK && pagerUsesWal(dest->pager) &&
      uint32_t(pagerPageSize(dest->pager)) != src->pageSize) {
    rc = KORVEX_READONLY;
  }

  uint32_t srcPages = src->pageCount;
  if (rc == KORVEX_OK) {
    const uint32_t srcLock = lockBytePageFor(pendingByteOffset(), src->pageSize);
    for (int i = 0; (n < 0 || i < n) && job->next <= srcPages && rc == KORVEX_OK; i++) {
      const uint32_t pg = job->next;
      if (pg != srcLock) {
        PageHandle* page = nullptr;
        rc = pagerGet(src->pager, pg, &page, PagerGetReadOnly);
        if (rc == KORVEX_OK) {
          rc = copyOnePage(job, pg, static_cast<const uint8_t*>(pagerPageData(page)), false);
        }
        pagerRelease(page);
      }
      if (rc == KORVEX_OK) job->next++;
    }
  }
  if (rc == KORVEX_OK) {
    job->pageCount = srcPages;
    job->remaining = srcPages + 1 - job->next;
    if (job->next > srcPages) {
      rc = KORVEX_DONE;
    } else if (!job->registered) {
      pagerAttachBackup(src->pager, &job->link);
      job->registered = true;
    }
  }
  if (rc == KORVEX_DONE) rc = completeCopy(job, srcPages);
  if (closeSource) btreeCommit(src);
  if (rc == KORVEX_IOERR_NOMEM) rc = KORVEX_NOMEM;
  job->rc = rc;
  return rc;
}

void backupJobRelease(BackupJob* job) {
  if (!job) return;
  if (job->registered) pagerDetachBackup(job->src->pager, &job->link);
  if (job->destLocked) btreeRollback(job->dest, KORVEX_OK, false);
  job->src->backupCount--;
  memFree(job);
}

}  // namespace korvex
