// The transaction of a whole connection: committing every database as one
// atomic unit (through a master journal when more than one file database
// was written) and the connection's savepoint stack.
//
// The master journal lists the journals of every database in the
// transaction; each journal records the master's name in phase one. The
// master's deletion is the commit point: a crash before it leaves hot
// journals whose master still exists, so every database rolls back; a
// crash after it leaves journals whose master is gone, which are no longer
// hot. Phase two only cleans up, so its errors are ignored.
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "storage/btree.h"
#include "storage/journal_format.h"
#include "storage/os.h"
#include "storage/pager.h"
#include "vm/upper_layers.h"
#include "vm/program.h"

namespace korvex {

namespace {

constexpr int kMasterRetries = 100;

// Phase one then phase two on every database, without a master journal.
int commitEach(Connection* c) {
  int rc = KORVEX_OK;
  for (int i = 0; rc == KORVEX_OK && i < c->databaseCount; i++) {
    if (BtreeFile* b = c->databases[i].btree) rc = btreeCommitPhaseOne(b, nullptr);
  }
  for (int i = 0; rc == KORVEX_OK && i < c->databaseCount; i++) {
    if (BtreeFile* b = c->databases[i].btree) rc = btreeCommitPhaseTwo(b, false);
  }
  if (rc == KORVEX_OK) vtabCommit(c);
  return rc;
}

// Picks a name for the master journal that no file has: the main
// database's name, "-mj", six hexadecimal digits, 9 and two more.
int chooseMasterName(Connection* c, const char* mainName, char* name, int size) {
  Vfs* vfs = c->vfs;
  for (int retry = 0;; retry++) {
    if (retry == 1) logMessage(KORVEX_FULL, "MJ collide: %s", name);
    if (retry > kMasterRetries) {
      // Every name tried was taken: the last one is removed and used.
      logMessage(KORVEX_FULL, "MJ delete: %s", name);
      osDelete(vfs, name, false);
      return KORVEX_OK;
    }
    uint32_t random;
    randomBytes(sizeof(random), &random);
    if (!formatMasterJournalName(name, size, mainName, random)) return KORVEX_CANTOPEN;
    bool exists = false;
    const int rc = osAccess(vfs, name, AccessExists, &exists);
    if (rc != KORVEX_OK) return rc;
    if (!exists) return KORVEX_OK;
  }
}

int commitWithMaster(Connection* c, const char* mainName) {
  Vfs* vfs = c->vfs;
  const int size = int(std::strlen(mainName)) + kMasterSuffixLength + 1;
  auto* name = static_cast<char*>(dbAlloc(c, size));
  if (!name) return KORVEX_NOMEM;
  name[0] = 0;
  int rc = chooseMasterName(c, mainName, name, size);
  OsFile* master = nullptr;
  if (rc == KORVEX_OK) {
    rc = osOpenMalloc(vfs, name, OpenReadWrite | OpenCreate | OpenExclusive | OpenMasterJournal,
                      nullptr, &master);
  }
  if (rc != KORVEX_OK) {
    dbFree(c, name);
    return rc;
  }

  // The journal of every written database that has one, each with its
  // terminator.
  bool needSync = false;
  int64_t offset = 0;
  for (int i = 0; rc == KORVEX_OK && i < c->databaseCount; i++) {
    BtreeFile* b = c->databases[i].btree;
    if (!b || !btreeIsInTransaction(b)) continue;
    const char* journal = pagerJournalName(btreePager(b));
    if (!journal || !journal[0]) continue;
    if (c->databases[i].safetyLevel != 1) needSync = true;
    const int length = int(std::strlen(journal)) + 1;
    rc = osWrite(master, journal, length, offset);
    offset += length;
  }
  if (rc == KORVEX_OK && needSync && !(osDeviceCharacteristics(master) & CapSequential)) {
    rc = osSync(master, SyncNormal);
  }
  if (rc != KORVEX_OK) {
    osCloseFree(master);
    osDelete(vfs, name, false);
    dbFree(c, name);
    return rc;
  }

  // Phase one: every journal records the master's name and is synced,
  // every database file is written.
  for (int i = 0; rc == KORVEX_OK && i < c->databaseCount; i++) {
    if (BtreeFile* b = c->databases[i].btree) rc = btreeCommitPhaseOne(b, name);
  }
  osCloseFree(master);
  if (rc != KORVEX_OK) {
    // The master stays: the journals that name it are hot and roll back.
    dbFree(c, name);
    return rc;
  }
  // The commit point.
  rc = osDelete(vfs, name, needSync);
  dbFree(c, name);
  if (rc != KORVEX_OK) return rc;

  // Phase two cleans up; the transaction is durable whatever happens.
  const bool failedBefore = c->mallocFailed;
  for (int i = 0; i < c->databaseCount; i++) {
    if (BtreeFile* b = c->databases[i].btree) btreeCommitPhaseTwo(b, true);
  }
  c->mallocFailed = failedBefore;
  vtabCommit(c);
  return KORVEX_OK;
}

}  // namespace

int commitTransaction(Connection* c, Program* p) {
  char* message = nullptr;
  int rc = vtabSync(c, &message);
  if (message) {
    setProgramError(p, "%s", message);
    dbFree(c, message);
  }
  if (rc != KORVEX_OK) return rc;

  bool needCommit = false;
  int fileWriters = 0;
  for (int i = 0; i < c->databaseCount; i++) {
    BtreeFile* b = c->databases[i].btree;
    if (!b || !btreeIsInTransaction(b)) continue;
    needCommit = true;
    if (i != 1) fileWriters++;
    rc = pagerExclusiveLock(btreePager(b));
    if (rc != KORVEX_OK) return rc;
  }
  if (needCommit && c->commitHook && c->commitHook(c->commitArg)) {
    return KORVEX_CONSTRAINT_COMMITHOOK;
  }

  BtreeFile* main = c->databases[0].btree;
  const char* mainName = main ? btreeFileName(main) : "";
  if (!mainName || !mainName[0] || fileWriters <= 1) return commitEach(c);
  return commitWithMaster(c, mainName);
}

void closeSavepoints(Connection* c) {
  SavepointEntry* s = c->savepoints;
  while (s) {
    SavepointEntry* next = s->next;
    dbFree(c, s);
    s = next;
  }
  c->savepoints = nullptr;
  c->savepointCount = 0;
  c->transactionSavepoint = false;
}

}  // namespace korvex
