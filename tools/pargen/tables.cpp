/*
 * Turns the automaton into parse actions and then into compact tables. Shifts, gotos and accept
 * are copied from the states first; reductions are laid over them one lookahead at a time, with
 * precedence settling clashes and the rest reported as errors. Packing takes the settled actions,
 * picks a default per state, drops what the default covers and slides the remaining rows over one
 * another in shared arrays. Vectors indexed by state number tie the stages together, so the
 * actions must come from the same automaton.
 */
#include "tables.h"

#include <algorithm>
#include <deque>
#include <set>

namespace pargen {

namespace {

// For each state, the shortest sequence of symbols that reaches it from
// state 0: printed with conflicts so the grammar author sees the context.
std::vector<std::string> accessPaths(const Grammar& g, const Automaton& a) {
  std::vector<std::string> path(a.states.size());
  std::vector<bool> seen(a.states.size(), false);
  // Breadth-first order makes the first path to reach a state a shortest one. State 0 keeps an
  // empty path, which the conflict message prints as the start.
  std::deque<int> queue{0};
  seen[0] = true;
  while (!queue.empty()) {
    int s = queue.front();
    queue.pop_front();
    for (auto [sym, to] : a.states[s].transitions) {
      if (seen[to]) continue;
      seen[to] = true;
      path[to] = path[s].empty() ? g.symbols[sym].name : path[s] + " " + g.symbols[sym].name;
      queue.push_back(to);
    }
  }
  return path;
}

std::string itemLine(const Grammar& g, const Item& it) {
  return g.ruleText(it.rule, it.dot) + "   (" + g.where(g.rules[it.rule].line) + ")";
}

}  // namespace

// Works on final entries: each lookahead is settled before the next, and the rules still reduced
// somewhere are collected from the result. Errors do not stop the scan, so one run reports every
// conflict, and the returned actions stay usable for the state report.
std::vector<StateActions> buildActions(const Grammar& g, const Automaton& a, Diagnostics& diag) {
  std::vector<StateActions> out(a.states.size());
  std::vector<std::string> paths;
  std::vector<bool> reduced(g.rules.size(), false);
  std::vector<bool> conflicted(g.rules.size(), false);  // already named in a conflict
  for (size_t s = 0; s < a.states.size(); s++) {
    const State& st = a.states[s];
    StateActions& acts = out[s];
    for (auto [sym, to] : st.transitions) {
      if (g.isTerminal(sym)) acts.terminals[sym] = {ActionKind::Shift, to};
      else acts.gotos[sym] = to;
    }
    // Terminal 0 is the end of input. Accept goes in before the reductions, so a rule completing
    // on the same token is seen as a conflict.
    if (st.accepts) acts.terminals[0] = {ActionKind::Accept, 0};
    for (int t = 0; t < g.terminalCount; t++) {
      std::vector<int> reducers;
      for (const Reduction& r : st.reductions)
        if (r.lookahead.has(t)) reducers.push_back(r.rule);
      if (reducers.empty()) continue;
      auto shift = acts.terminals.find(t);
      bool hasShift = shift != acts.terminals.end();
      if (reducers.size() > 1) {
        // Several rules complete here: the one of strictly highest
        // precedence wins when every one of them has a precedence.
        int best = -1, ties = 0;
        bool all = true;
        for (int r : reducers) {
          int p = g.rules[r].precedence;
          all = all && p > 0;
          // A higher precedence resets the tie count. Precedences 2, 5, 3 leave the second rule as
          // winner; 2, 5, 5 end with one tie and stay unresolved, as does any list containing a
          // rule without precedence.
          if (best < 0 || p > g.rules[best].precedence) {
            best = r;
            ties = 0;
          } else if (p == g.rules[best].precedence) {
            ties++;
          }
        }
        if (all && ties == 0) reducers = {best};
      }
      if (reducers.size() == 1 && !hasShift) {
        acts.terminals[t] = {ActionKind::Reduce, reducers[0]};
        continue;
      }
      // Needs a real shift; an accept entry is not weighed by precedence and falls through to the
      // report. On equal precedence, left associativity reduces, nonassociativity stores an
      // explicit error, and otherwise the shift is kept.
      if (reducers.size() == 1 && shift->second.kind == ActionKind::Shift) {
        const Rule& rule = g.rules[reducers[0]];
        const Symbol& tok = g.symbols[t];
        if (rule.precedence && tok.precedence) {
          if (rule.precedence > tok.precedence || (rule.precedence == tok.precedence && tok.assoc == Assoc::Left))
            acts.terminals[t] = {ActionKind::Reduce, reducers[0]};
          else if (rule.precedence == tok.precedence && tok.assoc == Assoc::NonAssoc)
            acts.terminals[t] = {ActionKind::Error, 0};
          // otherwise the shift stays
          continue;
        }
      }
      // Unresolved: report with every rule involved.
      if (paths.empty()) paths = accessPaths(g, a);
      std::string msg = g.file + ": error: ";
      if (!hasShift) msg += "reduce/reduce";
      else if (shift->second.kind == ActionKind::Accept) msg += "accept/reduce";
      else if (reducers.size() > 1) msg += "shift/reduce/reduce";
      else msg += "shift/reduce";
      msg += " conflict in state " + std::to_string(s) + " on lookahead " + g.symbols[t].name;
      if (hasShift && reducers.size() == 1) {
        const Rule& rule = g.rules[reducers[0]];
        if (!rule.precedence && !g.symbols[t].precedence)
          msg += " (neither the rule nor " + g.symbols[t].name + " has a precedence)";
        else if (!rule.precedence)
          msg += " (the rule has no precedence)";
        else
          msg += " (" + g.symbols[t].name + " has no precedence)";
      }
      if (reducers.size() > 1) msg += " (the rules have no precedence, or share the highest)";
      msg += ":\n";
      if (hasShift) {
        for (const Item& it : st.items) {
          const Rule& r = g.rules[it.rule];
          if (it.dot < static_cast<int>(r.rhs.size()) && r.rhs[it.dot].symbol == t)
            msg += "  shift   " + itemLine(g, it) + "\n";
        }
      }
      // Keeps these rules out of the "never reduced" check below, which would otherwise report
      // them a second time.
      for (int r : reducers) conflicted[r] = true;
      for (int r : reducers) msg += "  reduce  " + itemLine(g, {r, static_cast<int>(g.rules[r].rhs.size())}) + "\n";
      msg += "  the state is reached by: " + (paths[s].empty() ? std::string("(the start)") : paths[s]);
      diag.errors.push_back(msg);
      // Keep a deterministic entry so later stages stay consistent.
      if (!hasShift) acts.terminals[t] = {ActionKind::Reduce, reducers[0]};
    }
    // Read after resolution, so a rule whose every reduction lost to precedence counts as never
    // reduced.
    for (auto& [t, act] : acts.terminals)
      if (act.kind == ActionKind::Reduce) reduced[act.value] = true;
  }
  // Stops before the accept rule, whose number is userRuleCount() and which ends in the accept
  // action instead of a reduction.
  for (int r = 0; r < g.userRuleCount(); r++)
    if (!reduced[r] && !conflicted[r])
      diag.errors.push_back(g.where(g.rules[r].line) + ": error: rule can never be reduced: " + g.ruleText(r));
  return out;
}

PackedTables packTables(const Grammar& g, const std::vector<StateActions>& actions) {
  PackedTables t;
  t.stateCount = static_cast<int>(actions.size());
  t.ruleCount = g.userRuleCount();
  // Codes are laid end to end. With 10 states and 4 rules, reducing by rule 2 is 12, error is 14
  // and accept is 15.
  t.errorAction = t.stateCount + t.ruleCount;
  t.acceptAction = t.errorAction + 1;
  // Distinct from real shift offsets, which start at 0. Goto offsets can be negative, so this
  // marker means nothing for them.
  t.noOffset = -1;
  t.noSymbol = g.symbolCount();
  auto code = [&](const Action& a) {
    switch (a.kind) {
      case ActionKind::Shift: return a.value;
      case ActionKind::Reduce: return t.stateCount + a.value;
      case ActionKind::Accept: return t.acceptAction;
      case ActionKind::Error: break;
    }
    return t.errorAction;
  };

  // Default actions and the rows to store.
  using Row = std::vector<std::pair<int, int>>;  // (symbol, action code)
  std::vector<Row> shiftRows(actions.size()), gotoRows(actions.size());
  t.defaultAction.assign(actions.size(), t.errorAction);
  for (size_t s = 0; s < actions.size(); s++) {
    const StateActions& acts = actions[s];
    std::map<int, int> count;
    for (auto& [tok, a] : acts.terminals)
      if (a.kind == ActionKind::Reduce) count[a.value]++;
    Action def{ActionKind::Error, 0};
    int best = 0;
    // The most frequent reduction becomes the default. The map runs in rule order and the test is
    // strict, so a tie goes to the lowest rule number; without reductions the default stays the
    // error action.
    for (auto [rule, n] : count)
      if (n > best) {
        best = n;
        def = {ActionKind::Reduce, rule};
      }
    t.defaultAction[s] = code(def);
    auto sameAsDefault = [&](int tok) {
      auto it = acts.terminals.find(tok);
      return it == acts.terminals.end() || it->second == def;
    };
    for (auto& [tok, a] : acts.terminals) {
      bool drop = a == def;
      int f = g.symbols[tok].fallback;
      // If the fallback shifts while this token reduces by default, leaving the token out would
      // let the lookup take the fallback's shift. The entry is then stored although it equals the
      // default.
      if (drop && f >= 0 && !sameAsDefault(f)) drop = false;
      if (drop && g.wildcard >= 0 && tok != 0 && tok != g.wildcard && !sameAsDefault(g.wildcard)) drop = false;
      if (!drop) shiftRows[s].push_back({tok, code(a)});
    }
    for (auto [nt, to] : acts.gotos) gotoRows[s].push_back({nt, to});
  }

  // Row displacement, largest rows first. Shift rows get distinct offsets
  // (a lookup checks only the slot's symbol, so two rows at one offset would
  // see each other's entries); goto lookups are never checked, so goto rows
  // may share offsets with anything that leaves their slots free.
  std::vector<std::pair<int, int>> order;  // (row size, row id); id >= states: goto row
  const int n = static_cast<int>(actions.size());
  for (int s = 0; s < n; s++) {
    if (!shiftRows[s].empty()) order.push_back({static_cast<int>(shiftRows[s].size()), s});
    if (!gotoRows[s].empty()) order.push_back({static_cast<int>(gotoRows[s].size()), n + s});
  }
  // Large rows are hardest to fit, so they go first and small ones fill the gaps. A stable sort
  // keeps equal sizes in state order and the output reproducible.
  std::stable_sort(order.begin(), order.end(), [](auto& x, auto& y) { return x.first > y.first; });
  t.shiftOffset.assign(n, t.noOffset);
  t.gotoOffset.assign(n, 0);
  // Identical rows reuse one offset; for shift rows that is harmless, since both states expect the
  // same entries.
  std::map<Row, int> placed;
  std::set<int> shiftOffsetsUsed;
  auto slotFree = [&](int i) { return i >= static_cast<int>(t.lookahead.size()) || t.lookahead[i] == t.noSymbol; };
  for (auto [size, id] : order) {
    bool isShift = id < n;
    int s = isShift ? id : id - n;
    const Row& row = isShift ? shiftRows[s] : gotoRows[s];
    auto known = placed.find(row);
    int offset;
    if (known != placed.end()) {
      offset = known->second;
    } else {
      // Rows are sorted by symbol, so a goto row may start at minus its lowest one: with lowest
      // symbol 30 the search begins at -30, which is slot 0. The search ends because slots past
      // the array count as free.
      offset = isShift ? 0 : -row.front().first;
      for (;; offset++) {
        if (isShift && shiftOffsetsUsed.count(offset)) continue;
        bool fits = true;
        for (auto [sym, act] : row)
          if (!slotFree(offset + sym)) {
            fits = false;
            break;
          }
        if (fits) break;
      }
      for (auto [sym, act] : row) {
        int i = offset + sym;
        if (i >= static_cast<int>(t.lookahead.size())) {
          t.lookahead.resize(i + 1, t.noSymbol);
          t.action.resize(i + 1, t.errorAction);
        }
        // The symbol identifies the owner. Offset 7 puts symbol 5 in slot 12; a shift lookup for
        // symbol 3 at offset 9 also lands there, sees 5 and knows the entry is not its own.
        t.lookahead[i] = sym;
        t.action[i] = act;
      }
      placed[row] = offset;
    }
    if (isShift) {
      t.shiftOffset[s] = offset;
      shiftOffsetsUsed.insert(offset);
    } else {
      t.gotoOffset[s] = offset;
    }
  }
  // Every shift lookup (offset + any terminal) must stay inside the arrays.
  int maxShift = 0;
  for (int o : t.shiftOffset) maxShift = std::max(maxShift, o);
  // With a largest offset of 40 and 25 terminals the last index is 64, so 65 slots are needed.
  size_t need = static_cast<size_t>(maxShift + g.terminalCount);
  if (t.lookahead.size() < need) {
    t.lookahead.resize(need, t.noSymbol);
    t.action.resize(need, t.errorAction);
  }

  int lastFallback = -1;
  for (int s = 0; s < g.terminalCount; s++)
    if (g.symbols[s].fallback >= 0) lastFallback = s;
  // The table stops at the last terminal with a fallback, and 0 stands for none. If only terminal
  // 3 falls back, to 1, the result is 0, 0, 0, 1; with no fallbacks it is empty.
  for (int s = 0; s <= lastFallback; s++) t.fallback.push_back(std::max(0, g.symbols[s].fallback));
  return t;
}

// Prints the actions before packing, so entries later folded into a default are still listed. In a
// state with an unresolved conflict it shows the entry that was kept.
std::string describeStates(const Grammar& g, const Automaton& a, const std::vector<StateActions>& actions) {
  std::string out;
  // Symbols without a name appear by number, such as #12.
  auto name = [&](int s) { return g.symbols[s].name.empty() ? "#" + std::to_string(s) : g.symbols[s].name; };
  for (size_t s = 0; s < a.states.size(); s++) {
    out += "state " + std::to_string(s) + ":\n";
    for (const Item& it : a.states[s].items) out += "    " + g.ruleText(it.rule, it.dot) + "\n";
    out += "\n";
    for (auto& [tok, act] : actions[s].terminals) {
      out += "    " + name(tok) + " ";
      switch (act.kind) {
        case ActionKind::Shift: out += "shift " + std::to_string(act.value); break;
        case ActionKind::Reduce: out += "reduce " + std::to_string(act.value) + " (" + g.ruleText(act.value) + ")"; break;
        case ActionKind::Accept: out += "accept"; break;
        case ActionKind::Error: out += "error (nonassociative)"; break;
      }
      out += "\n";
    }
    for (auto [nt, to] : actions[s].gotos) out += "    " + name(nt) + " goto " + std::to_string(to) + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace pargen
