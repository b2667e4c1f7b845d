// The compile step of PRAGMA: the steps every pragma shares, then the
// handler of its kind (sql/pragma.h).
#include "base/allocator.h"
#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/statement_generators.h"
#include "compiler/token_name.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/pragma.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "storage/btree.h"
#include "storage/os.h"
#include "storage/pager.h"
#include "storage/vfs.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Offers the pragma to the database file first (file control 14): a Vfs
// may answer it, refuse it, or leave it to the engine (KORVEX_NOTFOUND).
// Returns true when the file answered (the statement is complete).
bool askFile(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  BtreeFile* tree = c->databases[call->database].btree;
  if (!tree) return false;
  OsFile* file = pagerDatabaseFile(btreePager(tree));
  if (!file || !file->methods) return false;
  // Slot 0 receives the answer, a text from the engine allocator that the
  // engine frees.
  char* args[3] = {nullptr, const_cast<char*>(call->name), const_cast<char*>(call->value)};
  const int rc = osFileControl(file, FileControlPragma, args);
  char* answer = args[0];
  if (rc == KORVEX_NOTFOUND) {
    memFree(answer);
    return false;
  }
  if (rc == KORVEX_OK) {
    if (answer) pragmaReturnText(call, "result", answer);
  } else {
    if (answer) {
      compileError(ctx, "%s", answer);
    } else {
      ctx->errorCount++;
    }
    ctx->resultCode = rc;
  }
  memFree(answer);
  return true;
}

void dispatch(PragmaCall* call) {
  switch (call->def->kind) {
    case PragmaFlag: pragmaFlag(call); break;
    case PragmaHeader: pragmaHeader(call); break;
    case PragmaAutoVacuum: pragmaAutoVacuum(call); break;
    case PragmaBusyTimeout: pragmaBusyTimeout(call); break;
    case PragmaCacheSize: pragmaCacheSize(call); break;
    case PragmaCaseSensitiveLike: pragmaCaseSensitiveLike(call); break;
    case PragmaCollationList: pragmaCollationList(call); break;
    case PragmaCompileOptions: pragmaCompileOptions(call); break;
    case PragmaDirectory: pragmaDirectory(call); break;
    case PragmaDatabaseList: pragmaDatabaseList(call); break;
    case PragmaEncoding: pragmaEncoding(call); break;
    case PragmaForeignKeyCheck: pragmaForeignKeyCheck(call); break;
    case PragmaForeignKeyList: pragmaForeignKeyList(call); break;
    case PragmaIncrementalVacuum: pragmaIncrementalVacuum(call); break;
    case PragmaIndexInfo: pragmaIndexInfo(call); break;
    case PragmaIndexList: pragmaIndexList(call); break;
    case PragmaIntegrityCheck: pragmaIntegrityCheck(call); break;
    case PragmaJournalMode: pragmaJournalMode(call); break;
    case PragmaJournalSizeLimit: pragmaJournalSizeLimit(call); break;
    case PragmaLockingMode: pragmaLockingMode(call); break;
    case PragmaPageCount: pragmaPageCount(call); break;
    case PragmaMmapSize: pragmaMmapSize(call); break;
    case PragmaPageSize: pragmaPageSize(call); break;
    case PragmaSecureDelete: pragmaSecureDelete(call); break;
    case PragmaShrinkMemory: pragmaShrinkMemory(call); break;
    case PragmaSoftHeapLimit: pragmaSoftHeapLimit(call); break;
    case PragmaStats: pragmaStats(call); break;
    case PragmaSynchronous: pragmaSynchronous(call); break;
    case PragmaTableInfo: pragmaTableInfo(call); break;
    case PragmaTempStore: pragmaTempStore(call); break;
    case PragmaThreads: pragmaThreads(call); break;
    case PragmaWalAutocheckpoint: pragmaWalAutocheckpoint(call); break;
    case PragmaWalCheckpoint: pragmaWalCheckpoint(call); break;
  }
}

}  // namespace

void pragma(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
            const TokenSpan* value, bool negative) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return;
  // Most pragmas act while they are compiled: each run compiles again.
  v->runOnce = true;

  const TokenSpan* nameToken = nullptr;
  const int database = resolveQualifiedName(ctx, name1, name2, &nameToken);
  if (database < 0) return;
  if (database == 1 && !openTempDatabase(ctx)) return;

  char* name = copyTokenName(c, nameToken);
  char* text = nullptr;
  if (value && value->text) {
    text = negative ? formatForConnection(c, "-%T", value) : copyTokenName(c, value);
  }
  if (!name || (value && value->text && !text)) {
    dbFree(c, name);
    dbFree(c, text);
    return;
  }

  PragmaCall call{};
  call.ctx = ctx;
  call.program = v;
  call.name = name;
  call.value = text;
  call.database = database;
  call.qualified = name2 && name2->text && name2->length > 0;

  // A denial fails the statement ("not authorized"); an answer to ignore
  // it makes it do nothing.
  const char* databaseName = call.qualified ? c->databases[database].name : nullptr;
  if (authorizeAction(ctx, KORVEX_PRAGMA, name, text, databaseName) == KORVEX_OK &&
      !askFile(&call)) {
    call.def = findPragma(name);
    // An unknown pragma is no error: the statement does nothing.
    if (call.def && (!(call.def->flags & PRAGMA_NEEDS_SCHEMA) || readSchema(ctx) == KORVEX_OK)) {
      if (call.def->flags & PRAGMA_READ_ONLY) call.value = nullptr;
      dispatch(&call);
    }
  }
  dbFree(c, name);
  dbFree(c, text);
}

}  // namespace korvex
