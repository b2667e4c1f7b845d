// The virtual-table instructions against a small module of the test's own:
// opening a cursor, filtering with arguments, reading columns and row ids,
// stepping, renaming, updating (with the last row id and conflict
// handling), and module errors reaching the statement.
#include <cstring>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "tests/unit/vm/vm_fixture.h"
#include "vm/function_context.h"
#include "vm/vtab_module.h"

using namespace korvex;
using namespace korvex::testing;

using Rows = std::vector<std::vector<std::string>>;

namespace {

// The rows 1..n of the last filter's first argument; column 0 is ten times
// the row. Updates are recorded.
struct Series {
  // Must stay the first member: series() turns a VtabInstance pointer straight into a Series
  // pointer, which works only while both share one address.
  VtabInstance base{};
  int lastIndex = -1;
  std::string lastIndexText;
  std::string renamedTo;
  std::vector<std::string> updates;
  bool failFilter = false;
  int updateResult = KORVEX_OK;
  // Cursors opened and not yet closed; TearDown expects this to be back at zero.
  int open = 0;
};

struct SeriesCursor {
  // First for the same reason as in Series: the callbacks cast the VtabCursor pointer back to the
  // whole cursor, and seriesClose deletes it through that cast.
  VtabCursor base{};
  int64_t row;
  int64_t last;
};

Series* series(VtabInstance* v) { return reinterpret_cast<Series*>(v); }

int seriesOpen(VtabInstance* v, VtabCursor** out) {
  auto* cur = new SeriesCursor{};
  series(v)->open++;
  *out = &cur->base;
  return KORVEX_OK;
}
int seriesClose(VtabCursor* c) {
  series(c->vtab)->open--;
  delete reinterpret_cast<SeriesCursor*>(c);
  return KORVEX_OK;
}
int seriesFilter(VtabCursor* c, int index, const char* text, int argc, Value** argv) {
  Series* s = series(c->vtab);
  if (s->failFilter) {
    // The text is a heap copy, not the literal, because the machine takes it over: after a failed
    // scan the test finds this field null again.
    s->base.errorMessage = memStrDup("boom");
    return KORVEX_ERROR;
  }
  s->lastIndex = index;
  s->lastIndexText = text ? text : "";
  auto* cur = reinterpret_cast<SeriesCursor*>(c);
  cur->row = 1;
  // Without an argument, or with 0, last is 0 while row is 1, so seriesEof is true at once and the
  // scan is empty. With 3, rows 1, 2 and 3 are visited and the step to 4 ends it.
  cur->last = argc > 0 ? argv[0]->intValue() : 0;
  return KORVEX_OK;
}
int seriesNext(VtabCursor* c) {
  reinterpret_cast<SeriesCursor*>(c)->row++;
  return KORVEX_OK;
}
int seriesEof(VtabCursor* c) {
  auto* cur = reinterpret_cast<SeriesCursor*>(c);
  return cur->row > cur->last;
}
int seriesColumn(VtabCursor* c, FunctionContext* ctx, int column) {
  auto* cur = reinterpret_cast<SeriesCursor*>(c);
  if (column == 1) {
    resultText(ctx, "text", -1, VALUE_STATIC);
  } else {
    resultInt64(ctx, cur->row * 10);
  }
  return KORVEX_OK;
}
int seriesRowid(VtabCursor* c, int64_t* rowid) {
  *rowid = reinterpret_cast<SeriesCursor*>(c)->row;
  return KORVEX_OK;
}
int seriesUpdate(VtabInstance* v, int argc, Value** argv, int64_t* rowid) {
  Series* s = series(v);
  std::string call;
  for (int i = 0; i < argc; i++) {
    // An SQL NULL yields no text pointer, so it is written out as NULL; the arguments (NULL, 9,
    // 'x') are recorded as "NULL,9,x".
    const char* text = argv[i]->textValue(ENC_UTF8);
    call += (i ? "," : "") + std::string(text ? text : "NULL");
  }
  // The call is recorded and the row id set before updateResult is returned, so a call that
  // reports a failure leaves its trace too.
  s->updates.push_back(call);
  *rowid = 77;
  return s->updateResult;
}
int seriesRename(VtabInstance* v, const char* name) {
  series(v)->renamedTo = name;
  return KORVEX_OK;
}

// Value-initialising the table first leaves each callback that is not assigned here null.
const VtabModule kSeriesModule = [] {
  VtabModule m{};
  m.iVersion = 1;
  m.xOpen = seriesOpen;
  m.xClose = seriesClose;
  m.xFilter = seriesFilter;
  m.xNext = seriesNext;
  m.xEof = seriesEof;
  m.xColumn = seriesColumn;
  m.xRowid = seriesRowid;
  m.xUpdate = seriesUpdate;
  m.xRename = seriesRename;
  return m;
}();

class VtabProgramTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    table.base.module = &kSeriesModule;
    link.connection = c;
    link.instance = &table.base;
    link.refCount = 1;
  }
  void TearDown() override {
    // Checked before the base class finalizes leftover statements, so a cursor has to be closed by
    // the test's own finalizeStatement to pass.
    EXPECT_EQ(table.open, 0);
    VmTest::TearDown();
  }

  // Reads every row (column 0, column 1, row id) of a filter with index
  // number 5, text "idx" and the argument n.
  Rows scan(int n, int* rc = nullptr, std::string* message = nullptr) {
    Assembler a(c);
    a.op(op::Init);
    a.op4(op::VOpen, 0, 0, 0, &link, P4Vtab);
    // VFilter reads a block of registers starting at its P3: register 1 holds the index number, 2
    // the argument count and 3 the first argument.
    a.op(op::Integer, 5, 1);
    a.op(op::Integer, n, 3);
    a.op(op::Integer, 1, 2);
    int end = a.label();
    // P2 is the exit for an empty result: scan(0) jumps to end without running the loop body, so
    // no row is produced.
    a.op4(op::VFilter, 0, end, 1, "idx", 0);
    int loop = a.here();
    a.op(op::VColumn, 0, 0, 4);
    a.op(op::VColumn, 0, 1, 5);
    a.op(op::Rowid, 0, 6);
    a.op(op::ResultRow, 4, 3);
    // Jumps back to loop while the module has another row, and otherwise falls through to Halt.
    a.op(op::VNext, 0, loop);
    a.place(end);
    a.op(op::Halt);
    Statement* s = a.finish(8, 3, nullptr, 0, nullptr, 0, nullptr, 1);
    int last;
    Rows rows = collectRows(s, &last);
    if (rc) *rc = last;
    if (message) *message = errorMessage(c);
    finalizeStatement(s);
    return rows;
  }

  // One VUpdate of (NULL, 9, 'x') with conflict action p5 and P1 set.
  int update(uint8_t p5, std::string* message = nullptr) {
    Assembler a(c);
    a.op(op::Init);
    a.op(op::Null, 0, 1);
    a.op(op::Integer, 9, 2);
    a.op4(op::String8, 0, 3, 0, "x", 0);
    // P2 is the argument count and P3 the first argument register, so registers 1 to 3 are passed.
    // P1 = 1 asks for the returned row id to be stored as the connection's last insert row id.
    a.op4(op::VUpdate, 1, 3, 1, &link, P4Vtab, p5);
    a.op(op::Halt);
    Statement* s = a.finish(4, 0);
    int rc;
    collectRows(s, &rc);
    if (message) *message = errorMessage(c);
    finalizeStatement(s);
    return rc;
  }

  // Both are members, not heap objects; the programs only point at them, so they have to outlive
  // each statement that uses them.
  Series table;
  VtabLink link{};
};

TEST_F(VtabProgramTest, CursorsFilterStepAndReadColumnsAndRowids) {
  EXPECT_EQ(scan(3), (Rows{{"10", "text", "1"}, {"20", "text", "2"}, {"30", "text", "3"}}));
  EXPECT_EQ(table.lastIndex, 5);
  EXPECT_EQ(table.lastIndexText, "idx");
  EXPECT_EQ(scan(0), Rows{});
  // Both scans have been finalized, so no reference to the instance may remain.
  EXPECT_EQ(table.base.refCount, 0);
}

TEST_F(VtabProgramTest, ModuleErrorsReachTheStatement) {
  table.failFilter = true;
  int rc;
  std::string message;
  EXPECT_EQ(scan(2, &rc, &message), Rows{});
  EXPECT_EQ(rc, KORVEX_ERROR);
  EXPECT_EQ(message, "boom");
  EXPECT_EQ(table.base.errorMessage, nullptr);
}

TEST_F(VtabProgramTest, UpdatesSetTheLastRowidAndHonourConflictHandling) {
  EXPECT_EQ(update(ActionAbort), KORVEX_DONE);
  EXPECT_EQ(table.updates, std::vector<std::string>{"NULL,9,x"});
  EXPECT_EQ(c->lastInsertRowid, 77);
  // A constraint failure: ignored under IGNORE when the module handles
  // conflicts; reported otherwise.
  table.updateResult = KORVEX_CONSTRAINT;
  // link was value-initialised, so constraintSupport is still false and IGNORE does not hide the
  // failure.
  EXPECT_EQ(update(ActionIgnore), KORVEX_CONSTRAINT);
  link.constraintSupport = true;
  EXPECT_EQ(update(ActionIgnore), KORVEX_DONE);
  std::string message;
  // Support is still on here, which shows that only IGNORE swallows the constraint. The module set
  // no message of its own, so the general text for the code appears.
  EXPECT_EQ(update(ActionReplace, &message), KORVEX_CONSTRAINT);
  EXPECT_EQ(message, "constraint failed");
}

TEST_F(VtabProgramTest, RenameHandsTheNewNameToTheModule) {
  Assembler a(c);
  a.op(op::Init);
  a.op4(op::String8, 0, 1, 0, "newname", 0);
  // P1 names the register that holds the new name, filled by the String8 above.
  a.op4(op::VRename, 1, 0, 0, &link, P4Vtab);
  a.op(op::Halt);
  Statement* s = a.finish(2, 0);
  int rc;
  collectRows(s, &rc);
  EXPECT_EQ(rc, KORVEX_DONE);
  finalizeStatement(s);
  EXPECT_EQ(table.renamedTo, "newname");
}

}  // namespace
