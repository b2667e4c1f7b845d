// What the machine calls in the layers above it. The machine declares
// these so that it never includes those layers; the owner named with each
// group defines them. Until an owner lands, a placeholder stands in
// (sql/layer_placeholders.cpp), and none of these is reachable from a
// program that can be assembled today: no instruction that binds a virtual
// table exists yet, so the masks and cursor parts that lead here stay empty.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct Program;
struct VtabLink;
struct VtabCursor;

// ---- The virtual-table framework (sql/).
// Closes and frees a virtual-table cursor (with its VmCursor).
void vtabCursorClose(VtabCursor* cursor);
// A per-connection link to a virtual table, locked while a program refers
// to it (P4 kind Vtab).
void vtabLinkLock(VtabLink* link);
void vtabLinkUnlock(VtabLink* link);
// The module's table object (what EXPLAIN prints for a Vtab P4).
void* vtabLinkInstance(VtabLink* link);
// Savepoint operation (SAVEPOINT_BEGIN, _RELEASE, _ROLLBACK of number index
// and every later one) on every virtual table in the transaction.
int vtabSavepoint(Connection* c, int operation, int index);

// ---- The SQL front end (sql/trace_sql.cpp).
// The text a trace callback receives for sql: lines prefixed with "-- "
// when the statement runs nested inside another; otherwise sql with every
// parameter replaced by its bound value. Owned by the caller (dbFree); null
// when memory runs out.
char* expandSqlForTrace(Program* p, const char* sql);

}  // namespace korvex
