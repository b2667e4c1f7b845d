// Calling SQL functions and aggregates from programs: results, errors,
// auxiliary data, the aggregate accumulator, the call collation, the skip
// flag and the statement time.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "core/collation_registry.h"
#include "core/function_registry.h"
#include "tests/unit/vm/vm_fixture.h"
#include "vm/function_context.h"

using namespace korvex;
using namespace korvex::testing;

using Rows = std::vector<std::vector<std::string>>;

namespace {

FunctionDef* define(Connection* c, const char* name, int args, ScalarFunction scalar,
                    ScalarFunction step = nullptr, FinalFunction final = nullptr,
                    void* user = nullptr, int flags = 0) {
  EXPECT_EQ(createFunction(c, name, args, ENC_UTF8 | flags, user, scalar, step, final, nullptr),
            KORVEX_OK);
  return findFunction(c, name, int(std::strlen(name)), args, ENC_UTF8, false);
}

// Function P2 = first argument, P3 = result, P5 = argument count.
int emitCall(Assembler& a, FunctionDef* def, int firstArg, int result, int args,
             int constantMask = 0) {
  return a.op4(op::Function, constantMask, firstArg, result, def, P4Function, uint8_t(args));
}

void plusOne(FunctionContext* ctx, int, Value** argv) {
  resultInt64(ctx, argv[0]->intValue() + *static_cast<int*>(userData(ctx)));
}

void fail(FunctionContext* ctx, int, Value**) { resultError(ctx, "boom", -1); }
void failWithCode(FunctionContext* ctx, int, Value**) { resultErrorCode(ctx, KORVEX_BUSY); }
void tooLong(FunctionContext* ctx, int, Value**) {
  std::string text(200, 'x');
  resultText(ctx, text.data(), int64_t(text.size()), VALUE_TRANSIENT);
}
void noMemory(FunctionContext* ctx, int, Value**) { resultErrorNoMem(ctx); }

}  // namespace

TEST_F(VmTest, ScalarFunctionResultAndUserData) {
  static int increment = 1;
  FunctionDef* def = define(c, "plus", 1, plusOne, nullptr, nullptr, &increment);
  ASSERT_NE(def, nullptr);
  Assembler a(c);
  a.op(op::Integer, 41, 1);
  emitCall(a, def, 1, 2, 1);
  a.op(op::ResultRow, 2, 1);
  a.op(op::Halt);
  Statement* s = a.finish(2, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (Rows{{"42"}}));
}

TEST_F(VmTest, FunctionErrorsReachTheCaller) {
  struct Case {
    ScalarFunction f;
    int code;
    const char* message;
  } cases[] = {
      {fail, KORVEX_ERROR, "boom"},
      {failWithCode, KORVEX_BUSY, "database is locked"},
      {tooLong, KORVEX_TOOBIG, "string or blob too big"},
      {noMemory, KORVEX_NOMEM, "out of memory"},
  };
  setLimit(c, LIMIT_LENGTH, 100);
  for (const Case& k : cases) {
    FunctionDef* def = define(c, "f", 0, k.f);
    ASSERT_NE(def, nullptr);
    Assembler a(c);
    emitCall(a, def, 1, 1, 0);
    a.op(op::ResultRow, 1, 1);
    a.op(op::Halt);
    Statement* s = a.finish(1, 1, "SELECT f()");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stepStatement(s), k.code) << k.message;
    EXPECT_STREQ(errorMessage(c), k.message);
    finalizeStatement(s);
    // A failed allocation reported by a function is over once reported.
    EXPECT_FALSE(c->mallocFailed);
  }
  setLimit(c, LIMIT_LENGTH, 1000000000);
}

namespace {

struct AuxCounts {
  int created = 0;
  int destroyed = 0;
};
AuxCounts gAux;

void destroyAux(void* p) {
  gAux.destroyed++;
  delete static_cast<int*>(p);
}

// Keeps a per-argument counter as auxiliary data; when it already exists it
// is stored again (the same pointer), which must not destroy it.
void withAux(FunctionContext* ctx, int, Value**) {
  auto* data = static_cast<int*>(getAuxData(ctx, 0));
  if (!data) {
    data = new int(0);
    gAux.created++;
  }
  ++*data;
  setAuxData(ctx, 0, data, destroyAux);
  resultInt64(ctx, *data);
}

}  // namespace

TEST_F(VmTest, AuxiliaryDataLivesAsLongAsItsArgumentIsConstant) {
  FunctionDef* def = define(c, "aux", 1, withAux);
  ASSERT_NE(def, nullptr);
  for (bool constant : {true, false}) {
    gAux = {};
    Assembler a(c);
    a.op(op::Integer, 1000, 1);  // rows left
    a.op(op::Integer, 0, 3);     // argument
    int top = a.here();
    emitCall(a, def, 3, 2, 1, constant ? 1 : 0);
    int done = a.label();
    a.op(op::DecrJumpZero, 1, done);
    a.op(op::Goto, 0, top);
    a.place(done);
    a.op(op::ResultRow, 2, 1);
    a.op(op::Halt);
    Statement* s = a.finish(3, 1);
    ASSERT_NE(s, nullptr);
    // The counter survives every row only when the argument is constant.
    EXPECT_EQ(collectRows(s), (Rows{{constant ? "1000" : "1"}}));
    EXPECT_EQ(gAux.created, constant ? 1 : 1000);
    finalizeStatement(s);
    EXPECT_EQ(gAux.destroyed, gAux.created);
  }
}

namespace {

struct SumState {
  int64_t total;
  int64_t rows;
};

void sumStep(FunctionContext* ctx, int, Value** argv) {
  auto* st = static_cast<SumState*>(aggregateContext(ctx, sizeof(SumState)));
  if (!st) return;
  st->total += argv[0]->intValue();
  st->rows++;
}

// The total, or "empty" when no row was stepped (the accumulator is asked
// for with n = 0 and must answer none).
void sumFinal(FunctionContext* ctx) {
  auto* st = static_cast<SumState*>(aggregateContext(ctx, 0));
  if (!st) {
    resultText(ctx, "empty", -1, VALUE_STATIC);
    return;
  }
  resultInt64(ctx, st->total * 100 + st->rows);
}

void failingStep(FunctionContext* ctx, int, Value**) { resultError(ctx, "step failed", -1); }

}  // namespace

TEST_F(VmTest, AggregateStepsAndFinalises) {
  FunctionDef* def = define(c, "total", 1, nullptr, sumStep, sumFinal);
  ASSERT_NE(def, nullptr);
  for (int rows : {5, 0}) {
    Assembler a(c);
    a.op(op::Null, 0, 1);            // accumulator
    a.op(op::Integer, rows, 2);      // rows left
    int done = a.label();
    a.op(op::IfNot, 2, done);
    int top = a.here();
    a.op4(op::AggStep, 0, 2, 1, def, P4Function, 1);  // adds the counter
    a.op(op::DecrJumpZero, 2, done);
    a.op(op::Goto, 0, top);
    a.place(done);
    a.op4(op::AggFinal, 1, 1, 0, def, P4Function);
    a.op(op::ResultRow, 1, 1);
    a.op(op::Halt);
    Statement* s = a.finish(2, 1);
    ASSERT_NE(s, nullptr);
    // 5+4+3+2+1 over 5 rows; an empty input gives the finaliser no state.
    EXPECT_EQ(collectRows(s), (Rows{{rows ? "1505" : "empty"}}));
    finalizeStatement(s);
  }
  FunctionDef* bad = define(c, "bad", 1, nullptr, failingStep, sumFinal);
  Assembler a(c);
  a.op(op::Null, 0, 1);
  a.op(op::Integer, 1, 2);
  a.op4(op::AggStep, 0, 2, 1, bad, P4Function, 1);
  a.op4(op::AggFinal, 1, 1, 0, bad, P4Function);
  a.op(op::Halt);
  Statement* s = a.finish(2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stepStatement(s), KORVEX_ERROR);
  EXPECT_STREQ(errorMessage(c), "step failed");
}

TEST_F(VmTest, AccumulatorLeftByAnAbortedRunIsReleased) {
  // The statement stops with an error between step and final: the
  // accumulator is finalised when the registers are released (no leak).
  FunctionDef* def = define(c, "total", 1, nullptr, sumStep, sumFinal);
  Assembler a(c);
  a.op(op::Null, 0, 1);
  a.op(op::Integer, 3, 2);
  a.op4(op::AggStep, 0, 2, 1, def, P4Function, 1);
  a.op(op::Halt, KORVEX_ERROR, ActionAbort);
  Statement* s = a.finish(2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stepStatement(s), KORVEX_ERROR);
}

namespace {

CollationDef* gSeenCollation;

// max() over text keeping the best Value in its aggregate state; it reports
// the collation it was called with and sets the skip flag when the row did
// not become the new maximum.
void maxStep(FunctionContext* ctx, int, Value** argv) {
  gSeenCollation = callCollation(ctx);
  auto* best = static_cast<Value*>(aggregateContext(ctx, sizeof(Value)));
  if (!best) return;
  if (best->flags && compareValues(argv[0], best, gSeenCollation) <= 0) {
    ctx->skipFlag = 1;
    return;
  }
  best->copyFrom(*argv[0]);
}

void maxFinal(FunctionContext* ctx) {
  auto* best = static_cast<Value*>(aggregateContext(ctx, 0));
  if (!best) return;
  if (best->flags) resultValue(ctx, best);
  best->releaseFull();
}

}  // namespace

TEST_F(VmTest, CollSeqGivesTheCollationAndReceivesTheSkipFlag) {
  FunctionDef* def = define(c, "best", 1, nullptr, maxStep, maxFinal, nullptr,
                            FUNC_NEEDS_COLLATION);
  CollationDef* nocase = findCollation(c, ENC_UTF8, "NOCASE", false);
  ASSERT_NE(nocase, nullptr);
  Assembler a(c);
  a.op(op::Null, 0, 1);
  a.op(op::Integer, 0, 3);  // skips seen
  a.op(op::Integer, 1, 5);
  for (const char* v : {"b", "A", "c", "B"}) {
    a.op4(op::String8, 0, 2, 0, v, P4Static);
    a.op4(op::CollSeq, 4, 0, 0, nocase, P4Collation);
    a.op4(op::AggStep, 0, 2, 1, def, P4Function, 1);
    a.op(op::Add, 4, 3, 3);
  }
  a.op4(op::AggFinal, 1, 1, 0, def, P4Function);
  a.op(op::ResultRow, 1, 3);
  a.op(op::Halt);
  Statement* s = a.finish(5, 3);
  ASSERT_NE(s, nullptr);
  // Under NOCASE "c" is the largest; "A" and "B" did not change the best.
  EXPECT_EQ(collectRows(s), (Rows{{"c", "B", "2"}}));
  EXPECT_EQ(gSeenCollation, nocase);
}

namespace {

std::vector<int64_t> gTimes;
void now(FunctionContext* ctx, int, Value**) {
  int64_t t = statementTime(ctx);
  gTimes.push_back(t);
  resultInt64(ctx, t);
}

}  // namespace

TEST_F(VmTest, StatementTimeIsReadOncePerRun) {
  FunctionDef* def = define(c, "now", 0, now);
  Assembler a(c);
  emitCall(a, def, 1, 1, 0);
  a.op(op::ResultRow, 1, 1);
  emitCall(a, def, 1, 2, 0);
  a.op(op::ResultRow, 2, 1);
  a.op(op::Halt);
  Statement* s = a.finish(2, 1);
  ASSERT_NE(s, nullptr);
  gTimes.clear();
  collectRows(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  collectRows(s);
  ASSERT_EQ(gTimes.size(), 4u);
  EXPECT_GT(gTimes[0], 0);
  // The same instant across rows of one run; a new one for the next run.
  EXPECT_EQ(gTimes[0], gTimes[1]);
  EXPECT_EQ(gTimes[2], gTimes[3]);
  EXPECT_GT(gTimes[2], gTimes[0]);
}

namespace {

Statement* gInner;
void runsNested(FunctionContext* ctx, int, Value**) {
  resultInt64(ctx, stepStatement(gInner));
  resetStatement(gInner);
}

std::vector<std::string> gTraced;
void trace(void*, const char* sql) { gTraced.push_back(sql); }

}  // namespace

TEST_F(VmTest, TraceShowsBoundValuesAndNestedStatementsAsComments) {
  c->traceHook = trace;
  // The top-level statement: parameters ?, ?5-style numbers and names.
  char* names[6] = {};
  names[1] = memStrDup(":x");  // taken over by the program
  Assembler a(c);
  a.op(op::Init);
  a.op(op::Halt);
  Statement* s = a.finish(1, 0, "SELECT ?, :x, '?', ?6 -- ?\n, ?", 6, names);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(bindInt64(s, 1, 5), KORVEX_OK);
  ASSERT_EQ(bindText(s, 2, "it's", -1, kStaticData), KORVEX_OK);
  ASSERT_EQ(bindDouble(s, 3, 0.5), KORVEX_OK);
  ASSERT_EQ(bindBlob(s, 6, "\x01\xff", 2, kStaticData), KORVEX_OK);
  gTraced.clear();
  EXPECT_EQ(stepStatement(s), KORVEX_DONE);
  ASSERT_EQ(gTraced.size(), 1u);
  // The next "?" after ?6 is parameter 7, which does not exist: it stays.
  EXPECT_EQ(gTraced[0], "SELECT 5, 'it''s', '?', x'01ff' -- ?\n, ?");

  // A statement run from inside a function of another one.
  Assembler inner(c);
  inner.op(op::Init);
  inner.op(op::Halt);
  gInner = inner.finish(1, 0, "SELECT 1\nFROM t");
  ASSERT_NE(gInner, nullptr);
  FunctionDef* def = define(c, "nested", 0, runsNested);
  Assembler outer(c);
  outer.op(op::Init);
  emitCall(outer, def, 1, 1, 0);
  outer.op(op::Halt);
  Statement* o = outer.finish(1, 0, "SELECT nested()");
  ASSERT_NE(o, nullptr);
  gTraced.clear();
  EXPECT_EQ(stepStatement(o), KORVEX_DONE);
  EXPECT_EQ(gTraced, (std::vector<std::string>{"SELECT nested()", "-- SELECT 1\n-- FROM t"}));
  c->traceHook = nullptr;
}

TEST(FunctionContext, SettersOutsideAProgram) {
  Value out;
  out.init(nullptr);
  Value acc;
  acc.init(nullptr);
  FunctionDef def{};
  FunctionContext ctx{&out, &def, &acc, nullptr, -1, 0, 0, 0};
  resultReal(&ctx, std::nan(""));
  EXPECT_TRUE(out.isNull());
  resultZeroBlob(&ctx, -5);
  EXPECT_EQ(out.byteLength(), 0);
  EXPECT_TRUE(out.flags & VAL_BLOB);
  static const uint8_t marked[] = {0xFE, 0xFF, 0x00, 'h', 0x00, 'i', 0, 0};
  resultText16(&ctx, marked, -1, VALUE_TRANSIENT);
  EXPECT_STREQ(out.textValue(ENC_UTF8), "hi");
  resultErrorCode(&ctx, KORVEX_FULL);
  EXPECT_EQ(ctx.errorCode, KORVEX_FULL);
  // The output was not NULL, so it keeps its text.
  EXPECT_STREQ(out.textValue(ENC_UTF8), "hi");
  // No program: auxiliary data is destroyed at once.
  gAux = {};
  setAuxData(&ctx, 0, new int(1), destroyAux);
  EXPECT_EQ(gAux.destroyed, 1);
  // An accumulator is zero-filled; n <= 0 on a fresh one answers none.
  EXPECT_EQ(aggregateContext(&ctx, 0), nullptr);
  auto* state = static_cast<uint8_t*>(aggregateContext(&ctx, 40));
  ASSERT_NE(state, nullptr);
  for (int i = 0; i < 40; i++) EXPECT_EQ(state[i], 0);
  state[0] = 9;
  EXPECT_EQ(aggregateContext(&ctx, 40), state);
  acc.releaseFull();  // def has no finaliser: the state is just freed
  out.releaseFull();
}
