// Helpers shared by the syntax-tree sources; not for use elsewhere.
#pragma once

#include <cstdint>

#include "base/token_span.h"

namespace korvex {

struct Connection;

// Removes the quotes of a text that starts with ' " ` or [ (closing ]), in
// place; a doubled closing character stands for one. Stops at the
// terminator even when the closing quote is missing. Other texts are left
// as they are.
void dequoteInPlace(char* z);

// A dequoted copy of the token's text (connection allocator), or null for
// an absent token or text, or on exhausted memory (connection marked).
char* nameFromToken(Connection* c, const TokenSpan* token);

}  // namespace korvex
