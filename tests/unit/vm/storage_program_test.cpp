// Hand-assembled programs over real B-trees: inserting and reading rows,
// the seek family on integer, real and text keys (with the parity rules),
// index searches and comparisons, existence tests, deleting, counting, new
// row ids, the update hook, transactions and savepoints, statement
// transactions by error action, schema trees, and a commit of two
// databases through a master journal (with a crash between its phases).
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "storage/btree.h"
#include "storage/os.h"
#include "storage/pager.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/vm/vm_fixture.h"
#include "vm/key.h"
#include "vm/upper_layers.h"

using namespace korvex;
using namespace korvex::testing;

using Rows = std::vector<std::vector<std::string>>;

namespace {

// What a program needs besides its instructions.
struct Shape {
  int registers = 10;
  int cursors = 2;
  bool statementTransaction = false;
};

// P4 of the last instruction as an integer (nothing when the program could
// not be made).
void lastP4(Assembler& a, int value) {
  if (a.program()) setP4Int32(a.program(), -1, value);
}

Statement* finish(Connection* c, Assembler& a, int columns, Shape shape = {}) {
  Program* p = a.take();
  if (!p) return nullptr;
  ProgramLayout layout{};
  layout.registerCount = shape.registers;
  layout.cursorCount = shape.cursors;
  layout.mayAbort = shape.statementTransaction;
  layout.isMultiWrite = shape.statementTransaction;
  if (finishProgram(p, layout) != KORVEX_OK) {
    freeProgram(p);
    return nullptr;
  }
  setResultColumns(p, columns);
  Statement* s = nullptr;
  return makeStatement(c, p, nullptr, -1, true, &s) == KORVEX_OK ? s : nullptr;
}

// P4 operands of kind Int64 and Real belong to the program.
int64_t* ownedInt(int64_t v) {
  auto* p = static_cast<int64_t*>(memAlloc(8));
  *p = v;
  return p;
}
double* ownedReal(double v) {
  auto* p = static_cast<double*>(memAlloc(8));
  *p = v;
  return p;
}

// Runs a statement to its end and finalizes it; *rc is the last step's
// code and *message the connection's message then.
Rows runOnce(Statement* s, int* rc = nullptr, std::string* message = nullptr) {
  int last;
  Rows rows = collectRows(s, &last);
  if (rc) *rc = last;
  if (message) *message = errorMessage(s->connection);
  finalizeStatement(s);
  return rows;
}

// One statement of the shape Init; Transaction...; body; Halt.
class Program1 {
 public:
  Program1(Connection* c, int writeDb = -1) : c_(c), a_(c) {
    a_.op(op::Init);
    if (writeDb >= 0) a_.op(op::Transaction, writeDb, 1);
  }
  Assembler& a() { return a_; }
  Rows run(int columns = 0, int* rc = nullptr, std::string* message = nullptr, Shape shape = {},
           bool countChanges = false) {
    a_.op(op::Halt);
    Statement* s = finish(c_, a_, columns, shape);
    if (!s) {
      // Only when memory runs out.
      EXPECT_TRUE(c_->mallocFailed);
      if (rc) *rc = KORVEX_NOMEM;
      return Rows{};
    }
    s->program->countChanges = countChanges;
    return runOnce(s, rc, message);
  }

 private:
  Connection* c_;
  Assembler a_;
};

class StorageProgramTest : public VmTest {
 protected:
  // A new table tree in database db; its root page.
  int createTree(int db = 0, uint8_t opcode = op::CreateTable) {
    Program1 p(c, db);
    p.a().op(opcode, db, 1);
    p.a().op(op::ResultRow, 1, 1);
    Rows rows = p.run(1);
    return rows.empty() ? 0 : std::stoi(rows[0][0]);
  }

  // Inserts rows (rowid, text) into table root of db with one statement.
  void insertRows(int root, const std::vector<std::pair<int64_t, std::string>>& rows, int db = 0,
                  uint8_t p5 = 0x03) {
    Program1 p(c, db);
    Assembler& a = p.a();
    a.op4(op::OpenWrite, 0, root, db, nullptr, 0);
    lastP4(a, 1);
    for (const auto& [rowid, text] : rows) {
      a.op4(op::Int64, 0, 1, 0, ownedInt(rowid), P4Int64);
      a.op4(op::String8, 0, 2, 0, text.c_str(), 0);
      a.op(op::MakeRecord, 2, 1, 3);
      a.op4(op::Insert, 0, 3, 1, "t", 0, p5);
    }
    int rc;
    p.run(0, &rc);
    EXPECT_EQ(rc, KORVEX_DONE) << errorMessage(c);
  }

  // Every (rowid, text) of table root, in order.
  Rows scan(int root, int db = 0) {
    Program1 p(c);
    Assembler& a = p.a();
    a.op(op::Transaction, db, 0);
    a.op4(op::OpenRead, 0, root, db, nullptr, 0);
    lastP4(a, 1);
    int end = a.label();
    a.op(op::Rewind, 0, end);
    int loop = a.here();
    a.op(op::Rowid, 0, 1);
    a.op(op::Column, 0, 0, 2);
    a.op(op::ResultRow, 1, 2);
    a.op(op::Next, 0, loop);
    a.place(end);
    return p.run(2);
  }

  // Runs SQL-free control statements: AutoCommit / Savepoint.
  int control(uint8_t opcode, int p1, int p2, const char* name = nullptr,
              std::string* message = nullptr) {
    Assembler a(c);
    a.op(op::Init);
    if (name) {
      a.op4(opcode, p1, p2, 0, name, 0);
    } else {
      a.op(opcode, p1, p2);
    }
    a.op(op::Halt);
    Statement* s = finish(c, a, 0);
    int rc;
    runOnce(s, &rc, message);
    return rc;
  }
};

// ---- rows, seeks and lookups --------------------------------------------------------

TEST_F(StorageProgramTest, InsertedRowsReadBackInRowidOrderAndSurviveReopening) {
  const int root = createTree();
  ASSERT_GE(root, 2);
  insertRows(root, {{3, "c"}, {1, "a"}, {2, "b"}});
  EXPECT_EQ(scan(root), (Rows{{"1", "a"}, {"2", "b"}, {"3", "c"}}));
  // A second insert of a row id replaces its row.
  insertRows(root, {{2, "B"}});
  const std::string path = btreeFileName(c->databases[0].btree);
  ASSERT_EQ(closeConnection(c), KORVEX_OK);
  ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite, nullptr, &c), KORVEX_OK);
  EXPECT_EQ(scan(root), (Rows{{"1", "a"}, {"2", "B"}, {"3", "c"}}));
}

TEST_F(StorageProgramTest, SeeksOnRowidsConvertKeysAndAdjustForRealsBetweenRowids) {
  const int root = createTree();
  std::vector<std::pair<int64_t, std::string>> rows;
  for (int i = 1; i <= 10; i++) rows.emplace_back(i, "r" + std::to_string(i));
  insertRows(root, rows);
  struct Case {
    uint8_t opcode;
    const char* key;  // loaded with String8, then given a number where it has one
    bool real;
    const char* first;  // row id found, or "none"
  };
  const Case cases[] = {
      {op::SeekGE, "4.5", true, "5"},  {op::SeekGT, "4.5", true, "5"},
      {op::SeekLE, "4.5", true, "4"},  {op::SeekLT, "4.5", true, "4"},
      {op::SeekGE, "4", false, "4"},   {op::SeekGT, "4", false, "5"},
      {op::SeekLE, "4", false, "4"},   {op::SeekLT, "4", false, "3"},
      {op::SeekGE, "-4.5", true, "1"}, {op::SeekLE, "-4.5", true, "none"},
      {op::SeekGE, "11", false, "none"}, {op::SeekLT, "1", false, "none"},
      {op::SeekLE, "10.5", true, "10"}, {op::SeekGT, "9.99", true, "10"},
      // Text keys: numeric text becomes its number, other text matches nothing.
      {op::SeekGE, "'7'", false, "7"}, {op::SeekLT, "'7.5'", false, "7"},
      {op::SeekGT, "'abc'", false, "none"}, {op::SeekLE, "'abc'", false, "none"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(opcodeName(k.opcode)) + " " + k.key);
    Program1 p(c);
    Assembler& a = p.a();
    a.op(op::Transaction, 0, 0);
    a.op4(op::OpenRead, 0, root, 0, nullptr, 0);
    lastP4(a, 1);
    if (k.key[0] == '\'') {
      std::string text(k.key + 1, std::strlen(k.key) - 2);
      a.op4(op::String8, 0, 1, 0, text.c_str(), 0);
    } else if (k.real) {
      a.op4(op::Real, 0, 1, 0, ownedReal(std::stod(k.key)), P4Real);
    } else {
      a.op(op::Integer, std::stoi(k.key), 1);
    }
    int none = a.label();
    a.op4(k.opcode, 0, none, 1, nullptr, 0);
    lastP4(a, 1);
    a.op(op::Rowid, 0, 2);
    a.op(op::ResultRow, 2, 1);
    a.place(none);
    Rows result = p.run(1);
    EXPECT_EQ(result.empty() ? "none" : result[0][0], k.first);
  }
}

TEST_F(StorageProgramTest, IndexSeeksLandOnTheFirstOrLastOfEqualPrefixes) {
  const int root = createTree(0, op::CreateIndex);
  KeyDescription* kd = newKeyDescription(c, 1, 1);
  // Entries (text, rowid).
  {
    Program1 p(c, 0);
    Assembler& a = p.a();
    a.op4(op::OpenWrite, 0, root, 0, retainKeyDescription(kd), P4Key);
    const std::pair<const char*, int> entries[] = {{"b", 3}, {"a", 1}, {"c", 5}, {"b", 2}, {"b", 4}};
    for (const auto& [text, rowid] : entries) {
      a.op4(op::String8, 0, 1, 0, text, 0);
      a.op(op::Integer, rowid, 2);
      a.op(op::MakeRecord, 1, 2, 3);
      a.op(op::IdxInsert, 0, 3);
    }
    int rc;
    p.run(0, &rc);
    ASSERT_EQ(rc, KORVEX_DONE) << errorMessage(c);
  }
  struct Case {
    uint8_t opcode;
    const char* key;
    const char* found;  // "text rowid" of the entry found, or "none"
  };
  const Case cases[] = {
      {op::SeekGE, "b", "b 2"}, {op::SeekGT, "b", "c 5"}, {op::SeekLE, "b", "b 4"},
      {op::SeekLT, "b", "a 1"}, {op::SeekGE, "bb", "c 5"}, {op::SeekLE, "0", "none"},
      {op::SeekGT, "c", "none"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(opcodeName(k.opcode)) + " " + k.key);
    Program1 p(c);
    Assembler& a = p.a();
    a.op(op::Transaction, 0, 0);
    a.op4(op::OpenRead, 0, root, 0, retainKeyDescription(kd), P4Key);
    a.op4(op::String8, 0, 1, 0, k.key, 0);
    int none = a.label();
    a.op4(k.opcode, 0, none, 1, nullptr, 0);
    lastP4(a, 1);
    a.op(op::Column, 0, 0, 2);
    a.op(op::IdxRowid, 0, 3);
    a.op(op::ResultRow, 2, 2);
    a.place(none);
    Rows result = p.run(2);
    EXPECT_EQ(result.empty() ? "none" : result[0][0] + " " + result[0][1], k.found);
  }

  // Idx comparisons of the entry ('b', 2) with keys: a prefix-equal key
  // counts as equal for IdxLE/IdxGE and as smaller than the entry for
  // IdxGT/IdxLT's view.
  struct Compare {
    uint8_t opcode;
    const char* key;
    bool jumps;
  };
  const Compare compares[] = {
      {op::IdxGE, "b", true},  {op::IdxGT, "b", false}, {op::IdxLE, "b", true},
      {op::IdxLT, "b", false}, {op::IdxGT, "a", true},  {op::IdxLT, "c", true},
      {op::IdxGE, "c", false}, {op::IdxLE, "a", false},
  };
  for (const Compare& k : compares) {
    SCOPED_TRACE(std::string(opcodeName(k.opcode)) + " " + k.key);
    Program1 p(c);
    Assembler& a = p.a();
    a.op(op::Transaction, 0, 0);
    a.op4(op::OpenRead, 0, root, 0, retainKeyDescription(kd), P4Key);
    a.op4(op::String8, 0, 1, 0, "b", 0);
    int none = a.label();
    a.op4(op::SeekGE, 0, none, 1, nullptr, 0);
    lastP4(a, 1);
    a.op4(op::String8, 0, 2, 0, k.key, 0);
    int jumped = a.label();
    a.op4(k.opcode, 0, jumped, 2, nullptr, 0);
    lastP4(a, 1);
    a.op(op::Integer, 0, 3);
    a.op(op::ResultRow, 3, 1);
    a.op(op::Goto, 0, none);
    a.place(jumped);
    a.op(op::Integer, 1, 3);
    a.op(op::ResultRow, 3, 1);
    a.place(none);
    EXPECT_EQ(p.run(1), (Rows{{k.jumps ? "1" : "0"}}));
  }

  // Found / NotFound / NoConflict, with a key of registers or a record.
  struct Exists {
    uint8_t opcode;
    const char* text;  // null: NULL
    bool record;
    bool jumps;
  };
  const Exists tests[] = {
      {op::Found, "b", false, true},       {op::Found, "x", false, false},
      {op::NotFound, "b", false, false},   {op::NotFound, "x", false, true},
      {op::Found, "c", true, true},        {op::NotFound, "q", true, true},
      {op::NoConflict, "b", false, false}, {op::NoConflict, "x", false, true},
      {op::NoConflict, nullptr, false, true},
  };
  for (const Exists& k : tests) {
    SCOPED_TRACE(std::string(opcodeName(k.opcode)) + " " + (k.text ? k.text : "NULL"));
    Program1 p(c);
    Assembler& a = p.a();
    a.op(op::Transaction, 0, 0);
    a.op4(op::OpenRead, 0, root, 0, retainKeyDescription(kd), P4Key);
    if (k.text) {
      a.op4(op::String8, 0, 1, 0, k.text, 0);
    } else {
      a.op(op::Null, 0, 1);
    }
    int key = 1;
    if (k.record) {
      a.op(op::MakeRecord, 1, 1, 2);
      key = 2;
    }
    int jumped = a.label();
    a.op4(k.opcode, 0, jumped, key, nullptr, 0);
    lastP4(a, k.record ? 0 : 1);
    a.op(op::Integer, 0, 3);
    a.op(op::ResultRow, 3, 1);
    a.op(op::Halt);
    a.place(jumped);
    a.op(op::Integer, 1, 3);
    a.op(op::ResultRow, 3, 1);
    EXPECT_EQ(p.run(1), (Rows{{k.jumps ? "1" : "0"}}));
  }
  releaseKeyDescription(kd);
}

TEST_F(StorageProgramTest, DeferredSeeksAndPositionsSavedByOtherCursors) {
  const int root = createTree();
  insertRows(root, {{1, "a"}, {2, "b"}, {3, "c"}});
  // Cursor 0 rests on row 2 through a deferred seek; cursor 1 deletes it;
  // reading cursor 0 then finds the row gone and gives NULL.
  Program1 p(c, 0);
  Assembler& a = p.a();
  a.op4(op::OpenWrite, 0, root, 0, nullptr, 0);
  lastP4(a, 1);
  a.op4(op::OpenWrite, 1, root, 0, nullptr, 0);
  lastP4(a, 1);
  a.op(op::Integer, 2, 1);
  a.op(op::Seek, 0, 1);
  a.op(op::Rowid, 0, 2);    // the deferred target, without moving
  a.op(op::Column, 0, 0, 3);  // the seek happens now
  a.op(op::ResultRow, 2, 2);
  int missing = a.label();
  a.op(op::NotExists, 1, missing, 1);
  a.op(op::Delete, 1);
  a.place(missing);
  a.op(op::Column, 0, 0, 3);
  a.op(op::Rowid, 0, 2);
  a.op(op::ResultRow, 2, 2);
  EXPECT_EQ(p.run(2), (Rows{{"2", "b"}, {"NULL", "NULL"}}));
  EXPECT_EQ(scan(root), (Rows{{"1", "a"}, {"3", "c"}}));
}

// ---- changing rows ----------------------------------------------------------------------

TEST_F(StorageProgramTest, NewRowidCountsDeletesAndTheUpdateHook) {
  struct Hooked {
    int op;
    std::string db, table;
    int64_t rowid;
  };
  static std::vector<Hooked> calls;
  calls.clear();
  c->updateHook = [](void*, int op, const char* db, const char* table, int64_t rowid) {
    calls.push_back({op, db, table, rowid});
  };
  const int root = createTree();
  // New row ids: 1 on an empty table; AUTOINCREMENT with the largest at 10
  // gives 11; after the largest possible row id, random positive ones.
  Program1 p(c, 0);
  Assembler& a = p.a();
  a.op4(op::OpenWrite, 0, root, 0, nullptr, 0);
  lastP4(a, 1);
  a.op(op::NewRowid, 0, 1);
  a.op(op::Integer, 10, 5);
  a.op(op::NewRowid, 0, 2, 5);
  a.op(op::Null, 0, 3);
  a.op(op::ResultRow, 1, 3);
  a.op4(op::Insert, 0, 3, 1, "t", 0, 0x03);       // row 1, empty data
  a.op4(op::Insert, 0, 3, 2, "t", 0, 0x03 | 0x04);  // row 11, an update
  a.op4(op::Int64, 0, 4, 0, ownedInt(INT64_MAX), P4Int64);
  a.op4(op::Insert, 0, 3, 4, "t", 0, 0x01);
  for (int i = 0; i < 3; i++) {
    a.op(op::NewRowid, 0, 6 + i);
    a.op4(op::Insert, 0, 3, 6 + i, nullptr, 0, 0x01);
  }
  a.op(op::ResultRow, 6, 3);
  a.op(op::Count, 0, 1);
  a.op(op::Integer, 11, 2);
  int gone = a.label();
  a.op(op::NotExists, 0, gone, 2);
  a.op4(op::Delete, 0, 0x01, 0, "t", 0);
  a.place(gone);
  a.op(op::Count, 0, 2);
  a.op(op::ResultRow, 1, 3);
  Rows rows = p.run(3, nullptr, nullptr, Shape{}, /*countChanges=*/true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "11", "NULL"}));
  for (const std::string& id : rows[1]) {
    EXPECT_GT(std::stoll(id), 0);
    EXPECT_NE(std::stoll(id), INT64_MAX);
  }
  EXPECT_EQ(rows[2], (std::vector<std::string>{"6", "5", "NULL"}));
  EXPECT_EQ(c->changes, 7);
  EXPECT_EQ(c->lastInsertRowid, 11);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, 18);
  EXPECT_EQ(calls[0].db, "main");
  EXPECT_EQ(calls[0].table, "t");
  EXPECT_EQ(calls[0].rowid, 1);
  EXPECT_EQ(calls[1].op, 23);
  EXPECT_EQ(calls[1].rowid, 11);
  EXPECT_EQ(calls[2].op, 18);
  EXPECT_EQ(calls[2].rowid, INT64_MAX);
  EXPECT_EQ(calls[3].op, 9);
  EXPECT_EQ(calls[3].rowid, 11);
  c->updateHook = nullptr;

  // The AUTOINCREMENT register at the largest row id: the table is full.
  Program1 full(c, 0);
  full.a().op4(op::OpenWrite, 0, root, 0, nullptr, 0);
  full.a().op4(op::Int64, 0, 5, 0, ownedInt(INT64_MAX), P4Int64);
  full.a().op(op::NewRowid, 0, 1, 5);
  int rc;
  std::string message;
  full.run(0, &rc, &message);
  EXPECT_EQ(rc, KORVEX_FULL);
  EXPECT_EQ(message, "database or disk is full");
}

// ---- transactions --------------------------------------------------------------------

TEST_F(StorageProgramTest, AutoCommitMessagesAndCommitWhileAWriteRuns) {
  std::string message;
  EXPECT_EQ(control(op::AutoCommit, 1, 0, nullptr, &message), KORVEX_ERROR);
  EXPECT_EQ(message, "cannot commit - no transaction is active");
  EXPECT_EQ(control(op::AutoCommit, 1, 1, nullptr, &message), KORVEX_ERROR);
  EXPECT_EQ(message, "cannot rollback - no transaction is active");
  EXPECT_EQ(control(op::AutoCommit, 0, 0), KORVEX_DONE);
  EXPECT_FALSE(c->autocommit);
  EXPECT_EQ(control(op::AutoCommit, 0, 0, nullptr, &message), KORVEX_ERROR);
  EXPECT_EQ(message, "cannot start a transaction within a transaction");

  // A writing statement stopped at a row keeps COMMIT from running.
  const int root = createTree();
  Program1 writer(c, 0);
  writer.a().op(op::Integer, 1, 1);
  writer.a().op(op::ResultRow, 1, 1);
  writer.a().op(op::Halt);
  Statement* w = finish(c, writer.a(), 1);
  ASSERT_EQ(stepStatement(w), KORVEX_ROW);
  EXPECT_EQ(control(op::AutoCommit, 1, 0, nullptr, &message), KORVEX_BUSY);
  EXPECT_EQ(message, "cannot commit transaction - SQL statements in progress");
  finalizeStatement(w);
  insertRows(root, {{1, "kept"}});
  EXPECT_EQ(control(op::AutoCommit, 1, 0), KORVEX_DONE);
  EXPECT_TRUE(c->autocommit);
  EXPECT_EQ(scan(root), (Rows{{"1", "kept"}}));

  // ROLLBACK undoes the transaction.
  EXPECT_EQ(control(op::AutoCommit, 0, 0), KORVEX_DONE);
  insertRows(root, {{2, "gone"}});
  EXPECT_EQ(control(op::AutoCommit, 1, 1), KORVEX_DONE);
  EXPECT_EQ(scan(root), (Rows{{"1", "kept"}}));
}

TEST_F(StorageProgramTest, SavepointsReleaseRollBackAndCommit) {
  const int root = createTree();
  std::string message;
  EXPECT_EQ(control(op::Savepoint, SAVEPOINT_BEGIN, 0, "a"), KORVEX_DONE);
  EXPECT_FALSE(c->autocommit);
  insertRows(root, {{1, "in a"}});
  EXPECT_EQ(control(op::Savepoint, SAVEPOINT_BEGIN, 0, "b"), KORVEX_DONE);
  insertRows(root, {{2, "in b"}});
  EXPECT_EQ(control(op::Savepoint, SAVEPOINT_RELEASE, 0, "nosuch", &message), KORVEX_ERROR);
  EXPECT_EQ(message, "no such savepoint: nosuch");
  // Names compare without case; rolling back to a keeps a and drops b.
  EXPECT_EQ(control(op::Savepoint, SAVEPOINT_ROLLBACK, 0, "A"), KORVEX_DONE);
  EXPECT_EQ(c->savepoints->name, std::string("a"));
  EXPECT_EQ(c->savepoints->next, nullptr);
  EXPECT_EQ(scan(root), (Rows{}));
  insertRows(root, {{3, "after"}});
  EXPECT_EQ(control(op::Savepoint, SAVEPOINT_RELEASE, 0, "b", &message), KORVEX_ERROR);
  EXPECT_EQ(message, "no such savepoint: b");
  // Releasing the savepoint that began the transaction commits it.
  EXPECT_EQ(control(op::Savepoint, SAVEPOINT_RELEASE, 0, "a"), KORVEX_DONE);
  EXPECT_TRUE(c->autocommit);
  EXPECT_EQ(c->savepoints, nullptr);
  EXPECT_EQ(control(op::AutoCommit, 1, 1), KORVEX_ERROR);  // nothing to roll back
  EXPECT_EQ(scan(root), (Rows{{"3", "after"}}));

  // Inside BEGIN: savepoints nest and a release keeps the changes.
  EXPECT_EQ(control(op::AutoCommit, 0, 0), KORVEX_DONE);
  EXPECT_EQ(control(op::Savepoint, SAVEPOINT_BEGIN, 0, "s"), KORVEX_DONE);
  insertRows(root, {{4, "released"}});
  EXPECT_EQ(control(op::Savepoint, SAVEPOINT_RELEASE, 0, "S"), KORVEX_DONE);
  EXPECT_FALSE(c->autocommit);
  EXPECT_EQ(c->savepointCount, 0);
  EXPECT_EQ(control(op::AutoCommit, 1, 0), KORVEX_DONE);
  EXPECT_EQ(scan(root), (Rows{{"3", "after"}, {"4", "released"}}));
}

TEST_F(StorageProgramTest, AStatementFailingAtItsThirdRowKeepsWhatItsErrorActionSays) {
  const int root = createTree();
  struct Case {
    ErrorAction action;
    Rows rows;        // what the table holds afterwards (inside the transaction)
    bool autocommit;  // whether the transaction survived
  };
  const Case cases[] = {
      {ActionFail, {{"1", "x"}, {"2", "x"}}, false},
      {ActionAbort, {}, false},
      {ActionRollback, {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.action));
    ASSERT_EQ(control(op::AutoCommit, 0, 0), KORVEX_DONE);
    Program1 p(c, 0);
    Assembler& a = p.a();
    a.op4(op::OpenWrite, 0, root, 0, nullptr, 0);
    lastP4(a, 1);
    a.op4(op::String8, 0, 2, 0, "x", 0);
    a.op(op::MakeRecord, 2, 1, 3);
    for (int rowid = 1; rowid <= 2; rowid++) {
      a.op(op::Integer, rowid, 1);
      a.op4(op::Insert, 0, 3, 1, nullptr, 0, 0x01);
    }
    a.op4(op::Halt, KORVEX_CONSTRAINT_UNIQUE, k.action, 0, "t.a", 0, HALT_UNIQUE);
    int rc;
    std::string message;
    Shape shape;
    shape.statementTransaction = true;
    p.run(0, &rc, &message, shape);
    EXPECT_EQ(rc, KORVEX_CONSTRAINT);
    EXPECT_EQ(message, "UNIQUE constraint failed: t.a");
    EXPECT_EQ(c->autocommit, k.autocommit);
    EXPECT_EQ(scan(root), k.rows);
    if (!c->autocommit) {
      ASSERT_EQ(control(op::AutoCommit, 1, 1), KORVEX_DONE);
    }
    EXPECT_EQ(scan(root), Rows{});
  }
}

TEST_F(StorageProgramTest, ASchemaCookieMismatchExpiresTheStatement) {
  Program1 p(c);
  Assembler& a = p.a();
  a.op4(op::Transaction, 0, 0, 7, nullptr, 0, 1);
  lastP4(a, 0);
  a.op(op::Halt);
  Statement* s = finish(c, a, 0);
  ASSERT_NE(s, nullptr);
  // The file's cookie is 0: the statement was compiled against 7.
  EXPECT_NE(stepStatement(s), KORVEX_DONE);
  EXPECT_TRUE(s->expired);
  finalizeStatement(s);
  // The cookie as read passes, and SetCookie changes it.
  Program1 set(c, 0);
  set.a().op(op::Integer, 7, 1);
  set.a().op(op::SetCookie, 0, 1, 1);
  set.a().op(op::ReadCookie, 0, 2, 1);
  set.a().op(op::ResultRow, 2, 1);
  EXPECT_EQ(set.run(1), (Rows{{"7"}}));
  Program1 check(c);
  check.a().op4(op::Transaction, 0, 0, 7, nullptr, 0, 1);
  lastP4(check.a(), 0);
  int rc;
  check.run(0, &rc);
  EXPECT_EQ(rc, KORVEX_DONE);
}

TEST_F(StorageProgramTest, JournalModesAndPageCounts) {
  auto mode = [&](int wanted) {
    Program1 p(c);
    p.a().op(op::JournalMode, 0, 1, wanted);
    p.a().op(op::Pagecount, 0, 2);
    p.a().op(op::MaxPgcnt, 0, 3, 0);
    p.a().op(op::ResultRow, 1, 3);
    Rows rows = p.run(3);
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  };
  const int first = createTree();
  std::vector<std::string> r = mode(JournalQuery);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "delete");
  EXPECT_EQ(r[1], std::to_string(first));
  EXPECT_EQ(mode(JournalPersist)[0], "persist");
  EXPECT_EQ(mode(JournalQuery)[0], "persist");
  EXPECT_EQ(mode(JournalTruncate)[0], "truncate");
  EXPECT_EQ(mode(JournalDelete)[0], "delete");

  // Into and out of the write-ahead log, but not inside a transaction.
  auto refused = [&](int wanted) {
    Program1 p(c);
    p.a().op(op::JournalMode, 0, 1, wanted);
    int rc;
    std::string message;
    p.run(0, &rc, &message);
    EXPECT_EQ(rc, KORVEX_ERROR);
    return message;
  };
  EXPECT_EQ(control(op::AutoCommit, 0, 0), KORVEX_DONE);
  EXPECT_EQ(refused(JournalWal), "cannot change into wal mode from within a transaction");
  EXPECT_EQ(control(op::AutoCommit, 1, 1), KORVEX_DONE);
  EXPECT_EQ(mode(JournalWal)[0], "wal");
  EXPECT_EQ(mode(JournalQuery)[0], "wal");
  // A commit goes to the log; a checkpoint copies its frames back.
  const int root = createTree();
  insertRows(root, {{1, "logged"}});
  Program1 checkpoint(c);
  checkpoint.a().op(op::Checkpoint, 0, 0, 1);
  checkpoint.a().op(op::ResultRow, 1, 3);
  Rows counts = checkpoint.run(3);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0][0], "0");
  EXPECT_GT(std::stoi(counts[0][1]), 0);
  EXPECT_EQ(counts[0][2], counts[0][1]);
  EXPECT_EQ(scan(root), (Rows{{"1", "logged"}}));
  EXPECT_EQ(control(op::AutoCommit, 0, 0), KORVEX_DONE);
  EXPECT_EQ(refused(JournalDelete), "cannot change out of wal mode from within a transaction");
  EXPECT_EQ(control(op::AutoCommit, 1, 1), KORVEX_DONE);
  EXPECT_EQ(mode(JournalPersist)[0], "persist");
  EXPECT_EQ(mode(JournalDelete)[0], "delete");

  // An in-memory database only knows "memory" (and "off").
  Connection* memory;
  ASSERT_EQ(openConnection(":memory:", OpenReadWrite | OpenCreate, nullptr, &memory), KORVEX_OK);
  std::swap(c, memory);
  EXPECT_EQ(mode(JournalQuery)[0], "memory");
  EXPECT_EQ(mode(JournalPersist)[0], "memory");
  EXPECT_EQ(mode(JournalOff)[0], "off");
  std::swap(c, memory);
  closeConnection(memory);
}

// ---- schema trees --------------------------------------------------------------------

TEST_F(StorageProgramTest, DestroyUnderAutoVacuumMovesTheLastRootAndTheFileChecksClean) {
  ASSERT_EQ(btreeSetAutoVacuum(c->databases[0].btree, AUTOVACUUM_FULL), KORVEX_OK);
  const int t1 = createTree();
  const int t2 = createTree();
  const int t3 = createTree();
  insertRows(t2, {{1, "two"}});
  insertRows(t3, {{1, "three"}});
  // Dropping the first table moves the last root into its place.
  Program1 drop(c, 0);
  drop.a().op(op::Destroy, t1, 1, 0);
  drop.a().op(op::ResultRow, 1, 1);
  EXPECT_EQ(drop.run(1), (Rows{{std::to_string(t3)}}));
  EXPECT_EQ(scan(t2), (Rows{{"1", "two"}}));
  EXPECT_EQ(scan(t1), (Rows{{"1", "three"}}));

  // Clear counts the rows it removes; the integrity check is clean.
  Program1 clear(c, 0);
  clear.a().op(op::Integer, 5, 2);
  clear.a().op(op::Clear, t2, 0, 2);
  clear.a().op(op::ResultRow, 2, 1);
  EXPECT_EQ(clear.run(1), (Rows{{"6"}}));
  EXPECT_EQ(scan(t2), Rows{});

  Program1 check(c);
  Assembler& a = check.a();
  a.op(op::Transaction, 0, 0);
  a.op(op::Integer, 1, 1);
  a.op(op::Integer, t1, 2);
  a.op(op::Integer, t2, 3);
  a.op(op::Integer, 100, 5);
  a.op5(op::IntegrityCk, 1, 3, 5, 0);
  a.op(op::ResultRow, 1, 1);
  a.op(op::ResultRow, 5, 1);
  EXPECT_EQ(check.run(1), (Rows{{"NULL"}, {"100"}}));
}

// ---- faults ---------------------------------------------------------------------------

// Every allocation, and every read, write and sync, of a statement that
// inserts rows (splitting pages) and commits fails once in turn: the
// statement reports the failure and the table holds either all of its rows
// or none, and checks clean.
class WriteFaultTest : public StorageProgramTest {
 protected:
  void SetUp() override {
    installFaultVfs(false);
    resetFaultVfsTracking();
    ASSERT_EQ(openConnection(scratchDatabase("faults.db").c_str(), OpenReadWrite | OpenCreate,
                             "faultvfs", &c),
              KORVEX_OK);
    root = createTree();
    insertRows(root, {{1, "old"}});
  }
  void TearDown() override {
    disarmIoFault();
    disarmAllocationFault();
    StorageProgramTest::TearDown();
    uninstallFaultVfs();
  }
  int writeMany() {
    Program1 p(c, 0);
    Assembler& a = p.a();
    a.op4(op::OpenWrite, 0, root, 0, nullptr, 0);
    lastP4(a, 1);
    a.op(op::Integer, 2, 1);
    a.op(op::Integer, 400, 4);
    a.op4(op::String8, 0, 2, 0, std::string(60, 'n').c_str(), 0);
    a.op(op::MakeRecord, 2, 1, 3);
    int loop = a.here();
    a.op(op::Insert, 0, 3, 1);
    a.op(op::AddImm, 1, 1);
    a.op(op::Le, 4, loop, 1);
    int rc;
    Shape shape;
    shape.statementTransaction = true;
    p.run(0, &rc, nullptr, shape);
    return rc;
  }
  // The rows now there: 1 (only the old one) or 400.
  size_t rowsNow() {
    Rows rows = scan(root);
    Program1 check(c);
    check.a().op(op::Transaction, 0, 0);
    check.a().op(op::Integer, 1, 1);
    check.a().op(op::Integer, root, 2);
    check.a().op(op::Integer, 10, 3);
    check.a().op5(op::IntegrityCk, 1, 2, 3, 0);
    check.a().op(op::ResultRow, 1, 1);
    EXPECT_EQ(check.run(1), (Rows{{"NULL"}}));
    return rows.size();
  }
  // Undoes a successful write so the next round starts from one row.
  void removeNew() {
    Program1 p(c, 0);
    p.a().op4(op::OpenWrite, 0, root, 0, nullptr, 0);
    lastP4(p.a(), 1);
    int end = p.a().label();
    p.a().op(op::Integer, 2, 1);
    int loop = p.a().here();
    p.a().op(op::NotExists, 0, end, 1);
    p.a().op(op::Delete, 0);
    p.a().op(op::AddImm, 1, 1);
    p.a().op(op::Goto, 0, loop);
    p.a().place(end);
    int rc;
    p.run(0, &rc);
    ASSERT_EQ(rc, KORVEX_DONE);
  }
  int root = 0;
};

TEST_F(WriteFaultTest, EveryAllocationFailureLeavesAllOrNone) {
  bool completed = false;
  for (int countdown = 1; !completed && countdown < 20000; countdown++) {
    armAllocationFault(countdown, false);
    const int rc = writeMany();
    const bool hit = allocationFaultsHit() > 0;
    disarmAllocationFault();
    c->mallocFailed = false;
    const size_t rows = rowsNow();
    if (!hit) {
      EXPECT_EQ(rc, KORVEX_DONE);
      EXPECT_EQ(rows, 400u);
      EXPECT_GT(countdown, 5);  // the statement's allocations were all tried
      completed = true;
    } else if (rc == KORVEX_DONE) {
      EXPECT_EQ(rows, 400u) << countdown;
      removeNew();
    } else {
      EXPECT_EQ(rc, KORVEX_NOMEM) << countdown;
      ASSERT_EQ(rows, 1u) << countdown;
    }
  }
  EXPECT_TRUE(completed);
}

TEST_F(WriteFaultTest, EveryIoErrorLeavesAllOrNone) {
  for (unsigned kind : {FaultRead, FaultWrite, FaultSync, FaultTruncate, FaultDelete, FaultOpen}) {
    armIoFault(kind, 1 << 30, false);
    ASSERT_EQ(writeMany(), KORVEX_DONE);
    const int64_t operations = ioOperationsSinceArm();
    disarmIoFault();
    removeNew();
    for (int64_t at = 1; at <= operations; at++) {
      SCOPED_TRACE(std::to_string(kind) + " at " + std::to_string(at));
      armIoFault(kind, int(at), false);
      const int rc = writeMany();
      const bool hit = ioFaultsHit() > 0;
      disarmIoFault();
      const size_t rows = rowsNow();
      if (rc == KORVEX_DONE) {
        // A failure after the commit point (deleting the journal) is not
        // the transaction's.
        EXPECT_EQ(rows, 400u);
        removeNew();
      } else if (kind == FaultSync && rows == 400u) {
        // Syncs happen only while committing; the directory sync after the
        // journal's deletion can fail once the commit already stands in the
        // live file. The pager's own crash tests pin down which syncs may.
        removeNew();
      } else {
        EXPECT_TRUE(hit);
        ASSERT_EQ(rows, 1u);
      }
    }
  }
}

// ---- two databases ---------------------------------------------------------------------

// Opens `path` as database 2 ("aux") of the connection, the way ATTACH
// does.
void attach(Connection* c, const std::string& path) {
  auto* slots = static_cast<DatabaseSlot*>(dbAllocZero(c, 3 * sizeof(DatabaseSlot)));
  std::memcpy(slots, c->databases, 2 * sizeof(DatabaseSlot));
  BtreeOwner owner;
  connectionBtreeOwner(c, &owner);
  ASSERT_EQ(btreeOpen(c->vfs, path.c_str(), &owner, &slots[2].btree, 0,
                      OpenReadWrite | OpenCreate | OpenMainDb),
            KORVEX_OK);
  slots[2].name = dbStrDup(c, "aux");
  slots[2].safetyLevel = 3;
  if (c->databases != c->fixedSlots) dbFree(c, c->databases);
  c->databases = slots;
  c->databaseCount = 3;
}

// A Vfs over the fault Vfs that records every master journal opened and
// can cut the power at the master journal's deletion (the commit point):
// just before it, or just after it.
enum class CutAt { None, BeforeCommitPoint, AfterCommitPoint };
struct MasterLog {
  std::vector<std::string> opened;
  std::vector<std::string> deleted;
  CutAt cut = CutAt::None;
};
MasterLog gMasters;
Vfs gWatchVfs;

int watchOpen(Vfs*, const char* name, OsFile* file, int flags, int* outFlags) {
  if (flags & OpenMasterJournal) gMasters.opened.push_back(name);
  Vfs* base = faultVfs();
  return base->xOpen(base, name, file, flags, outFlags);
}

int watchDelete(Vfs*, const char* name, bool syncDirectory) {
  Vfs* base = faultVfs();
  const bool master = std::string(name).find("-mj") != std::string::npos;
  if (master && gMasters.cut == CutAt::BeforeCommitPoint) {
    gMasters.cut = CutAt::None;
    simulateCrash();
    return KORVEX_IOERR_DELETE;
  }
  const int rc = base->xDelete(base, name, syncDirectory);
  if (master) gMasters.deleted.push_back(name);
  if (master && gMasters.cut == CutAt::AfterCommitPoint) {
    gMasters.cut = CutAt::None;
    simulateCrash();
  }
  return rc;
}

class TwoDatabaseTest : public StorageProgramTest {
 protected:
  void SetUp() override {
    gWatchVfs = *installFaultVfs(false);
    gWatchVfs.name = "watchvfs";
    gWatchVfs.xOpen = watchOpen;
    gWatchVfs.xDelete = watchDelete;
    registerVfs(&gWatchVfs, false);
    gMasters = MasterLog{};
    mainPath = scratchDatabase("two-main.db");
    auxPath = scratchDatabase("two-aux.db");
    resetFaultVfsTracking();
    open();
  }
  void TearDown() override {
    StorageProgramTest::TearDown();
    unregisterVfs(&gWatchVfs);
    uninstallFaultVfs();
  }
  void open() {
    ASSERT_EQ(openConnection(mainPath.c_str(), OpenReadWrite | OpenCreate, "watchvfs", &c),
              KORVEX_OK);
    attach(c, auxPath);
  }
  void reopen() {
    closeConnection(c);
    c = nullptr;
    open();
  }
  // Inserts one row into table root of the databases given, in one
  // transaction.
  int write(int root, int64_t rowid, std::vector<int> dbs = {0, 2}) {
    Program1 p(c);
    Assembler& a = p.a();
    for (int db : dbs) a.op(op::Transaction, db, 1);
    for (size_t k = 0; k < dbs.size(); k++) {
      a.op4(op::OpenWrite, int(k), root, dbs[k], nullptr, 0);
      lastP4(a, 1);
      a.op(op::Integer, int(rowid), 1);
      a.op4(op::String8, 0, 2, 0, "v", 0);
      a.op(op::MakeRecord, 2, 1, 3);
      a.op(op::Insert, int(k), 3, 1);
    }
    int rc;
    p.run(0, &rc);
    return rc;
  }
  std::string mainPath, auxPath;
};

TEST_F(TwoDatabaseTest, ACommitOfTwoFilesGoesThroughOneMasterJournal) {
  const int root = createTree(0);
  ASSERT_EQ(createTree(2), root);
  ASSERT_EQ(write(root, 1, {0}), KORVEX_DONE);
  ASSERT_EQ(write(root, 1, {2}), KORVEX_DONE);
  EXPECT_TRUE(gMasters.opened.empty());
  // Both written: one master journal, named after the main database plus
  // "-mj", six hexadecimal digits, 9 and two more; deleted at the end.
  ASSERT_EQ(write(root, 2), KORVEX_DONE);
  ASSERT_EQ(gMasters.opened.size(), 1u);
  EXPECT_EQ(gMasters.deleted, gMasters.opened);
  const std::string& m = gMasters.opened[0];
  // The main database's name as the engine made it: its full path name.
  Vfs* vfs = findVfs(nullptr);
  std::string mainName(size_t(vfs->maxPathLength) + 1, '\0');
  ASSERT_EQ(osFullPathname(vfs, mainPath.c_str(), int(mainName.size()), mainName.data()), KORVEX_OK);
  mainName.resize(std::strlen(mainName.c_str()));
  ASSERT_EQ(m.size(), mainName.size() + 12);
  EXPECT_EQ(m.substr(0, mainName.size() + 3), mainName + "-mj");
  const std::string suffix = m.substr(mainName.size() + 3);
  EXPECT_EQ(suffix[6], '9');
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u}) {
    EXPECT_TRUE(std::isxdigit(uint8_t(suffix[i])) && !std::islower(uint8_t(suffix[i]))) << m;
  }
  EXPECT_EQ(scan(root, 0), (Rows{{"1", "v"}, {"2", "v"}}));
  EXPECT_EQ(scan(root, 2), (Rows{{"1", "v"}, {"2", "v"}}));
}

TEST_F(TwoDatabaseTest, APowerCutAtTheCommitPointLeavesBothOrNeither) {
  const int root = createTree(0);
  ASSERT_EQ(createTree(2), root);
  ASSERT_EQ(write(root, 1), KORVEX_DONE);
  // Before the master journal goes, both journals name it and are hot:
  // recovery rolls both databases back.
  gMasters.cut = CutAt::BeforeCommitPoint;
  EXPECT_NE(write(root, 2), KORVEX_DONE);
  reopen();
  EXPECT_EQ(scan(root, 0), (Rows{{"1", "v"}}));
  EXPECT_EQ(scan(root, 2), (Rows{{"1", "v"}}));
  // Once it has gone, the transaction is durable though phase two never
  // ran: the journals name a master that no longer exists.
  gMasters.cut = CutAt::AfterCommitPoint;
  EXPECT_EQ(write(root, 3), KORVEX_DONE);
  reopen();
  EXPECT_EQ(scan(root, 0), (Rows{{"1", "v"}, {"3", "v"}}));
  EXPECT_EQ(scan(root, 2), (Rows{{"1", "v"}, {"3", "v"}}));
  // And the files go on working.
  ASSERT_EQ(write(root, 4), KORVEX_DONE);
  EXPECT_EQ(scan(root, 2), (Rows{{"1", "v"}, {"3", "v"}, {"4", "v"}}));
}

}  // namespace
