// What the foreign-key sources (fk_common.cpp, fk_check.cpp,
// fk_actions.cpp) share: the keys that refer to a table, whether a change
// touches a key's columns, locating a parent key, and the register of a
// key column in a row image.
#pragma once

#include <cstdint>

#include "sql/schema.h"

namespace korvex {

struct CompileContext;
struct Connection;

// ForeignKeyDef::onDelete and onUpdate (0: no action).
constexpr uint8_t FK_RESTRICT = 6;
constexpr uint8_t FK_SET_NULL = 7;
constexpr uint8_t FK_SET_DEFAULT = 8;
constexpr uint8_t FK_CASCADE = 9;

// The first of the foreign keys of t's database whose parent is named
// like t (the rest follow through nextOfParent), or none.
ForeignKeyDef* fkParentsOf(TableDef* t);

// With the column map of an UPDATE (column -> SET item or -1) and whether
// the row id changes: does the change touch a child column of fk (t its
// child), or a parent key column of fk (t its parent)?
bool fkChildIsModified(const TableDef* t, const ForeignKeyDef* fk, const int* columnMap,
                       bool keyChanged);
bool fkParentIsModified(const TableDef* t, const ForeignKeyDef* fk, const int* columnMap,
                        bool keyChanged);

// fkLocateIndex, except that while the context disables triggers (the
// DELETE of DROP TABLE) a mismatch is not reported.
bool fkLocateParentKey(CompileContext* ctx, TableDef* parent, ForeignKeyDef* fk,
                       IndexDef** index, int** columnMap);

// The child column of key column i: from the map of a composite key (in
// the parent index's column order), else the key's own single column.
inline int fkChildColumn(const ForeignKeyDef* fk, const int* map, int i) {
  return map ? map[i] : fk->columns[0].childColumn;
}

// The register of column `column` (-1 or the integer primary key: the row
// id) in the row image whose row id register is image.
inline int imageRegister(const TableDef* t, int image, int column) {
  return column < 0 || column == t->integerKey ? image : image + 1 + column;
}

// Frees the action triggers of the keys that refer to parent (the table
// leaves its schema: a new table of that name may have other key columns).
void fkForgetActions(Connection* c, TableDef* parent);

// Bit c for column c; all ones for the columns above 31.
inline uint32_t columnBit(int column) {
  return column > 31 ? 0xffffffffu : uint32_t(1) << column;
}

}  // namespace korvex
