// Tokenizing and parsing about 1 MB of mixed SQL statements, in MB/s.
// The plain byte scan is the baseline of the same run: the ratios
// tokenize/scan and parse/tokenize are what to compare across machines.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "compiler/compile_context.h"
#include "tests/support/generator_doubles.h"
#include "core/connection.h"
#include "sql/parse_driver.h"
#include "sql/tokenizer.h"

namespace {

using namespace korvex;

// Twelve strings but thirteen statements, since the BEGIN/COMMIT entry holds two. No literal or
// comment contains a semicolon, so one round of the list has exactly 13.
const char* const kStatements[] = {
    "SELECT a, b, c FROM t WHERE a = ?1 AND b > 10 ORDER BY c DESC LIMIT 20;",
    "SELECT t.x, u.y, count(*) AS n FROM t JOIN u ON t.id = u.tid LEFT JOIN v USING (k) "
    "WHERE t.z IN (1, 2, 3) AND u.name LIKE 'abc%' GROUP BY t.x, u.y HAVING count(*) > 1;",
    "INSERT INTO log (id, at, message) VALUES (NULL, CURRENT_TIMESTAMP, 'started'), (NULL, 0, 'x');",
    "UPDATE accounts SET balance = balance - :amount, updated = julianday('now') WHERE id = :id;",
    "DELETE FROM sessions WHERE expires < strftime('%s', 'now') - 3600;",
    "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
    "price REAL DEFAULT 0.0 CHECK (price >= 0), owner INTEGER REFERENCES users(id) ON DELETE CASCADE);",
    "CREATE INDEX IF NOT EXISTS items_by_owner ON items(owner, name COLLATE nocase);",
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 100) "
    "SELECT sum(n) FROM r;",
    "SELECT CASE WHEN x BETWEEN 1 AND 10 THEN 'low' WHEN x IS NULL THEN NULL ELSE 'high' END, "
    "CAST(y AS INTEGER) || '-' || z FROM (SELECT x, y, z FROM big WHERE NOT EXISTS "
    "(SELECT 1 FROM other WHERE other.k = big.k));",
    "-- a comment between statements\nBEGIN IMMEDIATE; /* block */ COMMIT;",
    "PRAGMA cache_size = -2000;",
    "REPLACE INTO kv (k, v) SELECT k, v FROM staging WHERE v IS NOT NULL;",
};

const std::string& text() {
  // Built on the first call and then shared by the benchmarks, which each fetch it before their
  // timed loop.
  static const std::string sql = [] {
    std::string s;
    // The size is tested before a whole entry is appended, so the text never ends inside a
    // statement and passes 1,048,576 bytes by less than one entry and its newline.
    for (size_t i = 0; s.size() < (1u << 20); ++i) {
      s += kStatements[i % (sizeof kStatements / sizeof kStatements[0])];
      s += '\n';
    }
    return s;
  }();
  return sql;
}

void BM_ScanBaseline(benchmark::State& state) {
  const std::string& sql = text();
  for (auto _ : state) {
    size_t semis = 0;
    // The comparison adds 0 or 1 without a branch; the terminating NUL from c_str() ends the scan.
    for (const char* z = sql.c_str(); *z; ++z) semis += *z == ';';
    benchmark::DoNotOptimize(semis);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sql.size()));
}

void BM_Tokenize(benchmark::State& state) {
  const std::string& sql = text();
  for (auto _ : state) {
    size_t tokens = 0;
    for (const char* z = sql.c_str(); *z;) {
      int kind;
      // The return value is the token's length in bytes, and adding it is the only thing that
      // moves the loop forward.
      z += nextToken(z, &kind);
      tokens += kind != TOKEN_SPACE;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sql.size()));
}

bool acceptAll(CompileContext*, const PlaceholderCall*) { return true; }

// The parse of every statement (trees built, handed to the generators and
// freed), as prepare runs it: one runParser per statement, following the
// tail.
void BM_TokenizeAndParse(benchmark::State& state) {
  const std::string& sql = text();
  auto c = std::make_unique<Connection>();
  // Values are matched to limits by position, so their order must follow the limit indices; a
  // missing one at the end would silently become 0.
  const int limits[kLimitCount] = {1000000000, 1000000000, 2000, 1000, 500, 250000000,
                                   127,        10,         50000, 999, 1000, 0};
  std::memcpy(c->limits, limits, sizeof limits);
  // This hook is global and outlives the function, so both the error return and the normal end set
  // it back to null.
  placeholderObserver = acceptAll;
  size_t statements = 0;
  for (auto _ : state) {
    for (const char* z = sql.c_str(); *z;) {
      CompileContext ctx;
      initCompileContext(&ctx, c.get());
      if (runParser(&ctx, z, nullptr) != 0) {
        // The message is handed over before the context that holds it is released.
        state.SkipWithError(ctx.errorMessage ? ctx.errorMessage : "parse failed");
        releaseCompileContext(&ctx);
        placeholderObserver = nullptr;
        return;
      }
      // The tail is read out before the release. The BEGIN/COMMIT entry, for example, takes two
      // passes, the second starting after the first semicolon.
      z = ctx.tail;
      releaseCompileContext(&ctx);
      ++statements;
    }
  }
  placeholderObserver = nullptr;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sql.size()));
  // The count runs over all iterations, and kIsRate divides it by the elapsed time, giving
  // statements per second.
  state.counters["statements"] =
      benchmark::Counter(double(statements), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ScanBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeAndParse)->Unit(benchmark::kMillisecond);

}  // namespace
