// Where the rows of a SELECT go: the destination record every SELECT
// coder receives, and its kinds.
#pragma once

#include <cstdint>

namespace korvex {

struct ExprNodeList;

constexpr uint8_t DEST_UNION = 1;        // key of the ephemeral index destParam
constexpr uint8_t DEST_EXCEPT = 2;       // key removed from the ephemeral index destParam
constexpr uint8_t DEST_EXISTS = 3;       // register destParam set to 1
constexpr uint8_t DEST_DISCARD = 4;      // nothing (SELECT steps of triggers)
constexpr uint8_t DEST_FIFO = 5;         // record appended to table destParam
constexpr uint8_t DEST_DIST_FIFO = 6;    // as FIFO, once per distinct record
constexpr uint8_t DEST_QUEUE = 7;        // priority queue keyed by queueOrderBy
constexpr uint8_t DEST_DIST_QUEUE = 8;   // as QUEUE, once per distinct record
constexpr uint8_t DEST_OUTPUT = 9;       // returned to the caller
constexpr uint8_t DEST_MEM = 10;         // stored in register destParam
constexpr uint8_t DEST_SET = 11;         // key of the ephemeral index destParam
constexpr uint8_t DEST_EPHEM_TABLE = 12; // ephemeral table destParam, opened first
constexpr uint8_t DEST_COROUTINE = 13;   // handed to the co-routine destParam
constexpr uint8_t DEST_TABLE = 14;       // record appended to table destParam

struct SelectDest {
  uint8_t destKind;
  char destAffinity;       // for DEST_SET
  int32_t destParam;       // cursor or register the kind writes to
  int32_t firstResultReg;  // 0 until allocated (a caller may preset it)
  int32_t resultRegCount;
  ExprNodeList* queueOrderBy;  // DEST_QUEUE, DEST_DIST_QUEUE (not owned)
};

inline void initSelectDest(SelectDest* dest, uint8_t kind, int32_t param) {
  *dest = SelectDest{kind, 0, param, 0, 0, nullptr};
}

}  // namespace korvex
