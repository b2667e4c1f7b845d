// ATTACH and DETACH: each compiles into one call of an internal function
// ("korvex_attach", "korvex_detach"), reached only through the P4 operand
// of its Function instruction, so the database list changes when the
// statement runs, not when it is prepared.
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/statement_generators.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "core/uri.h"
#include "base/allocator.h"
#include "sql/schema.h"
#include "sql/schema_load.h"
#include "storage/backup.h"
#include "storage/btree.h"
#include "storage/os.h"
#include "storage/pager.h"
#include "storage/vfs.h"
#include "vm/function_context.h"
#include "vm/program.h"
#include "vm/value.h"

namespace korvex {

namespace {

const char* textOrEmpty(Value* v) {
  if (v->isNull()) return "";
  const char* z = v->textValue(ENC_UTF8);
  return z ? z : "";
}

// Fails the call with a message of the connection allocator (taken over).
void failWith(FunctionContext* ctx, char* message, int code) {
  if (message) {
    resultError(ctx, message, -1);
    dbFree(contextConnection(ctx), message);
  } else {
    resultErrorNoMem(ctx);
    return;
  }
  if (code != KORVEX_ERROR) resultErrorCode(ctx, code);
}

// Device and inode (or the port's equivalent) of the open database file of
// b; false for in-memory and not yet created temporary databases.
bool fileIdentity(BtreeFile* b, uint64_t id[2]) {
  OsFile* file = pagerDatabaseFile(btreePager(b));
  if (!file || !file->methods) return false;
  return osFileControl(file, FileControlFileIdentity, id) == KORVEX_OK;
}

// Whether another open database of the connection is the same file as b,
// however its name was spelled (links, "..", case on a case-blind file
// system).
bool alreadyOpen(Connection* c, BtreeFile* b) {
  uint64_t id[2];
  if (!fileIdentity(b, id)) return false;
  for (int i = 0; i < c->databaseCount; i++) {
    BtreeFile* other = c->databases[i].btree;
    uint64_t otherId[2];
    if (other && other != b && fileIdentity(other, otherId) && otherId[0] == id[0] &&
        otherId[1] == id[1]) {
      return true;
    }
  }
  return false;
}

// The array of slots gets room for one more: the built-in two-slot array
// is left for a separate one of three, later ones grow by one. Every
// pointer into the old array is stale afterwards, so callers re-read
// c->databases.
bool growSlots(Connection* c) {
  DatabaseSlot* slots;
  if (c->databases == c->fixedSlots) {
    slots = static_cast<DatabaseSlot*>(dbAlloc(c, sizeof(DatabaseSlot) * 3));
    if (!slots) return false;
    std::memcpy(slots, c->fixedSlots, sizeof(DatabaseSlot) * 2);
  } else {
    slots = static_cast<DatabaseSlot*>(
        dbReallocOrKeep(c, c->databases, sizeof(DatabaseSlot) * size_t(c->databaseCount + 1)));
    if (!slots) return false;
  }
  c->databases = slots;
  std::memset(&c->databases[c->databaseCount], 0, sizeof(DatabaseSlot));
  return true;
}

void attachDatabase(FunctionContext* ctx, int, Value** argv) {
  Connection* c = contextConnection(ctx);
  const char* file = textOrEmpty(argv[0]);
  const char* name = textOrEmpty(argv[1]);
  // argv[2], the key, is never read: there is no codec, so the file is
  // plain whatever key is given, and the key is neither kept nor logged.

  if (c->databaseCount >= c->limits[LIMIT_ATTACHED] + 2) {
    failWith(ctx,
             formatForConnection(c, "too many attached databases - max %d",
                                 c->limits[LIMIT_ATTACHED]),
             KORVEX_ERROR);
    return;
  }
  if (!c->autocommit) {
    failWith(ctx, formatForConnection(c, "cannot ATTACH database within transaction"),
             KORVEX_ERROR);
    return;
  }
  for (int i = 0; i < c->databaseCount; i++) {
    const char* existing = c->databases[i].name;
    if (existing && compareNoCase(existing, name) == 0) {
      failWith(ctx, formatForConnection(c, "database %s is already in use", name), KORVEX_ERROR);
      return;
    }
  }
  if (!growSlots(c)) return;  // the connection's memory failure reports it

  int flags = c->openFlags;
  Vfs* vfs = nullptr;
  char* path = nullptr;
  char* parseError = nullptr;
  int rc = parseFileName(c->vfs ? c->vfs->name : nullptr, file, &flags, &vfs, &path, &parseError);
  if (rc != KORVEX_OK) {
    if (rc == KORVEX_NOMEM) c->mallocFailed = true;
    if (parseError) {
      resultError(ctx, parseError, -1);
      resultErrorCode(ctx, rc);
      memFree(parseError);
    } else {
      resultErrorNoMem(ctx);
    }
    return;
  }

  const int index = c->databaseCount;
  BtreeOwner owner;
  connectionBtreeOwner(c, &owner);
  BtreeFile* btree = nullptr;
  rc = btreeOpen(vfs, path, &owner, &btree, 0, flags | OpenMainDb);
  memFree(path);
  c->databaseCount++;
  DatabaseSlot* slot = &c->databases[index];
  slot->btree = btree;
  char* message = nullptr;
  if (rc == KORVEX_OK && alreadyOpen(c, btree)) rc = KORVEX_CONSTRAINT;
  if (rc == KORVEX_CONSTRAINT) {
    rc = KORVEX_ERROR;
    message = formatForConnection(c, "database is already attached");
  } else if (rc == KORVEX_OK) {
    slot->schema = newSchemaCatalog(c);
    if (!slot->schema) {
      rc = KORVEX_NOMEM;
    } else {
      PageManager* pm = btreePager(btree);
      if (!pagerIsTemporary(pm) && !pagerIsMemory(pm)) {
        pagerSetLockingMode(pm, c->defaultLockingMode);
      }
      btreeSecureDelete(btree, btreeSecureDelete(c->databases[0].btree, -1));
      btreeSetPagerFlags(btree, PagerSafetyFull | (c->optionFlags & OPT_PAGER_FLAGS));
    }
  }
  if (rc == KORVEX_OK) {
    slot->safetyLevel = 3;
    char* copy = dbStrDup(c, name);
    slot->name = copy;
    if (!copy) rc = KORVEX_NOMEM;
  }
  if (rc == KORVEX_OK) {
    rc = loadAllSchemas(c, &message);
    // Loading may have reset slots; the new one is still at index.
    slot = &c->databases[index];
  }
  if (rc == KORVEX_OK) {
    resultNull(ctx);
    return;
  }

  // Undo: the new database goes again and the others are as they were.
  slot = &c->databases[index];
  if (slot->btree) {
    btreeClose(slot->btree);
    slot->btree = nullptr;
  }
  resetAllSchemas(c);  // frees the slot (it has no B-tree) and its name
  if (c->databaseCount > index) c->databaseCount = index;
  if (rc == KORVEX_NOMEM || rc == KORVEX_IOERR_NOMEM) {
    c->mallocFailed = true;
    dbFree(c, message);
    message = formatForConnection(c, "out of memory");
  } else if (!message) {
    message = formatForConnection(c, "unable to open database: %s", file);
  }
  failWith(ctx, message, rc);
}

void detachDatabase(FunctionContext* ctx, int, Value** argv) {
  Connection* c = contextConnection(ctx);
  const char* name = textOrEmpty(argv[0]);
  char message[128];
  message[0] = 0;
  // main and temp are refused by name first: temp has no B-tree until it
  // is first used, and must not read as an unknown database then.
  if (compareNoCase(name, "main") == 0 || compareNoCase(name, "temp") == 0) {
    formatInto(sizeof message, message, "cannot detach database %s", name);
  } else {
    int i = 2;
    for (; i < c->databaseCount; i++) {
      const DatabaseSlot& slot = c->databases[i];
      if (slot.btree && slot.name && compareNoCase(slot.name, name) == 0) break;
    }
    if (i >= c->databaseCount) {
      formatInto(sizeof message, message, "no such database: %s", name);
    } else if (!c->autocommit) {
      formatInto(sizeof message, message, "cannot DETACH database within transaction");
    } else if (btreeIsInReadTransaction(c->databases[i].btree) ||
               btreeBackupCount(c->databases[i].btree) > 0) {
      formatInto(sizeof message, message, "database %s is locked", name);
    } else {
      btreeClose(c->databases[i].btree);
      c->databases[i].btree = nullptr;
      resetAllSchemas(c);  // removes the slot
      resultNull(ctx);
      return;
    }
  }
  resultError(ctx, message, -1);
}

}  // namespace

const FunctionDef kAttachFunction = {3,       ENC_UTF8,        nullptr, nullptr, attachDatabase,
                                     nullptr, nullptr,         "korvex_attach", nullptr, nullptr};
const FunctionDef kDetachFunction = {1,       ENC_UTF8,        nullptr, nullptr, detachDatabase,
                                     nullptr, nullptr,         "korvex_detach", nullptr, nullptr};

void emitAttachCall(CompileContext* ctx, int action, const FunctionDef* function,
                    ExprNode* authArg, ExprNode* file, ExprNode* name, ExprNode* key) {
  Connection* c = ctx->connection;
  ExprNode* parts[3] = {file, name, key};
  bool failed = c->mallocFailed;
  for (ExprNode* e : parts) {
    if (!e || failed) continue;
    if (e->kind == NODE_NAME) {
      // ATTACH x AS y: a bare name is the text of the name.
      e->kind = NODE_STRING;
    } else {
      ResolveScope scope;
      initScope(&scope, ctx, nullptr, 0, nullptr);
      if (resolveExpr(&scope, e)) failed = true;
    }
  }
  if (!failed && ctx->errorCount == 0) {
    const char* authText =
        authArg && authArg->kind == NODE_STRING && !(authArg->flags & NF_INT_VALUE)
            ? authArg->token
            : nullptr;
    if (authorizeAction(ctx, action, authText, nullptr, nullptr) != KORVEX_OK) failed = true;
  }
  Program* v = failed || ctx->errorCount ? nullptr : getProgram(ctx);
  if (v) {
    const int n = function->argCount;
    const int r = newRegisters(ctx, 4);
    codeTarget(ctx, file, r);
    codeTarget(ctx, name, r + 1);
    // The key is never evaluated: it would only sit in a register, and no
    // codec exists to use it.
    if (function == &kAttachFunction) {
      emitOp(v, op::Null, 0, r + 2);
    } else {
      codeTarget(ctx, key, r + 2);
    }
    const int call = emitOp(v, op::Function, 0, r + 3 - n, r + 3);
    setP4(v, call, function, P4Function);
    setP5(v, call, n);
    emitOp(v, op::Expire, function == &kAttachFunction ? 1 : 0);
  }
  freeExpr(c, file);
  freeExpr(c, name);
  freeExpr(c, key);
}

}  // namespace korvex
