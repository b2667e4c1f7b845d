// libFuzzer target: random text through the parser driver, statement after
// statement as a prepare loop would, in each of the parser's modes. Any
// crash, sanitizer report or engine memory left behind is a failure.
//
// The first byte selects the mode: bit 0 a nested parse (register
// references allowed, no stop after a statement), bit 1 the placeholder
// generators accept their statements (so parsing goes past the first one),
// bit 2 small limits (expression depth, compound arms, columns), bit 3 the
// connection suppresses errors (the parse then runs on past them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/allocator.h"
#include "compiler/compile_context.h"
#include "compiler/generator_placeholders.h"
#include "core/connection.h"
#include "sql/parse_driver.h"

namespace {

using namespace korvex;

bool acceptAll(CompileContext*, const PlaceholderCall*) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string sql(reinterpret_cast<const char*>(data + 1), size - 1);  // NUL-terminated

  auto c = std::make_unique<Connection>();
  const int limits[kLimitCount] = {1000000000, 1000000000, 2000, 1000, 500, 250000000,
                                   127,        10,         50000, 999, 1000, 0};
  std::memcpy(c->limits, limits, sizeof limits);
  if (mode & 4) {
    c->limits[LIMIT_EXPR_DEPTH] = 20;
    c->limits[LIMIT_COMPOUND_SELECT] = 3;
    c->limits[LIMIT_COLUMN] = 4;
    c->limits[LIMIT_FUNCTION_ARG] = 4;
    c->limits[LIMIT_VARIABLE_NUMBER] = 10;
  }
  c->suppressErrors = (mode & 8) ? 1 : 0;
  placeholderObserver = (mode & 2) ? acceptAll : nullptr;
  const int64_t baseline = memoryUsed();

  const char* z = sql.c_str();
  for (int statements = 0; *z != 0 && statements < 1000; ++statements) {
    CompileContext ctx;
    initCompileContext(&ctx, c.get());
    ctx.nested = mode & 1;
    runParser(&ctx, z, nullptr);
    const char* tail = ctx.tail;
    const bool failed = ctx.errorCount > 0;
    releaseCompileContext(&ctx);
    c->mallocFailed = false;
    if (tail == nullptr || tail < z || tail > sql.c_str() + sql.size()) std::abort();
    if (failed || tail == z) break;
    z = tail;
  }
  placeholderObserver = nullptr;
  if (memoryUsed() != baseline) std::abort();  // engine memory leaked
  return 0;
}
