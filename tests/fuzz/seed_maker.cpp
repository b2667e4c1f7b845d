// Makes the seed inputs of the file fuzz targets (tests/fuzz/seeds/):
// small valid databases of several shapes, one damaged on purpose, and
// databases with the hot journal or the log a crashed writer leaves beside
// them.
//
// Usage: fuzz_seed_maker SEEDS-FOLDER
// (writes SEEDS-FOLDER/fuzz_btree_file/* and SEEDS-FOLDER/fuzz_journal/*).
// Journals carry random nonces, so remade seeds differ in those bytes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/library.h"
#include "base/result_codes.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/pager.h"
#include "storage/vfs.h"
#include "tests/fuzz/file_images.h"
#include "vm/key.h"
#include "base/varint.h"

using namespace korvex;
namespace fs = std::filesystem;

namespace {

void check(int rc, const char* what) {
  if (rc != KORVEX_OK) {
    std::fprintf(stderr, "%s failed: %d\n", what, rc);
    std::exit(1);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// A record of text and integer fields (integers as 8-byte fields).
struct Field {
  bool isText;
  std::string text;
  int64_t number;
};
std::string record(const std::vector<Field>& fields) {
  std::string header, body;
  uint8_t buf[10];
  for (const Field& f : fields) {
    uint64_t serial = f.isText ? 13 + 2 * f.text.size() : 6;
    header.append(reinterpret_cast<char*>(buf), size_t(writeVarint(buf, serial)));
    if (f.isText) {
      body += f.text;
    } else {
      for (int k = 7; k >= 0; --k) body.push_back(char(uint64_t(f.number) >> (8 * k)));
    }
  }
  // The header size counts itself (one byte while the header is short).
  return std::string(1, char(header.size() + 1)) + header + body;
}
Field text(const std::string& s) { return Field{true, s, 0}; }
Field number(int64_t n) { return Field{false, "", n}; }

std::string filler(int64_t k, size_t size) {
  std::string s(size, 'a');
  for (size_t i = 0; i < size; ++i) s[i] = char('a' + (k * 31 + int64_t(i) * 7) % 26);
  return s;
}

struct Shape {
  int pageSize;
  int autoVacuum;
  int rows;        // rows of the first table
  int bigEvery;    // every n-th row spills onto overflow pages (0: none)
  int deleteEvery; // delete every n-th row afterwards, leaving free pages (0: none)
  int rowSize;     // bytes of an ordinary row's text, plus up to 15
};

// A database with two tables and an index, described in the master table.
void buildDatabase(BtreeFile* b, const Shape& s) {
  check(btreeBeginTransaction(b, 1), "begin");
  uint32_t t1 = 0, t2 = 0, ix = 0;
  check(btreeCreateTree(b, BTREE_INTKEY, &t1), "create t1");
  check(btreeCreateTree(b, BTREE_INTKEY, &t2), "create t2");
  check(btreeCreateTree(b, BTREE_BLOBKEY, &ix), "create index");
  TreeCursor* master = nullptr;
  check(treeCursorOpen(b, 1, true, nullptr, &master), "open master");
  const std::string rows[] = {
      record({text("table"), text("t1"), text("t1"), number(t1), text("CREATE TABLE t1(a, b)")}),
      record({text("table"), text("t2"), text("t2"), number(t2), text("CREATE TABLE t2(x)")}),
      record({text("index"), text("i1"), text("t1"), number(ix), text("CREATE INDEX i1 ON t1(b)")}),
  };
  for (int i = 0; i < 3; ++i) {
    check(cursorInsertRow(master, i + 1, rows[i].data(), int(rows[i].size()), 0, true, 0), "master row");
  }
  treeCursorClose(master);
  TreeCursor* c1 = nullptr;
  TreeCursor* c2 = nullptr;
  TreeCursor* ci = nullptr;
  KeyDescription* kd = newKeyDescription(nullptr, 1, 1);
  check(treeCursorOpen(b, t1, true, nullptr, &c1), "open t1");
  check(treeCursorOpen(b, t2, true, nullptr, &c2), "open t2");
  check(treeCursorOpen(b, ix, true, kd, &ci), "open index");
  for (int k = 1; k <= s.rows; ++k) {
    size_t size = s.bigEvery && k % s.bigEvery == 0 ? size_t(s.pageSize + s.pageSize / 2)
                                                    : size_t(s.rowSize + k % 16);
    std::string value = filler(k, size);
    std::string row = record({number(k), text(value)});
    check(cursorInsertRow(c1, k, row.data(), int(row.size()), 0, true, 0), "t1 row");
    std::string key = record({text(value.substr(0, 30)), number(k)});
    check(cursorInsertKey(ci, key.data(), int64_t(key.size()), false, 0), "index key");
    if (k % 3 == 0) {
      std::string small = record({text(filler(k, 8))});
      check(cursorInsertRow(c2, k, small.data(), int(small.size()), 0, true, 0), "t2 row");
    }
  }
  if (s.deleteEvery) {
    for (int k = s.deleteEvery; k <= s.rows; k += s.deleteEvery) {
      int result = 0;
      check(cursorSeekRowid(c1, k, false, &result), "seek");
      if (result == 0) check(cursorDelete(c1), "delete");
    }
  }
  treeCursorClose(c1);
  treeCursorClose(c2);
  treeCursorClose(ci);
  releaseKeyDescription(kd);
  check(btreeCommit(b), "commit");
}

struct Workspace {
  fs::path dir;
  std::string db;
  Workspace() {
    char pattern[] = "/tmp/korvex_seeds_XXXXXX";
    dir = mkdtemp(pattern);
    db = (dir / "seed.db").string();
  }
  ~Workspace() { fs::remove_all(dir); }
  void clear() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(db + suffix);
  }
};

BtreeFile* openDatabase(const std::string& path, int pageSize, int autoVacuum) {
  std::string name = path;
  name.push_back('\0');
  BtreeFile* b = nullptr;
  check(btreeOpen(findVfs(nullptr), name.c_str(), nullptr, &b, 0,
                  OpenReadWrite | OpenCreate | OpenMainDb),
        "open");
  btreeSetPageSize(b, pageSize, 0, false);
  check(btreeSetAutoVacuum(b, autoVacuum), "auto-vacuum");
  return b;
}

std::string makeDatabase(Workspace& w, const Shape& s) {
  w.clear();
  BtreeFile* b = openDatabase(w.db, s.pageSize, s.autoVacuum);
  buildDatabase(b, s);
  btreeClose(b);
  return readFile(w.db);
}

// Page-1 cells whose payload-size varints never end: every byte from the
// content area's start to the end of the page has its high bit set.
// Reading a rowid behind such a varint must stop after nine bytes.
std::string damageCellVarints(std::string image, int pageSize) {
  const auto* p = reinterpret_cast<const uint8_t*>(image.data());
  const int contentStart = (p[105] << 8) | p[106];
  std::memset(image.data() + contentStart, 0xFF, size_t(pageSize - contentStart));
  return image;
}

// The database and journal a writer leaves when it dies after running
// `change` and, with phaseOne, phase one of its commit (the journal is
// hot, the file half written; without phase one only spilled pages
// reached the file, and page 1 may be missing from the journal).
std::string crashedWriter(Workspace& w, const Shape& s, int journalMode,
                          const std::function<void(BtreeFile*)>& change, uint8_t options,
                          bool phaseOne = true) {
  w.clear();
  BtreeFile* b = openDatabase(w.db, s.pageSize, s.autoVacuum);
  buildDatabase(b, s);
  pagerSetJournalMode(btreePager(b), journalMode);
  btreeSetCacheSize(b, 10);  // small: the change spills, the journal gets segments
  check(btreeBeginTransaction(b, 1), "begin");
  change(b);
  if (phaseOne) check(btreeCommitPhaseOne(b, nullptr), "phase one");
  std::vector<std::string> files{readFile(w.db), readFile(w.db + "-journal")};
  btreeRollback(b, KORVEX_OK, false);
  btreeClose(b);
  return fuzz::joinFileImages(options, files);
}

// Rewrites rows [from, to] of a table with `size` bytes of text (0: the
// size each row has, so that no page is allocated or freed).
// The database and log of a connection in log mode that dies after running
// `change` (committed, or with commit false only spilled into the log as
// uncommitted frames), before any checkpoint.
std::string loggedWriter(Workspace& w, const Shape& s, const std::function<void(BtreeFile*)>& change,
                         bool commit, uint8_t options) {
  w.clear();
  BtreeFile* b = openDatabase(w.db, s.pageSize, s.autoVacuum);
  buildDatabase(b, s);
  int mode = JournalWal;
  check(btreeSetJournalMode(b, &mode), "log mode");
  if (mode != JournalWal) check(KORVEX_ERROR, "log mode");
  btreeSetCacheSize(b, 10);
  check(btreeBeginTransaction(b, 1), "begin");
  change(b);
  if (commit) check(btreeCommit(b), "commit");
  std::vector<std::string> files{readFile(w.db), std::string(), readFile(w.db + "-wal")};
  if (!commit) btreeRollback(b, KORVEX_OK, false);
  btreeClose(b);
  return fuzz::joinFileImages(options, files);
}

void rewriteRows(BtreeFile* b, const Shape& s, uint32_t root, int from, int to, size_t size) {
  TreeCursor* c = nullptr;
  check(treeCursorOpen(b, root, true, nullptr, &c), "open");
  for (int k = from; k <= to; ++k) {
    size_t n = size ? size : size_t(s.rowSize + k % 16);
    std::string row = record({number(k), text(filler(k + 1000, n))});
    check(cursorInsertRow(c, k, row.data(), int(row.size()), 0, false, 0), "rewrite");
  }
  treeCursorClose(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SEEDS-FOLDER\n", argv[0]);
    return 2;
  }
  check(initializeLibrary(), "library");
  fs::path seeds = argv[1];
  fs::path files = seeds / "fuzz_btree_file";
  fs::path journals = seeds / "fuzz_journal";
  fs::create_directories(files);
  fs::create_directories(journals);
  Workspace w;

  // Small files (libFuzzer's input length follows its largest seed).
  const Shape tables{4096, AUTOVACUUM_NONE, 40, 10, 0, 30};
  const Shape vacuum{1024, AUTOVACUUM_FULL, 80, 15, 4, 20};
  const Shape deep{512, AUTOVACUUM_NONE, 800, 0, 0, 4};
  const Shape incremental{1024, AUTOVACUUM_INCR, 60, 9, 3, 20};
  std::string tablesImage = makeDatabase(w, tables);
  writeFile(files / "tables-4096.db", tablesImage);
  writeFile(files / "autovacuum-freelist-1024.db", makeDatabase(w, vacuum));
  writeFile(files / "deep-512.db", makeDatabase(w, deep));
  writeFile(files / "incremental-vacuum-1024.db", makeDatabase(w, incremental));
  writeFile(files / "unending-rowid-varint-4096.db", damageCellVarints(tablesImage, 4096));

  // Hot journals. Table t1 is root 2 in plain files and root 3 under
  // auto-vacuum (the pointer map takes page 2).
  auto rewrite = [](const Shape& s, uint32_t root, int from, int to, size_t size) {
    return [=](BtreeFile* b) { rewriteRows(b, s, root, from, to, size); };
  };
  writeFile(journals / "delete-4096.seed",
            crashedWriter(w, tables, JournalDelete, rewrite(tables, 2, 1, 30, 200), 0x00));
  writeFile(journals / "persist-segments-512.seed",
            crashedWriter(w, deep, JournalPersist, rewrite(deep, 2, 100, 250, 30), 0x10));
  writeFile(journals / "truncate-autovacuum-1024.seed",
            crashedWriter(w, vacuum, JournalTruncate, rewrite(vacuum, 3, 1, 30, 700), 0x20));
  // Spilled pages only, page 1 not in the journal.
  std::string spilled =
      crashedWriter(w, deep, JournalDelete, rewrite(deep, 2, 1, 800, 0), 0x00, false);
  writeFile(journals / "spill-without-page1-512.seed", spilled);
  // A journal beside a database of another page size: the 512-byte journal
  // of one database (without page 1) next to the 4096-byte file of another,
  // alone and reopened with a configured page size of 65536.
  fuzz::FileImages parts =
      fuzz::splitFileImages(reinterpret_cast<const uint8_t*>(spilled.data()), spilled.size());
  for (uint8_t options : {0x00, 0x06}) {
    writeFile(journals / (options ? "journal-512-beside-4096-configured-65536.seed"
                                  : "journal-512-beside-4096.seed"),
              fuzz::joinFileImages(options, {tablesImage, parts.files[fuzz::ImageJournal]}));
  }
  // Logs: committed frames not yet checkpointed, and uncommitted frames a
  // spilling writer left.
  writeFile(journals / "log-committed-1024.seed",
            loggedWriter(w, vacuum, rewrite(vacuum, 3, 1, 40, 300), true, 0x00));
  writeFile(journals / "log-uncommitted-512.seed",
            loggedWriter(w, deep, rewrite(deep, 2, 1, 600, 0), false, 0x00));
  std::printf("seeds written to %s\n", seeds.c_str());
  return 0;
}
