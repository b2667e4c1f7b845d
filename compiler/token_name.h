// Names taken from tokens, as every compile step copies them.
#pragma once

#include "base/token_span.h"

namespace korvex {

struct Connection;

// A zero-terminated, dequoted copy of the token's text from the connection
// allocator ('it''s' -> it's, "a""b" -> a"b, [x] -> x, `x` -> x). Null for
// an absent token or one without text, and when memory ran out (the
// connection is then marked).
char* copyTokenName(Connection* c, const TokenSpan* token);

}  // namespace korvex
