// The semantic values of the SQL grammar that are more than one tree or
// token. All are trivially copyable: they live in the parser's stack
// entries and are released by the grammar's destructors.
#pragma once

#include <cstdint>

#include "base/token_span.h"
#include "compiler/syntax_tree.h"
#include "compiler/trigger_steps.h"

namespace korvex {

// LIKE, GLOB, REGEXP, MATCH with or without NOT: the operator word names
// the function the expression becomes.
struct LikeOperatorValue {
  TokenSpan word;
  int negated;
};

// LIMIT and OFFSET of a SELECT (each may be absent).
struct LimitValue {
  ExprNode* limit;
  ExprNode* offset;
};

// One ON DELETE / ON UPDATE / MATCH clause of a foreign key: the bits it
// sets and the byte it owns, so that a later clause replaces only its own
// byte of the action code.
struct ForeignKeyActionValue {
  int value;
  int mask;
};

// The event of a trigger: TOKEN_INSERT, TOKEN_DELETE or TOKEN_UPDATE, and
// the columns of UPDATE OF.
struct TriggerEventValue {
  int operation;
  IdentList* columns;
};

// The steps of a trigger body in order (last kept for appending).
struct TriggerStepsValue {
  TriggerStepDef* first;
  TriggerStepDef* last;
};

}  // namespace korvex
