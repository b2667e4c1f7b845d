// Code the schema statements emit on behalf of a schema change, and the
// statement-wide notes every statement that touches a database makes.
//
// A statement that uses database i calls verifySchema; one that writes it
// calls markWriteIntent. The initialisation section then opens one
// transaction per noted database (codeSchemaChecks) carrying the schema
// cookie and generation the statement was compiled against, so a statement
// compiled against a schema that has since changed fails with
// KORVEX_SCHEMA and is compiled again.
#pragma once

namespace korvex {

struct CompileContext;
struct Program;

// Notes that the statement uses database i (opening the temporary database
// for i = 1). False when the temporary database could not be opened (the
// error is reported).
bool verifySchema(CompileContext* ctx, int database);
// Notes that the statement writes database i; with statementTransaction the
// statement may change several rows and needs a statement transaction to
// undo a failure part-way.
void markWriteIntent(CompileContext* ctx, bool statementTransaction, int database);
// Emits the increment of database i's schema cookie (Integer, SetCookie).
void bumpSchemaCookie(CompileContext* ctx, int database);
// Emits ParseSchema: running the statement re-reads the master-table rows
// of database i that `where` selects (taken over; null means out of
// memory and emits nothing). Names inside where must be quoted with %q.
void emitSchemaReload(CompileContext* ctx, int database, char* where);
// Opens the temporary database's file when it is not open yet. False (with
// the error reported) when it cannot be opened.
bool openTempDatabase(CompileContext* ctx);

}  // namespace korvex
