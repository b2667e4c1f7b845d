// The planner's side of virtual tables, through a stub module: the
// constraints xBestIndex is offered in each phase, the checks of its
// answer (argument numbers in range, once, without gaps; only usable
// constraints passed), an IN passed without omit abandons the plan, the
// arguments xFilter receives in argument order, and the plan line. No
// framework builds virtual tables yet, so a stored table is turned into one
// by hand and this connection's link to the stub instance attached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "tests/support/fault_alloc.h"
#include "sql/schema.h"
#include "vm/function_context.h"
#include "vm/vtab_module.h"

using namespace korvex;

namespace {

// Selects how bestIndex replies. Equality and TwoArguments are valid plans, Gap, GapInside and
// Unusable break the rules for argument numbers, and InWithoutOmit is Equality with the omit flag
// left off.
enum class Answer { Equality, Gap, GapInside, Unusable, InWithoutOmit, TwoArguments };

struct Row {
  int64_t a;
  const char* b;
};

// base has to stay the first member, because stubOf casts the instance pointer straight back to
// the whole stub. The two logs grow until a test clears them, so a test with several queries sees
// all their calls.
struct StubTable {
  VtabInstance base{};  // the framework zeroes these after connecting
  Answer answer = Answer::Equality;
  std::vector<Row> rows;
  std::vector<std::string> calls;    // what xBestIndex was offered, per call
  std::vector<std::string> filters;  // the arguments xFilter received
};

// base comes first here too, for the casts in the cursor callbacks. at indexes the table's rows,
// and want has a meaning only while filtered is set.
struct StubCursor {
  VtabCursor base;
  StubTable* table;
  size_t at;
  int64_t want;  // row a wanted (indexNumber 1), else every row
  bool filtered;
};

StubTable* stubOf(VtabInstance* v) { return reinterpret_cast<StubTable*>(v); }

// Logs the offered constraints, then fills in usage as the chosen Answer demands. Each log item is
// column, operator and a usable mark: "0:2u " is an equality on column a that may be used, "0:2- "
// one that may not. Only the first usable equality on each column is remembered.
int bestIndex(VtabInstance* vtab, IndexInfo* info) {
  StubTable* t = stubOf(vtab);
  std::string offered;
  int equality = -1;
  int other = -1;
  for (int i = 0; i < info->constraintCount; i++) {
    const IndexInfo::Constraint& k = info->constraints[i];
    offered += std::to_string(k.column) + ":" + std::to_string(k.op) + (k.usable ? "u " : "- ");
    if (k.usable && k.column == 0 && k.op == INDEX_CONSTRAINT_EQ && equality < 0) equality = i;
    if (k.usable && k.column == 1 && k.op == INDEX_CONSTRAINT_EQ && other < 0) other = i;
  }
  t->calls.push_back(offered);
  switch (t->answer) {
    case Answer::Gap:
      // Argument 2 is claimed while nobody claims argument 1, so even a single constraint is
      // enough to leave a gap.
      if (info->constraintCount > 0) info->usage[0].argvIndex = 2;
      return KORVEX_OK;
    case Answer::GapInside:
      // Arguments 1 and 3 of three: argument 2 would be a register no one set.
      if (info->constraintCount >= 3) {
        info->usage[0].argvIndex = 1;
        info->usage[2].argvIndex = 3;
      }
      return KORVEX_OK;
    case Answer::Unusable:
      for (int i = 0; i < info->constraintCount; i++) {
        if (!info->constraints[i].usable) info->usage[i].argvIndex = 1;
      }
      return KORVEX_OK;
    case Answer::InWithoutOmit:
    case Answer::Equality:
      if (equality >= 0) {
        info->usage[equality].argvIndex = 1;
        // omit tells the planner that the module enforces the term by itself. Without a usable
        // equality nothing is filled in, and filter later sees index 0 with no arguments.
        info->usage[equality].omit = t->answer == Answer::Equality;
        info->indexNumber = 1;
        // A literal may be handed out here because needToFreeIndexText is left unset in this case.
        info->indexText = const_cast<char*>("eq");
        info->estimatedCost = 10;
        info->estimatedRows = 2;
      }
      return KORVEX_OK;
    case Answer::TwoArguments:
      if (equality >= 0 && other >= 0) {
        // The numbers are deliberately crossed: the value for a travels as argument 2 and the one
        // for b as argument 1. Index number 2 tells filter about the swap.
        info->usage[equality].argvIndex = 2;
        info->usage[other].argvIndex = 1;
        info->indexNumber = 2;
        // Three bytes hold "ba" and its terminator. The allocation can fail in the fault sweep, so
        // it is checked before the copy; the flag set below passes the text's ownership to the
        // caller.
        info->indexText = static_cast<char*>(memAlloc(3));
        if (!info->indexText) return KORVEX_NOMEM;
        std::memcpy(info->indexText, "ba", 3);
        info->needToFreeIndexText = 1;
        info->estimatedCost = 5;
        info->estimatedRows = 1;
      }
      return KORVEX_OK;
  }
  return KORVEX_OK;
}

int open(VtabInstance* vtab, VtabCursor** out) {
  auto* cursor = new StubCursor{};
  cursor->table = stubOf(vtab);
  *out = &cursor->base;
  return KORVEX_OK;
}

// Deletes the whole StubCursor that open created, reached by casting from its first member.
int close(VtabCursor* c) {
  delete reinterpret_cast<StubCursor*>(c);
  return KORVEX_OK;
}

// Moves at forward to the next row whose a equals want, or to the end. With want = 2 over rows 1,
// 2, 2, 3 it goes from 0 to 1. Without a filter it leaves at alone.
void skip(StubCursor* c) {
  while (c->at < c->table->rows.size() && c->filtered && c->table->rows[c->at].a != c->want) {
    c->at++;
  }
}

// One cursor can be filtered many times, once per IN value or outer row, so the position and the
// filter state are set anew on each call. The log entry joins index number, index text and
// arguments, as in "1eq: 2".
int filter(VtabCursor* vc, int indexNumber, const char* indexText, int argc, Value** argv) {
  auto* c = reinterpret_cast<StubCursor*>(vc);
  std::string seen = std::to_string(indexNumber) + (indexText ? indexText : "") + ":";
  for (int i = 0; i < argc; i++) {
    const char* text = argv[i]->textValue(ENC_UTF8);
    seen += std::string(" ") + (text ? text : "NULL");
  }
  c->table->filters.push_back(seen);
  c->at = 0;
  c->filtered = indexNumber >= 1 && argc >= 1;
  // Under index 2 the value for a is argv[1]. Only a is compared here; the term on b is left to
  // the statement, since that plan does not set omit. skip must follow, so that the cursor starts
  // on a matching row.
  if (c->filtered) c->want = argv[indexNumber == 2 ? 1 : 0]->intValue();
  skip(c);
  return KORVEX_OK;
}

int next(VtabCursor* vc) {
  auto* c = reinterpret_cast<StubCursor*>(vc);
  c->at++;
  skip(c);
  return KORVEX_OK;
}

int eof(VtabCursor* vc) {
  auto* c = reinterpret_cast<StubCursor*>(vc);
  return c->at >= c->table->rows.size();
}

int column(VtabCursor* vc, FunctionContext* ctx, int i) {
  auto* c = reinterpret_cast<StubCursor*>(vc);
  const Row& row = c->table->rows[c->at];
  if (i == 0) {
    resultInt64(ctx, row.a);
  } else {
    // VALUE_STATIC fits because the rows' texts are string literals, which outlive every
    // statement.
    resultText(ctx, row.b, -1, VALUE_STATIC);
  }
  return KORVEX_OK;
}

// The rowid is the row's position counted from 1, so it stays the same whether or not a filter
// skipped rows before it.
int rowid(VtabCursor* vc, int64_t* out) {
  *out = int64_t(reinterpret_cast<StubCursor*>(vc)->at) + 1;
  return KORVEX_OK;
}

// The slots are positional, so the null entries keep the callbacks in their places. Only planning,
// cursor movement and row access are provided, as the fixture attaches the instance itself.
const VtabModule kStubModule = {
    1,       nullptr, nullptr, bestIndex, nullptr, nullptr, open,    close,   filter, next,
    eof,     column,  rowid,   nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr};

class PlannerVirtualTables : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "korvex-planner-vtab-" + std::to_string(getpid()) + ".db";
    std::remove(path_.c_str());
    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, nullptr, &c_), KORVEX_OK);
    // vt gets no stored rows, so whatever a query reads from it comes from the stub. The 9 in t
    // has no partner among the stub's rows.
    ASSERT_EQ(run("CREATE TABLE vt(a, b); CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (9)"),
              "");
    table_ = findTable(c_, "vt", nullptr);
    ASSERT_NE(table_, nullptr);
    stub_.base.module = &kStubModule;
    stub_.rows = {{1, "one"}, {2, "two"}, {2, "deux"}, {3, "three"}};
    link_.connection = c_;
    link_.instance = &stub_.base;
    link_.refCount = 1;
    table_->flags |= TABLE_VIRTUAL;
    table_->vtabLinks = &link_;
  }
  void TearDown() override {
    // The link and the stub are members of the fixture, so the connection must not find them when
    // it closes. Both the pointer and the flag are undone first, which makes vt an ordinary table
    // again.
    table_->vtabLinks = nullptr;
    table_->flags &= uint8_t(~TABLE_VIRTUAL);
    EXPECT_EQ(closeConnection(c_), KORVEX_OK);
    std::remove(path_.c_str());
  }
  std::string run(const std::string& sql) {
    char* error = nullptr;
    const int rc = executeSql(c_, sql.c_str(), nullptr, nullptr, &error);
    // Success gives an empty string, so callers compare with "". The message is copied before its
    // buffer is freed.
    std::string message = error ? error : (rc == KORVEX_OK ? "" : "rc " + std::to_string(rc));
    memFree(error);
    return message;
  }
  // The rows of sql (values joined by ' ', rows by '|'), or the error.
  std::string rows(const std::string& sql) {
    std::string out;
    char* error = nullptr;
    const int rc = executeSql(
        c_, sql.c_str(),
        [](void* arg, int n, char** values, char**) {
          auto* text = static_cast<std::string*>(arg);
          for (int i = 0; i < n; i++) *text += (i ? " " : "") + std::string(values[i] ? values[i] : "NULL");
          *text += "|";
          return 0;
        },
        &out, &error);
    // An error replaces any rows collected before it, so a partial result cannot pass for a
    // complete one.
    if (rc != KORVEX_OK) out = error ? error : "rc " + std::to_string(rc);
    memFree(error);
    return out;
  }

  std::string path_;
  Connection* c_ = nullptr;
  TableDef* table_ = nullptr;
  StubTable stub_;
  VtabLink link_{};
};

TEST_F(PlannerVirtualTables, AnEqualityReachesFilterAndThePlanLineNamesTheIndex) {
  EXPECT_EQ(rows("SELECT b FROM vt WHERE a = 2"), "two|deux|");
  EXPECT_EQ(stub_.filters, std::vector<std::string>{"1eq: 2"});
  // Offered once with the constant usable (no IN, nothing from another table).
  EXPECT_EQ(stub_.calls, std::vector<std::string>{"0:2u "});
  EXPECT_EQ(rows("EXPLAIN QUERY PLAN SELECT b FROM vt WHERE a = 2"),
            "0 0 0 SCAN TABLE vt VIRTUAL TABLE INDEX 1:eq|");
  EXPECT_EQ(rows("SELECT b FROM vt"), "one|two|deux|three|");
}

TEST_F(PlannerVirtualTables, TheAnswerIsChecked) {
  stub_.answer = Answer::Gap;
  EXPECT_EQ(rows("SELECT b FROM vt WHERE a = 2"), "vt.xBestIndex() malfunction");
  stub_.answer = Answer::GapInside;
  // GapInside answers only when at least three constraints are offered, hence the three terms.
  EXPECT_EQ(rows("SELECT b FROM vt WHERE a = 2 AND b = 'x' AND a > 0"),
            "vt.xBestIndex() malfunction");
  stub_.answer = Answer::Unusable;
  // The join puts forward a constraint that is not yet usable, which is what the Unusable answer
  // needs to claim an argument for it.
  EXPECT_EQ(rows("SELECT vt.b FROM t, vt WHERE vt.a = t.x"),
            "table vt: xBestIndex returned an invalid plan");
}

TEST_F(PlannerVirtualTables, PhasesForInAndJoinTerms) {
  EXPECT_EQ(rows("SELECT t.x, vt.b FROM t, vt WHERE vt.a = t.x ORDER BY 1, 2"),
            "1 one|2 deux|2 two|");
  // The join term is usable only once t is outer (phase 2).
  ASSERT_GE(stub_.calls.size(), 2u);
  EXPECT_EQ(stub_.calls[0], "0:2- ");
  EXPECT_EQ(stub_.calls[1], "0:2u ");
  stub_.calls.clear();
  stub_.filters.clear();
  EXPECT_EQ(rows("SELECT b FROM vt WHERE a IN (2, 3, 2) ORDER BY b"), "deux|three|two|");
  // Phase 0 without the IN, phase 1 with it: with omit, one filter per value.
  EXPECT_EQ(stub_.calls, (std::vector<std::string>{"0:2- ", "0:2u "}));
  // The list (2, 3, 2) names 2 twice, yet filter runs once for it: duplicates are gone before the
  // values reach the module.
  EXPECT_EQ(stub_.filters, (std::vector<std::string>{"1eq: 2", "1eq: 3"}));
}

TEST_F(PlannerVirtualTables, AnInWithoutOmitIsNotUsed) {
  stub_.answer = Answer::InWithoutOmit;
  EXPECT_EQ(rows("SELECT b FROM vt WHERE a IN (2, 3) ORDER BY b"), "deux|three|two|");
  // The plan that would filter each IN value was abandoned: one full scan.
  EXPECT_EQ(stub_.filters, std::vector<std::string>{"0:"});
}

TEST_F(PlannerVirtualTables, FilterReceivesItsArgumentsInArgumentOrder) {
  stub_.answer = Answer::TwoArguments;
  // Both rows with a = 2 leave the cursor, and the statement's own check of b drops "deux".
  EXPECT_EQ(rows("SELECT b FROM vt WHERE a = 2 AND b = 'two'"), "two|");
  EXPECT_EQ(stub_.filters, std::vector<std::string>{"2ba: two 2"});
  EXPECT_EQ(rows("EXPLAIN QUERY PLAN SELECT b FROM vt WHERE a = 2 AND b = 'two'"),
            "0 0 0 SCAN TABLE vt VIRTUAL TABLE INDEX 2:ba|");
}

TEST_F(PlannerVirtualTables, EveryAllocationMayFail) {
  // The two answers differ in how the index text is held, a literal in one and an allocated buffer
  // in the other, so the sweep also covers a failure while the buffer is owned by the plan.
  for (Answer answer : {Answer::Equality, Answer::TwoArguments}) {
    stub_.answer = answer;
    const char* sql = answer == Answer::Equality
                          ? "SELECT t.x, vt.b FROM t, vt WHERE vt.a = t.x OR vt.a IN (3, 1)"
                          : "SELECT b FROM vt WHERE a = 2 AND b = 'two'";
    const std::string expected = rows(sql);
    // Brings the connection to the state in which every later reading is taken, so that the
    // comparison shows only what a failed run kept.
    rows("SELECT 1");
    const int64_t baseline = memoryUsed();
    int n = 1;
    for (; n < 20000; n++) {
      korvex::testing::armAllocationFault(n, true);
      const std::string got = rows(sql);
      const int hits = korvex::testing::allocationFaultsHit();
      korvex::testing::disarmAllocationFault();
      // No hit means that the query needed fewer than n allocations, so it ran undisturbed and
      // must give the full result.
      if (hits == 0) {
        EXPECT_EQ(got, expected) << sql;
        break;
      }
      // Out of memory has two spellings because rows returns the message if there is one and falls
      // back to "rc N" if no text came back.
      EXPECT_TRUE(got == expected || got == "out of memory" || got == "rc " + std::to_string(KORVEX_NOMEM))
          << sql << " fault " << n << ": " << got;
      rows("SELECT 1");
      EXPECT_EQ(memoryUsed(), baseline) << sql << " fault " << n;
    }
    // A sweep that ended within ten rounds would hardly have reached the planner or the module.
    EXPECT_GT(n, 10) << sql;
    EXPECT_LT(n, 20000) << sql;
  }
}

}  // namespace
