// Aggregate queries: finding the aggregate calls and the columns they
// read, resetting, updating and finalising the accumulators, and the row
// loops with and without GROUP BY.
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "base/ctype.h"
#include "base/format.h"
#include "compiler/resolve.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/select_internal.h"
#include "compiler/tree_walker.h"
#include "compiler/where.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "vm/key.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Emits the program for an aggregate SELECT. codeAggregateQuery first walks the expressions, where
// analyzeNode lists the columns and aggregate calls in AggregateInfo, gives each a register and
// points the nodes at their entries. The rows then come from codeGroupBy, from codeSimpleCount or
// from one WHERE loop. Registers firstReg to lastReg are the accumulators: in the loops they are
// reset, updated for each row and finalised, in that order, before HAVING and codeInnerLoop may
// read them. directMode and useSortingIdx affect whether a column is read from its table, the
// sorter or its copy.
struct Analysis {
  CompileContext* ctx;
  FromList* from;
  AggregateInfo* info;
  bool inArguments;  // inside the arguments of an aggregate
};

// Appends a zeroed entry and returns its index, or -1 when memory runs out. No capacity is stored:
// the array is resized when the count is 0 or a power of two, to 4, 2, 4, 8 and 16 entries at
// counts 0, 1, 2, 4 and 8. A resize may move the array, so references into it do not outlast a
// call.
template <typename T>
int addEntry(Connection* c, T** array, int32_t* count) {
  const int n = *count;
  if ((n & (n - 1)) == 0) {
    const int64_t want = n == 0 ? 4 : int64_t(n) * 2;
    void* grown = dbReallocOrKeep(c, *array, want * int64_t(sizeof(T)));
    if (!grown) return -1;
    *array = static_cast<T*>(grown);
  }
  std::memset(static_cast<void*>(*array + n), 0, sizeof(T));
  ++*count;
  return n;
}

bool fromHasCursor(const FromList* from, int cursor) {
  if (!from) return false;
  for (int i = 0; i < from->count; i++) {
    if (from->items[i].cursor == cursor) return true;
  }
  return false;
}

// Rewrites the node in place to point at its entry in info. Equal columns and equal calls share
// one entry, so sum(x) in both the result list and HAVING is computed once. Running out of memory
// ends the walk.
int analyzeNode(TreeWalker* w, ExprNode* e) {
  auto* a = static_cast<Analysis*>(w->u.p);
  AggregateInfo* info = a->info;
  Connection* c = a->ctx->connection;
  switch (e->kind) {
    case NODE_COLUMN_REF:
    case NODE_AGG_COLUMN_REF: {
      if (!isFullNode(e) || !fromHasCursor(a->from, e->cursor)) return WALK_PRUNE;
      int k = 0;
      for (; k < info->columnCount; k++) {
        if (info->columns[k].cursor == e->cursor && info->columns[k].column == e->column) break;
      }
      if (k >= info->columnCount) {
        k = addEntry(c, &info->columns, &info->columnCount);
        if (k < 0) return WALK_ABORT;
        AggColumn& column = info->columns[k];
        column.table = e->table;
        column.cursor = e->cursor;
        column.column = e->column;
        column.reg = newRegister(a->ctx);
        column.sorterColumn = -1;
        column.expr = e;
        if (ExprNodeList* groupBy = info->groupBy) {
          for (int j = 0; j < groupBy->count; j++) {
            const ExprNode* term = groupBy->items[j].expr;
            if (term && term->kind == NODE_COLUMN_REF && term->cursor == e->cursor &&
                term->column == e->column) {
              column.sorterColumn = j;
              break;
            }
          }
        }
        // With GROUP BY b, c the count starts at 2: a reference to c takes position 1 from its
        // term, while the first column that is no term takes 2 and the next 3.
        if (column.sorterColumn < 0) column.sorterColumn = info->sortingColumnCount++;
      }
      e->aggInfo = info;
      e->kind = NODE_AGG_COLUMN_REF;
      e->aggIndex = int16_t(k);
      return WALK_PRUNE;
    }
    case NODE_AGG_CALL: {
      // A call whose kind2 does not match the nesting depth gets no entry here; the walk just goes
      // on into its arguments. The same holds for a call inside another aggregate's arguments.
      if (a->inArguments || !isFullNode(e) || w->depth != e->kind2) return WALK_CONTINUE;
      int i = 0;
      for (; i < info->functionCount; i++) {
        if (compareExpr(info->functions[i].expr, e, -1) == 0) break;
      }
      if (i >= info->functionCount) {
        i = addEntry(c, &info->functions, &info->functionCount);
        if (i < 0) return WALK_ABORT;
        AggFunction& f = info->functions[i];
        const ExprNodeList* args = exprList(e);
        f.expr = e;
        f.reg = newRegister(a->ctx);
        f.def = findFunction(c, e->token ? e->token : "", e->token ? int(std::strlen(e->token)) : 0,
                             args ? args->count : 0, c->encoding, false);
        f.distinctCursor = (e->flags & NF_DISTINCT) ? newCursor(a->ctx) : -1;
      }
      e->aggIndex = int16_t(i);
      e->aggInfo = info;
      // The arguments are left for the second pass in codeAggregateQuery, which puts columns used
      // only there behind the ones that need a copy.
      return WALK_PRUNE;
    }
    default:
      return WALK_CONTINUE;
  }
}

int analyzeSelect(TreeWalker*, SelectTree*) { return WALK_CONTINUE; }

void analyze(Analysis* a, ExprNode* e) {
  TreeWalker w{};
  w.exprCallback = analyzeNode;
  w.selectCallback = analyzeSelect;
  w.compileContext = a->ctx;
  w.u.p = a;
  walkExpr(&w, e);
}

void analyzeList(Analysis* a, ExprNodeList* list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) analyze(a, list->items[i].expr);
}

// Runs before a group's first row is added. The whole register range is set to NULL, and each
// DISTINCT index is opened again, so that values seen in an earlier group do not count.
void resetAccumulator(CompileContext* ctx, AggregateInfo* info) {
  Program* v = ctx->program;
  if (info->functionCount + info->columnCount == 0) return;
  emitOp(v, op::Null, 0, info->firstReg, info->lastReg);
  for (int i = 0; i < info->functionCount; i++) {
    AggFunction& f = info->functions[i];
    if (f.distinctCursor < 0) continue;
    ExprNodeList* args = exprList(f.expr);
    if (!args || args->count != 1) {
      compileError(ctx, "DISTINCT aggregates must have exactly one argument");
      f.distinctCursor = -1;
      continue;
    }
    const int address = emitOp(v, op::OpenEphemeral, f.distinctCursor, 0, 0);
    if (KeyDescription* key = keyFromList(ctx, args, 0, 0)) setP4(v, address, key, P4Key);
  }
}

// The result replaces the accumulator in the same register, so this may run only once per group,
// and before anything reads the value.
void finalizeAggregates(CompileContext* ctx, AggregateInfo* info) {
  Program* v = ctx->program;
  for (int i = 0; i < info->functionCount; i++) {
    AggFunction& f = info->functions[i];
    const ExprNodeList* args = exprList(f.expr);
    const int address = emitOp(v, op::AggFinal, f.reg, args ? args->count : 0);
    if (f.def) setP4(v, address, f.def, P4Function);
  }
}

// Feeds the current row to the aggregates and then copies the bare columns. While directMode is 1,
// column references read the row itself; afterwards they mean the copies, so it must be back at 0
// before the output is coded.
void updateAccumulator(CompileContext* ctx, AggregateInfo* info) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  int hit = 0;
  info->directMode = 1;
  for (int i = 0; i < info->functionCount; i++) {
    AggFunction& f = info->functions[i];
    ExprNodeList* args = exprList(f.expr);
    const int argc = args ? args->count : 0;
    const int first = argc ? allocTempRange(ctx, argc) : 0;
    if (argc) codeList(ctx, args, first, LIST_DUP);
    int next = 0;
    if (f.distinctCursor >= 0) {
      // Rows whose argument was seen before are skipped.
      next = newLabel(v);
      const int record = allocTemp(ctx);
      emitOp4Int(v, op::Found, f.distinctCursor, next, first, 1);
      emitOp(v, op::MakeRecord, first, 1, record);
      emitOp(v, op::IdxInsert, f.distinctCursor, record);
      releaseTemp(ctx, record);
    }
    if (f.def && (f.def->flags & FUNC_NEEDS_COLLATION)) {
      CollationDef* coll = nullptr;
      for (int j = 0; !coll && j < argc; j++) coll = exprCollation(ctx, args->items[j].expr);
      if (!coll) coll = findCollation(c, c->encoding, nullptr, false);
      // Bare columns must come from the row that set a min() or max(): the
      // register tells whether this row did.
      if (hit == 0 && info->accumulatorCount) hit = newRegister(ctx);
      const int address = emitOp(v, op::CollSeq, hit, 0, 0);
      if (coll) setP4(v, address, coll, P4Collation);
    }
    const int address = emitOp(v, op::AggStep, 0, first, f.reg);
    if (f.def) setP4(v, address, f.def, P4Function);
    setP5(v, address, uint8_t(argc));
    if (argc) {
      cacheRemove(ctx, first, argc);
      releaseTempRange(ctx, first, argc);
    }
    if (next) {
      placeLabel(v, next);
      // A skipped duplicate also arrives here, without having run the code since Found, so nothing
      // cached on that stretch is known to be loaded.
      cacheClear(ctx);
    }
  }
  int skip = 0;
  if (hit) skip = emitOp(v, op::If, hit);
  // Columns are copied fresh (a cached register may be reused before the
  // copy is read).
  cacheClear(ctx);
  // Columns used only inside arguments lie beyond accumulatorCount and get no copy. Without hit
  // each row overwrites the one before, so the group's final row supplies the values.
  for (int i = 0; i < info->accumulatorCount; i++) {
    codeInto(ctx, info->columns[i].expr, info->columns[i].reg);
  }
  info->directMode = 0;
  cacheClear(ctx);
  if (skip) jumpHere(v, skip);
}

// Codes a loop over rows ordered by the GROUP BY terms, comparing each row's terms with the
// previous ones. Output and reset are subroutines placed after the main code, since each is called
// from two places. The order comes from the WHERE loop if it can deliver it; otherwise the rows go
// through a sorter whose records hold the terms first and then the other columns.
void codeGroupBy(CompileContext* ctx, SelectTree* p, AggregateInfo* info, SortContext* sort,
                 DistinctContext* distinct, SelectDest* dest, bool orderByGroup,
                 bool groupByFromDistinct, int endLabel) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  ExprNodeList* groupBy = info->groupBy;
  const int terms = groupBy->count;
  info->sortingIdx = newCursor(ctx);
  KeyDescription* key = keyFromList(ctx, groupBy, 0, info->columnCount);
  const int sorterOpen = emitOp(v, op::SorterOpen, info->sortingIdx, info->sortingColumnCount, 0);
  if (key) setP4(v, sorterOpen, key, P4Key);

  const int useFlag = newRegister(ctx);
  const int abortFlag = newRegister(ctx);
  const int outputReturn = newRegister(ctx);
  const int outputLabel = newLabel(v);
  const int resetReturn = newRegister(ctx);
  const int resetLabel = newLabel(v);
  const int previous = newRegisters(ctx, terms);
  const int current = newRegisters(ctx, terms);
  emitOp(v, op::Integer, 0, abortFlag);
  emitOp(v, op::Integer, 0, useFlag);
  emitOp(v, op::Null, 0, previous, previous + terms - 1);
  // The first group may not take the new-group branch: if its terms are all NULL, they equal the
  // initial values of previous. Without this call its accumulators would not be set up.
  emitOp(v, op::Gosub, resetReturn, resetLabel);

  LoopPlan* plan = beginWhereLoop(ctx, p->from, p->where, groupBy, nullptr,
                                  uint16_t(WF_GROUP_BY | (orderByGroup ? WF_SORT_BY_GROUP : 0)), 0);
  if (!plan) return;
  bool groupBySort = false;
  int sortPseudo = 0;
  int sortOut = 0;
  if (plan->nOBSat != terms) {
    // The rows come in no useful order: sort them by the GROUP BY terms
    // first, then read the groups from the sorter.
    explainTempTree(ctx, groupByFromDistinct && !(p->selFlags & SEL_DISTINCT) ? "DISTINCT"
                                                                              : "GROUP BY");
    groupBySort = true;
    // Columns that are GROUP BY terms are in the record already. GROUP BY b with columns a, b and
    // c gives positions 1, 0 and 2, so columns becomes 3 and the record is b, a, c.
    int columns = terms;
    int next = terms;
    for (int i = 0; i < info->columnCount; i++) {
      if (info->columns[i].sorterColumn >= next) {
        columns++;
        next++;
      }
    }
    const int base = allocTempRange(ctx, columns);
    cacheClear(ctx);
    codeList(ctx, groupBy, base, 0);
    next = terms;
    for (int i = 0; i < info->columnCount; i++) {
      AggColumn& column = info->columns[i];
      if (column.sorterColumn < next) continue;
      const int r1 = base + next;
      const int r2 = codeColumn(ctx, column.table, column.column, column.cursor, r1, 0);
      if (r1 != r2) emitOp(v, op::SCopy, r2, r1);
      next++;
    }
    const int record = allocTemp(ctx);
    emitOp(v, op::MakeRecord, base, columns, record);
    emitOp(v, op::SorterInsert, info->sortingIdx, record);
    releaseTemp(ctx, record);
    releaseTempRange(ctx, base, columns);
    endWhereLoop(plan);
    plan = nullptr;
    info->sortingIdxPTab = sortPseudo = newCursor(ctx);
    sortOut = allocTemp(ctx);
    emitOp(v, op::OpenPseudo, sortPseudo, sortOut, columns);
    // From here on the sorter takes the place of the WHERE loop, which has ended. An empty sorter
    // goes straight to endLabel: no rows, no groups.
    emitOp(v, op::SorterSort, info->sortingIdx, endLabel);
    info->useSortingIdx = 1;
    cacheClear(ctx);
  }
  if (orderByGroup && optimizationEnabled(c, OPTIMIZE_GROUP_BY_ORDER) &&
      (groupBySort || (plan && plan->sorted))) {
    // The groups come out in the ORDER BY order already.
    sort->orderBy = nullptr;
    makeNoop(v, sort->openAddress);
  }

  const int top = currentAddress(v);
  cacheClear(ctx);
  if (groupBySort) emitOp(v, op::SorterData, info->sortingIdx, sortOut, sortPseudo);
  for (int j = 0; j < terms; j++) {
    if (groupBySort) {
      emitOp(v, op::Column, sortPseudo, j, current + j);
    } else {
      info->directMode = 1;
      codeInto(ctx, groupBy->items[j].expr, current + j);
    }
  }
  const int compare = emitOp(v, op::Compare, previous, current, terms);
  if (KeyDescription* k = key ? retainKeyDescription(key) : nullptr) setP4(v, compare, k, P4Key);
  const int jump = currentAddress(v);
  emitOp(v, op::Jump, jump + 1, 0, jump + 1);
  // A new group: remember its key, output the previous one, reset.
  codeMove(ctx, current, previous, terms);
  emitOp(v, op::Gosub, outputReturn, outputLabel);
  emitOp(v, op::IfPos, abortFlag, endLabel);
  emitOp(v, op::Gosub, resetReturn, resetLabel);
  jumpHere(v, jump);
  updateAccumulator(ctx, info);
  emitOp(v, op::Integer, 1, useFlag);
  if (groupBySort) {
    emitOp(v, op::SorterNext, info->sortingIdx, top);
  } else {
    endWhereLoop(plan);
    makeNoop(v, sorterOpen);
  }
  // The last group has no following row that would trigger its output.
  emitOp(v, op::Gosub, outputReturn, outputLabel);
  emitOp(v, op::Goto, 0, endLabel);

  // Output subroutine: nothing when no row was seen; a LIMIT reached sets
  // the abort flag.
  const int setAbort = currentAddress(v);
  emitOp(v, op::Integer, 1, abortFlag);
  emitOp(v, op::Return, outputReturn);
  placeLabel(v, outputLabel);
  const int output = currentAddress(v);
  // With output at 80, IfPos takes 80 and Return 81, and the real work starts at 82. output + 1 is
  // therefore a ready-made return for a group that HAVING rejects or OFFSET skips, and these two
  // instructions have to stay first.
  emitOp(v, op::IfPos, useFlag, output + 2);
  emitOp(v, op::Return, outputReturn);
  finalizeAggregates(ctx, info);
  codeJumpIfFalse(ctx, p->having, output + 1, CMP_JUMP_IF_NULL);
  codeInnerLoop(ctx, p, p->resultList, -1, sort, distinct, dest, output + 1, setAbort);
  emitOp(v, op::Return, outputReturn);

  placeLabel(v, resetLabel);
  resetAccumulator(ctx, info);
  emitOp(v, op::Return, resetReturn);
}

// SELECT count(*) FROM t: the row count of the narrowest b-tree that holds
// one entry per row.
bool codeSimpleCount(CompileContext* ctx, SelectTree* p, AggregateInfo* info) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  if (p->where || p->resultList->count != 1 || p->from->count != 1) return false;
  FromItem* item = &p->from->items[0];
  TableDef* t = item->tableDef;
  if (!t || item->subquery || tableIsVirtual(t) || tableIsView(t) || tableIsEphemeral(t)) {
    return false;
  }
  const ExprNode* e = p->resultList->items[0].expr;
  if (!e || e->kind != NODE_AGG_CALL || (e->flags & NF_DISTINCT) || info->functionCount != 1) {
    return false;
  }
  FunctionDef* def = info->functions[0].def;
  if (!def || !(def->flags & FUNC_COUNT)) return false;
  const int database = tableDatabase(c, t);
  if (database < 0) return false;
  noteDatabaseRead(ctx, database);
  // The search starts from the primary key index, or from the table itself when there is none, and
  // only a strictly narrower index replaces it. A partial index is passed over because it lacks
  // rows.
  IndexDef* best = tablePrimaryKey(t);
  int16_t bestWidth = tableRowWidth(t);
  for (IndexDef* x = firstIndexOf(t); x; x = nextIndexOf(x)) {
    IndexFacts f;
    readIndexFacts(x, &f);
    if (f.unordered || f.partialWhere || f.isPrimaryKey) continue;
    if (f.rowWidth < bestWidth) {
      best = x;
      bestWidth = f.rowWidth;
    }
  }
  const int cursor = newCursor(ctx);
  uint32_t root = tableRootPage(t);
  KeyDescription* key = nullptr;
  IndexFacts chosen{};
  if (best) {
    readIndexFacts(best, &chosen);
    root = chosen.root;
    key = indexKeyOf(ctx, best);
  }
  const int open = emitOp(v, op::OpenRead, cursor, int(root), database);
  if (key) setP4(v, open, key, P4Key);
  // The count goes into the accumulator register as a finished value, so this path needs neither
  // reset nor finalising.
  emitOp(v, op::Count, cursor, info->functions[0].reg);
  emitOp(v, op::Close, cursor);
  if (ctx->explainMode == 2) {
    const bool named = best && !chosen.isPrimaryKey;
    char* text = formatForConnection(c, "SCAN TABLE %s%s%s", tableName(t),
                                     named ? " USING COVERING INDEX " : "",
                                     named ? chosen.name : "");
    const int address = emitOp(v, op::Explain, ctx->selectId, 0, 0);
    if (text) setP4(v, address, text, P4Dynamic);
  }
  return true;
}

// A query whose only aggregate is min(x) or max(x) of a column reads the
// rows in x's order, so that an index can deliver the answer first.
ExprNodeList* minMaxOrder(CompileContext* ctx, SelectTree* p, AggregateInfo* info,
                          uint16_t* flags) {
  Connection* c = ctx->connection;
  *flags = 0;
  if (p->having || info->functionCount != 1) return nullptr;
  const ExprNode* call = info->functions[0].expr;
  const char* name = call ? exprText(call) : nullptr;
  if (!name) return nullptr;
  uint8_t order;
  if (compareNoCase(name, "min") == 0) {
    *flags = WF_ORDER_MIN;
    order = 0;
  } else if (compareNoCase(name, "max") == 0) {
    *flags = WF_ORDER_MAX;
    order = 1;
  } else {
    return nullptr;
  }
  ExprNodeList* args = exprList(call);
  // The analysis has already turned a plain column of this query into NODE_AGG_COLUMN_REF; an
  // argument such as a + b is refused.
  if (!args || args->count != 1 || !args->items[0].expr ||
      args->items[0].expr->kind != NODE_AGG_COLUMN_REF) {
    *flags = 0;
    return nullptr;
  }
  ExprNodeList* list = copyList(c, args, false);
  if (!list) {
    *flags = 0;
    return nullptr;
  }
  // Only the copy becomes a plain column reference again, for the WHERE loop to match and for
  // codeAggregateQuery to read from the row; the original node keeps its entry. The caller frees
  // the list.
  list->items[0].expr->kind = NODE_COLUMN_REF;
  list->items[0].sortOrder = order;
  return list;
}

}  // namespace

// Fills AggregateInfo in two passes, codes the query and frees the two arrays. Without GROUP BY an
// empty table still gives a row, subject to HAVING, and sort->orderBy is cleared so that
// selectCode codes no sort.
void codeAggregateQuery(CompileContext* ctx, SelectTree* p, SortContext* sort,
                        DistinctContext* distinct, SelectDest* dest, bool groupByFromDistinct) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  ExprNodeList* groupBy = p->groupBy;
  if (groupBy) {
    for (int i = 0; i < p->resultList->count; i++) p->resultList->items[i].aliasSlot = 0;
    for (int i = 0; i < groupBy->count; i++) groupBy->items[i].aliasSlot = 0;
    if (p->estRows > 100) p->estRows = 100;
  } else {
    p->estRows = 1;
  }
  const bool orderByGroup = compareExprList(groupBy, sort->orderBy, -1) == 0;
  const int endLabel = newLabel(v);

  AggregateInfo info{};
  Analysis a{ctx, p->from, &info, false};
  // Only analyzeNode may allocate registers from here until lastReg is set, one for each entry,
  // because resetAccumulator clears the whole range.
  info.firstReg = ctx->registerCount + 1;
  info.sortingColumnCount = groupBy ? groupBy->count : 0;
  info.groupBy = groupBy;
  analyzeList(&a, p->resultList);
  analyzeList(&a, sort->orderBy);
  analyze(&a, p->having);
  // For SELECT a, sum(b) the first pass finds a, so this is 1; the second pass adds b behind it. A
  // column used in both places stays in the first part and gets its copy.
  info.accumulatorCount = info.columnCount;
  a.inArguments = true;
  for (int i = 0; i < info.functionCount; i++) analyzeList(&a, exprList(info.functions[i].expr));
  info.lastReg = ctx->registerCount;

  if (!c->mallocFailed) {
    if (groupBy) {
      codeGroupBy(ctx, p, &info, sort, distinct, dest, orderByGroup, groupByFromDistinct,
                  endLabel);
    } else {
      // One output row.
      bool coded = codeSimpleCount(ctx, p, &info);
      if (!coded) {
        uint16_t flags = 0;
        ExprNodeList* order = minMaxOrder(ctx, p, &info, &flags);
        resetAccumulator(ctx, &info);
        LoopPlan* plan = beginWhereLoop(ctx, p->from, p->where, order, nullptr, flags, 0);
        if (plan) {
          updateAccumulator(ctx, &info);
          // Rows in min()/max() order: the first one holds the answer. For
          // min() that is the first value that is not NULL: a loop that
          // cannot seek past the NULLs (a skip-scan, a column of another
          // table in a join) delivers them first.
          if (order && plan->nOBSat > 0) {
            if (flags & WF_ORDER_MIN) {
              int toFree = 0;
              const int r = codeTemp(ctx, order->items[0].expr, &toFree);
              emitOp(v, op::NotNull, r, plan->breakLabel);
              releaseTemp(ctx, toFree);
            } else {
              // Descending order puts NULLs last, so the first row decides even if it is NULL:
              // then there is no other value.
              emitOp(v, op::Goto, 0, plan->breakLabel);
            }
          }
          endWhereLoop(plan);
          finalizeAggregates(ctx, &info);
          coded = true;
        }
        freeList(c, order);
      }
      if (coded) {
        sort->orderBy = nullptr;
        codeJumpIfFalse(ctx, p->having, endLabel, CMP_JUMP_IF_NULL);
        // A single row needs no sorter and no DISTINCT test. Whether OFFSET skips it or LIMIT
        // stops after it, the query is over, so both labels are the same.
        codeInnerLoop(ctx, p, p->resultList, -1, nullptr, nullptr, dest, endLabel, endLabel);
      }
    }
  }
  placeLabel(v, endLabel);
  dbFree(c, info.columns);
  dbFree(c, info.functions);
}

}  // namespace korvex
