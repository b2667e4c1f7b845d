// Opcodes of the register machine: their numbers, names and properties.
//
// The numbering is fixed. The comparison, arithmetic, bitwise, logic and
// concatenation opcodes carry the same numbers as the tokenizer's codes for
// the same operators, so the expression generator emits a token code as the
// opcode; several instruction bodies also rely on ranges and parities
// (Ne..Ge are consecutive, SeekLT..SeekGT too). Opcode 0 is never emitted.
#pragma once

#include <cstdint>

namespace korvex {

namespace op {

constexpr uint8_t Function = 1;
constexpr uint8_t Savepoint = 2;
constexpr uint8_t AutoCommit = 3;
constexpr uint8_t Transaction = 4;
constexpr uint8_t SorterNext = 5;
constexpr uint8_t PrevIfOpen = 6;
constexpr uint8_t NextIfOpen = 7;
constexpr uint8_t Prev = 8;
constexpr uint8_t Next = 9;
constexpr uint8_t AggStep = 10;
constexpr uint8_t Checkpoint = 11;
constexpr uint8_t JournalMode = 12;
constexpr uint8_t Vacuum = 13;
constexpr uint8_t VFilter = 14;
constexpr uint8_t VUpdate = 15;
constexpr uint8_t Goto = 16;
constexpr uint8_t Gosub = 17;
constexpr uint8_t Return = 18;
constexpr uint8_t Not = 19;
constexpr uint8_t InitCoroutine = 20;
constexpr uint8_t EndCoroutine = 21;
constexpr uint8_t Yield = 22;
constexpr uint8_t HaltIfNull = 23;
constexpr uint8_t Halt = 24;
constexpr uint8_t Integer = 25;
constexpr uint8_t Int64 = 26;
constexpr uint8_t String = 27;
constexpr uint8_t Null = 28;
constexpr uint8_t SoftNull = 29;
constexpr uint8_t Blob = 30;
constexpr uint8_t Variable = 31;
constexpr uint8_t Move = 32;
constexpr uint8_t Copy = 33;
constexpr uint8_t SCopy = 34;
constexpr uint8_t ResultRow = 35;
constexpr uint8_t CollSeq = 36;
constexpr uint8_t AddImm = 37;
constexpr uint8_t MustBeInt = 38;
constexpr uint8_t RealAffinity = 39;
constexpr uint8_t Cast = 40;
constexpr uint8_t Permutation = 41;
constexpr uint8_t Compare = 42;
constexpr uint8_t Jump = 43;
constexpr uint8_t Once = 44;
constexpr uint8_t If = 45;
constexpr uint8_t IfNot = 46;
constexpr uint8_t Column = 47;
constexpr uint8_t Affinity = 48;
constexpr uint8_t MakeRecord = 49;
constexpr uint8_t Count = 50;
constexpr uint8_t ReadCookie = 51;
constexpr uint8_t SetCookie = 52;
constexpr uint8_t ReopenIdx = 53;
constexpr uint8_t OpenRead = 54;
constexpr uint8_t OpenWrite = 55;
constexpr uint8_t OpenAutoindex = 56;
constexpr uint8_t OpenEphemeral = 57;
constexpr uint8_t SorterOpen = 58;
constexpr uint8_t SequenceTest = 59;
constexpr uint8_t OpenPseudo = 60;
constexpr uint8_t Close = 61;
constexpr uint8_t SeekLT = 62;
constexpr uint8_t SeekLE = 63;
constexpr uint8_t SeekGE = 64;
constexpr uint8_t SeekGT = 65;
constexpr uint8_t Seek = 66;
constexpr uint8_t NoConflict = 67;
constexpr uint8_t NotFound = 68;
constexpr uint8_t Found = 69;
constexpr uint8_t NotExists = 70;
constexpr uint8_t Or = 71;
constexpr uint8_t And = 72;
constexpr uint8_t Sequence = 73;
constexpr uint8_t NewRowid = 74;
constexpr uint8_t Insert = 75;
constexpr uint8_t IsNull = 76;
constexpr uint8_t NotNull = 77;
constexpr uint8_t Ne = 78;
constexpr uint8_t Eq = 79;
constexpr uint8_t Gt = 80;
constexpr uint8_t Le = 81;
constexpr uint8_t Lt = 82;
constexpr uint8_t Ge = 83;
constexpr uint8_t InsertInt = 84;
constexpr uint8_t BitAnd = 85;
constexpr uint8_t BitOr = 86;
constexpr uint8_t ShiftLeft = 87;
constexpr uint8_t ShiftRight = 88;
constexpr uint8_t Add = 89;
constexpr uint8_t Subtract = 90;
constexpr uint8_t Multiply = 91;
constexpr uint8_t Divide = 92;
constexpr uint8_t Remainder = 93;
constexpr uint8_t Concat = 94;
constexpr uint8_t Delete = 95;
constexpr uint8_t BitNot = 96;
constexpr uint8_t String8 = 97;
constexpr uint8_t ResetCount = 98;
constexpr uint8_t SorterCompare = 99;
constexpr uint8_t SorterData = 100;
constexpr uint8_t RowKey = 101;
constexpr uint8_t RowData = 102;
constexpr uint8_t Rowid = 103;
constexpr uint8_t NullRow = 104;
constexpr uint8_t Last = 105;
constexpr uint8_t SorterSort = 106;
constexpr uint8_t Sort = 107;
constexpr uint8_t Rewind = 108;
constexpr uint8_t SorterInsert = 109;
constexpr uint8_t IdxInsert = 110;
constexpr uint8_t IdxDelete = 111;
constexpr uint8_t IdxRowid = 112;
constexpr uint8_t IdxLE = 113;
constexpr uint8_t IdxGT = 114;
constexpr uint8_t IdxLT = 115;
constexpr uint8_t IdxGE = 116;
constexpr uint8_t Destroy = 117;
constexpr uint8_t Clear = 118;
constexpr uint8_t ResetSorter = 119;
constexpr uint8_t CreateIndex = 120;
constexpr uint8_t CreateTable = 121;
constexpr uint8_t ParseSchema = 122;
constexpr uint8_t LoadAnalysis = 123;
constexpr uint8_t DropTable = 124;
constexpr uint8_t DropIndex = 125;
constexpr uint8_t DropTrigger = 126;
constexpr uint8_t IntegrityCk = 127;
constexpr uint8_t RowSetAdd = 128;
constexpr uint8_t RowSetRead = 129;
constexpr uint8_t RowSetTest = 130;
constexpr uint8_t Program = 131;
constexpr uint8_t Param = 132;
constexpr uint8_t Real = 133;
constexpr uint8_t FkCounter = 134;
constexpr uint8_t FkIfZero = 135;
constexpr uint8_t MemMax = 136;
constexpr uint8_t IfPos = 137;
constexpr uint8_t IfNeg = 138;
constexpr uint8_t IfNotZero = 139;
constexpr uint8_t DecrJumpZero = 140;
constexpr uint8_t JumpZeroIncr = 141;
constexpr uint8_t AggFinal = 142;
constexpr uint8_t IncrVacuum = 143;
constexpr uint8_t Expire = 144;
constexpr uint8_t TableLock = 145;
constexpr uint8_t VBegin = 146;
constexpr uint8_t VCreate = 147;
constexpr uint8_t VDestroy = 148;
constexpr uint8_t VOpen = 149;
constexpr uint8_t VColumn = 150;
constexpr uint8_t VNext = 151;
constexpr uint8_t VRename = 152;
constexpr uint8_t Pagecount = 153;
constexpr uint8_t MaxPgcnt = 154;
constexpr uint8_t Init = 155;
constexpr uint8_t Noop = 156;
constexpr uint8_t Explain = 157;

constexpr int kCount = 158;  // opcodes 0..157

}  // namespace op

// Property bits of each opcode (copied into Instruction::properties when a
// program is finished). Only the first two change behaviour.
constexpr uint8_t OPF_JUMP = 0x01;          // P2 is a jump target (labels resolved)
constexpr uint8_t OPF_OUT2_PREPARED = 0x02; // r[P2] is prepared as an integer output
constexpr uint8_t OPF_IN1 = 0x04;
constexpr uint8_t OPF_IN2 = 0x08;
constexpr uint8_t OPF_IN3 = 0x10;
constexpr uint8_t OPF_OUT2 = 0x20;
constexpr uint8_t OPF_OUT3 = 0x40;

extern const uint8_t kOpcodeProperties[op::kCount];

// The name EXPLAIN prints for an opcode ("?" for 0 and anything unknown).
const char* opcodeName(int opcode);

// P5 bits of the comparison instructions Eq, Ne, Lt, Le, Gt, Ge.
constexpr uint8_t CMP_AFFINITY_MASK = 0x47;  // affinity 'A'..'E' applied first, or 0
constexpr uint8_t CMP_JUMP_IF_NULL = 0x10;   // jump when either operand is NULL
constexpr uint8_t CMP_STORE_P2 = 0x20;       // store 1/0 (or NULL) in r[P2] instead of jumping
constexpr uint8_t CMP_NULL_EQ = 0x80;        // NULLs compare equal (Eq and Ne only)

}  // namespace korvex
