/*
 * Turns the text of each parameter node into a number while the statement is parsed. The state
 * lives in the compile context: parameterCount is the highest number given out, and parameterNames
 * holds the text of number n at index n - 1, null where there is none. Both carry over from node
 * to node, so the nodes must come in statement order: "?, ?5, :a, ?, :a" gets 1, 5, 6, 7 and 6.
 */
#include "compiler/parameters.h"

#include <climits>
#include <cstring>

#include "base/numeric_parse.h"
#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "core/db_alloc.h"

namespace korvex {
namespace {

// Makes room for n names (new entries empty); false when memory ran out.
bool growNames(CompileContext* ctx, int n) {
  if (n <= ctx->parameterNameCount) return true;
  auto* names = static_cast<char**>(
      dbReallocOrKeep(ctx->connection, ctx->parameterNames, int64_t(n) * int64_t(sizeof(char*))));
  if (names == nullptr) return false;
  // Only the new tail is cleared, since a null entry is what marks a number as unnamed.
  std::memset(names + ctx->parameterNameCount, 0,
              size_t(n - ctx->parameterNameCount) * sizeof(char*));
  ctx->parameterNames = names;
  ctx->parameterNameCount = n;
  return true;
}

}  // namespace

void assignParameterNumber(CompileContext* ctx, ExprNode* node) {
  if (node == nullptr || node->token == nullptr) return;
  Connection* c = ctx->connection;
  const char* z = node->token;
  const int length = int(std::strlen(z));
  const int limit = c->limits[LIMIT_VARIABLE_NUMBER];
  int64_t number = 0;
  bool record = false;
  if (length == 1 && z[0] == '?') {
    if (ctx->parameterCount < INT_MAX) ++ctx->parameterCount;
    number = ctx->parameterCount;
  } else if (z[0] == '?') {
    int64_t value = 0;
    const bool clean = parseInt64(z + 1, length - 1, 1, &value) == 0;
    if (!clean || value < 1 || value > limit) {
      // A rejected number leaves the count alone: nothing may be sized
      // from a number the text merely claims.
      compileError(ctx, "variable number must be between ?1 and ?%d", limit);
      number = 0;
    } else {
      number = value;
      if (value > ctx->parameterCount) ctx->parameterCount = int(value);
      // The first text recorded for a number stays: after ":a" took 2, a later "?2" does not
      // rename it.
      record = number > ctx->parameterNameCount || ctx->parameterNames[number - 1] == nullptr;
    }
  } else {
    for (int i = 0; i < ctx->parameterNameCount; ++i) {
      if (ctx->parameterNames[i] != nullptr && std::strcmp(ctx->parameterNames[i], z) == 0) {
        number = i + 1;
        break;
      }
    }
    if (number == 0) {
      if (ctx->parameterCount < INT_MAX) ++ctx->parameterCount;
      number = ctx->parameterCount;
      record = true;
    }
  }
  // The column field has 16 bits; without the clamp a large number would wrap to a negative
  // column.
  node->column = int16_t(number > INT16_MAX ? INT16_MAX : number);
  // A number beyond the limit fails below; keep the name table bounded.
  if (number > 0 && number <= limit && growNames(ctx, int(number)) && record) {
    char*& slot = ctx->parameterNames[number - 1];
    dbFree(c, slot);
    slot = dbStrDup(c, z);
  }
  // Skipped after an earlier error, so that the first message is kept.
  if (ctx->errorCount == 0 && ctx->parameterCount > limit)
    compileError(ctx, "too many SQL variables");
}

}  // namespace korvex
