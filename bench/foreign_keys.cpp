// Foreign-key enforcement. BM_ChildInsert: 1,000,000 child rows inserted
// one statement each (a cached INSERT with bound values, in one
// transaction), each referring through a foreign key to a row of a
// 10,000-row parent by its unique indexed column (/0) or by its integer
// primary key (/1); or all of them by one INSERT ... SELECT from a table
// (/2, unique index); or one cached INSERT a row all referring to the one
// row of a single-row parent (/3, unique index): the check's fixed cost
// without the seek into a deeper index. The same inserts with foreign
// keys off are the baseline, timed in the same iteration (counter
// `ratio` = on / off; the target is 1.5 at most).
// BM_CascadeDelete: deleting one parent row whose ON DELETE CASCADE
// removes its 100,000 children, against deleting the same children with
// a plain DELETE (foreign keys off) in the same iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/result_codes.h"
#include "bench/bench_util.h"
#include "core/connection.h"
#include "core/statement.h"

using namespace korvex;

namespace {

constexpr int64_t kChildren = 1000000;
constexpr int64_t kParents = 10000;
constexpr int64_t kCascadeChildren = 100000;

void exec(Connection* c, const char* sql) {
  const char* tail = sql;
  while (tail && *tail) {
    Statement* s = nullptr;
    if (prepareStatement(c, tail, -1, false, &s, &tail) != KORVEX_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, errorMessage(c));
      std::abort();
    }
    if (!s) break;
    int rc;
    while ((rc = stepStatement(s)) == KORVEX_ROW) {
    }
    if (rc != KORVEX_DONE) {
      std::fprintf(stderr, "%s: %s\n", sql, errorMessage(c));
      std::abort();
    }
    finalizeStatement(s);
  }
}

void setForeignKeys(Connection* c, bool on) {
  if (on) {
    c->optionFlags |= OPT_FOREIGN_KEYS;
  } else {
    c->optionFlags &= ~OPT_FOREIGN_KEYS;
  }
}

Connection* openFresh(const char* name) {
  const std::string path = bench::benchDirectory("korvex_fk") + "/" + name;
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-journal");
  Connection* c = nullptr;
  if (openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c) != KORVEX_OK) {
    std::abort();
  }
  return c;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Inserts kChildren rows into child in one transaction, one statement a
// row or (bulk) one INSERT ... SELECT from src; returns seconds.
double insertChildren(Connection* c, bool foreignKeys, bool bulk, int64_t parents) {
  exec(c, "DELETE FROM child");
  setForeignKeys(c, foreignKeys);
  if (bulk) {
    const auto start = std::chrono::steady_clock::now();
    exec(c, "INSERT INTO child SELECT id, k FROM src");
    const auto end = std::chrono::steady_clock::now();
    setForeignKeys(c, false);
    return seconds(end - start);
  }
  std::mt19937_64 rng(11);
  Statement* insert = nullptr;
  if (prepareStatement(c, "INSERT INTO child VALUES (?, ?)", -1, false, &insert, nullptr) !=
      KORVEX_OK) {
    std::abort();
  }
  const auto start = std::chrono::steady_clock::now();
  exec(c, "BEGIN");
  for (int64_t i = 0; i < kChildren; i++) {
    bindInt64(insert, 1, i);
    bindInt64(insert, 2, int64_t(rng() % parents) * 7);
    if (stepStatement(insert) != KORVEX_DONE) {
      std::fprintf(stderr, "insert: %s\n", errorMessage(c));
      std::abort();
    }
    resetStatement(insert);
  }
  exec(c, "COMMIT");
  const auto end = std::chrono::steady_clock::now();
  finalizeStatement(insert);
  setForeignKeys(c, false);
  return seconds(end - start);
}

// Argument 0: the parent key is a unique index; 1: the parent's integer
// primary key; 2: a unique index, all rows by one INSERT ... SELECT;
// 3: a unique index over a single parent row.
void BM_ChildInsert(benchmark::State& state) {
  const bool byRowid = state.range(0) == 1;
  const bool bulk = state.range(0) == 2;
  const int64_t parents = state.range(0) == 3 ? 1 : kParents;
  Connection* c = openFresh("insert.db");
  exec(c, byRowid ? "CREATE TABLE parent(k INTEGER PRIMARY KEY, id INTEGER UNIQUE, name TEXT);"
                    "CREATE TABLE child(id INTEGER PRIMARY KEY, pk INTEGER REFERENCES parent(k))"
                  : "CREATE TABLE parent(id INTEGER PRIMARY KEY, k INTEGER UNIQUE, name TEXT);"
                    "CREATE TABLE child(id INTEGER PRIMARY KEY, pk INTEGER REFERENCES parent(k))");
  Statement* fill = nullptr;
  prepareStatement(c, "INSERT INTO parent(id, k, name) VALUES (?, ?, 'a parent row')", -1, false,
                   &fill, nullptr);
  exec(c, "BEGIN");
  for (int64_t i = 0; i < parents; i++) {
    bindInt64(fill, 1, i + 1);
    bindInt64(fill, 2, i * 7);
    stepStatement(fill);
    resetStatement(fill);
  }
  exec(c, "COMMIT");
  finalizeStatement(fill);
  if (bulk) {
    exec(c, "CREATE TABLE src(id INTEGER PRIMARY KEY, k INTEGER)");
    prepareStatement(c, "INSERT INTO src VALUES (?, ?)", -1, false, &fill, nullptr);
    std::mt19937_64 rng(11);
    exec(c, "BEGIN");
    for (int64_t i = 0; i < kChildren; i++) {
      bindInt64(fill, 1, i);
      bindInt64(fill, 2, int64_t(rng() % parents) * 7);
      stepStatement(fill);
      resetStatement(fill);
    }
    exec(c, "COMMIT");
    finalizeStatement(fill);
  }
  double on = 0, off = 0;
  for (auto _ : state) {
    off += insertChildren(c, false, bulk, parents);
    on += insertChildren(c, true, bulk, parents);
  }
  state.counters["off_s"] = off / double(state.iterations());
  state.counters["on_s"] = on / double(state.iterations());
  state.counters["ratio"] = on / off;
  closeConnection(c);
}
BENCHMARK(BM_ChildInsert)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One parent with kCascadeChildren children; returns the seconds the
// deletion took.
double deleteChildren(Connection* c, bool cascade) {
  exec(c, "BEGIN; DELETE FROM child; DELETE FROM parent; INSERT INTO parent VALUES (1)");
  Statement* fill = nullptr;
  prepareStatement(c, "INSERT INTO child VALUES (?, 1)", -1, false, &fill, nullptr);
  for (int64_t i = 1; i <= kCascadeChildren; i++) {
    bindInt64(fill, 1, i);
    stepStatement(fill);
    resetStatement(fill);
  }
  finalizeStatement(fill);
  exec(c, "COMMIT");
  setForeignKeys(c, cascade);
  const auto start = std::chrono::steady_clock::now();
  exec(c, cascade ? "DELETE FROM parent WHERE id = 1" : "DELETE FROM child WHERE pid = 1");
  const auto end = std::chrono::steady_clock::now();
  setForeignKeys(c, false);
  return seconds(end - start);
}

void BM_CascadeDelete(benchmark::State& state) {
  Connection* c = openFresh("cascade.db");
  exec(c,
       "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
       "CREATE TABLE child(id INTEGER PRIMARY KEY, pid REFERENCES parent ON DELETE CASCADE);"
       "CREATE INDEX child_pid ON child(pid)");
  double cascade = 0, plain = 0;
  for (auto _ : state) {
    plain += deleteChildren(c, false);
    cascade += deleteChildren(c, true);
  }
  state.counters["plain_s"] = plain / double(state.iterations());
  state.counters["cascade_s"] = cascade / double(state.iterations());
  state.counters["ratio"] = cascade / plain;
  closeConnection(c);
}
BENCHMARK(BM_CascadeDelete)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
