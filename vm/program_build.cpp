// Program assembly: creating and freeing programs, emitting instructions,
// labels, operand setters, sub-programs and result column names.
#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "vm/key.h"
#include "vm/program.h"
#include "vm/program_internal.h"
#include "vm/upper_layers.h"

namespace korvex {

namespace {

// 1024 bytes of instructions to start with.
constexpr int kInitialOps = 1024 / int(sizeof(Instruction));

// Doubles the array, starting at 42 instructions (1024 / 24). On failure ops and opCapacity keep
// their old values, so what was emitted can still be released. Growth may move the array, so an
// Instruction pointer must not be held across an emit.
bool growOps(Program* p) {
  Connection* c = p->connection;
  int64_t want = p->opCapacity ? int64_t(p->opCapacity) * 2 : kInitialOps;
  void* grown = dbReallocOrKeep(c, p->ops, want * int64_t(sizeof(Instruction)));
  if (!grown) return false;
  p->ops = static_cast<Instruction*>(grown);
  // Capacity comes from the size the allocator really gave, so rounding slack is used before the
  // next growth.
  p->opCapacity = int(dbAllocSize(c, grown) / int64_t(sizeof(Instruction)));
  return true;
}

}  // namespace

// Kinds that fall to the default own nothing here. P4Program is among them because freeProgram
// releases sub-programs through the subPrograms list; freeing them here too would free them twice.
// For P4Int32 the pointer is only the integer's bits and must not be followed.
void freeP4(Connection* c, int kind, void* p4) {
  if (!p4) return;
  switch (kind) {
    case P4Dynamic:
    case P4Formatted:
    case P4Real:
    case P4Int64:
    case P4IntArray:
      dbFree(c, p4);
      break;
    case P4Function: {
      auto* def = static_cast<FunctionDef*>(p4);
      if (def->flags & FUNC_EPHEMERAL) dbFree(c, def);
      break;
    }
    case P4Key:
      releaseKeyDescription(static_cast<KeyDescription*>(p4));
      break;
    case P4Value: {
      auto* v = static_cast<Value*>(p4);
      v->releaseFull();
      dbFree(c, v);
      break;
    }
    case P4Vtab:
      vtabLinkUnlock(static_cast<VtabLink*>(p4));
      break;
    default:
      break;
  }
}

void freeInstructions(Connection* c, Instruction* ops, int count) {
  if (!ops) return;
  for (int i = 0; i < count; i++) freeP4(c, ops[i].p4Kind, ops[i].p4.p);
  dbFree(c, ops);
}

Program* newProgram(Connection* c) {
  auto* p = static_cast<Program*>(dbAllocZero(c, sizeof(Program)));
  if (!p) return nullptr;
  p->connection = c;
  p->state = ProgramInit;
  p->pc = -1;
  // With -1 even address 0 lies after the fixed point, so removeTrailingOp can drop a lone first
  // instruction; a zeroed field would forbid it.
  p->fixedPoint = -1;
  p->errorAction = ActionAbort;
  p->minWriteFileFormat = 255;
  p->cacheCounter = 1;
  return p;
}

void freeProgram(Program* p) {
  if (!p) return;
  Connection* c = p->connection;
  // Cursors go before the registers, since their storage lives in register buffers.
  for (int i = 0; i < p->cursorCount; i++) {
    if (p->cursors[i]) freeCursor(p, p->cursors[i]);
  }
  if (p->registers) releaseValueArray(p->registers + 1, p->registerCount);
  if (p->parameters) releaseValueArray(p->parameters, p->parameterCount);
  if (p->columnNames) {
    releaseValueArray(p->columnNames, 2 * p->resultColumnCount);
    dbFree(c, p->columnNames);
  }
  // Runs after the registers are released, because releasing a register that holds a frame puts
  // the frame on this list. Each frame is unlinked before it is freed, and the head is read again,
  // so frames added meanwhile are picked up too.
  while (p->framesToDelete) {
    Frame* f = p->framesToDelete;
    p->framesToDelete = f->nextToDelete;
    freeFrame(f);
  }
  deleteAuxData(p, -1, 0);
  if (p->parameterNames) {
    for (int i = 0; i < p->parameterCount; i++) dbFree(c, p->parameterNames[i]);
  }
  while (p->subPrograms) {
    SubProgram* sub = p->subPrograms;
    p->subPrograms = sub->next;
    freeInstructions(c, sub->ops, sub->opCount);
    dbFree(c, sub);
  }
  dbFree(c, p->errorMessage);
  dbFree(c, p->labels);
  dbFree(c, p->runBlock);
  // The instruction array goes late because registers, parameters and the cursor table may be
  // carved from its tail; the steps above still read them.
  freeInstructions(c, p->ops, p->opCount);
  p->state = ProgramDead;
  dbFree(c, p);
}

int emitOp(Program* p, uint8_t opcode, int p1, int p2, int p3) {
  if (p->opCount >= p->opCapacity && !growOps(p)) return 1;
  int address = p->opCount++;
  Instruction* in = &p->ops[address];
  in->opcode = opcode;
  in->p4Kind = P4None;
  in->properties = 0;
  in->p5 = 0;
  in->p1 = p1;
  in->p2 = p2;
  in->p3 = p3;
  in->p4.p = nullptr;
  return address;
}

int emitOp4(Program* p, uint8_t opcode, int p1, int p2, int p3, const void* p4, int kind) {
  int address = emitOp(p, opcode, p1, p2, p3);
  setP4(p, address, p4, kind);
  return address;
}

int emitOp4Int(Program* p, uint8_t opcode, int p1, int p2, int p3, int32_t p4) {
  int address = emitOp(p, opcode, p1, p2, p3);
  setP4Int32(p, address, p4);
  return address;
}

int emitOpList(Program* p, int count, const CompactOp* list) {
  // Room for the whole list is made first, so either all instructions are added or none, and
  // emitOp cannot fail halfway through.
  while (p->opCount + count > p->opCapacity) {
    if (!growOps(p)) return 1;
  }
  int first = p->opCount;
  for (int i = 0; i < count; i++) {
    // With first = 10, a p2 of -1 becomes 10 and -3 becomes 12, the third instruction of the list.
    // Zero and positive values are taken as they are.
    int p2 = list[i].p2;
    int address = emitOp(p, list[i].opcode, list[i].p1, p2 < 0 ? first + (-1 - p2) : p2,
                         list[i].p3);
    (void)address;
  }
  return first;
}

int newLabel(Program* p) {
  int i = p->labelCount;
  // True for 0 and the powers of two, the only counts at which the table grows: at 0, 1, 2, 4, 8
  // it gets 1, 3, 5, 9, 17 entries, enough to last until the next power.
  if ((i & (i - 1)) == 0) {
    int64_t want = int64_t(2) * i + 1;
    auto* grown = static_cast<int*>(
        dbReallocOrKeep(p->connection, p->labels, want * int64_t(sizeof(int))));
    if (!grown) return -1 - i;  // the connection is marked; finishing fails
    // -1 marks a label not yet placed.
    for (int64_t k = i; k < want; k++) grown[k] = -1;
    p->labels = grown;
  }
  p->labelCount = i + 1;
  return -1 - i;
}

void placeLabel(Program* p, int label) {
  int i = -1 - label;
  // Also drops a label that newLabel returned without storing it when memory ran out.
  if (i < 0 || i >= p->labelCount || !p->labels) return;
  // If opCount is 7, the label means address 7 and instruction 6 becomes fixed: dropping it would
  // give the next instruction address 6 and leave the label one too far.
  p->fixedPoint = p->opCount - 1;
  p->labels[i] = p->opCount;
}

Instruction* instructionAt(Program* p, int address) {
  // Any negative address selects the last instruction, not just -1; in an empty program it stays
  // negative and gives null.
  if (address < 0) address = p->opCount - 1;
  if (address < 0 || address >= p->opCount) return nullptr;
  return &p->ops[address];
}

void setP1(Program* p, int address, int value) {
  if (Instruction* in = instructionAt(p, address)) in->p1 = value;
}

void setP2(Program* p, int address, int value) {
  if (Instruction* in = instructionAt(p, address)) in->p2 = value;
}

void setP3(Program* p, int address, int value) {
  if (Instruction* in = instructionAt(p, address)) in->p3 = value;
}

void setP5(Program* p, int address, uint8_t value) {
  if (Instruction* in = instructionAt(p, address)) in->p5 = value;
}

void jumpHere(Program* p, int address) {
  setP2(p, address, p->opCount);
  p->fixedPoint = p->opCount - 1;
}

// Ownership of p4 passes over even when nothing is stored, so callers never release it themselves
// for owned kinds. Strings with kind >= 0 stay the caller's, as they are copied.
void setP4(Program* p, int address, const void* p4, int kind) {
  Connection* c = p->connection;
  void* pointer = const_cast<void*>(p4);
  Instruction* in = c->mallocFailed ? nullptr : instructionAt(p, address);
  if (!in) {
    // A Vtab link has not gained its lock yet, so unlocking it here would drop someone else's.
    if (kind != P4Vtab && kind != P4Int32) freeP4(c, kind, pointer);
    return;
  }
  // The old operand is released before the new one is read, so p4 must not point into it.
  freeP4(c, in->p4Kind, in->p4.p);
  in->p4.p = nullptr;
  // Tested before the null check because the integer 0 arrives as a null pointer and must remain
  // an Int32.
  if (kind == P4Int32) {
    in->p4.i = int32_t(reinterpret_cast<intptr_t>(p4));
    in->p4Kind = P4Int32;
  } else if (!p4) {
    in->p4Kind = P4None;
  } else if (kind == P4Vtab) {
    in->p4.p = pointer;
    in->p4Kind = P4Vtab;
    vtabLinkLock(static_cast<VtabLink*>(pointer));
  } else if (kind < 0) {
    in->p4.p = pointer;
    in->p4Kind = int8_t(kind);
  } else {
    const char* text = static_cast<const char*>(p4);
    int64_t length = kind ? kind : int64_t(std::strlen(text));
    in->p4.z = dbStrNDup(c, text, length);
    in->p4Kind = in->p4.z ? P4Dynamic : P4None;
  }
}

void setP4Int32(Program* p, int address, int32_t value) {
  setP4(p, address, reinterpret_cast<const void*>(intptr_t(value)), P4Int32);
}

void makeNoop(Program* p, int address) {
  Instruction* in = instructionAt(p, address);
  if (!in) return;
  freeP4(p->connection, in->p4Kind, in->p4.p);
  // Zeroing also resets P4 to none, so the operand just released is not released again with the
  // array.
  std::memset(in, 0, sizeof(*in));
  in->opcode = op::Noop;
  // An instruction in the middle keeps its slot, so the addresses of later ones and the jumps to
  // them stay valid.
  if (in == &p->ops[p->opCount - 1]) p->opCount--;
}

bool removeTrailingOp(Program* p, uint8_t opcode) {
  int last = p->opCount - 1;
  // The fixed point is checked here because makeNoop drops the last instruction without looking at
  // it.
  if (last <= p->fixedPoint || last < 0 || p->ops[last].opcode != opcode) return false;
  makeNoop(p, last);
  return true;
}

SubProgram* newSubProgram(Connection* c) {
  if (c->mallocFailed) return nullptr;
  return static_cast<SubProgram*>(dbAllocZero(c, sizeof(SubProgram)));
}

// Sub-programs linked to body itself are freed with it, so nested ones belong on the top program's
// list.
bool fillSubProgram(SubProgram* into, Program* body, int registerCount, int cursorCount,
                    void* token) {
  Connection* c = body->connection;
  bool filled = false;
  if (!c->mallocFailed) {
    int maxArgs = 0;
    int onceCount = 0;
    resolveInstructions(body->ops, body->opCount, body->labels, &maxArgs, &onceCount, nullptr,
                        nullptr);
    // Only meaningful once labels are resolved: until then a forward jump still holds a negative
    // label.
    if (jumpsStayInside(body->ops, body->opCount)) {
      freeInstructions(c, into->ops, into->opCount);
      into->ops = body->ops;
      into->opCount = body->opCount;
      into->registerCount = registerCount;
      into->cursorCount = cursorCount;
      into->onceCount = onceCount;
      into->token = token;
      // Detaches the array so that freeProgram below leaves it to the SubProgram.
      body->ops = nullptr;
      body->opCount = 0;
      filled = true;
    }
  }
  freeProgram(body);
  return filled;
}

SubProgram* takeSubProgram(Program* sub, int registerCount, int cursorCount, void* token) {
  Connection* c = sub->connection;
  SubProgram* result = newSubProgram(c);
  if (!result) {
    freeProgram(sub);
    return nullptr;
  }
  if (!fillSubProgram(result, sub, registerCount, cursorCount, token)) {
    // An unfilled result owns no instructions, so freeing the record is enough.
    dbFree(c, result);
    return nullptr;
  }
  return result;
}

void linkSubProgram(Program* top, SubProgram* sub) {
  // Linking a sub-program again would overwrite its next pointer and could close the list into a
  // loop.
  for (SubProgram* s = top->subPrograms; s; s = s->next) {
    if (s == sub) return;
  }
  sub->next = top->subPrograms;
  top->subPrograms = sub;
}

int setResultColumns(Program* p, int count) {
  Connection* c = p->connection;
  if (p->columnNames) {
    releaseValueArray(p->columnNames, 2 * p->resultColumnCount);
    dbFree(c, p->columnNames);
    p->columnNames = nullptr;
  }
  // Zeroed before allocating, so after a failure the count agrees with the null array and
  // setColumnName ignores every column.
  p->resultColumnCount = 0;
  if (count <= 0) return 0;
  auto* names = static_cast<Value*>(dbAlloc(c, int64_t(sizeof(Value)) * 2 * count));
  if (!names) return KORVEX_NOMEM;
  for (int i = 0; i < 2 * count; i++) names[i].init(c);
  p->columnNames = names;
  p->resultColumnCount = count;
  return 0;
}

int setColumnName(Program* p, int column, int which, const char* name,
                  ValueDestructor ownership) {
  if (column < 0 || column >= p->resultColumnCount || which < 0 || which > 1) {
    // A dynamic name is taken over even when the column does not exist.
    if (ownership == VALUE_DYNAMIC) dbFree(p->connection, const_cast<char*>(name));
    return 0;
  }
  // Names come first, then types: with 3 columns, the type of column 2 is at 1 * 3 + 2 = 5.
  Value* v = &p->columnNames[which * p->resultColumnCount + column];
  int rc = v->setText(name, -1, ENC_UTF8, ownership);
  return rc == KORVEX_NOMEM ? KORVEX_NOMEM : 0;
}

}  // namespace korvex
