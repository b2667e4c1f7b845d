// Helpers shared by the machine's own source files (not for other layers).
#pragma once

#include <cstdint>

#include "vm/program.h"

namespace korvex {

// Releases a P4 operand of the given kind (kinds >= 0 and unowned kinds do
// nothing).
void freeP4(Connection* c, int kind, void* p4);
// Frees an instruction array and every P4 it owns.
void freeInstructions(Connection* c, Instruction* ops, int count);

// The per-instruction pass of finishing: copies the property byte, resolves
// label P2s from labels (when given), sets the Advance P4 of the stepping
// opcodes, and grows *maxArgs and *onceCount to what the instructions need.
// With flags, also derives read-only and reads-a-database.
void resolveInstructions(Instruction* ops, int count, const int* labels, int* maxArgs,
                         int* onceCount, bool* readOnly, bool* readsDatabase);

// Whether every jump target (P2 of a jumping instruction) is an address
// of the array.
bool jumpsStayInside(const Instruction* ops, int count);

// Enters / leaves the mutexes of the shared B-trees in p->lockMask, in
// database order (the temporary database never).
void enterProgramLocks(Program* p);
void leaveProgramLocks(Program* p);

// Frames. enterFrame runs the Program instruction at pc (algorithm of
// sub-program entry) and returns 0, KORVEX_NOMEM, or KORVEX_ERROR with the
// message set; *skipped says a recursion guard made it do nothing.
int enterFrame(Program* p, int pc, int64_t lastRowid, bool* skipped);
// Restores the caller's state saved in frame and returns the caller's pc.
int restoreFrame(Frame* frame);
// Frees a frame: its cursors, its registers and the block.
void freeFrame(Frame* frame);
// Unwinds active frames to the outermost caller, closes every cursor,
// releases the registers, frees queued frames and destroys auxiliary data.
void closeAllCursors(Program* p);

}  // namespace korvex
