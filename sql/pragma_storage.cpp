// Pragmas over each database file: the header values, auto_vacuum and
// incremental_vacuum, cache_size, page_size, page_count and
// max_page_count, secure_delete, mmap_size, journal_mode,
// journal_size_limit, locking_mode and wal_checkpoint.
#include <cstring>

#include "base/config.h"
#include "base/ctype.h"
#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "core/connection.h"
#include "core/connection_wal.h"
#include "core/db_alloc.h"
#include "sql/pragma.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "storage/btree.h"
#include "storage/os.h"
#include "storage/pager.h"
#include "storage/vfs.h"
#include "storage/wal.h"
#include "vm/program.h"

namespace korvex {

namespace {

constexpr int META_INCREMENTAL_VACUUM = 7;

// The slot can hold a null tree, so the handlers test for it: auto_vacuum then returns no row,
// while page_size and secure_delete answer 0.
BtreeFile* treeOf(PragmaCall* call) {
  return call->ctx->connection->databases[call->database].btree;
}

// A transaction on the database without the schema check: these pragmas
// read or write the header whatever the schema holds.
void emitTransaction(PragmaCall* call, int write) {
  Program* v = call->program;
  emitOp4Int(v, op::Transaction, call->database, write, 0, 0);
  // databasesUsed is a 32-bit mask with bit i for database i. An index of 32 or more gets no bit,
  // since a shift that wide is undefined.
  if (call->database < 32) v->databasesUsed |= uint32_t(1) << call->database;
}

// The databases a pragma of every database covers, from the last to the
// first: all of them unqualified, else the named one.
bool covers(PragmaCall* call, int i) {
  return call->ctx->connection->databases[i].btree && (!call->qualified || i == call->database);
}

}  // namespace

void pragmaHeader(PragmaCall* call) {
  Program* v = call->program;
  const int meta = int(call->def->arg);
  const int r = newRegister(call->ctx);
  if (!call->value) {
    emitTransaction(call, 0);
    emitOp(v, op::ReadCookie, call->database, r, meta);
    pragmaColumns(call, 1, &call->def->name);
    emitOp(v, op::ResultRow, r, 1);
    return;
  }
  emitTransaction(call, 1);
  const int64_t value = pragmaInteger(call->value);
  // Integer takes a 32-bit operand, so the low 32 bits are kept: 4294967295 is loaded as -1, the
  // same four bytes, and 4294967297 as 1.
  emitOp(v, op::Integer, int(int32_t(uint32_t(uint64_t(value)))), r);
  emitOp(v, op::SetCookie, call->database, meta, r);
}

void pragmaAutoVacuum(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  BtreeFile* tree = treeOf(call);
  if (!tree) return;
  if (!call->value) {
    pragmaReturnInt(call, "auto_vacuum", btreeGetAutoVacuum(tree));
    return;
  }
  int mode;
  if (compareNoCase(call->value, "none") == 0) {
    mode = AUTOVACUUM_NONE;
  } else if (compareNoCase(call->value, "full") == 0) {
    mode = AUTOVACUUM_FULL;
  } else if (compareNoCase(call->value, "incremental") == 0) {
    mode = AUTOVACUUM_INCR;
  } else {
    const int64_t n = pragmaInteger(call->value);
    mode = n >= 0 && n <= 2 ? int(n) : AUTOVACUUM_NONE;
  }
  c->pendingAutoVacuum = uint8_t(mode);
  const int rc = btreeSetAutoVacuum(tree, mode);
  if (rc == KORVEX_NOMEM) noteMemoryFailure(c);
  if (rc != KORVEX_OK || mode == AUTOVACUUM_NONE) return;
  // A file that already has content keeps vacuuming on or off; only the
  // choice between full and incremental can change, through meta value 7,
  // and only when it vacuums at all (meta value 4 is not 0).
  Program* v = call->program;
  const int r = newRegister(call->ctx);
  emitTransaction(call, 1);
  emitOp(v, op::ReadCookie, call->database, r, META_LARGEST_ROOT);
  // If jumps over the Halt when the register is not 0, to the address jumpHere fills in. With 0
  // the program stops at the Halt and SetCookie is not reached.
  const int test = emitOp(v, op::If, r);
  emitOp(v, op::Halt, 0, ActionAbort);
  jumpHere(v, test);
  emitOp(v, op::Integer, mode - 1, r);
  emitOp(v, op::SetCookie, call->database, META_INCREMENTAL_VACUUM, r);
}

void pragmaIncrementalVacuum(PragmaCall* call) {
  Program* v = call->program;
  int pages = 0;
  // A missing, unreadable, zero or negative count becomes the largest 32-bit number, in effect no
  // limit.
  if (!pragmaInt32(call->value, &pages) || pages <= 0) pages = 0x7fffffff;
  markWriteIntent(call->ctx, false, call->database);
  const int r = newRegister(call->ctx);
  emitOp(v, op::Integer, pages, r);
  // The register counts rounds down: from 3 it goes to 2, 1 and 0, and IfPos falls through after
  // the third round. IncrVacuum has a jump of its own, pointed past the loop by jumpHere, so the
  // loop can also end before the count does.
  const int loop = emitOp(v, op::IncrVacuum, call->database);
  emitOp(v, op::ResultRow, 1, 0);
  emitOp(v, op::AddImm, r, -1);
  emitOp(v, op::IfPos, r, loop);
  jumpHere(v, loop);
}

void pragmaCacheSize(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  SchemaCatalog* schema = c->databases[call->database].schema;
  if (!call->value) {
    pragmaReturnInt(call, "cache_size", schema->cacheSize);
    return;
  }
  const int64_t size = pragmaInteger(call->value);
  // Clamped rather than cut to 32 bits, so 3000000000 becomes 2147483647 and keeps its sign. The
  // question above is answered from this field, with or without a tree.
  schema->cacheSize = size > INT32_MAX ? INT32_MAX : size < INT32_MIN ? INT32_MIN : int(size);
  if (BtreeFile* tree = treeOf(call)) btreeSetCacheSize(tree, schema->cacheSize);
}

void pragmaPageSize(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  BtreeFile* tree = treeOf(call);
  if (!call->value) {
    pragmaReturnInt(call, "page_size", tree ? btreeGetPageSize(tree) : 0);
    return;
  }
  const int64_t size = pragmaInteger(call->value);
  c->nextPageSize = size > 0 && size <= 65536 ? int(size) : 0;
  // A file that has content keeps its page size (KORVEX_READONLY).
  if (tree && btreeSetPageSize(tree, int(c->nextPageSize), -1, false) == KORVEX_NOMEM) {
    noteMemoryFailure(c);
  }
}

void pragmaPageCount(PragmaCall* call) {
  Program* v = call->program;
  const bool maximum = call->def->arg == 1;
  verifySchema(call->ctx, call->database);
  const int r = newRegister(call->ctx);
  if (!maximum) {
    emitOp(v, op::Pagecount, call->database, r);
  } else {
    int n = 0;
    if (call->value) {
      const int64_t x = pragmaInteger(call->value);
      // The low 32 bits are taken and then the sign is dropped, so -5 asks for 5. INT32_MIN has no
      // positive counterpart in 32 bits and negating it would overflow, hence INT32_MAX. Without a
      // value n stays 0.
      const int32_t narrow = int32_t(uint32_t(uint64_t(x)));
      n = narrow == INT32_MIN ? INT32_MAX : narrow < 0 ? -narrow : narrow;
    }
    emitOp(v, op::MaxPgcnt, call->database, r, n);
  }
  pragmaColumns(call, 1, &call->def->name);
  emitOp(v, op::ResultRow, r, 1);
}

void pragmaSecureDelete(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  const int wanted = call->value ? (pragmaBoolean(call->value, false) ? 1 : 0) : -1;
  // An unqualified change goes to every database that has a tree. The call at the end then covers
  // call->database in either case, and its return value is the answer.
  if (!call->qualified && wanted >= 0) {
    for (int i = 0; i < c->databaseCount; i++) {
      if (c->databases[i].btree) btreeSecureDelete(c->databases[i].btree, wanted);
    }
  }
  BtreeFile* tree = treeOf(call);
  pragmaReturnInt(call, "secure_delete", tree ? btreeSecureDelete(tree, wanted) : 0);
}

void pragmaMmapSize(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  if (call->value) {
    int64_t size = pragmaInteger(call->value);
    if (size < 0) size = globalConfig().defaultMmapSize;
    if (!call->qualified) c->mmapSize = size;
    for (int i = c->databaseCount - 1; i >= 0; i--) {
      if (covers(call, i)) pagerSetMmapLimit(btreePager(c->databases[i].btree), size);
    }
  }
  BtreeFile* tree = treeOf(call);
  OsFile* file = tree ? pagerDatabaseFile(btreePager(tree)) : nullptr;
  if (!file || !file->methods) return;
  int64_t size = -1;  // asks without changing
  const int rc = osFileControl(file, FileControlMmapSize, &size);
  if (rc == KORVEX_OK) {
    pragmaReturnInt(call, "mmap_size", size);
  } else if (rc != KORVEX_NOTFOUND) {
    // KORVEX_NOTFOUND gives neither a row nor an error; any other failure makes the compile fail
    // with that code.
    ctx->errorCount++;
    ctx->resultCode = rc;
  }
}

void pragmaJournalMode(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  Program* v = call->program;
  int mode = JournalQuery;
  if (call->value) {
    // The first mode whose name begins with the value.
    const int n = int(std::strlen(call->value));
    for (int m = JournalDelete; m <= JournalWal; m++) {
      if (compareNoCaseN(call->value, journalModeName(m), n) == 0) {
        mode = m;
        break;
      }
    }
  }
  // An unqualified question is about main; an unqualified change is made
  // to every database.
  if (mode == JournalQuery && !call->qualified) {
    call->database = 0;
    call->qualified = true;
  }
  const int r = newRegister(call->ctx);
  // Each JournalMode instruction writes the same register, so the row after the loop shows the
  // last one run. Counting down makes that database 0 for an unqualified change.
  for (int i = c->databaseCount - 1; i >= 0; i--) {
    if (!covers(call, i)) continue;
    emitOp(v, op::JournalMode, i, r, mode);
    if (i < 32) v->databasesUsed |= uint32_t(1) << i;
  }
  static const char* const kLabel = "journal_mode";
  pragmaColumns(call, 1, &kLabel);
  emitOp(v, op::ResultRow, r, 1);
}

void pragmaJournalSizeLimit(PragmaCall* call) {
  BtreeFile* tree = treeOf(call);
  if (!tree) return;
  PageManager* pm = btreePager(tree);
  if (call->value) {
    const int64_t limit = pragmaInteger(call->value);
    // Values below -1 are raised to -1 because -2 is the argument that only asks, as in the call
    // below; a user's -2 must not be taken for it.
    pagerSetJournalSizeLimit(pm, limit < -1 ? -1 : limit);
  }
  pragmaReturnInt(call, "journal_size_limit", pagerSetJournalSizeLimit(pm, -2));
}

void pragmaLockingMode(PragmaCall* call) {
  Connection* c = call->ctx->connection;
  int mode = -1;
  if (call->value) {
    if (compareNoCase(call->value, "exclusive") == 0) {
      mode = 1;
    } else if (compareNoCase(call->value, "normal") == 0) {
      mode = 0;
    }
  }
  // An unqualified question, or an unqualified unknown word, is answered from the connection's
  // default without touching a page manager.
  if (!call->qualified && mode < 0) {
    mode = c->defaultLockingMode;
  } else {
    if (!call->qualified) {
      // Attached databases and those attached later, then main.
      for (int i = 2; i < c->databaseCount; i++) {
        if (BtreeFile* tree = c->databases[i].btree) pagerSetLockingMode(btreePager(tree), mode);
      }
      c->defaultLockingMode = uint8_t(mode);
    }
    BtreeFile* tree = treeOf(call);
    // The return value replaces mode, so the answer is what the page manager reports, not what was
    // asked for.
    if (tree) mode = pagerSetLockingMode(btreePager(tree), mode);
  }
  pragmaReturnText(call, "locking_mode", mode == 1 ? "exclusive" : "normal");
}

void pragmaWalCheckpoint(PragmaCall* call) {
  Program* v = call->program;
  int mode = WalCheckpointPassive;
  if (call->value) {
    if (compareNoCase(call->value, "full") == 0) {
      mode = WalCheckpointFull;
    } else if (compareNoCase(call->value, "restart") == 0) {
      mode = WalCheckpointRestart;
    } else if (compareNoCase(call->value, "truncate") == 0) {
      mode = WalCheckpointTruncate;
    }
  }
  static const char* const kNames[] = {"busy", "log", "checkpointed"};
  pragmaColumns(call, 3, kNames);
  // The registers are consecutive because ResultRow returns r to r + 2 as one row, in the order of
  // kNames.
  const int r = newRegisters(call->ctx, 3);
  emitOp(v, op::Checkpoint, call->qualified ? call->database : kCheckpointAllDatabases, mode, r);
  emitOp(v, op::ResultRow, r, 3);
}

}  // namespace korvex
