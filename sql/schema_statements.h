// The shared steps of the schema statements (CREATE and DROP of tables,
// views, indices; REINDEX), used across sql/create_*.cpp, sql/drop.cpp and
// sql/reindex.cpp. The grammar's entry points are declared in
// compiler/statement_generators.h.
//
// Every statement does two things: outside schema loading it emits the
// program that changes the file (master-table rows, trees, the schema
// cookie) and then re-reads the changed rows (emitSchemaReload); while a
// schema is loaded (Connection::initBusy) the same steps only build the
// in-memory objects with the loader's root page.
//
// The master table is written with direct instructions (cursor 0 on its
// root page 1): the rows are fixed-layout records, so no nested
// INSERT/UPDATE/DELETE statement is needed.
#pragma once

#include <cstdint>

namespace korvex {

struct CompileContext;
struct Connection;
struct Value;
struct ExprNode;
struct ExprNodeList;
struct FromList;
struct IndexDef;
struct SelectTree;
struct TableDef;
struct TokenSpan;
struct TriggerDef;

// --- master-table code (sql/master_table.cpp) ---------------------------------

// Opens cursor 0 for writing on database d's master table (5 columns).
void openMasterCursor(CompileContext* ctx, int database);
// Writes the master-table row rowid (a register) of database d on the open
// cursor 0: type, name and table name as texts, the root page from a
// register, and sql (none: NULL).
void codeMasterRowWrite(CompileContext* ctx, int database, int rowidRegister, const char* type,
                        const char* name, const char* tableName, int rootRegister,
                        const char* sql);
// Appends a new master-table row (cursor 0 must be open), as above.
void codeMasterRowInsert(CompileContext* ctx, int database, const char* type, const char* name,
                         const char* tableName, int rootRegister, const char* sql);
// Deletes the rows of the table on cursor (open for writing) whose column
// `column` equals text and, when otherColumn >= 0, whose column otherColumn
// equals (equal true) or differs from (equal false) otherText. Rows are
// collected first and deleted afterwards, so deleting never disturbs the
// scan.
void codeDeleteMatchingRows(CompileContext* ctx, int cursor, int column, const char* text,
                            int otherColumn, const char* otherText, bool equal);
// Points the master-table row of database d whose root page is the value of
// register movedRegister (when it is not 0) at page `page`: the object
// auto-vacuum moved into the place of a dropped tree.
void codeRepointMovedRoot(CompileContext* ctx, int database, int page, int movedRegister);

// --- CREATE TABLE and CREATE INDEX ------------------------------------------------

// The work of createIndex; returns the index when it was linked into a
// table's list (schema loading, or a constraint index of the table being
// created), else null. For isPrimaryKey an index of the table being created
// with the same columns is returned instead of a new one.
IndexDef* createIndexDef(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                         FromList* table, ExprNodeList* columns, int onError,
                         const TokenSpan* start, ExprNode* where, int sortOrder,
                         bool ifNotExists, bool isPrimaryKey);
// WITHOUT ROWID: the primary-key index becomes the table's storage.
void makePrimaryKeyStorage(CompileContext* ctx, TableDef* t);
// The CREATE TABLE text of a table made by CREATE TABLE ... AS (owned by
// the caller, connection allocator), or null when memory ran out.
char* createTableText(CompileContext* ctx, const TableDef* t);
// The columns of table t (CREATE TABLE ... AS, a view) from the result of
// the prepared SELECT: names from its leftmost arm, unique ignoring case,
// and the affinity of each result expression. False when memory ran out.
bool setColumnsFromSelect(CompileContext* ctx, TableDef* t, SelectTree* select);
// Emits the key of index for the current row of cursor (open on the
// index's table): the columns into a new temporary range, whose first
// register is returned (the caller releases index->columnCount of them),
// and their record into register record. A row a partial index leaves out
// jumps to skip.
int codeIndexKey(CompileContext* ctx, IndexDef* index, int cursor, int record, int skip);
// Emits the filling of an index from its table through the sorter. The
// root is in register rootRegister, or is the index's own (cleared first)
// when rootRegister < 0.
void rebuildIndexCode(CompileContext* ctx, IndexDef* index, int rootRegister);

// --- column defaults (sql/column_default.cpp) -----------------------------------

// The value of a literal default (a number with its sign, a string, a
// blob, NULL, or a CAST of one) into v, in UTF-8 and without affinity.
// False for any other expression, and when memory ran out (the connection
// is marked then).
bool literalDefaultValue(Connection* c, const ExprNode* e, Value* v);

// --- binding bodies to a database (sql/bind_database.cpp) -----------------------

// Ties the parts of a view, an index's table reference or a trigger body to
// database d; kind is "view", "index" or "trigger" and name the object's
// name token. False after an error (reported).
struct DatabaseBinding {
  CompileContext* compileContext;
  int database;
  const char* databaseName;
  const char* kind;
  const TokenSpan* name;
};
void initDatabaseBinding(DatabaseBinding* binding, CompileContext* ctx, int database,
                         const char* kind, const TokenSpan* name);
bool bindFromList(DatabaseBinding* binding, FromList* list);
bool bindSelect(DatabaseBinding* binding, SelectTree* select);
bool bindExpr(DatabaseBinding* binding, ExprNode* e);
bool bindExprList(DatabaseBinding* binding, ExprNodeList* list);

// --- DROP ---------------------------------------------------------------------------

// Emits the removal of table t (or view) of database d: its triggers, its
// sequence row, its master-table rows, its trees, the in-memory object.
void emitDropTable(CompileContext* ctx, TableDef* t, int database, bool isView);
// Emits Destroy of the tree rooted at page of database d and re-points the
// master-table row of a tree moved into its place.
void dropTreeCode(CompileContext* ctx, int page, int database);
// Emits deleting the statistics rows whose column ("tbl" or "idx") is name.
void deleteStatisticsRows(CompileContext* ctx, int database, const char* column,
                          const char* name);
// Emits the removal of a trigger (its master-table row and the in-memory
// object); used by DROP TABLE and DROP TRIGGER.
void dropTriggerDef(CompileContext* ctx, TriggerDef* trigger);
// IF EXISTS on a missing object: the schema of the named database (every
// open one when none is named) is still checked by the statement.
void verifyNamedSchema(CompileContext* ctx, const char* database);

}  // namespace korvex
