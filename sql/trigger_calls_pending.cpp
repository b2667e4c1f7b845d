// The trigger and foreign-key answers until that code is built: no table
// has triggers that fire, and no change needs foreign-key processing.
// Delete this file when sql/trigger_calls.h gets its real definitions.
#include "sql/trigger_calls.h"

namespace korvex {

bool fkRequired(CompileContext*, TableDef*, const int*, bool) { return false; }

uint32_t fkOldMask(CompileContext*, TableDef*) { return 0; }

void fkCheck(CompileContext*, TableDef*, int, int, const int*, bool) {}

void fkActions(CompileContext*, TableDef*, ExprNodeList*, int, const int*, bool) {}

}  // namespace korvex
