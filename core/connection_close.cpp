// Closing and destroying a connection.
#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "storage/btree.h"

namespace korvex {
namespace {

bool hasBackupInProgress(Connection* c) { return c->backupsInProgress > 0; }

// The connection is closed with statements still alive only through
// closeWhenUnused; otherwise statements and backups must be gone first.
int closeImpl(Connection* c, bool whenUnused) {
  if (!c) return KORVEX_OK;
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  // Check before touching anything, so that a refused close leaves the
  // connection exactly as usable as it was.
  if (!whenUnused && (c->statements || hasBackupInProgress(c))) {
    setError(c, KORVEX_BUSY, "unable to close due to unfinalized statements or unfinished backups");
    mutexLeave(c->mutex);
    return KORVEX_BUSY;
  }
  disconnectVirtualTables(c);
  c->state.store(ConnZombie);
  mutexLeave(c->mutex);
  destroyIfUnused(c);
  return KORVEX_OK;
}

}  // namespace

int closeConnection(Connection* c) { return closeImpl(c, false); }

int closeWhenUnused(Connection* c) { return closeImpl(c, true); }

void destroyIfUnused(Connection* c) {
  if (c->state.load() != ConnZombie || c->statements || hasBackupInProgress(c)) return;
  mutexEnter(c->mutex);
  rollbackAll(c, KORVEX_OK);
  closeSavepoints(c);
  for (int i = 0; i < c->databaseCount; ++i) {
    DatabaseSlot& slot = c->databases[i];
    if (slot.btree) {
      btreeClose(slot.btree);
      slot.btree = nullptr;
    }
    if (i >= 2) dbFree(c, const_cast<char*>(slot.name));
  }
  freeSchemas(c);
  if (c->databases != c->fixedSlots) dbFree(c, c->databases);
  clearFunctionHash(c, &c->functions);
  clearCollations(c);
  freeVirtualTableModules(c);
  setErrorCode(c, KORVEX_OK);
  closeExtensionLibraries(c);
  c->state.store(ConnClosed);
  Mutex* mutex = c->mutex;
  mutexLeave(mutex);
  mutexFree(mutex);
  dbFree(nullptr, c);
}

}  // namespace korvex
