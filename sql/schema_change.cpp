// Schema checks and the code of schema changes: the databases a statement
// uses, their transactions in the initialisation section, the cookie
// increment, the ParseSchema reload, the temporary database's file, and the
// stale-schema test of preparing.
#include "sql/schema_change.h"
#include "sql/dml.h"

#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "sql/schema.h"
#include "storage/btree.h"
#include "core/connection_lifecycle.h"
#include "vm/program.h"

namespace korvex {

bool openTempDatabase(CompileContext* ctx) {
  Connection* c = ctx->connection;
  DatabaseSlot& temp = c->databases[1];
  if (temp.btree || ctx->explainMode) return true;
  constexpr int kFlags =
      OpenReadWrite | OpenCreate | OpenExclusive | OpenDeleteOnClose | OpenTempDb;
  BtreeFile* tree = nullptr;
  BtreeOwner owner;
  connectionBtreeOwner(c, &owner);
  // PRAGMA temp_store=memory keeps temporary tables in memory.
  int rc = btreeOpen(c->vfs, nullptr, &owner, &tree, c->tempStore == 2 ? BTREE_MEMORY : 0, kFlags);
  if (rc != KORVEX_OK) {
    if (rc == KORVEX_IOERR_NOMEM || rc == KORVEX_NOMEM) {
      noteMemoryFailure(c);
      rc = KORVEX_NOMEM;
    }
    compileError(ctx, "unable to open a temporary database file for storing temporary tables");
    ctx->resultCode = rc;
    return false;
  }
  temp.btree = tree;
  return true;
}

bool verifySchema(CompileContext* ctx, int database) {
  CompileContext* top = outermost(ctx);
  Connection* c = ctx->connection;
  if (database < 0 || database >= c->databaseCount || database >= kMaxDatabaseSlots) return false;
  const uint32_t bit = uint32_t(1) << database;
  if (top->cookieMask & bit) return true;
  top->cookieMask |= bit;
  SchemaCatalog* s = c->databases[database].schema;
  top->cookieValues[database] = s ? s->schemaCookie : 0;
  return database != 1 || openTempDatabase(top);
}

void markWriteIntent(CompileContext* ctx, bool statementTransaction, int database) {
  CompileContext* top = outermost(ctx);
  if (!verifySchema(ctx, database)) return;
  top->writeMask |= uint32_t(1) << database;
  if (statementTransaction) top->isMultiWrite = true;
}

void bumpSchemaCookie(CompileContext* ctx, int database) {
  Program* v = getProgram(ctx);
  if (!v) return;
  SchemaCatalog* s = ctx->connection->databases[database].schema;
  const int r = allocTemp(ctx);
  emitOp(v, op::Integer, int32_t(s->schemaCookie + 1), r);
  emitOp(v, op::SetCookie, database, META_SCHEMA_VERSION, r);
  releaseTemp(ctx, r);
}

void emitSchemaReload(CompileContext* ctx, int database, char* where) {
  Program* v = getProgram(ctx);
  if (!v || !where) {
    dbFree(ctx->connection, where);
    return;
  }
  emitOp4(v, op::ParseSchema, database, 0, 0, where, P4Formatted);
  // Reading the master table may touch any database's schema.
  for (int i = 0; i < ctx->connection->databaseCount && i < 32; i++) {
    v->databasesUsed |= uint32_t(1) << i;
  }
}

void codeSchemaChecks(CompileContext* ctx) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  if (!v || !ctx->cookieMask) return;
  for (int i = 0; i < c->databaseCount && i < kMaxDatabaseSlots; i++) {
    const uint32_t bit = uint32_t(1) << i;
    if (!(ctx->cookieMask & bit)) continue;
    v->databasesUsed |= bit;
    SchemaCatalog* s = c->databases[i].schema;
    emitOp4Int(v, op::Transaction, i, (ctx->writeMask & bit) ? 1 : 0,
               int32_t(ctx->cookieValues[i]), s ? int32_t(s->generation) : 0);
    // Statements of the schema load itself have nothing to check against.
    if (!c->initBusy) setP5(v, -1, 1);
  }
  // The AUTOINCREMENT counters are read inside those transactions.
  autoincSetup(ctx);
}

bool schemaChangedOnDisk(Connection* c) {
  // A text of the schema being read names what the file holds.
  if (c->initBusy) return false;
  bool changed = false;
  for (int i = 0; i < c->databaseCount; i++) {
    BtreeFile* tree = c->databases[i].btree;
    SchemaCatalog* s = c->databases[i].schema;
    if (!tree || !s || !(s->flags & SCHEMA_LOADED)) continue;
    bool opened = false;
    if (!btreeIsInReadTransaction(tree)) {
      const int rc = btreeBeginTransaction(tree, 0);
      if (rc == KORVEX_NOMEM || rc == KORVEX_IOERR_NOMEM) noteMemoryFailure(c);
      if (rc != KORVEX_OK) return changed;
      opened = true;
    }
    uint32_t cookie = 0;
    if (btreeGetMeta(tree, META_SCHEMA_VERSION, &cookie) == KORVEX_OK &&
        cookie != s->schemaCookie) {
      resetSchema(c, i);
      changed = true;
    }
    if (opened) btreeCommit(tree);
  }
  return changed;
}

}  // namespace korvex
