// The schema catalogue as the compiler sees it (compiler/schema_access.h),
// for a build without the catalogue: no table exists, so lookups fail
// with the catalogue's own message, the table and column facts can never
// be asked (no TableDef reaches the compiler), and no database needs a
// schema check. Each definition is replaced by the catalogue's when it
// lands; collation lookup and the type rule are complete already.
#include <cstring>
#include <initializer_list>

#include "base/utf.h"
#include "compiler/compile_context.h"
#include "compiler/schema_access.h"
#include "compiler/syntax_tree.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"

namespace korvex {

const char* tableName(const TableDef*) { return nullptr; }
int tableColumnCount(const TableDef*) { return 0; }
int tableIntegerKey(const TableDef*) { return -1; }
bool tableHasRowid(const TableDef*) { return true; }
bool tableIsView(const TableDef*) { return false; }
bool tableIsVirtual(const TableDef*) { return false; }
SchemaCatalog* tableSchema(const TableDef*) { return nullptr; }
const char* tableColumnName(const TableDef*, int) { return nullptr; }
const char* tableColumnType(const TableDef*, int) { return nullptr; }
const char* tableColumnCollation(const TableDef*, int) { return nullptr; }
char tableColumnAffinity(const TableDef*, int) { return 'A'; }
bool tableColumnNotNull(const TableDef*, int) { return false; }
bool tableColumnHidden(const TableDef*, int) { return false; }
int tableColumnStoragePosition(const TableDef*, int i) { return i; }
Value* tableColumnDefault(Connection*, const TableDef*, int) { return nullptr; }

int schemaDatabaseIndex(Connection* c, const SchemaCatalog* s) {
  if (!s) return -1;
  for (int i = 0; i < c->databaseCount; i++) {
    if (c->databases[i].schema == s) return i;
  }
  return -1;
}

bool locateFromTable(CompileContext* ctx, FromItem* item) {
  if (item->databaseName) {
    compileError(ctx, "no such table: %s.%s", item->databaseName, item->tableName);
  } else {
    compileError(ctx, "no such table: %s", item->tableName);
  }
  ctx->checkSchema = true;
  return false;
}

void releaseFromTable(Connection*, TableDef*) {}

int findInTableIndex(CompileContext*, ExprNode*, SelectTree*, int, int, int*) { return 0; }

FunctionDef* virtualTableOverload(Connection*, FunctionDef* def, int, ExprNode*) { return def; }

bool ephemeralTablesAvailable() { return false; }

bool schemaChangedOnDisk(Connection*) { return false; }

void codeSchemaChecks(CompileContext*) {}

namespace {

bool usable(const CollationDef* coll) { return coll && coll->compare; }

}  // namespace

CollationDef* getCollation(CompileContext* ctx, const char* name) {
  Connection* c = ctx->connection;
  const uint8_t encoding = c->encoding;
  CollationDef* coll = findCollation(c, encoding, name, false);
  if (!usable(coll) && name) {
    // The application may define it on demand.
    if (c->collationNeeded) {
      c->collationNeeded(c->collationNeededArg, c, encoding, name);
    } else if (c->collationNeeded16) {
      const int length = int(std::strlen(name));
      auto* wide = static_cast<uint8_t*>(dbAlloc(c, 2 * int64_t(length) + 2));
      if (wide) {
        // UTF-16 in machine (little-endian) order.
        const int bytes = utf8ToUtf16(reinterpret_cast<const uint8_t*>(name), length, wide, false);
        wide[bytes] = wide[bytes + 1] = 0;
        c->collationNeeded16(c->collationNeededArg, c, c->encoding, wide);
        dbFree(c, wide);
      }
    }
    coll = findCollation(c, encoding, name, false);
    if (coll && !coll->compare) {
      // Defined for another encoding only: borrow that comparison.
      for (uint8_t other : {ENC_UTF16BE, ENC_UTF16LE, ENC_UTF8}) {
        const CollationDef* source = findCollation(c, other, name, false);
        if (usable(source)) {
          coll->compare = source->compare;
          coll->userArg = source->userArg;
          coll->destructor = nullptr;
          break;
        }
      }
    }
  }
  if (!usable(coll)) {
    compileError(ctx, "no such collation sequence: %s", name ? name : "BINARY");
    return nullptr;
  }
  return coll;
}

}  // namespace korvex
