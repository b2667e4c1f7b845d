// Online backup between two connections (core/backup.h).
#include "core/backup.h"

#include "base/ctype.h"
#include "base/global_log.h"
#include "base/mutex.h"
#include "base/open_flags.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "storage/backup.h"
#include "storage/btree.h"

namespace korvex {

namespace {

// Both connections' mutexes, source first, for the life of one call.
class BothEntered {
 public:
  BothEntered(Connection* src, Connection* dest) : src_(src), dest_(dest) {
    // The fixed order, source before destination, holds for each call on a job, and the destructor
    // releases in reverse. Pointers to null connections are passed on as null mutexes.
    mutexEnter(src_ ? src_->mutex : nullptr);
    mutexEnter(dest_ ? dest_->mutex : nullptr);
  }
  ~BothEntered() {
    mutexLeave(dest_ ? dest_->mutex : nullptr);
    mutexLeave(src_ ? src_->mutex : nullptr);
  }
  BothEntered(const BothEntered&) = delete;
  BothEntered& operator=(const BothEntered&) = delete;

 private:
  Connection* src_;
  Connection* dest_;
};

// The B-tree of database `name` of c (the temporary database is opened on
// demand), or null with the error set on errorConnection.
BtreeFile* findBtree(Connection* errorConnection, Connection* c, const char* name) {
  int index = -1;
  // Searches from the last database down; a null name matches nothing and ends in the error below.
  for (int i = c->databaseCount - 1; i >= 0 && name; i--) {
    if (c->databases[i].name && compareNoCase(c->databases[i].name, name) == 0) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    setError(errorConnection, KORVEX_ERROR, "unknown database %s", name ? name : "");
    return nullptr;
  }
  DatabaseSlot& slot = c->databases[index];
  // Slot 1 is the temporary database, whose B-tree may not exist yet. Other slots without a B-tree
  // are reported as unknown.
  if (!slot.btree && index == 1) {
    constexpr int kFlags =
        OpenReadWrite | OpenCreate | OpenExclusive | OpenDeleteOnClose | OpenTempDb;
    BtreeOwner owner;
    connectionBtreeOwner(c, &owner);
    int rc = btreeOpen(c->vfs, nullptr, &owner, &slot.btree, 0, kFlags);
    if (rc != KORVEX_OK) {
      slot.btree = nullptr;
      if (rc == KORVEX_NOMEM || rc == KORVEX_IOERR_NOMEM) noteMemoryFailure(errorConnection);
      setError(errorConnection, KORVEX_ERROR,
               "unable to open a temporary database file for storing temporary tables");
      return nullptr;
    }
  }
  if (!slot.btree) setError(errorConnection, KORVEX_ERROR, "unknown database %s", name);
  return slot.btree;
}

}  // namespace

BackupJob* backupInit(Connection* dest, const char* destName, Connection* src, const char* srcName) {
  if (!isUsableConnection(dest) || !isUsableConnection(src)) {
    reportMisuse(__LINE__);
    return nullptr;
  }
  BothEntered entered(src, dest);
  if (src == dest) {
    setError(dest, KORVEX_ERROR, "source and destination must be distinct");
    return nullptr;
  }
  // Errors from either lookup are set on the destination, which is where the caller looks after a
  // null result. The destination is not looked up once the source has failed.
  BtreeFile* srcTree = findBtree(dest, src, srcName);
  BtreeFile* destTree = srcTree ? findBtree(dest, dest, destName) : nullptr;
  if (!destTree) {
    finishApiCall(dest, errorCode(dest));
    return nullptr;
  }
  // Checked before the page size is touched: a transaction holds pages.
  if (btreeIsInReadTransaction(destTree)) {
    setError(dest, KORVEX_ERROR, "destination database is in use");
    return nullptr;
  }
  BackupJob* job = nullptr;
  if (backupJobCreate(destTree, dest, srcTree, src, &job) != KORVEX_OK) {
    noteMemoryFailure(dest);
    finishApiCall(dest, KORVEX_NOMEM);
    return nullptr;
  }
  job->destMutex = dest->mutex;
  // These counts mark both connections as in use by the job. backupFinish lowers them again, so a
  // job that is created must also be finished.
  src->backupsInProgress++;
  dest->backupsInProgress++;
  return job;
}

int backupStep(BackupJob* job, int n) {
  if (!job) return reportMisuse(__LINE__);
  BothEntered entered(job->srcConnection, job->destConnection);
  // The earlier result is kept so that the schemas are reset once, on the step that reaches
  // KORVEX_DONE, and not when a finished job is stepped again.
  const int before = job->rc;
  int rc = backupJobStep(job, n);
  if (rc == KORVEX_DONE && before != KORVEX_DONE) {
    // The destination's content is new: its schemas must be read again.
    Connection* dest = job->destConnection;
    for (int i = 0; i < dest->databaseCount; i++) resetDatabaseSchema(dest, i);
  }
  return rc;
}

int backupFinish(BackupJob* job) {
  if (!job) return KORVEX_OK;
  // Both pointers are copied out first, because they are needed after backupJobRelease has
  // disposed of the job.
  Connection* src = job->srcConnection;
  Connection* dest = job->destConnection;
  int rc;
  {
    // This inner scope ends before destroyIfUnused runs: the guard must leave both mutexes while
    // the connections that own them still exist.
    BothEntered entered(src, dest);
    // KORVEX_DONE is how a completed copy ends, so it is reported as success; other codes, such as
    // a failed step's, reach the caller unchanged.
    rc = job->rc == KORVEX_DONE ? KORVEX_OK : job->rc;
    backupJobRelease(job);
    setError(dest, rc, nullptr);
    src->backupsInProgress--;
    dest->backupsInProgress--;
  }
  // Either connection may have been closed while the job held it.
  destroyIfUnused(dest);
  destroyIfUnused(src);
  return rc;
}

// Reads the count stored in the job without taking a mutex; a null job gives 0.
int backupRemaining(BackupJob* job) { return job ? int(job->remaining) : 0; }
int backupPageCount(BackupJob* job) { return job ? int(job->pageCount) : 0; }

}  // namespace korvex
