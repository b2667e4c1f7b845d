// The parser driver: feeds the tokens of SQL text to the generated push
// parser, whose actions compile the statement into the context's program.
#pragma once

namespace korvex {

struct CompileContext;

// Compiles the first statement of sql (zero-terminated) with the context.
//
// Tokens are read one at a time; white space is skipped (an interrupt
// request seen there stops the parse with KORVEX_INTERRUPT), an illegal
// token fails with "unrecognized token: \"...\"", a token the grammar has
// no action for fails with "near \"...\": syntax error" naming it (at the
// end of the text: the last token read, white space included), nesting
// deeper than the parser stack fails with "parser stack overflow", and text
// longer than LIMIT_SQL_LENGTH fails with KORVEX_TOOBIG. A text without a
// final ";" is parsed as if it had one. Finishing a statement sets the
// context's result code to KORVEX_DONE, which ends the run right after that
// statement's ";": one run compiles at most one statement, and
// ctx->tail is then where the next one starts (the end of the text when it
// is used up). Empty statements (";;") are skipped.
//
// On return: every value of the parser stack and every tree the context
// still held has been released; on any failure the result code is set
// (KORVEX_ERROR unless a more specific code applies, KORVEX_NOMEM after an
// allocation failure) and the context owns the message (the text of the
// result code when no message was reported), which *errorMessage (when not
// null) points to. The message is also written to the global log. Returns
// the number of errors: 0 when the text compiled.
//
// A nested run (ctx->nested, SQL the engine generated itself) does not stop
// after its statement; a caller that nests must save and clear its own
// pending definitions (table, trigger, WITH clause) around the run.
int runParser(CompileContext* ctx, const char* sql, const char** errorMessage);

}  // namespace korvex
