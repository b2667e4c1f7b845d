/*
 * Checks that a placeholder function can be found by the lookup but reports an error when called,
 * and that declaring one does not displace a working function.
 */
#include "tests/unit/functions/function_harness.h"

using namespace korvex;
using namespace korvex::ftest;

TEST_F(FunctionTest, MatchIsAPlaceholderUntilAVirtualTableOverloadsIt) {
  EXPECT_EQ(call("match", {T("a"), T("b")}),
            "error 1 unable to use function MATCH in the requested context");
  EXPECT_EQ(call("match", {T("a")}), "no such function");

  // A real implementation already present is left alone.
  ASSERT_EQ(declareOverloadableFunction(c, "upper", 1), KORVEX_OK);
  EXPECT_EQ(call("upper", {T("x")}), "text 'X'");
  // An argument count of -1 accepts any number, so the three-argument call reaches the
  // placeholder.
  ASSERT_EQ(declareOverloadableFunction(c, "snippet", -1), KORVEX_OK);
  EXPECT_EQ(call("snippet", {T("a"), I(1), I(2)}),
            "error 1 unable to use function snippet in the requested context");
}
