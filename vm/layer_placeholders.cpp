// Temporary definitions of machine operations whose instructions have not
// landed yet (declared in vm/program.h). None is reachable from a program
// that can be assembled today: no instruction opens a sorter or a write
// transaction yet. Each is deleted here when the real one lands.
#include "base/result_codes.h"
#include "vm/program.h"

namespace korvex {

void sorterClose(Connection*, Sorter*) {}

int commitTransaction(Connection*, Program*) { return KORVEX_INTERNAL; }

}  // namespace korvex
