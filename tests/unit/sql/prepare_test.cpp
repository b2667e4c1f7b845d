// Preparing statements: the tail, text given with a length, comments-only
// text, the kept SQL text, EXPLAIN column names, parameters and the error
// hand-over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "tests/support/test_platform.h"
#include "vm/function_context.h"

using namespace korvex;

namespace {

// Fixture that gives each test a new database file and one open connection, c_. Tests go through
// prepare(), which reports the tail as an offset, and firstValue(), which steps once and turns the
// outcome into text; failures are then read back from c_. A test finalizes its own statements
// before TearDown closes the connection and checks that result too. The process id in the path
// keeps test processes that run side by side off each other's file.
class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "korvex-prepare-" + std::to_string(korvex::testing::currentProcessId()) + ".db";
    // An aborted earlier run with the same process id can leave its file behind, and OpenCreate
    // would open that one instead of starting empty.
    std::remove(path_.c_str());
    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, nullptr, &c_), KORVEX_OK);
  }
  void TearDown() override {
    EXPECT_EQ(closeConnection(c_), KORVEX_OK);
    std::remove(path_.c_str());
  }

  // Prepares sql (length -1: zero-terminated) and returns the code; *s and
  // the tail offset are set.
  int prepare(const char* sql, int length, Statement** s, int* tailOffset = nullptr) {
    // Starts as null so that a tail which was not set shows up as offset -1. The subtraction needs
    // a tail that points into the text passed in.
    const char* tail = nullptr;
    const int rc = prepareStatement(c_, sql, length, true, s, &tail);
    if (tailOffset) *tailOffset = tail ? int(tail - sql) : -1;
    return rc;
  }

  std::string firstValue(Statement* s) {
    // The failure text becomes the returned value, so a failed comparison prints the reason. The
    // column text is copied into the string, which therefore outlives the statement.
    if (stepStatement(s) != KORVEX_ROW) return "<no row: " + std::string(errorMessage(c_)) + ">";
    const char* text = columnText(s, 0);
    return text ? text : "<null>";
  }

  std::string path_;
  Connection* c_ = nullptr;
};

TEST_F(Prepare, TheTailIsWhereTheNextStatementStarts) {
  const char* sql = "SELECT 1;  SELECT 2";
  Statement* s = nullptr;
  int tail = 0;
  ASSERT_EQ(prepare(sql, -1, &s, &tail), KORVEX_OK);
  // "SELECT 1;" has nine characters: the tail stands just after the semicolon, and the two blanks
  // belong to the rest.
  EXPECT_EQ(tail, 9);
  EXPECT_STREQ(s->sqlText, "SELECT 1;");
  EXPECT_EQ(firstValue(s), "1");
  EXPECT_EQ(finalizeStatement(s), KORVEX_OK);
  ASSERT_EQ(prepare(sql + tail, -1, &s, &tail), KORVEX_OK);
  // Counted from the new start: two blanks and "SELECT 2" make 10, the end of the text.
  EXPECT_EQ(tail, 10);
  EXPECT_EQ(firstValue(s), "2");
  finalizeStatement(s);
}

TEST_F(Prepare, BlanksAndCommentsMakeNoStatement) {
  for (const char* sql : {"", "   ", "-- only a comment", "/* block */ ;;"}) {
    // A pointer that is not null, and is not followed, shows that prepareStatement itself writes
    // null. The code is KORVEX_OK here, so callers have to test the pointer as well.
    Statement* s = reinterpret_cast<Statement*>(1);
    EXPECT_EQ(prepare(sql, -1, &s), KORVEX_OK) << sql;
    EXPECT_EQ(s, nullptr) << sql;
  }
}

TEST_F(Prepare, TextWithALengthIsCutThere) {
  const char* sql = "SELECT 12345";
  Statement* s = nullptr;
  int tail = 0;
  // Nine bytes are "SELECT " (7) and "12"; the digits 345 must reach neither the value nor the
  // kept text.
  ASSERT_EQ(prepare(sql, 9, &s, &tail), KORVEX_OK);
  EXPECT_EQ(tail, 9);  // mapped back into the caller's text
  EXPECT_EQ(firstValue(s), "12");
  EXPECT_STREQ(s->sqlText, "SELECT 12");
  finalizeStatement(s);
  // A terminator inside the length: parsed in place.
  ASSERT_EQ(prepare("SELECT 3", 9, &s), KORVEX_OK);
  // "SELECT 3" has eight characters, so the ninth byte of the length is the literal's own
  // terminator.
  EXPECT_EQ(firstValue(s), "3");
  finalizeStatement(s);
}

TEST_F(Prepare, TooLongTextIsRefused) {
  // The limit counts bytes of text: 8 given against 5 allowed. It is set on this test's
  // connection, which TearDown closes.
  setLimit(c_, LIMIT_SQL_LENGTH, 5);
  Statement* s = nullptr;
  EXPECT_EQ(prepare("SELECT 1", 8, &s), KORVEX_TOOBIG);
  EXPECT_EQ(s, nullptr);
  EXPECT_STREQ(errorMessage(c_), "statement too long");
}

TEST_F(Prepare, ErrorsGoToTheConnectionAndSuccessClearsThem) {
  // Preset to a non-null value, so the null below must come from the failing call.
  Statement* s = reinterpret_cast<Statement*>(1);
  EXPECT_EQ(prepare("SELECT x", -1, &s), KORVEX_ERROR);
  EXPECT_EQ(s, nullptr);
  EXPECT_STREQ(errorMessage(c_), "no such column: x");
  ASSERT_EQ(prepare("SELECT 1", -1, &s), KORVEX_OK);
  EXPECT_EQ(errorCode(c_), KORVEX_OK);
  finalizeStatement(s);
}

TEST_F(Prepare, ExplainColumns) {
  Statement* s = nullptr;
  ASSERT_EQ(prepare("EXPLAIN SELECT 1", -1, &s), KORVEX_OK);
  // Names and count can be read before the first step: the columns of EXPLAIN are fixed by the
  // statement kind, not by the SELECT behind it.
  ASSERT_EQ(columnCount(s), 8);
  EXPECT_STREQ(columnName(s, 0), "addr");
  EXPECT_STREQ(columnName(s, 7), "comment");
  finalizeStatement(s);
  ASSERT_EQ(prepare("EXPLAIN QUERY PLAN SELECT 1", -1, &s), KORVEX_OK);
  ASSERT_EQ(columnCount(s), 4);
  EXPECT_STREQ(columnName(s, 0), "selectid");
  EXPECT_STREQ(columnName(s, 3), "detail");
  finalizeStatement(s);
}

TEST_F(Prepare, ParametersAreNumberedAndNamed) {
  struct Case {
    const char* sql;
    int count;
  };
  // The count is the highest number in use, not how many parameters are written. ?5 alone gives 5;
  // the second :a reuses number 1, so the ? after it is 2; in "?, ?3, ?" the last takes 4, one
  // above the highest so far. The prefix is part of the name, so $x, @x and :x are three.
  const Case cases[] = {{"SELECT ?5", 5}, {"SELECT :a, :a, ?", 2}, {"SELECT ?, ?3, ?", 4},
                        {"SELECT $x, @x, :x", 3}, {"SELECT 1", 0}};
  for (const Case& tc : cases) {
    Statement* s = nullptr;
    ASSERT_EQ(prepare(tc.sql, -1, &s), KORVEX_OK) << tc.sql;
    EXPECT_EQ(parameterCount(s), tc.count) << tc.sql;
    finalizeStatement(s);
  }
  Statement* s = nullptr;
  ASSERT_EQ(prepare("SELECT :a, ?3, :b", -1, &s), KORVEX_OK);
  EXPECT_STREQ(parameterName(s, 1), ":a");
  // Number 2 exists because ?3 raised the count past it, but nothing in the text names it.
  EXPECT_EQ(parameterName(s, 2), nullptr);
  EXPECT_STREQ(parameterName(s, 3), "?3");
  EXPECT_STREQ(parameterName(s, 4), ":b");
  EXPECT_EQ(parameterIndex(s, ":b"), 4);
  ASSERT_EQ(bindInt64(s, 4, 7), KORVEX_OK);
  EXPECT_EQ(stepStatement(s), KORVEX_ROW);
  // Parameters count from 1 and columns from 0: :b is parameter 4 but column 2.
  EXPECT_EQ(columnInt64(s, 2), 7);
  finalizeStatement(s);
}

TEST_F(Prepare, ResultColumnNamesAndTypes) {
  Statement* s = nullptr;
  ASSERT_EQ(prepare("SELECT 1 AS one, 2 + 3, CAST(4 AS REAL)", -1, &s), KORVEX_OK);
  ASSERT_EQ(columnCount(s), 3);
  EXPECT_STREQ(columnName(s, 0), "one");
  // Without AS, the name is the expression's text as written, blanks included.
  EXPECT_STREQ(columnName(s, 1), "2 + 3");
  EXPECT_STREQ(columnName(s, 2), "CAST(4 AS REAL)");
  EXPECT_EQ(columnDeclaredType(s, 0), nullptr);
  finalizeStatement(s);
}

}  // namespace

namespace {

// Appends "name=value " per column and "| " per row to the std::string behind arg. A null value
// prints as NULL; returning 0 lets executeSql go on.
int collectRows(void* arg, int columns, char** values, char** names) {
  auto* out = static_cast<std::string*>(arg);
  for (int i = 0; i < columns; i++) {
    *out += std::string(names[i]) + "=" + (values && values[i] ? values[i] : "NULL") + " ";
  }
  *out += "| ";
  return 0;
}

// A result other than 0 stops the run, which executeSql reports as KORVEX_ABORT.
int stopAtOnce(void*, int, char**, char**) { return 1; }

}  // namespace

TEST_F(Prepare, ExecuteSqlRunsEveryStatement) {
  std::string rows;
  char* error = nullptr;
  EXPECT_EQ(executeSql(c_, "SELECT 1 AS a, NULL AS b; ; -- c\n VALUES (2), (3)", collectRows, &rows,
                       &error),
            KORVEX_OK);
  EXPECT_EQ(rows, "a=1 b=NULL | column1=2 | column1=3 | ");
  EXPECT_EQ(error, nullptr);
  // The first failing statement ends the run. The message belongs to the caller, who releases it
  // with memFree.
  EXPECT_EQ(executeSql(c_, "SELECT 1; SELECT nosuch; SELECT 2", nullptr, nullptr, &error),
            KORVEX_ERROR);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "no such column: nosuch");
  memFree(error);
  EXPECT_EQ(executeSql(c_, "SELECT 1", stopAtOnce, nullptr, nullptr), KORVEX_ABORT);
}

TEST_F(Prepare, GetTableCollectsTexts) {
  char** table = nullptr;
  int rows = 0, columns = 0;
  // The result is one flat array, with the column names first and then the rows: a cell is at (row
  // + 1) * columns + column. The NULL in row 1, column 1 is therefore table[5], and rows leaves
  // out the names.
  ASSERT_EQ(getTable(c_, "VALUES (1, 'a'), (2, NULL)", &table, &rows, &columns, nullptr),
            KORVEX_OK);
  ASSERT_EQ(rows, 2);
  ASSERT_EQ(columns, 2);
  EXPECT_STREQ(table[0], "column1");
  EXPECT_STREQ(table[2], "1");
  EXPECT_STREQ(table[3], "a");
  EXPECT_EQ(table[5], nullptr);
  freeTable(table);
  char* error = nullptr;
  // All results share one array of a single width, so a one-column result followed by a two-column
  // one is refused.
  EXPECT_EQ(getTable(c_, "SELECT 1; SELECT 1, 2", &table, &rows, &columns, &error), KORVEX_ERROR);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "korvex3_get_table() called with two or more incompatible queries");
  memFree(error);
}

namespace {

// Shared by a test and its callback through authorizerArg; changing a field changes the answer for
// the next prepare.
struct AuthorizerAnswers {
  int function;  // answer for KORVEX_FUNCTION (31)
  int select;    // answer for KORVEX_SELECT (21)
};

int answerAuthorizer(void* arg, int action, const char*, const char*, const char*, const char*) {
  auto* answers = static_cast<AuthorizerAnswers*>(arg);
  if (action == 31) return answers->function;
  if (action == 21) return answers->select;
  return 0;
}

void returnSeven(FunctionContext* ctx, int, Value**) { resultInt(ctx, 7); }

}  // namespace

TEST_F(Prepare, TheAuthorizerSeesFunctionsAndSelects) {
  ASSERT_EQ(createFunction(c_, "seven", 0, ENC_UTF8, nullptr, returnSeven, nullptr, nullptr,
                           nullptr),
            KORVEX_OK);
  AuthorizerAnswers answers{0, 0};
  c_->authorizer = answerAuthorizer;
  c_->authorizerArg = &answers;
  Statement* s = nullptr;
  ASSERT_EQ(prepare("SELECT seven()", -1, &s), KORVEX_OK);
  EXPECT_EQ(firstValue(s), "7");
  finalizeStatement(s);
  answers.function = 2;  // ignore: the call reads as NULL
  ASSERT_EQ(prepare("SELECT seven() IS NULL", -1, &s), KORVEX_OK);
  EXPECT_EQ(firstValue(s), "1");
  finalizeStatement(s);
  // Denying a function names it and gives KORVEX_ERROR, while denying the SELECT below gives
  // KORVEX_AUTH and a general message.
  answers.function = 1;
  EXPECT_EQ(prepare("SELECT seven()", -1, &s), KORVEX_ERROR);
  EXPECT_STREQ(errorMessage(c_), "not authorized to use function: seven");
  answers = {0, 1};
  EXPECT_EQ(prepare("SELECT 1", -1, &s), KORVEX_AUTH);
  EXPECT_STREQ(errorMessage(c_), "not authorized");
  // answers is a local of this test, and the connection lives on until TearDown, so the hook must
  // not stay behind with a pointer to it.
  c_->authorizer = nullptr;
}
