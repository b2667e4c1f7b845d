// Internal lifecycle steps of a connection, shared by the open, close,
// statement and transaction code. Each hook belongs to the layer named.
#pragma once

namespace korvex {

struct BtreeOwner;
struct Connection;

// Fills the answers a B-tree of c asks of its connection (busy handler,
// savepoints, readers, recovery mode); every B-tree the connection opens
// gets them.
void connectionBtreeOwner(Connection* c, BtreeOwner* owner);

// Destroys a zombie connection once no statement or backup remains.
void destroyIfUnused(Connection* c);

// Rolls back every database of the connection; cursors still open are
// tripped with tripCode (the transaction layer).
void rollbackAll(Connection* c, int tripCode);
// Closes every savepoint (the transaction layer).
void closeSavepoints(Connection* c);
// Creates the schema catalogues of the main and temp slots; frees those of
// every slot (the schema layer).
int createDatabaseSchemas(Connection* c);
void freeSchemas(Connection* c);
// Discards the loaded schema of database index, so the next statement
// loads it again (the schema layer).
void resetDatabaseSchema(Connection* c, int index);
// Disconnects virtual tables and rolls back their transactions; releases
// registered modules (the virtual-table layer).
void disconnectVirtualTables(Connection* c);
void freeVirtualTableModules(Connection* c);
// Closes every extension library the connection loaded.
void closeExtensionLibraries(Connection* c);
// Runs the write-ahead-log hooks of the databases written by the statement
// that just finished; returns the first error (the log layer).
int invokeWalHooks(Connection* c);

}  // namespace korvex
