// Compound SELECTs: the arm checks, UNION ALL, UNION and EXCEPT through one
// ephemeral index, INTERSECT through two, multi-row VALUES, and the key
// descriptions of the ephemeral indices.
#include <cstdint>
#include <cstring>

#include "base/format.h"
#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/select.h"
#include "compiler/select_internal.h"
#include "compiler/statement_generators.h"
#include "compiler/tree_builders.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/key.h"
#include "vm/program.h"

namespace korvex {

// TOKEN_UNION has no case of its own and takes the default.
const char* compoundOperatorName(int op) {
  switch (op) {
    case TOKEN_ALL:
      return "UNION ALL";
    case TOKEN_INTERSECT:
      return "INTERSECT";
    case TOKEN_EXCEPT:
      return "EXCEPT";
    default:
      return "UNION";
  }
}

// Adds a row to the plan listing and does nothing outside explainMode 2. P4Dynamic hands the text
// to the program, so it is not freed here. If formatting fails, the instruction stays without
// text.
void explainTempTree(CompileContext* ctx, const char* usage) {
  if (ctx->explainMode != 2) return;
  Program* v = ctx->program;
  char* text = formatForConnection(ctx->connection, "USE TEMP B-TREE FOR %s", usage);
  const int address = emitOp(v, op::Explain, ctx->selectId, 0, 0);
  if (text) setP4(v, address, text, P4Dynamic);
}

void explainCompound(CompileContext* ctx, int op, int leftId, int rightId, bool usesTempTree) {
  if (ctx->explainMode != 2) return;
  Program* v = ctx->program;
  char* text = formatForConnection(ctx->connection, "COMPOUND SUBQUERIES %d AND %d %s(%s)", leftId,
                                   rightId, usesTempTree ? "USING TEMP B-TREE " : "",
                                   compoundOperatorName(op));
  const int address = emitOp(v, op::Explain, ctx->selectId, 0, 0);
  if (text) setP4(v, address, text, P4Dynamic);
}

namespace {

// Row estimates add up without overflowing.
int64_t addEstimates(int64_t a, int64_t b) {
  // A negative estimate counts as 0, which also keeps INT64_MAX - b below from overflowing.
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  // The test subtracts rather than adds, since the sum itself could overflow. With b = 10, any a
  // above INT64_MAX - 10 gives INT64_MAX.
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

// Relies on the next links from finishCompoundSelect. The rightmost arm is the head of the
// compound, where flags about the whole of it are kept.
SelectTree* rightmostArm(SelectTree* p) {
  while (p->next) p = p->next;
  return p;
}

// p is the right arm of the pair that differs, so its op is the operator between the two.
void wrongTermCount(CompileContext* ctx, const SelectTree* p) {
  if (p->selFlags & SEL_VALUES) {
    compileError(ctx, "all VALUES must have the same number of terms");
  } else {
    compileError(ctx,
                 "SELECTs to the left and right of %s do not have the same number of result "
                 "columns",
                 compoundOperatorName(p->op));
  }
}

// Every row of a VALUES list, from the first, as a SELECT of its own.
int codeValuesRows(CompileContext* ctx, SelectTree* p, SelectDest* dest) {
  // The first loop walks back from the last row to the first, counting rows and comparing widths.
  // A mismatch returns before any instruction is emitted.
  const int columns = p->resultList->count;
  int rows = 1;
  for (;;) {
    if (p->resultList->count != columns) {
      wrongTermCount(ctx, p);
      return 1;
    }
    if (!p->prior) break;
    p = p->prior;
    rows++;
  }
  // The LIMIT and OFFSET of the list (a scalar sub-query's LIMIT 1 among
  // them) count over all its rows.
  SelectTree* last = p;
  while (last->next) last = last->next;
  Program* v = ctx->program;
  const int endLabel = newLabel(v);
  // LIMIT and OFFSET hang on the last row's SELECT, so the counters are set up from there once and
  // then lent to each row.
  computeLimitRegisters(ctx, last, endLabel);
  for (; p; p = p->next) {
    SelectTree* prior = p->prior;
    // Without its prior link the row is coded as a simple SELECT, not as a compound again. The
    // link is put back before rc is tested, so the chain is whole on errors too.
    p->prior = nullptr;
    // Before each row but the first, the code jumps to the end once the LIMIT counter has reached
    // 0.
    if (prior && last->limitRegister) emitOp(v, op::IfNot, last->limitRegister, endLabel);
    p->limitRegister = last->limitRegister;
    p->offsetRegister = last->offsetRegister;
    const int rc = selectCode(ctx, p, dest);
    p->prior = prior;
    if (rc) return rc;
    // Each arm gets the total, so a list of three rows reports 3 whichever arm is asked, the head
    // included.
    p->estRows = rows;
  }
  placeLabel(v, endLabel);
  return 0;
}

// The collation of result column i of the compound: that of the leftmost
// arm whose column has one, else BINARY.
CollationDef* compoundCollation(CompileContext* ctx, SelectTree* p, int i) {
  CollationDef* coll = nullptr;
  if (p->prior) coll = compoundCollation(ctx, p->prior, i);
  if (!coll && i >= 0 && i < p->resultList->count) coll = exprCollation(ctx, p->resultList->items[i].expr);
  return coll;
}

// Fills in the OpenEphemeral instructions that were emitted with 0 columns and no key. It walks
// all arms from p leftwards, so it is called once, for the rightmost arm, after the arms are
// coded.
void attachCompoundKeys(CompileContext* ctx, SelectTree* p) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  const int columns = p->resultList->count;
  KeyDescription* key = newKeyDescription(c, columns, 1);
  if (!key) return;
  key->encoding = c->encoding;
  for (int i = 0; i < columns; i++) {
    CollationDef* coll = compoundCollation(ctx, p, i);
    key->collations[i] = coll ? coll : findCollation(c, c->encoding, nullptr, false);
  }
  for (SelectTree* arm = p; arm; arm = arm->prior) {
    for (int i = 0; i < 2; i++) {
      const int address = arm->openEphemeralAddr[i];
      // Slot 1 is used only together with slot 0, so an empty slot 0 ends the search for this arm.
      if (address < 0) break;
      setP2(v, address, columns);
      // Each instruction gets its own reference; the one held here is dropped after the loop.
      setP4(v, address, retainKeyDescription(key), P4Key);
      // Marked as done, so a second walk cannot patch the same instruction again.
      arm->openEphemeralAddr[i] = -1;
    }
  }
  releaseKeyDescription(key);
}

// Outputs the rows of the ephemeral index on cursor into dest (the column
// names first, for the caller).
void outputIndex(CompileContext* ctx, SelectTree* p, int cursor, SelectDest* dest,
                 int intersectWith) {
  Program* v = ctx->program;
  if (dest->destKind == DEST_OUTPUT) {
    // A compound takes its column names from its leftmost arm.
    SelectTree* first = p;
    while (first->prior) first = first->prior;
    generateColumnNames(ctx, nullptr, first->resultList);
  }
  const int breakLabel = newLabel(v);
  const int continueLabel = newLabel(v);
  // LIMIT and OFFSET are counted here because they apply to the combined rows, not to the rows of
  // one arm.
  computeLimitRegisters(ctx, p, breakLabel);
  // An empty index jumps to breakLabel, which lies before the Close instructions, so the cursors
  // are closed on that path as well.
  emitOp(v, op::Rewind, cursor, breakLabel);
  const int start = currentAddress(v);
  // For INTERSECT the whole row serves as a key to look up in the second index, and a row not
  // found there is skipped. A negative intersectWith means there is no second index.
  if (intersectWith >= 0) {
    const int key = allocTemp(ctx);
    emitOp(v, op::RowKey, cursor, key);
    emitOp4Int(v, op::NotFound, intersectWith, continueLabel, key, 0);
    releaseTemp(ctx, key);
  }
  codeInnerLoop(ctx, p, p->resultList, cursor, nullptr, nullptr, dest, continueLabel, breakLabel);
  placeLabel(v, continueLabel);
  emitOp(v, op::Next, cursor, start);
  placeLabel(v, breakLabel);
  if (intersectWith >= 0) emitOp(v, op::Close, intersectWith);
  emitOp(v, op::Close, cursor);
}

// Outputs the current row of the co-routine whose destination is in: the
// duplicate test against the previous row (previous != 0), the OFFSET
// test, the destination's action, the LIMIT test. Returns its address.
int codeOutputSubroutine(CompileContext* ctx, SelectTree* p, SelectDest* in, SelectDest* dest,
                         int returnRegister, int previous, KeyDescription* dupKey,
                         int breakLabel) {
  Program* v = ctx->program;
  const int address = currentAddress(v);
  const int continueLabel = newLabel(v);
  // previous is a flag register and the registers after it hold the last row let through. While
  // the flag is 0, IfNot skips the comparison and goes straight to the copy.
  if (previous) {
    const int first = emitOp(v, op::IfNot, previous);
    const int compare = emitOp(v, op::Compare, in->firstResultReg, previous + 1,
                               in->resultRegCount);
    if (dupKey) setP4(v, compare, retainKeyDescription(dupKey), P4Key);
    // compare + 1 is this Jump and compare + 2 the Copy after it. A smaller or greater row goes on
    // to the copy, while an equal one goes to continueLabel and is dropped.
    emitOp(v, op::Jump, compare + 2, continueLabel, compare + 2);
    jumpHere(v, first);
    // Copy takes the number of registers beyond the first, so a row of three columns passes 2.
    emitOp(v, op::Copy, in->firstResultReg, previous + 1, in->resultRegCount - 1);
    emitOp(v, op::Integer, 1, previous);
  }
  // This comes after the duplicate test, so dropped duplicates do not use up the OFFSET. Rows
  // skipped here also miss the LIMIT countdown below.
  codeOffset(ctx, p->offsetRegister, continueLabel);
  switch (dest->destKind) {
    case DEST_TABLE:
    case DEST_EPHEM_TABLE: {
      const int record = allocTemp(ctx);
      const int rowid = allocTemp(ctx);
      emitOp(v, op::MakeRecord, in->firstResultReg, in->resultRegCount, record);
      emitOp(v, op::NewRowid, dest->destParam, rowid);
      emitOp(v, op::Insert, dest->destParam, record, rowid);
      setP5(v, -1, 0x08);
      releaseTemp(ctx, rowid);
      releaseTemp(ctx, record);
      break;
    }
    case DEST_SET: {
      // A set holds one column. The affinity is combined with that of the result expression and
      // written back to dest, so the subroutine for the other side starts from the adjusted value.
      dest->destAffinity = compareAffinity(p->resultList->items[0].expr, dest->destAffinity);
      const int record = allocTemp(ctx);
      const char affinity[2] = {dest->destAffinity, 0};
      const int make = emitOp(v, op::MakeRecord, in->firstResultReg, 1, record);
      setP4(v, make, affinity, 1);
      cacheRemove(ctx, in->firstResultReg, 1);
      emitOp(v, op::IdxInsert, dest->destParam, record);
      releaseTemp(ctx, record);
      break;
    }
    case DEST_MEM:
      codeMove(ctx, in->firstResultReg, dest->destParam, 1);
      break;
    case DEST_COROUTINE:
      // Both output subroutines share dest: the first one picks the registers and the second finds
      // them set, so the reader sees rows from either side in the same place. codeCompound passes
      // the choice back to its caller.
      if (dest->firstResultReg == 0) {
        // The reader of the co-routine uses these after every Yield: they
        // are never temporaries.
        dest->firstResultReg = newRegisters(ctx, in->resultRegCount);
        dest->resultRegCount = in->resultRegCount;
      }
      codeMove(ctx, in->firstResultReg, dest->firstResultReg, dest->resultRegCount);
      emitOp(v, op::Yield, dest->destParam);
      break;
    default:
      emitOp(v, op::ResultRow, in->firstResultReg, in->resultRegCount);
      cacheRemove(ctx, in->firstResultReg, in->resultRegCount);
      break;
  }
  // When the counter runs out, control leaves the subroutine for breakLabel instead of returning
  // to the merge loop.
  if (p->limitRegister) emitOp(v, op::DecrJumpZero, p->limitRegister, breakLabel);
  // Skipped rows arrive here too, so they also return to the merge and its next step can run.
  placeLabel(v, continueLabel);
  emitOp(v, op::Return, returnRegister);
  return address;
}

// A compound with ORDER BY: both sides run as co-routines delivering rows
// in the ORDER BY order, and their rows are merged.
int codeMergeCompound(CompileContext* ctx, SelectTree* p, SelectDest* dest) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  const int endLabel = newLabel(v);
  const int compareLabel = newLabel(v);
  const int op = p->op;
  SelectTree* prior = p->prior;
  ExprNodeList* orderBy = p->orderBy;
  const int columns = p->resultList->count;

  // Except for UNION ALL every column takes part in the order, so that
  // equal rows meet.
  if (op != TOKEN_ALL) {
    // Missing columns are added as integer terms at the end, where they only break ties. With
    // three columns and ORDER BY 2, the terms become 2, 1, 3.
    for (int i = 1; i <= columns && !c->mallocFailed; i++) {
      bool covered = false;
      for (int j = 0; j < orderBy->count; j++) {
        if (orderBy->items[j].orderByColumn == i) covered = true;
      }
      if (covered) continue;
      ExprNode* number = newNode(c, NODE_INTEGER, nullptr, false);
      if (!number) return 1;
      number->flags |= NF_INT_VALUE;
      number->intValue = i;
      orderBy = listAppend(ctx, orderBy, number);
      p->orderBy = orderBy;
      if (!orderBy) return 1;
      orderBy->items[orderBy->count - 1].orderByColumn = uint16_t(i);
    }
  }
  const int terms = orderBy->count;
  // Every term names a result column by now; one that does not was left
  // unresolved by an error that was suppressed, and nothing can be merged.
  for (int i = 0; i < terms; i++) {
    const int column = orderBy->items[i].orderByColumn;
    if (column < 1 || column > columns) return 1;
  }

  // The merge compares the two rows' columns in ORDER BY order, each term
  // by its own collation or the compound column's.
  auto* permutation = static_cast<int32_t*>(dbAlloc(c, int64_t(terms) * int64_t(sizeof(int32_t))));
  KeyDescription* mergeKey = newKeyDescription(c, terms, 1);
  if (!permutation || !mergeKey) {
    dbFree(c, permutation);
    releaseKeyDescription(mergeKey);
    return 1;
  }
  mergeKey->encoding = c->encoding;
  for (int i = 0; i < terms; i++) {
    ExprListItem& item = orderBy->items[i];
    // orderByColumn counts from 1 and the permutation from 0, so ORDER BY 2, 1, 3 gives {1, 0, 2}.
    permutation[i] = item.orderByColumn - 1;
    CollationDef* coll;
    if (item.expr && (item.expr->flags & NF_HAS_COLLATE)) {
      coll = exprCollation(ctx, item.expr);
    } else {
      coll = compoundCollation(ctx, p, item.orderByColumn - 1);
      if (!coll) coll = findCollation(c, c->encoding, nullptr, false);
      // The chosen collation is written into the term as a COLLATE, so both arms sort by the one
      // the merge compares with. If an arm sorted by its own column's collation, its rows could
      // reach the merge out of order.
      if (coll && coll->name) {
        const TokenSpan name{coll->name, uint32_t(std::strlen(coll->name))};
        item.expr = makeCollate(ctx, item.expr, &name);
      }
    }
    mergeKey->collations[i] = coll;
    mergeKey->sortOrder[i] = item.sortOrder;
  }
  // Copied only now, after columns and collations were added, so both sides sort by the same full
  // list. Each arm needs a list of its own.
  prior->orderBy = copyList(c, orderBy, false);

  int previous = 0;
  KeyDescription* dupKey = nullptr;
  if (op != TOKEN_ALL) {
    // One flag register plus one register per column, in the layout codeOutputSubroutine expects.
    // The flag starts at 0 because no row has been output yet.
    previous = newRegisters(ctx, columns + 1);
    emitOp(v, op::Integer, 0, previous);
    // This key covers the columns in result order, unlike mergeKey, which follows the ORDER BY
    // terms.
    dupKey = newKeyDescription(c, columns, 1);
    if (dupKey) {
      dupKey->encoding = c->encoding;
      for (int i = 0; i < columns; i++) {
        CollationDef* coll = compoundCollation(ctx, p, i);
        dupKey->collations[i] = coll ? coll : findCollation(c, c->encoding, nullptr, false);
      }
    }
  }

  // With the links cut, each side is coded as a query of its own. Both are restored at the end of
  // this function.
  p->prior = nullptr;
  prior->next = nullptr;
  resolveOrderGroupBy(ctx, p, p->orderBy, "ORDER");
  // A left side that is itself a compound now has an ORDER BY, so codeCompound sends it back
  // through this function, which resolves its terms there.
  if (!prior->prior) resolveOrderGroupBy(ctx, prior, prior->orderBy, "ORDER");

  computeLimitRegisters(ctx, p, endLabel);
  int limitA = 0;
  int limitB = 0;
  // Under UNION ALL no row is dropped, so neither side has to deliver more than LIMIT plus OFFSET
  // rows: 15 for LIMIT 10 OFFSET 5. The register after the OFFSET one is read as that sum. The
  // other operators discard rows, so a cap there could end a side too early.
  if (p->limitRegister && op == TOKEN_ALL) {
    limitA = newRegister(ctx);
    limitB = newRegister(ctx);
    emitOp(v, op::Copy, p->offsetRegister ? p->offsetRegister + 1 : p->limitRegister, limitA);
    emitOp(v, op::Copy, limitA, limitB);
  }
  // The counters are in registers by now. Without the expressions, coding the right arm does not
  // set up the limit a second time.
  freeExpr(c, p->limit);
  p->limit = nullptr;
  freeExpr(c, p->offset);
  p->offset = nullptr;

  const int addressA = newRegister(ctx);
  const int addressB = newRegister(ctx);
  const int outA = newRegister(ctx);
  const int outB = newRegister(ctx);
  SelectDest destA;
  SelectDest destB;
  initSelectDest(&destA, DEST_COROUTINE, addressA);
  initSelectDest(&destB, DEST_COROUTINE, addressB);

  // Co-routine A: the arms to the left.
  int start = currentAddress(v) + 1;
  // The body starts right after this instruction. The jump past it is patched by jumpHere once the
  // body is complete.
  int skip = emitOp(v, op::InitCoroutine, addressA, 0, start);
  prior->limitRegister = limitA;
  const int leftId = ctx->nextSelectId;
  selectCode(ctx, prior, &destA);
  emitOp(v, op::EndCoroutine, addressA);
  jumpHere(v, skip);

  // Co-routine B: the rightmost arm.
  start = currentAddress(v) + 1;
  // This jump is patched only at the start of the merge, so it passes over co-routine B, the
  // output subroutines and all the branches below.
  skip = emitOp(v, op::InitCoroutine, addressB, 0, start);
  const int savedLimit = p->limitRegister;
  const int savedOffset = p->offsetRegister;
  // Arm B runs under its own cap and without OFFSET. The real counters are put back afterwards for
  // the output subroutines, which apply them to the merged rows.
  p->limitRegister = limitB;
  p->offsetRegister = 0;
  const int rightId = ctx->nextSelectId;
  selectCode(ctx, p, &destB);
  p->limitRegister = savedLimit;
  p->offsetRegister = savedOffset;
  emitOp(v, op::EndCoroutine, addressB);

  const int outputA = codeOutputSubroutine(ctx, p, &destA, dest, outA, previous, dupKey, endLabel);
  // Rows of B never appear in the result of EXCEPT or INTERSECT, so those operators need no
  // subroutine for it.
  int outputB = 0;
  if (op == TOKEN_ALL || op == TOKEN_UNION) {
    outputB = codeOutputSubroutine(ctx, p, &destB, dest, outB, previous, dupKey, endLabel);
  }
  releaseKeyDescription(dupKey);

  // A exhausted: the rest of B (UNION ALL, UNION), or the end.
  int eofA;
  int eofANoB;
  if (op == TOKEN_EXCEPT || op == TOKEN_INTERSECT) {
    eofA = eofANoB = endLabel;
  } else {
    // eofA first outputs the row of B already waiting, then loops over the rest. eofANoB enters
    // one step later, for when A was empty from the start and no row of B has been read yet.
    eofA = emitOp(v, op::Gosub, outB, outputB);
    eofANoB = emitOp(v, op::Yield, addressB, endLabel);
    emitOp(v, op::Goto, 0, eofA);
    p->estRows = addEstimates(p->estRows, prior->estRows);
  }
  // B exhausted: the rest of A (all but INTERSECT), or the end.
  int eofB;
  if (op == TOKEN_INTERSECT) {
    eofB = eofA;
    // An intersection cannot be larger than its smaller side.
    if (p->estRows > prior->estRows) p->estRows = prior->estRows;
  } else {
    // A still has a waiting row whenever B runs out, so the output comes before the next Yield.
    eofB = emitOp(v, op::Gosub, outA, outputA);
    emitOp(v, op::Yield, addressA, endLabel);
    emitOp(v, op::Goto, 0, eofB);
  }
  // A < B.
  int aLessB = emitOp(v, op::Gosub, outA, outputA);
  emitOp(v, op::Yield, addressA, eofA);
  emitOp(v, op::Goto, 0, compareLabel);
  // A = B.
  int aEqualB;
  if (op == TOKEN_ALL) {
    // For UNION ALL a tie outputs the row of A first. The row of B stays in place and comes out on
    // a later comparison.
    aEqualB = aLessB;
  } else if (op == TOKEN_INTERSECT) {
    aEqualB = aLessB;
    // INTERSECT outputs a row only on a tie, so A = B keeps the Gosub and A < B enters just after
    // it. With the Gosub at address 40, aEqualB is 40 and aLessB is 41.
    aLessB++;
  } else {
    // On a tie UNION and EXCEPT drop the row of A and leave B waiting. UNION outputs the row later
    // from B, while for EXCEPT the same row of B goes on to cancel further equal rows of A.
    aEqualB = emitOp(v, op::Yield, addressA, eofA);
    emitOp(v, op::Goto, 0, compareLabel);
  }
  // A > B.
  const int aGreaterB = currentAddress(v);
  // For EXCEPT and INTERSECT a smaller row of B matches nothing, so B just moves on.
  if (op == TOKEN_ALL || op == TOKEN_UNION) emitOp(v, op::Gosub, outB, outputB);
  emitOp(v, op::Yield, addressB, eofB);
  emitOp(v, op::Goto, 0, compareLabel);

  // Start: the first row of each side, then the merge loop.
  jumpHere(v, skip);
  emitOp(v, op::Yield, addressA, eofANoB);
  emitOp(v, op::Yield, addressB, eofB);
  placeLabel(v, compareLabel);
  // Tells the Compare that follows which column each term stands for. The array and mergeKey pass
  // to the program here, which is why neither is released in this function.
  setP4(v, emitOp(v, op::Permutation, 0, 0, 0), permutation, P4IntArray);
  const int compare = emitOp(v, op::Compare, destA.firstResultReg, destB.firstResultReg, terms);
  setP4(v, compare, mergeKey, P4Key);
  setP5(v, compare, 0x01);
  emitOp(v, op::Jump, aLessB, aEqualB, aGreaterB);
  placeLabel(v, endLabel);

  if (dest->destKind == DEST_OUTPUT) {
    SelectTree* first = prior;
    while (first->prior) first = first->prior;
    generateColumnNames(ctx, nullptr, first->resultList);
  }
  // Later steps walk the chain in both directions, so both links are restored.
  p->prior = prior;
  prior->next = p;
  // The rows are merged as they arrive, so the operator itself uses no temporary index.
  explainCompound(ctx, op, leftId, rightId, false);
  return ctx->errorCount > 0;
}

// The key of a recursive query's ordered queue: the ORDER BY terms (each
// by its own collation or its column's), then the sequence number and the
// row.
KeyDescription* queueKey(CompileContext* ctx, SelectTree* p, ExprNodeList* orderBy) {
  Connection* c = ctx->connection;
  KeyDescription* key = newKeyDescription(c, orderBy->count, 2);
  if (!key) return nullptr;
  key->encoding = c->encoding;
  for (int i = 0; i < orderBy->count; i++) {
    const ExprListItem& item = orderBy->items[i];
    CollationDef* coll = nullptr;
    if (item.expr && (item.expr->flags & NF_HAS_COLLATE)) {
      coll = exprCollation(ctx, item.expr);
    } else if (item.orderByColumn > 0) {
      coll = compoundCollation(ctx, p, item.orderByColumn - 1);
    }
    key->collations[i] = coll ? coll : findCollation(c, c->encoding, nullptr, false);
    key->sortOrder[i] = item.sortOrder;
  }
  return key;
}

}  // namespace

// The left arm fills a queue. A loop then takes one row out, outputs it, and runs the recursive
// arm with that row as the contents of the recursive table, adding the results to the queue until
// it is empty or LIMIT ends the loop.
int codeRecursiveQuery(CompileContext* ctx, SelectTree* p, SelectDest* dest) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  if (authorizeAction(ctx, KORVEX_RECURSIVE, nullptr, nullptr, nullptr) != KORVEX_OK) return 1;
  if (p->selFlags & SEL_AGGREGATE) {
    compileError(ctx, "recursive aggregate queries not supported");
    return 1;
  }
  const int breakLabel = newLabel(v);
  computeLimitRegisters(ctx, p, breakLabel);
  ExprNode* limit = p->limit;
  ExprNode* offset = p->offset;
  const int limitRegister = p->limitRegister;
  const int offsetRegister = p->offsetRegister;
  // LIMIT, OFFSET and ORDER BY govern the rows taken from the queue, not the rows of either arm.
  // They are lifted off p while the arms are coded and put back at the end.
  p->limit = p->offset = nullptr;
  p->limitRegister = p->offsetRegister = 0;
  ExprNodeList* orderBy = p->orderBy;
  p->orderBy = nullptr;
  int current = -1;
  for (int i = 0; i < p->from->count; i++) {
    if (p->from->items[i].isRecursive) current = p->from->items[i].cursor;
  }
  const int columns = p->resultList->count;
  // The distinct index must be the queue's cursor + 1.
  const int queue = newCursor(ctx);
  uint8_t kind;
  if (p->op == TOKEN_UNION) {
    kind = orderBy ? DEST_DIST_QUEUE : DEST_DIST_FIFO;
    // The number is not stored because it is sure to be queue + 1, provided no other cursor is
    // allocated in between.
    newCursor(ctx);
  } else {
    kind = orderBy ? DEST_QUEUE : DEST_FIFO;
  }
  SelectDest queueDest;
  initSelectDest(&queueDest, kind, queue);
  const int currentRow = newRegister(ctx);
  // The recursive table has no storage of its own: its cursor reads the single record held in
  // currentRow.
  emitOp(v, op::OpenPseudo, current, currentRow, columns);
  if (orderBy) {
    // One column per term, then the sequence number and the whole row. With two terms that makes
    // four columns, and the row is column 3, which is the orderBy->count + 1 read in the loop.
    const int open = emitOp(v, op::OpenEphemeral, queue, orderBy->count + 2);
    if (KeyDescription* key = queueKey(ctx, p, orderBy)) setP4(v, open, key, P4Key);
    queueDest.queueOrderBy = orderBy;
  } else {
    emitOp(v, op::OpenEphemeral, queue, columns);
  }
  if (p->op == TOKEN_UNION) {
    // Opened with 0 columns and no key; codeCompound completes it through attachCompoundKeys,
    // prompted by the flag set next.
    p->openEphemeralAddr[0] = emitOp(v, op::OpenEphemeral, queue + 1, 0);
    p->selFlags |= SEL_USES_EPHEMERAL;
  }
  SelectTree* setup = p->prior;
  setup->next = nullptr;
  int rc = selectCode(ctx, setup, &queueDest);
  setup->next = p;
  if (!rc) {
    // Also the top of the loop: each pass starts again at the first row of the queue, and an empty
    // queue ends the query.
    const int top = emitOp(v, op::Rewind, queue, breakLabel);
    emitOp(v, op::NullRow, current);
    if (orderBy) {
      emitOp(v, op::Column, queue, orderBy->count + 1, currentRow);
    } else {
      emitOp(v, op::RowData, queue, currentRow);
    }
    // The row is already in currentRow. It has to leave the queue before the recursive arm runs,
    // or the next Rewind could find it again.
    emitOp(v, op::Delete, queue);
    const int continueLabel = newLabel(v);
    // A row skipped by OFFSET is not output but still goes through the recursive step, since its
    // descendants may belong to the result.
    codeOffset(ctx, offsetRegister, continueLabel);
    codeInnerLoop(ctx, p, p->resultList, current, nullptr, nullptr, dest, continueLabel,
                  breakLabel);
    // Leaves the whole loop, so LIMIT also ends a recursion that would otherwise go on forever.
    if (limitRegister) emitOp(v, op::DecrJumpZero, limitRegister, breakLabel);
    placeLabel(v, continueLabel);
    // continueLabel is reached along more than one path, so register contents remembered from the
    // output code cannot be relied on here.
    cacheClear(ctx);
    // Without the cut, coding p would take in the left arm again.
    p->prior = nullptr;
    rc = selectCode(ctx, p, &queueDest);
    p->prior = setup;
    emitOp(v, op::Goto, 0, top);
    placeLabel(v, breakLabel);
    cacheClear(ctx);
    if (dest->destKind == DEST_OUTPUT) {
      SelectTree* first = p;
      while (first->prior) first = first->prior;
      generateColumnNames(ctx, nullptr, first->resultList);
    }
  }
  // Frees a list that coding the arm may have left on p before the original is put back.
  freeList(c, p->orderBy);
  p->orderBy = orderBy;
  p->limit = limit;
  p->offset = offset;
  p->limitRegister = limitRegister;
  p->offsetRegister = offsetRegister;
  return rc || ctx->errorCount > 0;
}

int codeCompound(CompileContext* ctx, SelectTree* p, SelectDest* outerDest) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  SelectTree* prior = p->prior;
  // The arms work with a copy, so the change of destKind below does not reach the caller. Only the
  // result registers are copied back at the end.
  SelectDest dest = *outerDest;
  int rc = 0;
  int leftId = 0;
  int rightId = 0;
  do {
    // ORDER BY and LIMIT belong to the compound as a whole and sit on its rightmost arm. Finding
    // one on an arm further left means it was written too early.
    if (prior->orderBy) {
      compileError(ctx, "ORDER BY clause should come after %s not before",
                   compoundOperatorName(p->op));
      rc = 1;
      break;
    }
    if (prior->limit) {
      compileError(ctx, "LIMIT clause should come after %s not before",
                   compoundOperatorName(p->op));
      rc = 1;
      break;
    }
    // The table is opened once here and then treated as an existing one, so the second arm adds to
    // the rows of the first instead of opening it again.
    if (dest.destKind == DEST_EPHEM_TABLE) {
      emitOp(v, op::OpenEphemeral, dest.destParam, p->resultList->count);
      setP5(v, -1, 0x08);
      dest.destKind = DEST_TABLE;
    }
    // A VALUES list is coded in a loop with its own width check, so the number of rows does not
    // deepen the recursion.
    if (p->selFlags & SEL_ALL_VALUES) {
      rc = codeValuesRows(ctx, p, &dest);
      break;
    }
    if (p->resultList->count != prior->resultList->count) {
      wrongTermCount(ctx, p);
      rc = 1;
      break;
    }
    if (p->selFlags & SEL_RECURSIVE) {
      rc = codeRecursiveQuery(ctx, p, &dest);
      // Only the rightmost arm, the one without a next, attaches the keys, because the walk covers
      // all arms to its left.
      if (p->selFlags & SEL_USES_EPHEMERAL && !p->next) attachCompoundKeys(ctx, p);
      break;
    }
    if (p->orderBy) {
      rc = codeMergeCompound(ctx, p, &dest);
      break;
    }
    if (p->op == TOKEN_ALL) {
      // The left arms take the LIMIT and OFFSET counters; the right arm
      // goes on with what is left of them.
      prior->limitRegister = p->limitRegister;
      prior->offsetRegister = p->offsetRegister;
      prior->limit = p->limit;
      prior->offset = p->offset;
      leftId = ctx->nextSelectId;
      rc = selectCode(ctx, prior, &dest);
      // The expressions now belong to the left arm. They are cleared even when its coding failed,
      // so two arms do not own the same ones.
      p->limit = nullptr;
      p->offset = nullptr;
      if (rc) break;
      p->prior = nullptr;
      // The right arm counts on in the same registers. With LIMIT 10 and 7 rows from the left, it
      // may deliver 3 more.
      p->limitRegister = prior->limitRegister;
      p->offsetRegister = prior->offsetRegister;
      int skip = 0;
      // If the left side has used up the LIMIT, the right arm is jumped over entirely.
      if (p->limitRegister) skip = emitOp(v, op::IfNot, p->limitRegister);
      rightId = ctx->nextSelectId;
      rc = selectCode(ctx, p, &dest);
      p->prior = prior;
      p->estRows = addEstimates(p->estRows, prior->estRows);
      int n = 0;
      // A constant LIMIT caps the estimate: arms of 50 and 20 rows under LIMIT 10 give 10, not 70.
      if (prior->limit && isIntegerConstant(prior->limit, &n) && n > 0 && p->estRows > n) {
        p->estRows = n;
      }
      if (skip) jumpHere(v, skip);
    } else if (p->op == TOKEN_UNION || p->op == TOKEN_EXCEPT) {
      int unionCursor;
      // In "A UNION B UNION C" the outer level opens the index and codes "A UNION B" with
      // DEST_UNION, so A, B and C all go into that one index. Only the level that opened it
      // outputs the rows.
      if (dest.destKind == DEST_UNION) {
        // The index of a UNION further right serves.
        unionCursor = dest.destParam;
      } else {
        unionCursor = newCursor(ctx);
        p->openEphemeralAddr[0] = emitOp(v, op::OpenEphemeral, unionCursor, 0);
        // The flag goes on the rightmost arm because that is where the test for attaching the keys
        // is made.
        rightmostArm(p)->selFlags |= SEL_USES_EPHEMERAL;
      }
      SelectDest unionDest;
      initSelectDest(&unionDest, DEST_UNION, unionCursor);
      leftId = ctx->nextSelectId;
      rc = selectCode(ctx, prior, &unionDest);
      if (rc) break;
      p->prior = nullptr;
      // The limit applies to the combined rows, so it is kept from the right arm and put back for
      // outputIndex.
      ExprNode* limit = p->limit;
      ExprNode* offset = p->offset;
      p->limit = nullptr;
      p->offset = nullptr;
      // The left rows are in the index by now. For EXCEPT the right arm takes its rows out of it
      // instead of adding them.
      unionDest.destKind = p->op == TOKEN_EXCEPT ? DEST_EXCEPT : DEST_UNION;
      rightId = ctx->nextSelectId;
      rc = selectCode(ctx, p, &unionDest);
      freeList(c, p->orderBy);
      p->orderBy = nullptr;
      p->prior = prior;
      if (p->op == TOKEN_UNION) p->estRows = addEstimates(p->estRows, prior->estRows);
      // Coding the arm may have put a limit of its own on p, which is freed before the saved one
      // returns.
      freeExpr(c, p->limit);
      p->limit = limit;
      p->offset = offset;
      p->limitRegister = 0;
      p->offsetRegister = 0;
      if (rc) break;
      if (dest.destKind != DEST_UNION) outputIndex(ctx, p, unionCursor, &dest, -1);
    } else {
      // INTERSECT: the left rows in one index, the right in another; the
      // left ones found in the right are the result.
      const int left = newCursor(ctx);
      p->openEphemeralAddr[0] = emitOp(v, op::OpenEphemeral, left, 0);
      rightmostArm(p)->selFlags |= SEL_USES_EPHEMERAL;
      SelectDest intersectDest;
      initSelectDest(&intersectDest, DEST_UNION, left);
      leftId = ctx->nextSelectId;
      rc = selectCode(ctx, prior, &intersectDest);
      if (rc) break;
      const int right = newCursor(ctx);
      p->openEphemeralAddr[1] = emitOp(v, op::OpenEphemeral, right, 0);
      p->prior = nullptr;
      ExprNode* limit = p->limit;
      ExprNode* offset = p->offset;
      p->limit = nullptr;
      p->offset = nullptr;
      // The same destination now points to the second index, so the right rows are kept apart from
      // the left ones.
      intersectDest.destParam = right;
      rightId = ctx->nextSelectId;
      rc = selectCode(ctx, p, &intersectDest);
      p->prior = prior;
      if (p->estRows > prior->estRows) p->estRows = prior->estRows;
      freeExpr(c, p->limit);
      p->limit = limit;
      p->offset = offset;
      if (rc) break;
      outputIndex(ctx, p, left, &dest, right);
    }
    explainCompound(ctx, p->op, leftId, rightId, p->op != TOKEN_ALL);
    // Runs after all arms are coded, when the addresses of all their OpenEphemeral instructions
    // are known.
    if (p->selFlags & SEL_USES_EPHEMERAL && !p->next) attachCompoundKeys(ctx, p);
  } while (false);
  // A co-routine destination may have received its registers while the arms were coded, and the
  // caller needs them to read the rows.
  outerDest->firstResultReg = dest.firstResultReg;
  outerDest->resultRegCount = dest.resultRegCount;
  return rc || ctx->errorCount > 0;
}

}  // namespace korvex
