// loadStatistics and decodeStatistics: the estimates ANALYZE left in
// "korvex_stat1", read at every schema load.
#include "sql/statistics_load.h"

#include <cstring>

#include "compiler/log_count.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "core/execute_sql.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "sql/schema.h"

namespace korvex {

namespace {

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

struct StatisticsLoad {
  Connection* connection;
  const char* database;
};

// Row callback with values in the order tbl, idx, stat. It returns 0 even for rows it can't use,
// such as one naming a missing table, so the remaining rows are still read.
int statisticsRow(void* arg, int, char** values, char**) {
  auto* load = static_cast<StatisticsLoad*>(arg);
  Connection* c = load->connection;
  if (!values || !values[0] || !values[2]) return 0;
  TableDef* t = findTable(c, values[0], load->database);
  if (!t) return 0;
  IndexDef* index = nullptr;
  if (values[1]) {
    if (compareNoCase(values[0], values[1]) == 0) {
      // A table without row ids is recorded under its own name.
      index = primaryKeyIndex(t);
    } else {
      index = findIndex(c, values[1], load->database);
    }
  }
  // A null or unknown idx leaves index null, and only the leading row count is used, for the
  // table.
  if (index) {
    index->unordered = 0;
    // One number more than the key columns: "1000 10 1" for two columns fills rowEstimates[0..2],
    // the total first.
    decodeStatistics(values[2], index->keyColumnCount + 1, index->rowEstimates, index,
                     &index->rowWidth);
    // A partial index counts only the rows it holds, so its total says nothing about the table.
    if (!index->partialWhere) t->rowEstimate = index->rowEstimates[0];
  } else {
    decodeStatistics(values[2], 1, &t->rowEstimate, nullptr, &t->rowWidth);
  }
  return 0;
}

}  // namespace

void decodeStatistics(const char* text, int count, int16_t* out, IndexDef* index,
                      int16_t* widthOut) {
  const char* z = text;
  // Text that ends early leaves the rest of out untouched, so defaults set beforehand survive.
  for (int i = 0; *z && i < count; i++) {
    uint32_t v = 0;
    while (isDigit(uint8_t(*z))) v = v * 10 + uint32_t(*z++ - '0');
    out[i] = logCount(v);
    if (*z == ' ') z++;
  }
  if (index) {
    index->unordered = 0;
    index->noSkipScan = 0;
  }
  // Unknown words are skipped, as are numbers beyond count: with count 1, "1000 10 1" stores 1000
  // and passes over the rest.
  while (*z) {
    if (startsWith(z, "unordered")) {
      if (index) index->unordered = 1;
    } else if (startsWith(z, "sz=") && isDigit(uint8_t(z[3]))) {
      uint32_t v = 0;
      for (const char* d = z + 3; isDigit(uint8_t(*d)); d++) v = v * 10 + uint32_t(*d - '0');
      if (widthOut) *widthOut = logCount(v);
    } else if (startsWith(z, "noskipscan")) {
      if (index) index->noSkipScan = 1;
    }
    while (*z && *z != ' ') z++;
    while (*z == ' ') z++;
  }
}

int loadStatistics(Connection* c, int database) {
  SchemaCatalog* s = c->databases[database].schema;
  // Defaults go in before anything can fail, so each early return still leaves every index with
  // estimates.
  for (HashElement* e = s->indices.first; e; e = e->next) {
    defaultIndexEstimates(static_cast<IndexDef*>(e->data));
  }
  const char* name = c->databases[database].name;
  // findTable does not load, so the catalogue must already hold this database's tables.
  if (!findTable(c, "korvex_stat1", name)) return KORVEX_ERROR;
  char* sql = formatForConnection(c, "SELECT tbl,idx,stat FROM %Q.korvex_stat1", name);
  if (!sql) return KORVEX_NOMEM;
  StatisticsLoad load{c, name};
  int rc = executeSql(c, sql, statisticsRow, &load, nullptr);
  dbFree(c, sql);
  // Marks the connection as well, since the caller may ignore the result.
  if (rc == KORVEX_NOMEM) c->mallocFailed = true;
  return rc;
}

}  // namespace korvex
