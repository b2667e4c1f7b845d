// Loading schemas: loadAllSchemas, loadSchema, and the master-row callback
// (also what ParseSchema feeds) with its corruption rules.
#include "sql/schema_load.h"

#include <cstdint>
#include <cstring>

#include "base/allocator.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/execute_sql.h"
#include "base/format.h"
#include "base/global_log.h"
#include "base/numeric_parse.h"
#include "base/result_codes.h"
#include "core/statement.h"
#include "sql/schema.h"
#include "sql/statistics_load.h"
#include "sql/tokenizer.h"
#include "storage/btree.h"

namespace korvex {

namespace {

// Replaces *slot (connection allocator) by the formatted text.
void setMessage(Connection* c, char** slot, const char* format, const char* a, const char* b) {
  if (!slot) return;
  char* text = formatForConnection(c, format, a, b);
  dbFree(c, *slot);
  *slot = text;
}

// A malformed schema: the message names the object, and the compiler's
// message (or another detail) follows it.
void markSchemaCorrupt(SchemaLoadState* state, const char* name, const char* extra) {
  Connection* c = state->connection;
  if (!c->mallocFailed && !(c->optionFlags & OPT_RECOVERY_MODE)) {
    setMessage(c, state->errorMessage, "malformed database schema (%s)", name ? name : "?",
               nullptr);
    if (extra && state->errorMessage && *state->errorMessage) {
      char* previous = *state->errorMessage;
      *state->errorMessage = formatForConnection(c, "%s - %s", previous, extra);
      dbFree(c, previous);
    }
  }
  if (c->mallocFailed) {
    state->rc = KORVEX_NOMEM;
  } else {
    state->rc = KORVEX_CORRUPT;
    reportCorruption(__LINE__);
  }
}

// The next token of text that is not white space or a comment.
int nextSignificant(const char** text) {
  for (;;) {
    if (!**text) return TOKEN_END_OF_INPUT;
    int kind = 0;
    const uint32_t length = nextToken(*text, &kind);
    *text += length;
    if (kind != TOKEN_SPACE) return kind;
  }
}

// Compiles one row's CREATE text in initialisation mode.
void compileSchemaRow(SchemaLoadState* state, const char* name, const char* root,
                      const char* sql) {
  Connection* c = state->connection;
  const int savedDatabase = c->initDatabase;
  c->initDatabase = state->database;
  int64_t page = 0;
  parseInt64(root, int(std::strlen(root)), ENC_UTF8, &page);
  c->initRoot = uint32_t(page);
  c->initOrphanTrigger = false;
  Statement* s = nullptr;
  int rc = compileStatement(c, sql, -1, false, nullptr, &s, nullptr);
  c->initDatabase = savedDatabase;
  c->initRoot = 0;
  if (s) finalizeStatement(s);
  if (rc != KORVEX_OK && !c->initOrphanTrigger) {
    state->rc = rc;
    if (rc == KORVEX_NOMEM) {
      c->mallocFailed = true;
    } else if (rc != KORVEX_INTERRUPT && (rc & 0xff) != KORVEX_LOCKED) {
      markSchemaCorrupt(state, name, errorMessage(c));
    }
  }
  c->initOrphanTrigger = false;
}

bool isInt32Text(const char* text, uint32_t* out) {
  int64_t v = 0;
  if (!text || parseInt64(text, int(std::strlen(text)), ENC_UTF8, &v) != 0 || v < INT32_MIN ||
      v > INT32_MAX) {
    return false;
  }
  *out = uint32_t(v);
  return true;
}

// The row callback with the synthetic row allowed through.
int handleRow(SchemaLoadState* state, char** values, bool fromFile) {
  Connection* c = state->connection;
  SchemaCatalog* s = c->databases[state->database].schema;
  s->flags &= uint8_t(~SCHEMA_EMPTY);
  if (c->mallocFailed) {
    markSchemaCorrupt(state, values ? values[0] : nullptr, nullptr);
    return 1;
  }
  if (!values) return 0;
  const char* name = values[0];
  const char* root = values[1];
  const char* sql = values[2];
  if (!root) {
    markSchemaCorrupt(state, name, nullptr);
  } else if (sql && sql[0]) {
    // The text comes from the file: compiling it must never do more than
    // define an object.
    if (fromFile && !isSchemaStatementText(sql)) {
      markSchemaCorrupt(state, name, "not a CREATE statement");
    } else {
      compileSchemaRow(state, name, root, sql);
    }
  } else if (!name) {
    markSchemaCorrupt(state, nullptr, nullptr);
  } else {
    // The index of a UNIQUE or PRIMARY KEY constraint: compiling its table
    // made it; the row gives its root page.
    IndexDef* index = findIndex(c, name, c->databases[state->database].name);
    if (index && !isInt32Text(root, &index->root)) {
      markSchemaCorrupt(state, name, "invalid rootpage");
    }
    // A missing index belongs to a table that a temp table shadows.
  }
  return 0;
}

// Runs the master-table query of database i with the authorizer off.
int runMasterQuery(Connection* c, SchemaLoadState* state) {
  const int i = state->database;
  char* sql = formatForConnection(c, "SELECT name, rootpage, sql FROM '%q'.%s ORDER BY rowid",
                                  c->databases[i].name, masterTableName(i));
  if (!sql) return KORVEX_NOMEM;
  auto* authorizer = c->authorizer;
  c->authorizer = nullptr;
  int rc = executeSql(c, sql, schemaRowCallback, state, nullptr);
  c->authorizer = authorizer;
  dbFree(c, sql);
  if (rc == KORVEX_OK) rc = state->rc;
  return rc;
}

}  // namespace

bool isSchemaStatementText(const char* text) {
  if (nextSignificant(&text) != TOKEN_CREATE) return false;
  switch (nextSignificant(&text)) {
    case TOKEN_TABLE:
    case TOKEN_INDEX:
    case TOKEN_VIEW:
    case TOKEN_TRIGGER:
      return true;
    case TOKEN_UNIQUE:
      return nextSignificant(&text) == TOKEN_INDEX;
    case TOKEN_VIRTUAL:
      return nextSignificant(&text) == TOKEN_TABLE;
    default:
      return false;
  }
}

int schemaRowCallback(void* arg, int, char** values, char**) {
  return handleRow(static_cast<SchemaLoadState*>(arg), values, true);
}

int loadSchema(Connection* c, int i, char** errorMessage) {
  DatabaseSlot& slot = c->databases[i];
  SchemaCatalog* s = slot.schema;
  SchemaLoadState state{c, i, errorMessage, KORVEX_OK};

  // The master table defines itself.
  {
    const char* row[3] = {masterTableName(i), "1", i == 1 ? kTempMasterTableText : kMasterTableText};
    handleRow(&state, const_cast<char**>(row), false);
    if (state.rc != KORVEX_OK) {
      if (state.rc == KORVEX_NOMEM) c->mallocFailed = true;
      return state.rc;
    }
    if (TableDef* master = findTable(c, masterTableName(i), slot.name)) {
      master->flags |= TABLE_READ_ONLY;
    }
  }

  BtreeFile* tree = slot.btree;
  if (!tree) {
    // A temporary database that was never opened has nothing more.
    if (i == 1) s->flags |= SCHEMA_LOADED;
    return KORVEX_OK;
  }

  int rc = KORVEX_OK;
  bool openedTransaction = false;
  if (!btreeIsInReadTransaction(tree)) {
    rc = btreeBeginTransaction(tree, 0);
    if (rc != KORVEX_OK) {
      setMessage(c, errorMessage, "%s", resultCodeText(rc), nullptr);
      if (rc == KORVEX_NOMEM || rc == KORVEX_IOERR_NOMEM) c->mallocFailed = true;
      return rc;
    }
    openedTransaction = true;
  }

  uint32_t meta[5] = {0, 0, 0, 0, 0};
  for (int k = 0; k < 5 && rc == KORVEX_OK; k++) rc = btreeGetMeta(tree, k + 1, &meta[k]);
  if (rc == KORVEX_OK) {
    s->schemaCookie = meta[META_SCHEMA_VERSION - 1];
    const uint32_t encoding = meta[META_TEXT_ENCODING - 1];
    if (encoding) {
      if (i == 0) {
        const uint8_t e = uint8_t(encoding & 3);
        c->encoding = e ? e : ENC_UTF8;
      } else if (encoding != c->encoding) {
        setMessage(c, errorMessage,
                   "attached databases must use the same text encoding as main database",
                   nullptr, nullptr);
        rc = KORVEX_ERROR;
      }
    } else {
      s->flags |= SCHEMA_EMPTY;
    }
  }
  if (rc == KORVEX_OK) {
    s->encoding = c->encoding;
    if (s->cacheSize == 0) {
      s->cacheSize = kDefaultCacheSize;
      btreeSetCacheSize(tree, s->cacheSize);
    }
    const uint32_t format = meta[META_FILE_FORMAT - 1];
    s->fileFormat = uint8_t(format == 0 ? 1 : format > kMaxFileFormat ? kMaxFileFormat : format);
    if (format > kMaxFileFormat) {
      setMessage(c, errorMessage, "unsupported file format", nullptr, nullptr);
      rc = KORVEX_ERROR;
    } else if (i == 0 && format >= 4) {
      c->optionFlags &= ~OPT_LEGACY_FILE_FORMAT;
    }
  }
  if (rc == KORVEX_OK) {
    // A file without pages has no master-table rows to read.
    if (btreeLastPage(tree) > 0) rc = runMasterQuery(c, &state);
    if (rc == KORVEX_OK) loadStatistics(c, i);
    if (c->mallocFailed) {
      rc = KORVEX_NOMEM;
      resetAllSchemas(c);
    }
    if (rc == KORVEX_OK || (c->optionFlags & OPT_RECOVERY_MODE)) {
      // In recovery mode whatever compiled counts, so that the master
      // table itself stays readable.
      s->flags |= SCHEMA_LOADED;
      rc = KORVEX_OK;
    }
  }
  if (openedTransaction) btreeCommit(tree);
  if (rc == KORVEX_NOMEM || rc == KORVEX_IOERR_NOMEM) c->mallocFailed = true;
  return rc;
}

int loadAllSchemas(Connection* c, char** errorMessage) {
  const bool hadInternalChanges = c->internalChanges;
  const bool wasBusy = c->initBusy;
  int rc = KORVEX_OK;
  c->initBusy = true;
  if (SchemaCatalog* main = c->databases[0].schema) c->encoding = main->encoding;
  for (int i = 0; rc == KORVEX_OK && i < c->databaseCount; i++) {
    if (i == 1) continue;
    SchemaCatalog* s = c->databases[i].schema;
    if (!s || (s->flags & SCHEMA_LOADED)) continue;
    rc = loadSchema(c, i, errorMessage);
    if (rc != KORVEX_OK) resetSchema(c, i);
  }
  if (rc == KORVEX_OK && c->databaseCount > 1) {
    SchemaCatalog* temp = c->databases[1].schema;
    if (temp && !(temp->flags & SCHEMA_LOADED)) {
      rc = loadSchema(c, 1, errorMessage);
      if (rc != KORVEX_OK) resetSchema(c, 1);
    }
  }
  c->initBusy = wasBusy;
  if (rc == KORVEX_OK && !hadInternalChanges) c->internalChanges = false;
  return rc;
}

}  // namespace korvex
