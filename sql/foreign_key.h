// Foreign keys over the catalogue records: finding the parent key a
// foreign key refers to. The enforcement code (checks on changed rows,
// actions) and PRAGMA foreign_key_check build on it.
#pragma once

namespace korvex {

struct CompileContext;
struct ForeignKeyDef;
struct IndexDef;
struct TableDef;

// Locates the parent key of fk in table parent. A single column naming no
// parent column, or naming the parent's integer primary key, is the row id:
// *index becomes null. Otherwise *index is the unique, complete index with
// exactly the key's columns: the primary key when no parent columns are
// named, else one whose columns are exactly the named ones (in any order)
// with each column's default collation. For keys of several columns
// *columnMap (when asked for) receives an array, owned by the caller and
// freed with dbFree, giving for each index column the child column that
// refers to it; for one column it stays null. Without such an index:
// "foreign key mismatch - "%w" referencing "%w"" (child, parent) and false.
bool fkLocateIndex(CompileContext* ctx, TableDef* parent, ForeignKeyDef* fk, IndexDef** index,
                   int** columnMap);

}  // namespace korvex
