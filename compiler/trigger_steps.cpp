#include "compiler/trigger_steps.h"

#include <cstring>

#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_codes.h"
#include "core/db_alloc.h"

namespace korvex {
namespace {

// A zeroed step with room for the target text behind it.
TriggerStepDef* newStep(Connection* c, int kind, int onError, const TokenSpan* target) {
  const uint32_t n = target && target->text ? target->length : 0;
  // The extra byte holds the terminator: a 5-character name takes 6 bytes behind the step. Without
  // a name the byte is still written, but target.text stays null.
  auto* step = static_cast<TriggerStepDef*>(dbAllocZero(c, int64_t(sizeof(TriggerStepDef)) + n + 1));
  if (step == nullptr) return nullptr;
  step->kind = uint8_t(kind);
  step->onError = uint8_t(onError);
  char* text = reinterpret_cast<char*>(step + 1);
  if (n > 0) std::memcpy(text, target->text, n);
  text[n] = 0;
  step->target = TokenSpan{n > 0 ? text : nullptr, n};
  return step;
}

// Fills the step with reduced copies of the trees, then frees the
// originals. On failure everything, the step included, is freed.
TriggerStepDef* fill(Connection* c, TriggerStepDef* step, SelectTree* select, ExprNode* where,
                     ExprNodeList* setList, IdentList* columns) {
  if (step != nullptr) {
    step->select = copySelect(c, select, true);
    step->where = copyExpr(c, where, true);
    step->setList = copyList(c, setList, true);
    step->columns = copyIdentList(c, columns);
    // A null copy means failure only where there was a source, since the copy functions also
    // return null for an absent tree.
    if ((select && !step->select) || (where && !step->where) || (setList && !step->setList) ||
        (columns && !step->columns)) {
      // The step came zeroed, so next is null and only this step is freed, along with whichever
      // copies succeeded.
      freeTriggerSteps(c, step);
      step = nullptr;
    }
  }
  // Reached on success and failure alike, so a caller must not touch its trees after the call.
  freeSelect(c, select);
  freeExpr(c, where);
  freeList(c, setList);
  freeIdentList(c, columns);
  return step;
}

}  // namespace

TriggerStepDef* makeTriggerSelectStep(CompileContext* ctx, SelectTree* select) {
  Connection* c = ctx->connection;
  return fill(c, newStep(c, TOKEN_SELECT, 10, nullptr), select, nullptr, nullptr, nullptr);
}

TriggerStepDef* makeTriggerInsertStep(CompileContext* ctx, const TokenSpan* target,
                                      IdentList* columns, SelectTree* select, int onError) {
  Connection* c = ctx->connection;
  return fill(c, newStep(c, TOKEN_INSERT, onError, target), select, nullptr, nullptr, columns);
}

TriggerStepDef* makeTriggerUpdateStep(CompileContext* ctx, const TokenSpan* target,
                                      ExprNodeList* setList, ExprNode* where, int onError) {
  Connection* c = ctx->connection;
  // fill takes where before setList, the reverse of this builder's own parameters.
  return fill(c, newStep(c, TOKEN_UPDATE, onError, target), nullptr, where, setList, nullptr);
}

TriggerStepDef* makeTriggerDeleteStep(CompileContext* ctx, const TokenSpan* target,
                                      ExprNode* where) {
  Connection* c = ctx->connection;
  return fill(c, newStep(c, TOKEN_DELETE, 10, target), nullptr, where, nullptr, nullptr);
}

void freeTriggerSteps(Connection* c, TriggerStepDef* first) {
  while (first != nullptr) {
    TriggerStepDef* next = first->next;
    freeSelect(c, first->select);
    freeExpr(c, first->where);
    freeList(c, first->setList);
    freeIdentList(c, first->columns);
    // The target text lies in the same block and goes with the step.
    dbFree(c, first);
    first = next;
  }
}

}  // namespace korvex
