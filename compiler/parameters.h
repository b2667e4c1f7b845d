// Parameter numbering: every parameter token of a statement gets its
// number while the statement is parsed, and named parameters keep their
// names for the statement interface.
#pragma once

namespace korvex {

struct CompileContext;
struct ExprNode;

// Numbers the NODE_PARAMETER node (its text is the parameter as written)
// and stores the number in node->column:
// - "?" takes the next number after the highest used so far;
// - "?N" takes N; an N that is not an integer from 1 to
//   LIMIT_VARIABLE_NUMBER reports "variable number must be between ?1 and
//   ?%d" (the highest number used still moves up to N);
// - ":name", "@name", "$name" (and "#name"): the number of an earlier
//   parameter with exactly the same text, else the next number.
// Named parameters, and "?N" where the number has no name yet, record
// their text as the name of their number. When no error was reported
// before and the highest number exceeds LIMIT_VARIABLE_NUMBER, "too many
// SQL variables" is reported. A null node does nothing.
void assignParameterNumber(CompileContext* ctx, ExprNode* node);

}  // namespace korvex
