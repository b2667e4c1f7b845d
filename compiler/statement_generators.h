// The statement generators the parse actions call, one group per kind of
// statement, and the hooks where the parser hands a finished statement's
// program over to the machine.
//
// Each statement is compiled into the context's program as soon as its
// grammar rule is reduced; there is no tree for a whole statement. The
// steps of a multi-part statement (CREATE TABLE column by column, CREATE
// TRIGGER head then body, CREATE VIRTUAL TABLE and its arguments, ALTER
// TABLE ... ADD) keep their state in the CompileContext between calls.
//
// Ownership: unless a comment says "borrowed", a generator takes over every
// tree it is handed and frees it, also when it fails. Tokens are spans into
// the SQL text; two-part names come as the two tokens of "name .suffix" in
// source order: when the second has text, the first names the database and
// the second the object, otherwise the first names the object. Errors are
// reported through the context (compileError).
//
// Generators whose layer has not landed are defined in
// compiler/generator_placeholders.cpp: the final step of each statement
// reports "<statement> is not yet available in this build", the
// intermediate steps only free what they are handed. The parser's tests
// link doubles of every generator here instead
// (tests/support/generator_doubles.h).
#pragma once

#include <cstdint>

#include "compiler/compile_context.h"
#include "compiler/select_dest.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_builders.h"
#include "compiler/trigger_steps.h"

namespace korvex {

struct FunctionDef;

// ---------------------------------------------------------------------------
// Program hooks (the machine).

// Closes the program of the statement just parsed: the final Halt, the
// initialisation section and finishing the program. Returns true when a
// program was made (some statements, such as an unknown PRAGMA, make
// none). The parser finishes the statement either way.
bool finishStatementCode(CompileContext* ctx);

// Releases what an unfinished or failed statement left in the context for
// the later layers: a program only partly built, a table or trigger being
// defined. Called once at the end of every parse.
void releaseUnfinishedStatement(CompileContext* ctx);

// ---------------------------------------------------------------------------
// Transactions and savepoints. The authorizer has been asked (and allowed)
// before each call. kind: TOKEN_DEFERRED, TOKEN_IMMEDIATE, TOKEN_EXCLUSIVE.
void beginTransaction(CompileContext* ctx, int kind);
void commitTransaction(CompileContext* ctx);
void rollbackTransaction(CompileContext* ctx);
// op 0 SAVEPOINT, 1 RELEASE, 2 ROLLBACK TO; name is a dequoted copy.
void savepointStatement(CompileContext* ctx, int op, char* name);

// ---------------------------------------------------------------------------
// CREATE TABLE, in call order: startTable, then per column addColumn and
// its clauses, then the table constraints, then endTable.
void startTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2, bool isTemp,
                bool isView, bool isVirtual, bool ifNotExists);
void addColumn(CompileContext* ctx, const TokenSpan* name);
// The declared type of the last column (the whole type text, with its
// numbers and parentheses) and the affinity taken from it.
void addColumnType(CompileContext* ctx, const TokenSpan* type);
// NOT NULL on the last column with its conflict action.
void addNotNull(CompileContext* ctx, int onError);
// DEFAULT of the last column: the expression (taken over) and the text it
// was written as (start .. end).
void setColumnDefault(CompileContext* ctx, ExprSpan* value);
// PRIMARY KEY over the list (none: the last column).
void addPrimaryKey(CompileContext* ctx, ExprNodeList* columns, int onError, bool autoincrement,
                   int sortOrder);
void setColumnCollation(CompileContext* ctx, const TokenSpan* name);
void addCheck(CompileContext* ctx, ExprNode* check);
// REFERENCES parent(toColumns): from the listed columns (none: the last
// column). actions: ON DELETE in bits 0-7, ON UPDATE in bits 8-15.
void createForeignKey(CompileContext* ctx, ExprNodeList* fromColumns, const TokenSpan* parent,
                      ExprNodeList* toColumns, int actions);
// The DEFERRABLE clause of the foreign key made last.
void deferForeignKey(CompileContext* ctx, bool deferred);
// Finishes the table. constraintStart is the comma before the table
// constraints (empty when there are none), end the closing parenthesis;
// options: 0x20 WITHOUT ROWID. For CREATE TABLE ... AS the select
// (borrowed; the caller frees it) and no tokens.
void endTable(CompileContext* ctx, const TokenSpan* constraintStart, const TokenSpan* end,
              int options, SelectTree* select);
constexpr int TABLE_OPTION_WITHOUT_ROWID = 0x20;

// CREATE VIEW; createToken is the CREATE keyword.
void createView(CompileContext* ctx, const TokenSpan* createToken, const TokenSpan* name1,
                const TokenSpan* name2, SelectTree* select, bool isTemp, bool ifNotExists);

// CREATE INDEX, and the indices of UNIQUE and PRIMARY KEY constraints (no
// name, no table, start or where: the table being defined; no columns:
// its last column with sortOrder). onError: 0 not unique, else the
// uniqueness conflict action.
void createIndex(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                 FromList* table, ExprNodeList* columns, int onError, const TokenSpan* start,
                 ExprNode* where, int sortOrder, bool ifNotExists);

// DROP TABLE / DROP VIEW / DROP INDEX of a one-item list; REINDEX [name].
void dropTable(CompileContext* ctx, FromList* name, bool isView, bool ifExists);
void dropIndex(CompileContext* ctx, FromList* name, bool ifExists);
void reindex(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2);

// ---------------------------------------------------------------------------
// SELECT, INSERT, UPDATE, DELETE. The statement's WITH clause is the
// context's `with` while these run.

// SELECT as a statement: its rows are the statement's result. Takes over
// select (compiler/select_statement.cpp).
void selectStatement(CompileContext* ctx, SelectTree* select);
// Codes the SELECT (borrowed) for the destination; non-zero on error. The
// compiler's own entry for every query, nested ones included.
int selectCode(CompileContext* ctx, SelectTree* select, SelectDest* dest);
// table: one item; select: none for DEFAULT VALUES; columns: none when
// not written.
void codeInsert(CompileContext* ctx, FromList* table, SelectTree* select, IdentList* columns,
                int onError);
// setList items carry the column names.
void codeUpdate(CompileContext* ctx, FromList* table, ExprNodeList* setList, ExprNode* where,
                int onError);
void codeDelete(CompileContext* ctx, FromList* table, ExprNode* where);

// ---------------------------------------------------------------------------
// PRAGMA name [= value]; value null when none; negative: the value was a
// number written with a minus sign (the token holds the digits only).
void pragma(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
            const TokenSpan* value, bool negative);

// ---------------------------------------------------------------------------
// ATTACH, DETACH, ALTER TABLE, ANALYZE, VACUUM.

// The internal functions the attach calls run.
extern const FunctionDef kAttachFunction;  // "korvex_attach", 3 arguments
extern const FunctionDef kDetachFunction;  // "korvex_detach", 1 argument
// authArg is one of file, name, key (not a tree of its own): ATTACH passes
// (file, file, name, key), DETACH (name, none, none, name).
void emitAttachCall(CompileContext* ctx, int action, const FunctionDef* function,
                    ExprNode* authArg, ExprNode* file, ExprNode* name, ExprNode* key);
void renameTable(CompileContext* ctx, FromList* table, const TokenSpan* newName);
// ALTER TABLE ... ADD: the column is then parsed by the CREATE TABLE column
// steps into the table this step makes; definition spans the column
// definition (a trailing ';' and white space may follow).
void beginAddColumn(CompileContext* ctx, FromList* table);
void finishAddColumn(CompileContext* ctx, const TokenSpan* definition);
void analyzeStatement(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2);
// VACUUM [name]: always the main database.
void vacuumStatement(CompileContext* ctx);

// ---------------------------------------------------------------------------
// Triggers. timing: TOKEN_BEFORE, TOKEN_AFTER, TOKEN_INSTEAD; operation:
// TOKEN_INSERT, TOKEN_DELETE, TOKEN_UPDATE (columns: UPDATE OF).
void beginTrigger(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2, int timing,
                  int operation, IdentList* columns, FromList* table, ExprNode* when, bool isTemp,
                  bool ifNotExists);
// steps in order; wholeText runs from the trigger's name to the end of END.
void finishTrigger(CompileContext* ctx, TriggerStepDef* steps, const TokenSpan* wholeText);
void dropTrigger(CompileContext* ctx, FromList* name, bool ifExists);

// ---------------------------------------------------------------------------
// CREATE VIRTUAL TABLE name USING module [(arguments)]. Each argument is
// the raw text between commas at parenthesis depth zero: the grammar
// extends the context's pending argument span token by token and ends it
// at each comma; finishing ends the last one. end is the closing
// parenthesis, or none without an argument list.
void beginVirtualTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                       const TokenSpan* module, bool ifNotExists);
void extendVirtualTableArg(CompileContext* ctx, const TokenSpan* token);
void endVirtualTableArg(CompileContext* ctx);
void finishVirtualTable(CompileContext* ctx, const TokenSpan* end);

}  // namespace korvex
