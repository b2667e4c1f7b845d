// The conflict matrix of INSERT: each conflict action against each kind of
// constraint, for a single-row and a multi-row statement, outside and
// inside an explicit transaction. Checked: the rows kept, the message, the
// extended result code and whether the transaction is still open.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "tests/unit/dml/dml_test_util.h"

namespace korvex::testing {
namespace {

struct ConstraintCase {
  const char* name;
  const char* schema;   // table t(id, c); holds (1, 'dup') before each statement
  const char* bad;      // the offending row (the second of three)
  const char* message;  // the error of a halting action
  int code;
  // The rows after REPLACE of the multi-row and the single-row form; null:
  // REPLACE acts as ABORT.
  const char* replaced;
  const char* replacedSingle;
};

const ConstraintCase kConstraints[] = {
    {"notnull", "CREATE TABLE t(id INTEGER PRIMARY KEY, c NOT NULL DEFAULT 'dflt')", "(11, NULL)",
     "NOT NULL constraint failed: t.c", KORVEX_CONSTRAINT_NOTNULL, "1:dup 10:a 11:dflt 12:b", "1:dup 11:dflt"},
    {"notnull-nodefault", "CREATE TABLE t(id INTEGER PRIMARY KEY, c NOT NULL)", "(11, NULL)",
     "NOT NULL constraint failed: t.c", KORVEX_CONSTRAINT_NOTNULL, nullptr, nullptr},
    {"check", "CREATE TABLE t(id INTEGER PRIMARY KEY, c, CONSTRAINT good CHECK(c <> 'bad'))",
     "(11, 'bad')", "CHECK constraint failed: good", KORVEX_CONSTRAINT_CHECK, nullptr, nullptr},
    {"primarykey", "CREATE TABLE t(id INTEGER PRIMARY KEY, c)", "(1, 'new')",
     "UNIQUE constraint failed: t.id", KORVEX_CONSTRAINT_PRIMARYKEY, "1:new 10:a 12:b", "1:new"},
    {"unique", "CREATE TABLE t(id INTEGER PRIMARY KEY, c UNIQUE)", "(11, 'dup')",
     "UNIQUE constraint failed: t.c", KORVEX_CONSTRAINT_UNIQUE, "10:a 11:dup 12:b", "11:dup"},
    {"withoutrowid", "CREATE TABLE t(id, c PRIMARY KEY) WITHOUT ROWID", "(11, 'dup')",
     "UNIQUE constraint failed: t.c", KORVEX_CONSTRAINT_PRIMARYKEY, "10:a 11:dup 12:b", "11:dup"},
};

const char* const kActions[] = {"ROLLBACK", "ABORT", "FAIL", "IGNORE", "REPLACE"};

class ConflictMatrix : public DmlTest {};

TEST_F(ConflictMatrix, EveryActionAgainstEveryConstraint) {
  for (const ConstraintCase& k : kConstraints) {
    for (const char* action : kActions) {
      for (bool multiRow : {false, true}) {
        for (bool inTransaction : {false, true}) {
          SCOPED_TRACE(std::string(k.name) + " " + action + (multiRow ? " multi" : " single") +
                       (inTransaction ? " in transaction" : ""));
          reopen();
          ASSERT_EQ(run(k.schema), "");
          ASSERT_EQ(run("INSERT INTO t VALUES (1, 'dup')"), "");
          ASSERT_EQ(run("CREATE TABLE src(id, c)"), "");
          ASSERT_EQ(run(std::string("INSERT INTO src VALUES (10, 'a'), ") + k.bad + ", (12, 'b')"),
                    "");
          if (inTransaction) {
            ASSERT_EQ(run("BEGIN"), "");
            ASSERT_EQ(run("INSERT INTO t VALUES (5, 'pre')"), "");
          }
          const std::string sql =
              std::string("INSERT OR ") + action + " INTO t " +
              (multiRow ? "SELECT id, c FROM src" : std::string("VALUES ") + k.bad);
          const std::string error = run(sql);
          const int code = c_->errorCode;

          const std::string act = action;
          const bool replaces = act == "REPLACE" && k.replaced;
          const bool halts = act == "ROLLBACK" || act == "ABORT" || act == "FAIL" ||
                             (act == "REPLACE" && !k.replaced);
          const std::string pre = inTransaction ? "5:pre " : "";
          std::string expected;
          if (halts) {
            EXPECT_EQ(error, k.message);
            EXPECT_EQ(code, k.code);
            if (act == "ROLLBACK") {
              expected = "1:dup";
              EXPECT_TRUE(c_->autocommit);
            } else {
              expected = "1:dup " + pre + (act == "FAIL" && multiRow ? "10:a" : "");
              EXPECT_EQ(c_->autocommit, !inTransaction);
            }
          } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(c_->autocommit, !inTransaction);
            if (replaces) {
              expected = std::string(multiRow ? k.replaced : k.replacedSingle) +
                         (inTransaction ? " 5:pre" : "");
            } else {
              expected = "1:dup " + pre + (multiRow ? "10:a 12:b" : "");
            }
          }
          EXPECT_EQ(rows("SELECT id, c FROM t"), normalize(expected));
          EXPECT_EQ(integrity(), "ok");
          if (!c_->autocommit) run("COMMIT");
        }
      }
    }
  }
}

// A REPLACE of the row id that meets an index with IGNORE checks the index
// first: the row that IGNORE skips deletes nothing.
TEST_F(ConflictMatrix, ReplacedRowIdWaitsForIgnoringIndices) {
  ASSERT_EQ(run("CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
                "c UNIQUE ON CONFLICT IGNORE)"),
            "");
  ASSERT_EQ(run("INSERT INTO t VALUES (1, 'a'), (2, 'b')"), "");
  // Row id 1 is taken (REPLACE) and c = 'b' too (IGNORE): the row is skipped.
  ASSERT_EQ(run("INSERT INTO t VALUES (1, 'b')"), "");
  EXPECT_EQ(rows("SELECT id, c FROM t"), "1:a 2:b");
  // Only the row id is taken: the old row goes.
  ASSERT_EQ(run("INSERT INTO t VALUES (1, 'c')"), "");
  EXPECT_EQ(rows("SELECT id, c FROM t"), "1:c 2:b");
  EXPECT_EQ(integrity(), "ok");
}

// The statement's action overrides the constraint's; the constraint's
// applies when the statement names none.
TEST_F(ConflictMatrix, ConstraintActionsApplyWithoutAStatementAction) {
  ASSERT_EQ(run("CREATE TABLE t(id INTEGER PRIMARY KEY, c UNIQUE ON CONFLICT IGNORE, "
                "d NOT NULL ON CONFLICT FAIL)"),
            "");
  ASSERT_EQ(run("INSERT INTO t VALUES (1, 'a', 0)"), "");
  EXPECT_EQ(run("INSERT INTO t VALUES (2, 'a', 0), (3, 'b', 0)"), "");
  EXPECT_EQ(rows("SELECT id, c FROM t"), "1:a 3:b");
  EXPECT_EQ(run("INSERT INTO t VALUES (4, 'c', 0), (5, 'd', NULL)"),
            "NOT NULL constraint failed: t.d");
  EXPECT_EQ(rows("SELECT id, c FROM t"), "1:a 3:b 4:c");
  EXPECT_EQ(run("INSERT OR ABORT INTO t VALUES (2, 'a', 0)"), "UNIQUE constraint failed: t.c");
  EXPECT_EQ(c_->errorCode, KORVEX_CONSTRAINT_UNIQUE);
}

}  // namespace
}  // namespace korvex::testing
