// Trigger steps: the statements of a trigger body as the grammar builds
// them. Each step holds reduced copies of its trees (one block per
// expression) because the steps end up stored with the schema.
#pragma once

#include <cstdint>

#include "base/token_span.h"

namespace korvex {

struct CompileContext;
struct Connection;
struct ExprNode;
struct ExprNodeList;
struct IdentList;
struct SelectTree;
struct TriggerDef;

struct TriggerStepDef {
  uint8_t kind;         // TOKEN_INSERT, TOKEN_DELETE, TOKEN_UPDATE or TOKEN_SELECT
  uint8_t onError;      // conflict action; 10 (default) for DELETE and SELECT
  TriggerDef* trigger;  // the owning trigger, set when the steps are attached
  SelectTree* select;   // INSERT source or the SELECT step
  TokenSpan target;     // table name as written; text stored behind the step
  ExprNode* where;      // DELETE, UPDATE
  ExprNodeList* setList;  // UPDATE (items carry the column names)
  IdentList* columns;     // INSERT column list
  TriggerStepDef* next;
};

// Each builder takes over the trees it is handed (they are freed once
// copied) and returns a step, or none when memory ran out (the connection
// is marked, nothing is left behind). target is the table name token.
TriggerStepDef* makeTriggerSelectStep(CompileContext* ctx, SelectTree* select);
TriggerStepDef* makeTriggerInsertStep(CompileContext* ctx, const TokenSpan* target,
                                      IdentList* columns, SelectTree* select, int onError);
TriggerStepDef* makeTriggerUpdateStep(CompileContext* ctx, const TokenSpan* target,
                                      ExprNodeList* setList, ExprNode* where, int onError);
TriggerStepDef* makeTriggerDeleteStep(CompileContext* ctx, const TokenSpan* target,
                                      ExprNode* where);

// Frees a chain of steps (following next) and their trees.
void freeTriggerSteps(Connection* c, TriggerStepDef* first);

}  // namespace korvex
