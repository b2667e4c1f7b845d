// Pragmas over the connection's and the process's settings: the flag
// pragmas, busy_timeout, case_sensitive_like, encoding, synchronous,
// temp_store and the directories, threads, soft_heap_limit,
// shrink_memory, wal_autocheckpoint.
#include "base/allocator.h"
#include "base/ctype.h"
#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "core/connection.h"
#include "core/connection_wal.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "functions/builtin_functions.h"
#include "sql/pragma.h"
#include "sql/schema.h"
#include "storage/btree.h"
#include "storage/os.h"
#include "storage/os_settings.h"
#include "storage/pager.h"
#include "vm/program.h"

namespace korvex {

namespace {

constexpr int kMaxWorkerThreads = 8;

// Discards the temporary database (its file is closed, every schema
// reset), so that it opens again under new settings. Refused while a
// transaction is open on the connection or on the temporary database.
bool discardTempDatabase(CompileContext* ctx) {
  Connection* c = ctx->connection;
  DatabaseSlot& temp = c->databases[1];
  if (!temp.btree) return true;
  if (!c->autocommit || btreeIsInReadTransaction(temp.btree)) {
    compileError(ctx, "temporary storage cannot be changed from within a transaction");
    return false;
  }
  btreeClose(temp.btree);
  temp.btree = nullptr;
  resetAllSchemas(c);
  return true;
}

// The error of a registration made while compiling becomes the statement's.
void reportConnectionError(CompileContext* ctx, int rc) {
  Connection* c = ctx->connection;
  if (rc == KORVEX_NOMEM) {
    noteMemoryFailure(c);
    return;
  }
  compileError(ctx, "%s", errorMessage(c));
  ctx->resultCode = rc;
}

}  // namespace

void applyPagerFlags(CompileContext* ctx) {
  Connection* c = ctx->connection;
  for (int i = 0; i < c->databaseCount; i++) {
    const DatabaseSlot& slot = c->databases[i];
    if (!slot.btree) continue;
    btreeSetPagerFlags(slot.btree, slot.safetyLevel | (c->optionFlags & OPT_PAGER_FLAGS));
  }
}

void pragmaFlag(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  uint32_t mask = call->def->arg;
  if (!call->value) {
    pragmaReturnInt(call, call->def->name, (c->optionFlags & mask) != 0);
    return;
  }
  // Foreign-key enforcement is frozen while a transaction is open.
  if (mask == OPT_FOREIGN_KEYS && !c->autocommit) mask = 0;
  if (pragmaBoolean(call->value, false)) {
    c->optionFlags |= mask;
  } else {
    c->optionFlags &= ~mask;
    if (mask == OPT_DEFER_FOREIGN_KEYS) c->deferredImmediateViolations = 0;
  }
  // Every compiled statement may depend on the flag.
  emitOp(call->program, op::Expire, 0);
  if (c->autocommit) applyPagerFlags(ctx);
}

void pragmaBusyTimeout(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  if (call->value) {
    const int64_t ms = pragmaInteger(call->value);
    setBusyTimeout(c, ms > INT32_MAX ? INT32_MAX : int(ms));
  }
  pragmaReturnInt(call, "timeout", c->busyTimeout);
}

void pragmaCaseSensitiveLike(PragmaCall* call) {
  if (!call->value) return;
  Connection* c = call->ctx->connection;
  const int rc = registerLikeFunctions(c, pragmaBoolean(call->value, false));
  if (rc != KORVEX_OK) {
    reportConnectionError(call->ctx, rc);
    return;
  }
  // The first switch puts the connection's own LIKE in front of the
  // built-in one, which statements compiled before still call.
  expireAllStatements(c);
}

void pragmaDirectory(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  const bool data = call->def->arg == 1;
  if (!call->value) {
    // A copy taken under the global mutex: another thread may replace
    // the setting meanwhile.
    char* directory = data ? copyDataDirectory() : copyTempDirectory();
    if (directory) pragmaReturnText(call, call->def->name, directory);
    memFree(directory);
    return;
  }
  if (call->value[0]) {
    bool writable = false;
    const int rc = osAccess(c->vfs, call->value, AccessReadWrite, &writable);
    if (rc != KORVEX_OK || !writable) {
      compileError(ctx, "not a writable directory");
      return;
    }
  }
  // Temporary files on disk move to the new place: the temporary
  // database is reopened there when next used.
  if (!data && c->tempStore != 2 && !discardTempDatabase(ctx)) return;
  const int rc = data ? setDataDirectory(call->value) : setTempDirectory(call->value);
  if (rc != KORVEX_OK) noteMemoryFailure(c);
}

void pragmaEncoding(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  static const struct {
    const char* name;
    uint8_t encoding;
  } kEncodings[] = {
      {"UTF8", ENC_UTF8},         {"UTF-8", ENC_UTF8},        {"UTF-16le", ENC_UTF16LE},
      {"UTF-16be", ENC_UTF16BE},  {"UTF16le", ENC_UTF16LE},   {"UTF16be", ENC_UTF16BE},
      {"UTF-16", ENC_UTF16LE},    {"UTF16", ENC_UTF16LE},  // machine order: little-endian
  };
  static const char* const kNames[] = {"UTF-8", "UTF-8", "UTF-16le", "UTF-16be"};
  if (!call->value) {
    // The answer is the file's encoding once it has one: read the schema.
    if (readSchema(ctx) != KORVEX_OK) return;
    pragmaReturnText(call, "encoding", kNames[c->encoding <= ENC_UTF16BE ? c->encoding : 0]);
    return;
  }
  // The encoding of a file is fixed once it has content: the value only
  // counts while main is empty (or not read yet, when reading it brings
  // the file's own encoding back).
  SchemaCatalog* main = c->databases[0].schema;
  if (main && (main->flags & SCHEMA_LOADED) && !(main->flags & SCHEMA_EMPTY)) return;
  for (const auto& e : kEncodings) {
    if (compareNoCase(call->value, e.name) == 0) {
      c->encoding = e.encoding;
      if (main) main->encoding = e.encoding;
      return;
    }
  }
  compileError(ctx, "unsupported encoding: %s", call->value);
}

void pragmaShrinkMemory(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  for (int i = 0; i < c->databaseCount; i++) {
    if (BtreeFile* tree = c->databases[i].btree) pagerShrink(btreePager(tree));
  }
}

void pragmaSoftHeapLimit(PragmaCall* call) {
  if (call->value) {
    int64_t limit = 0;
    if (pragmaInt64(call->value, &limit)) softHeapLimit(limit);
  }
  pragmaReturnInt(call, "soft_heap_limit", softHeapLimit(-1));
}

void pragmaSynchronous(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  DatabaseSlot& slot = c->databases[call->database];
  if (!call->value) {
    pragmaReturnInt(call, "synchronous", slot.safetyLevel - 1);
    return;
  }
  if (!c->autocommit) {
    compileError(ctx, "Safety level may not be changed inside a transaction");
    return;
  }
  // Levels above full read as full.
  const int level = pragmaSafetyLevel(call->value, false, 1) + 1;
  slot.safetyLevel = uint8_t(level < 1 ? 1 : level > 3 ? 3 : level);
  applyPagerFlags(ctx);
}

void pragmaTempStore(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  if (!call->value) {
    pragmaReturnInt(call, "temp_store", c->tempStore);
    return;
  }
  const char* z = call->value;
  uint8_t store = 0;
  if (z[0] >= '0' && z[0] <= '2') {
    store = uint8_t(z[0] - '0');
  } else if (compareNoCase(z, "file") == 0) {
    store = 1;
  } else if (compareNoCase(z, "memory") == 0) {
    store = 2;
  }
  if (store == c->tempStore) return;
  if (discardTempDatabase(ctx)) c->tempStore = store;
}

void pragmaThreads(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  if (call->value) {
    int64_t n = 0;
    if (pragmaInt64(call->value, &n) && n >= 0) {
      setLimit(c, LIMIT_WORKER_THREADS, n > kMaxWorkerThreads ? kMaxWorkerThreads : int(n));
    }
  }
  pragmaReturnInt(call, "threads", c->limits[LIMIT_WORKER_THREADS]);
}

void pragmaWalAutocheckpoint(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  if (call->value) {
    const int64_t frames = pragmaInteger(call->value);
    setWalAutocheckpoint(c, frames > INT32_MAX ? INT32_MAX : frames < INT32_MIN ? 0 : int(frames));
  }
  pragmaReturnInt(call, "wal_autocheckpoint", walAutocheckpoint(c));
}

}  // namespace korvex
