/*
 * Forwards to nameFromToken, so callers need not include tree_internal.h themselves.
 */
#include "compiler/token_name.h"

#include "compiler/tree_internal.h"

namespace korvex {

char* copyTokenName(Connection* c, const TokenSpan* token) { return nameFromToken(c, token); }

}  // namespace korvex
