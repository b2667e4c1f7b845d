// What the placeholder generators (compiler/generator_placeholders.cpp)
// offer besides failing: a seam through which tests see exactly what the
// grammar hands to each generator. It goes away with the last placeholder.
#pragma once

#include "compiler/statement_generators.h"

namespace korvex {

// One call of a placeholder generator. Fields that do not apply are none;
// the trees are valid only during the observer call.
struct PlaceholderCall {
  const char* generator;  // the generator's name, e.g. "codeUpdate"
  const SelectTree* select;
  const FromList* table;
  const ExprNodeList* list;   // SET list, column lists, PRIMARY KEY/index columns
  const ExprNodeList* list2;  // foreign key: the parent's columns
  const ExprNode* expr;       // WHERE, DEFAULT, CHECK, WHEN; ATTACH file; DETACH name
  const ExprNode* expr2;      // ATTACH name
  const ExprNode* expr3;      // ATTACH key
  const IdentList* columns;   // INSERT columns, UPDATE OF
  const TriggerStepDef* steps;
  const char* text;           // savepoint name
  const TokenSpan* tokens[3];
  int values[4];              // flags, conflict actions, kinds (per generator)
};

// While set, every placeholder calls it before releasing what it was
// handed. Returning true makes a statement's final step succeed silently
// instead of reporting that the statement is not available, so the parse
// goes on as if the statement had compiled (without a program).
using PlaceholderObserver = bool (*)(CompileContext* ctx, const PlaceholderCall* call);
extern PlaceholderObserver placeholderObserver;

}  // namespace korvex
