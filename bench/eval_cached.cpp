// The cost of running a cached statement from a script, `db eval {SELECT
// $a + $b}` in a Tcl loop, against what the engine alone spends on the
// same statement (reset, bind two integers, step, read the column) and
// against plain Tcl doing the addition. The share of time outside the
// engine is 1 - Engine / TclEval. The insert pair does the same for a row
// inserted inside one open transaction, `db eval {INSERT INTO big VALUES($a,
// $a, $c)}`, the cached insert that bench/sql_workloads.tcl reports.
//
//   bench_eval_cached
//     BM_Engine        the statement interface only (no Tcl)
//     BM_TclEval       one `db eval {SELECT $a + $b}` per iteration
//     BM_TclExpr       baseline: `expr {$a + $b}` per iteration
//     BM_EngineInsert  one insert through the statement interface
//     BM_TclInsert     one insert through a cached `db eval`
#include <benchmark/benchmark.h>
#include <tcl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"

namespace {

std::string scratchFile(const char* name) {
  return "/tmp/korvex-bench-" + std::to_string(getpid()) + "-" + name;
}

void BM_Engine(benchmark::State& state) {
  const std::string path = scratchFile("engine.db");
  korvex::Connection* c = nullptr;
  korvex::openConnection(path.c_str(), korvex::OpenReadWrite | korvex::OpenCreate, nullptr, &c);
  korvex::Statement* s = nullptr;
  if (korvex::prepareStatement(c, "SELECT ?1 + ?2", -1, true, &s, nullptr) != 0 || !s) {
    state.SkipWithError("prepare failed");
    return;
  }
  int64_t a = 1;
  int64_t sum = 0;
  for (auto _ : state) {
    korvex::bindInt64(s, 1, a++);
    korvex::bindInt64(s, 2, 2);
    if (korvex::stepStatement(s) == korvex::KORVEX_ROW) sum += korvex::columnInt64(s, 0);
    korvex::resetStatement(s);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  korvex::finalizeStatement(s);
  korvex::closeConnection(c);
  std::remove(path.c_str());
}
BENCHMARK(BM_Engine);

// One interpreter with the package loaded and a handle open for the Tcl
// benchmarks.
Tcl_Interp* interpreter() {
  static Tcl_Interp* interp = [] {
    Tcl_Interp* i = Tcl_CreateInterp();
    Tcl_Init(i);
    const std::string script = "load " KORVEX_PACKAGE_LIBRARY " Korvex3; korvex3 db " +
                               scratchFile("tcl.db") + "; set a 1; set b 2";
    if (Tcl_Eval(i, script.c_str()) != TCL_OK) {
      std::fprintf(stderr, "%s\n", Tcl_GetStringResult(i));
      return static_cast<Tcl_Interp*>(nullptr);
    }
    return i;
  }();
  return interp;
}

void runScript(benchmark::State& state, const char* text) {
  Tcl_Interp* interp = interpreter();
  if (!interp) {
    state.SkipWithError("package could not be loaded");
    return;
  }
  // One object, so its byte code is compiled once.
  Tcl_Obj* script = Tcl_NewStringObj(text, -1);
  Tcl_IncrRefCount(script);
  for (auto _ : state) {
    if (Tcl_EvalObjEx(interp, script, 0) != TCL_OK) {
      state.SkipWithError(Tcl_GetStringResult(interp));
      break;
    }
  }
  Tcl_DecrRefCount(script);
  state.SetItemsProcessed(state.iterations());
}

void BM_TclEval(benchmark::State& state) { runScript(state, "db eval {SELECT $a + $b}"); }
BENCHMARK(BM_TclEval);

void BM_TclExpr(benchmark::State& state) { runScript(state, "expr {$a + $b}"); }
BENCHMARK(BM_TclExpr);

const char* const kBigTable = "CREATE TABLE big(a INTEGER, b INTEGER, c TEXT); BEGIN";

void BM_EngineInsert(benchmark::State& state) {
  const std::string path = scratchFile("insert.db");
  std::remove(path.c_str());
  korvex::Connection* c = nullptr;
  korvex::openConnection(path.c_str(), korvex::OpenReadWrite | korvex::OpenCreate, nullptr, &c);
  korvex::Statement* s = nullptr;
  if (korvex::executeSql(c, kBigTable, nullptr, nullptr, nullptr) != 0 ||
      korvex::prepareStatement(c, "INSERT INTO big VALUES(?1, ?1, ?2)", -1, true, &s, nullptr) != 0 ||
      !s) {
    state.SkipWithError("tables are not available");
    korvex::closeConnection(c);
    return;
  }
  int64_t a = 0;
  for (auto _ : state) {
    korvex::bindInt64(s, 1, a++);
    korvex::bindText(s, 2, "abcdefghij", 10, nullptr);
    if (korvex::stepStatement(s) != korvex::KORVEX_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
    korvex::resetStatement(s);
  }
  state.SetItemsProcessed(state.iterations());
  korvex::finalizeStatement(s);
  korvex::executeSql(c, "COMMIT", nullptr, nullptr, nullptr);
  korvex::closeConnection(c);
  std::remove(path.c_str());
}
BENCHMARK(BM_EngineInsert);

void BM_TclInsert(benchmark::State& state) {
  Tcl_Interp* interp = interpreter();
  if (!interp) {
    state.SkipWithError("package could not be loaded");
    return;
  }
  const std::string setup = std::string("db eval {DROP TABLE IF EXISTS big; ") + kBigTable +
                            "}; set a 0; set c abcdefghij";
  if (Tcl_Eval(interp, setup.c_str()) != TCL_OK) {
    state.SkipWithError("tables are not available");
    return;
  }
  runScript(state, "db eval {INSERT INTO big VALUES($a, $a, $c)}; incr a");
  Tcl_Eval(interp, "db eval COMMIT");
}
BENCHMARK(BM_TclInsert);

}  // namespace
