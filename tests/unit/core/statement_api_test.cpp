// The statement operations that need the machine: binding, column access,
// parameter names, stepping states, counters and error reporting.
#include <cstring>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/config.h"
#include "tests/support/fault_alloc.h"
#include "tests/unit/vm/vm_fixture.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Programs are assembled by hand and the SQL string is only a label, so a test may pass any text
// without changing what runs.
class StatementTest : public VmTest {
 protected:
  // SELECT ?1, ?2 as a program; parameter names ":a" and "$b" when named.
  Statement* selectParameters(const char* sql = "SELECT :a, $b", bool named = true,
                              bool keepSql = true) {
    char* names[2] = {named ? memStrDup(":a") : nullptr, named ? memStrDup("$b") : nullptr};
    Assembler a(c);
    // Each Variable copies one parameter into the register of the same number, and ResultRow
    // returns registers 1 and 2. A full run is therefore one KORVEX_ROW followed by KORVEX_DONE.
    a.op(op::Init);
    a.op(op::Variable, 1, 1);
    a.op(op::Variable, 2, 2);
    a.op(op::ResultRow, 1, 2);
    a.op(op::Halt);
    Statement* s = a.finish(2, 2, sql, 2, names);
    // This flag decides whether a step reports the precise error code and whether binding can
    // expire the statement, so tests of either rule switch it off.
    if (s) s->keepSql = keepSql;
    return s;
  }
};

// Captures log messages while it is in scope. The callback and its argument are global, so only
// one of these can be active at a time.
struct LogLines {
  std::vector<std::string> lines;
  static void callback(void* arg, int, const char* message) {
    static_cast<LogLines*>(arg)->lines.push_back(message);
  }
  LogLines() {
    globalConfig().logArg = this;
    globalConfig().logCallback = callback;
  }
  ~LogLines() { globalConfig().logCallback = nullptr; }
};

int gReleased;
void countRelease(void*) { ++gReleased; }

}  // namespace

TEST_F(StatementTest, BindChecksIndexAndState) {
  Statement* s = selectParameters();
  ASSERT_NE(s, nullptr);
  // Parameters count from 1, so with two of them 0 and 3 are the nearest bad indices.
  for (int index : {0, 3, -1}) {
    EXPECT_EQ(bindInt64(s, index, 1), KORVEX_RANGE);
    EXPECT_EQ(errorCode(c), KORVEX_RANGE);
  }
  EXPECT_EQ(bindNull(nullptr, 1), KORVEX_MISUSE);
  ASSERT_EQ(bindInt64(s, 1, 7), KORVEX_OK);
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  {
    LogLines log;
    EXPECT_EQ(bindInt64(s, 1, 8), KORVEX_MISUSE);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0], "bind on a busy prepared statement: [SELECT :a, $b]");
  }
  ASSERT_EQ(stepStatement(s), KORVEX_DONE);
  // Halted: still not bindable until reset.
  EXPECT_EQ(bindInt64(s, 1, 8), KORVEX_MISUSE);
  EXPECT_EQ(resetStatement(s), KORVEX_OK);
  EXPECT_EQ(bindInt64(s, 1, 8), KORVEX_OK);
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  // The row shows 8, not 7, so the refused binds changed nothing and the one after the reset took
  // effect.
  EXPECT_EQ(columnInt64(s, 0), 8);
  EXPECT_EQ(columnType(s, 1), DATATYPE_NULL);  // bindings start NULL
}

TEST_F(StatementTest, BindLengthRules) {
  Statement* s = selectParameters();
  ASSERT_NE(s, nullptr);
  gReleased = 0;
  static char data[4] = "abc";
  // The length 0x80000000 is one more than a signed 32-bit integer can hold. It has to be refused
  // before the bytes are read, as only four exist.
  EXPECT_EQ(bindText(s, 1, data, 0x80000000LL, countRelease), KORVEX_TOOBIG);
  EXPECT_EQ(bindBlob(s, 2, data, 0x80000000LL, countRelease), KORVEX_TOOBIG);
  EXPECT_EQ(gReleased, 2);
  // A failing bind still hands the bytes back.
  EXPECT_EQ(bindText(s, 9, data, 3, countRelease), KORVEX_RANGE);
  EXPECT_EQ(gReleased, 3);
  EXPECT_EQ(bindZeroBlob(s, 1, 0x80000000LL), KORVEX_TOOBIG);
  setLimit(c, LIMIT_LENGTH, 2);
  // A length of -1 means up to the terminating zero, so the text measures 3 and exceeds the limit
  // of 2.
  EXPECT_EQ(bindText(s, 1, "abc", -1, kTransientData), KORVEX_TOOBIG);
  EXPECT_EQ(bindZeroBlob(s, 2, 3), KORVEX_TOOBIG);
  setLimit(c, LIMIT_LENGTH, 1000000000);
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  // None of the refused binds left a partial value behind.
  EXPECT_EQ(columnType(s, 0), DATATYPE_NULL);
  EXPECT_EQ(columnType(s, 1), DATATYPE_NULL);
}

TEST_F(StatementTest, BindingAPlanParameterExpiresAKeptStatement) {
  struct Case {
    bool keepSql;
    // Bit index - 1 stands for a parameter: 0x2 covers parameter 2 but not 1. A matching bit
    // expires the statement only if its SQL is kept, as the third case shows.
    uint32_t mask;
    int index;
    bool expires;
  } cases[] = {
      {true, 0x2, 2, true},   {true, 0x2, 1, false},       {false, 0x2, 2, false},
      {true, 0xffffffffu, 1, true}, {true, 0, 1, false},
  };
  for (const Case& k : cases) {
    Statement* s = selectParameters("SELECT ?, ?", false, k.keepSql);
    ASSERT_NE(s, nullptr);
    s->parameterMask = k.mask;
    ASSERT_EQ(bindInt64(s, k.index, 1), KORVEX_OK);
    EXPECT_EQ(s->expired, k.expires) << (&k - cases);
    finalizeStatement(s);
  }
}

TEST_F(StatementTest, ExpiredStatementFailsBeforeItStarts) {
  Statement* s = selectParameters("SELECT ?, ?", false, false);
  ASSERT_NE(s, nullptr);
  s->expired = true;
  // The step gives the general code because the SQL is not kept; the reset then gives the precise
  // one. The statement never counted as active.
  EXPECT_EQ(stepStatement(s), KORVEX_ERROR);
  EXPECT_EQ(c->activeStatements, 0);
  EXPECT_EQ(resetStatement(s), KORVEX_SCHEMA);
  EXPECT_EQ(errorCode(c), KORVEX_SCHEMA);
}

TEST_F(StatementTest, ParameterNamesAndIndices) {
  Statement* s = selectParameters();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(parameterCount(s), 2);
  EXPECT_STREQ(parameterName(s, 1), ":a");
  EXPECT_STREQ(parameterName(s, 2), "$b");
  EXPECT_EQ(parameterName(s, 3), nullptr);
  EXPECT_EQ(parameterIndex(s, "$b"), 2);
  // The leading sign is part of the name, so ":b" does not find "$b", and a bare ":" does not
  // match as a prefix. Zero means not found, which is free because indices start at 1.
  EXPECT_EQ(parameterIndex(s, ":b"), 0);
  EXPECT_EQ(parameterIndex(s, ":"), 0);
}

TEST_F(StatementTest, ColumnAccessConvertsAndChecksRange) {
  Statement* s = selectParameters();
  ASSERT_NE(s, nullptr);
  // No current row yet.
  EXPECT_EQ(columnInt64(s, 0), 0);
  // Reading without a row returns a zero value and leaves the error on the connection, the only
  // way to tell it from a real 0.
  EXPECT_EQ(errorCode(c), KORVEX_RANGE);
  ASSERT_EQ(bindDouble(s, 1, 2.5), KORVEX_OK);
  // The zero byte in the middle is why the length is given and the result compared with memcmp.
  ASSERT_EQ(bindBlob(s, 2, "a\0b", 3, kStaticData), KORVEX_OK);
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  EXPECT_EQ(columnType(s, 0), DATATYPE_FLOAT);
  EXPECT_STREQ(columnText(s, 0), "2.5");
  // Three is the length of the text "2.5", yet the integer read afterwards still comes from the
  // number and is cut to 2.
  EXPECT_EQ(columnBytes(s, 0), 3);
  EXPECT_EQ(columnInt64(s, 0), 2);
  EXPECT_EQ(columnType(s, 1), DATATYPE_BLOB);
  EXPECT_EQ(columnBytes(s, 1), 3);
  EXPECT_EQ(std::memcmp(columnBlob(s, 1), "a\0b", 3), 0);
  EXPECT_DOUBLE_EQ(columnDouble(s, 1), 0.0);
  for (int column : {-1, 2}) {
    EXPECT_EQ(columnType(s, column), DATATYPE_NULL);
    EXPECT_EQ(columnText(s, column), nullptr);
    EXPECT_EQ(errorCode(c), KORVEX_RANGE);
  }
  EXPECT_EQ(columnName(s, 2), nullptr);
  EXPECT_EQ(columnCount(s), 2);
  EXPECT_EQ(columnCount(nullptr), 0);
}

TEST_F(StatementTest, ColumnConversionOutOfMemory) {
  Statement* s = selectParameters();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(bindInt64(s, 1, 123456), KORVEX_OK);
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  // Turning the bound integer into text needs memory, and that first allocation fails.
  korvex::testing::armAllocationFault(1, true);
  const char* text = columnText(s, 0);
  korvex::testing::disarmAllocationFault();
  EXPECT_EQ(text, nullptr);
  // The failure moves from the connection's flag into the program's result and the error code, so
  // the connection stays usable.
  EXPECT_EQ(s->program->rc, KORVEX_NOMEM);
  EXPECT_FALSE(c->mallocFailed);
  EXPECT_EQ(errorCode(c), KORVEX_NOMEM);
}

TEST_F(StatementTest, CountersInterruptClearingAndProfile) {
  // Static, because the hook is a plain function pointer and its lambda can capture nothing.
  static std::vector<std::string> profiled;
  profiled.clear();
  c->profileHook = [](void*, const char* sql, uint64_t) { profiled.push_back(sql); };
  Statement* first = selectParameters("SELECT 1");
  Statement* second = selectParameters("SELECT 2");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(stepStatement(first), KORVEX_ROW);
  EXPECT_EQ(c->activeStatements, 1);
  EXPECT_EQ(c->activeReaders, 0);  // no database is read
  // With another statement active a pending interrupt is not cleared.
  interruptConnection(c);
  // The first statement is still on its row, so the request stays pending and stops both of them.
  EXPECT_EQ(stepStatement(second), KORVEX_INTERRUPT);
  EXPECT_EQ(stepStatement(first), KORVEX_INTERRUPT);
  EXPECT_EQ(c->activeStatements, 0);
  // With none active it is cleared when a statement starts.
  interruptConnection(c);
  EXPECT_EQ(stepStatement(second), KORVEX_ROW);
  EXPECT_EQ(stepStatement(second), KORVEX_DONE);
  EXPECT_EQ(c->activeStatements, 0);
  // One entry is added as each run ends, interrupted runs included: the second statement's, the
  // first's, then the second's complete one.
  EXPECT_EQ(profiled, (std::vector<std::string>{"SELECT 2", "SELECT 1", "SELECT 2"}));
  c->profileHook = nullptr;
}

TEST_F(StatementTest, PendingMemoryFailureFailsTheStep) {
  Statement* s = selectParameters();
  ASSERT_NE(s, nullptr);
  // Set by hand as if an earlier allocation had failed; the step takes the flag over and clears
  // it.
  c->mallocFailed = true;
  EXPECT_EQ(stepStatement(s), KORVEX_NOMEM);
  EXPECT_FALSE(c->mallocFailed);
  // The failure sticks to the run until it is reset.
  EXPECT_EQ(stepStatement(s), KORVEX_NOMEM);
  // The reset returns the old failure once and makes the program runnable again.
  EXPECT_EQ(resetStatement(s), KORVEX_NOMEM);
  EXPECT_EQ(stepStatement(s), KORVEX_ROW);
}

TEST_F(StatementTest, ResetAndFinalizeReportTheLastRun) {
  Assembler a(c);
  // The Halt carries the constraint's name and kind, from which the message is built. Its code is
  // an extended one, while the reset returns the primary KORVEX_CONSTRAINT.
  a.op4(op::Halt, KORVEX_CONSTRAINT_CHECK, ActionAbort, 0, "c1", P4Static, HALT_CHECK);
  Statement* s = a.finish(1, 0, "INSERT");
  ASSERT_NE(s, nullptr);
  s->keepSql = false;
  // Not kept: the step reports KORVEX_ERROR, the reset the precise code.
  EXPECT_EQ(stepStatement(s), KORVEX_ERROR);
  EXPECT_EQ(resetStatement(s), KORVEX_CONSTRAINT);
  EXPECT_STREQ(errorMessage(c), "CHECK constraint failed: c1");
  EXPECT_EQ(resetStatement(s), KORVEX_OK);  // nothing ran since
  EXPECT_EQ(stepStatement(s), KORVEX_ERROR);
  // Finalizing straight after the failed step reports that run just as a reset would.
  EXPECT_EQ(finalizeStatement(s), KORVEX_CONSTRAINT);
  EXPECT_EQ(finalizeStatement(nullptr), KORVEX_OK);
  EXPECT_EQ(resetStatement(nullptr), KORVEX_OK);
  EXPECT_EQ(stepStatement(nullptr), KORVEX_MISUSE);
}
