// What INSERT, UPDATE and DELETE count: the one row the count_changes
// setting makes them return ("rows inserted", "rows updated", "rows
// deleted"), and the connection's changes, total_changes and
// last_insert_rowid after each statement. Rows that a REPLACE removes,
// statements undone by an error and SELECTs count nothing; FAIL keeps the
// count of the rows it kept; clearing a whole table counts its rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/dml/dml_test_util.h"

namespace korvex::testing {
namespace {

struct CountCase {
  const char* sql;
  const char* column;  // the count row's name; null: the statement returns no row
  int64_t count;       // rows counted: the count row and changes()
  int64_t lastRowid;   // last_insert_rowid() afterwards
  const char* error = nullptr;
};

// Run in order on one connection.
const CountCase kCases[] = {
    {"INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'c', 3)", "rows inserted", 3, 3},
    {"INSERT INTO t(u, v) VALUES ('d', 4)", "rows inserted", 1, 4},
    {"INSERT OR IGNORE INTO t VALUES (5, 'a', 5), (6, 'e', 6)", "rows inserted", 1, 6},
    // Row 1 makes way; its removal is not a change of its own.
    {"INSERT OR REPLACE INTO t VALUES (7, 'a', 7)", "rows inserted", 1, 7},
    {"UPDATE t SET v = v + 1 WHERE id > 3", "rows updated", 3, 7},
    {"UPDATE t SET v = 0 WHERE id > 100", "rows updated", 0, 7},
    {"UPDATE OR REPLACE t SET u = 'b' WHERE id = 3", "rows updated", 1, 7},
    {"INSERT INTO t VALUES (8, 'a', 8)", nullptr, 0, 7, "UNIQUE constraint failed: t.u"},
    {"INSERT OR FAIL INTO t VALUES (9, 'f', 9), (10, 'a', 10)", nullptr, 1, 9,
     "UNIQUE constraint failed: t.u"},
    {"DELETE FROM t WHERE id > 8", "rows deleted", 1, 9},
    // No row id to report from a table without row ids.
    {"INSERT INTO w VALUES ('p', 1), ('q', 2)", "rows inserted", 2, 9},
    {"UPDATE w SET v = 5 WHERE k = 'q'", "rows updated", 1, 9},
    {"DELETE FROM w", "rows deleted", 2, 9},
    {"DELETE FROM t", "rows deleted", 4, 9},
    // Into the empty t: with the setting off this is the record copy.
    {"INSERT INTO t SELECT * FROM src", "rows inserted", 3, 102},
    {"SELECT count(*) FROM t", nullptr, 3, 102},
};

class ChangeCounts : public DmlTest {
 protected:
  struct Result {
    std::vector<std::string> names, values;
    std::string error;
  };
  Result exec(const char* sql) {
    Result r;
    char* error = nullptr;
    executeSql(
        c_, sql,
        [](void* arg, int n, char** values, char** names) {
          auto* out = static_cast<Result*>(arg);
          for (int i = 0; i < n; i++) {
            out->names.push_back(names[i]);
            out->values.push_back(values[i] ? values[i] : "NULL");
          }
          return 0;
        },
        &r, &error);
    r.error = error ? error : "";
    memFree(error);
    return r;
  }
};

TEST_F(ChangeCounts, EachStatementCountsTheRowsItChanged) {
  for (bool countRows : {true, false}) {
    SCOPED_TRACE(countRows ? "count_changes on" : "count_changes off");
    reopen();
    ASSERT_EQ(run("CREATE TABLE t(id INTEGER PRIMARY KEY, u UNIQUE, v);"
                  "CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID;"
                  "CREATE TABLE src(id INTEGER PRIMARY KEY, u UNIQUE, v);"
                  "INSERT INTO src VALUES (100, 'x', 1), (101, 'y', 2), (102, 'z', 3)"),
              "");
    if (countRows) ASSERT_EQ(run("PRAGMA count_changes = 1"), "");
    int64_t total = c_->totalChanges;
    for (const CountCase& k : kCases) {
      SCOPED_TRACE(k.sql);
      const Result r = exec(k.sql);
      EXPECT_EQ(r.error, k.error ? k.error : "");
      const bool isSelect = std::string(k.sql).rfind("SELECT", 0) == 0;
      if (isSelect) {
        EXPECT_EQ(r.values, std::vector<std::string>{"3"});
      } else if (countRows && k.column) {
        EXPECT_EQ(r.names, std::vector<std::string>{k.column});
        EXPECT_EQ(r.values, std::vector<std::string>{std::to_string(k.count)});
      } else {
        EXPECT_TRUE(r.values.empty());
      }
      EXPECT_EQ(rows("SELECT changes(), last_insert_rowid()"),
                std::to_string(k.count) + ":" + std::to_string(k.lastRowid));
      if (!isSelect) total += k.count;
      EXPECT_EQ(c_->totalChanges, total);
    }
    EXPECT_EQ(rows("SELECT * FROM t"), "100:x:1 101:y:2 102:z:3");
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(indexMismatch(), "");
  }
}

}  // namespace
}  // namespace korvex::testing
