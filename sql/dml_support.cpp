// What INSERT, UPDATE and DELETE share before any row is touched: the
// conflict-action rule, finding and vetting the target, opening a table
// with its indices, column affinities, views as ephemeral tables, and the
// constraint halts.
#include <cstring>

#include "base/format.h"
#include "base/result_codes.h"
#include "base/text_builder.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "compiler/select_dest.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_builders.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/dml.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"
#include "sql/schema_change.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"
#include "vm/vtab_module.h"

namespace korvex {

// An action named in the statement wins over the one declared with the constraint, and ABORT is
// the fallback when neither names one. A statement of UPDATE OR IGNORE on a REPLACE constraint
// gives IGNORE; ActionDefault on both sides gives ActionAbort, so ActionDefault is not returned.
uint8_t resolveConflictAction(int statementAction, int constraintAction) {
  if (statementAction != ActionDefault) return uint8_t(statementAction);
  if (constraintAction == ActionDefault) return ActionAbort;
  return uint8_t(constraintAction);
}

// Fills out step by step and returns false as soon as a step fails, so after false its fields may
// be partly set and must not be used.
bool findChangeTarget(CompileContext* ctx, FromList* tableList, int operation,
                      ExprNodeList* setList, ChangeTarget* out) {
  TableDef* t = locateTargetTable(ctx, tableList);
  if (!t) return false;
  out->table = t;
  out->timeMask = 0;
  // The triggers are looked up before checkWritable because a view can be changed only through
  // them: without a trigger the check refuses it.
  out->triggers = triggersExist(ctx, t, operation, setList, &out->timeMask);
  out->isView = t->select != nullptr;
  if (checkWritable(ctx, t, out->triggers != nullptr)) return false;
  // checkWritable lets a virtual table through when its module has xUpdate, so this test is still
  // needed to stop the ones that pass.
  if (isVirtualTable(t)) {
    compileError(ctx, "changing virtual tables is not yet available in this build");
    return false;
  }
  out->database = databaseOfSchema(ctx->connection, t->schema);
  return out->database >= 0;
}

// rowCounter is the register holding the number of changed rows, with 0 meaning that no count is
// returned. Nested statements and trigger programs leave at once: a result row from them would mix
// with the rows of the statement that runs them.
void finishChangeStatement(CompileContext* ctx, int rowCounter, const char* label) {
  if (ctx->nested || ctx->triggerTable) return;
  autoincEnd(ctx);
  if (rowCounter) {
    Program* v = ctx->program;
    emitOp(v, op::ResultRow, rowCounter, 1);
    setResultColumns(v, 1);
    setColumnName(v, 0, 0, label, VALUE_STATIC);
  }
}

// Resolves the single FROM item to its table and keeps the answer in the item, so a second call
// returns the same table without another lookup. Null covers an empty or longer list, a failed
// lookup and a view whose columns cannot be worked out.
TableDef* locateTargetTable(CompileContext* ctx, FromList* tableList) {
  if (!tableList || tableList->count != 1) return nullptr;
  FromItem* item = &tableList->items[0];
  if (item->tableDef) return item->tableDef;
  // A target bound to a database (a trigger body) is looked up there only.
  Connection* c = ctx->connection;
  TableDef* t = locateTable(ctx, false, item->tableName, itemDatabaseName(c, *item));
  if (!t) return nullptr;
  // A view read from the file has its columns once its query is known.
  if (!establishViewColumns(ctx, t)) return nullptr;
  item->tableDef = t;
  item->schema = t->schema;
  // The item now holds its own reference. The early return for an item that already has a table
  // keeps the count from being raised twice.
  t->refCount++;
  return t;
}

// The result reads the other way round from the name: true means the change is refused and the
// error has been reported, false means it may go on.
bool checkWritable(CompileContext* ctx, TableDef* t, bool hasInsteadTriggers) {
  Connection* c = ctx->connection;
  if (isVirtualTable(t)) {
    const VtabLink* link = tableVtabLink(ctx->connection, t);
    const VtabInstance* instance = link ? link->instance : nullptr;
    if (!instance || !instance->module || !instance->module->xUpdate) {
      compileError(ctx, "table %s may not be modified", t->name);
      return true;
    }
  }
  // Nested statements are let through because the engine itself writes its own tables with them; a
  // user's statement needs the write-schema option.
  if ((t->flags & TABLE_READ_ONLY) && !(c->optionFlags & OPT_WRITE_SCHEMA) && !ctx->nested) {
    compileError(ctx, "table %s may not be modified", t->name);
    return true;
  }
  if (t->select && !hasInsteadTriggers) {
    compileError(ctx, "cannot modify %s because it is a view", t->name);
    return true;
  }
  return false;
}

// Numbers the cursors in a fixed layout: the table first, then one per index in list order. With
// baseCursor 5 and two indices the table gets 5, the indices 6 and 7, the result is 2 and
// cursorCount becomes at least 8. In toOpen, entry 0 stands for the table and entry i + 1 for
// index i; null opens everything.
int openTableAndIndices(CompileContext* ctx, TableDef* t, uint8_t opcode, int baseCursor,
                        const uint8_t* toOpen, int* dataCursor, int* firstIndexCursor) {
  Connection* c = ctx->connection;
  if (isVirtualTable(t)) {
    *dataCursor = -999;
    *firstIndexCursor = -999;
    return 0;
  }
  Program* v = getProgram(ctx);
  const int database = databaseOfSchema(c, t->schema);
  if (baseCursor < 0) baseCursor = ctx->cursorCount;
  int cursor = baseCursor;
  *dataCursor = cursor++;
  if (tableHasRowidStorage(t)) {
    if (!toOpen || toOpen[0]) {
      openTableCursor(ctx, *dataCursor, t, opcode);
    } else if (opcode == op::OpenWrite) {
      // Even when the table's cursor is left out, the database must be noted as written (or its
      // schema verified below), since index cursors may still be opened on it.
      markWriteIntent(ctx, false, database);
    } else {
      verifySchema(ctx, database);
    }
  } else if (opcode == op::OpenWrite) {
    // A table without row-id storage has no tree apart from its primary key index, so nothing is
    // opened here; the index loop supplies the data cursor.
    markWriteIntent(ctx, false, database);
  } else {
    verifySchema(ctx, database);
  }
  *firstIndexCursor = cursor;
  int count = 0;
  for (IndexDef* index = t->indices; index; index = index->next, count++, cursor++) {
    // The primary key index holds the rows, so the data cursor moves to it. The number first set
    // aside for the table stays unused, which keeps the index numbering the same for both kinds of
    // table.
    if (isPrimaryKeyIndex(index) && !tableHasRowidStorage(t)) *dataCursor = cursor;
    // A skipped index still uses up its cursor number, because the loop header advances both
    // counters. Callers can therefore add an index's position to firstIndexCursor whatever was
    // opened.
    if (toOpen && !toOpen[count + 1]) continue;
    if (!v) continue;
    emitOp(v, opcode, cursor, int(index->root), database);
    if (KeyDescription* kd = indexKeyDescription(ctx, index)) setP4(v, -1, kd, P4Key);
  }
  // The count is only raised: a baseCursor below the current count may describe a range that was
  // reserved earlier.
  if (cursor > ctx->cursorCount) ctx->cursorCount = cursor;
  return count;
}

// Counts along the same list as openTableAndIndices, so the result can be added to
// firstIndexCursor, or, plus one, used in toOpen. An index that is not in the list gives the
// number of indices, which is no valid position.
int indexPosition(const TableDef* t, const IndexDef* index) {
  int i = 0;
  for (const IndexDef* x = t->indices; x && x != index; x = x->next) i++;
  return i;
}

// With first nonzero, emits an Affinity instruction for the registers starting there. With first
// 0, the string is attached to the instruction emitted last, so the call must directly follow the
// one it is meant for.
void tableAffinity(Program* v, TableDef* t, int first) {
  if (!v) return;
  Connection* c = v->connection;
  const char* affinity = tableAffinity(c, t);
  if (!affinity) return;
  // Trailing BLOB affinities change nothing.
  int n = int(std::strlen(affinity));
  while (n > 0 && affinity[n - 1] == AFFINITY_BLOB) n--;
  // With four columns of which the last two are BLOB, n is 2 and just two registers are converted;
  // when every column is BLOB nothing is emitted.
  if (n == 0) return;
  if (first) {
    emitOp4(v, op::Affinity, first, n, 0, affinity, n);
  } else {
    setP4(v, -1, affinity, n);
  }
}

// Runs the equivalent of SELECT * FROM view WHERE ... into an ephemeral table on cursor, so that
// the rows of a view can be walked like those of a table.
void materializeView(CompileContext* ctx, TableDef* view, ExprNode* where, int cursor) {
  Connection* c = ctx->connection;
  const int database = databaseOfSchema(c, view->schema);
  const char* databaseName = database >= 0 ? c->databases[database].name : nullptr;
  // The names are set as they are: a token would be dequoted.
  FromList* from = fromListAppend(ctx, nullptr, nullptr, nullptr);
  if (!from) return;
  from->items[0].tableName = dbStrDup(c, view->name);
  if (databaseName) from->items[0].databaseName = dbStrDup(c, databaseName);
  if (!from->items[0].tableName || (databaseName && !from->items[0].databaseName)) {
    freeFromList(c, from);
    return;
  }
  // The filter is a copy because resolving the select changes its tree, while the caller's where
  // stays with the caller.
  ExprNode* filter = copyExpr(c, where, false);
  ExprNodeList* all = listAppend(ctx, nullptr, newNode(c, NODE_ALL_COLUMNS, nullptr, false));
  SelectTree* select = newSelect(ctx, all, from, filter, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr);
  if (!select) return;
  SelectDest dest;
  initSelectDest(&dest, DEST_EPHEM_TABLE, cursor);
  selectCode(ctx, select, &dest);
  freeSelect(c, select);
}

// message may be null, and then the halt carries just its code and kind. Both callers below free
// their text straight after the call, so the program must not depend on that buffer.
void codeConstraintHalt(CompileContext* ctx, int code, int action, const char* message,
                        uint8_t kind) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int address = emitOp(v, op::Halt, code, action);
  if (message) setP4(v, address, message, 0);
  setP5(v, address, kind);
  // ABORT takes back what the statement has already changed, which has to be prepared for before
  // it starts. The flag goes to the outermost context because a halt inside a trigger program ends
  // the whole statement.
  if (action == ActionAbort) outermost(ctx)->mayAbort = true;
}

void rowidConflictHalt(CompileContext* ctx, int action, TableDef* t) {
  Connection* c = ctx->connection;
  char* message;
  int code;
  // A declared integer key is reported under its column name and as a primary key violation, for
  // example t.id; without one the message is t.rowid with the row-id code.
  if (t->integerKey >= 0) {
    message = formatForConnection(c, "%s.%s", t->name, t->columns[t->integerKey].name);
    code = KORVEX_CONSTRAINT_PRIMARYKEY;
  } else {
    message = formatForConnection(c, "%s.rowid", t->name);
    code = KORVEX_CONSTRAINT_ROWID;
  }
  codeConstraintHalt(ctx, code, action, message, HALT_UNIQUE);
  dbFree(c, message);
}

// Lists the key columns with their table, so an index on a and b of t gives "t.a, t.b". A negative
// column number stands for the row id.
void uniqueConflictHalt(CompileContext* ctx, int action, IndexDef* index) {
  Connection* c = ctx->connection;
  TableDef* t = index->table;
  TextBuilder b;
  textBuilderInit(&b, &c->mallocFailed, nullptr, 0, 200);
  for (int i = 0; i < index->keyColumnCount; i++) {
    if (i) textAppendAll(&b, ", ");
    textAppendAll(&b, t->name);
    textAppendAll(&b, ".");
    const int column = index->columns[i];
    textAppendAll(&b, column >= 0 ? t->columns[column].name : "rowid");
  }
  char* message = textFinish(&b);
  codeConstraintHalt(ctx, isPrimaryKeyIndex(index) ? KORVEX_CONSTRAINT_PRIMARYKEY
                                                   : KORVEX_CONSTRAINT_UNIQUE,
                     action, message, HALT_UNIQUE);
  dbFree(c, message);
}

}  // namespace korvex
