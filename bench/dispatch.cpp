// The execution loop's dispatch: a counting loop of Add, Le and Goto run by
// runProgram, against a minimal switch loop over the same three operations
// written here (typed registers, overflow-checked add, no other checks).
// Reports ns per instruction for both and their ratio, measured in the same
// run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/statement.h"
#include "vm/opcodes.h"
#include "vm/program.h"

using namespace korvex;

namespace {

constexpr int64_t kIterations = 1000000;
constexpr int64_t kInstructions = 3 * kIterations;  // Add, Le, Goto per pass

Connection* openScratch() {
  std::string path = "/tmp/korvex-bench-" + std::to_string(getpid()) + ".db";
  Connection* c = nullptr;
  if (openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c) != KORVEX_OK) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::abort();
  }
  std::remove(path.c_str());
  return c;
}

// r1 = counter, r2 = 1, r3 = limit:
//   loop: Add r2 r1 r1; Le r3 -> next, r1; Halt; next: Goto loop
Statement* countingLoop(Connection* c) {
  Program* p = newProgram(c);
  auto* limit = static_cast<int64_t*>(memAlloc(sizeof(int64_t)));
  *limit = kIterations;
  emitOp(p, op::Integer, 0, 1);
  emitOp(p, op::Integer, 1, 2);
  emitOp4(p, op::Int64, 0, 3, 0, limit, P4Int64);
  int loop = currentAddress(p);
  emitOp(p, op::Add, 2, 1, 1);
  int next = newLabel(p);
  emitOp(p, op::Le, 3, next, 1);
  emitOp(p, op::Halt);
  placeLabel(p, next);
  emitOp(p, op::Goto, 0, loop);
  ProgramLayout layout{};
  layout.registerCount = 3;
  Statement* s = nullptr;
  if (finishProgram(p, layout) != KORVEX_OK || makeStatement(c, p, nullptr, -1, true, &s)) {
    std::abort();
  }
  return s;
}

// The baseline: the same program shape on plain typed registers.
struct MiniRegister {
  uint16_t flags;
  int64_t i;
};
struct MiniOp {
  uint8_t opcode;
  int p1, p2, p3;
};
constexpr uint16_t kInt = 0x04;

int64_t __attribute__((noinline)) miniRun(const MiniOp* ops, MiniRegister* r) {
  for (int pc = 0;; pc++) {
    const MiniOp& in = ops[pc];
    switch (in.opcode) {
      case op::Integer:
        r[in.p2] = {kInt, in.p1};
        break;
      case op::Add: {
        MiniRegister& a = r[in.p1];
        MiniRegister& b = r[in.p2];
        int64_t sum;
        if ((a.flags & b.flags & kInt) && !__builtin_add_overflow(b.i, a.i, &sum)) {
          r[in.p3] = {kInt, sum};
        } else {
          return -1;
        }
        break;
      }
      case op::Le:
        if ((r[in.p1].flags & r[in.p3].flags & kInt) && r[in.p3].i <= r[in.p1].i) pc = in.p2 - 1;
        break;
      case op::Goto:
        pc = in.p2 - 1;
        break;
      case op::Halt:
        return r[1].i;
      default:
        return -2;
    }
  }
}

const MiniOp kMiniProgram[] = {
    {op::Integer, 0, 1, 0}, {op::Integer, 1, 2, 0}, {op::Integer, int(kIterations), 3, 0},
    {op::Add, 2, 1, 1},     {op::Le, 3, 6, 1},      {op::Halt, 0, 0, 0},
    {op::Goto, 0, 3, 0},
};

double nsPerInstructionOfMachine(Statement* s) {
  auto start = std::chrono::steady_clock::now();
  int rc = stepStatement(s);
  auto end = std::chrono::steady_clock::now();
  if (rc != KORVEX_DONE) std::abort();
  return std::chrono::duration<double, std::nano>(end - start).count() / double(kInstructions);
}

double nsPerInstructionOfBaseline() {
  MiniRegister registers[4] = {};
  auto start = std::chrono::steady_clock::now();
  int64_t result = miniRun(kMiniProgram, registers);
  auto end = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(result);
  return std::chrono::duration<double, std::nano>(end - start).count() / double(kInstructions);
}

// Instructions per second (BM_DispatchRatio reports ns per instruction).
benchmark::Counter instructionRate() {
  return benchmark::Counter(double(kInstructions), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MachineLoop(benchmark::State& state) {
  Connection* c = openScratch();
  Statement* s = countingLoop(c);
  for (auto _ : state) {
    if (stepStatement(s) != KORVEX_DONE) state.SkipWithError("run failed");
  }
  state.counters["instructions"] = instructionRate();
  finalizeStatement(s);
  closeConnection(c);
}

void BM_MinimalSwitchLoop(benchmark::State& state) {
  for (auto _ : state) {
    MiniRegister registers[4] = {};
    benchmark::DoNotOptimize(miniRun(kMiniProgram, registers));
  }
  state.counters["instructions"] = instructionRate();
}

// Both loops timed alternately in the same run; the ratio is the best of
// each (least disturbed by the machine's noise).
void BM_DispatchRatio(benchmark::State& state) {
  Connection* c = openScratch();
  Statement* s = countingLoop(c);
  double bestMachine = 1e30;
  double bestBaseline = 1e30;
  for (auto _ : state) {
    double m = nsPerInstructionOfMachine(s);
    double b = nsPerInstructionOfBaseline();
    if (m < bestMachine) bestMachine = m;
    if (b < bestBaseline) bestBaseline = b;
  }
  state.counters["machine_ns"] = bestMachine;
  state.counters["baseline_ns"] = bestBaseline;
  state.counters["ratio"] = bestMachine / bestBaseline;
  finalizeStatement(s);
  closeConnection(c);
}

}  // namespace

BENCHMARK(BM_MachineLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalSwitchLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DispatchRatio)->Unit(benchmark::kMillisecond)->Iterations(30);
