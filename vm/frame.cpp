// Sub-program frames and cursors: entering a trigger program, returning to
// the caller, freeing frames once their register lets go, and the cursor
// slots that live in the top registers.
#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "vm/key.h"
#include "vm/program.h"
#include "vm/program_internal.h"
#include "vm/sorter.h"
#include "vm/vtab_module.h"

namespace korvex {

namespace {

// Switches a running program between a caller and its triggers, and manages the cursor structs
// kept in register buffers. enterFrame saves the caller's ops, registers, cursors and once flags
// in a Frame, then points the Program at arrays laid out behind that Frame; restoreFrame copies
// the saved fields back. A register of the caller holds the Frame, so it outlives one run and is
// reused by the next. Letting that register go queues the frame through deferFrameDelete, and
// closeAllCursors returns to the outermost state before it drains the queue.
constexpr int64_t roundUp8(int64_t n) { return (n + 7) & ~int64_t(7); }

// Register 0 follows the header, padded to a multiple of 8. Behind the childRegisterCount + 1
// Values come the cursor pointers, then the once flags; enterFrame and freeFrame both compute
// these positions, so they must change together.
Value* frameRegisters(Frame* f) {
  return reinterpret_cast<Value*>(reinterpret_cast<char*>(f) + roundUp8(sizeof(Frame)));
}

}  // namespace

VmCursor* allocateCursor(Program* p, int index, int columns, int database, bool withTree) {
  if (index < 0 || index >= p->cursorCount || columns < 0) return nullptr;
  if (p->cursors[index]) {
    freeCursor(p, p->cursors[index]);
    p->cursors[index] = nullptr;
  }
  Value* storage = &p->registers[p->registerCount - index];
  const int64_t cacheBytes = roundUp8(columnCacheStorageSize(columns));
  int64_t bytes = roundUp8(sizeof(VmCursor)) + cacheBytes + (withTree ? treeCursorSize() : 0);
  storage->release();
  if (storage->reserve(bytes, false) != KORVEX_OK) return nullptr;
  auto* cursor = reinterpret_cast<VmCursor*>(storage->z);
  std::memset(static_cast<void*>(cursor), 0, sizeof(VmCursor));
  cursor->database = database;
  cursor->columnCount = columns;
  char* cache = reinterpret_cast<char*>(cursor) + roundUp8(sizeof(VmCursor));
  columnCacheInit(&cursor->cache, p->connection, columns, cache);
  if (withTree) cursor->treeMemory = cache + cacheBytes;
  p->cursors[index] = cursor;
  return cursor;
}

void freeCursor(Program* p, VmCursor* cursor) {
  if (!cursor) return;
  if (cursor->sorter) sorterClose(p->connection, cursor->sorter);
  // A private tree is closed after its cursor (which it does not free).
  if (cursor->treeMemory) cursorClose(cursor->treeCursor);
  else treeCursorClose(cursor->treeCursor);
  if (cursor->privateTree) btreeClose(cursor->privateTree);
  if (cursor->vtabCursor) vtabCursorClose(cursor->vtabCursor);
  if (cursor->keyDescription) releaseKeyDescription(cursor->keyDescription);
  columnCacheRelease(&cursor->cache);
  std::memset(static_cast<void*>(cursor), 0, sizeof(VmCursor));
}

// Called by Value::release when a register holding a frame lets it go: the
// frame may still be referenced by the active frame chain, so it is only
// queued; haltProgram frees the queue.
void deferFrameDelete(Frame* frame) {
  Program* p = frame->program;
  frame->nextToDelete = p->framesToDelete;
  p->framesToDelete = frame;
}

// Cursors go first, since their structs sit in buffers of the registers released next. That
// release may queue frames held by this frame's own registers.
void freeFrame(Frame* f) {
  Value* registers = frameRegisters(f);
  auto** cursors = reinterpret_cast<VmCursor**>(registers + f->childRegisterCount + 1);
  for (int i = 0; i < f->childCursorCount; i++) {
    if (cursors[i]) freeCursor(f->program, cursors[i]);
  }
  releaseValueArray(registers + 1, f->childRegisterCount);
  dbFree(f->program->connection, f);
}

int enterFrame(Program* p, int pc, int64_t lastRowid, bool* skipped) {
  Connection* c = p->connection;
  const Instruction& in = p->ops[pc];
  SubProgram* sub = in.p4.program;
  *skipped = false;
  // With p5 set, a trigger already active anywhere in the frame chain is skipped and nothing is
  // changed. This comes before the depth check, so a skipped call cannot raise the recursion
  // error.
  if (in.p5) {
    for (Frame* f = p->frame; f; f = f->parent) {
      if (f->token == sub->token) {
        *skipped = true;
        return KORVEX_OK;
      }
    }
  }
  if (p->frameCount >= c->limits[LIMIT_TRIGGER_DEPTH]) {
    setProgramError(p, "too many levels of trigger recursion");
    return KORVEX_ERROR;
  }

  Value* holder = &p->registers[in.p3];
  Frame* f;
  // First entry through this register: allocate. Each cursor needs a register too, so 5 registers
  // and 2 cursors give childRegisters 7 and 8 Values, counting register 0. Later entries reuse the
  // frame with its registers as they were left; only the once flags are cleared again.
  if (!(holder->flags & VAL_FRAME)) {
    const int childRegisters = sub->registerCount + sub->cursorCount;
    const int64_t bytes = roundUp8(sizeof(Frame)) +
                          int64_t(childRegisters + 1) * int64_t(sizeof(Value)) +
                          int64_t(sub->cursorCount) * int64_t(sizeof(VmCursor*)) +
                          sub->onceCount;
    f = static_cast<Frame*>(dbAllocZero(c, bytes));
    if (!f) return KORVEX_NOMEM;
    // Released only after the allocation succeeded, so running out of memory leaves the register
    // untouched.
    holder->release();
    holder->flags = VAL_FRAME;
    holder->u.frame = f;
    f->program = p;
    f->token = sub->token;
    f->childRegisterCount = childRegisters;
    f->childCursorCount = sub->cursorCount;
    f->childOnceCount = sub->onceCount;
    Value* registers = frameRegisters(f);
    for (int i = 0; i <= childRegisters; i++) registers[i].init(c, VAL_INVALID);
  } else {
    f = holder->u.frame;
  }

  // The caller's state.
  f->ops = p->ops;
  f->opCount = p->opCount;
  f->registers = p->registers;
  f->registerCount = p->registerCount;
  f->cursors = p->cursors;
  f->cursorCount = p->cursorCount;
  f->onceFlags = p->onceFlags;
  f->onceCount = p->onceCount;
  f->pc = pc;
  f->lastRowid = lastRowid;
  f->changeCount = p->changeCount;
  f->connectionChanges = c->changes;

  p->frameCount++;
  f->parent = p->frame;
  p->frame = f;
  p->changeCount = 0;
  Value* registers = frameRegisters(f);
  p->registers = registers;
  p->registerCount = f->childRegisterCount;
  p->cursors = reinterpret_cast<VmCursor**>(registers + f->childRegisterCount + 1);
  p->cursorCount = f->childCursorCount;
  p->onceFlags = reinterpret_cast<uint8_t*>(p->cursors + f->childCursorCount);
  p->onceCount = f->childOnceCount;
  std::memset(p->onceFlags, 0, size_t(p->onceCount));
  p->ops = sub->ops;
  p->opCount = sub->opCount;
  return KORVEX_OK;
}

// Neither p->frame nor p->frameCount is popped here; that is the caller's part. The result is the
// address of the instruction that entered the frame.
int restoreFrame(Frame* f) {
  Program* p = f->program;
  Connection* c = p->connection;
  p->onceFlags = f->onceFlags;
  p->onceCount = f->onceCount;
  p->ops = f->ops;
  p->opCount = f->opCount;
  p->registers = f->registers;
  p->registerCount = f->registerCount;
  p->cursors = f->cursors;
  p->cursorCount = f->cursorCount;
  c->lastInsertRowid = f->lastRowid;
  p->changeCount = f->changeCount;
  c->changes = f->connectionChanges;
  return f->pc;
}

void closeAllCursors(Program* p) {
  if (p->frame) {
    Frame* outermost = p->frame;
    while (outermost->parent) outermost = outermost->parent;
    restoreFrame(outermost);
    p->frame = nullptr;
    p->frameCount = 0;
  }
  for (int i = 0; i < p->cursorCount; i++) {
    if (p->cursors[i]) {
      freeCursor(p, p->cursors[i]);
      p->cursors[i] = nullptr;
    }
  }
  // The registers' buffers (records, cursor storage) are kept for the next
  // run of the program when small: a cached statement then runs without
  // allocating. The program's destruction frees them.
  if (p->registers) releaseValueArray(p->registers + 1, p->registerCount, false, kKeptRegisterBuffer);
  // Releasing a frame's registers may queue the frames it held in turn.
  while (p->framesToDelete) {
    Frame* f = p->framesToDelete;
    p->framesToDelete = f->nextToDelete;
    freeFrame(f);
  }
  if (p->auxData) deleteAuxData(p, -1, 0);
}

}  // namespace korvex
