// The parts of the compiler's schema seam (compiler/schema_access.h) whose
// owners have not landed: the planner chooses stored b-trees for IN, the
// virtual-table framework overloads functions, and the cursor instructions
// make ephemeral tables usable. Each answer here is the correct one for a
// build without that layer; each definition goes when its layer lands.
#include "compiler/schema_access.h"

namespace korvex {

// No stored b-tree serves an IN: the set is built in an ephemeral index.
int findInTableIndex(CompileContext*, ExprNode*, SelectTree*, int, int, int*) { return 0; }

// No virtual table exists, so none overloads a function.
FunctionDef* virtualTableOverload(Connection*, FunctionDef* def, int, ExprNode*) { return def; }

bool ephemeralTablesAvailable() { return true; }

}  // namespace korvex
