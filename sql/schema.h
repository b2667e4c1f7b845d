// The schema catalogue: the in-memory form of each database's master table
// (its tables, indices, views, triggers and foreign keys), the lookups every
// compile step uses, and the ownership rules of those records.
//
// Ownership: each DatabaseSlot of a connection owns one SchemaCatalog
// (newSchemaCatalog / freeSchemaCatalog). The catalogue owns every TableDef
// in its table hash, every IndexDef in its index hash, every TriggerDef in
// its trigger hash; a TableDef owns its columns, CHECK list, view SELECT
// and its ForeignKeyDefs (the catalogue's foreign-key hash only links
// them). Tables are reference counted: a FROM item that found a table holds
// a reference while the statement is compiled, so a table dropped from the
// hash meanwhile is freed by the last releaseTable. Indices and triggers
// are freed with the hash entry that holds them (freeIndex unlinks nothing;
// callers unlink first).
//
// Records are built by the schema statements (sql/create_*.cpp) and, while a
// schema is loaded, from the master table's rows (sql/schema_load.cpp).
// Clearing a catalogue (clearSchema) frees every object it holds and
// increments its generation, so compiled statements notice.
#pragma once

#include <cstdint>

#include "base/name_hash.h"

namespace korvex {

struct CompileContext;
struct Connection;
struct ExprNode;
struct ExprNodeList;
struct FromItem;
struct IdentList;
struct KeyDescription;
struct SelectTree;
struct TableDef;
struct TokenSpan;
struct TriggerStepDef;

// The master table's names and the texts that define it.
inline constexpr const char* kMasterName = "korvex_master";
inline constexpr const char* kTempMasterName = "korvex_temp_master";
inline constexpr const char* kSequenceName = "korvex_sequence";
extern const char* const kMasterTableText;      // "CREATE TABLE korvex_master(..."
extern const char* const kTempMasterTableText;  // "CREATE TEMP TABLE korvex_temp_master(..."
// The master table of database i.
inline const char* masterTableName(int database) {
  return database == 1 ? kTempMasterName : kMasterName;
}

// Header metadata words read and written with ReadCookie / SetCookie.
constexpr int META_SCHEMA_VERSION = 1;  // the schema cookie
constexpr int META_FILE_FORMAT = 2;     // schema file format 1..4
constexpr int META_DEFAULT_CACHE = 3;
constexpr int META_LARGEST_ROOT = 4;
constexpr int META_TEXT_ENCODING = 5;
constexpr int kMaxFileFormat = 4;
constexpr int kDefaultCacheSize = 2000;

// SchemaCatalog::flags.
constexpr uint8_t SCHEMA_LOADED = 0x01;
constexpr uint8_t SCHEMA_VIEW_COLUMNS = 0x02;  // some views have computed column lists
constexpr uint8_t SCHEMA_EMPTY = 0x04;         // the file has no schema yet

struct SchemaCatalog {
  uint32_t schemaCookie;  // as loaded, kept in step with this connection's changes
  uint32_t generation;    // +1 whenever a loaded schema is cleared
  NameHash tables;        // TableDef by name
  NameHash indices;       // IndexDef by name
  NameHash triggers;      // TriggerDef by name
  NameHash foreignKeys;   // first ForeignKeyDef by (dequoted) parent table name
  TableDef* sequenceTable;  // "korvex_sequence" when it exists
  uint8_t fileFormat;     // 1..4
  uint8_t encoding;       // 1, 2 or 3
  uint8_t flags;          // SCHEMA_*
  int cacheSize;          // pages; 0 until loaded
};

// ColumnDef::flags.
constexpr uint8_t COLUMN_PRIMARY_KEY = 0x01;
constexpr uint8_t COLUMN_HIDDEN = 0x02;

struct ColumnDef {
  char* name;             // owned
  ExprNode* defaultValue; // reduced copy, or none
  char* defaultText;      // the default as written, or none
  char* type;             // declared type, or none
  char* collation;        // collation name, or none (binary)
  uint8_t notNull;        // NOT NULL conflict action, 0 none
  char affinity;          // AFFINITY_*
  uint8_t sizeEstimate;   // in units of 4 bytes
  uint8_t flags;          // COLUMN_*
};

// TableDef::flags.
constexpr uint8_t TABLE_READ_ONLY = 0x01;
constexpr uint8_t TABLE_EPHEMERAL = 0x02;
constexpr uint8_t TABLE_HAS_PRIMARY_KEY = 0x04;
constexpr uint8_t TABLE_AUTOINCREMENT = 0x08;
constexpr uint8_t TABLE_VIRTUAL = 0x10;
constexpr uint8_t TABLE_WITHOUT_ROWID = 0x20;

struct IndexDef;
struct ForeignKeyDef;
struct TriggerDef;
struct VtabInstance;
struct VtabLink;

struct TableDef {
  char* name;                  // owned
  ColumnDef* columns;          // columnCount entries, capacity a multiple of 8
  IndexDef* indices;           // the table's index list (REPLACE indices last)
  SelectTree* select;          // a view's SELECT (reduced copy), or none
  ForeignKeyDef* foreignKeys;  // as child, newest first
  char* columnAffinity;        // one character per column, built on demand
  ExprNodeList* checks;        // CHECK constraints (items named by CONSTRAINT)
  int16_t rowEstimate;         // LogCount; 200 until statistics say otherwise
  uint32_t root;               // root page (0 for views and virtual tables)
  int16_t integerKey;          // the row id's alias column, or -1
  int16_t columnCount;
  int refCount;
  int16_t rowWidth;            // LogCount
  uint8_t flags;               // TABLE_*
  uint8_t keyConflict;         // conflict action of the integer primary key
  int addColumnOffset;         // where ALTER TABLE ADD COLUMN inserts text
  int moduleArgCount;          // virtual tables: argument 0 is the module name
  char** moduleArgs;
  VtabLink* vtabLinks;         // virtual tables: one link per connection that connected
  TriggerDef* triggers;        // triggers on this table (same schema)
  SchemaCatalog* schema;       // none for ephemeral tables
  TableDef* nextToFree;        // compile context's list of tables to free
};

inline bool tableHasRowidStorage(const TableDef* t) {
  return (t->flags & TABLE_WITHOUT_ROWID) == 0;
}
inline bool isVirtualTable(const TableDef* t) { return (t->flags & TABLE_VIRTUAL) != 0; }

// IndexDef::kind.
constexpr uint8_t INDEX_CREATED = 0;      // CREATE INDEX
constexpr uint8_t INDEX_UNIQUE = 1;       // a UNIQUE constraint
constexpr uint8_t INDEX_PRIMARY_KEY = 2;  // a PRIMARY KEY that is not the row id

struct IndexDef {
  char* name;                  // inside this allocation
  int16_t* columns;            // columnCount column numbers (-1: the row id)
  int16_t* rowEstimates;       // keyColumnCount + 1 LogCounts
  TableDef* table;
  char* columnAffinity;        // built on demand (owned)
  IndexDef* next;              // next index of the same table
  SchemaCatalog* schema;
  uint8_t* sortOrders;         // per column, 1 = descending
  const char** collations;     // per column: a name inside this allocation,
                               // a column's collation or "BINARY"
  ExprNode* partialWhere;      // resolved against the table (cursor -1), or none
  KeyDescription* keyDescription;  // cached, one reference held
  uint32_t root;
  int16_t rowWidth;            // LogCount
  uint16_t keyColumnCount;
  uint16_t columnCount;        // key columns plus the table key columns after them
  int32_t codeStart;           // while its table is created: the Noop before the code
                               // that makes this constraint index's tree, -1 when none
  uint8_t onError;             // 0 not unique, else the uniqueness conflict action
  unsigned kind : 2;           // INDEX_*
  unsigned unordered : 1;      // usable for equality only
  unsigned uniqueNotNull : 1;  // unique and every key column NOT NULL
  unsigned resized : 1;        // columns/collations/sortOrders allocated separately
  unsigned covering : 1;       // the index holds every column (WITHOUT ROWID primary key)
  unsigned noSkipScan : 1;
};

inline bool isPrimaryKeyIndex(const IndexDef* i) { return i->kind == INDEX_PRIMARY_KEY; }
inline bool isUniqueIndex(const IndexDef* i) { return i->onError != 0; }

// TriggerDef::timing.
constexpr uint8_t TRIGGER_BEFORE = 1;  // also INSTEAD OF
constexpr uint8_t TRIGGER_AFTER = 2;

struct TriggerDef {
  char* name;             // owned (none for generated action triggers)
  char* tableName;        // owned
  uint8_t operation;      // TOKEN_INSERT, TOKEN_UPDATE or TOKEN_DELETE
  uint8_t timing;         // TRIGGER_*
  ExprNode* when;         // reduced copy, or none
  IdentList* columns;     // UPDATE OF, or none
  SchemaCatalog* schema;  // holds the trigger
  SchemaCatalog* tableSchema;
  TriggerStepDef* steps;
  TriggerDef* next;       // next trigger on the same table
};

// One column pair of a foreign key.
struct ForeignKeyColumn {
  int16_t childColumn;
  char* parentColumn;  // inside the ForeignKeyDef's allocation, or none (the parent's key)
};

struct ForeignKeyDef {
  TableDef* child;
  ForeignKeyDef* nextOfChild;
  char* parentTable;              // dequoted, inside this allocation
  ForeignKeyDef* nextOfParent;    // chain of the catalogue's hash entry
  ForeignKeyDef* previousOfParent;
  int columnCount;
  uint8_t deferred;
  uint8_t onDelete;               // 0 none, 6 RESTRICT, 7 SET NULL, 8 SET DEFAULT, 9 CASCADE
  uint8_t onUpdate;
  TriggerDef* actionTriggers[2];  // [0] delete, [1] update, made on first use
  ForeignKeyColumn columns[1];    // columnCount entries
};

// ---------------------------------------------------------------------------
// Catalogue lifetime.

// A new, empty catalogue from the global allocator, or null.
SchemaCatalog* newSchemaCatalog(Connection* c);
// Clears and frees it (null allowed).
void freeSchemaCatalog(Connection* c, SchemaCatalog* s);
// Frees every object of s; when s was loaded the loaded mark goes and the
// generation grows. The sequence table, flags other than SCHEMA_LOADED and
// the cache size stay.
void clearSchema(Connection* c, SchemaCatalog* s);

// The schema of database i is discarded, and so is temp's (objects in temp
// may refer to tables of other databases).
void resetSchema(Connection* c, int database);
// Every schema of the connection is discarded (after a rollback of
// schema changes): the connection's uncommitted-changes mark is cleared.
void resetAllSchemas(Connection* c);

// ---------------------------------------------------------------------------
// Records.

// Drops one reference; the last frees the table with its columns, checks,
// view, foreign keys (unlinked from the catalogue's hash) and the indices
// on its list that no catalogue holds (a table under construction).
void releaseTable(Connection* c, TableDef* t);
// Frees an index record (not unlinked from anything).
void freeIndex(Connection* c, IndexDef* index);
// Frees a trigger record and its steps.
void freeTrigger(Connection* c, TriggerDef* trigger);
// A new index record with room for columnCount columns and extra bytes
// after the name (for collation names); the name is copied. Null when
// memory runs out.
IndexDef* allocateIndex(Connection* c, int columnCount, const char* name, int extra,
                        char** extraSpace);
// Grows an index's column arrays to columnCount entries (marks it
// resized). False when memory runs out.
bool resizeIndex(Connection* c, IndexDef* index, int columnCount);
// Removes table t's foreign keys from its catalogue's foreign-key hash.
void unlinkForeignKeys(Connection* c, TableDef* t);

// The index's key description (built on first use, cached; a new
// reference for the caller), or null with an error in ctx.
KeyDescription* indexKeyDescription(CompileContext* ctx, IndexDef* index);
// The column affinity string of an index (its key and extra columns) and of
// a table (one character per column), built on demand; null when memory
// runs out.
const char* indexAffinity(Connection* c, IndexDef* index);
const char* tableAffinity(Connection* c, TableDef* t);
// The primary-key index of a WITHOUT ROWID table.
IndexDef* primaryKeyIndex(const TableDef* t);
// The position of table column `column` in the records of index, or -1.
int indexColumnPosition(const IndexDef* index, int column);

// Default estimates of a new index (its table's row estimate, 10 rows per
// key value and fewer for longer prefixes, 1 for a unique index's whole key).
void defaultIndexEstimates(IndexDef* index);
// Width estimates (LogCount of 4 x the columns' size estimates).
void estimateTableWidth(TableDef* t);
void estimateIndexWidth(IndexDef* index);

// ---------------------------------------------------------------------------
// Lookups.

// The table or index named name in the named database (case-insensitive),
// or with no database name in temp, then main, then the attached ones.
TableDef* findTable(Connection* c, const char* name, const char* database);
IndexDef* findIndex(Connection* c, const char* name, const char* database);
// The index of the database named name (from the last slot down), or -1.
int findDatabase(Connection* c, const char* name);
// The index of the database whose catalogue is s, or -1.
int databaseOfSchema(Connection* c, const SchemaCatalog* s);
// The database a FROM item names, or the one it was bound to (a view's or
// trigger's body), or null to search them all.
const char* itemDatabaseName(Connection* c, const FromItem& item);

// Loads every schema of the connection unless the schema is being loaded;
// a failure is reported in ctx. Returns the code.
int readSchema(CompileContext* ctx);
// findTable after readSchema; a missing table is reported ("no such table:
// %s" / "no such view: %s", qualified with the database name when given)
// and the schema marked to be checked.
TableDef* locateTable(CompileContext* ctx, bool isView, const char* name, const char* database);
// Two-part name: database index and the unqualified name token (*unqualified
// points at name1 or name2), or -1 with an error.
int resolveQualifiedName(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                         const TokenSpan** unqualified);
// True (with "object name reserved for internal use: %s") when name begins
// with "korvex_" and the connection may not create such names now.
bool rejectReservedName(CompileContext* ctx, const char* name);

}  // namespace korvex
