// Running whole SQL texts: executeSql runs every statement of a text,
// optionally calling back for each result row; getTable collects every row
// as text.
#pragma once

namespace korvex {

struct Connection;

// The row callback: argument, column count, column texts (null for NULL;
// the whole array is null on the empty-result call), column names. A
// non-zero answer aborts the run with KORVEX_ABORT.
using RowCallback = int (*)(void* arg, int columns, char** values, char** names);

// Runs every statement of sql. On error *errorText (when given) receives a
// copy of the connection's message from the global allocator (memFree).
int executeSql(Connection* c, const char* sql, RowCallback callback, void* arg, char** errorText);

// Runs sql and returns the results as one array of texts: the column names
// once, then every row's values (null for NULL). *table points at the
// names; free it with freeTable. On error *errorText as for executeSql.
int getTable(Connection* c, const char* sql, char*** table, int* rows, int* columns,
             char** errorText);
void freeTable(char** table);

}  // namespace korvex
