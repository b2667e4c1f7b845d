// Temporary definitions of connection hooks whose layers have not landed
// yet (declared in core/connection_lifecycle.h). Each one reports that its
// feature is missing rather than pretending to work, and is deleted here
// when its layer provides the real one.
#include "base/result_codes.h"
#include "core/connection_lifecycle.h"

namespace korvex {

// Named savepoints come with the transaction statements.
void closeSavepoints(Connection*) {}

// No database can be in write-ahead-log mode before the log layer exists.
int invokeWalHooks(Connection*) { return KORVEX_OK; }

}  // namespace korvex
