// Connection: one open database session, and the limits, flags and
// callbacks every layer reads from it.
//
// Ownership: a Connection owns its database slots (and through them the
// B-trees and schemas), its statements list (statements unlink themselves
// when finalized), its function and collation registries, its error text
// and its mutex. It is created by openConnection and destroyed by
// closeConnection, or, when closed while statements remain, by the
// finalize of its last statement (the zombie state).
//
// Locking: when mutex is not null every public operation enters it; it is
// recursive so callbacks may run SQL on the same connection. The interrupt
// flag is the one field any thread may write without the mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/name_hash.h"
#include "base/open_flags.h"
#include "core/collation_registry.h"
#include "core/function_registry.h"

namespace korvex {

struct Mutex;
struct BtreeFile;
struct SchemaCatalog;
struct Statement;
struct Vfs;

// Limits (indices into Connection::limits).
constexpr int LIMIT_LENGTH = 0;
constexpr int LIMIT_SQL_LENGTH = 1;
constexpr int LIMIT_COLUMN = 2;
constexpr int LIMIT_EXPR_DEPTH = 3;
constexpr int LIMIT_COMPOUND_SELECT = 4;
constexpr int LIMIT_PROGRAM_OPS = 5;
constexpr int LIMIT_FUNCTION_ARG = 6;
constexpr int LIMIT_ATTACHED = 7;
constexpr int LIMIT_LIKE_PATTERN = 8;
constexpr int LIMIT_VARIABLE_NUMBER = 9;
constexpr int LIMIT_TRIGGER_DEPTH = 10;
constexpr int LIMIT_WORKER_THREADS = 11;
constexpr int kLimitCount = 12;

// The hard maximum (and initial value, except worker threads: 0) of each.
extern const int kLimitMaximum[kLimitCount];

// Text encodings.
constexpr uint8_t ENC_UTF8 = 1;
constexpr uint8_t ENC_UTF16LE = 2;
constexpr uint8_t ENC_UTF16BE = 3;
constexpr uint8_t ENC_UTF16 = 4;  // machine order; mapped to ENC_UTF16LE
constexpr uint8_t ENC_ANY = 5;
constexpr uint8_t ENC_UTF16_ALIGNED = 8;

// Connection state tags (any other value marks an invalid handle).
enum ConnectionState : uint32_t {
  ConnOpening = 0xf03b7906u,
  ConnOpen = 0xa029a697u,
  ConnSick = 0x4b771290u,
  ConnZombie = 0x64cffc7fu,
  ConnClosed = 0x9f3c2d13u,
};

// Option flags (initial value kDefaultOptionFlags). Bits that the PRAGMAs
// change are added with them.
constexpr uint32_t kDefaultOptionFlags = 0x900050;
constexpr uint32_t OPT_FULL_FSYNC = 0x00000004;             // the pager flags of the same values
constexpr uint32_t OPT_CHECKPOINT_FULL_FSYNC = 0x00000008;
constexpr uint32_t OPT_CACHE_SPILL = 0x00000010;
constexpr uint32_t OPT_PAGER_FLAGS = 0x0000001c;            // the three above
constexpr uint32_t OPT_FULL_COLUMN_NAMES = 0x00000020;
constexpr uint32_t OPT_SHORT_COLUMN_NAMES = 0x00000040;
constexpr uint32_t OPT_COUNT_CHANGES = 0x00000080;  // INSERT/UPDATE/DELETE return their count
constexpr uint32_t OPT_CALLBACK_EMPTY_RESULT = 0x00000100;
constexpr uint32_t OPT_WRITE_SCHEMA = 0x00000800;
constexpr uint32_t OPT_LEGACY_FILE_FORMAT = 0x00008000;
// Recovery mode (with writable_schema): the B-trees tolerate a database size
// in the header larger than the file.
constexpr uint32_t OPT_RECOVERY_MODE = 0x00010000;
constexpr uint32_t OPT_IGNORE_CHECKS = 0x00002000;  // CHECK constraints are not enforced
constexpr uint32_t OPT_READ_UNCOMMITTED = 0x00004000;
constexpr uint32_t OPT_REVERSE_ORDER = 0x00020000;  // unordered scans run backwards
constexpr uint32_t OPT_RECURSIVE_TRIGGERS = 0x00040000;
constexpr uint32_t OPT_FOREIGN_KEYS = 0x00080000;
constexpr uint32_t OPT_AUTO_INDEX = 0x00100000;
constexpr uint32_t OPT_PREFER_BUILTIN = 0x00200000;
constexpr uint32_t OPT_LOAD_EXTENSION = 0x00400000;
constexpr uint32_t OPT_ENABLE_TRIGGERS = 0x00800000;
constexpr uint32_t OPT_DEFER_FOREIGN_KEYS = 0x01000000;
constexpr uint32_t OPT_QUERY_ONLY = 0x02000000;

struct DatabaseSlot {
  const char* name;        // "main", "temp" or the attach name (owned for attached)
  BtreeFile* btree;        // none for a temp database not yet opened
  uint8_t safetyLevel;     // synchronous level: 1 off, 2 normal, 3 full
  SchemaCatalog* schema;
};

// One named savepoint (SAVEPOINT name) and the deferred constraint
// counters at the moment it was opened. Owned by the connection's stack.
struct SavepointEntry {
  char* name;
  int64_t deferredViolations;
  int64_t deferredImmediateViolations;
  SavepointEntry* next;  // the next older savepoint
};

struct BusyHandler {
  int (*callback)(void* arg, int count);
  void* arg;
  int count;  // consecutive calls for the current lock; -1 after giving up
};

// A loaded extension library (closed when the connection is destroyed).
struct ExtensionLibrary {
  void* handle;
  ExtensionLibrary* next;
};

struct Connection {
  std::atomic<uint32_t> state;
  Mutex* mutex;
  int openFlags;
  uint32_t optionFlags;

  // Errors.
  int errorCode;
  int errorMask;     // 0xFF unless extended codes are enabled
  char* errorText;   // owned UTF-8 message, or null (then resultCodeText)
  bool mallocFailed; // an allocation failed since the last report

  // Databases: 0 main, 1 temp, 2.. attached.
  DatabaseSlot* databases;
  int databaseCount;
  DatabaseSlot fixedSlots[2];
  Vfs* vfs;

  uint8_t encoding;  // text encoding of the main database
  bool autocommit;
  uint8_t pendingAutoVacuum;  // 255 = unset
  uint8_t tempStore;          // PRAGMA temp_store: 0 default, 1 file, 2 memory
  uint8_t defaultLockingMode; // PRAGMA locking_mode: 0 normal, 1 exclusive (attached files)
  int nextPageSize;           // PRAGMA page_size: for files created later (0 = default)
  int64_t mmapSize;

  int limits[kLimitCount];

  FunctionHash functions;
  NameHash collations;
  CollationDef* defaultCollation;

  BusyHandler busy;
  int busyTimeout;  // milliseconds

  // Callbacks (Tcl binding hooks and friends), each with its argument.
  int (*commitHook)(void*);
  void* commitArg;
  void (*rollbackHook)(void*);
  void* rollbackArg;
  void (*updateHook)(void*, int op, const char* db, const char* table, int64_t rowid);
  void* updateArg;
  int (*walHook)(void*, Connection*, const char* db, int pages);
  void* walArg;
  void (*traceHook)(void*, const char* sql);
  void* traceArg;
  void (*profileHook)(void*, const char* sql, uint64_t nanoseconds);
  void* profileArg;
  int (*progressHook)(void*);
  void* progressArg;
  int progressInterval;
  int (*authorizer)(void*, int action, const char*, const char*, const char*, const char*);
  void* authorizerArg;
  void (*collationNeeded)(void*, Connection*, int encoding, const char* name);
  void (*collationNeeded16)(void*, Connection*, int encoding, const void* name);
  void* collationNeededArg;

  // Statement counters.
  int activeStatements;
  int activeWriters;
  int activeReaders;
  int statementsInLoop;
  Statement* statements;  // doubly linked list of all statements

  // Change counters and row ids.
  int64_t changes;
  int64_t totalChanges;
  int64_t lastInsertRowid;
  std::atomic<int> interruptRequested;

  // Schema state shared with the schema and compiler layers.
  bool internalChanges;  // uncommitted schema changes
  bool initBusy;         // a schema is being loaded
  int initDatabase;      // database whose schema is being loaded
  uint32_t initRoot;     // root page of the object being loaded
  bool initOrphanTrigger;  // the trigger being loaded names a missing table (temp)
  int backupsInProgress;

  bool loadExtensionEnabled;
  ExtensionLibrary* extensions;

  // Compiler layer: while non-zero, errors reported through a
  // CompileContext are dropped (used to try a compilation quietly).
  uint8_t suppressErrors;

  // Machine layer: transaction state read and written by the execution
  // loop and by halting (the transaction, savepoint and virtual-table
  // instructions maintain it too).
  int64_t deferredViolations;           // deferred foreign-key violations
  int64_t deferredImmediateViolations;  // immediate ones counted as deferred
  int statementTransactions;            // open statement transactions
  int savepointCount;                   // savepoints open on the connection (not
                                        // counting one that opened the transaction)
  SavepointEntry* savepoints;           // the savepoint stack, newest first
  bool transactionSavepoint;            // the oldest savepoint opened the transaction
  bool virtualTablesSyncing;            // a virtual table is in the middle of a sync
  int virtualTablesDestroying;          // statements running VDestroy now
  uint8_t vtabConflictMode;             // ON CONFLICT action of the running xUpdate

  // Compiler layer: optimisations switched off (bits OPTIMIZE_*; all on
  // by default). Only tests change it, to compare results with and
  // without an optimisation.
  uint32_t disabledOptimizations;
};

// Bits of Connection::disabledOptimizations.
constexpr uint32_t OPTIMIZE_FLATTEN = 0x0001;          // FROM sub-query flattening
constexpr uint32_t OPTIMIZE_COLUMN_CACHE = 0x0002;     // column cache of the expression coder
constexpr uint32_t OPTIMIZE_GROUP_BY_ORDER = 0x0004;   // GROUP BY order serves ORDER BY
constexpr uint32_t OPTIMIZE_FACTOR_CONSTANTS = 0x0008; // constants move to the init section
constexpr uint32_t OPTIMIZE_DISTINCT_PLAN = 0x0020;   // planner proves or orders DISTINCT
constexpr uint32_t OPTIMIZE_COVERING_SCAN = 0x0040;   // full scans of covering indices
constexpr uint32_t OPTIMIZE_ORDER_BY_JOIN = 0x0080;   // ORDER BY satisfied across joins
constexpr uint32_t OPTIMIZE_SUBQUERY_COROUTINE = 0x0100;  // FROM sub-queries as co-routines
constexpr uint32_t OPTIMIZE_TRANSITIVE = 0x0200;      // transitive equality terms
constexpr uint32_t OPTIMIZE_OMIT_LEFT_JOIN = 0x0400;  // unused LEFT JOIN tables dropped
inline bool optimizationEnabled(const Connection* c, uint32_t bit) {
  return (c->disabledOptimizations & bit) == 0;
}

// Public operations (see the statement and open/close modules for the rest).
int openConnection(const char* fileName, int flags, const char* vfsName, Connection** out);
int closeConnection(Connection* c);
int closeWhenUnused(Connection* c);
int errorCode(Connection* c);
const char* errorMessage(Connection* c);
// The previous value of a limit; a negative newValue only queries; an index
// outside 0..11 gives -1. New values are clamped to the hard maximum.
int setLimit(Connection* c, int index, int newValue);
void interruptConnection(Connection* c);
int setBusyHandler(Connection* c, int (*callback)(void*, int), void* arg);
int setBusyTimeout(Connection* c, int milliseconds);
// Sleeps through the default VFS; returns the milliseconds it slept.
int sleepMilliseconds(int milliseconds);
// The default handler used by setBusyTimeout (exposed for tests).
int defaultBusyHandler(void* connection, int count);

// Registration.
int createFunction(Connection* c, const char* name, int argCount, int encodingAndFlags,
                   void* userData, ScalarFunction scalar, ScalarFunction step,
                   FinalFunction finalize, void (*release)(void*));
int createCollation(Connection* c, const char* name, int encoding, void* userArg,
                    CollationCompare compare, void (*release)(void*));
// Unless an implementation of name for argCount (UTF-8, a variable-argument
// one counts) exists, registers one whose every call fails with "unable to
// use function NAME in the requested context"; a virtual table overloads it.
int declareOverloadableFunction(Connection* c, const char* name, int argCount);

// Error recording used inside the engine. setError with a null format makes
// the message null (errorMessage then gives the fixed text of the code).
void setError(Connection* c, int code, const char* format, ...);
void setErrorCode(Connection* c, int code);
// Applies the memory-failure rule to a result about to be returned from a
// public operation: a pending failure (or 3082) becomes KORVEX_NOMEM.
int finishApiCall(Connection* c, int rc);

// Handle validation (misuse detection, logged as the failure handling says).
bool isOpenConnection(Connection* c);     // Open only
bool isUsableConnection(Connection* c);   // Open, Sick or Opening

}  // namespace korvex
