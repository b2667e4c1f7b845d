// Helpers shared by the expression coder's and the resolver's sources;
// not for use elsewhere.
#pragma once

#include "compiler/syntax_tree.h"

namespace korvex {

// Full-size nodes carry the resolution fields (cursor, column, table, ...).
inline bool isFullNode(const ExprNode* e) {
  return (e->flags & (NF_REDUCED | NF_TOKEN_ONLY)) == 0;
}

// The table of a resolved column, or none (also for smaller nodes).
inline const TableDef* nodeTable(const ExprNode* e) {
  return isFullNode(e) ? e->table : nullptr;
}

// Fills out (a node on the caller's stack) as x whose value is already in
// register reg: kind NODE_REG_VALUE with x's kind in kind2, no NF_SKIP.
// Only the fields x's size has are copied; the rest are cleared.
void makeRegisterNode(ExprNode* out, const ExprNode* x, int reg);

}  // namespace korvex

namespace korvex {

struct CompileContext;

// Emits comparison opcode (Eq..Ge) of left, held in register in1, with
// right, in in2: P1 in2, P2 dest, P3 in1, P4 the comparison's collation,
// P5 its affinity OR-ed with flags. Returns its address.
int codeComparison(CompileContext* ctx, ExprNode* left, ExprNode* right, int opcode, int in1,
                   int in2, int dest, int flags);

}  // namespace korvex
