// How a run ends: closing cursors and frames, the statement transaction,
// commit or rollback in autocommit mode, deferred constraints, change
// counts and the connection's statement counters.
#include <cstdarg>
#include <cstring>

#include "base/format.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "storage/btree.h"
#include "vm/upper_layers.h"
#include "vm/program.h"
#include "vm/program_internal.h"
#include "vm/upper_layers.h"

namespace korvex {

// Ends a run and settles its effects on the connection. haltProgram closes the cursors, then,
// holding the program's B-tree locks, chooses between committing, rolling everything back and
// ending just the statement transaction through endStatementTransaction. checkForeignKeys can turn
// a clean result into a failed one, so it runs before that choice. The connection's counters are
// lowered last, and resetProgramRun readies a program for a run. The assertion matters because the
// SAVEPOINT codes are handed straight to btreeSavepoint.
static_assert(SAVEPOINT_RELEASE == BTREE_SAVEPOINT_RELEASE &&
              SAVEPOINT_ROLLBACK == BTREE_SAVEPOINT_ROLLBACK);

void setProgramError(Program* p, const char* format, ...) {
  Connection* c = p->connection;
  // The old message is freed before the new one is formatted, so no argument may point into it.
  dbFree(c, p->errorMessage);
  p->errorMessage = nullptr;
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  p->errorMessage = formatForConnectionV(c, format, ap);
  va_end(ap);
}

void setChanges(Connection* c, int64_t n) {
  c->changes = n;
  c->totalChanges += n;
}

void enterProgramLocks(Program* p) {
  if (!p->lockMask) return;
  Connection* c = p->connection;
  for (int i = 0; i < c->databaseCount && i < 32; i++) {
    // Bit i of the mask stands for database i: a mask of 5 enters databases 0 and 2.
    if (i != 1 && (p->lockMask >> i & 1) && c->databases[i].btree) {
      btreeEnter(c->databases[i].btree);
    }
  }
}

void leaveProgramLocks(Program* p) {
  // Mirrors enterProgramLocks, so lockMask and the database list must not change between the two
  // calls.
  if (!p->lockMask) return;
  Connection* c = p->connection;
  for (int i = 0; i < c->databaseCount && i < 32; i++) {
    if (i != 1 && (p->lockMask >> i & 1) && c->databases[i].btree) {
      btreeLeave(c->databases[i].btree);
    }
  }
}

// The return value only tells whether the check failed; the precise code goes into p->rc, where
// haltProgram's later tests see it.
int checkForeignKeys(Program* p, bool deferred) {
  Connection* c = p->connection;
  bool violated = deferred ? c->deferredViolations + c->deferredImmediateViolations > 0
                           : p->fkImmediateViolations > 0;
  if (!violated) return KORVEX_OK;
  p->rc = KORVEX_CONSTRAINT_FOREIGNKEY;
  p->errorAction = ActionAbort;
  setProgramError(p, "FOREIGN KEY constraint failed");
  return KORVEX_ERROR;
}

int endStatementTransaction(Program* p, int operation) {
  Connection* c = p->connection;
  int rc = KORVEX_OK;
  if (!c->statementTransactions || !p->statementTransaction) return rc;
  // Stored one higher than the savepoint index so that zero can mean none: 3 stands for savepoint
  // 2.
  const int savepoint = p->statementTransaction - 1;
  for (int i = 0; i < c->databaseCount; i++) {
    BtreeFile* tree = c->databases[i].btree;
    if (!tree) continue;
    int rc2 = KORVEX_OK;
    if (operation == SAVEPOINT_ROLLBACK) rc2 = btreeSavepoint(tree, SAVEPOINT_ROLLBACK, savepoint);
    if (rc2 == KORVEX_OK) rc2 = btreeSavepoint(tree, SAVEPOINT_RELEASE, savepoint);
    // The first error is kept, but the loop goes on so that the other databases also end their
    // savepoint.
    if (rc == KORVEX_OK) rc = rc2;
  }
  // Done even after an error, so a second call finds no statement transaction and returns at once.
  c->statementTransactions--;
  p->statementTransaction = 0;
  if (rc == KORVEX_OK) {
    if (operation == SAVEPOINT_ROLLBACK) rc = vtabSavepoint(c, SAVEPOINT_ROLLBACK, savepoint);
    if (rc == KORVEX_OK) rc = vtabSavepoint(c, SAVEPOINT_RELEASE, savepoint);
  }
  if (operation == SAVEPOINT_ROLLBACK) {
    c->deferredViolations = p->savedDeferredViolations;
    c->deferredImmediateViolations = p->savedDeferredImmediate;
  }
  return rc;
}

namespace {

// Rolls every database back with the abort-rollback code, closes every
// savepoint and returns the connection to autocommit.
void abortTransaction(Program* p) {
  Connection* c = p->connection;
  rollbackAll(c, KORVEX_ABORT_ROLLBACK);
  closeSavepoints(c);
  c->autocommit = true;
  p->changeCount = 0;
}

}  // namespace

int haltProgram(Program* p) {
  Connection* c = p->connection;
  if (c->mallocFailed) p->rc = KORVEX_NOMEM;
  closeAllCursors(p);
  // Cleared after the frames are unwound: the outermost program's flags.
  if (p->onceFlags) std::memset(p->onceFlags, 0, size_t(p->onceCount));
  // A program already halted stops here, which keeps the connection's counters from being lowered
  // twice.
  if (p->state != ProgramReady) return KORVEX_OK;

  if (p->pc >= 0 && p->readsDatabase) {
    enterProgramLocks(p);
    const int m = p->rc & 0xff;
    const bool special = m == KORVEX_NOMEM || m == KORVEX_IOERR || m == KORVEX_INTERRUPT ||
                         m == KORVEX_FULL;
    int statementOp = 0;  // SAVEPOINT_RELEASE or SAVEPOINT_ROLLBACK once decided
    // An interrupted read-only program has written nothing, so it does not cost the connection its
    // transaction.
    if (special && !(p->readOnly && m == KORVEX_INTERRUPT)) {
      // These two errors can be confined to the statement when it has its own transaction;
      // otherwise the whole transaction goes.
      if ((m == KORVEX_NOMEM || m == KORVEX_FULL) && p->usesStatementTransaction) {
        statementOp = SAVEPOINT_ROLLBACK;
      } else {
        abortTransaction(p);
      }
    }

    if (p->rc == KORVEX_OK) checkForeignKeys(p, false);

    // A writer counts itself in activeWriters, so 1 means no other writer is running; a read-only
    // program expects 0.
    if (!c->virtualTablesSyncing && c->autocommit &&
        c->activeWriters == (p->readOnly ? 0 : 1)) {
      // ActionFail keeps the work done before the error, so it commits like a success unless the
      // error is a special one.
      if (p->rc == KORVEX_OK || (p->errorAction == ActionFail && !special)) {
        int rc = checkForeignKeys(p, true);
        if (rc != KORVEX_OK) {
          if (p->readOnly) {
            leaveProgramLocks(p);
            return KORVEX_ERROR;
          }
          rc = KORVEX_CONSTRAINT_FOREIGNKEY;
        } else {
          rc = commitTransaction(c, p);
        }
        // Leaves the state at ProgramReady and the counters untouched, so a later call can try the
        // commit again.
        if (rc == KORVEX_BUSY && p->readOnly) {
          leaveProgramLocks(p);
          return KORVEX_BUSY;
        }
        if (rc != KORVEX_OK) {
          p->rc = rc;
          rollbackAll(c, KORVEX_OK);
          p->changeCount = 0;
        } else {
          c->deferredViolations = 0;
          c->deferredImmediateViolations = 0;
          c->optionFlags &= ~OPT_DEFER_FOREIGN_KEYS;
          c->internalChanges = false;
        }
      } else {
        rollbackAll(c, KORVEX_OK);
        p->changeCount = 0;
      }
      // The transaction is over, so a statementOp chosen earlier finds nothing to do in
      // endStatementTransaction.
      c->statementTransactions = 0;
    } else if (statementOp == 0) {
      // The transaction stays open here, so only the statement is ended: kept on success or
      // ActionFail, undone on ActionAbort.
      if (p->rc == KORVEX_OK || p->errorAction == ActionFail) {
        statementOp = SAVEPOINT_RELEASE;
      } else if (p->errorAction == ActionAbort) {
        statementOp = SAVEPOINT_ROLLBACK;
      } else {
        abortTransaction(p);
      }
    }

    if (statementOp) {
      int rc = endStatementTransaction(p, statementOp);
      if (rc != KORVEX_OK) {
        // A failure to end the statement replaces success or a constraint error, but any other
        // earlier error is kept.
        if (p->rc == KORVEX_OK || (p->rc & 0xff) == KORVEX_CONSTRAINT) {
          p->rc = rc;
          setProgramError(p, nullptr);
        }
        abortTransaction(p);
      }
    }

    if (p->countChanges) {
      setChanges(c, statementOp == SAVEPOINT_ROLLBACK ? 0 : p->changeCount);
      p->changeCount = 0;
    }
    leaveProgramLocks(p);
  }

  // A run that never started has pc at -1 and was not counted.
  if (p->pc >= 0) {
    c->activeStatements--;
    if (!p->readOnly) c->activeWriters--;
    if (p->readsDatabase) c->activeReaders--;
  }
  p->state = ProgramHalted;
  // Checked again because the steps since the first check may have run out of memory.
  if (c->mallocFailed) p->rc = KORVEX_NOMEM;
  return p->rc == KORVEX_BUSY ? KORVEX_BUSY : KORVEX_OK;
}

void resetProgramRun(Program* p) {
  setProgramError(p, nullptr);
  p->pc = -1;
  p->rc = KORVEX_OK;
  p->errorAction = ActionAbort;
  p->resultRow = nullptr;
  p->currentInstant = 0;
  p->cacheCounter = 1;
  p->minWriteFileFormat = 255;
  p->statementTransaction = 0;
  p->fkImmediateViolations = 0;
  p->changeCount = 0;
  p->state = ProgramReady;
}

}  // namespace korvex
