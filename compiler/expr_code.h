// Expression code: turning resolved expression trees into instructions
// that leave a value in a register or jump on its truth value, together
// with the compile-time side of register management (registers, the
// temporary pools, cursors, once-flags), the column cache, constant
// factoring, the typing rules of comparisons and the tests on trees.
//
// Every operation takes the statement's CompileContext and appends to its
// program (getProgram). When the program cannot be made (memory) the
// coders emit nothing; the failure surfaces when the program is finished.
// Errors ("misuse of aggregate: %s()", "unknown function: %.*s()", "hex
// literal too big: %s", "RAISE() may only be used within a
// trigger-program", "no such collation sequence: %s") go through
// compileError and end code generation of the statement.
#pragma once

#include <cstdint>

#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"

namespace korvex {

struct CollationDef;
struct Program;

// The statement's program, made on first use with its Init instruction
// (whose P2 finishStatementCode points at the initialisation section).
// Constant factoring is switched on here unless a trigger body is being
// compiled or the optimisation is disabled. Null when memory ran out.
Program* getProgram(CompileContext* ctx);

// ---------------------------------------------------------------------------
// Registers and cursors.

// registerCount + 1, kept for the whole statement.
int newRegister(CompileContext* ctx);
// n consecutive new registers; returns the first.
int newRegisters(CompileContext* ctx, int n);
// A register from the temporary pool, else a new one.
int allocTemp(CompileContext* ctx);
// Returns r to the pool (0 is ignored; a full pool drops it). When the
// column cache still names r, the release waits until that entry goes.
void releaseTemp(CompileContext* ctx, int r);
// n consecutive registers from the free run when it is long enough (the
// run shrinks from its start), else n new ones.
int allocTempRange(CompileContext* ctx, int n);
// Forgets the cache entries of r..r+n-1; the run becomes the free run when
// it is longer than the current one.
void releaseTempRange(CompileContext* ctx, int r, int n);
// Empties both temporary pools (after code that others may jump into).
void clearTempPools(CompileContext* ctx);
// The next cursor number.
int newCursor(CompileContext* ctx);
// Emits Once with the next once-flag; returns its address (the caller
// points its P2 past the guarded code with jumpHere).
int codeOnce(CompileContext* ctx);

// ---------------------------------------------------------------------------
// The column cache: which register holds which column of which cursor, for
// code known to run. Callers push and pop around code that may be skipped,
// clear it where control flow joins from elsewhere and remove registers
// they overwrite.
void cacheStore(CompileContext* ctx, int cursor, int column, int reg);
void cachePush(CompileContext* ctx);
void cachePop(CompileContext* ctx);
void cacheRemove(CompileContext* ctx, int reg, int n);
void cacheClear(CompileContext* ctx);
// Emits Move from..from+n-1 to to..to+n-1 and forgets the source range.
void codeMove(CompileContext* ctx, int from, int to, int n);

// The value of column `column` (-1: row id) of the table on cursor, through
// the cache; returns the register holding it (target unless cached). hints
// (COLUMN_LENGTH_ONLY, COLUMN_TYPE_ONLY) become P5 of the fetch, which is
// then not cached.
int codeColumn(CompileContext* ctx, const TableDef* table, int column, int cursor, int target,
               uint8_t hints);
// The fetch instructions alone (Rowid, Column or VColumn, the default
// value as P4, RealAffinity for real columns).
void codeColumnOfTable(CompileContext* ctx, const TableDef* table, int cursor, int column,
                       int target);

// ---------------------------------------------------------------------------
// Coding values.

// Codes e preferably into target; returns the register that holds the
// value (a cached column, a factored constant or a NODE_REG_VALUE's
// register may be another one). e may be absent (NULL).
int codeTarget(CompileContext* ctx, ExprNode* e, int target);
// The value always ends in target.
void codeInto(CompileContext* ctx, ExprNode* e, int target);
// Codes e into some register and returns it. *toFree receives a temporary
// the caller must release, or 0. Under constant factoring a constant e
// goes to the initialisation section (shared with an equal earlier one)
// and nothing is emitted here.
int codeTemp(CompileContext* ctx, ExprNode* e, int* toFree);
// Codes item i of list into target+i; returns the item count.
constexpr uint8_t LIST_DUP = 0x1;     // real copies (Copy), not shallow ones (SCopy)
constexpr uint8_t LIST_FACTOR = 0x2;  // constant items may be factored
int codeList(CompileContext* ctx, ExprNodeList* list, int target, uint8_t flags);
// Adds a copy of e to the constants the initialisation section codes into
// reg; reusable constants may be shared by codeTemp.
void codeAtInit(CompileContext* ctx, ExprNode* e, int reg, bool reusable);
// Codes the factored constants into their registers (the initialisation
// section; factoring is off while it runs).
void codeConstantsAtInit(CompileContext* ctx);

// Jumps to dest when e is true (false). jumpIfNull is 0 or
// CMP_JUMP_IF_NULL: whether a NULL result jumps too.
void codeJumpIfTrue(CompileContext* ctx, ExprNode* e, int dest, int jumpIfNull);
void codeJumpIfFalse(CompileContext* ctx, ExprNode* e, int dest, int jumpIfNull);

// ---------------------------------------------------------------------------
// IN and sub-queries.

// Kinds of IN right-hand side, and the request flags of findInIndex.
constexpr int IN_ROWID = 1;
constexpr int IN_EPHEMERAL = 2;
constexpr int IN_INDEX_ASC = 3;
constexpr int IN_INDEX_DESC = 4;
constexpr int IN_NOOP = 5;
constexpr int IN_NOOP_OK = 0x1;
constexpr int IN_MEMBERSHIP = 0x2;
constexpr int IN_LOOP = 0x4;

// Chooses how the right side of the NODE_IN e is searched and sets e's
// cursor. *hasNull (when given and needed) receives a register that is
// NULL exactly when the right side holds a NULL.
int findInIndex(CompileContext* ctx, ExprNode* e, int flags, int* hasNull);
// Jumps to destIfFalse when the left side of e is not in the right side,
// to destIfNull when the answer is NULL, and falls through when it is in.
void codeIn(CompileContext* ctx, ExprNode* e, int destIfFalse, int destIfNull);
// Materialises the right side of IN (hasNull, isRowid as for findInIndex),
// or runs a scalar or EXISTS sub-query and returns its result register.
int codeSubquery(CompileContext* ctx, ExprNode* e, int hasNull, bool isRowid);

// ---------------------------------------------------------------------------
// Typing of comparisons.

// The affinity of e (0 when it has none).
char exprAffinity(const ExprNode* e);
// The affinity a comparison of e with a value of affinity aff2 applies.
char compareAffinity(const ExprNode* e, char aff2);
// The collation of e (null: binary), looking through COLLATE and columns;
// an unknown name is reported.
CollationDef* exprCollation(CompileContext* ctx, const ExprNode* e);
// The collation of the comparison left <op> right: an explicit COLLATE on
// the left wins, then one on the right, then the left's, then the right's.
CollationDef* comparisonCollation(CompileContext* ctx, const ExprNode* left,
                                  const ExprNode* right);

// ---------------------------------------------------------------------------
// Tests on trees.

// No column, aggregate or sub-query; functions only when deterministic;
// parameters count as constant.
bool isConstant(ExprNode* e);
// As isConstant, and no term from an ON clause.
bool isConstantNotJoin(ExprNode* e);
// As isConstant, but columns of `cursor` count as constant.
bool isConstantForCursor(ExprNode* e, int cursor);
// Every function counts as constant, parameters do not. With initMode
// (the schema is being loaded) parameters become NULL and count as
// constant.
bool isConstantOrFunction(ExprNode* e, bool initMode);
// An integer literal (through unary + and -); *value receives it.
bool isIntegerConstant(const ExprNode* e, int* value);
bool canBeNull(const ExprNode* e);
bool needsNoAffinityChange(const ExprNode* e, char affinity);
// 0 the same, 1 different only by COLLATE, 2 different. Column references
// of cursor in a match those of b whose cursor is negative.
int compareExpr(const ExprNode* a, const ExprNode* b, int cursor);
// 0 the same, 1 otherwise (including differing sort orders).
int compareExprList(const ExprNodeList* a, const ExprNodeList* b, int cursor);

// e looked through NF_SKIP wrappers (COLLATE, AS, likelihood hints).
ExprNode* skipWrappers(ExprNode* e);

}  // namespace korvex
