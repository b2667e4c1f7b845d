// VACUUM: the main database is rebuilt in a scratch database attached as
// "vacuum_db" (the schema first, then every row, through ordinary SQL run
// on this connection), and the result is copied over the main file page by
// page while the main database's exclusive write transaction is held. So a
// failure anywhere leaves the main file as it was: everything written to
// it is inside that transaction, which the failing statement rolls back.
//
// Settings that live in the file survive: the page size (or the one asked
// for with PRAGMA page_size, except under a write-ahead log), reserved
// bytes, auto-vacuum (or the mode asked for), the default cache size,
// text encoding, user version and application id; the schema cookie goes
// up by one so every prepared statement notices.
#include <cstring>

#include "base/format.h"
#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/statement_generators.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "sql/schema.h"
#include "storage/backup.h"
#include "storage/btree.h"
#include "storage/os.h"
#include "storage/pager.h"
#include "storage/vfs.h"
#include "vm/program.h"
#include "vm/upper_layers.h"
#include "vm/value.h"

namespace korvex {

namespace {

constexpr int kJournalModeWal = 5;

// The option flags VACUUM's own statements run with: no foreign-key
// actions or reversed scans; the master table writable, CHECKs not
// applied to rows that passed them once, the engine's own functions.
constexpr uint32_t kVacuumFlagsCleared = OPT_FOREIGN_KEYS | OPT_REVERSE_ORDER;
constexpr uint32_t kVacuumFlagsSet = OPT_WRITE_SCHEMA | OPT_IGNORE_CHECKS | OPT_PREFER_BUILTIN;

// The statements that copy the schema and the rows. Each of the first six
// yields the statements to run; the seventh copies views and triggers.
const char* const kGeneratingQueries[] = {
    "SELECT 'CREATE TABLE vacuum_db.' || substr(sql,14)   FROM korvex_master WHERE "
    "type='table' AND name!='korvex_sequence'   AND coalesce(rootpage,1)>0",
    "SELECT 'CREATE INDEX vacuum_db.' || substr(sql,14)  FROM korvex_master WHERE sql LIKE "
    "'CREATE INDEX %' ",
    "SELECT 'CREATE UNIQUE INDEX vacuum_db.' || substr(sql,21)   FROM korvex_master WHERE sql "
    "LIKE 'CREATE UNIQUE INDEX %'",
    "SELECT 'INSERT INTO vacuum_db.' || quote(name) || ' SELECT * FROM main.' || quote(name) || "
    "';'FROM main.korvex_master WHERE type = 'table' AND name!='korvex_sequence'   AND "
    "coalesce(rootpage,1)>0",
    "SELECT 'DELETE FROM vacuum_db.' || quote(name) || ';' FROM vacuum_db.korvex_master WHERE "
    "name='korvex_sequence' ",
    "SELECT 'INSERT INTO vacuum_db.' || quote(name) || ' SELECT * FROM main.' || quote(name) || "
    "';' FROM vacuum_db.korvex_master WHERE name=='korvex_sequence';",
};
const char* const kCopyViewsAndTriggers =
    "INSERT INTO vacuum_db.korvex_master   SELECT type, name, tbl_name, rootpage, sql    FROM "
    "main.korvex_master   WHERE type='view' OR type='trigger'      OR (type='table' AND "
    "rootpage=0)";

// Header words copied to the rebuilt file, each with the increment added:
// schema cookie, default cache size, text encoding, user version,
// application id.
const int kKeptMeta[][2] = {{1, 1}, {3, 0}, {5, 0}, {6, 0}, {8, 0}};

// The connection's message into the error slot (connection allocator).
void takeMessage(Connection* c, char** errorMessage) {
  dbFree(c, *errorMessage);
  *errorMessage = dbStrDup(c, korvex::errorMessage(c));
}

// Prepares, steps once and finalizes text (null: the generating query ran
// out of memory).
int runSqlText(Connection* c, const char* text, char** errorMessage) {
  if (!text) return KORVEX_NOMEM;
  Statement* s = nullptr;
  int rc = prepareStatement(c, text, -1, false, &s, nullptr);
  if (rc != KORVEX_OK) {
    takeMessage(c, errorMessage);
    return errorCode(c);
  }
  if (!s) return KORVEX_OK;
  stepStatement(s);
  rc = finalizeStatement(s);
  if (rc != KORVEX_OK) {
    takeMessage(c, errorMessage);
    return errorCode(c);
  }
  return KORVEX_OK;
}

// Runs the text of column 0 of every row of query.
int runGeneratedSql(Connection* c, const char* query, char** errorMessage) {
  Statement* s = nullptr;
  int rc = prepareStatement(c, query, -1, false, &s, nullptr);
  if (rc != KORVEX_OK) return rc;
  while (stepStatement(s) == KORVEX_ROW) {
    const char* text = columnText(s, 0);
    if (!text && columnType(s, 0) == DATATYPE_NULL) continue;
    rc = runSqlText(c, text, errorMessage);
    if (rc != KORVEX_OK) {
      finalizeStatement(s);
      return rc;
    }
  }
  rc = finalizeStatement(s);
  if (rc != KORVEX_OK) {
    takeMessage(c, errorMessage);
    return errorCode(c);
  }
  return KORVEX_OK;
}

// The rebuilt file is copied over the main one in a single step.
int copyOverMain(Connection* c, BtreeFile* main, BtreeFile* scratch) {
  int64_t size = int64_t(btreeLastPage(scratch)) * btreeGetPageSize(scratch);
  int rc = osFileControl(pagerDatabaseFile(btreePager(main)), FileControlOverwrite, &size);
  if (rc == KORVEX_NOTFOUND) rc = KORVEX_OK;
  BackupJob* job = nullptr;
  if (rc == KORVEX_OK) rc = backupJobCreate(main, nullptr, scratch, c, &job);
  if (rc == KORVEX_OK) {
    rc = backupJobStep(job, -1);
    if (rc == KORVEX_DONE) rc = KORVEX_OK;
  }
  // A failed copy leaves its pages in the main transaction, which the
  // failing statement rolls back.
  backupJobRelease(job);
  return rc;
}

// The work between attaching the scratch database and cleaning up.
int rebuildInto(Connection* c, int scratchIndex, char** errorMessage) {
  BtreeFile* main = c->databases[0].btree;
  BtreeFile* scratch = c->databases[scratchIndex].btree;
  const bool mainInMemory = pagerIsMemory(btreePager(main));
  int rc = btreeCommit(scratch);
  if (rc != KORVEX_OK) return rc;
  const int reserved = btreeGetReserve(main);

  // Nothing in the scratch file needs to survive a crash. Its pages may
  // still spill to it: a rebuild held in memory would need as much memory
  // as the database.
  btreeSetPagerFlags(scratch, PagerSafetyOff | PagerCacheSpill);
  rc = runSqlText(c, "BEGIN;", errorMessage);
  if (rc == KORVEX_OK) rc = btreeBeginTransaction(main, 2);
  if (rc != KORVEX_OK) return rc;
  // A log keeps the page size it has.
  if (pagerJournalMode(btreePager(main)) == kJournalModeWal) c->nextPageSize = 0;

  if (btreeSetPageSize(scratch, btreeGetPageSize(main), reserved, false) != KORVEX_OK ||
      (!mainInMemory &&
       btreeSetPageSize(scratch, c->nextPageSize, reserved, false) != KORVEX_OK) ||
      c->mallocFailed) {
    return KORVEX_NOMEM;
  }
  btreeSetAutoVacuum(scratch, c->pendingAutoVacuum <= 2 ? c->pendingAutoVacuum
                                                        : btreeGetAutoVacuum(main));

  for (const char* query : kGeneratingQueries) {
    rc = runGeneratedSql(c, query, errorMessage);
    if (rc != KORVEX_OK) return rc;
  }
  rc = runSqlText(c, kCopyViewsAndTriggers, errorMessage);
  if (rc != KORVEX_OK) return rc;

  // A main database without tables left the scratch file unwritten.
  if (!btreeIsInTransaction(scratch)) rc = btreeBeginTransaction(scratch, 1);
  for (const auto& meta : kKeptMeta) {
    uint32_t value = 0;
    if (rc == KORVEX_OK) rc = btreeGetMeta(main, meta[0], &value);
    if (rc == KORVEX_OK) rc = btreeUpdateMeta(scratch, meta[0], value + uint32_t(meta[1]));
  }
  if (rc == KORVEX_OK) rc = copyOverMain(c, main, scratch);
  if (rc == KORVEX_OK) rc = btreeCommit(scratch);
  if (rc == KORVEX_OK) {
    btreeSetAutoVacuum(main, btreeGetAutoVacuum(scratch));
    btreeSetPageSize(main, btreeGetPageSize(scratch), reserved, true);
  }
  return rc;
}

}  // namespace

int vacuumMainDatabase(Connection* c, char** errorMessage) {
  if (!c->autocommit) {
    *errorMessage = dbStrDup(c, "cannot VACUUM from within a transaction");
    return KORVEX_ERROR;
  }
  if (c->activeStatements > 1) {
    *errorMessage = dbStrDup(c, "cannot VACUUM - SQL statements in progress");
    return KORVEX_ERROR;
  }
  const uint32_t savedFlags = c->optionFlags;
  const int64_t savedChanges = c->changes;
  const int64_t savedTotalChanges = c->totalChanges;
  auto* savedTrace = c->traceHook;
  void* savedTraceArg = c->traceArg;
  c->optionFlags = (c->optionFlags & ~kVacuumFlagsCleared) | kVacuumFlagsSet;
  c->traceHook = nullptr;

  const int slotsBefore = c->databaseCount;
  int rc = runSqlText(c,
                      c->tempStore == 2 ? "ATTACH ':memory:' AS vacuum_db;"
                                        : "ATTACH '' AS vacuum_db;",
                      errorMessage);
  const int scratchIndex = c->databaseCount > slotsBefore ? c->databaseCount - 1 : -1;
  if (rc == KORVEX_OK && scratchIndex < 0) rc = KORVEX_ERROR;
  if (rc == KORVEX_OK) rc = rebuildInto(c, scratchIndex, errorMessage);

  c->optionFlags = savedFlags;
  c->changes = savedChanges;
  c->totalChanges = savedTotalChanges;
  c->traceHook = savedTrace;
  c->traceArg = savedTraceArg;
  BtreeFile* main = c->databases[0].btree;
  btreeSetPageSize(main, 0, -1, true);
  c->autocommit = true;
  if (scratchIndex >= 0) {
    btreeClose(c->databases[scratchIndex].btree);
    c->databases[scratchIndex].btree = nullptr;
  }
  resetAllSchemas(c);  // the scratch slot goes too
  return rc;
}

}  // namespace korvex
