// The columns and stored text of a table defined by a query (CREATE TABLE
// ... AS, and the column list of a view).
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/select.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "base/text_builder.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"
#include "sql/tokenizer.h"
#include "vm/value.h"

namespace korvex {

namespace {

bool isBareWordChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_';
}

// A name goes into SQL text bare when it is a plain word that is no keyword.
bool needsQuotes(const char* name) {
  int n = 0;
  while (isBareWordChar(name[n])) n++;
  return n == 0 || name[n] != 0 || (name[0] >= '0' && name[0] <= '9') ||
         keywordKind(name, uint32_t(n)) != TOKEN_ID;
}

// The length of a name quoted: one more per double quote inside, plus two.
int64_t quotedLength(const char* name) {
  int64_t n = 2;
  for (const char* z = name; *z; z++) n += *z == '"' ? 2 : 1;
  return n;
}

void appendName(TextBuilder* b, const char* name) {
  if (!needsQuotes(name)) {
    textAppendAll(b, name);
    return;
  }
  textAppend(b, "\"", 1);
  for (const char* z = name; *z; z++) {
    textAppend(b, z, 1);
    if (*z == '"') textAppend(b, "\"", 1);
  }
  textAppend(b, "\"", 1);
}

}  // namespace

char* createTableText(CompileContext* ctx, const TableDef* t) {
  Connection* c = ctx->connection;
  int64_t estimate = quotedLength(t->name);
  for (int i = 0; i < t->columnCount; i++) estimate += quotedLength(t->columns[i].name) + 5;
  // Short definitions stay on one line; longer ones get a column a line.
  const bool oneLine = estimate < 50;
  const char* separator = oneLine ? "" : "\n  ";
  const char* between = oneLine ? "," : ",\n  ";
  const char* closing = oneLine ? ")" : "\n)";
  static const char* const kTypeWords[] = {"", " TEXT", " NUM", " INT", " REAL"};
  TextBuilder b;
  textBuilderInit(&b, &c->mallocFailed, nullptr, 0, c->limits[LIMIT_LENGTH]);
  textAppendAll(&b, "CREATE TABLE ");
  appendName(&b, t->name);
  textAppend(&b, "(", 1);
  for (int i = 0; i < t->columnCount; i++) {
    textAppendAll(&b, separator);
    separator = between;
    appendName(&b, t->columns[i].name);
    const int k = t->columns[i].affinity - AFFINITY_BLOB;
    textAppendAll(&b, kTypeWords[k >= 0 && k <= 4 ? k : 0]);
  }
  textAppendAll(&b, closing);
  return textFinish(&b);
}

bool setColumnsFromSelect(CompileContext* ctx, TableDef* t, SelectTree* select) {
  Connection* c = ctx->connection;
  SelectTree* first = select;
  while (first->prior) first = first->prior;
  int count = 0;
  char** names = columnsFromResultList(ctx, first->resultList, &count);
  if (!names) return false;
  auto* columns = static_cast<ColumnDef*>(
      dbAllocZero(c, int64_t(count > 0 ? count : 1) * int64_t(sizeof(ColumnDef))));
  if (!columns) {
    for (int i = 0; i < count; i++) dbFree(c, names[i]);
    dbFree(c, names);
    return false;
  }
  for (int i = 0; i < count; i++) {
    ColumnDef& column = columns[i];
    column.name = names[i];
    const char affinity = exprAffinity(first->resultList->items[i].expr);
    column.affinity = affinity ? affinity : AFFINITY_BLOB;
    column.sizeEstimate = 1;
  }
  dbFree(c, names);
  // The table had no columns of its own (CREATE TABLE ... AS, a view).
  for (int i = 0; i < t->columnCount; i++) dbFree(c, t->columns[i].name);
  dbFree(c, t->columns);
  t->columns = columns;
  t->columnCount = int16_t(count);
  return true;
}

}  // namespace korvex
