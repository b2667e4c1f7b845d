// Log hooks, automatic checkpoints and checkpoints of a connection.
#include "core/connection_wal.h"

#include <cstdint>

#include "core/connection.h"
#include "base/ctype.h"
#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "storage/btree.h"
#include "storage/wal.h"
#include "core/connection_lifecycle.h"

namespace korvex {

namespace {

// The built-in hook: its argument is the threshold in frames. A failed
// checkpoint costs nothing but a longer log, so it is not reported.
int autocheckpointHook(void* arg, Connection* c, const char* db, int frames) {
  // The threshold travels inside the pointer argument itself, so nothing is allocated or freed for
  // it. With a threshold of 1000, a log of 999 frames is left alone and one of 1000 is
  // checkpointed.
  if (frames >= int(reinterpret_cast<intptr_t>(arg))) {
    checkpointDatabase(c, db, WalCheckpointPassive, nullptr, nullptr);
  }
  return KORVEX_OK;
}

int findDatabaseSlot(Connection* c, const char* name) {
  // Slots are searched upwards and letter case is ignored; slots without a name are skipped.
  for (int i = 0; i < c->databaseCount; ++i) {
    if (c->databases[i].name && compareNoCase(c->databases[i].name, name) == 0) return i;
  }
  return -1;
}

}  // namespace

void* setWalHook(Connection* c, WalHook hook, void* arg) {
  if (!isUsableConnection(c)) {
    reportMisuse(__LINE__);
    return nullptr;
  }
  mutexEnter(c->mutex);
  // Unlike swapHook in connection_hooks.cpp, the argument is stored as given even when the hook is
  // null, so the next call returns it.
  void* previous = c->walArg;
  c->walHook = hook;
  c->walArg = arg;
  mutexLeave(c->mutex);
  return previous;
}

int setWalAutocheckpoint(Connection* c, int frames) {
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  if (frames > 0) {
    setWalHook(c, autocheckpointHook, reinterpret_cast<void*>(intptr_t(frames)));
  } else {
    setWalHook(c, nullptr, nullptr);
  }
  return KORVEX_OK;
}

int walAutocheckpoint(Connection* c) {
  // Comparing the hook first is essential: the argument of any other hook is an ordinary pointer,
  // not a frame count.
  if (c->walHook != autocheckpointHook) return 0;
  return int(reinterpret_cast<intptr_t>(c->walArg));
}

int checkpointDatabases(Connection* c, int index, int mode, int* logFrames, int* checkpointed) {
  // Both counts are set before any work, so they read -1 when no slot matches or the chosen ones
  // have no B-tree.
  if (logFrames) *logFrames = -1;
  if (checkpointed) *checkpointed = -1;
  int rc = KORVEX_OK;
  bool busy = false;
  // A checkpoint waits afresh: the busy handler's count starts over.
  c->busy.count = 0;
  for (int i = 0; i < c->databaseCount && rc == KORVEX_OK; ++i) {
    if (i != index && index != kCheckpointAllDatabases) continue;
    BtreeFile* bt = c->databases[i].btree;
    if (!bt) continue;
    rc = btreeCheckpoint(bt, mode, logFrames, checkpointed);
    // Only the first database checkpointed reports its counts.
    logFrames = nullptr;
    checkpointed = nullptr;
    // Busy is remembered and cleared because the loop runs only while rc is KORVEX_OK. Any other
    // error ends the loop at once and is returned in preference to busy.
    if (rc == KORVEX_BUSY) {
      busy = true;
      rc = KORVEX_OK;
    }
  }
  return rc == KORVEX_OK && busy ? KORVEX_BUSY : rc;
}

// Arguments are checked before the mutex is entered, with the counts already set to -1, so a
// misuse return leaves them defined. The mutex may already be held by this thread, as when
// autocheckpointHook calls in from a hook.
int checkpointDatabase(Connection* c, const char* db, int mode, int* logFrames, int* checkpointed) {
  if (logFrames) *logFrames = -1;
  if (checkpointed) *checkpointed = -1;
  if (!isOpenConnection(c)) return reportMisuse(__LINE__);
  if (mode < WalCheckpointPassive || mode > WalCheckpointTruncate) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  int index = kCheckpointAllDatabases;
  int rc = KORVEX_OK;
  // A null or empty name leaves the index at kCheckpointAllDatabases.
  if (db && db[0]) {
    index = findDatabaseSlot(c, db);
    if (index < 0) {
      rc = KORVEX_ERROR;
      setError(c, rc, "unknown database %s", db);
    }
  }
  if (rc == KORVEX_OK) {
    rc = checkpointDatabases(c, index, mode, logFrames, checkpointed);
    setError(c, rc, nullptr);
  }
  // A checkpoint outside any statement leaves no interrupt pending.
  if (c->activeStatements == 0) c->interruptRequested.store(0);
  rc = finishApiCall(c, rc);
  mutexLeave(c->mutex);
  return rc;
}

int invokeWalHooks(Connection* c) {
  int rc = KORVEX_OK;
  for (int i = 0; i < c->databaseCount; ++i) {
    BtreeFile* bt = c->databases[i].btree;
    if (!bt) continue;
    int frames = btreeWalFrames(bt);
    // After the first hook error no further hook is called, though the loop still asks each
    // remaining B-tree for its frame count.
    if (c->walHook && frames > 0 && rc == KORVEX_OK) {
      rc = c->walHook(c->walArg, c, c->databases[i].name, frames);
    }
  }
  return rc;
}

}  // namespace korvex
