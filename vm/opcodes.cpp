// The opcode name and property tables.
#include "vm/opcodes.h"

namespace korvex {

// The operator opcodes share their numbers with the operator tokens, so the
// compiler codes an operator node with its kind as the opcode; it checks
// that (compiler/expr_code.cpp), the machine needs only the numbers.

// The comparison bodies index a table by opcode - Ne and assume this order.
static_assert(op::Eq == op::Ne + 1 && op::Gt == op::Ne + 2 && op::Le == op::Ne + 3 &&
              op::Lt == op::Ne + 4 && op::Ge == op::Ne + 5);

// Indexed by opcode number, twelve entries to a row, with the row's first number in the trailing
// comment: Ne is 78, the seventh entry of the row marked 72. Renumbering or inserting an opcode
// means moving its entry here and its name in kOpcodeNames together. Too many entries fail to
// compile, but a missing one shifts those after it and leaves a zero at the end without a
// diagnostic.
const uint8_t kOpcodeProperties[op::kCount] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00,  // 0
    0x02, 0x00, 0x01, 0x00, 0x01, 0x01, 0x04, 0x24, 0x01, 0x04, 0x05, 0x10,  // 12
    0x00, 0x02, 0x02, 0x02, 0x02, 0x00, 0x02, 0x02, 0x00, 0x00, 0x20, 0x00,  // 24
    0x00, 0x04, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x01, 0x05, 0x05, 0x00,  // 36
    0x00, 0x00, 0x02, 0x02, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 48
    0x00, 0x00, 0x11, 0x11, 0x11, 0x11, 0x08, 0x11, 0x11, 0x11, 0x11, 0x4c,  // 60
    0x4c, 0x02, 0x02, 0x00, 0x05, 0x05, 0x15, 0x15, 0x15, 0x15, 0x15, 0x15,  // 72
    0x00, 0x4c, 0x4c, 0x4c, 0x4c, 0x4c, 0x4c, 0x4c, 0x4c, 0x4c, 0x4c, 0x00,  // 84
    0x24, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x01, 0x01,  // 96
    0x01, 0x08, 0x08, 0x00, 0x02, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,  // 108
    0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c, 0x45, 0x15, 0x01,  // 120
    0x02, 0x02, 0x00, 0x01, 0x08, 0x05, 0x05, 0x05, 0x05, 0x05, 0x00, 0x01,  // 132
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x02, 0x01,  // 144
    0x00, 0x00,  // 156
};

namespace {

// Runs parallel to kOpcodeProperties, so entry 78 here must be "Ne" as well. The static_assert
// above ties down only the order of the six comparisons, not the position of any name. If a name
// were left out, the last slot would be a null pointer, which opcodeName would hand to its caller.
const char* const kOpcodeNames[op::kCount] = {
    "?", "Function", "Savepoint", "AutoCommit", "Transaction", "SorterNext", "PrevIfOpen",
    "NextIfOpen", "Prev", "Next", "AggStep", "Checkpoint", "JournalMode", "Vacuum", "VFilter",
    "VUpdate", "Goto", "Gosub", "Return", "Not", "InitCoroutine", "EndCoroutine", "Yield",
    "HaltIfNull", "Halt", "Integer", "Int64", "String", "Null", "SoftNull", "Blob", "Variable",
    "Move", "Copy", "SCopy", "ResultRow", "CollSeq", "AddImm", "MustBeInt", "RealAffinity",
    "Cast", "Permutation", "Compare", "Jump", "Once", "If", "IfNot", "Column", "Affinity",
    "MakeRecord", "Count", "ReadCookie", "SetCookie", "ReopenIdx", "OpenRead", "OpenWrite",
    "OpenAutoindex", "OpenEphemeral", "SorterOpen", "SequenceTest", "OpenPseudo", "Close",
    "SeekLT", "SeekLE", "SeekGE", "SeekGT", "Seek", "NoConflict", "NotFound", "Found",
    "NotExists", "Or", "And", "Sequence", "NewRowid", "Insert", "IsNull", "NotNull", "Ne", "Eq",
    "Gt", "Le", "Lt", "Ge", "InsertInt", "BitAnd", "BitOr", "ShiftLeft", "ShiftRight", "Add",
    "Subtract", "Multiply", "Divide", "Remainder", "Concat", "Delete", "BitNot", "String8",
    "ResetCount", "SorterCompare", "SorterData", "RowKey", "RowData", "Rowid", "NullRow",
    "Last", "SorterSort", "Sort", "Rewind", "SorterInsert", "IdxInsert", "IdxDelete",
    "IdxRowid", "IdxLE", "IdxGT", "IdxLT", "IdxGE", "Destroy", "Clear", "ResetSorter",
    "CreateIndex", "CreateTable", "ParseSchema", "LoadAnalysis", "DropTable", "DropIndex",
    "DropTrigger", "IntegrityCk", "RowSetAdd", "RowSetRead", "RowSetTest", "Program", "Param",
    "Real", "FkCounter", "FkIfZero", "MemMax", "IfPos", "IfNeg", "IfNotZero", "DecrJumpZero",
    "JumpZeroIncr", "AggFinal", "IncrVacuum", "Expire", "TableLock", "VBegin", "VCreate",
    "VDestroy", "VOpen", "VColumn", "VNext", "VRename", "Pagecount", "MaxPgcnt", "Init", "Noop",
    "Explain",
};

}  // namespace

// Returns a pointer into the constant table, so the caller must neither free nor change it.
const char* opcodeName(int opcode) {
  // Numbers outside the table, negative ones included, share entry 0, so a damaged or unknown
  // opcode prints as "?" instead of reading past the array. The last valid number is op::kCount -
  // 1.
  if (opcode <= 0 || opcode >= op::kCount) return kOpcodeNames[0];
  return kOpcodeNames[opcode];
}

}  // namespace korvex
