// What the machine needs from the layers below and beside it (B-tree,
// transactions, schema, virtual tables, write-ahead log) that have not been
// built yet. Each operation is declared here with the contract the machine
// relies on; the owning layer provides the definition. Until it does, a
// placeholder in core/layer_placeholders.cpp stands in, and none of these is
// reachable from a program that can be assembled today: no instruction that
// opens a cursor, a transaction or a statement savepoint exists yet, so the
// masks, counters and cursor pointers that lead here stay empty.
#pragma once

#include <cstdint>

namespace korvex {

struct BtreeFile;
struct Connection;
struct Program;
struct TreeCursor;
struct VtabLink;
struct VtabCursor;

// ---- B-tree (shared-cache mutexes, statement savepoints, cursors).
// Enters / leaves the mutex of a B-tree shared with other connections
// (counted, so nested entry is cheap). Unshared trees need nothing.
void btreeEnter(BtreeFile* tree);
void btreeLeave(BtreeFile* tree);
// Savepoint operation on a tree: SAVEPOINT_RELEASE or SAVEPOINT_ROLLBACK of
// sub-transaction number index (and every later one).
constexpr int SAVEPOINT_BEGIN = 0;
constexpr int SAVEPOINT_RELEASE = 1;
constexpr int SAVEPOINT_ROLLBACK = 2;
int btreeSavepoint(BtreeFile* tree, int operation, int index);
// Steps a tree cursor forward / back; *atEnd is set when it moved past the
// last / first entry. These are what Next / Prev carry in their P4.
int treeCursorNext(TreeCursor* cursor, int* atEnd);
int treeCursorPrevious(TreeCursor* cursor, int* atEnd);
// Closes and frees a tree cursor.
void treeCursorClose(TreeCursor* cursor);

// ---- Virtual-table cursors (freed with their VmCursor).
void vtabCursorClose(VtabCursor* cursor);

// ---- Transactions of the whole connection.
// Commits every database in a write transaction, as one atomic unit (a
// master journal when more than one file database is written). Returns 0,
// KORVEX_BUSY (nothing committed; may be retried), or an error (the caller
// rolls every database back).
int commitTransaction(Connection* c, Program* p);

// ---- Schema.
// Discards the loaded schema of database index (after a failed Destroy).
void resetDatabaseSchema(Connection* c, int index);

// ---- Virtual tables.
// A per-connection link to a virtual table, locked while a program refers
// to it (P4 kind Vtab).
void vtabLinkLock(VtabLink* link);
void vtabLinkUnlock(VtabLink* link);
// The module's table object (what EXPLAIN prints for a Vtab P4).
void* vtabLinkInstance(VtabLink* link);
// Savepoint operation on every virtual table in the transaction.
int vtabSavepoint(Connection* c, int operation, int index);

// ---- Write-ahead log.
// Runs the log hooks of the databases written by the statement that just
// finished; returns the first error.
int invokeWalHooks(Connection* c);

}  // namespace korvex
