// Transactions, savepoints, meta values and the file-format version.
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/btree_internal.h"

namespace korvex {

namespace {

// Drops page 1 (and with it, once no cursor holds a page, the file's lock)
// when no transaction is open.
void unlockIfUnused(BtreeFile* bt) {
  if (bt->inTransaction == TransNone && bt->page1) {
    TreePage* one = bt->page1;
    // The member is cleared before the release. A null page1 is also how btreeBeginTransaction
    // knows that lockBtree has to run again.
    bt->page1 = nullptr;
    releasePage(one);
  }
}

void endTransaction(BtreeFile* bt) {
  bt->doTruncate = false;
  if (bt->inTransaction > TransNone && ownerActiveReaders(bt) > 1) {
    // Other statements of the connection still read: keep reading too.
    bt->inTransaction = TransRead;
  } else {
    bt->inTransaction = TransNone;
    unlockIfUnused(bt);
  }
}

}  // namespace

void btreeEnter(BtreeFile*) {}
void btreeLeave(BtreeFile*) {}

int btreeBeginTransaction(BtreeFile* bt, int wrflag, int openSavepoints) {
  int rc = KORVEX_OK;
  const int ownerSavepoints = ownerOpenSavepoints(bt);
  if (ownerSavepoints > openSavepoints) openSavepoints = ownerSavepoints;
  if (bt->inTransaction == TransWrite || (bt->inTransaction == TransRead && !wrflag)) {
    if (wrflag) rc = pagerOpenSavepoint(bt->pager, openSavepoints);
    return rc;
  }
  if ((bt->flags & BTS_READ_ONLY) && wrflag) return KORVEX_READONLY;
  do {
    // Each try starts afresh: a busy answer from the last one must not
    // stand in for this one (the lock may have been freed meanwhile).
    rc = KORVEX_OK;
    // Page-size changes and the switch to the log each need one more read.
    for (int attempt = 0; !bt->page1 && rc == KORVEX_OK; attempt++) {
      if (attempt > 4) {
        rc = BTREE_CORRUPT();
        break;
      }
      rc = lockBtree(bt);
    }
    if (rc == KORVEX_OK && wrflag) {
      if (bt->flags & BTS_READ_ONLY) {
        rc = KORVEX_READONLY;
      } else {
        rc = pagerBegin(bt->pager, wrflag > 1, false);
        if (rc == KORVEX_OK) {
          bt->flags &= uint16_t(~BTS_INITIALLY_EMPTY);
          if (bt->pageCount == 0) bt->flags |= BTS_INITIALLY_EMPTY;
          rc = newDatabase(bt);
        }
      }
    }
    if (rc != KORVEX_OK) unlockIfUnused(bt);
  } while ((rc & 0xff) == KORVEX_BUSY && bt->inTransaction == TransNone &&
           btreeInvokeBusyHandler(bt));
  if (rc != KORVEX_OK) return rc;
  bt->inTransaction = wrflag ? TransWrite : TransRead;
  if (wrflag) {
    // A size field left wrong by an older writer is put right now, so that
    // a rollback can rely on reading the size back from page 1.
    TreePage* one = bt->page1;
    if (bt->pageCount != load32(one->data + HDR_DATABASE_SIZE)) {
      rc = makeWritable(one);
      if (rc == KORVEX_OK) store32(one->data + HDR_DATABASE_SIZE, bt->pageCount);
    }
    if (rc == KORVEX_OK) rc = pagerOpenSavepoint(bt->pager, openSavepoints);
  }
  return rc;
}

int btreeCommitPhaseOne(BtreeFile* bt, const char* master) {
  if (bt->inTransaction != TransWrite) return KORVEX_OK;
  if (bt->autoVacuum) {
    // Must come before the doTruncate test: a full vacuum sets doTruncate and lowers pageCount,
    // and both are used just below.
    int rc = autoVacuumCommit(bt);
    if (rc != KORVEX_OK) return rc;
  }
  if (bt->doTruncate) pagerTruncateImage(bt->pager, bt->pageCount);
  return pagerCommitPhaseOne(bt->pager, master, false);
}

// Finishes a commit after phase one. With cleanup false a pager error returns at once and the
// write transaction stays open, so the caller can still roll back; with cleanup true the error is
// dropped and the transaction ends anyway.
int btreeCommitPhaseTwo(BtreeFile* bt, bool cleanup) {
  if (bt->inTransaction == TransNone) return KORVEX_OK;
  if (bt->inTransaction == TransWrite) {
    uint32_t before = pagerDataVersion(bt->pager);
    int rc = pagerCommitPhaseTwo(bt->pager);
    if (rc != KORVEX_OK && !cleanup) return rc;
    // Our own commit is no change made by someone else.
    bt->dataVersionBase -= pagerDataVersion(bt->pager) - before;
    bt->inTransaction = TransRead;
    clearHasContent(bt);
  }
  endTransaction(bt);
  return KORVEX_OK;
}

int btreeCommit(BtreeFile* bt) {
  int rc = btreeCommitPhaseOne(bt, nullptr);
  if (rc == KORVEX_OK) rc = btreeCommitPhaseTwo(bt, false);
  return rc;
}

// Puts cursors into the fault state with errorCode and drops their pages. With writeOnly, read
// cursors keep their place by saving it instead. The result is KORVEX_OK unless such a save
// failed.
int btreeTripAllCursors(BtreeFile* bt, int errorCode, bool writeOnly) {
  int rc = KORVEX_OK;
  for (TreeCursor* p = bt->cursors; p; p = p->next) {
    if (writeOnly && !(p->flags & CUR_WRITE)) {
      if (p->state == CursorValid) {
        rc = saveCursorPosition(p);
        if (rc != KORVEX_OK) {
          // One failed save faults every cursor, readers included, with the save's error. This
          // second pass has writeOnly false, so it never gets back to this branch, and it also
          // releases the pages of the cursor that failed.
          btreeTripAllCursors(bt, rc, false);
          break;
        }
      }
    } else {
      cursorClearPosition(p);
      p->state = CursorFault;
      p->faultCode = errorCode;
    }
    releaseCursorPages(p);
  }
  return rc;
}

// Undoes the write transaction. A tripCode of KORVEX_OK means cursors should survive, so their
// positions are saved; if that fails, the error becomes the trip code and readers are faulted too.
// Cursors are dealt with before pagerRollback because page contents change under them there.
int btreeRollback(BtreeFile* bt, int tripCode, bool writeOnly) {
  int rc = KORVEX_OK;
  if (tripCode == KORVEX_OK) {
    rc = tripCode = saveAllCursors(bt, 0, nullptr);
    if (rc != KORVEX_OK) writeOnly = false;
  }
  if (tripCode != KORVEX_OK) {
    int rc2 = btreeTripAllCursors(bt, tripCode, writeOnly);
    if (rc2 != KORVEX_OK) rc = rc2;
  }
  invalidateOverflowCaches(bt);
  if (bt->inTransaction == TransWrite) {
    int rc2 = pagerRollback(bt->pager);
    if (rc2 != KORVEX_OK) rc = rc2;
    // The in-memory count may include pages the transaction added, so it is read again from the
    // restored header. A zero there falls back on the pager's own count.
    uint32_t pages = load32(bt->page1->data + HDR_DATABASE_SIZE);
    if (pages == 0) pages = pagerPageCount(bt->pager);
    bt->pageCount = pages;
    bt->inTransaction = TransRead;
    clearHasContent(bt);
  }
  endTransaction(bt);
  return rc;
}

int btreeBeginStatement(BtreeFile* bt, int count) {
  if (bt->inTransaction != TransWrite) return reportMisuse(__LINE__);
  return pagerOpenSavepoint(bt->pager, count);
}

// Without a write transaction, or with a null bt, there is nothing to do and the call succeeds.
// For a rollback, cursors are saved and overflow caches dropped first, since both describe pages
// about to change.
int btreeSavepoint(BtreeFile* bt, int op, int index) {
  if (!bt || bt->inTransaction != TransWrite) return KORVEX_OK;
  int rc = KORVEX_OK;
  if (op == BTREE_SAVEPOINT_ROLLBACK) {
    rc = saveAllCursors(bt, 0, nullptr);
    if (rc != KORVEX_OK) return rc;
    invalidateOverflowCaches(bt);
  }
  rc = pagerSavepoint(bt->pager, op, index);
  if (rc == KORVEX_OK && op == BTREE_SAVEPOINT_ROLLBACK) {
    // A negative index on a file that was empty when writing began takes the count back to 0
    // before newDatabase runs, so that it starts from an empty file.
    if (index < 0 && (bt->flags & BTS_INITIALLY_EMPTY)) bt->pageCount = 0;
    rc = newDatabase(bt);
    bt->pageCount = load32(bt->page1->data + HDR_DATABASE_SIZE);
  }
  return rc;
}

// Only a write transaction counts here; btreeIsInReadTransaction is true for both kinds.
bool btreeIsInTransaction(const BtreeFile* bt) { return bt->inTransaction == TransWrite; }
bool btreeIsInReadTransaction(const BtreeFile* bt) { return bt->inTransaction != TransNone; }
bool btreeHasOpenCursors(const BtreeFile* bt) { return bt->cursors != nullptr; }

// --- meta values ---------------------------------------------------------------------------

int btreeGetMeta(BtreeFile* bt, int i, uint32_t* value) {
  *value = 0;
  // This value is computed, not stored in the header, so it is available even with no transaction
  // open.
  if (i == META_DATA_VERSION) {
    *value = btreeDataVersion(bt);
    return KORVEX_OK;
  }
  if (i < 0 || i > META_DATA_VERSION) return KORVEX_RANGE;
  if (!bt->page1) return reportMisuse(__LINE__);
  // An empty file (even one holding a few stray bytes) has no header yet.
  if (bt->pageCount == 0) return KORVEX_OK;
  *value = load32(bt->page1->data + metaOffset(i));
  return KORVEX_OK;
}

// Stores a header value; needs a write transaction. Index 0 can be read through btreeGetMeta but
// is refused here.
int btreeUpdateMeta(BtreeFile* bt, int i, uint32_t value) {
  if (i < 1 || i >= kMetaCount) return KORVEX_RANGE;
  if (bt->inTransaction != TransWrite) return reportMisuse(__LINE__);
  int rc = makeWritable(bt->page1);
  if (rc != KORVEX_OK) return rc;
  store32(bt->page1->data + metaOffset(i), value);
  // Keeps the cached flag in step with the header. autoVacuumCommit tests the flag, and skips the
  // full vacuum while it is set.
  if (i == META_INCR_VACUUM) bt->incrVacuum = value != 0;
  return KORVEX_OK;
}

uint32_t btreeDataVersion(BtreeFile* bt) { return pagerDataVersion(bt->pager) + bt->dataVersionBase; }

// Sets both version bytes of the header. A read transaction looks first, and the write one (wrflag
// 2) is begun only if a byte differs. On success the transaction is left open for the caller to
// end.
int btreeSetVersion(BtreeFile* bt, int version) {
  bt->flags &= uint16_t(~BTS_NO_WAL);
  // While switching out of the log, reading the header must not open it.
  if (version == 1) bt->flags |= BTS_NO_WAL;
  int rc = btreeBeginTransaction(bt, 0);
  if (rc == KORVEX_OK) {
    uint8_t* h = bt->page1->data;
    if (h[HDR_WRITE_VERSION] != uint8_t(version) || h[HDR_READ_VERSION] != uint8_t(version)) {
      rc = btreeBeginTransaction(bt, 2);
      if (rc == KORVEX_OK) rc = makeWritable(bt->page1);
      if (rc == KORVEX_OK) {
        h = bt->page1->data;
        h[HDR_WRITE_VERSION] = uint8_t(version);
        h[HDR_READ_VERSION] = uint8_t(version);
      }
    }
  }
  bt->flags &= uint16_t(~BTS_NO_WAL);
  return rc;
}

}  // namespace korvex
