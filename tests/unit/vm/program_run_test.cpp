// Hand-assembled programs run through the statement interface: expressions,
// loops, subroutines, co-routines, sub-programs, halts and the checks of
// the execution loop.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "base/config.h"
#include "tests/unit/vm/vm_fixture.h"

using namespace korvex;
using namespace korvex::testing;

using Rows = std::vector<std::vector<std::string>>;

TEST_F(VmTest, ExpressionsReturnOneRowAndRerunAfterReset) {
  Assembler a(c);
  a.op(op::Integer, 6, 1);
  a.op(op::Integer, 7, 2);
  a.op(op::Multiply, 1, 2, 3);                      // r3 = 42
  a.op4(op::String8, 0, 4, 0, "x=", P4Static);      // r4 = 'x='
  a.op(op::Concat, 3, 4, 5);                        // r5 = 'x=' || 42
  int string8 = a.op4(op::String8, 0, 6, 0, "tail", P4Static);
  a.op(op::ResultRow, 3, 4);
  a.op(op::Halt);
  Statement* s = a.finish(6, 4, "expressions");
  ASSERT_NE(s, nullptr);
  int rc;
  EXPECT_EQ(collectRows(s, &rc), (Rows{{"42", "x=", "x=42", "tail"}}));
  EXPECT_EQ(rc, KORVEX_DONE);
  // String8 turned itself into String on its first run; a re-run sees it.
  EXPECT_EQ(s->program->ops[string8].opcode, op::String);
  EXPECT_EQ(s->program->ops[string8].p1, 4);
  EXPECT_EQ(resetStatement(s), KORVEX_OK);
  EXPECT_EQ(collectRows(s), (Rows{{"42", "x=", "x=42", "tail"}}));
  // Stepping a finished statement starts it over.
  EXPECT_EQ(collectRows(s), (Rows{{"42", "x=", "x=42", "tail"}}));
  EXPECT_EQ(c->activeStatements, 0);
}

TEST_F(VmTest, LoopAndSubroutine) {
  // r1 = sum of 1..100 computed with Add/Le/Goto; a subroutine doubles it.
  Assembler a(c);
  a.op(op::Integer, 0, 1);  // sum
  a.op(op::Integer, 0, 2);  // i
  a.op(op::Integer, 1, 3);
  a.op(op::Integer, 100, 4);
  int loop = a.here();
  a.op(op::Add, 3, 2, 2);  // i += 1
  a.op(op::Add, 2, 1, 1);  // sum += i
  int done = a.label();
  a.op(op::Ge, 4, done, 2);  // i >= 100 -> done
  a.op(op::Goto, 0, loop);
  a.place(done);
  int subroutine = a.label();
  a.op(op::Gosub, 5, subroutine);
  a.op(op::ResultRow, 1, 1);
  a.op(op::Halt);
  a.place(subroutine);
  a.op(op::Add, 1, 1, 1);
  a.op(op::Return, 5);
  Statement* s = a.finish(5, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (Rows{{"10100"}}));
  EXPECT_GE(s->program->statusCounters[STMT_STATUS_VM_STEP], 400);
}

TEST_F(VmTest, CoroutineYieldsRowsUntilItEnds) {
  Assembler a(c);
  int main = a.label();
  a.op(op::InitCoroutine, 1, main, 1);  // body starts at address 1
  for (int v = 1; v <= 3; v++) {
    a.op(op::Integer, v, 2);
    a.op(op::Yield, 1);
  }
  a.op(op::EndCoroutine, 1);
  a.place(main);
  int done = a.label();
  int next = a.op(op::Yield, 1, done);
  a.op(op::ResultRow, 2, 1);
  a.op(op::Goto, 0, next);
  a.place(done);
  a.op(op::Halt);
  Statement* s = a.finish(2, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (Rows{{"1"}, {"2"}, {"3"}}));
}

namespace {

// A trigger-like body: r3 = 10 * (caller's parameter), raised into the
// outermost program's register 5 with MemMax. With ignore the body halts
// with the ignore action instead of returning normally.
SubProgram* makeBody(Connection* c, bool ignore) {
  static int token;
  Assembler b(c);
  b.op(op::Param, 0, 1);
  b.op(op::Integer, 10, 2);
  b.op(op::Multiply, 1, 2, 3);
  b.op(op::MemMax, 5, 3);
  b.op(op::Halt, 0, ignore ? ActionIgnore : 0);
  return takeSubProgram(b.take(), 3, 0, &token);
}

// Main program: r1 = parameter, r5 = 0, r6 = 0; call the body; r6 = 1 after
// a normal return; the row is r5, r6.
Statement* callBody(Connection* c, SubProgram* body, int parameter) {
  Assembler a(c);
  linkSubProgram(a.program(), body);
  a.op(op::Integer, parameter, 1);
  a.op(op::Integer, 0, 5);
  a.op(op::Integer, 0, 6);
  int ignored = a.label();
  a.op4(op::Program, 1, ignored, 4, body, P4Program);
  a.op(op::Integer, 1, 6);
  a.place(ignored);
  a.op(op::ResultRow, 5, 2);
  a.op(op::Halt);
  return a.finish(6, 2);
}

}  // namespace

TEST_F(VmTest, SubProgramReadsCallerRegistersAndReturns) {
  SubProgram* body = makeBody(c, false);
  ASSERT_NE(body, nullptr);
  Statement* s = callBody(c, body, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (Rows{{"70", "1"}}));
  // The frame held by register 4 is reused by the next run.
  EXPECT_EQ(collectRows(s), (Rows{{"70", "1"}}));
}

TEST_F(VmTest, HaltWithIgnoreResumesAtTheCallersJumpTarget) {
  SubProgram* body = makeBody(c, true);
  ASSERT_NE(body, nullptr);
  Statement* s = callBody(c, body, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (Rows{{"20", "0"}}));
}

namespace {

// A body that enters itself again through its own Program instruction;
// with guard that instruction has the do-not-recurse flag.
SubProgram* makeRecursiveBody(Connection* c, bool guard) {
  static int token;
  Assembler b(c);
  b.op(op::Integer, 1, 1);
  int self = b.op5(op::Program, 1, 2, 2, guard ? 1 : 0);
  b.op(op::Halt);
  SubProgram* sub = takeSubProgram(b.take(), 2, 0, &token);
  if (sub) {
    sub->ops[self].p4.program = sub;
    sub->ops[self].p4Kind = P4Program;
  }
  return sub;
}

}  // namespace

TEST_F(VmTest, TriggerRecursionIsLimited) {
  setLimit(c, LIMIT_TRIGGER_DEPTH, 5);
  for (bool guard : {false, true}) {
    Assembler a(c);
    SubProgram* body = makeRecursiveBody(c, guard);
    ASSERT_NE(body, nullptr);
    linkSubProgram(a.program(), body);
    a.op(op::Integer, 1, 1);
    a.op4(op::Program, 1, 2, 2, body, P4Program);
    a.op(op::Halt);
    Statement* s = a.finish(2, 0);
    ASSERT_NE(s, nullptr);
    int rc = stepStatement(s);
    if (guard) {
      // The guard stops the body from entering itself again.
      EXPECT_EQ(rc, KORVEX_DONE);
    } else {
      EXPECT_EQ(rc, KORVEX_ERROR);
      EXPECT_STREQ(errorMessage(c), "too many levels of trigger recursion");
    }
    finalizeStatement(s);
  }
}

namespace {

struct LogCapture {
  std::vector<std::pair<int, std::string>> lines;
  static void callback(void* arg, int code, const char* message) {
    static_cast<LogCapture*>(arg)->lines.push_back({code, message});
  }
  LogCapture() {
    globalConfig().logArg = this;
    globalConfig().logCallback = callback;
  }
  ~LogCapture() {
    globalConfig().logCallback = nullptr;
    globalConfig().logArg = nullptr;
  }
  bool has(int code, const std::string& text) const {
    for (auto& [k, t] : lines) {
      if (k == code && t == text) return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(VmTest, HaltBuildsConstraintMessagesAndLogsThem) {
  struct Case {
    int code;
    uint8_t kind;
    const char* text;
    const char* message;
  } cases[] = {
      {KORVEX_CONSTRAINT_NOTNULL, HALT_NOTNULL, "t.x", "NOT NULL constraint failed: t.x"},
      {KORVEX_CONSTRAINT_UNIQUE, HALT_UNIQUE, "t.a, t.b", "UNIQUE constraint failed: t.a, t.b"},
      {KORVEX_CONSTRAINT_CHECK, HALT_CHECK, nullptr, "CHECK constraint failed"},
      {KORVEX_CONSTRAINT_FOREIGNKEY, HALT_FOREIGNKEY, nullptr, "FOREIGN KEY constraint failed"},
      {KORVEX_CONSTRAINT_TRIGGER, 0, "raised by hand", "raised by hand"},
      {KORVEX_ERROR, 0, nullptr, "SQL logic error or missing database"},
  };
  c->errorMask = 0xffffffff;  // extended codes
  for (const Case& k : cases) {
    LogCapture log;
    Assembler a(c);
    a.op(op::Init);
    a.op4(op::Halt, k.code, ActionAbort, 0, k.text, P4Static, k.kind);
    Statement* s = a.finish(1, 0, "insert");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(stepStatement(s), k.code);
    EXPECT_STREQ(errorMessage(c), k.message);
    EXPECT_EQ(errorCode(c), k.code);
    if (k.kind || k.text) {
      EXPECT_TRUE(log.has(k.code, std::string("abort at 1 in [insert]: ") + k.message))
          << k.message;
    }
    EXPECT_EQ(finalizeStatement(s), k.code);
  }
}

TEST_F(VmTest, HaltIfNullActsOnlyOnNull) {
  for (bool isNull : {false, true}) {
    Assembler a(c);
    if (isNull) {
      a.op(op::Null, 0, 1);
    } else {
      a.op(op::Integer, 3, 1);
    }
    a.op4(op::HaltIfNull, KORVEX_CONSTRAINT_NOTNULL, ActionAbort, 1, "t.y", P4Static,
          HALT_NOTNULL);
    a.op(op::ResultRow, 1, 1);
    a.op(op::Halt);
    Statement* s = a.finish(1, 1);
    ASSERT_NE(s, nullptr);
    int rc;
    Rows rows = collectRows(s, &rc);
    if (isNull) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(rc, KORVEX_CONSTRAINT);
      EXPECT_STREQ(errorMessage(c), "NOT NULL constraint failed: t.y");
    } else {
      EXPECT_EQ(rows, (Rows{{"3"}}));
    }
    finalizeStatement(s);
  }
}

TEST_F(VmTest, OnceFlagsAndIfFamily) {
  // A loop of three passes over: Once (taken after the first pass), If and
  // IfNot on NULL with P3 set, IfPos and DecrJumpZero.
  Assembler a(c);
  a.op(op::Integer, 3, 1);  // passes left
  a.op(op::Integer, 0, 2);  // once-block runs
  a.op(op::Integer, 0, 3);  // if-null jumps
  a.op(op::Null, 0, 4);
  a.op(op::Integer, 1, 5);
  int top = a.here();
  int skipOnce = a.label();
  a.op(op::Once, 0, skipOnce);
  a.op(op::Add, 5, 2, 2);
  a.place(skipOnce);
  int nullJump = a.label();
  a.op(op::If, 4, nullJump, 1);
  a.op(op::Goto, 0, a.here() + 2);
  a.place(nullJump);
  a.op(op::Add, 5, 3, 3);
  int finished = a.label();
  a.op(op::DecrJumpZero, 1, finished);
  a.op(op::IfPos, 1, top);
  a.place(finished);
  a.op(op::ResultRow, 1, 3);
  a.op(op::Halt);
  Statement* s = a.finish(5, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (Rows{{"0", "1", "3"}}));
  // Once-flags are cleared when the program halts: a re-run does the same.
  EXPECT_EQ(collectRows(s), (Rows{{"0", "1", "3"}}));
}

TEST_F(VmTest, InterruptFromAnotherThreadStopsALoop) {
  Assembler a(c);
  int top = a.op(op::Noop);
  a.op(op::Goto, 0, top);
  Statement* s = a.finish(1, 0, "spin");
  ASSERT_NE(s, nullptr);
  std::thread t([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    interruptConnection(c);
  });
  EXPECT_EQ(stepStatement(s), KORVEX_INTERRUPT);
  t.join();
  EXPECT_STREQ(errorMessage(c), "interrupted");
  finalizeStatement(s);

  // The next statement starts with the request cleared.
  Assembler b(c);
  b.op(op::Integer, 5, 1);
  b.op(op::ResultRow, 1, 1);
  b.op(op::Halt);
  Statement* next = b.finish(1, 1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(collectRows(next), (Rows{{"5"}}));
}

namespace {

int gProgressCalls;
int stopAtOnce(void*) {
  ++gProgressCalls;
  return 1;
}

}  // namespace

TEST_F(VmTest, ProgressCallbackAbortsEvenWithoutBackwardJumps) {
  c->progressHook = stopAtOnce;
  c->progressArg = nullptr;
  c->progressInterval = 1;
  gProgressCalls = 0;
  Assembler a(c);
  a.op(op::Integer, 1, 1);
  a.op(op::ResultRow, 1, 1);
  a.op(op::Halt);
  Statement* s = a.finish(1, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stepStatement(s), KORVEX_INTERRUPT);
  EXPECT_EQ(gProgressCalls, 1);
  EXPECT_STREQ(errorMessage(c), "interrupted");
  c->progressHook = nullptr;
}

TEST_F(VmTest, UnknownOpcodeFailsCleanly) {
  Assembler a(c);
  a.op(0, 0, 2, 0);
  a.op(op::Halt);
  Statement* s = a.finish(1, 0, nullptr, 0, nullptr, 0, nullptr, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stepStatement(s), KORVEX_INTERNAL);
  EXPECT_STREQ(errorMessage(c), "instruction ? is not available");
}

TEST_F(VmTest, FinishRejectsJumpsOutsideTheProgram) {
  for (bool placed : {false, true}) {
    Assembler a(c);
    int l = a.label();
    a.op(op::Goto, 0, l);
    if (placed) a.place(l);  // placed after the last instruction
    int rc = 0;
    EXPECT_EQ(a.finish(1, 0, nullptr, 0, nullptr, 0, &rc), nullptr);
    EXPECT_EQ(rc, KORVEX_INTERNAL);
  }
}

TEST_F(VmTest, AssemblyHelpers) {
  Assembler a(c);
  Program* p = a.program();
  a.op(op::Integer, 1, 1);
  // A compact list: the relative jump targets its own second entry.
  static const CompactOp list[] = {
      {op::Integer, 2, 2, 0},
      {op::Goto, 0, -2, 0},  // first + 1
  };
  int first = emitOpList(p, 2, list);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(p->ops[2].p2, 2);
  makeNoop(p, 2);  // the last instruction is dropped
  EXPECT_EQ(p->opCount, 2);
  int l = a.label();
  a.op(op::Goto, 0, l);
  a.place(l);
  a.op(op::RealAffinity, 1);
  EXPECT_TRUE(removeTrailingOp(p, op::RealAffinity));
  // The Goto's target is the address after the fixed point; it stays.
  EXPECT_FALSE(removeTrailingOp(p, op::Goto));
  a.op(op::Halt);
  setP4(p, -1, "abc", 0);
  EXPECT_EQ(p->ops[p->opCount - 1].p4Kind, P4Dynamic);
  EXPECT_STREQ(p->ops[p->opCount - 1].p4.z, "abc");
  setP4(p, -1, "abcdef", 2);
  EXPECT_STREQ(p->ops[p->opCount - 1].p4.z, "ab");
  setP4Int32(p, -1, -9);
  EXPECT_EQ(p->ops[p->opCount - 1].p4Kind, P4Int32);
  EXPECT_EQ(p->ops[p->opCount - 1].p4.i, -9);
  Statement* s = a.finish(2, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stepStatement(s), KORVEX_DONE);
}

TEST_F(VmTest, SetP4UnderMemoryFailureReleasesTheNewOperand) {
  Assembler a(c);
  a.op(op::Halt);
  auto* v = static_cast<Value*>(memAlloc(sizeof(Value)));
  v->init(c);
  v->setText("owned by the operand", -1, ENC_UTF8, VALUE_TRANSIENT);
  c->mallocFailed = true;
  setP4(a.program(), 0, v, P4Value);  // released, not stored
  c->mallocFailed = false;
  EXPECT_EQ(a.program()->ops[0].p4Kind, P4None);
}

namespace {

int gTicks;
int tick(void*) {
  ++gTicks;
  return 0;
}

}  // namespace

TEST_F(VmTest, ProgressCallbackRunsAtBackwardJumpsAndLetsTheLoopFinish) {
  // 100 passes of Add, Le, Goto with a callback every 10 instructions.
  c->progressHook = tick;
  c->progressInterval = 10;
  gTicks = 0;
  Assembler a(c);
  a.op(op::Integer, 0, 1);
  a.op(op::Integer, 1, 2);
  a.op(op::Integer, 100, 3);
  int loop = a.here();
  a.op(op::Add, 2, 1, 1);
  int done = a.label();
  a.op(op::Ge, 3, done, 1);
  a.op(op::Goto, 0, loop);
  a.place(done);
  a.op(op::ResultRow, 1, 1);
  a.op(op::Halt);
  Statement* s = a.finish(3, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (Rows{{"100"}}));
  // About one call per 10 of the ~300 instructions, made only at the Goto.
  EXPECT_GE(gTicks, 25);
  EXPECT_LE(gTicks, 31);
  c->progressHook = nullptr;
}

TEST_F(VmTest, String8ConvertsOnceForAUtf16Database) {
  c->encoding = ENC_UTF16LE;
  Assembler a(c);
  int string8 = a.op4(op::String8, 0, 1, 0, "h\xc3\xa9llo", P4Static);
  a.op(op::Integer, 7, 2);
  a.op(op::Concat, 2, 1, 3);  // numbers join the text in the database encoding
  a.op(op::ResultRow, 1, 3);
  a.op(op::Halt);
  Statement* s = a.finish(3, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (Rows{{"h\xc3\xa9llo", "7", "h\xc3\xa9llo7"}}));
  const Instruction& rewritten = s->program->ops[string8];
  EXPECT_EQ(rewritten.opcode, op::String);
  EXPECT_EQ(rewritten.p4Kind, P4Dynamic);
  EXPECT_EQ(rewritten.p1, 10);  // five UTF-16 code units
  EXPECT_EQ(std::memcmp(rewritten.p4.z, "h\0\xe9\0l\0l\0o\0", 10), 0);
  // A re-run uses the converted text as it is.
  EXPECT_EQ(collectRows(s), (Rows{{"h\xc3\xa9llo", "7", "h\xc3\xa9llo7"}}));
  finalizeStatement(s);
  c->encoding = ENC_UTF8;
}

TEST_F(VmTest, OnceFlagsAreClearedWhenARunFailsInsideASubProgram) {
  static int token;
  Assembler body(c);
  body.op4(op::Halt, KORVEX_ERROR, ActionAbort, 0, "raised in the body", P4Static);
  SubProgram* sub = takeSubProgram(body.take(), 1, 0, &token);
  ASSERT_NE(sub, nullptr);
  Assembler a(c);
  linkSubProgram(a.program(), sub);
  a.op(op::Integer, 0, 1);
  int skip = a.label();
  a.op(op::Once, 0, skip);
  a.op(op::Integer, 1, 1);  // the one-time block
  a.place(skip);
  a.op(op::ResultRow, 1, 1);
  a.op4(op::Program, 0, a.here() + 1, 2, sub, P4Program);
  a.op(op::Halt);
  Statement* s = a.finish(2, 1);
  ASSERT_NE(s, nullptr);
  for (int run = 0; run < 2; run++) {
    int rc;
    // Each run starts with clear flags, so the one-time block runs again.
    EXPECT_EQ(collectRows(s, &rc), (Rows{{"1"}})) << run;
    EXPECT_EQ(rc, KORVEX_ERROR);
    EXPECT_STREQ(errorMessage(c), "raised in the body");
  }
}
