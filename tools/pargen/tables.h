// Parse actions per state, conflict resolution, and the compressed tables.
//
// Action codes in the emitted tables: 0 .. S-1 shift to that state;
// S .. S+R-1 reduce by rule (code - S); S+R syntax error; S+R+1 accept
// (S states, R user rules). The goto after a reduction is the state number
// stored at gotoOffset[state] + lhs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "grammar.h"
#include "grammar_reader.h"
#include "lalr.h"

namespace pargen {

enum class ActionKind { Shift, Reduce, Accept, Error };

struct Action {
  ActionKind kind = ActionKind::Error;
  int value = 0;  // target state or rule
  bool operator==(const Action& o) const { return kind == o.kind && value == o.value; }
};

struct StateActions {
  std::map<int, Action> terminals;  // explicit actions (an explicit Error comes from %nonassoc)
  std::map<int, int> gotos;         // nonterminal -> state
};

// Resolves every shift/reduce conflict that precedence and associativity
// decide; reports each remaining conflict (and every rule that can never be
// reduced) as an error naming the state, the lookahead and the rules.
std::vector<StateActions> buildActions(const Grammar& g, const Automaton& a, Diagnostics& diag);

struct PackedTables {
  int stateCount = 0;
  int ruleCount = 0;
  int errorAction = 0;
  int acceptAction = 0;
  int noOffset = 0;                // shift offset of a state that uses only its default
  std::vector<int> action;         // action codes (shifts, reduces, errors, gotos)
  std::vector<int> lookahead;      // symbol owning each slot, or `noSymbol`
  int noSymbol = 0;
  std::vector<int> shiftOffset;    // per state
  std::vector<int> gotoOffset;     // per state
  std::vector<int> defaultAction;  // per state
  std::vector<int> fallback;       // per terminal below the last one with a fallback: 0 or the target
};

// Compresses the actions: a default reduction per state, and row
// displacement into one action/lookahead array shared by shifts and gotos.
// An action equal to the default is left out only when the lookup chain a
// missing token follows (its fallback, then the wildcard) would not find a
// different action first.
PackedTables packTables(const Grammar& g, const std::vector<StateActions>& actions);

// Writes a readable description of every state (items and actions).
std::string describeStates(const Grammar& g, const Automaton& a, const std::vector<StateActions>& actions);

}  // namespace pargen
