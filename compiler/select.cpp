// Coding a SELECT: the top-level coder, the inner loop that delivers one
// row to a destination, the sorter and its tail, LIMIT and OFFSET.
#include <climits>
#include <cstring>

#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/expr_code.h"
#include "compiler/select.h"
#include "compiler/select_internal.h"
#include "compiler/statement_generators.h"
#include "compiler/where.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/key.h"
#include "vm/program.h"

namespace korvex {

// Emits the virtual-machine program for one SELECT and delivers its rows as SelectDest asks.
// selectCode opens the sorter and the DISTINCT index, sets the limit counters, then codes a WHERE
// loop with codeInnerLoop as its body or an aggregate query, and last codeSortTail if a sort is
// still needed. SortContext carries the sorter's state between these steps; opening instructions
// are emitted before the plan is known and patched by address afterwards. pushOntoSorter and
// codeSortTail must agree on the record: unsorted key terms, a sequence number unless useSorter is
// set, then the row.
KeyDescription* keyFromList(CompileContext* ctx, ExprNodeList* list, int start, int extra) {
  Connection* c = ctx->connection;
  const int count = list->count - start;
  KeyDescription* key = newKeyDescription(c, count, extra + 1);
  if (!key) return nullptr;
  key->encoding = c->encoding;
  for (int i = 0; i < count; i++) {
    const ExprListItem& item = list->items[start + i];
    CollationDef* coll = exprCollation(ctx, item.expr);
    if (!coll) coll = findCollation(c, c->encoding, nullptr, false);
    key->collations[i] = coll;
    key->sortOrder[i] = item.sortOrder;
  }
  return key;
}

// Emitted once per row, ahead of its delivery. The counter goes down by one first, and the row is
// skipped while the result is not negative: OFFSET 2 gives 1, 0, -1, so the third row is the first
// to pass. A register of 0 means there is no OFFSET.
void codeOffset(CompileContext* ctx, int offsetRegister, int continueLabel) {
  if (offsetRegister <= 0) return;
  Program* v = ctx->program;
  const int test = emitOp(v, op::IfNeg, offsetRegister, 0, -1);
  emitOp(v, op::Goto, 0, continueLabel);
  jumpHere(v, test);
}

// Fills limitRegister and offsetRegister with run-time counters, once per SelectTree: a
// limitRegister already set is kept. It must run before a row is coded, because codeInnerLoop and
// pushOntoSorter look at these registers while emitting.
void computeLimitRegisters(CompileContext* ctx, SelectTree* p, int breakLabel) {
  if (p->limitRegister) return;
  cacheClear(ctx);
  if (!p->limit) return;
  Program* v = getProgram(ctx);
  if (!v) return;
  const int limit = p->limitRegister = newRegister(ctx);
  int n = 0;
  if (isIntegerConstant(p->limit, &n)) {
    emitOp(v, op::Integer, n, limit);
    // LIMIT 0 leaves at once. A positive constant lowers the row estimate, so LIMIT 10 turns
    // INT64_MAX into 10; a negative one changes nothing here, and its counter moves away from
    // zero.
    if (n == 0) {
      emitOp(v, op::Goto, 0, breakLabel);
    } else if (n > 0 && p->estRows > n) {
      p->estRows = n;
    }
  } else {
    codeInto(ctx, p->limit, limit);
    emitOp(v, op::MustBeInt, limit);
    emitOp(v, op::IfNot, limit, breakLabel);
  }
  if (p->offset) {
    const int offset = p->offsetRegister = newRegister(ctx);
    // Nothing may be allocated between these two calls: the second register is not stored anywhere
    // and is reached as offsetRegister + 1.
    newRegister(ctx);  // offset + 1: LIMIT + OFFSET
    codeInto(ctx, p->offset, offset);
    emitOp(v, op::MustBeInt, offset);
    // A negative OFFSET counts as 0.
    const int positive = emitOp(v, op::IfPos, offset);
    emitOp(v, op::Integer, 0, offset);
    jumpHere(v, positive);
    emitOp(v, op::Add, limit, offset, offset + 1);
    // Without a limit (not positive), or when the sum does not fit 64
    // bits (Add then gives a real), the sum means no limit either.
    const int overflow = newLabel(v);
    const int done = newLabel(v);
    emitOp(v, op::MustBeInt, offset + 1, overflow);
    // LIMIT -1 OFFSET 10 would leave 9 as the sum and cut off rows, so a limit that is not
    // positive falls through and stores -1.
    emitOp(v, op::IfPos, limit, done);
    placeLabel(v, overflow);
    emitOp(v, op::Integer, -1, offset + 1);
    placeLabel(v, done);
  }
}

namespace {

// Pushes the row in data..data+count-1 (with the key registers just
// before it when prefixCount is non-zero) onto the sorter.
void pushOntoSorter(CompileContext* ctx, SortContext* sort, SelectTree* p, int data, int count,
                    int prefixCount) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  const int withSequence = sort->useSorter ? 0 : 1;
  const int terms = sort->orderBy->count;
  const int fields = terms + withSequence + count;
  const int record = newRegister(ctx);
  const int sorted = sort->sortedPrefix;
  int base;
  if (prefixCount) {
    // The caller has reserved the key registers. With two terms, a sequence number and data at 13,
    // base is 10: terms in 10 and 11, sequence in 12, row from 13.
    base = data - terms - withSequence;
  } else {
    base = newRegisters(ctx, fields);
  }
  codeList(ctx, sort->orderBy, base, LIST_DUP);
  if (withSequence) emitOp(v, op::Sequence, sort->cursor, base + terms);
  if (prefixCount == 0) codeMove(ctx, data, base + terms + withSequence, count);
  // Terms the loop already delivers in order stay out of the record: three terms with one sorted,
  // a sequence number and two values make six fields, of which the last five are stored. The
  // record is built before the flush below but inserted after it, so a row that starts a new run
  // ends up in that run.
  emitOp(v, op::MakeRecord, base + sorted, fields - sorted, record);
  if (sorted > 0) {
    // The loop delivers runs of equal leading terms: the sorter only sorts
    // within a run, and is flushed when the run changes.
    const int previous = newRegisters(ctx, sorted);
    const int keys = terms - sorted + withSequence;
    int first;
    // The first row has no previous terms to compare with, so it jumps over the flush; a sequence
    // number of 0, or SequenceTest, identifies it.
    if (withSequence) {
      first = emitOp(v, op::IfNot, base + terms);
    } else {
      first = emitOp(v, op::SequenceTest, sort->cursor);
    }
    const int compare = emitOp(v, op::Compare, previous, base, sorted);
    Instruction* open = instructionAt(v, sort->openAddress);
    if (c->mallocFailed || !open) return;
    open->p2 = keys + count;
    auto* oldKey = open->p4Kind == P4Key ? open->p4.key : nullptr;
    if (oldKey) {
      // The old key description moves to the comparison, where only equality counts, so the sort
      // directions are cleared. The opening instruction gives up its pointer first, since one
      // reference must not belong to two instructions.
      std::memset(oldKey->sortOrder, 0, oldKey->keyColumns);
      open->p4.key = nullptr;
      open->p4Kind = P4None;
      setP4(v, compare, oldKey, P4Key);
    }
    if (KeyDescription* rest = keyFromList(ctx, sort->orderBy, sorted, 1)) {
      setP4(v, sort->openAddress, rest, P4Key);
    }
    const int jump = currentAddress(v);
    emitOp(v, op::Jump, jump + 1, 0, jump + 1);
    sort->flushLabel = newLabel(v);
    sort->flushReturn = newRegister(ctx);
    // codeSortTail emits this subroutine later. It delivers the finished run, after which the
    // sorter is emptied for the next one.
    emitOp(v, op::Gosub, sort->flushReturn, sort->flushLabel);
    emitOp(v, op::ResetSorter, sort->cursor);
    jumpHere(v, first);
    codeMove(ctx, base, previous, sorted);
    jumpHere(v, jump);
  }
  emitOp(v, sort->useSorter ? op::SorterInsert : op::IdxInsert, sort->cursor, record);
  if (p->limitRegister) {
    // Only LIMIT (+ OFFSET) rows are kept: once that many are in, the
    // largest goes for every new one.
    const int limit = p->offsetRegister ? p->offsetRegister + 1 : p->limitRegister;
    const int skip = newLabel(v);
    // The counter goes down with each insert while it is not zero. LIMIT 5 OFFSET 10 lets fifteen
    // rows in; the sixteenth finds 0, and the largest entry is deleted. A counter of -1 never
    // reaches 0.
    emitOp(v, op::IfNotZero, limit, skip, -1);
    emitOp(v, op::Last, sort->cursor);
    emitOp(v, op::Delete, sort->cursor);
    placeLabel(v, skip);
  }
}

void codeDistinct(CompileContext* ctx, int cursor, int repeat, int count, int first) {
  Program* v = ctx->program;
  const int record = allocTemp(ctx);
  emitOp4Int(v, op::Found, cursor, repeat, first, count);
  emitOp(v, op::MakeRecord, first, count, record);
  emitOp(v, op::IdxInsert, cursor, record);
  releaseTemp(ctx, record);
}

}  // namespace

// Emits the body of a row loop: the row goes into registers, is tested for DISTINCT, and is then
// delivered or pushed onto the sorter. OFFSET counts after DISTINCT and LIMIT last, so duplicates
// and skipped rows use up no limit. With a sorter both are left to pushOntoSorter and
// codeSortTail. The values come from results, or from the columns of sourceCursor when that is not
// negative.
void codeInnerLoop(CompileContext* ctx, SelectTree* p, ExprNodeList* results, int sourceCursor,
                   SortContext* sort, DistinctContext* distinct, SelectDest* dest,
                   int continueLabel, int breakLabel) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const uint8_t kind = dest->destKind;
  const int param = dest->destParam;
  const bool hasDistinct = distinct && distinct->active && distinct->kind != DISTINCT_NOOP;
  if (sort && !sort->orderBy) sort = nullptr;
  if (!sort && !hasDistinct) codeOffset(ctx, p->offsetRegister, continueLabel);

  const int columns = results->count;
  int prefixCount = 0;
  if (dest->firstResultReg == 0) {
    if (sort) {
      // The sort key goes right before the row, so key and row make one
      // record without moving.
      prefixCount = sort->orderBy->count + (sort->useSorter ? 0 : 1);
      newRegisters(ctx, prefixCount);
    }
    dest->firstResultReg = newRegisters(ctx, columns);
  } else if (dest->firstResultReg + columns > ctx->registerCount + 1) {
    // Too few registers were preset (the mismatch is reported elsewhere);
    // keep the register file large enough meanwhile.
    newRegisters(ctx, columns);
  }
  dest->resultRegCount = columns;
  const int row = dest->firstResultReg;
  if (sourceCursor >= 0) {
    for (int i = 0; i < columns; i++) emitOp(v, op::Column, sourceCursor, i, row + i);
  } else if (kind != DEST_EXISTS) {
    codeList(ctx, results, row, kind == DEST_OUTPUT || kind == DEST_COROUTINE ? LIST_DUP : 0);
  }

  if (hasDistinct) {
    switch (distinct->kind) {
      case DISTINCT_ORDERED: {
        // Duplicates arrive together: compare with the previous row.
        const int previous = newRegisters(ctx, columns);
        // No index is needed here. Its opening instruction, which runs ahead of the loop, becomes
        // the one that sets the first previous register to NULL for the comparison with the first
        // row.
        if (Instruction* open = instructionAt(v, distinct->openAddress)) {
          makeNoop(v, distinct->openAddress);
          open->opcode = op::Null;
          open->p1 = 1;
          open->p2 = previous;
        }
        // Each column gets exactly one comparison, so copy is the address after the last. With
        // three columns at address 40 they take 40 to 42 and copy is 43: a difference in the first
        // two jumps there, and equality in the third means a duplicate.
        const int copy = currentAddress(v) + columns;
        for (int i = 0; i < columns; i++) {
          CollationDef* coll = exprCollation(ctx, results->items[i].expr);
          const int address = i < columns - 1
                                  ? emitOp(v, op::Ne, row + i, copy, previous + i)
                                  : emitOp(v, op::Eq, row + i, continueLabel, previous + i);
          if (coll) setP4(v, address, coll, P4Collation);
          setP5(v, address, CMP_NULL_EQ);
        }
        emitOp(v, op::Copy, row, previous, columns - 1);
        break;
      }
      case DISTINCT_UNIQUE:
        makeNoop(v, distinct->openAddress);
        break;
      default:
        codeDistinct(ctx, distinct->cursor, continueLabel, columns, row);
        break;
    }
    if (!sort) codeOffset(ctx, p->offsetRegister, continueLabel);
  }

  switch (kind) {
    case DEST_UNION: {
      const int record = allocTemp(ctx);
      emitOp(v, op::MakeRecord, row, columns, record);
      emitOp(v, op::IdxInsert, param, record);
      releaseTemp(ctx, record);
      break;
    }
    case DEST_EXCEPT:
      emitOp(v, op::IdxDelete, param, row, columns);
      break;
    case DEST_FIFO:
    case DEST_DIST_FIFO:
    case DEST_TABLE:
    case DEST_EPHEM_TABLE: {
      const int record = allocTempRange(ctx, prefixCount + 1);
      emitOp(v, op::MakeRecord, row, columns, record + prefixCount);
      if (kind == DEST_DIST_FIFO) {
        // Only records not yet seen (kept in the index on param + 1).
        const int skip = currentAddress(v) + 4;
        emitOp4Int(v, op::Found, param + 1, skip, record, 0);
        emitOp(v, op::IdxInsert, param + 1, record);
      }
      if (sort) {
        pushOntoSorter(ctx, sort, p, record + prefixCount, 1, prefixCount);
      } else {
        const int rowid = allocTemp(ctx);
        emitOp(v, op::NewRowid, param, rowid);
        emitOp(v, op::Insert, param, record, rowid);
        setP5(v, -1, 0x08);  // appending
        releaseTemp(ctx, rowid);
      }
      releaseTempRange(ctx, record, prefixCount + 1);
      break;
    }
    case DEST_SET: {
      dest->destAffinity = compareAffinity(results->items[0].expr, dest->destAffinity);
      if (sort) {
        pushOntoSorter(ctx, sort, p, row, 1, prefixCount);
      } else {
        const int record = allocTemp(ctx);
        const char affinity[2] = {dest->destAffinity, 0};
        const int address = emitOp(v, op::MakeRecord, row, 1, record);
        setP4(v, address, affinity, 1);
        // Applying the affinity may convert the value in place, so the register no longer counts
        // as a copy of its column.
        cacheRemove(ctx, row, 1);
        emitOp(v, op::IdxInsert, param, record);
        releaseTemp(ctx, record);
      }
      break;
    }
    case DEST_EXISTS:
      emitOp(v, op::Integer, 1, param);
      break;
    case DEST_MEM:
      // The value is already in its register (the first result register is
      // preset to it); LIMIT 1 ends the loop.
      if (sort) pushOntoSorter(ctx, sort, p, row, 1, prefixCount);
      break;
    case DEST_COROUTINE:
    case DEST_OUTPUT:
      if (sort) {
        pushOntoSorter(ctx, sort, p, row, columns, prefixCount);
      } else if (kind == DEST_COROUTINE) {
        emitOp(v, op::Yield, param);
      } else {
        emitOp(v, op::ResultRow, row, columns);
        cacheRemove(ctx, row, columns);
      }
      break;
    case DEST_QUEUE:
    case DEST_DIST_QUEUE: {
      ExprNodeList* order = dest->queueOrderBy;
      const int keys = order ? order->count : 0;
      const int record = allocTemp(ctx);
      const int key = allocTempRange(ctx, keys + 2);
      // An entry consists of the order terms, a sequence number and the packed row. With two terms
      // these are key and key + 1, then key + 2, then key + 3.
      const int rowRecord = key + keys + 1;
      int test = 0;
      if (kind == DEST_DIST_QUEUE) {
        test = emitOp4Int(v, op::Found, param + 1, 0, row, columns);
      }
      emitOp(v, op::MakeRecord, row, columns, rowRecord);
      if (kind == DEST_DIST_QUEUE) {
        emitOp(v, op::IdxInsert, param + 1, rowRecord);
        setP5(v, -1, 0x10);
      }
      for (int i = 0; i < keys; i++) {
        emitOp(v, op::SCopy, row + order->items[i].orderByColumn - 1, key + i);
      }
      emitOp(v, op::Sequence, param, key + keys);
      emitOp(v, op::MakeRecord, key, keys + 2, record);
      emitOp(v, op::IdxInsert, param, record);
      if (test) jumpHere(v, test);
      releaseTemp(ctx, record);
      releaseTempRange(ctx, key, keys + 2);
      break;
    }
    default:  // DEST_DISCARD
      break;
  }
  // LIMIT 1 reaches 0 with the first row and leaves the loop. With a sorter the counter must stay
  // untouched here, since pushOntoSorter may be counting in the same register.
  if (!sort && p->limitRegister) emitOp(v, op::DecrJumpZero, p->limitRegister, breakLabel);
}

// Emits the loop that reads the sorter in order and delivers each row. When pushOntoSorter has
// asked for a flush, the same code becomes a subroutine that handles one run of equal leading
// terms per call. LIMIT is not tested here, because only the permitted rows are in the sorter.
void codeSortTail(CompileContext* ctx, SelectTree* p, SortContext* sort, int columns,
                  SelectDest* dest) {
  Program* v = ctx->program;
  const int breakLabel = newLabel(v);
  const int continueLabel = newLabel(v);
  const uint8_t kind = dest->destKind;
  const int param = dest->destParam;
  if (sort->flushLabel) {
    emitOp(v, op::Gosub, sort->flushReturn, sort->flushLabel);
    emitOp(v, op::Goto, 0, breakLabel);
    placeLabel(v, sort->flushLabel);
  }
  int rowRegister;
  int rowid = 0;
  int values;
  if (kind == DEST_OUTPUT || kind == DEST_COROUTINE) {
    rowRegister = dest->firstResultReg;
    values = columns;
  } else {
    rowid = allocTemp(ctx);
    rowRegister = allocTemp(ctx);
    values = 1;
  }
  const int keys = sort->orderBy->count - sort->sortedPrefix;
  int top;
  int readCursor;
  int skipSequence;
  if (sort->useSorter) {
    const int sortOut = newRegister(ctx);
    readCursor = newCursor(ctx);
    int once = 0;
    if (sort->flushLabel) once = codeOnce(ctx);
    emitOp(v, op::OpenPseudo, readCursor, sortOut, keys + 1 + values);
    if (once) jumpHere(v, once);
    top = 1 + emitOp(v, op::SorterSort, sort->cursor, breakLabel);
    codeOffset(ctx, p->offsetRegister, continueLabel);
    emitOp(v, op::SorterData, sort->cursor, sortOut, readCursor);
    skipSequence = 0;
  } else {
    // If a run left nothing because LIMIT plus OFFSET was used up, the empty sorter jumps to
    // breakLabel and not to the Return, which ends the row loop as well. top is the instruction
    // after the sort, where Next comes back to.
    top = 1 + emitOp(v, op::Sort, sort->cursor, breakLabel);
    codeOffset(ctx, p->offsetRegister, continueLabel);
    readCursor = sort->cursor;
    skipSequence = 1;
  }
  for (int i = 0; i < values; i++) {
    // With three terms, one of them sorted by the loop, keys is 2: fields 0 and 1 are terms, 2 is
    // the sequence number and the row starts at 3.
    emitOp(v, op::Column, readCursor, keys + skipSequence + i, rowRegister + i);
  }
  switch (kind) {
    case DEST_TABLE:
    case DEST_EPHEM_TABLE:
      emitOp(v, op::NewRowid, param, rowid);
      emitOp(v, op::Insert, param, rowRegister, rowid);
      setP5(v, -1, 0x08);
      break;
    case DEST_SET: {
      const char affinity[2] = {dest->destAffinity, 0};
      const int address = emitOp(v, op::MakeRecord, rowRegister, 1, rowid);
      setP4(v, address, affinity, 1);
      cacheRemove(ctx, rowRegister, 1);
      emitOp(v, op::IdxInsert, param, rowid);
      break;
    }
    case DEST_MEM:
      codeMove(ctx, rowRegister, param, 1);
      break;
    default:
      if (kind == DEST_OUTPUT) {
        emitOp(v, op::ResultRow, dest->firstResultReg, columns);
        cacheRemove(ctx, dest->firstResultReg, columns);
      } else {
        emitOp(v, op::Yield, param);
      }
      break;
  }
  if (rowid) {
    releaseTemp(ctx, rowRegister);
    releaseTemp(ctx, rowid);
  }
  placeLabel(v, continueLabel);
  emitOp(v, sort->useSorter ? op::SorterNext : op::Next, sort->cursor, top);
  if (sort->flushReturn) emitOp(v, op::Return, sort->flushReturn);
  placeLabel(v, breakLabel);
}

// Returns nonzero on failure. The do block runs once, so that each early exit in it still restores
// the caller's selectId. The tree is changed on the way: ORDER BY may be freed, and DISTINCT may
// turn into GROUP BY.
int selectCode(CompileContext* ctx, SelectTree* p, SelectDest* dest) {
  Program* v = getProgram(ctx);
  Connection* c = ctx->connection;
  if (!v || !p) return 1;
  const int savedSelectId = ctx->selectId;
  ctx->selectId = ctx->nextSelectId++;
  int rc = 1;
  do {
    if (authorizeAction(ctx, KORVEX_SELECT, nullptr, nullptr, nullptr) != KORVEX_OK) break;
    const uint8_t kind = dest->destKind;
    // This relies on the numeric order of the DEST constants, so a new one must go on the right
    // side of DEST_DIST_QUEUE.
    if (kind <= DEST_DIST_QUEUE) {
      // The order of rows makes no difference to these destinations.
      freeList(c, p->orderBy);
      p->orderBy = nullptr;
      // Nor does their repetition, except where every row is kept: the
      // queues and tables of recursive queries keep DISTINCT.
      if (kind != DEST_FIFO && kind != DEST_QUEUE) p->selFlags &= uint16_t(~SEL_DISTINCT);
    }
    selectPrepare(ctx, p, nullptr);
    if (ctx->errorCount || c->mallocFailed) break;
    ExprNodeList* results = p->resultList;
    if ((kind == DEST_MEM || kind == DEST_SET) && results->count > 1) {
      compileError(ctx, "only a single result allowed for a SELECT that is part of an expression");
      break;
    }
    if (p->prior) {
      rc = codeCompound(ctx, p, dest);
      break;
    }
    codeFromSubqueries(ctx, p);
    if (ctx->errorCount || c->mallocFailed) break;
    if (p->prior) {
      // Flattening a compound sub-query made p a compound.
      rc = codeCompound(ctx, p, dest);
      break;
    }
    results = p->resultList;

    bool groupByFromDistinct = false;
    if ((p->selFlags & (SEL_DISTINCT | SEL_AGGREGATE)) == SEL_DISTINCT &&
        compareExprList(p->orderBy, results, -1) == 0) {
      // DISTINCT over exactly the ORDER BY terms is a GROUP BY.
      p->selFlags = uint16_t((p->selFlags & ~SEL_DISTINCT) | SEL_AGGREGATE);
      p->groupBy = copyList(c, results, false);
      groupByFromDistinct = true;
    }

    SortContext sort{};
    sort.orderBy = p->orderBy;
    sort.openAddress = -1;
    if (sort.orderBy) {
      KeyDescription* key = keyFromList(ctx, sort.orderBy, 0, results->count);
      sort.cursor = newCursor(ctx);
      // Opened for the widest record: two terms and three results give 2 + 1 + 3 = 6 columns.
      // pushOntoSorter narrows it when leading terms come sorted.
      sort.openAddress = emitOp(v, op::OpenEphemeral, sort.cursor,
                                sort.orderBy->count + 1 + results->count);
      if (key) setP4(v, sort.openAddress, key, P4Key);
    }
    if (kind == DEST_EPHEM_TABLE) emitOp(v, op::OpenEphemeral, dest->destParam, results->count);

    const int endLabel = newLabel(v);
    p->estRows = INT64_MAX;
    computeLimitRegisters(ctx, p, endLabel);
    // Without a limit no entry has to be deleted again, so the plain sorter can replace the index.
    // The limit registers must be set by now.
    if (p->limitRegister == 0 && sort.openAddress >= 0) {
      if (Instruction* open = instructionAt(v, sort.openAddress)) open->opcode = op::SorterOpen;
      sort.useSorter = true;
    }

    DistinctContext distinct{};
    if (p->selFlags & SEL_DISTINCT) {
      distinct.active = true;
      distinct.cursor = newCursor(ctx);
      distinct.openAddress = emitOp(v, op::OpenEphemeral, distinct.cursor, 0, 0);
      if (KeyDescription* key = keyFromList(ctx, results, 0, 0)) {
        setP4(v, distinct.openAddress, key, P4Key);
      }
      setP5(v, distinct.openAddress, 0x08);  // unordered
      distinct.kind = DISTINCT_UNORDERED;
    }

    if (!(p->selFlags & SEL_AGGREGATE) && !p->groupBy) {
      LoopPlan* plan = beginWhereLoop(ctx, p->from, p->where, sort.orderBy, results,
                                      distinct.active ? WF_WANT_DISTINCT : 0, 0);
      if (!plan) break;
      if (distinct.active && plan->distinctKind) distinct.kind = plan->distinctKind;
      if (sort.orderBy) {
        // If the loop delivers all terms in order, the sorter is dropped and its opening becomes a
        // no-op. With two of three terms, it stays and works run by run.
        sort.sortedPrefix = plan->nOBSat;
        if (sort.sortedPrefix == sort.orderBy->count) sort.orderBy = nullptr;
      }
      if (sort.openAddress >= 0 && !sort.orderBy) makeNoop(v, sort.openAddress);
      codeInnerLoop(ctx, p, results, -1, &sort, &distinct, dest, plan->continueLabel,
                    plan->breakLabel);
      endWhereLoop(plan);
    } else {
      codeAggregateQuery(ctx, p, &sort, &distinct, dest, groupByFromDistinct);
    }
    if (distinct.active && distinct.kind == DISTINCT_UNORDERED) explainTempTree(ctx, "DISTINCT");
    if (sort.orderBy) {
      explainTempTree(ctx, sort.sortedPrefix > 0 ? "RIGHT PART OF ORDER BY" : "ORDER BY");
      codeSortTail(ctx, p, &sort, results->count, dest);
    }
    placeLabel(v, endLabel);
    rc = ctx->errorCount > 0 || c->mallocFailed;
    if (!rc && kind == DEST_OUTPUT) generateColumnNames(ctx, p->from, results);
  } while (false);
  ctx->selectId = savedSelectId;
  if (ctx->errorCount > 0) rc = 1;
  return rc;
}

}  // namespace korvex
