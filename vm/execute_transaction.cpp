// The transaction family: starting transactions (with the schema check and
// statement transactions), COMMIT/ROLLBACK/BEGIN, savepoints, the header's
// words, table locks, checkpoints, journal modes, and the maintenance
// instructions on a database (vacuum steps, page counts).
#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/connection_wal.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "storage/btree.h"
#include "storage/pager.h"
#include "vm/execute_ops.h"
#include "vm/upper_layers.h"
#include "vm/program_internal.h"

namespace korvex {

namespace {

// Ends the run now: pc is kept (busy: the instruction runs again) or the
// program has halted.
int endRun(int* result, int value) {
  *result = value;
  return kExitReturn;
}

// One allocation holds the entry and its name: the text sits right behind the struct, so a single
// dbFree releases both. The entry also records the two deferred-violation counters as they stand
// now, which a rollback to this savepoint puts back. It already points at the current top of the
// stack, but the caller must store it in c->savepoints to push it.
SavepointEntry* newSavepoint(Connection* c, const char* name) {
  const size_t length = std::strlen(name);
  auto* s = static_cast<SavepointEntry*>(dbAlloc(c, int64_t(sizeof(SavepointEntry) + length + 1)));
  if (!s) return nullptr;
  s->name = reinterpret_cast<char*>(s + 1);
  std::memcpy(s->name, name, length + 1);
  s->deferredViolations = c->deferredViolations;
  s->deferredImmediateViolations = c->deferredImmediateViolations;
  s->next = c->savepoints;
  return s;
}

// Folds just the ASCII letters, so the result does not depend on the locale and bytes above 127
// must match exactly. "Sp1" equals "SP1"; "a" and "ab" differ where the terminator of the first
// meets the 'b'.
bool sameNameIgnoringCase(const char* a, const char* b) {
  for (;; a++, b++) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = uint8_t(x + 32);
    if (y >= 'A' && y <= 'Z') y = uint8_t(y + 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

}  // namespace

// P1 is the database, P2 is nonzero for a write, and P5 asks for the schema check against P3
// (cookie) and P4 (generation). A database number out of range, or one without a B-tree, starts
// nothing; the check then compares P3 with a cookie of 0.
int execTransaction(Program* p, const Instruction* in, int pc, int* result) {
  Connection* c = p->connection;
  const int db = in->p1;
  if (in->p2 && (c->optionFlags & OPT_QUERY_ONLY)) return KORVEX_READONLY;
  BtreeFile* b = db >= 0 && db < c->databaseCount ? c->databases[db].btree : nullptr;
  if (b) {
    int rc = btreeBeginTransaction(b, in->p2);
    if (rc == KORVEX_BUSY) {
      p->pc = pc;
      p->rc = KORVEX_BUSY;
      return endRun(result, KORVEX_BUSY);
    }
    if (rc != KORVEX_OK) return storageResult(rc);
    // A statement transaction lets one failing statement be undone without losing the work before
    // it. With autocommit on and no other reader, the statement is the whole transaction and needs
    // none.
    if (in->p2 && p->usesStatementTransaction && (!c->autocommit || c->activeReaders > 1)) {
      if (p->statementTransaction == 0) {
        // Statement transactions and counted savepoints share one numbering. With two counted
        // savepoints and no other statement transaction this gives 1 + 2 = 3, and the virtual
        // tables get the zero-based 2. A later write on another database finds the number set and
        // reuses it.
        p->statementTransaction = ++c->statementTransactions + c->savepointCount;
        rc = vtabSavepoint(c, SAVEPOINT_BEGIN, p->statementTransaction - 1);
        p->savedDeferredViolations = c->deferredViolations;
        p->savedDeferredImmediate = c->deferredImmediateViolations;
      }
      if (rc == KORVEX_OK) rc = btreeBeginStatement(b, p->statementTransaction);
      if (rc != KORVEX_OK) return storageResult(rc);
    }
  }
  if (in->p5) {
    uint32_t cookie = 0;
    if (b) {
      // Read inside the transaction just begun: a cookie read before it could be changed by
      // another connection before the program reaches its first row.
      const int rc = btreeGetMeta(b, 1, &cookie);
      if (rc != KORVEX_OK) return storageResult(rc);
    }
    const uint32_t generation = schemaGeneration(c, db);
    const int32_t expectedGeneration = in->p4Kind == P4Int32 ? in->p4.i : 0;
    // Either mismatch makes the program stale: the cookie stands for the schema in the file, the
    // generation for the schema loaded in this connection. If P3 is 7 and the file says 8, the
    // program must be prepared again. If just the generation differs, the loaded schema may still
    // match the file and is then kept.
    if (cookie != uint32_t(in->p3) || generation != uint32_t(expectedGeneration)) {
      setProgramError(p, "database schema has changed");
      // Another connection changed the schema: what is loaded is stale.
      if (cookie != schemaCookie(c, db)) resetDatabaseSchema(c, db);
      if (p->statement) p->statement->expired = true;
      return KORVEX_SCHEMA;
    }
  }
  return KORVEX_OK;
}

// P1 is the autocommit state wanted and P2 marks a rollback, so BEGIN is 0/0, COMMIT 1/0 and
// ROLLBACK 1/1. The flag is changed first and haltProgram then ends the program under the new
// state, which is what commits.
int execAutoCommit(Program* p, const Instruction* in, int pc, int* result) {
  Connection* c = p->connection;
  const bool desired = in->p1 != 0;
  const bool rollback = in->p2 != 0;
  // Busy rather than an error, because the commit can succeed once the other writing statements
  // have finished. A rollback does not wait for them.
  if (desired && !c->autocommit && !rollback && c->activeWriters > 0) {
    setProgramError(p, "cannot commit transaction - SQL statements in progress");
    return KORVEX_BUSY;
  }
  if (desired == c->autocommit) {
    if (!desired) {
      setProgramError(p, "cannot start a transaction within a transaction");
    } else if (rollback) {
      setProgramError(p, "cannot rollback - no transaction is active");
    } else {
      setProgramError(p, "cannot commit - no transaction is active");
    }
    return KORVEX_ERROR;
  }
  if (rollback) {
    rollbackAll(c, KORVEX_ABORT_ROLLBACK);
    c->autocommit = true;
  } else {
    // Deferred foreign keys fall due at the commit. The flag is still untouched here, so a
    // violation leaves the transaction open and the rows can be repaired before another COMMIT.
    if (desired && checkForeignKeys(p, true) != KORVEX_OK) return endRun(result, KORVEX_ERROR);
    c->autocommit = desired;
  }
  if (haltProgram(p) == KORVEX_BUSY) {
    p->pc = pc;
    // The commit did not happen, so the old state returns. Without this the retry would find the
    // desired state already in force and fail with "no transaction is active".
    c->autocommit = !desired;
    p->rc = KORVEX_BUSY;
    return endRun(result, KORVEX_BUSY);
  }
  closeSavepoints(c);
  return endRun(result, p->rc ? KORVEX_ERROR : KORVEX_DONE);
}

// c->savepoints is a stack with the newest entry first. savepointCount leaves out the savepoint
// that opened the transaction, which transactionSavepoint marks instead. After savepoints a, b and
// c opened with autocommit on, the list has three entries and the count is 2.
int execSavepoint(Program* p, const Instruction* in, int pc, int* result) {
  Connection* c = p->connection;
  const int operation = in->p1;
  const char* name = in->p4.z ? in->p4.z : "";
  if (operation == SAVEPOINT_BEGIN) {
    if (c->activeWriters > 0) {
      setProgramError(p, "cannot open savepoint - SQL statements in progress");
      return KORVEX_BUSY;
    }
    // The virtual tables are told first, so a refusal leaves the stack and the count as they were.
    // The number is the zero-based position the new savepoint takes after the open statement
    // transactions and counted savepoints.
    int rc = vtabSavepoint(c, SAVEPOINT_BEGIN, c->statementTransactions + c->savepointCount);
    if (rc != KORVEX_OK) return storageResult(rc);
    SavepointEntry* s = newSavepoint(c, name);
    if (!s) return kExitNoMemory;
    c->savepoints = s;
    if (c->autocommit) {
      c->autocommit = false;
      c->transactionSavepoint = true;
    } else {
      c->savepointCount++;
    }
    return KORVEX_OK;
  }

  int above = 0;
  SavepointEntry* target = c->savepoints;
  // The search starts at the newest entry, so of two savepoints with the same name the inner one
  // is meant. "above" ends as the number of entries opened after the target.
  for (; target && !sameNameIgnoringCase(target->name, name); target = target->next) above++;
  if (!target) {
    setProgramError(p, "no such savepoint: %s", name);
    return KORVEX_ERROR;
  }
  // A rollback is not refused here: it trips the open cursors below instead.
  if (operation == SAVEPOINT_RELEASE && c->activeWriters > 0) {
    setProgramError(p, "cannot release savepoint - SQL statements in progress");
    return KORVEX_BUSY;
  }
  const bool isTransaction = target->next == nullptr && c->transactionSavepoint;
  int rc = KORVEX_OK;
  // Zero-based position among the counted savepoints. With a (which opened the transaction), b and
  // c, the count is 2: b has one entry above it and gets 2 - 1 - 1 = 0, while a gets 2 - 2 - 1 =
  // -1, the start of the transaction itself.
  const int index = c->savepointCount - above - 1;
  if (isTransaction && operation == SAVEPOINT_RELEASE) {
    // Releasing the savepoint that opened the transaction commits it.
    if (checkForeignKeys(p, true) != KORVEX_OK) return endRun(result, KORVEX_ERROR);
    c->autocommit = true;
    if (haltProgram(p) == KORVEX_BUSY) {
      p->pc = pc;
      c->autocommit = false;
      p->rc = KORVEX_BUSY;
      return endRun(result, KORVEX_BUSY);
    }
    c->transactionSavepoint = false;
    rc = p->rc;
  } else {
    const bool schemaChanged = c->internalChanges;
    if (operation == SAVEPOINT_ROLLBACK) {
      // The cursors of all databases are tripped before the first B-tree is rolled back, so none
      // goes on reading content that the rollback takes away.
      for (int i = 0; i < c->databaseCount; i++) {
        if (BtreeFile* b = c->databases[i].btree) {
          rc = btreeTripAllCursors(b, KORVEX_ABORT_ROLLBACK, !schemaChanged);
          if (rc != KORVEX_OK) return storageResult(rc);
        }
      }
    }
    for (int i = 0; i < c->databaseCount; i++) {
      if (BtreeFile* b = c->databases[i].btree) {
        rc = btreeSavepoint(b, operation, index);
        if (rc != KORVEX_OK) return storageResult(rc);
      }
    }
    if (operation == SAVEPOINT_ROLLBACK && schemaChanged) {
      // The rollback may have undone schema changes, so prepared statements and loaded schemas can
      // describe tables that are gone. internalChanges is left set so that a further rollback in
      // this transaction takes this path too.
      expireAllStatements(c);
      resetAllSchemas(c);
      c->internalChanges = true;
    }
  }

  // The savepoints opened after the named one go.
  while (c->savepoints != target) {
    // Entries above the target are never the one that opened the transaction, which is the oldest,
    // so each of them is in savepointCount.
    SavepointEntry* s = c->savepoints;
    c->savepoints = s->next;
    dbFree(c, s);
    c->savepointCount--;
  }
  if (operation == SAVEPOINT_RELEASE) {
    c->savepoints = target->next;
    dbFree(c, target);
    if (!isTransaction) c->savepointCount--;
  } else {
    // The named savepoint stays open after a rollback and can be rolled back to again; the
    // counters return to what newSavepoint recorded.
    c->deferredViolations = target->deferredViolations;
    c->deferredImmediateViolations = target->deferredImmediateViolations;
  }
  if (!isTransaction) {
    const int vrc = vtabSavepoint(c, operation, index);
    if (rc == KORVEX_OK) rc = vrc;
  }
  if (rc != KORVEX_OK) return storageResult(rc);
  // The commit above ended the run.
  if (p->state == ProgramHalted) return endRun(result, KORVEX_DONE);
  return KORVEX_OK;
}

int execReadCookie(Program* p, const Instruction* in) {
  BtreeFile* b = databaseTree(p, in->p1);
  if (!b) return KORVEX_INTERNAL;
  uint32_t value = 0;
  const int rc = btreeGetMeta(b, in->p3, &value);
  if (rc != KORVEX_OK) return storageResult(rc);
  // A header word holds a signed 32-bit value (PRAGMA user_version = -1
  // reads back -1).
  p->registers[in->p2].setInt64(int64_t(int32_t(value)));
  return KORVEX_OK;
}

// P2 selects the header word and P3 the register with its value. The word keeps the low 32 bits:
// -1 is written as 0xFFFFFFFF, which execReadCookie sign-extends back to -1.
int execSetCookie(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  BtreeFile* b = databaseTree(p, in->p1);
  if (!b) return KORVEX_INTERNAL;
  Value* r = &p->registers[in->p3];
  const int64_t value = r->intValue();
  r->setInt64(value);
  const int rc = btreeUpdateMeta(b, in->p2, uint32_t(value));
  if (in->p2 == 1) {
    // The loaded cookie must follow the file, or the check in execTransaction would take this
    // connection's own change for a foreign one and reset the schema. internalChanges makes a
    // savepoint rollback reload the schemas.
    setSchemaCookie(c, in->p1, uint32_t(value));
    c->internalChanges = true;
  } else if (in->p2 == 2) {
    setSchemaFileFormat(c, in->p1, uint8_t(value));
  }
  if (in->p1 == 1) {
    // The temporary database changed: every other statement may depend on
    // what it held.
    expireAllStatements(c);
    // The statement making the change was expired along with the others, but it has to run to its
    // end.
    if (p->statement) p->statement->expired = false;
  }
  return storageResult(rc);
}

int execTableLock(Program* p, const Instruction* in) {
  // Every B-tree serves one connection (there is no shared cache), so no
  // other connection can hold a table lock: there is nothing to take.
  (void)p;
  (void)in;
  return KORVEX_OK;
}

int execCheckpoint(Program* p, const Instruction* in) {
  int logFrames = -1;
  int checkpointed = -1;
  // P1 = kCheckpointAllDatabases checkpoints every database. A busy log is
  // not a failure: the first result column says so.
  const int rc = checkpointDatabases(p->connection, in->p1, in->p2, &logFrames, &checkpointed);
  if (rc != KORVEX_OK && rc != KORVEX_BUSY) return storageResult(rc);
  p->registers[in->p3].setInt64(rc == KORVEX_BUSY ? 1 : 0);
  p->registers[in->p3 + 1].setInt64(logFrames);
  p->registers[in->p3 + 2].setInt64(checkpointed);
  return KORVEX_OK;
}

// A mode that cannot be applied is mostly not an error: the old mode stays and its name is the
// result, so the caller must read the answer. Entering or leaving WAL inside a transaction does
// fail.
int execJournalMode(Program* p, const Instruction* in) {
  // Indexed by the mode's value, so the order must follow the constants from JournalDelete to
  // JournalWal.
  static const char* const kNames[] = {"delete", "persist", "off", "truncate", "memory", "wal"};
  Connection* c = p->connection;
  BtreeFile* b = databaseTree(p, in->p1);
  if (!b) return KORVEX_INTERNAL;
  PageManager* pm = btreePager(b);
  // The mode in force (the file's header may say "wal" before the page
  // manager knows).
  int old = JournalQuery;
  int rc = btreeSetJournalMode(b, &old);
  if (rc != KORVEX_OK) return storageResult(rc);
  // A P3 outside the range of real modes is a question: mode equals old, and the tests below
  // change nothing.
  int mode = in->p3 >= JournalDelete && in->p3 <= JournalWal ? in->p3 : old;
  if (mode != old && !pagerOkToChangeJournalMode(pm)) mode = old;
  if (mode == JournalWal && (!pagerFileName(pm)[0] || !pagerWalSupported(pm))) mode = old;
  // This statement counts as a reader itself, hence more than 1.
  if (mode != old && (mode == JournalWal || old == JournalWal) &&
      (!c->autocommit || c->activeReaders > 1)) {
    setProgramError(p, "cannot change %s wal mode from within a transaction",
                    mode == JournalWal ? "into" : "out of");
    return KORVEX_ERROR;
  }
  rc = btreeSetJournalMode(b, &mode);
  Value* out = &p->registers[in->p2];
  out->setText(kNames[mode >= 0 && mode <= JournalWal ? mode : 0], -1, ENC_UTF8, VALUE_STATIC);
  if (c->encoding != ENC_UTF8 && out->reencode(c->encoding) != KORVEX_OK) return kExitNoMemory;
  return storageResult(rc);
}

int execVacuum(Program* p, const Instruction*) {
  Connection* c = p->connection;
  char* message = nullptr;
  const int rc = vacuumMainDatabase(c, &message);
  if (message) {
    setProgramError(p, "%s", message);
    dbFree(c, message);
  }
  return storageResult(rc);
}

// One call does one step and the program loops over it. KORVEX_DONE means nothing is left to move,
// so it becomes the jump out of the loop rather than an error.
int execIncrVacuum(Program* p, const Instruction* in, bool* jump) {
  BtreeFile* b = databaseTree(p, in->p1);
  if (!b) return KORVEX_INTERNAL;
  const int rc = btreeIncrementalVacuum(b);
  if (rc == KORVEX_DONE) {
    *jump = true;
    return KORVEX_OK;
  }
  return storageResult(rc);
}

int execPageCount(Program* p, const Instruction* in) {
  BtreeFile* b = databaseTree(p, in->p1);
  if (!b) return KORVEX_INTERNAL;
  if (in->opcode == op::Pagecount) {
    p->registers[in->p2].setInt64(btreeLastPage(b));
    return KORVEX_OK;
  }
  uint32_t wanted = 0;
  // The limit asked for is never below the present size: P3 = 10 on a database of 25 pages asks
  // for 25. A P3 of 0 or less passes 0 on.
  if (in->p3 > 0) {
    wanted = uint32_t(in->p3);
    const uint32_t current = btreeLastPage(b);
    if (wanted < current) wanted = current;
  }
  p->registers[in->p2].setInt64(btreeMaxPageCount(b, wanted));
  return KORVEX_OK;
}

}  // namespace korvex
