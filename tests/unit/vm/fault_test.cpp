// Out of memory at every allocation of assembling, finishing and running
// the programs of the other tests: each run either gives the right rows or
// reports KORVEX_NOMEM, and nothing leaks (the sanitizer build checks the
// rest).
#include <functional>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "core/function_registry.h"
#include "tests/support/fault_alloc.h"
#include "tests/unit/vm/vm_fixture.h"
#include "vm/function_context.h"

using namespace korvex;
using namespace korvex::testing;

using Rows = std::vector<std::vector<std::string>>;

namespace {

using Builder = std::function<Statement*(Connection*, int*)>;

// One program to sweep: build returns the finished statement, or null with the result code set,
// and expected holds the rows of a run in which no allocation fails.
struct Scenario {
  const char* name;
  Builder build;
  Rows expected;
};

// Keeps a 16-byte block as auxiliary data of argument 0 and allocates only when none is there yet.
// Registering memFree hands the block over, so it must not be freed here.
void keepAux(FunctionContext* ctx, int, Value** argv) {
  void* data = getAuxData(ctx, 0);
  if (!data) {
    data = memAlloc(16);
    if (!data) {
      resultErrorNoMem(ctx);
      return;
    }
    setAuxData(ctx, 0, data, memFree);
  }
  resultText(ctx, argv[0]->textValue(ENC_UTF8), -1, VALUE_TRANSIENT);
}

// The first step creates a zeroed counter and later steps of the same group get it back. When it
// cannot be allocated the pointer is null and the step does nothing.
void countStep(FunctionContext* ctx, int, Value**) {
  auto* n = static_cast<int64_t*>(aggregateContext(ctx, sizeof(int64_t)));
  if (n) ++*n;
}

void countFinal(FunctionContext* ctx) {
  // Size 0 asks for the existing counter without creating one, so a group that never had a step
  // ends as 0.
  auto* n = static_cast<int64_t*>(aggregateContext(ctx, 0));
  resultInt64(ctx, n ? *n : 0);
}

Statement* expressions(Connection* c, int* rc) {
  Assembler a(c);
  a.op(op::Init);
  a.op4(op::String8, 0, 1, 0, "abc", P4Static);
  a.op(op::Integer, 12, 2);
  // Register 3 becomes "abc" followed by 12, which is "abc12". The copy in register 4 is then
  // appended to itself, so source and target of that Concat are the same register.
  a.op(op::Concat, 2, 1, 3);
  a.op(op::Copy, 3, 4);
  a.op(op::Concat, 4, 4, 4);
  a.op(op::ResultRow, 3, 2);
  a.op(op::Halt);
  return a.finish(4, 2, "expressions", 0, nullptr, 0, rc);
}

Statement* loop(Connection* c, int* rc) {
  Assembler a(c);
  a.op(op::Integer, 0, 1);
  a.op(op::Integer, 1, 2);
  a.op(op::Integer, 50, 3);
  int top = a.here();
  // Register 1 grows by 1 each round until it reaches the 50 in register 3, and Ge then leaves the
  // loop.
  a.op(op::Add, 2, 1, 1);
  int done = a.label();
  a.op(op::Ge, 3, done, 1);
  a.op(op::Goto, 0, top);
  a.place(done);
  a.op(op::ResultRow, 1, 1);
  // Adding 4, 2, 4 reads back as 2, 4: the row set sorts its entries and drops the duplicate.
  for (int v : {4, 2, 4}) {
    a.op(op::Integer, v, 5);
    a.op(op::RowSetAdd, 4, 5);
  }
  int empty = a.label();
  int read = a.op(op::RowSetRead, 4, empty, 5);
  a.op(op::ResultRow, 5, 1);
  a.op(op::Goto, 0, read);
  a.place(empty);
  a.op(op::Halt);
  return a.finish(5, 1, nullptr, 0, nullptr, 0, rc);
}

Statement* functions(Connection* c, int* rc) {
  FunctionDef* scalar = findFunction(c, "keep", 4, 1, ENC_UTF8, false);
  FunctionDef* count = findFunction(c, "cnt", 3, 1, ENC_UTF8, false);
  Assembler a(c);
  a.op(op::Null, 0, 1);
  a.op(op::Integer, 3, 2);
  a.op4(op::String8, 0, 3, 0, "constant", P4Static);
  int top = a.here();
  a.op4(op::Function, 1, 3, 4, scalar, P4Function, 1);
  a.op4(op::AggStep, 0, 4, 1, count, P4Function, 1);
  a.op(op::ResultRow, 4, 1);
  int done = a.label();
  // Register 2 starts at 3 and jumps on reaching zero, so the body runs three times: three
  // "constant" rows, then a count of 3.
  a.op(op::DecrJumpZero, 2, done);
  a.op(op::Goto, 0, top);
  a.place(done);
  a.op4(op::AggFinal, 1, 1, 0, count, P4Function);
  a.op(op::ResultRow, 1, 1);
  a.op(op::Halt);
  return a.finish(4, 1, "functions", 0, nullptr, 0, rc);
}

Statement* coroutineAndSubProgram(Connection* c, int* rc) {
  static int token;
  Assembler a(c);
  Assembler body(c);
  // Param fetches the parent's register 2, the first argument given to Program, and MemMax raises
  // the parent's register 3 to it. The yielded 5 and 9 therefore show up as the rows 5 and 9.
  body.op(op::Param, 0, 1);
  body.op(op::MemMax, 3, 1);
  body.op(op::Halt);
  SubProgram* sub = body.program() ? takeSubProgram(body.take(), 1, 0, &token) : nullptr;
  // Failures persist, so a body can only exist when the program does.
  if (!sub || !a.program()) {
    *rc = KORVEX_NOMEM;
    return nullptr;
  }
  linkSubProgram(a.program(), sub);
  a.op(op::Integer, 0, 3);
  int main = a.label();
  // The coroutine body starts right after this instruction, hence here() + 1, while control jumps
  // over it to main.
  a.op(op::InitCoroutine, 1, main, a.here() + 1);
  for (int v : {5, 9}) {
    a.op(op::Integer, v, 2);
    a.op(op::Yield, 1);
  }
  a.op(op::EndCoroutine, 1);
  a.place(main);
  int done = a.label();
  // Each Yield resumes the coroutine for its next value, and jumps to done once EndCoroutine has
  // been reached.
  int next = a.op(op::Yield, 1, done);
  a.op4(op::Program, 2, done, 4, sub, P4Program);
  a.op(op::ResultRow, 3, 1);
  a.op(op::Goto, 0, next);
  a.place(done);
  a.op(op::Halt);
  return a.finish(4, 1, nullptr, 0, nullptr, 0, rc);
}

Statement* explainListing(Connection* c, int* rc) {
  Assembler a(c);
  a.op(op::Init);
  a.op4(op::Halt, 0, 0, 0, "done", 0);
  return a.finish(1, 0, "EXPLAIN", 0, nullptr, 1, rc);
}

}  // namespace

class FaultTest : public VmTest {};

TEST_F(FaultTest, EveryAllocationFailureIsReportedAndLeaksNothing) {
  ASSERT_EQ(createFunction(c, "keep", 1, ENC_UTF8, nullptr, keepAux, nullptr, nullptr, nullptr),
            KORVEX_OK);
  ASSERT_EQ(createFunction(c, "cnt", 1, ENC_UTF8, nullptr, nullptr, countStep, countFinal,
                           nullptr),
            KORVEX_OK);
  const Scenario scenarios[] = {
      {"expressions", expressions, {{"abc12", "abc12abc12"}}},
      {"loop", loop, {{"50"}, {"2"}, {"4"}}},
      {"functions", functions, {{"constant"}, {"constant"}, {"constant"}, {"3"}}},
      {"coroutine", coroutineAndSubProgram, {{"5"}, {"9"}}},
      {"explain",
       explainListing,
       {{"0", "Init", "0", "0", "0", "", "00", "NULL"},
        {"1", "Halt", "0", "0", "0", "done", "00", "NULL"}}},
  };
  for (const Scenario& scenario : scenarios) {
    // The error state is cleared before the baseline is taken, and again before every comparison,
    // so that memory kept for an error is not counted as a leak.
    setErrorCode(c, KORVEX_OK);
    const int64_t baseline = memoryUsed();
    bool completed = false;
    int iterations = 0;
    for (int n = 1; n < 2000 && !completed; n++) {
      iterations = n;
      // The fault persists: from the n-th allocation on, every further one fails too, so error
      // handling has to manage without memory.
      armAllocationFault(n, true);
      int rc = KORVEX_OK;
      Statement* s = scenario.build(c, &rc);
      Rows rows;
      // Starting from the build's code means that a scenario returning no statement is still
      // judged by the error it reported.
      int last = rc;
      if (s) rows = collectRows(s, &last);
      const bool hit = allocationFaultsHit() > 0;
      disarmAllocationFault();
      if (s) finalizeStatement(s);
      if (!hit) {
        EXPECT_EQ(rows, scenario.expected) << scenario.name;
        EXPECT_EQ(last, KORVEX_DONE) << scenario.name;
        completed = true;
      } else {
        // A failure may also surface inside a row, as a "<nomem>" cell, while stepping itself goes
        // on. A fault that was absorbed is accepted only if the rows are complete and correct.
        bool reported = last == KORVEX_NOMEM;
        for (auto& row : rows) {
          for (auto& cell : row) reported |= cell == "<nomem>";
        }
        EXPECT_TRUE(reported || (rows == scenario.expected && last == KORVEX_DONE))
            << scenario.name << ": failing allocation " << n << " gave " << last;
      }
      // All passes share the fixture's connection, so a flag left set would make the next pass
      // fail before its own fault is reached.
      c->mallocFailed = false;
      setErrorCode(c, KORVEX_OK);
      EXPECT_EQ(memoryUsed(), baseline) << scenario.name << ": leak after failing allocation " << n;
    }
    EXPECT_TRUE(completed) << scenario.name;
    EXPECT_GT(iterations, 5) << scenario.name;  // the sweep reached the run
  }
}
