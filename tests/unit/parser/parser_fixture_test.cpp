// The grammar against the two fixtures: every statement form parses to the
// end with no error and no leak, also when any allocation fails; every
// malformed statement fails with its exact message and leaks nothing.
#include "tests/support/fault_alloc.h"
#include "tests/unit/parser/parser_test_util.h"

namespace korvex::testing {
namespace {

using ParserFixture = ParserTest;

// The messages of the grammar and the driver (the rest come from the
// statements' generators, which check names against a schema).
bool isParseError(const std::string& message) {
  return message.rfind("near \"", 0) == 0 || message == "incomplete input" ||
         message.rfind("unrecognized token", 0) == 0 || message == "parser stack overflow";
}

TEST_F(ParserFixture, EveryStatementFormParses) {
  const std::vector<std::string> lines = fixtureLines("valid_statements.sql");
  ASSERT_GT(lines.size(), 100u);
  for (const std::string& sql : lines) {
    SCOPED_TRACE(sql);
    ParseResult r = parse(sql);
    if (r.errors == 0) {
      EXPECT_TRUE(r.resultCode == KORVEX_DONE || (r.resultCode == KORVEX_OK && calls_.empty()))
          << r.resultCode;
      EXPECT_EQ(r.tail, "");
    } else {
      // The schema statements run against an empty database: a table they
      // name may be missing, but the text itself must have parsed.
      EXPECT_FALSE(isParseError(r.message)) << r.message;
      EXPECT_EQ(r.resultCode, KORVEX_ERROR);
    }
    releaseCompileContext(&ctx_);
    EXPECT_EQ(memoryUsed(), baseline_) << "leaked";
  }
}

TEST_F(ParserFixture, MalformedStatementsGiveTheirMessages) {
  const std::vector<std::string> lines = fixtureLines("malformed_statements.txt");
  ASSERT_GT(lines.size(), 30u);
  for (const std::string& line : lines) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string sql = line.substr(0, tab), expected = line.substr(tab + 1);
    SCOPED_TRACE(sql);
    ParseResult r = parse(sql);
    EXPECT_EQ(r.message, expected);
    EXPECT_GE(r.errors, 1);
    EXPECT_EQ(r.resultCode, KORVEX_ERROR);
    releaseCompileContext(&ctx_);
    EXPECT_EQ(memoryUsed(), baseline_) << "leaked";
  }
}

// Each statement with the n-th allocation failing (once, and from there
// on) for every n until a run needs no more: the parse either completes or
// fails with KORVEX_NOMEM, and frees everything either way.
TEST_F(ParserFixture, AllocationFailuresLeakNothing) {
  for (const std::string& sql : fixtureLines("valid_statements.sql")) {
    SCOPED_TRACE(sql);
    for (bool persist : {false, true}) {
      for (int n = 1;; ++n) {
        armAllocationFault(n, persist);
        ParseResult r = parse(sql);
        const bool hit = allocationFaultsHit() > 0;
        disarmAllocationFault();
        if (hit) {
          EXPECT_EQ(r.resultCode, KORVEX_NOMEM) << "fault " << n;
          EXPECT_GE(r.errors, 1);
        } else if (r.errors) {
          EXPECT_FALSE(isParseError(r.message)) << r.message;
        }
        releaseCompileContext(&ctx_);
        ASSERT_EQ(memoryUsed(), baseline_) << "leaked at fault " << n << (persist ? " (on)" : "");
        if (!hit) break;
      }
    }
  }
}

}  // namespace
}  // namespace korvex::testing
