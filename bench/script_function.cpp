// The cost of an SQL function written in Tcl against the built-in abs() on
// the same rows, in the same run. The difference per row is what one call
// of a script function costs outside the engine: building the command,
// handing the argument over (integers, reals and blobs without a string
// form), evaluating it and typing its result.
//
//   bench_script_function
//     BM_Builtin/<type>     500 rows of abs($v), one cached compound SELECT
//     BM_Script/<type>      the same rows through f($v), f the proc `identity`
//     BM_ScriptSubst/0      through g($v), whose script holds `$`, so each
//                           command is evaluated from its text
//     BM_TableBuiltin       SELECT count(abs(x)) FROM t over 1,000,000 rows
//     BM_TableScript        SELECT count(f(x)) FROM t over the same rows
//
// <type> is the argument: 0 integer, 1 real, 2 blob (16 bytes), 3 text.
// Items are rows, so 1/items_per_second is the time per row; the script
// function's cost per call is the difference of the two columns. The table
// pair needs stored tables and skips until they exist.
//
// Everything goes through the package loaded into the interpreter (the
// engine linked into this binary is another copy and is not used).
#include <benchmark/benchmark.h>
#include <tcl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kCompoundRows = 500;  // the most terms a compound SELECT may have
constexpr int kTableRows = 1000000;

std::string scratchFile(const char* name) {
  return "/tmp/korvex-bench-" + std::to_string(getpid()) + "-" + name;
}

// One interpreter with the package loaded, a handle open, the functions
// defined and one variable per argument type.
Tcl_Interp* interpreter() {
  static Tcl_Interp* interp = [] {
    Tcl_Interp* i = Tcl_CreateInterp();
    Tcl_Init(i);
    const std::string script =
        "load " KORVEX_PACKAGE_LIBRARY " Korvex3; korvex3 db " + scratchFile("fn.db") +
        "; proc identity {x} {return $x}"
        "; db function f identity"
        "; db function g {apply {{x} {return $x}}}"
        "; set v0 [expr {-12345}]; set v1 [expr {-2.5}]"
        "; set v2 [binary format c16 {1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16}]"
        "; set v3 {some text value}";
    if (Tcl_Eval(i, script.c_str()) != TCL_OK) {
      std::fprintf(stderr, "%s\n", Tcl_GetStringResult(i));
      return static_cast<Tcl_Interp*>(nullptr);
    }
    return i;
  }();
  return interp;
}

// Runs one script per iteration; each run produces `rows` rows.
void run(benchmark::State& state, const std::string& script, int64_t rows) {
  Tcl_Interp* interp = interpreter();
  if (!interp) {
    state.SkipWithError("the package could not be loaded");
    return;
  }
  Tcl_Obj* command = Tcl_NewStringObj(script.c_str(), -1);
  Tcl_IncrRefCount(command);
  for (auto _ : state) {
    if (Tcl_EvalObjEx(interp, command, 0) != TCL_OK) {
      state.SkipWithError(Tcl_GetStringResult(interp));
      break;
    }
  }
  Tcl_DecrRefCount(command);
  state.SetItemsProcessed(state.iterations() * rows);
}

// db eval of a compound SELECT of kCompoundRows terms, each calling
// function(${v<type>}).
std::string compound(const char* function, int64_t type) {
  const std::string term = std::string("SELECT ") + function + "($v" + std::to_string(type) + ")";
  std::string sql = term;
  for (int i = 1; i < kCompoundRows; ++i) sql += " UNION ALL " + term;
  return "db eval {" + sql + "}";
}

void BM_Builtin(benchmark::State& state) {
  run(state, compound("abs", state.range(0)), kCompoundRows);
}
BENCHMARK(BM_Builtin)->DenseRange(0, 3);

void BM_Script(benchmark::State& state) {
  run(state, compound("f", state.range(0)), kCompoundRows);
}
BENCHMARK(BM_Script)->DenseRange(0, 3);

void BM_ScriptSubst(benchmark::State& state) {
  run(state, compound("g", state.range(0)), kCompoundRows);
}
BENCHMARK(BM_ScriptSubst)->Arg(0);

// Fills t once; false when stored tables are not available.
bool tableReady() {
  static int ready = -1;
  if (ready < 0) {
    Tcl_Interp* interp = interpreter();
    const std::string fill = "db eval {CREATE TABLE t(x INTEGER); BEGIN}"
                             "; for {set i 1} {$i <= " + std::to_string(kTableRows) +
                             "} {incr i} { db eval {INSERT INTO t VALUES (-$i)} }"
                             "; db eval COMMIT";
    ready = interp && Tcl_Eval(interp, fill.c_str()) == TCL_OK;
  }
  return ready == 1;
}

void wholeTable(benchmark::State& state, const char* function) {
  if (!tableReady()) {
    state.SkipWithError("tables are not available");
    return;
  }
  run(state, std::string("db onecolumn {SELECT count(") + function + "(x)) FROM t}", kTableRows);
}

void BM_TableBuiltin(benchmark::State& state) { wholeTable(state, "abs"); }
BENCHMARK(BM_TableBuiltin)->Unit(benchmark::kMillisecond);

void BM_TableScript(benchmark::State& state) { wholeTable(state, "f"); }
BENCHMARK(BM_TableScript)->Unit(benchmark::kMillisecond);

}  // namespace
