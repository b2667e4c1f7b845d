// A script of many statements in one text, `db eval $text`, against the
// same statements run one `db eval` call each from a Tcl loop, measured
// in the same iteration. Both do the same work per statement, so the
// ratio stays flat as the text grows when walking the text is linear in
// its length; it grew with N while each statement measured the rest of
// the text again.
//
//   bench_eval_script
//     BM_ScriptText/N/0   N copies of "SELECT 1;" (each taken from the
//                         statement cache after the first)
//     BM_ScriptText/N/1   N different statements "SELECT i;" (each one
//                         prepared)
//   counters: ns_per_stmt (one text), loop_ns_per_stmt (one call per
//   statement), ratio_to_loop = ns_per_stmt / loop_ns_per_stmt
#include <benchmark/benchmark.h>
#include <tcl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

Tcl_Interp* interpreter() {
  static Tcl_Interp* interp = [] {
    Tcl_Interp* i = Tcl_CreateInterp();
    Tcl_Init(i);
    const std::string script = "load " KORVEX_PACKAGE_LIBRARY " Korvex3; korvex3 db :memory:";
    if (Tcl_Eval(i, script.c_str()) != TCL_OK) {
      std::fprintf(stderr, "%s\n", Tcl_GetStringResult(i));
      return static_cast<Tcl_Interp*>(nullptr);
    }
    return i;
  }();
  return interp;
}

double secondsOf(Tcl_Interp* interp, Tcl_Obj* script, bool* ok) {
  const auto start = std::chrono::steady_clock::now();
  *ok = Tcl_EvalObjEx(interp, script, 0) == TCL_OK;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScriptText(benchmark::State& state) {
  Tcl_Interp* interp = interpreter();
  if (!interp) {
    state.SkipWithError("package could not be loaded");
    return;
  }
  const long n = long(state.range(0));
  const bool distinct = state.range(1) != 0;
  // $statements holds the N statement texts as a list, $text their
  // concatenation, one statement a line.
  const std::string build =
      "set statements {}; for {set i 0} {$i < " + std::to_string(n) +
      "} {incr i} { lappend statements " + (distinct ? "\"SELECT $i;\"" : "{SELECT 1;}") +
      " }; set text [join $statements \\n]; db cache flush; string length $text";
  if (Tcl_Eval(interp, build.c_str()) != TCL_OK) {
    state.SkipWithError(Tcl_GetStringResult(interp));
    return;
  }
  Tcl_Obj* oneText = Tcl_NewStringObj("db eval $text", -1);
  Tcl_Obj* loop = Tcl_NewStringObj("foreach s $statements { db eval $s }", -1);
  Tcl_IncrRefCount(oneText);
  Tcl_IncrRefCount(loop);
  double textSeconds = 0;
  double loopSeconds = 0;
  for (auto _ : state) {
    bool ok = false;
    const double t = secondsOf(interp, oneText, &ok);
    if (ok) loopSeconds += secondsOf(interp, loop, &ok);
    if (!ok) {
      state.SkipWithError(Tcl_GetStringResult(interp));
      break;
    }
    textSeconds += t;
    state.SetIterationTime(t);
  }
  Tcl_DecrRefCount(oneText);
  Tcl_DecrRefCount(loop);
  const double runs = double(state.iterations()) * double(n);
  state.counters["ns_per_stmt"] = textSeconds * 1e9 / runs;
  state.counters["loop_ns_per_stmt"] = loopSeconds * 1e9 / runs;
  state.counters["ratio_to_loop"] = loopSeconds > 0 ? textSeconds / loopSeconds : 0;
  state.SetItemsProcessed(int64_t(runs));
  Tcl_Eval(interp, "unset statements text");
}
BENCHMARK(BM_ScriptText)
    ->ArgsProduct({{10000, 1000000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
