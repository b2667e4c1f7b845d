// The statement generators as the parser tests see them: every one the
// grammar calls records its call (generator_doubles.h), then frees what it
// was handed. A statement's final step reports that the statement is not
// available unless the observer accepts it, like the engine's
// placeholders; SELECT is coded by the real compiler unless the observer
// accepts it.
#include "tests/support/generator_doubles.h"

#include "compiler/select_dest.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"

namespace korvex {

// Process-wide and null by default. With no observer set, nothing is recorded, SELECT is compiled
// for real and every final step reports its error.
PlaceholderObserver placeholderObserver = nullptr;

namespace {

// False means either that no observer is set or that it declined. Steps that aren't final ignore
// the result, so an observer can't stop a statement halfway.
bool observe(CompileContext* ctx, const PlaceholderCall& call) {
  return placeholderObserver != nullptr && placeholderObserver(ctx, &call);
}

// The final step of a statement: report it unless the observer accepts it.
void finalStep(CompileContext* ctx, const PlaceholderCall& call, const char* statement) {
  // The observer runs first and sees the call even when it declines it. The error is raised only
  // after that, with the statement's name filled in, as in "DROP INDEX is not yet available in
  // this build".
  if (!observe(ctx, call)) compileError(ctx, "%s is not yet available in this build", statement);
}

// The empty braces set every pointer to null and every value to 0, so a double fills in only what
// applies to it. An observer therefore can't tell a flag passed as false from a slot that was
// never set.
PlaceholderCall named(const char* generator) {
  PlaceholderCall call{};
  call.generator = generator;
  return call;
}

}  // namespace

// --- CREATE TABLE ------------------------------------------------------------

void startTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2, bool isTemp,
                bool isView, bool isVirtual, bool ifNotExists) {
  // Only tokens and flags arrive here, so there is nothing to free. The flags become 0 or 1 in
  // parameter order: a temporary table with IF NOT EXISTS gives values 1, 0, 0, 1. The error for
  // the statement is left to endTable.
  PlaceholderCall call = named("startTable");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  call.values[0] = isTemp;
  call.values[1] = isView;
  call.values[2] = isVirtual;
  call.values[3] = ifNotExists;
  observe(ctx, call);
}

void addColumn(CompileContext* ctx, const TokenSpan* name) {
  PlaceholderCall call = named("addColumn");
  call.tokens[0] = name;
  observe(ctx, call);
}

void addColumnType(CompileContext* ctx, const TokenSpan* type) {
  PlaceholderCall call = named("addColumnType");
  call.tokens[0] = type;
  observe(ctx, call);
}

void addNotNull(CompileContext* ctx, int onError) {
  PlaceholderCall call = named("addNotNull");
  call.values[0] = onError;
  observe(ctx, call);
}

// Takes over the expression inside the span but not the span itself, which stays the caller's.
void setColumnDefault(CompileContext* ctx, ExprSpan* value) {
  PlaceholderCall call = named("setColumnDefault");
  // Rebuilds the source text of the default from its two end pointers: a start at offset 10 and an
  // end at offset 13 give a length of 3. The span is a local, so an observer that wants the text
  // later must copy it.
  const TokenSpan text{value->start, uint32_t(value->end - value->start)};
  call.expr = value->expr;
  call.tokens[0] = &text;
  observe(ctx, call);
  freeExpr(ctx->connection, value->expr);
  // The caller still holds the span, so the pointer is cleared to keep it from reaching or freeing
  // the released tree.
  value->expr = nullptr;
}

// Takes over the column list, which is freed after the observer has seen it. The int parameters
// surround autoincrement in values, in the order onError, autoincrement, sortOrder.
void addPrimaryKey(CompileContext* ctx, ExprNodeList* columns, int onError, bool autoincrement,
                   int sortOrder) {
  PlaceholderCall call = named("addPrimaryKey");
  call.list = columns;
  call.values[0] = onError;
  call.values[1] = autoincrement;
  call.values[2] = sortOrder;
  observe(ctx, call);
  freeList(ctx->connection, columns);
}

void setColumnCollation(CompileContext* ctx, const TokenSpan* name) {
  PlaceholderCall call = named("setColumnCollation");
  call.tokens[0] = name;
  observe(ctx, call);
}

// The observer must finish with the tree before it returns, because the tree is freed right after.
void addCheck(CompileContext* ctx, ExprNode* check) {
  PlaceholderCall call = named("addCheck");
  call.expr = check;
  observe(ctx, call);
  freeExpr(ctx->connection, check);
}

// Two lists are handed over and both are freed here. fromColumns goes to list and toColumns to
// list2, so a test can tell the two sides of the key apart.
void createForeignKey(CompileContext* ctx, ExprNodeList* fromColumns, const TokenSpan* parent,
                      ExprNodeList* toColumns, int actions) {
  PlaceholderCall call = named("createForeignKey");
  call.list = fromColumns;
  call.list2 = toColumns;
  call.tokens[0] = parent;
  call.values[0] = actions;
  observe(ctx, call);
  freeList(ctx->connection, fromColumns);
  freeList(ctx->connection, toColumns);
}

void deferForeignKey(CompileContext* ctx, bool deferred) {
  PlaceholderCall call = named("deferForeignKey");
  call.values[0] = deferred;
  observe(ctx, call);
}

// Closes what startTable began and is the step that reports CREATE TABLE. The select is only
// recorded; unlike createView, this does not free it.
void endTable(CompileContext* ctx, const TokenSpan* constraintStart, const TokenSpan* end,
              int options, SelectTree* select) {
  PlaceholderCall call = named("endTable");
  call.tokens[0] = constraintStart;
  call.tokens[1] = end;
  call.values[0] = options;
  call.select = select;
  finalStep(ctx, call, "CREATE TABLE");
}

// The token slots don't follow parameter order: the two name parts take slots 0 and 1, as in the
// other doubles that get a two-part name, and createToken goes last.
void createView(CompileContext* ctx, const TokenSpan* createToken, const TokenSpan* name1,
                const TokenSpan* name2, SelectTree* select, bool isTemp, bool ifNotExists) {
  PlaceholderCall call = named("createView");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  call.tokens[2] = createToken;
  call.select = select;
  call.values[0] = isTemp;
  call.values[1] = ifNotExists;
  finalStep(ctx, call, "CREATE VIEW");
  freeSelect(ctx->connection, select);
}

// Called both for a CREATE INDEX statement and for an index that a table constraint needs; a null
// table marks the second case. Raising an error there would fail the CREATE TABLE before endTable
// is reached.
void createIndex(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                 FromList* table, ExprNodeList* columns, int onError, const TokenSpan* start,
                 ExprNode* where, int sortOrder, bool ifNotExists) {
  PlaceholderCall call = named("createIndex");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  call.tokens[2] = start;
  call.table = table;
  call.list = columns;
  call.expr = where;
  call.values[0] = onError;
  call.values[1] = sortOrder;
  call.values[2] = ifNotExists;
  // An index of a constraint is one step of its CREATE TABLE.
  if (table != nullptr)
    finalStep(ctx, call, "CREATE INDEX");
  else
    observe(ctx, call);
  // All three are released on both paths, so ownership passes here whether or not an error was
  // reported. For a constraint's index, freeFromList is called with null.
  freeFromList(ctx->connection, table);
  freeList(ctx->connection, columns);
  freeExpr(ctx->connection, where);
}

// Serves both DROP TABLE and DROP VIEW; isView picks the name in the message and is also recorded
// in values[0].
void dropTable(CompileContext* ctx, FromList* name, bool isView, bool ifExists) {
  PlaceholderCall call = named("dropTable");
  call.table = name;
  call.values[0] = isView;
  call.values[1] = ifExists;
  finalStep(ctx, call, isView ? "DROP VIEW" : "DROP TABLE");
  freeFromList(ctx->connection, name);
}

void dropIndex(CompileContext* ctx, FromList* name, bool ifExists) {
  PlaceholderCall call = named("dropIndex");
  call.table = name;
  call.values[0] = ifExists;
  finalStep(ctx, call, "DROP INDEX");
  freeFromList(ctx->connection, name);
}

void reindex(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2) {
  PlaceholderCall call = named("reindex");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  finalStep(ctx, call, "REINDEX");
}

// --- SELECT and the data-changing statements ---------------------------------

// SELECT: recorded, then coded by the real compiler unless the observer
// accepts it.
void selectStatement(CompileContext* ctx, SelectTree* select) {
  // The destination kind is recorded as well, so an observer sees the same DEST_OUTPUT that the
  // compiler is given below.
  PlaceholderCall call = named("selectStatement");
  call.select = select;
  call.values[0] = DEST_OUTPUT;
  // An observer that accepts the call suppresses the code for this SELECT; no error is raised on
  // either path by this double itself.
  if (!observe(ctx, call)) {
    SelectDest dest;
    initSelectDest(&dest, DEST_OUTPUT, 0);
    selectCode(ctx, select, &dest);
  }
  // The tree is freed here after either path, so it has to stay alive until selectCode has
  // returned.
  freeSelect(ctx->connection, select);
}

// Takes over the table, the select and the column list. They are freed after the final step even
// when it reported an error, so the caller must not release them again.
void codeInsert(CompileContext* ctx, FromList* table, SelectTree* select, IdentList* columns,
                int onError) {
  PlaceholderCall call = named("codeInsert");
  call.table = table;
  call.select = select;
  call.columns = columns;
  call.values[0] = onError;
  finalStep(ctx, call, "INSERT");
  freeFromList(ctx->connection, table);
  freeSelect(ctx->connection, select);
  freeIdentList(ctx->connection, columns);
}

// The SET list travels in list and the WHERE tree in expr, the same slot that codeDelete uses for
// its WHERE.
void codeUpdate(CompileContext* ctx, FromList* table, ExprNodeList* setList, ExprNode* where,
                int onError) {
  PlaceholderCall call = named("codeUpdate");
  call.table = table;
  call.list = setList;
  call.expr = where;
  call.values[0] = onError;
  finalStep(ctx, call, "UPDATE");
  freeFromList(ctx->connection, table);
  freeList(ctx->connection, setList);
  freeExpr(ctx->connection, where);
}

void codeDelete(CompileContext* ctx, FromList* table, ExprNode* where) {
  PlaceholderCall call = named("codeDelete");
  call.table = table;
  call.expr = where;
  finalStep(ctx, call, "DELETE");
  freeFromList(ctx->connection, table);
  freeExpr(ctx->connection, where);
}

// --- PRAGMA ------------------------------------------------------------------

void pragma(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
            const TokenSpan* value, bool negative) {
  PlaceholderCall call = named("pragma");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  call.tokens[2] = value;
  call.values[0] = negative;
  finalStep(ctx, call, "PRAGMA");
}

// --- ATTACH, DETACH, ALTER TABLE, ANALYZE, VACUUM ----------------------------

const FunctionDef kAttachFunction = {3, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "korvex_attach", nullptr, nullptr};
// Recognized by its address, not its contents: emitAttachCall compares pointers, so a copy of this
// definition would be taken for ATTACH.
const FunctionDef kDetachFunction = {1, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "korvex_detach", nullptr, nullptr};

// Shared by ATTACH and DETACH. Any function pointer other than kDetachFunction's address is
// reported as ATTACH.
void emitAttachCall(CompileContext* ctx, int action, const FunctionDef* function,
                    ExprNode* authArg, ExprNode* file, ExprNode* name, ExprNode* key) {
  PlaceholderCall call = named("emitAttachCall");
  call.expr = file;
  call.expr2 = name;
  call.expr3 = key;
  call.values[0] = action;
  // Records which operand authArg points to rather than the pointer: 1 for file, 2 for name, 3 for
  // key, 0 for none of them. The first match wins, so a null authArg with a null file gives 1.
  // Since authArg is compared as an alias of the others, it isn't freed separately below.
  call.values[1] = authArg == file ? 1 : authArg == name ? 2 : authArg == key ? 3 : 0;
  finalStep(ctx, call, function == &kDetachFunction ? "DETACH" : "ATTACH");
  freeExpr(ctx->connection, file);
  freeExpr(ctx->connection, name);
  freeExpr(ctx->connection, key);
}

// Reports under the same statement name as finishAddColumn, so a test has to look at the generator
// field to tell the two forms of ALTER TABLE apart.
void renameTable(CompileContext* ctx, FromList* table, const TokenSpan* newName) {
  PlaceholderCall call = named("renameTable");
  call.table = table;
  call.tokens[0] = newName;
  finalStep(ctx, call, "ALTER TABLE");
  freeFromList(ctx->connection, table);
}

// Not a final step: the table name is recorded and freed here, and finishAddColumn reports the
// statement. An observer that needs both must copy the name now.
void beginAddColumn(CompileContext* ctx, FromList* table) {
  PlaceholderCall call = named("beginAddColumn");
  call.table = table;
  observe(ctx, call);
  freeFromList(ctx->connection, table);
}

void finishAddColumn(CompileContext* ctx, const TokenSpan* definition) {
  PlaceholderCall call = named("finishAddColumn");
  call.tokens[0] = definition;
  finalStep(ctx, call, "ALTER TABLE");
}

void analyzeStatement(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2) {
  PlaceholderCall call = named("analyzeStatement");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  finalStep(ctx, call, "ANALYZE");
}

// The temporary record lives until the end of the full expression, so the reference passed to
// finalStep stays valid during the observer call.
void vacuumStatement(CompileContext* ctx) { finalStep(ctx, named("vacuumStatement"), "VACUUM"); }

// --- triggers ----------------------------------------------------------------

void beginTrigger(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2, int timing,
                  int operation, IdentList* columns, FromList* table, ExprNode* when, bool isTemp,
                  bool ifNotExists) {
  PlaceholderCall call = named("beginTrigger");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  call.columns = columns;
  call.table = table;
  call.expr = when;
  call.values[0] = timing;
  call.values[1] = operation;
  call.values[2] = isTemp;
  call.values[3] = ifNotExists;
  observe(ctx, call);
  freeIdentList(ctx->connection, columns);
  freeFromList(ctx->connection, table);
  freeExpr(ctx->connection, when);
}

// Takes over the whole list of steps and frees it after the final step, whatever the observer
// answered.
void finishTrigger(CompileContext* ctx, TriggerStepDef* steps, const TokenSpan* wholeText) {
  PlaceholderCall call = named("finishTrigger");
  call.steps = steps;
  call.tokens[0] = wholeText;
  finalStep(ctx, call, "CREATE TRIGGER");
  freeTriggerSteps(ctx->connection, steps);
}

void dropTrigger(CompileContext* ctx, FromList* name, bool ifExists) {
  PlaceholderCall call = named("dropTrigger");
  call.table = name;
  call.values[0] = ifExists;
  finalStep(ctx, call, "DROP TRIGGER");
  freeFromList(ctx->connection, name);
}

// --- virtual tables ----------------------------------------------------------

void beginVirtualTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                       const TokenSpan* module, bool ifNotExists) {
  PlaceholderCall call = named("beginVirtualTable");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  call.tokens[2] = module;
  call.values[0] = ifNotExists;
  // Starts with no argument pending, so text left in the context can't run into this table's first
  // argument.
  ctx->vtabArg = TokenSpan{nullptr, 0};
  observe(ctx, call);
}

// Grows the pending argument to the end of this token without copying. Tokens must come in source
// order from one buffer, because the length is a pointer difference. A first token at offset 10
// with length 3, then one at offset 14 with length 2, give 16 - 10 = 6, which includes the
// character between them.
void extendVirtualTableArg(CompileContext* ctx, const TokenSpan* token) {
  TokenSpan& arg = ctx->vtabArg;
  if (arg.text == nullptr) arg.text = token->text;
  arg.length = uint32_t(token->text + token->length - arg.text);
}

// Reports the pending argument, if there is one, and clears it so that the next token starts a new
// one. A null text means no token has arrived, and then the observer isn't called.
void endVirtualTableArg(CompileContext* ctx) {
  if (ctx->vtabArg.text != nullptr) {
    PlaceholderCall call = named("endVirtualTableArg");
    // This points into the context, and the span is reset right after the call, so the observer
    // must copy it to keep it.
    call.tokens[0] = &ctx->vtabArg;
    observe(ctx, call);
  }
  ctx->vtabArg = TokenSpan{nullptr, 0};
}

void finishVirtualTable(CompileContext* ctx, const TokenSpan* end) {
  // Flushes the last argument first, so the observer gets it before the finishVirtualTable call.
  endVirtualTableArg(ctx);
  PlaceholderCall call = named("finishVirtualTable");
  call.tokens[0] = end;
  finalStep(ctx, call, "CREATE VIRTUAL TABLE");
}

}  // namespace korvex
