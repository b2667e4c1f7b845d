// The B-tree's view of the write-ahead log: switching the journal mode
// into and out of log mode, checkpoints and the log hook's frame count.
#include "base/result_codes.h"
#include "storage/btree_internal.h"
#include "storage/pager.h"

namespace korvex {

namespace {

// A file in log mode opens its log at the first read transaction; until
// then the page manager does not know the mode. One short read settles it.
int learnJournalMode(BtreeFile* bt) {
  PageManager* pm = bt->pager;
  if (pagerUsesWal(pm) || pagerIsTemporary(pm) || pagerIsMemory(pm) ||
      bt->inTransaction != TransNone) {
    return KORVEX_OK;
  }
  int rc = btreeBeginTransaction(bt, 0);
  if (rc == KORVEX_OK) rc = btreeCommit(bt);
  return rc;
}

}  // namespace

int btreeSetJournalMode(BtreeFile* bt, int* mode) {
  PageManager* pm = bt->pager;
  int rc = learnJournalMode(bt);
  if (rc != KORVEX_OK) return rc;
  const int old = pagerJournalMode(pm);
  int want = *mode;
  *mode = old;
  if (want < 0 || want > JournalWal) return KORVEX_OK;
  if (!pagerOkToChangeJournalMode(pm)) return KORVEX_OK;
  if (want == JournalWal && !pagerWalSupported(pm)) return KORVEX_OK;
  if (want == old) return KORVEX_OK;
  if (want != JournalWal && old != JournalWal) {
    *mode = pagerSetJournalMode(pm, want);
    return KORVEX_OK;
  }

  // Into or out of the log: the file header's versions say which, and
  // they change in a transaction of their own, through the rollback
  // journal.
  if (bt->inTransaction != TransNone) return KORVEX_LOCKED;
  if (old == JournalWal) {
    // Every logged page goes back into the database and the log is
    // deleted, which needs the database to ourselves.
    rc = pagerCloseWal(pm);
    if (rc != KORVEX_OK) return rc;
    pagerSetJournalMode(pm, want);
  } else if (old == JournalMemory) {
    // An in-memory journal cannot carry a transaction across the switch.
    pagerSetJournalMode(pm, JournalOff);
  }
  rc = btreeSetVersion(bt, want == JournalWal ? 2 : 1);
  if (rc == KORVEX_OK) rc = btreeCommit(bt);
  if (rc != KORVEX_OK) {
    btreeRollback(bt, KORVEX_OK, false);
    *mode = pagerJournalMode(pm);
    return rc;
  }
  // Entering: the next read opens the log; do it now so the mode in force
  // is what the page manager reports.
  if (want == JournalWal) rc = learnJournalMode(bt);
  *mode = pagerJournalMode(pm);
  return rc;
}

int btreeCheckpoint(BtreeFile* bt, int mode, int* logFrames, int* checkpointed) {
  if (logFrames) *logFrames = -1;
  if (checkpointed) *checkpointed = -1;
  if (bt->inTransaction != TransNone) return KORVEX_LOCKED;
  int rc = learnJournalMode(bt);
  if (rc != KORVEX_OK) return rc;
  return pagerCheckpoint(bt->pager, mode, logFrames, checkpointed);
}

int btreeWalFrames(BtreeFile* bt) { return pagerWalCallback(bt->pager); }

}  // namespace korvex
