// What the query compiler reads from the schema catalogue: the table and
// column facts name resolution, expression code and SELECT naming need,
// the table lookup of FROM expansion, collation lookup with its error, and
// the schema checks of the initialisation section.
//
// The compiler reads TableDef only through these operations, so the
// catalogue's records stay its own. Until the catalogue exists (see
// compiler/schema_placeholders.cpp) no TableDef can reach the compiler:
// every table lookup fails with "no such table: %s", which is the truth
// for a catalogue that holds nothing.
#pragma once

#include <cstdint>

namespace korvex {

struct CollationDef;
struct CompileContext;
struct IndexDef;
struct KeyDescription;
struct Connection;
struct ExprNode;
struct FromItem;
struct FunctionDef;
struct SelectTree;
struct SchemaCatalog;
struct TableDef;
struct TriggerDef;
struct Value;

// Table facts.
const char* tableName(const TableDef* t);
int tableColumnCount(const TableDef* t);
// The integer-primary-key column (the row id's alias), or -1.
int tableIntegerKey(const TableDef* t);
// False for WITHOUT ROWID tables (views and virtual tables have row ids).
bool tableHasRowid(const TableDef* t);
bool tableIsView(const TableDef* t);
bool tableIsVirtual(const TableDef* t);
// The schema the table belongs to (none for ephemeral tables of sub-queries).
SchemaCatalog* tableSchema(const TableDef* t);

// Column facts (0 <= i < tableColumnCount).
const char* tableColumnName(const TableDef* t, int i);
const char* tableColumnType(const TableDef* t, int i);       // declared type or null
const char* tableColumnCollation(const TableDef* t, int i);  // collation name or null
char tableColumnAffinity(const TableDef* t, int i);
bool tableColumnNotNull(const TableDef* t, int i);
bool tableColumnHidden(const TableDef* t, int i);
// For a WITHOUT ROWID table: the position of column i in the records of
// its primary-key index. Otherwise i.
int tableColumnStoragePosition(const TableDef* t, int i);
// The value rows stored before the column existed read as (its DEFAULT),
// as a new Value owned by the caller, or null when there is none. Views
// have none.
Value* tableColumnDefault(Connection* c, const TableDef* t, int i);

// Row estimate (LogCount), row width (LogCount) and root page of a table;
// ephemeral tables are those of FROM sub-queries and views.
int16_t tableRowEstimate(const TableDef* t);
int16_t tableRowWidth(const TableDef* t);
uint32_t tableRootPage(const TableDef* t);
bool tableIsEphemeral(const TableDef* t);

// What the planner and the loop code read of an index: pointers into the
// catalogue's record, valid while the statement is compiled.
struct IndexFacts {
  const char* name;
  const int16_t* columns;         // columnCount entries (-1: the row id)
  const int16_t* rowEstimates;    // keyColumnCount + 1 LogCounts
  const uint8_t* sortOrders;      // per column, 1 = descending
  const char* const* collations;  // per column, a collation name
  ExprNode* partialWhere;         // resolved against the table (cursor -1), or none
  uint32_t root;
  int16_t rowWidth;               // LogCount
  uint16_t keyColumnCount;
  uint16_t columnCount;           // key columns plus the table key columns after them
  uint8_t onError;                // 0: not unique
  bool isPrimaryKey;              // a PRIMARY KEY that is not the row id
  bool unordered;                 // usable for equality only
  bool covering;                  // holds every column (WITHOUT ROWID primary key)
  bool noSkipScan;
};
// The table's indices in catalogue order.
IndexDef* firstIndexOf(const TableDef* t);
IndexDef* nextIndexOf(const IndexDef* index);
void readIndexFacts(const IndexDef* index, IndexFacts* out);
// The primary-key index of a WITHOUT ROWID table (none otherwise).
IndexDef* tablePrimaryKey(const TableDef* t);
// The index's key description (a new reference), or null with an error.
KeyDescription* indexKeyOf(CompileContext* ctx, IndexDef* index);
// The index's column affinity string, or null when memory ran out.
const char* indexAffinityOf(Connection* c, IndexDef* index);
// The database index of a stored table (-1 for ephemeral ones).
int tableDatabase(Connection* c, const TableDef* t);
// Notes that the statement reads database i (its schema check and read
// transaction) without opening a cursor.
void noteDatabaseRead(CompileContext* ctx, int database);

// FROM sub-queries, views and common table expressions are read through
// ephemeral tables of their result columns. newEphemeralTable makes one
// (one reference; name "korvex_sq_%p" when none is given) with the columns
// named from results (columnsFromResultList); setEphemeralColumnTypes takes
// declared types, affinities, collations and widths from the leftmost arm
// of the query. Null when memory ran out.
struct ExprNodeList;
TableDef* newEphemeralTable(CompileContext* ctx, const char* name, ExprNodeList* results);
// Names (and so the count of) the columns of an ephemeral table from list
// (results may be null above: no columns yet); false when memory ran out.
bool setEphemeralColumnNames(CompileContext* ctx, TableDef* t, ExprNodeList* list);
void setEphemeralColumnTypes(CompileContext* ctx, TableDef* t, SelectTree* leftmost);
void setTableRowEstimate(TableDef* t, int16_t rows);
// Keeps the reference a flattened FROM item held on t until the context
// is released (expressions may still point to it), then drops it.
void deferTableRelease(CompileContext* ctx, TableDef* t);
void releaseDeferredTables(CompileContext* ctx);
// A view's stored SELECT; its column list, computed from a prepared copy
// of that SELECT when the view is created, or on first need (a query, a
// write through INSTEAD OF triggers, PRAGMA table_info) when it was read
// from a file; false with the error in ctx when the SELECT does not
// prepare. The authorizer is not asked: reading the view asks it about
// what the view reads. While it is computed viewIsBeingExpanded is true
// (a view defined through itself).
SelectTree* tableViewSelect(const TableDef* t);
bool establishViewColumns(CompileContext* ctx, TableDef* view);
bool viewIsBeingExpanded(const TableDef* t);

// The index of the database whose schema is s, or -1 when s belongs to no
// database (ephemeral tables).
int schemaDatabaseIndex(Connection* c, const SchemaCatalog* s);

// FROM expansion: finds the table item names (database name optional) and
// stores it in the item (tableDef, schema), taking one reference; reports
// the catalogue's error ("no such table: %s", ...) and returns false.
bool locateFromTable(CompileContext* ctx, FromItem* item);
// Drops one reference of a TableDef a FROM item held; takes one more for a
// copy of the item.
void releaseFromTable(Connection* c, TableDef* t);
void retainFromTable(TableDef* t);
// Frees a trigger definition a CREATE TRIGGER left unfinished.
void releaseTriggerDef(Connection* c, TriggerDef* trigger);

// Reading a table: notes its database for the statement's schema check and
// opens cursor on its rows (a table's tree, or the primary-key index of a
// table without row ids) with opcode OpenRead or OpenWrite.
void openTableCursor(CompileContext* ctx, int cursor, TableDef* t, uint8_t opcode);

// The collation named name for the database encoding, asking the
// collation-needed callbacks for a missing one; reports "no such
// collation sequence: %s" and returns null when there is none.
CollationDef* getCollation(CompileContext* ctx, const char* name);

// Virtual tables: this connection's link to t's module instance (the
// VOpen operand), or none when the connection has not connected to it.
struct VtabLink;
VtabLink* tableVtabLink(Connection* c, const TableDef* t);

// A virtual table whose column is arg may overload the function def for
// argc arguments; returns the definition to call.
FunctionDef* virtualTableOverload(Connection* c, FunctionDef* def, int argc, ExprNode* arg);

// The affinity of a declared type text (null: numeric), and, when
// sizeEstimate is given, the column's size estimate in units of 4 bytes.
char affinityOfType(const char* type, int* sizeEstimate);

// After a compilation that failed on an unknown name: whether the schema
// cookie of some database differs from that of its loaded schema (whose
// schema is then discarded, so that compiling again reads it afresh).
bool schemaChangedOnDisk(Connection* c);

// Initialisation section: the schema checks and read locks (Transaction
// instructions) of the databases the statement uses.
void codeSchemaChecks(CompileContext* ctx);

}  // namespace korvex
