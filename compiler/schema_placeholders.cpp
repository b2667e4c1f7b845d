// The parts of the compiler's schema seam (compiler/schema_access.h) whose
// owners have not landed: the virtual-table framework overloads functions.
// The answer here is the correct one for a build without that layer; it
// goes when its layer lands.
#include "compiler/schema_access.h"

namespace korvex {

// No virtual table exists, so none overloads a function.
FunctionDef* virtualTableOverload(Connection*, FunctionDef* def, int, ExprNode*) { return def; }

}  // namespace korvex
