// The schema family: creating, dropping and clearing trees, re-reading
// rows of the master table into the in-memory schema (ParseSchema),
// statistics, removing objects from the in-memory schema, and the
// integrity check.
#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/execute_sql.h"
#include "storage/btree.h"
#include "vm/execute_ops.h"
#include "vm/upper_layers.h"
#include "vm/program_internal.h"

namespace korvex {

// Creates an empty tree in database P1 and leaves its root page number in r[P2], for the program
// to record. Tables get integer keys, indexes blob keys.
int execCreateTree(Program* p, const Instruction* in) {
  BtreeFile* b = databaseTree(p, in->p1);
  if (!b) return KORVEX_INTERNAL;
  uint32_t root = 0;
  const int kind = in->opcode == op::CreateTable ? BTREE_INTKEY : BTREE_BLOBKEY;
  const int rc = btreeCreateTree(b, kind, &root);
  if (rc != KORVEX_OK) return storageResult(rc);
  p->registers[in->p2].setInt64(root);
  return KORVEX_OK;
}

// Drops the tree with root P1 in database P3. With no virtual table being destroyed, two active
// readers are refused with KORVEX_LOCKED and one goes on; each virtual table being destroyed
// allows one more.
int execDestroy(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  // Another statement reading could have a cursor on the tree.
  if (c->activeReaders > c->virtualTablesDestroying + 1) {
    p->errorAction = ActionAbort;
    return KORVEX_LOCKED;
  }
  const int db = in->p3;
  BtreeFile* b = databaseTree(p, db);
  if (!b) return KORVEX_INTERNAL;
  uint32_t moved = 0;
  const int rc = btreeDropTree(b, uint32_t(in->p1), &moved);
  // Written before the error check. It holds the old root page of the tree that was moved, or 0
  // when none was, so the program can correct the master table.
  p->registers[in->p2].setInt64(moved);
  if (rc != KORVEX_OK) return storageResult(rc);
  if (moved) {
    // Auto-vacuum moved the last root into the freed place.
    schemaRootMoved(c, db, moved, uint32_t(in->p1));
    // Stored as db + 1, so that database 0 is recorded as 1 and differs from an unset 0.
    p->resetSchemaOnFault = db + 1;
  }
  return KORVEX_OK;
}

int execClear(Program* p, const Instruction* in) {
  BtreeFile* b = databaseTree(p, in->p2);
  if (!b) return KORVEX_INTERNAL;
  int64_t changes = 0;
  // Rows are counted only when P3 asks for it; otherwise the tree gets a null pointer.
  const int rc = btreeClearTree(b, uint32_t(in->p1), in->p3 ? &changes : nullptr);
  if (rc != KORVEX_OK) return storageResult(rc);
  if (in->p3) {
    p->changeCount += changes;
    // A negative P3 adds to the change count alone. A positive one also names a register: with P3
    // = 4, r[4] = 2 and 5 rows cleared, r[4] becomes 7.
    if (in->p3 > 0) {
      Value* r = &p->registers[in->p3];
      r->setInt64(r->intValue() + changes);
    }
  }
  return KORVEX_OK;
}

// Runs a nested query over the master table and lets schemaRowCallback turn each row into schema
// objects. P4 is the WHERE condition; without one, "1" selects all rows.
int execParseSchema(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  const int db = in->p1;
  if (db < 0 || db >= c->databaseCount) {
    setProgramError(p, "database %d is not open", db);
    return KORVEX_INTERNAL;
  }
  const char* master = db == 1 ? "korvex_temp_master" : "korvex_master";
  char* sql = formatForConnection(c, "SELECT name, rootpage, sql FROM '%q'.%s WHERE %s ORDER BY rowid",
                                  c->databases[db].name, master, in->p4.z ? in->p4.z : "1");
  if (!sql) return kExitNoMemory;
  char* message = nullptr;
  SchemaLoadState state{c, db, &message, KORVEX_OK};
  // The old value is saved and put back, not simply cleared, because this can run while a schema
  // load is already under way.
  const bool wasBusy = c->initBusy;
  c->initBusy = true;
  char* queryError = nullptr;
  int rc = executeSql(c, sql, schemaRowCallback, &state, &queryError);
  c->initBusy = wasBusy;
  dbFree(c, sql);
  // The callback's own error says more than a plain success or abort from the query. Any other
  // query error is kept.
  if (state.rc != KORVEX_OK && (rc == KORVEX_OK || rc == KORVEX_ABORT)) rc = state.rc;
  if (rc != KORVEX_OK) {
    const char* text = message ? message : queryError;
    if (text) setProgramError(p, "%s", text);
    // Some rows may already have been added, so after a failure the in-memory schemas are
    // discarded rather than left half loaded.
    resetAllSchemas(c);
  }
  // The two messages come from different allocators and need their own free functions. This must
  // follow setProgramError, which reads one of them.
  dbFree(c, message);
  memFree(queryError);
  if (rc == KORVEX_NOMEM || c->mallocFailed) return kExitNoMemory;
  return rc;
}

int execLoadAnalysis(Program* p, const Instruction* in) {
  return storageResult(loadAnalysis(p->connection, in->p1));
}

// Changes the in-memory schema only; the tree and the master row are the work of other
// instructions.
int execDropObject(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  const char* name = in->p4.z;
  if (name) {
    if (in->opcode == op::DropTable) {
      unlinkSchemaTable(c, in->p1, name);
    } else if (in->opcode == op::DropIndex) {
      unlinkSchemaIndex(c, in->p1, name);
    } else {
      unlinkSchemaTrigger(c, in->p1, name);
    }
  }
  c->internalChanges = true;
  return KORVEX_OK;
}

// Checks the P2 trees whose roots are in the registers from r[P1] and puts the report in r[P1], or
// NULL when no error was found. r[P3] holds the number of errors still allowed. With P1 = 10, P2 =
// 3 and sums wanted, the roots are r[10] to r[12] and the sums go to r[13] to r[15].
int execIntegrityCheck(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  BtreeFile* b = databaseTree(p, in->p5);
  if (!b) return KORVEX_INTERNAL;
  const int count = in->p2;
  // With P4 = 1 the entries of each tree are summed as well: r[P1 + P2 + i]
  // receives tree i's sum, or NULL when it does not cover every entry.
  const bool withSums = in->p4Kind == P4Int32 && in->p4.i == 1;
  auto* roots = static_cast<uint32_t*>(dbAlloc(c, int64_t(count + 1) * 4));
  auto* sums = withSums ? static_cast<TreeEntrySum*>(dbAlloc(c, int64_t(count + 1) * int64_t(sizeof(TreeEntrySum))))
                        : nullptr;
  if (!roots || (withSums && !sums)) {
    dbFree(c, roots);
    dbFree(c, sums);
    return kExitNoMemory;
  }
  // The roots are copied out before the report overwrites r[P1], which held the first of them.
  for (int i = 0; i < count; i++) roots[i] = uint32_t(p->registers[in->p1 + i].intValue());
  roots[count] = 0;
  Value* budget = &p->registers[in->p3];
  const int64_t maxErrors = budget->intValue();
  int errors = 0;
  // The limit is passed as an int, so a larger 64-bit budget is cut to INT32_MAX instead of
  // wrapping.
  char* report = btreeIntegrityCheck(b, roots, count, int(maxErrors > INT32_MAX ? INT32_MAX : maxErrors),
                                     &errors, sums);
  dbFree(c, roots);
  for (int i = 0; withSums && i < count; i++) {
    Value* out = &p->registers[in->p1 + count + i];
    if (sums[i].complete) {
      out->setInt64(int64_t(sums[i].sum));
    } else {
      out->setNull();
    }
  }
  dbFree(c, sums);
  // What is left serves the next check: a budget of 100 with 3 errors found becomes 97.
  budget->setInt64(maxErrors - errors);
  Value* out = &p->registers[in->p1];
  if (errors == 0) {
    out->setNull();
    return KORVEX_OK;
  }
  // Errors were counted but there is no text, so building the report ran out of memory.
  if (!report) return kExitNoMemory;
  // The register takes its own copy, so the report can be freed right after.
  const int rc = out->setText(report, -1, ENC_UTF8, VALUE_TRANSIENT);
  memFree(report);
  if (rc == KORVEX_TOOBIG) return kExitTooBig;
  if (rc != KORVEX_OK) return kExitNoMemory;
  if (c->encoding != ENC_UTF8 && out->reencode(c->encoding) != KORVEX_OK) return kExitNoMemory;
  return KORVEX_OK;
}

}  // namespace korvex
