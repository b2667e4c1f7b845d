// The LR(0) automaton of a grammar and its LALR(1) lookahead sets.
//
// States are sets of LR(0) items, numbered in the order they are discovered
// from state 0 (the closure of "$accept ::= . start END"). The transition of
// the internal start rule on the end-of-input token is not made into a state:
// the table builder turns it into the accept action. Lookaheads are computed
// with the relations of DeRemer and Pennello (reads, includes, lookback).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "grammar.h"

namespace pargen {

// A fixed-size set of terminal numbers.
class TerminalSet {
 public:
  explicit TerminalSet(int size = 0) : words_((size + 63) / 64, 0) {}
  void add(int t) { words_[t >> 6] |= uint64_t{1} << (t & 63); }
  bool has(int t) const { return (words_[t >> 6] >> (t & 63)) & 1; }
  bool addAll(const TerminalSet& o) {
    bool changed = false;
    for (size_t i = 0; i < words_.size(); i++) {
      uint64_t w = words_[i] | o.words_[i];
      changed |= w != words_[i];
      words_[i] = w;
    }
    return changed;
  }

 private:
  std::vector<uint64_t> words_;
};

struct Item {
  int rule;
  int dot;
  bool operator<(const Item& o) const { return rule != o.rule ? rule < o.rule : dot < o.dot; }
  bool operator==(const Item& o) const { return rule == o.rule && dot == o.dot; }
};

struct Reduction {
  int rule;
  TerminalSet lookahead;
};

struct State {
  std::vector<Item> kernel;
  std::vector<Item> items;            // kernel plus closure
  std::map<int, int> transitions;     // symbol -> state
  std::vector<Reduction> reductions;  // completed items with their lookaheads
  int accessSymbol = -1;              // the symbol shifted to enter (-1 for state 0)
  bool accepts = false;               // holds "$accept ::= start . END"
};

struct Automaton {
  std::vector<State> states;
};

// Builds the automaton and fills every state's reductions.
Automaton buildLalr(const Grammar& grammar);

}  // namespace pargen
