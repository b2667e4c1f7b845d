/*
 * Turns a grammar into its parsing automaton with one token of lookahead. Nullable symbols are
 * marked by iteration, and states are discovered breadth-first from the accept rule, with equal
 * kernels merged. The lookahead pass needs both results, so it comes last: it numbers the
 * nonterminal transitions, grows one terminal set per transition through two graph walks, and
 * merges those sets into the states where rules complete.
 */
#include "lalr.h"

#include <algorithm>
#include <climits>
#include <functional>

namespace pargen {

namespace {

class Builder {
 public:
  explicit Builder(const Grammar& g) : g_(g) {}

  // Moves the automaton out at the end, so a Builder serves one call.
  Automaton build() {
    computeNullable();
    buildStates();
    computeLookaheads();
    return std::move(a_);
  }

 private:
  void computeNullable() {
    nullable_.assign(g_.symbolCount(), false);
    // Flags only go from false to true, so the loop ends. An empty right side satisfies all_of at
    // once, which is what seeds the first nullable symbols.
    for (bool changed = true; changed;) {
      changed = false;
      for (const Rule& r : g_.rules) {
        if (nullable_[r.lhs]) continue;
        bool all = std::all_of(r.rhs.begin(), r.rhs.end(), [&](const RhsItem& i) { return nullable_[i.symbol]; });
        if (all) nullable_[r.lhs] = changed = true;
      }
    }
  }

  int nextSymbol(const Item& it) const {
    const Rule& r = g_.rules[it.rule];
    return it.dot < static_cast<int>(r.rhs.size()) ? r.rhs[it.dot].symbol : -1;
  }

  std::vector<Item> closure(const std::vector<Item>& kernel) const {
    std::vector<Item> items = kernel;
    std::vector<bool> added(g_.symbolCount(), false);
    // Indexed because push_back may reallocate the vector being walked. Appended items are visited
    // as well, so nonterminals reached indirectly are expanded too, and `added` keeps a
    // left-recursive rule from looping.
    for (size_t i = 0; i < items.size(); i++) {
      int s = nextSymbol(items[i]);
      if (s < 0 || g_.isTerminal(s) || added[s]) continue;
      added[s] = true;
      for (int r : g_.symbols[s].rules) items.push_back({r, 0});
    }
    return items;
  }

  void buildStates() {
    const int acceptRule = g_.userRuleCount();
    std::map<std::vector<Item>, int> known;
    std::vector<Item> k0{{acceptRule, 0}};
    known[k0] = 0;
    a_.states.push_back(State{});
    a_.states[0].kernel = k0;
    for (size_t n = 0; n < a_.states.size(); n++) {
      std::vector<Item> items = closure(a_.states[n].kernel);
      // Group the items that advance over each symbol, in order of first
      // appearance so that state numbers follow the grammar's layout.
      std::vector<int> order;
      std::map<int, std::vector<Item>> moved;
      for (const Item& it : items) {
        int s = nextSymbol(it);
        if (s < 0) continue;
        if (it.rule == acceptRule && it.dot == 1) {
          a_.states[n].accepts = true;  // "start . END": the accept action
          continue;
        }
        if (!moved.count(s)) order.push_back(s);
        moved[s].push_back({it.rule, it.dot + 1});
      }
      a_.states[n].items = std::move(items);
      for (int s : order) {
        std::vector<Item> kernel = moved[s];
        // Sorting gives equal item sets one key: (5,1),(2,1) and (2,1),(5,1) must find the same
        // state.
        std::sort(kernel.begin(), kernel.end());
        // The number offered is the index push_back will give the new state; for a known kernel,
        // emplace keeps the old number.
        auto [it, inserted] = known.emplace(kernel, static_cast<int>(a_.states.size()));
        if (inserted) {
          State st;
          st.kernel = kernel;
          st.accessSymbol = s;
          a_.states.push_back(std::move(st));
        }
        // Indexed afresh, since push_back may have moved the states.
        a_.states[n].transitions[s] = it->second;
      }
    }
  }

  // DeRemer-Pennello: the closure of a set-valued function over a relation,
  // by a depth-first walk that merges strongly connected components.
  static void digraph(const std::vector<std::vector<int>>& relation, std::vector<TerminalSet>& f) {
    const int n = static_cast<int>(relation.size());
    std::vector<int> depth(n, 0);
    std::vector<int> stack;
    std::function<void(int)> traverse = [&](int x) {
      stack.push_back(x);
      const int d = static_cast<int>(stack.size());
      depth[x] = d;
      for (int y : relation[x]) {
        if (depth[y] == 0) traverse(y);
        depth[x] = std::min(depth[x], depth[y]);
        f[x].addAll(f[y]);
      }
      // x closes its component when nothing it reaches lies lower on the stack. With x at depth 1
      // and y at 2 pointing back to x, y drops to 1 and stays stacked; x then pops y and hands it
      // the full union.
      if (depth[x] == d) {
        for (;;) {
          int top = stack.back();
          stack.pop_back();
          // Finished nodes no longer lower anyone's depth through min(), though their sets are
          // still merged.
          depth[top] = INT_MAX;
          if (top == x) break;
          f[top] = f[x];
        }
      }
    };
    for (int x = 0; x < n; x++)
      if (depth[x] == 0) traverse(x);
  }

  void computeLookaheads() {
    const int terminals = g_.terminalCount;
    // Number the nonterminal transitions (p, A).
    std::vector<std::pair<int, int>> trans;  // (state, nonterminal)
    std::map<std::pair<int, int>, int> transIndex;
    for (size_t p = 0; p < a_.states.size(); p++)
      for (auto [sym, to] : a_.states[p].transitions)
        if (!g_.isTerminal(sym)) {
          transIndex[{static_cast<int>(p), sym}] = static_cast<int>(trans.size());
          trans.push_back({static_cast<int>(p), sym});
        }
    const int nt = static_cast<int>(trans.size());

    // Direct reads: terminals shiftable right after the transition; the
    // accept transition also "reads" the end-of-input token.
    std::vector<TerminalSet> follow(nt, TerminalSet(terminals));
    std::vector<std::vector<int>> reads(nt);
    for (int x = 0; x < nt; x++) {
      const State& r = a_.states[a_.states[trans[x].first].transitions.at(trans[x].second)];
      if (r.accepts) follow[x].add(0);
      for (auto [sym, to] : r.transitions) {
        if (g_.isTerminal(sym)) follow[x].add(sym);
        else if (nullable_[sym]) reads[x].push_back(transIndex.at({a_.states[trans[x].first].transitions.at(trans[x].second), sym}));
      }
    }
    // Afterwards follow holds the terminals readable next, seen through nullable nonterminals. The
    // includes walk starts from these sets, so it has to come second.
    digraph(reads, follow);

    // includes and lookback.
    std::vector<std::vector<int>> includes(nt);
    std::map<std::pair<int, int>, std::vector<int>> lookback;  // (state, rule) -> transitions
    for (int x = 0; x < nt; x++) {
      auto [p, b] = trans[x];
      for (int ri : g_.symbols[b].rules) {
        const Rule& rule = g_.rules[ri];
        int q = p;
        const int len = static_cast<int>(rule.rhs.size());
        // Follows the rule's path from p. The transitions exist because p's closure holds b's
        // rules at dot 0. When the rest after sym is nullable, whatever follows b can also follow
        // sym.
        for (int i = 0; i < len; i++) {
          int sym = rule.rhs[i].symbol;
          if (!g_.isTerminal(sym)) {
            bool restNullable = true;
            for (int j = i + 1; j < len && restNullable; j++) restNullable = nullable_[rule.rhs[j].symbol];
            if (restNullable) includes[transIndex.at({q, sym})].push_back(x);
          }
          q = a_.states[q].transitions.at(sym);
        }
        // q is now the state where the rule completes; for an empty rule that is p itself.
        lookback[{q, ri}].push_back(x);
      }
    }
    digraph(includes, follow);

    for (size_t q = 0; q < a_.states.size(); q++) {
      State& st = a_.states[q];
      // Scans the full items, not the kernel, because empty rules enter by closure and are
      // complete at dot 0.
      for (const Item& it : st.items) {
        if (it.dot != static_cast<int>(g_.rules[it.rule].rhs.size())) continue;
        Reduction red{it.rule, TerminalSet(terminals)};
        auto lb = lookback.find({static_cast<int>(q), it.rule});
        if (lb != lookback.end())
          for (int x : lb->second) red.lookahead.addAll(follow[x]);
        st.reductions.push_back(std::move(red));
      }
      // Ascending rule order carries over to the reducer lists in buildActions.
      std::sort(st.reductions.begin(), st.reductions.end(),
                [](const Reduction& a, const Reduction& b) { return a.rule < b.rule; });
    }
  }

  const Grammar& g_;
  Automaton a_;
  std::vector<bool> nullable_;
};

}  // namespace

Automaton buildLalr(const Grammar& grammar) { return Builder(grammar).build(); }

}  // namespace pargen
