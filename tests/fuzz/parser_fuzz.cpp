// libFuzzer target: random text through the parser driver, statement after
// statement as a prepare loop would, in each of the parser's modes. Any
// crash, sanitizer report or engine memory left behind is a failure.
//
// The statements go to the engine's real generators, so every statement
// kind the build has is compiled as a prepare would compile it.
//
// The first byte selects the mode: bit 0 a nested parse (register
// references allowed, no stop after a statement), bit 1 unused (kept so
// that older seeds keep their meaning), bit 2 small limits (expression depth, compound arms, columns), bit 3 the
// connection suppresses errors (the parse then runs on past them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "compiler/compile_context.h"
#include "core/connection.h"
#include "sql/parse_driver.h"
#include "sql/schema.h"
#include "sql/schema_change.h"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string sql(reinterpret_cast<const char*>(data + 1), size - 1);  // NUL-terminated

  // A real in-memory connection: the schema statements work on its
  // catalogue. Its schema is read and its temporary database opened once,
  // so what they keep is not counted as a leak of an input.
  static Connection* connection = [] {
    Connection* made = nullptr;
    if (openConnection(":memory:", OpenReadWrite | OpenCreate, nullptr, &made) != 0) std::abort();
    CompileContext warm;
    initCompileContext(&warm, made);
    readSchema(&warm);
    openTempDatabase(&warm);
    releaseCompileContext(&warm);
    return made;
  }();
  Connection* c = connection;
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
  const int64_t baseline = memoryUsed();

  const char* z = sql.c_str();
  for (int statements = 0; *z != 0 && statements < 1000; ++statements) {
    CompileContext ctx;
    initCompileContext(&ctx, c);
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
  if (memoryUsed() != baseline) std::abort();  // engine memory leaked
  return 0;
}
