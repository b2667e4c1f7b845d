// Runs the generator on faulty grammars: it must fail, write no parser, and
// say what is wrong (for conflicts: the state, the lookahead and the rules).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The status is the exit code, or -1 when the command could not be started or did not exit
// normally.
struct GeneratorRun {
  int status;
  std::string output;  // standard error and output together
};

// Gives each test an empty directory that is deleted afterwards. The process id in its name keeps
// test processes running in parallel from overwriting each other's grammar and output.
class PargenGrammarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pargen_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the real generator through the shell on the given text. Calls within one test share the
  // directory, so a later run meets the files an earlier one left.
  GeneratorRun generate(const std::string& grammar) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the generator opens it.
    std::ofstream(dir_ / "test.grammar") << grammar;
    std::string cmd = std::string(KORVEX_PARGEN_PATH) + " " + (dir_ / "test.grammar").string() + " " +
                      (dir_ / "out").string() + " 2>&1";
    GeneratorRun run{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return run;
    // Output is read to its end before pclose, so a long report cannot be cut off by closing the
    // pipe while the generator is still writing.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
    int raw = pclose(p);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
  }
  // True if either file exists, so expecting false requires both to be absent.
  bool outputsExist() const { return fs::exists(dir_ / "out.h") || fs::exists(dir_ / "out.cpp"); }

  fs::path dir_;
};

// Advances one character past each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

TEST_F(PargenGrammarTest, FaultyGrammarsFailWithAMessage) {
  struct Case {
    const char* what;
    const char* grammar;
    std::vector<const char*> expected;  // substrings of the output
  };
  const Case cases[] = {
      {"shift/reduce without precedence: every conflict, with rules and lookahead",
       "%token END NUM PLUS STAR\n"
       "E ::= E PLUS E\n"
       "    | E STAR E\n"
       "    | NUM ;\n",
       {"shift/reduce conflict in state", "on lookahead PLUS", "on lookahead STAR",
        "(neither the rule nor PLUS has a precedence)", "shift   E ::= E . PLUS E   (", "test.grammar:2)",
        "reduce  E ::= E PLUS E .   (", "reduce  E ::= E STAR E .   (", "test.grammar:3)",
        "the state is reached by: E PLUS E"}},
      {"precedence on the tokens but not on a rule",
       "%token END NUM PLUS MINUS\n%left PLUS\n"
       "E ::= E PLUS E | MINUS E E | NUM ;\n",
       {"shift/reduce conflict", "on lookahead PLUS (the rule has no precedence)", "reduce  E ::= MINUS E E ."}},
      {"reduce/reduce: LR(1) but not LALR(1)",
       "%token END A B C D X\n"
       "S ::= A E C | A F D | B F C | B E D ;\n"
       "E ::= X ;\nF ::= X ;\n",
       {"reduce/reduce conflict in state", "on lookahead C", "on lookahead D", "reduce  E ::= X .   (", "test.grammar:3)",
        "reduce  F ::= X .   (", "test.grammar:4)"}},
      {"reduce/reduce between rules of equal precedence",
       "%token END A B\n%left A\nS ::= T | U ;\nT ::= A B ;\nU ::= A B ;\n",
       {"reduce/reduce conflict", "(the rules have no precedence, or share the highest)", "reduce  T ::= A B .",
        "reduce  U ::= A B ."}},
      {"undefined symbol", "%token END A\nS ::= A Missing ;\n",
       {"test.grammar:2: error: undefined symbol 'Missing'"}},
      {"label on a value-less symbol", "%token END A\nS ::= T:t ;\nT ::= A ;\n",
       {"test.grammar:2: error: label 't' on 'T', which has no %type"}},
      {"unknown label in an action", "%token END A\n%type S {int}\nS:s ::= A:a { $s = $b; } ;\n",
       {"test.grammar:3: error: unknown label $b"}},
      {"token numbers must increase", "%token END A = 5 B = 3\nS ::= A ;\n",
       {"token B = 3: numbers must increase"}},
      {"end-of-input inside a rule", "%token END A\nS ::= A END ;\n",
       {"end-of-input token END cannot appear in a rule"}},
      {"a rule hidden by another", "%token END A\nS ::= A | T ;\nT ::= A ;\n",
       {"reduce/reduce conflict", "reduce  S ::= A .", "reduce  T ::= A ."}},
      {"grammar syntax", "%token END A\nS ::= A\n", {"test.grammar:3: error: expected '|' or ';'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GeneratorRun run = generate(c.grammar);
    // Exactly 1 is required, so a generator that crashes is not mistaken for one that reported an
    // error.
    EXPECT_EQ(run.status, 1) << run.output;
    for (const char* e : c.expected) EXPECT_NE(run.output.find(e), std::string::npos) << "missing: " << e << "\n" << run.output;
    EXPECT_FALSE(outputsExist());
  }
}

TEST_F(PargenGrammarTest, ConflictsAreReportedOncePerStateAndToken) {
  // After E PLUS E with PLUS next, the parser could shift or reduce. That is one state and one
  // token, so one report is expected although two rule positions take part.
  GeneratorRun run = generate("%token END NUM PLUS\nE ::= E PLUS E | NUM ;\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(count(run.output, "conflict in state"), 1) << run.output;
}

TEST_F(PargenGrammarTest, FailureRemovesAnEarlierParser) {
  // %left PLUS settles the conflict by reducing first, so this run succeeds. The second grammar
  // differs only in lacking that line.
  GeneratorRun ok = generate("%token END NUM PLUS\n%left PLUS\nE ::= E PLUS E | NUM ;\n");
  ASSERT_EQ(ok.status, 0) << ok.output;
  // Without this check the final expectation could pass simply because no parser had ever been
  // written.
  ASSERT_TRUE(fs::exists(dir_ / "out.h") && fs::exists(dir_ / "out.cpp"));
  GeneratorRun bad = generate("%token END NUM PLUS\nE ::= E PLUS E | NUM ;\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_FALSE(outputsExist());  // a stale parser must not be compiled
}

}  // namespace
