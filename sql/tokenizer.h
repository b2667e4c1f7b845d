// The tokenizer: cuts SQL text into tokens, recognises keywords, and decides
// whether a text ends with a complete statement.
//
// All three operations work on zero-terminated text, never allocate and
// never read past the terminator. Character classes and case folding are the
// engine's own (base/ctype.h), not the locale's: bytes 0x80 and above are
// identifier characters, only ASCII letters fold.
#pragma once

#include <cstdint>

#include "base/token_span.h"
#include "compiler/token_codes.h"

namespace korvex {

// Length in bytes of the token that starts at text and its kind (a TOKEN_
// code). The length is at least 1; a token never extends past the
// terminator. Callers stop at the terminator themselves (the terminator as
// the first byte is a TOKEN_ILLEGAL of length 1). Never produces
// TOKEN_END_OF_INPUT or TOKEN_ANY.
//
// Kinds worth knowing: TOKEN_SPACE for white space and comments (an
// unterminated block comment runs to the end); TOKEN_STRING for '...';
// TOKEN_ID for names, "..." `...` and [...]; TOKEN_VARIABLE for ?N, :name,
// @name, $name and #name (with "::" segments and one "(...)" suffix);
// TOKEN_ILLEGAL for anything malformed, covering the whole malformed text
// (an unterminated quote runs to the end, 12abc is one token).
uint32_t nextToken(const char* text, int* kind);

// The kind of the keyword spelt by length bytes at text (ASCII case
// ignored), or TOKEN_ID when it is no keyword.
int keywordKind(const char* text, uint32_t length);

// 1 when text ends with a complete SQL statement (a semicolon outside
// quotes, comments and trigger bodies, followed only by white space and
// comments), else 0. An unterminated quote or block comment gives 0.
int isCompleteStatement(const char* text);

}  // namespace korvex
