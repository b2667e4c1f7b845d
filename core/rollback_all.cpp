// Rolling back every database of a connection: after a failed statement or
// transaction, and when a connection is destroyed.
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/statement.h"
#include "storage/btree.h"

namespace korvex {

void rollbackAll(Connection* c, int tripCode) {
  bool wroteSomething = false;
  for (int i = 0; i < c->databaseCount; ++i) btreeEnter(c->databases[i].btree);
  for (int i = 0; i < c->databaseCount; ++i) {
    BtreeFile* b = c->databases[i].btree;
    if (!b) continue;
    if (btreeIsInTransaction(b)) wroteSomething = true;
    // Cursors left open see the trip code. Without uncommitted schema
    // changes only writing cursors are affected; with them every cursor,
    // because the schema they were compiled against is about to go.
    btreeRollback(b, tripCode, !c->internalChanges);
  }
  if (c->internalChanges && !c->initBusy) {
    expireAllStatements(c);
    for (int i = 0; i < c->databaseCount; ++i) resetDatabaseSchema(c, i);
    c->internalChanges = false;
  }
  for (int i = 0; i < c->databaseCount; ++i) btreeLeave(c->databases[i].btree);
  c->optionFlags &= ~OPT_DEFER_FOREIGN_KEYS;
  c->deferredViolations = 0;
  c->deferredImmediateViolations = 0;
  if (c->rollbackHook && (wroteSomething || !c->autocommit)) c->rollbackHook(c->rollbackArg);
}

}  // namespace korvex
