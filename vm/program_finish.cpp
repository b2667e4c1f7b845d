// Finishing a program: the per-instruction pass, label resolution and the
// carving of the run state.
#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "storage/btree_cursor.h"
#include "vm/upper_layers.h"
#include "vm/program.h"
#include "vm/program_internal.h"

namespace korvex {

namespace {

// Turns a program under construction into one that can run. finishProgram sends the main program
// and its sub-programs through resolveInstructions, which rewrites operands in place and gathers
// sizes, then has jumpsStayInside check the main program's targets. Only then can it size the run
// state, because the argument scratch and the once flags depend on that pass. A Carver places the
// pieces in two rounds, first in the spare bytes behind the instructions, then in one zeroed block
// for the rest. resetProgramRun sets the remaining run fields last.
int64_t roundUp8(int64_t n) { return (n + 7) & ~int64_t(7); }

// Hands out pieces of the unused tail of the instruction array, then of one
// further block for whatever did not fit.
struct Carver {
  char* tail;
  // Bytes still free from tail onwards; shrinks as tail moves up.
  int64_t tailBytes;
  int64_t needed = 0;  // bytes that did not fit the tail
  char* block = nullptr;

  // First pass: take from the tail when the piece fits, else count it.
  void* fromTail(int64_t bytes) {
    // Rounding comes before both the fit test and the count, so a 20-byte piece takes 24 in either
    // place.
    bytes = roundUp8(bytes);
    // An empty piece also yields null, so a caller must look at the size to tell it from one that
    // did not fit.
    if (bytes == 0) return nullptr;
    if (bytes <= tailBytes) {
      void* piece = tail;
      tail += bytes;
      tailBytes -= bytes;
      return piece;
    }
    needed += bytes;
    return nullptr;
  }
  // Second pass, for the pieces the first could not place.
  void* fromBlock(int64_t bytes) {
    // Must round as fromTail does: needed was summed from rounded sizes, and nothing here checks
    // the end of the block.
    bytes = roundUp8(bytes);
    void* piece = block;
    block += bytes;
    return piece;
  }
};

}  // namespace

void resolveInstructions(Instruction* ops, int count, const int* labels, int* maxArgs,
                         int* onceCount, bool* readOnly, bool* readsDatabase) {
  for (int i = count - 1; i >= 0; i--) {
    Instruction* in = &ops[i];
    switch (in->opcode) {
      case op::Function:
      case op::AggStep:
        if (in->p5 > *maxArgs) *maxArgs = in->p5;
        break;
      case op::Transaction:
        // A Transaction with P2 of zero leaves the program read-only, yet still counts as reading
        // a database.
        if (readOnly && in->p2 != 0) *readOnly = false;
        if (readsDatabase) *readsDatabase = true;
        break;
      case op::AutoCommit:
      case op::Savepoint:
        if (readsDatabase) *readsDatabase = true;
        break;
      case op::Vacuum:
      case op::JournalMode:
      case op::Checkpoint:
        if (readOnly) *readOnly = false;
        if (readsDatabase) *readsDatabase = true;
        break;
      case op::VUpdate:
        if (in->p2 > *maxArgs) *maxArgs = in->p2;
        break;
      case op::VFilter:
        // The instruction before VFilter loads its argument count.
        if (i > 0 && ops[i - 1].p1 > *maxArgs) *maxArgs = ops[i - 1].p1;
        break;
      case op::Next:
      case op::NextIfOpen:
      case op::SorterNext:
        in->p4.advance = treeCursorNext;
        in->p4Kind = P4Advance;
        break;
      case op::Prev:
      case op::PrevIfOpen:
        in->p4.advance = treeCursorPrevious;
        in->p4Kind = P4Advance;
        break;
      case op::Once:
        // P1 is a zero-based flag index, so an operand of 4 asks for 5 flags.
        if (in->p1 >= *onceCount) *onceCount = in->p1 + 1;
        break;
      default:
        break;
    }
    in->properties = in->opcode < op::kCount ? kOpcodeProperties[in->opcode] : 0;
    // Label n is stored as -1 - n, so P2 of -3 picks labels[2]. The test needs the property byte
    // set just above.
    if ((in->properties & OPF_JUMP) && in->p2 < 0 && labels) in->p2 = labels[-1 - in->p2];
  }
}

bool jumpsStayInside(const Instruction* ops, int count) {
  // A jump that leads outside the program (a label never placed, or placed
  // after the last instruction) would run off the array.
  for (int i = 0; i < count; i++) {
    // Reads the property bytes, so resolveInstructions must have run. With 10 instructions the
    // last valid target is 9.
    if ((ops[i].properties & OPF_JUMP) && (ops[i].p2 < 0 || ops[i].p2 >= count)) return false;
  }
  return true;
}

// Takes over the strings in layout.parameterNames: each error return frees them, and success moves
// the pointers into p->parameterNames. The array that holds them is not freed here.
int finishProgram(Program* p, const ProgramLayout& layout) {
  Connection* c = p->connection;
  auto dropNames = [&] {
    if (!layout.parameterNames) return;
    for (int i = 0; i < layout.parameterCount; i++) dbFree(c, layout.parameterNames[i]);
  };
  if (c->mallocFailed || p->state != ProgramInit) {
    dropNames();
    return c->mallocFailed ? KORVEX_NOMEM : KORVEX_MISUSE;
  }

  int maxArgs = 0;
  int onceCount = 0;
  bool readOnly = true;
  bool readsDatabase = false;
  resolveInstructions(p->ops, p->opCount, p->labels, &maxArgs, &onceCount, &readOnly,
                      &readsDatabase);
  for (SubProgram* sub = p->subPrograms; sub; sub = sub->next) {
    // Sub-programs raise the shared maxArgs, so one scratch array suits the longest list, but
    // p->onceFlags is sized from the main program alone.
    int ignored = 0;
    resolveInstructions(sub->ops, sub->opCount, nullptr, &maxArgs, &ignored, nullptr, nullptr);
  }
  dbFree(c, p->labels);
  p->labels = nullptr;
  p->labelCount = 0;
  if (!jumpsStayInside(p->ops, p->opCount)) {
    dropNames();
    return KORVEX_INTERNAL;
  }

  p->readOnly = readOnly;
  p->readsDatabase = readsDatabase;
  p->usesStatementTransaction = layout.isMultiWrite && layout.mayAbort;

  int registerCount = layout.registerCount + layout.cursorCount;
  // listProgram writes registers 1 to 8 and keeps its sub-program list in register 9.
  if (layout.explainMode && registerCount < 10) registerCount = 10;
  const int parameterCount = layout.parameterCount > 0 ? layout.parameterCount : 0;
  const int cursorCount = layout.cursorCount > 0 ? layout.cursorCount : 0;
  // One extra Value, because registers run from 0 to registerCount inclusive.
  const int64_t registerBytes = int64_t(registerCount + 1) * int64_t(sizeof(Value));
  const int64_t parameterBytes = int64_t(parameterCount) * int64_t(sizeof(Value));
  const int64_t scratchBytes = int64_t(maxArgs) * int64_t(sizeof(Value*));
  const int64_t nameBytes = int64_t(parameterCount) * int64_t(sizeof(char*));
  const int64_t cursorBytes = int64_t(cursorCount) * int64_t(sizeof(VmCursor*));
  // The minimum of 8 means this piece is never empty, so the unconditional memset below has a real
  // target.
  const int64_t onceBytes = onceCount < 8 ? 8 : onceCount;

  Carver carver;
  carver.tail = reinterpret_cast<char*>(p->ops + p->opCount);
  carver.tailBytes = p->ops ? dbAllocSize(c, p->ops) - int64_t(p->opCount) * int64_t(sizeof(Instruction)) : 0;
  if (carver.tailBytes < 0) carver.tailBytes = 0;
  void* registers = carver.fromTail(registerBytes);
  void* parameters = carver.fromTail(parameterBytes);
  void* scratch = carver.fromTail(scratchBytes);
  void* names = carver.fromTail(nameBytes);
  void* cursors = carver.fromTail(cursorBytes);
  void* once = carver.fromTail(onceBytes);
  if (carver.needed) {
    // Everything left over shares this one allocation; when the tail held it all, no block is
    // made.
    p->runBlock = dbAllocZero(c, carver.needed);
    if (!p->runBlock) {
      dropNames();
      return KORVEX_NOMEM;
    }
    carver.block = static_cast<char*>(p->runBlock);
    // The size test keeps an empty piece null. Sizes must match those of the first pass, or the
    // pieces would overrun the block.
    if (!registers && registerBytes) registers = carver.fromBlock(registerBytes);
    if (!parameters && parameterBytes) parameters = carver.fromBlock(parameterBytes);
    if (!scratch && scratchBytes) scratch = carver.fromBlock(scratchBytes);
    if (!names && nameBytes) names = carver.fromBlock(nameBytes);
    if (!cursors && cursorBytes) cursors = carver.fromBlock(cursorBytes);
    if (!once) once = carver.fromBlock(onceBytes);
  }
  // The tail pieces are not zeroed by the allocator.
  if (cursors) std::memset(cursors, 0, size_t(cursorBytes));
  std::memset(once, 0, size_t(roundUp8(onceBytes)));

  p->registers = static_cast<Value*>(registers);
  p->registerCount = registerCount;
  // Carved memory holds no constructed Values, so each needs init before use, the extra last one
  // included.
  for (int i = 0; i <= registerCount; i++) p->registers[i].init(c, VAL_INVALID);
  p->parameters = static_cast<Value*>(parameters);
  p->parameterCount = parameterCount;
  for (int i = 0; i < parameterCount; i++) p->parameters[i].init(c);
  p->parameterNames = static_cast<char**>(names);
  for (int i = 0; i < parameterCount; i++) {
    p->parameterNames[i] = layout.parameterNames ? layout.parameterNames[i] : nullptr;
  }
  p->argScratch = static_cast<Value**>(scratch);
  p->argScratchCount = maxArgs;
  p->cursors = static_cast<VmCursor**>(cursors);
  p->cursorCount = cursorCount;
  p->onceFlags = static_cast<uint8_t*>(once);
  p->onceCount = onceCount;

  p->explainMode = layout.explainMode;
  p->state = ProgramReady;
  resetProgramRun(p);
  return KORVEX_OK;
}

}  // namespace korvex
