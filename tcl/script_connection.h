// ScriptConnection: everything the binding remembers about one handle
// command. It is the handle command's client data and the context argument
// of every callback the binding registers with the connection.
//
// Lifetime: allocated zero-filled when the handle is created. Deleting the
// handle command closes the connection; the record itself is freed then
// only when no method of the handle is running (runningMethods counts
// them), else by the last running method as it returns, so a row script
// that deleted its own handle, say, leaves the record valid until its
// method is done. (A counter of our own: Tcl_Preserve takes a process-wide
// mutex on every method call.)
#pragma once

#include <tcl.h>

#include <cstdint>

namespace korvex {
struct BlobHandle;
struct Connection;
struct Statement;
}  // namespace korvex

namespace korvex::tcl {

// One prepared statement held by the statement cache.
struct CachedStatement {
  Statement* statement;
  const char* sqlText;  // the statement's own copy of its SQL (not owned)
  int sqlLength;        // bytes of input this statement consumed
  CachedStatement* prev;
  CachedStatement* next;
  int heldCount;
  Tcl_Obj** heldValues;
  // For each parameter 1..parameterCount (index 0 unused) the script
  // variable that feeds it. Kept with the statement so that each run looks
  // its variables up by the same name objects, which remember where the
  // variable lives.
  struct BoundVariable* variables;
  int parameterCount;
};

// The script variable of one parameter: its name ($x, :x, @x without the
// prefix; a reference held), or null for a parameter no variable feeds.
struct BoundVariable {
  Tcl_Obj* name;
  bool asBlob;  // @x: always bound as a blob
};

// An SQL function implemented by a script.
struct ScriptFunction {
  Tcl_Interp* interp;
  Tcl_Obj* script;
  struct ScriptConnection* owner;
  bool useDirectList;
  char* name;
  ScriptFunction* next;
};

// A collating sequence implemented by a script.
struct ScriptCollation {
  Tcl_Interp* interp;
  char* script;
  ScriptCollation* next;
};

// An open incrblob channel: in its handle's blobChannels list, newest first.
// The channel's close procedure closes the BlobHandle, unlinks the record
// and frees it. A channel that outlives its handle (still referenced from
// elsewhere when the handle was deleted) is detached: no BlobHandle, no
// owner; it reads as at end and refuses writes.
struct BlobChannel {
  BlobHandle* blob;
  Tcl_Channel channel;
  struct ScriptConnection* owner;
  int64_t offset;  // the read/write position; a seek never sets it outside the value
  BlobChannel* prev;
  BlobChannel* next;
};

struct ScriptConnection {
  Connection* connection;
  Tcl_Interp* interp;
  char* busyScript;
  char* commitScript;
  char* traceScript;
  char* profileScript;
  char* progressScript;
  char* authScript;
  int authSuspend;
  char* nullText;
  ScriptFunction* functions;
  Tcl_Obj* updateHookScript;
  Tcl_Obj* rollbackHookScript;
  Tcl_Obj* walHookScript;
  ScriptCollation* collations;
  Tcl_Obj* collationNeededScript;
  CachedStatement* cacheFirst;
  CachedStatement* cacheLast;
  int cacheCapacity;
  int cacheCount;
  BlobChannel* blobChannels;
  int stepCount;
  int sortCount;
  int autoindexCount;
  int transactionDepth;
  // Set when the handle command has been deleted; running methods check it
  // after every script they evaluate and stop using the connection.
  bool deleted;
  int runningMethods;  // methods of this handle now running (nested calls count each)
};

// Finalizes and frees every cached statement.
void flushStatementCache(ScriptConnection* sc);

// The handle command (client data: the ScriptConnection).
int handleCommand(ClientData clientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);
// Its deletion procedure.
void handleDeleted(ClientData clientData);

}  // namespace korvex::tcl
