// IN and sub-queries: choosing how the right side of IN is searched, the
// membership test with its NULL rules, and running scalar, EXISTS and IN
// sub-queries (once per run unless correlated).
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/statement_generators.h"
#include "compiler/tree_builders.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/key.h"
#include "vm/program.h"
#include "vm/value.h"

namespace korvex {

namespace {

// The affinity the membership test of e applies: the left side's combined
// with the sub-query's first column, or the left side's alone for a list.
char inAffinity(const ExprNode* e) {
  char aff = exprAffinity(exprLeft(e));
  if (const SelectTree* s = exprSelect(e)) {
    if (s->resultList && s->resultList->count > 0) {
      return compareAffinity(s->resultList->items[0].expr, aff);
    }
  }
  return aff ? aff : AFFINITY_BLOB;
}

// A query whose single column of a single real table could be searched in
// place.
bool isInTableCandidate(const SelectTree* p) {
  if (!p || p->prior) return false;
  if (p->selFlags & (SEL_DISTINCT | SEL_AGGREGATE)) return false;
  if (p->limit || p->where) return false;
  if (!p->from || p->from->count != 1) return false;
  const FromItem& item = p->from->items[0];
  if (item.subquery || !item.tableDef) return false;
  if (tableIsView(item.tableDef) || tableIsVirtual(item.tableDef)) return false;
  if (!p->resultList || p->resultList->count != 1) return false;
  const ExprNode* e = p->resultList->items[0].expr;
  return e && e->kind == NODE_COLUMN_REF;
}

// Whether every value of the list is constant (the left side does not
// count).
bool listIsConstant(const ExprNode* e) {
  const ExprNodeList* list = exprList(e);
  if (!list) return true;
  for (int i = 0; i < list->count; i++) {
    if (!isConstant(list->items[i].expr)) return false;
  }
  return true;
}

// Sets hasNull to NULL exactly when the set on cursor holds a NULL: its
// first entry (NULLs sort first) is read for its type only.
void setHasNullFlag(Program* v, int cursor, int hasNull) {
  emitOp(v, op::Integer, 0, hasNull);
  const int rewind = emitOp(v, op::Rewind, cursor);
  const int address = emitOp(v, op::Column, cursor, 0, hasNull);
  setP5(v, address, COLUMN_TYPE_ONLY);
  jumpHere(v, rewind);
}

// IN over a stored b-tree: sub is a plain query of one column of one real
// table. When the table's row ids (the column is the row id) or one of its
// indices (first column that column, first collation the comparison's,
// affinity compatible, unique on one column under IN_LOOP) can serve as
// the set, opens it on cursor once per run and returns IN_ROWID,
// IN_INDEX_ASC or IN_INDEX_DESC; 0 when none serves. A partial index never
// serves: its entries are not all the table's values. *hasNull (when given
// and the column may hold NULL) receives a register that is NULL exactly
// when the set holds a NULL, read from the end of the index where NULLs
// sort (the last entry of a descending column).
int findInTableIndex(CompileContext* ctx, ExprNode* e, SelectTree* sub, int cursor, int flags,
                     int* hasNull) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  FromItem& item = sub->from->items[0];
  TableDef* t = item.tableDef;
  const int database = tableDatabase(c, t);
  if (database < 0) return 0;
  const ExprNode* column = sub->resultList->items[0].expr;
  if (!isFullNode(column)) return 0;
  noteDatabaseRead(ctx, database);
  if (column->column < 0 && tableHasRowid(t)) {
    const int once = codeOnce(ctx);
    openTableCursor(ctx, cursor, t, op::OpenRead);
    jumpHere(v, once);
    return IN_ROWID;
  }
  if (column->column < 0) return 0;
  CollationDef* coll = comparisonCollation(ctx, exprLeft(e), column);
  if (!coll) coll = findCollation(c, c->encoding, nullptr, false);
  const char* wanted = coll && coll->name ? coll->name : "BINARY";
  const char affinity = inAffinity(e);
  const char columnAffinity = tableColumnAffinity(t, column->column);
  if (affinity == AFFINITY_TEXT && columnAffinity != AFFINITY_TEXT) return 0;
  if (affinity != AFFINITY_BLOB && affinity != AFFINITY_TEXT && columnAffinity < AFFINITY_NUMERIC) {
    return 0;
  }
  for (IndexDef* x = firstIndexOf(t); x; x = nextIndexOf(x)) {
    IndexFacts f;
    readIndexFacts(x, &f);
    if (f.partialWhere || f.columns[0] != column->column) continue;
    if (compareNoCase(f.collations[0] ? f.collations[0] : "BINARY", wanted) != 0) continue;
    if ((flags & IN_LOOP) && (!f.onError || f.keyColumnCount != 1)) continue;
    const int once = codeOnce(ctx);
    const int open = emitOp(v, op::OpenRead, cursor, int(f.root), database);
    if (KeyDescription* key = indexKeyOf(ctx, x)) setP4(v, open, key, P4Key);
    jumpHere(v, once);
    const bool descending = f.sortOrders[0] != 0;
    if (hasNull && !tableColumnNotNull(t, column->column)) {
      const int reg = *hasNull = newRegister(ctx);
      emitOp(v, op::Integer, 0, reg);
      const int seek = emitOp(v, descending ? op::Last : op::Rewind, cursor);
      const int read = emitOp(v, op::Column, cursor, 0, reg);
      setP5(v, read, COLUMN_TYPE_ONLY);
      jumpHere(v, seek);
    }
    return descending ? IN_INDEX_DESC : IN_INDEX_ASC;
  }
  return 0;
}

}  // namespace

int findInIndex(CompileContext* ctx, ExprNode* e, int flags, int* hasNull) {
  Program* v = getProgram(ctx);
  const int cursor = newCursor(ctx);
  if (!v) return IN_EPHEMERAL;
  int kind = 0;
  SelectTree* sub = exprSelect(e);
  if (ctx->errorCount == 0 && isInTableCandidate(sub)) {
    kind = findInTableIndex(ctx, e, sub, cursor, flags, hasNull);
  }
  const ExprNodeList* list = exprList(e);
  if (kind == 0 && (flags & IN_NOOP_OK) && !sub &&
      (!listIsConstant(e) || !list || list->count <= 2)) {
    kind = IN_NOOP;
  }
  if (kind == 0) {
    const int16_t savedLoop = ctx->queryLoop;
    int mayHaveNull = 0;
    kind = IN_EPHEMERAL;
    if (flags & IN_LOOP) {
      ctx->queryLoop = 0;
      ExprNode* x = exprLeft(e);
      if (x && isFullNode(x) && x->kind == NODE_COLUMN_REF && x->column < 0 && !sub) {
        kind = IN_ROWID;
      }
    } else if (hasNull) {
      *hasNull = mayHaveNull = newRegister(ctx);
    }
    codeSubquery(ctx, e, mayHaveNull, kind == IN_ROWID);
    ctx->queryLoop = savedLoop;
  } else {
    e->cursor = cursor;
  }
  return kind;
}

void codeIn(CompileContext* ctx, ExprNode* e, int destIfFalse, int destIfNull) {
  Program* v = getProgram(ctx);
  if (!v) return;
  int hasNull = 0;
  const int kind = findInIndex(ctx, e, IN_MEMBERSHIP | IN_NOOP_OK,
                               destIfFalse == destIfNull ? nullptr : &hasNull);
  const char affinity = inAffinity(e);
  ExprNode* x = exprLeft(e);
  cachePush(ctx);
  // A fresh register: Affinity below changes the value in place.
  const int r1 = allocTemp(ctx);
  codeInto(ctx, x, r1);
  if (kind == IN_NOOP) {
    ExprNodeList* list = exprList(e);
    CollationDef* coll = exprCollation(ctx, x);
    const int ok = newLabel(v);
    int checkNull = 0;
    if (destIfNull != destIfFalse) {
      // NULL when x is NULL, and later when any value is.
      checkNull = allocTemp(ctx);
      emitOp(v, op::BitAnd, r1, r1, checkNull);
    }
    const int count = list ? list->count : 0;
    for (int i = 0; i < count; i++) {
      int toFree = 0;
      ExprNode* value = list->items[i].expr;
      const int r2 = codeTemp(ctx, value, &toFree);
      if (checkNull && canBeNull(value)) emitOp(v, op::BitAnd, checkNull, r2, checkNull);
      int address;
      if (i < count - 1 || destIfNull != destIfFalse) {
        address = emitOp(v, op::Eq, r1, ok, r2);
        setP5(v, address, uint8_t(affinity));
      } else {
        address = emitOp(v, op::Ne, r1, destIfFalse, r2);
        setP5(v, address, uint8_t(affinity | CMP_JUMP_IF_NULL));
      }
      if (coll) setP4(v, address, coll, P4Collation);
      releaseTemp(ctx, toFree);
    }
    if (checkNull) {
      emitOp(v, op::IsNull, checkNull, destIfNull);
      emitOp(v, op::Goto, 0, destIfFalse);
    }
    placeLabel(v, ok);
    releaseTemp(ctx, checkNull);
  } else {
    if (canBeNull(x)) {
      // A NULL on the left is false against an empty set, else NULL.
      if (destIfNull == destIfFalse) {
        emitOp(v, op::IsNull, r1, destIfNull);
      } else {
        const int notNull = emitOp(v, op::NotNull, r1);
        emitOp(v, op::Rewind, e->cursor, destIfFalse);
        emitOp(v, op::Goto, 0, destIfNull);
        jumpHere(v, notNull);
      }
    }
    if (kind == IN_ROWID) {
      emitOp(v, op::MustBeInt, r1, destIfFalse);
      emitOp(v, op::NotExists, e->cursor, destIfFalse, r1);
    } else {
      const char affinityText[2] = {affinity, 0};
      const int address = emitOp(v, op::Affinity, r1, 1);
      setP4(v, address, affinityText, 1);
      if (hasNull == 0) {
        emitOp4Int(v, op::NotFound, e->cursor, destIfFalse, r1, 1);
      } else {
        // Not found: NULL when the set holds a NULL, else false.
        const int found = emitOp4Int(v, op::Found, e->cursor, 0, r1, 1);
        emitOp(v, op::IsNull, hasNull, destIfNull);
        emitOp(v, op::Goto, 0, destIfFalse);
        jumpHere(v, found);
      }
    }
  }
  releaseTemp(ctx, r1);
  cachePop(ctx);
}

int codeSubquery(CompileContext* ctx, ExprNode* e, int hasNull, bool isRowid) {
  Program* v = getProgram(ctx);
  if (!v) return 0;
  Connection* c = ctx->connection;
  cachePush(ctx);
  int once = -1;
  if (!(e->flags & NF_CORRELATED)) once = codeOnce(ctx);
  if (ctx->explainMode == 2) {
    char* text = formatForConnection(c, "EXECUTE %s%s SUBQUERY %d", once >= 0 ? "" : "CORRELATED ",
                                     e->kind == NODE_IN ? "LIST" : "SCALAR", ctx->nextSelectId);
    const int address = emitOp(v, op::Explain, ctx->selectId, 0, 0);
    if (text) setP4(v, address, text, P4Dynamic);
  }
  int result = 0;
  if (e->kind == NODE_IN) {
    ExprNode* x = exprLeft(e);
    char affinity = exprAffinity(x);
    e->cursor = newCursor(ctx);
    const int open = emitOp(v, op::OpenEphemeral, e->cursor, isRowid ? 0 : 1);
    KeyDescription* key = isRowid ? nullptr : newKeyDescription(c, 1, 1);
    if (key) key->encoding = c->encoding;
    if (SelectTree* sub = exprSelect(e)) {
      SelectDest dest;
      initSelectDest(&dest, DEST_SET, e->cursor);
      dest.destAffinity = affinity;
      sub->limitRegister = 0;
      if (selectCode(ctx, sub, &dest)) {
        releaseKeyDescription(key);
        cachePop(ctx);
        return 0;
      }
      if (key && sub->resultList && sub->resultList->count > 0) {
        key->collations[0] = comparisonCollation(ctx, x, sub->resultList->items[0].expr);
      }
    } else if (ExprNodeList* list = exprList(e)) {
      if (!affinity) affinity = AFFINITY_BLOB;
      if (key) key->collations[0] = exprCollation(ctx, x);
      const int r1 = allocTemp(ctx);
      const int r2 = allocTemp(ctx);
      if (isRowid) emitOp(v, op::Null, 0, r2);
      const char affinityText[2] = {affinity, 0};
      for (int i = 0; i < list->count; i++) {
        ExprNode* value = list->items[i].expr;
        if (once >= 0 && !isConstant(value)) {
          // The set must be built again at every evaluation.
          makeNoop(v, once);
          once = -1;
        }
        int intValue = 0;
        if (isRowid && isIntegerConstant(value, &intValue)) {
          emitOp(v, op::InsertInt, e->cursor, r2, intValue);
          continue;
        }
        const int r3 = codeTarget(ctx, value, r1);
        if (isRowid) {
          emitOp(v, op::MustBeInt, r3, currentAddress(v) + 2);
          emitOp(v, op::Insert, e->cursor, r2, r3);
        } else {
          const int address = emitOp(v, op::MakeRecord, r3, 1, r2);
          setP4(v, address, affinityText, 1);
          cacheRemove(ctx, r3, 1);
          emitOp(v, op::IdxInsert, e->cursor, r2);
        }
      }
      releaseTemp(ctx, r1);
      releaseTemp(ctx, r2);
    }
    if (key) setP4(v, open, key, P4Key);
  } else {
    SelectTree* sub = exprSelect(e);
    SelectDest dest;
    initSelectDest(&dest, e->kind == NODE_SELECT ? DEST_MEM : DEST_EXISTS, newRegister(ctx));
    if (e->kind == NODE_SELECT) {
      dest.firstResultReg = dest.destParam;
      emitOp(v, op::Null, 0, dest.destParam);
    } else {
      emitOp(v, op::Integer, 0, dest.destParam);
    }
    if (!sub) {
      cachePop(ctx);
      return 0;
    }
    // One row is enough. A LIMIT the query was written with still counts:
    // LIMIT 0 must give no row, so it becomes (LIMIT <> 0), 1 or 0.
    ExprNode* limit;
    if (sub->limit) {
      TokenSpan zero{"0", 1};
      limit = newNodeWithChildren(ctx, NODE_NE, sub->limit,
                                  newNode(c, NODE_INTEGER, &zero, false), nullptr);
    } else {
      TokenSpan one{"1", 1};
      limit = newNode(c, NODE_INTEGER, &one, false);
    }
    sub->limit = limit;
    sub->limitRegister = 0;
    if (selectCode(ctx, sub, &dest)) {
      cachePop(ctx);
      return 0;
    }
    result = dest.destParam;
  }
  if (hasNull) setHasNullFlag(v, e->cursor, hasNull);
  if (once >= 0) jumpHere(v, once);
  cachePop(ctx);
  return result;
}

}  // namespace korvex
