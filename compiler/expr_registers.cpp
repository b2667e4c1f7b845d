// Registers, temporary pools, cursors, once-flags and the column cache of
// the expression coder.
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/program.h"
#include "vm/value.h"

namespace korvex {

// Hands out registers, temporaries, cursors and once-flags from counters and pools in the
// CompileContext, and keeps a small cache of which register already holds which column of which
// cursor. Pool and cache are tied together: releaseTemp holds back a register that a cache entry
// still names, and emptySlot returns it when the entry goes. cachePush and cachePop must bracket
// code that may be skipped, so that entries made there do not outlive it. The program itself is
// created on first use; getProgram returns null after an allocation failure, and the emitting
// methods then do nothing.
Program* getProgram(CompileContext* ctx) {
  if (ctx->program) return ctx->program;
  Connection* c = ctx->connection;
  if (c->mallocFailed) return nullptr;
  Program* p = newProgram(c);
  if (!p) return nullptr;
  ctx->program = p;
  emitOp(p, op::Init, 0, 0);
  // Trigger bodies run as sub-programs without an initialisation section
  // of their own.
  if (!ctx->topLevel && optimizationEnabled(c, OPTIMIZE_FACTOR_CONSTANTS)) {
    ctx->factorConstants = true;
  }
  return p;
}

// Counting up first keeps 0 out of use: releaseTemp reads 0 as no register and the cache reads it
// as a free slot.
int newRegister(CompileContext* ctx) { return ++ctx->registerCount; }

int newRegisters(CompileContext* ctx, int n) {
  const int first = ctx->registerCount + 1;
  ctx->registerCount += n;
  return first;
}

int allocTemp(CompileContext* ctx) {
  if (ctx->tempCount > 0) return ctx->tempRegisters[--ctx->tempCount];
  return ++ctx->registerCount;
}

void releaseTemp(CompileContext* ctx, int r) {
  // When the pool is full the register is simply not reused.
  if (r == 0 || ctx->tempCount >= kTempRegisterPool) return;
  for (ColumnCacheSlot& slot : ctx->columnCache) {
    if (slot.reg == r) {
      // The cache still promises this register's content; it goes back to
      // the pool once the entry is dropped.
      slot.releaseDeferred = 1;
      return;
    }
  }
  ctx->tempRegisters[ctx->tempCount++] = r;
}

int allocTempRange(CompileContext* ctx, int n) {
  // Cuts from the front of the one spare range: with start 10 and size 5, a request for 3 returns
  // 10 and leaves start 13, size 2.
  if (n <= ctx->rangeSize) {
    const int first = ctx->rangeStart;
    ctx->rangeStart += n;
    ctx->rangeSize -= n;
    return first;
  }
  return newRegisters(ctx, n);
}

void releaseTempRange(CompileContext* ctx, int r, int n) {
  // The next user will overwrite these registers, so the cache must forget them first. Only one
  // spare range is remembered, and the larger one wins.
  cacheRemove(ctx, r, n);
  if (n > ctx->rangeSize) {
    ctx->rangeSize = n;
    ctx->rangeStart = r;
  }
}

void clearTempPools(CompileContext* ctx) {
  ctx->tempCount = 0;
  ctx->rangeSize = 0;
}

int newCursor(CompileContext* ctx) { return ctx->cursorCount++; }

int codeOnce(CompileContext* ctx) {
  Program* v = getProgram(ctx);
  if (!v) return 0;
  return emitOp(v, op::Once, ctx->onceCount++);
}

// ---------------------------------------------------------------------------
// Column cache.

namespace {

void emptySlot(CompileContext* ctx, ColumnCacheSlot* slot) {
  const int reg = slot->reg;
  const bool deferred = slot->releaseDeferred != 0;
  // The slot must be free before releaseTemp runs, or releaseTemp would find this same entry and
  // defer again. Another slot with the same register still defers it.
  slot->reg = 0;
  slot->releaseDeferred = 0;
  if (deferred) releaseTemp(ctx, reg);
}

}  // namespace

void cacheStore(CompileContext* ctx, int cursor, int column, int reg) {
  if (!optimizationEnabled(ctx->connection, OPTIMIZE_COLUMN_CACHE)) return;
  ColumnCacheSlot* target = nullptr;
  for (ColumnCacheSlot& slot : ctx->columnCache) {
    if (slot.reg == 0) {
      target = &slot;
      break;
    }
  }
  if (!target) {
    // All in use: the least recently stored or used entry makes room.
    target = &ctx->columnCache[0];
    for (ColumnCacheSlot& slot : ctx->columnCache) {
      if (slot.stamp < target->stamp) target = &slot;
    }
    emptySlot(ctx, target);
  }
  target->cursor = cursor;
  target->column = int16_t(column);
  // The level ties the entry to the current nesting, so the matching cachePop drops it.
  target->level = ctx->cacheLevel;
  target->reg = reg;
  target->releaseDeferred = 0;
  target->stamp = ctx->cacheStamp++;
}

void cachePush(CompileContext* ctx) { ++ctx->cacheLevel; }

void cachePop(CompileContext* ctx) {
  --ctx->cacheLevel;
  for (ColumnCacheSlot& slot : ctx->columnCache) {
    if (slot.reg && slot.level > ctx->cacheLevel) emptySlot(ctx, &slot);
  }
}

void cacheRemove(CompileContext* ctx, int reg, int n) {
  for (ColumnCacheSlot& slot : ctx->columnCache) {
    if (slot.reg >= reg && slot.reg < reg + n) emptySlot(ctx, &slot);
  }
}

void cacheClear(CompileContext* ctx) {
  for (ColumnCacheSlot& slot : ctx->columnCache) {
    if (slot.reg) emptySlot(ctx, &slot);
  }
}

void codeMove(CompileContext* ctx, int from, int to, int n) {
  Program* v = getProgram(ctx);
  if (!v) return;
  emitOp(v, op::Move, from, to, n);
  // After the move the source registers no longer hold the cached values.
  cacheRemove(ctx, from, n);
}

void codeColumnOfTable(CompileContext* ctx, const TableDef* table, int cursor, int column,
                       int target) {
  Program* v = getProgram(ctx);
  if (!v) return;
  // A negative column or the table's integer key is the row id, which is read from the cursor and
  // not from the stored columns.
  if (column < 0 || column == tableIntegerKey(table)) {
    emitOp(v, op::Rowid, cursor, target);
    return;
  }
  const uint8_t opcode = tableIsVirtual(table) ? op::VColumn : op::Column;
  // Without a row id the storage order can differ from the declared order, so the column number is
  // translated.
  const int position = tableHasRowid(table) ? column : tableColumnStoragePosition(table, column);
  const int address = emitOp(v, opcode, cursor, position, target);
  if (!tableIsView(table)) {
    // Rows stored before the column was added read as its default.
    if (Value* dflt = tableColumnDefault(ctx->connection, table, column)) {
      setP4(v, address, dflt, P4Value);
    }
    if (tableColumnAffinity(table, column) == AFFINITY_REAL) {
      emitOp(v, op::RealAffinity, target);
    }
  }
}

int codeColumn(CompileContext* ctx, const TableDef* table, int column, int cursor, int target,
               uint8_t hints) {
  for (ColumnCacheSlot& slot : ctx->columnCache) {
    if (slot.reg > 0 && slot.cursor == cursor && slot.column == column) {
      // A hit emits nothing and may return a register other than target, so callers must use the
      // result. The fresh stamp protects the entry from early eviction.
      slot.stamp = ctx->cacheStamp++;
      // The register now carries a value the caller relies on: any release
      // that was waiting for the entry is cancelled.
      const int reg = slot.reg;
      for (ColumnCacheSlot& other : ctx->columnCache) {
        if (other.reg == reg) other.releaseDeferred = 0;
      }
      return reg;
    }
  }
  Program* v = getProgram(ctx);
  if (!v) return target;
  // Remembered because codeColumnOfTable may add a RealAffinity after the read, and the hints
  // belong on the read itself. A read with hints is not cached.
  const int fetch = currentAddress(v);
  codeColumnOfTable(ctx, table, cursor, column, target);
  if (hints) {
    setP5(v, fetch, hints);
  } else {
    cacheStore(ctx, cursor, column, target);
  }
  return target;
}

}  // namespace korvex
