// Placeholder until the syntax trees exist: %S writes nothing.
#include "core/format.h"

namespace korvex {

void appendFromItemName(TextBuilder*, const FromList*, int) {}

}  // namespace korvex
