// Test doubles of the statement generators the grammar calls that are still
// placeholders (compiler/generator_placeholders.cpp), and of selectStatement,
// for the parser's tests and its benchmark: each records
// what the grammar hands it through the observer, then frees it as the real
// generator would. They are linked in place of the engine's definitions
// (which are then never pulled from its archive), so the product carries no
// seam for them. When a generator's real definition lands, its double goes
// (the link fails while both exist); the parser tests then see that
// generator's real work, as they do for the transaction statements.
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

// While set, every double calls it before releasing what it was handed.
// Returning true makes a statement's final step succeed silently instead of
// reporting that the statement is not available, so the parse goes on as if
// the statement had compiled (without a program); a SELECT the observer
// does not accept is coded by the real compiler.
using PlaceholderObserver = bool (*)(CompileContext* ctx, const PlaceholderCall* call);
extern PlaceholderObserver placeholderObserver;

}  // namespace korvex
