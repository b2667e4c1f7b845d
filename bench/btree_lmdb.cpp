// The B-tree against LMDB, an engine of another design, doing the same work
// in the same run with the same durability (each commit synced):
// 1,000,000 sequential and 1,000,000 random 8-byte keys with 100-byte values
// inserted in one transaction and committed; 1,000,000 random point
// lookups; a full forward scan. LMDB reads through the operating system's
// page cache (a memory map), so the B-tree runs twice: with the default
// 2000-page cache and with a cache that holds the whole file. Each row
// reports milliseconds for all three and the B-tree's ratios to LMDB.
//
// LMDB is linked by this benchmark only. Files go to $KORVEX_BENCH_DIR
// (default /var/tmp).
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/vfs.h"

using namespace korvex;

namespace {

constexpr int64_t kRows = 1000000;
constexpr int kValueSize = 100;
// That is about 246 MB, while the values alone take 100 MB, which leaves room for keys, page
// headers and partly filled pages.
constexpr int64_t kWholeFileCache = 60000;  // pages of 4096 bytes: more than the file

// Seeded with a constant, so runs are repeatable. The shift keeps keys below 2^62 and so
// non-negative, which lets LMDB's unsigned integer order agree with the signed order of rowids.
std::vector<int64_t> randomKeys() {
  std::vector<int64_t> keys(kRows);
  std::mt19937_64 rng(42);
  for (auto& k : keys) k = int64_t(rng() >> 2);
  return keys;
}

// Strictly ascending from 1, as the append mode of both engines needs.
std::vector<int64_t> sequentialKeys() {
  std::vector<int64_t> keys(kRows);
  for (int64_t i = 0; i < kRows; i++) keys[size_t(i)] = i + 1;
  return keys;
}

// The buffer must hold kValueSize bytes. The key is copied in the machine's byte order; on a
// little-endian machine the first byte is therefore the key's low byte, which the lookups compare
// with uint8_t(k). Key 258 starts with 2.
void fillValue(char* v, int64_t k) {
  std::memset(v, 'v', kValueSize);
  std::memcpy(v, &k, 8);
}

// The steady clock is used because it does not jump when the system time is changed.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each call makes a new directory, so the engines compared in a row never share one. mkdtemp edits
// its argument, hence the copy into a writable buffer with its own terminating zero.
std::string benchDirectory() {
  const char* base = std::getenv("KORVEX_BENCH_DIR");
  std::string pattern = std::string(base ? base : "/var/tmp") + "/korvex_lmdb_XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!mkdtemp(buffer.data())) std::abort();
  return buffer.data();
}

// Unlike assert, this stays active in release builds, so calls made inside its argument always
// run. Aborting skips the destructors, so scratch directories remain on disk after a failure.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::abort();
  }
}

// --- the B-tree -------------------------------------------------------------------------

struct Tree {
  // Initialized before the constructor body, which builds the file's path from it.
  std::string dir = benchDirectory();
  BtreeFile* bt = nullptr;
  uint32_t root = 0;
  explicit Tree(int64_t cachePages) {
    const std::string path = dir + "/bench.db";
    check(btreeOpen(findVfs(nullptr), path.c_str(), nullptr, &bt, 0,
                    OpenReadWrite | OpenCreate | OpenMainDb) == KORVEX_OK,
          "btreeOpen");
    btreeSetPageSize(bt, 4096, 0, false);
    btreeSetCacheSize(bt, cachePages);
  }
  ~Tree() {
    // Closing comes before deleting the directory that holds the file.
    btreeClose(bt);
    std::filesystem::remove_all(dir);
  }
};

struct CursorHolder {
  // Cursor memory in 8-byte words for alignment, with one word added so that the division cannot
  // round below the required size. Being a member, it outlives the cursorClose in the destructor.
  std::vector<uint64_t> memory = std::vector<uint64_t>(size_t(treeCursorSize()) / 8 + 1);
  TreeCursor* cur = nullptr;
  CursorHolder(BtreeFile* bt, uint32_t root, bool write) {
    check(cursorOpen(bt, root, write, nullptr, memory.data(), &cur) == KORVEX_OK, "cursorOpen");
  }
  ~CursorHolder() { cursorClose(cur); }
};

// Creates the table and fills it in one transaction, leaving its root in t for the lookups and
// scans. Another call on the same Tree would create a second table and point root at that. With
// append set, keys must ascend.
void treeInsert(Tree& t, const std::vector<int64_t>& keys, bool append) {
  check(btreeBeginTransaction(t.bt, 1) == KORVEX_OK, "begin");
  check(btreeCreateTree(t.bt, BTREE_INTKEY, &t.root) == KORVEX_OK, "create");
  {
    CursorHolder c(t.bt, t.root, true);
    char v[kValueSize];
    for (int64_t k : keys) {
      fillValue(v, k);
      if (append) {
        bool empty;
        // Puts the cursor on the last entry, where the next larger key belongs.
        cursorLast(c.cur, &empty);
      }
      check(cursorInsertRow(c.cur, k, v, kValueSize, 0, append, 0) == KORVEX_OK, "insert");
    }
  }
  check(btreeCommit(t.bt) == KORVEX_OK, "commit");
}

int64_t treeLookups(Tree& t, const std::vector<int64_t>& probes) {
  check(btreeBeginTransaction(t.bt, 0) == KORVEX_OK, "read");
  CursorHolder c(t.bt, t.root, false);
  int64_t found = 0;
  for (int64_t k : probes) {
    // Starts as a mismatch, so a seek that does not set it is not counted as found.
    int result = 1;
    cursorSeekRowid(c.cur, k, false, &result);
    if (result == 0) {
      uint32_t available;
      // A hit counts only if the value's first byte matches the key, so the payload is really read
      // and a wrong row shows up as a miss.
      found += cursorPayloadFetch(c.cur, &available)[0] == uint8_t(k);
    }
  }
  // Ends the read transaction, so the next call can begin its own.
  btreeCommit(t.bt);
  return found;
}

int64_t treeScan(Tree& t) {
  check(btreeBeginTransaction(t.bt, 0) == KORVEX_OK, "read");
  CursorHolder c(t.bt, t.root, false);
  bool end = false;
  int64_t n = 0;
  uint64_t sum = 0;
  for (cursorFirst(c.cur, &end); !end; cursorNext(c.cur, &end)) {
    uint32_t available = 0;
    sum += cursorPayloadFetch(c.cur, &available)[0];
    n++;
  }
  // Keeps the compiler from dropping the sum and with it the payload reads.
  benchmark::DoNotOptimize(sum);
  btreeCommit(t.bt);
  return n;
}

// --- LMDB -------------------------------------------------------------------------------

struct Lmdb {
  std::string dir = benchDirectory();
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Lmdb() {
    check(mdb_env_create(&env) == 0, "mdb_env_create");
    // The map size is the upper limit of the database, here 1 GiB; a put beyond it fails. The
    // library's default is far too small for a million rows of 108 bytes.
    mdb_env_set_mapsize(env, size_t(1) << 30);
    // Default flags: every commit is synced, as the B-tree's.
    check(mdb_env_open(env, dir.c_str(), 0, 0644) == 0, "mdb_env_open");
  }
  ~Lmdb() {
    // The environment is closed, and its map released, before the files go.
    mdb_env_close(env);
    std::filesystem::remove_all(dir);
  }
};

void lmdbInsert(Lmdb& l, const std::vector<int64_t>& keys, bool append) {
  MDB_txn* txn;
  check(mdb_txn_begin(l.env, nullptr, 0, &txn) == 0, "txn");
  // A null name opens the environment's main database. MDB_INTEGERKEY compares keys as native
  // integers and not byte by byte, which on a little-endian machine would sort 256 before 1. The
  // handle stays usable after the commit, so the reads take it from l.
  check(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &l.dbi) == 0, "dbi");
  char v[kValueSize];
  for (int64_t k : keys) {
    fillValue(v, k);
    MDB_val key{8, &k};
    MDB_val data{kValueSize, v};
    // mdb_put copies key and value, so both buffers can be reused on the next pass. MDB_APPEND
    // skips the search for the position and returns an error if a key is not above the last one,
    // so it is passed only for ascending keys.
    check(mdb_put(txn, l.dbi, &key, &data, append ? MDB_APPEND : 0) == 0, "put");
  }
  check(mdb_txn_commit(txn) == 0, "commit");
}

int64_t lmdbLookups(Lmdb& l, const std::vector<int64_t>& probes) {
  MDB_txn* txn;
  check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn) == 0, "txn");
  int64_t found = 0;
  for (int64_t k : probes) {
    MDB_val key{8, &k};
    MDB_val data;
    if (mdb_get(txn, l.dbi, &key, &data) == 0) {
      // The data pointer leads straight into the memory map and is valid only while the
      // transaction lasts, so the byte is compared here.
      found += static_cast<const uint8_t*>(data.mv_data)[0] == uint8_t(k);
    }
  }
  // A read-only transaction has nothing to commit; aborting it just gives up its snapshot.
  mdb_txn_abort(txn);
  return found;
}

int64_t lmdbScan(Lmdb& l) {
  MDB_txn* txn;
  MDB_cursor* cursor;
  check(mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn) == 0, "txn");
  check(mdb_cursor_open(txn, l.dbi, &cursor) == 0, "cursor");
  MDB_val key;
  MDB_val data;
  int64_t n = 0;
  uint64_t sum = 0;
  // The loop ends at the first nonzero code, normally MDB_NOTFOUND after the last entry. Another
  // error ends it too and shows as a count below kRows.
  for (int rc = mdb_cursor_get(cursor, &key, &data, MDB_FIRST); rc == 0;
       rc = mdb_cursor_get(cursor, &key, &data, MDB_NEXT)) {
    sum += static_cast<const uint8_t*>(data.mv_data)[0];
    n++;
  }
  benchmark::DoNotOptimize(sum);
  // LMDB does not close the cursors of a read-only transaction itself.
  mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  return n;
}

// --- the rows ---------------------------------------------------------------------------

void report(benchmark::State& state, double lmdb, double tree, double treeCached) {
  // Counters are overwritten on each iteration, so the row shows the last one, not an average. A
  // ratio above 1 means the B-tree was slower: 300 ms against 200 ms gives 1.5.
  state.counters["lmdb_ms"] = lmdb;
  state.counters["btree_ms"] = tree;
  state.counters["btree_whole_cache_ms"] = treeCached;
  state.counters["ratio"] = tree / lmdb;
  state.counters["ratio_whole_cache"] = treeCached / lmdb;
}

void insertRow(benchmark::State& state, bool sequential) {
  const std::vector<int64_t> keys = sequential ? sequentialKeys() : randomKeys();
  for (auto _ : state) {
    // Fresh stores for each iteration, set up before the first clock reading. The library's own
    // time column still includes that setup and the cleanup; the counters hold only the inserts.
    Lmdb l;
    Tree small(2000);
    Tree whole(kWholeFileCache);
    auto start = std::chrono::steady_clock::now();
    lmdbInsert(l, keys, sequential);
    const double lmdb = millisecondsSince(start);
    start = std::chrono::steady_clock::now();
    treeInsert(small, keys, sequential);
    const double tree = millisecondsSince(start);
    start = std::chrono::steady_clock::now();
    treeInsert(whole, keys, sequential);
    report(state, lmdb, tree, millisecondsSince(start));
  }
}

void BM_InsertSequential(benchmark::State& state) { insertRow(state, true); }
void BM_InsertRandom(benchmark::State& state) { insertRow(state, false); }

// Lookups and scans run over filled files, each read once untimed first so
// that every engine starts warm (LMDB from the OS page cache, the B-tree
// from its cache as far as it holds the file).
template <typename Lookup>
void readRow(benchmark::State& state, const std::vector<int64_t>& keys, bool sequential,
             Lookup lookup) {
  Lmdb l;
  Tree small(2000);
  Tree whole(kWholeFileCache);
  lmdbInsert(l, keys, sequential);
  treeInsert(small, keys, sequential);
  treeInsert(whole, keys, sequential);
  // Exactly one pointer is set per call, and that selects the engine. These warm-up reads go
  // through the same hit or row count check as the timed ones.
  lookup(&l, nullptr);
  lookup(nullptr, &small);
  lookup(nullptr, &whole);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    lookup(&l, nullptr);
    const double lmdb = millisecondsSince(start);
    start = std::chrono::steady_clock::now();
    lookup(nullptr, &small);
    const double tree = millisecondsSince(start);
    start = std::chrono::steady_clock::now();
    lookup(nullptr, &whole);
    report(state, lmdb, tree, millisecondsSince(start));
  }
}

void BM_PointLookup(benchmark::State& state) {
  const std::vector<int64_t> keys = randomKeys();
  std::vector<int64_t> probes = keys;
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(7));
  // Capturing by reference works because readRow calls the lambda only before it returns, while
  // probes is still alive.
  readRow(state, keys, false, [&](Lmdb* l, Tree* t) {
    const int64_t found = l ? lmdbLookups(*l, probes) : treeLookups(*t, probes);
    if (found != kRows) state.SkipWithError("lookup missed");
  });
}

void BM_Scan(benchmark::State& state) {
  // Sequential keys let all three stores be filled by appending, and the scan then visits them in
  // key order.
  readRow(state, sequentialKeys(), true, [&](Lmdb* l, Tree* t) {
    const int64_t n = l ? lmdbScan(*l) : treeScan(*t);
    if (n != kRows) state.SkipWithError("scan missed rows");
  });
}

}  // namespace

// Three iterations each, since every one runs all three stores in turn.
BENCHMARK(BM_InsertSequential)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InsertRandom)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PointLookup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Iterations(3);
