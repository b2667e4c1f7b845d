// The like and glob SQL functions (pattern first: S LIKE P is like(P, S)).
#include <cstring>

#include "base/result_codes.h"
#include "base/utf.h"
#include "core/connection.h"
#include "functions/builtin_functions.h"
#include "functions/function_support.h"
#include "functions/pattern_match.h"

namespace korvex {

void likeFunction(FunctionContext* ctx, int argc, Value** argv) {
  Connection* c = contextConnection(ctx);
  // The matcher's cost grows with the pattern; the limit bounds it.
  int limit = c ? c->limits[LIMIT_LIKE_PATTERN] : 50000;
  if (argumentBytes(argv[0]) > limit) {
    resultError(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  uint32_t escape = 0;
  if (argc == 3) {
    const char* e = textArgument(ctx, argv[2]);
    if (!e) return;
    if (utf8CharCount(e, -1) != 1) {
      resultError(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(e);
    escape = readUtf8Char(&p, p + std::strlen(e));
  }
  const char* pattern = textArgument(ctx, argv[0]);
  if (!pattern) return;
  const char* string = textArgument(ctx, argv[1]);
  if (!string) return;
  auto* description = static_cast<const PatternDescription*>(userData(ctx));
  resultInt64(ctx, patternMatches(pattern, string, description, escape) ? 1 : 0);
}

int registerLikeFunctions(Connection* c, bool caseSensitive) {
  void* like = const_cast<PatternDescription*>(caseSensitive ? &kLikeCaseSensitiveDescription
                                                             : &kLikeDescription);
  void* glob = const_cast<PatternDescription*>(&kGlobDescription);
  int flags = ENC_UTF8 | FUNC_CONSTANT;
  int rc = createFunction(c, "like", 2, flags, like, likeFunction, nullptr, nullptr, nullptr);
  if (rc == KORVEX_OK) {
    rc = createFunction(c, "like", 3, flags, like, likeFunction, nullptr, nullptr, nullptr);
  }
  if (rc == KORVEX_OK) {
    rc = createFunction(c, "glob", 2, flags, glob, likeFunction, nullptr, nullptr, nullptr);
  }
  if (rc != KORVEX_OK) return rc;
  // Registration keeps only the deterministic flag; the planner also needs
  // to know these are the matchers (to use a prefix as a range).
  struct Entry {
    const char* name;
    int argCount;
    uint16_t flags;
  } const entries[] = {
      {"glob", 2, FUNC_LIKE | FUNC_CASE_SENSITIVE},
      {"like", 2, uint16_t(FUNC_LIKE | (caseSensitive ? FUNC_CASE_SENSITIVE : 0))},
      {"like", 3, uint16_t(FUNC_LIKE | (caseSensitive ? FUNC_CASE_SENSITIVE : 0))},
  };
  for (const Entry& e : entries) {
    FunctionDef* def =
        findFunction(c, e.name, int(std::strlen(e.name)), e.argCount, ENC_UTF8, false);
    if (def) def->flags |= e.flags;
  }
  return KORVEX_OK;
}

}  // namespace korvex
