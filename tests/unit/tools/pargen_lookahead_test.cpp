// Checks the generator's LALR(1) lookaheads (DeRemer-Pennello relations)
// against a plain fixpoint: LR(1) closure over the same LR(0) states, with
// lookaheads flowing along every transition until nothing changes. The two
// methods share nothing but the automaton, so a fault in reads, includes or
// lookback shows up as a difference.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "grammar_reader.h"
#include "lalr.h"

namespace {

using pargen::Automaton;
using pargen::Grammar;
using pargen::Item;

using Lookaheads = std::vector<std::map<Item, std::set<int>>>;

Lookaheads fixpointLookaheads(const Grammar& g, const Automaton& a) {
  const int n = g.symbolCount();
  std::vector<bool> nullable(n, false);
  std::vector<std::set<int>> first(n);
  for (int t = 0; t < g.terminalCount; t++) first[t].insert(t);
  for (bool changed = true; changed;) {
    changed = false;
    for (const pargen::Rule& r : g.rules) {
      bool allNullable = true;
      for (const pargen::RhsItem& i : r.rhs) {
        size_t before = first[r.lhs].size();
        first[r.lhs].insert(first[i.symbol].begin(), first[i.symbol].end());
        changed |= first[r.lhs].size() != before;
        if (!nullable[i.symbol]) {
          allNullable = false;
          break;
        }
      }
      if (allNullable && !nullable[r.lhs]) nullable[r.lhs] = changed = true;
    }
  }
  Lookaheads la(a.states.size());
  la[0][{g.userRuleCount(), 0}];  // "$accept ::= . start END": END comes from the rule
  for (bool changed = true; changed;) {
    changed = false;
    auto add = [&](std::set<int>& to, const std::set<int>& from) {
      size_t before = to.size();
      to.insert(from.begin(), from.end());
      changed |= to.size() != before;
    };
    for (size_t s = 0; s < a.states.size(); s++) {
      // Closure: an item A ::= x . B y with lookahead L gives B's rules the
      // lookahead FIRST(y), plus L when y is nullable.
      for (bool grew = true; grew;) {
        grew = false;
        std::vector<std::pair<Item, std::set<int>>> items(la[s].begin(), la[s].end());
        for (auto& [it, L] : items) {
          const pargen::Rule& r = g.rules[it.rule];
          if (it.dot >= static_cast<int>(r.rhs.size()) || g.isTerminal(r.rhs[it.dot].symbol)) continue;
          std::set<int> follow;
          bool restNullable = true;
          for (size_t j = it.dot + 1; j < r.rhs.size() && restNullable; j++) {
            follow.insert(first[r.rhs[j].symbol].begin(), first[r.rhs[j].symbol].end());
            restNullable = nullable[r.rhs[j].symbol];
          }
          if (restNullable) follow.insert(L.begin(), L.end());
          for (int rule : g.symbols[r.rhs[it.dot].symbol].rules) {
            bool known = la[s].count({rule, 0}) != 0;
            std::set<int>& to = la[s][{rule, 0}];
            size_t before = to.size();
            to.insert(follow.begin(), follow.end());
            if (!known || to.size() != before) grew = changed = true;
          }
        }
      }
      for (auto& [it, L] : la[s]) {
        const pargen::Rule& r = g.rules[it.rule];
        if (it.dot >= static_cast<int>(r.rhs.size())) continue;
        auto to = a.states[s].transitions.find(r.rhs[it.dot].symbol);
        if (to == a.states[s].transitions.end()) continue;  // the accept transition
        bool known = la[to->second].count({it.rule, it.dot + 1}) != 0;
        add(la[to->second][{it.rule, it.dot + 1}], L);
        changed |= !known;
      }
    }
  }
  return la;
}

void expectSameLookaheads(const std::string& name, const std::string& text) {
  SCOPED_TRACE(name);
  Grammar g;
  pargen::Diagnostics d;
  ASSERT_TRUE(pargen::readGrammar(name, text, g, d)) << (d.errors.empty() ? "" : d.errors[0]);
  Automaton a = pargen::buildLalr(g);
  Lookaheads expected = fixpointLookaheads(g, a);
  int reductions = 0;
  for (size_t s = 0; s < a.states.size(); s++) {
    for (const pargen::Reduction& red : a.states[s].reductions) {
      reductions++;
      const std::set<int>& want = expected[s][{red.rule, static_cast<int>(g.rules[red.rule].rhs.size())}];
      for (int t = 0; t < g.terminalCount; t++)
        EXPECT_EQ(red.lookahead.has(t), want.count(t) != 0)
            << "state " << s << ", " << g.ruleText(red.rule) << ", token " << g.symbols[t].name;
    }
  }
  EXPECT_GT(reductions, 0);
}

TEST(PargenLookaheads, AgreeWithFixpoint) {
  for (const char* file : {"expr", "keywords", "pointer"}) {
    std::ifstream in(std::string(KORVEX_PARGEN_GRAMMARS) + "/" + file + ".grammar");
    std::stringstream text;
    text << in.rdbuf();
    expectSameLookaheads(file, text.str());
  }
  // Chains of nullable symbols, left and right recursion, and a start symbol
  // that also appears inside rules.
  expectSameLookaheads("nullable",
                       "%token END A B C D\n"
                       "S ::= S X Y C | X Y | D S D ;\n"
                       "X ::= %empty | A X | Y B ;\n"
                       "Y ::= %empty | Y C X | W ;\n"
                       "W ::= X D | %empty ;\n");
}

}  // namespace
