// Name lookup in the catalogue (tables, indices, databases, two-part
// names, reserved names), loading on demand, and resetting schemas.
#include <cstring>

#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_name.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "sql/schema.h"
#include "sql/schema_load.h"
#include "vm/upper_layers.h"

namespace korvex {

namespace {

// Databases in lookup order: temp, main, then the attached ones.
inline int lookupSlot(int k) { return k < 2 ? k ^ 1 : k; }

// Walks the slots in lookup order, so with no database given a temp object hides one of the same
// name in main, and main hides the attached ones: k = 0, 1, 2, 3 visits slots 1, 0, 2, 3. The
// member pointer picks the hash, and T must be the type stored in it.
template <typename T>
T* findObject(Connection* c, const char* name, const char* database, NameHash SchemaCatalog::*hash) {
  for (int k = 0; k < c->databaseCount; k++) {
    const DatabaseSlot& slot = c->databases[lookupSlot(k)];
    if (database && (!slot.name || compareNoCase(database, slot.name) != 0)) continue;
    // A slot may have no catalogue, for instance after freeSchemas.
    if (!slot.schema) continue;
    if (void* p = hashFind(&(slot.schema->*hash), name)) return static_cast<T*>(p);
  }
  return nullptr;
}

}  // namespace

// Searches only what is already in memory and reports nothing on a miss; locateTable is the
// variant that loads first and raises the error.
TableDef* findTable(Connection* c, const char* name, const char* database) {
  return findObject<TableDef>(c, name, database, &SchemaCatalog::tables);
}

IndexDef* findIndex(Connection* c, const char* name, const char* database) {
  return findObject<IndexDef>(c, name, database, &SchemaCatalog::indices);
}

// Scans from the highest index down, so if two slots share a name the later one wins.
int findDatabase(Connection* c, const char* name) {
  if (!name) return -1;
  for (int i = c->databaseCount - 1; i >= 0; i--) {
    if (c->databases[i].name && compareNoCase(c->databases[i].name, name) == 0) return i;
  }
  return -1;
}

// Compares catalogue pointers, not names; -1 for null or a catalogue no slot holds.
int databaseOfSchema(Connection* c, const SchemaCatalog* s) {
  if (!s) return -1;
  for (int i = 0; i < c->databaseCount; i++) {
    if (c->databases[i].schema == s) return i;
  }
  return -1;
}

// A name written in the item wins over the one found through its schema. The result is borrowed
// from the item or the slot, so the caller must not free it.
const char* itemDatabaseName(Connection* c, const FromItem& item) {
  if (item.databaseName || !item.schema) return item.databaseName;
  const int i = databaseOfSchema(c, item.schema);
  return i >= 0 ? c->databases[i].name : nullptr;
}

int readSchema(CompileContext* ctx) {
  Connection* c = ctx->connection;
  // The load itself compiles statements that can get here; returning early keeps it from starting
  // again inside itself.
  if (c->initBusy) return KORVEX_OK;
  char* message = nullptr;
  const int rc = loadAllSchemas(c, &message);
  if (rc != KORVEX_OK) {
    if (message) {
      compileError(ctx, "%s", message);
    } else {
      compileError(ctx, "%s", resultCodeText(rc));
    }
    // Assigned after the report, so the loader's own code is what stays in the context.
    ctx->resultCode = rc;
  }
  dbFree(c, message);
  return rc;
}

// isView only changes the wording of the error: whatever findTable returns is passed on, table or
// view.
TableDef* locateTable(CompileContext* ctx, bool isView, const char* name, const char* database) {
  if (readSchema(ctx) != KORVEX_OK) return nullptr;
  TableDef* t = findTable(ctx->connection, name, database);
  if (!t) {
    const char* what = isView ? "no such view" : "no such table";
    if (database) {
      compileError(ctx, "%s: %s.%s", what, database, name);
    } else {
      compileError(ctx, "%s: %s", what, name);
    }
    ctx->checkSchema = true;
  }
  return t;
}

// For "aux.t1" name1 is the database and name2 the object; for plain "t1" name2 is empty and name1
// is the object. Returns the database index, or -1 once an error is recorded.
int resolveQualifiedName(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                         const TokenSpan** unqualified) {
  Connection* c = ctx->connection;
  if (name2 && name2->text && name2->length > 0) {
    if (c->initBusy) {
      // A stored schema text never names its own database.
      compileError(ctx, "corrupt database");
      return -1;
    }
    *unqualified = name2;
    char* database = copyTokenName(c, name1);
    const int i = database ? findDatabase(c, database) : -1;
    dbFree(c, database);
    if (i < 0) {
      // A null copy also gives i < 0; when memory ran out, the name must not be reported as
      // unknown.
      if (!c->mallocFailed) compileError(ctx, "unknown database %T", name1);
      return -1;
    }
    return i;
  }
  *unqualified = name1;
  return c->initDatabase;
}

// True means the error is already reported and the caller should stop. The prefix test ignores
// case, so "Korvex_x" is refused while "korvexx" passes. Schema loading is exempt because stored
// tables such as korvex_stat1 carry the prefix.
bool rejectReservedName(CompileContext* ctx, const char* name) {
  Connection* c = ctx->connection;
  if (!c->initBusy && !ctx->nested && !(c->optionFlags & OPT_WRITE_SCHEMA) &&
      compareNoCaseN(name, "korvex_", 7) == 0) {
    compileError(ctx, "object name reserved for internal use: %s", name);
    return true;
  }
  return false;
}

// --- resetting --------------------------------------------------------------

void resetSchema(Connection* c, int database) {
  if (database >= 0 && database < c->databaseCount) clearSchema(c, c->databases[database].schema);
  // Slot 1 is cleared along with any other database; when it was the one asked for, the line above
  // has done it.
  if (database != 1 && c->databaseCount > 1) clearSchema(c, c->databases[1].schema);
}

void resetAllSchemas(Connection* c) {
  for (int i = 0; i < c->databaseCount; i++) clearSchema(c, c->databases[i].schema);
  c->internalChanges = false;
  // Slots of detached databases go.
  int kept = 2;
  // Closes the gaps in place, leaving slots 0 and 1 alone: with five slots and no btree in slot 3,
  // slot 4 moves to 3 and the count becomes 4. The plain copy hands over the name and catalogue
  // pointers.
  for (int i = 2; i < c->databaseCount; i++) {
    DatabaseSlot& slot = c->databases[i];
    if (!slot.btree) {
      dbFree(c, const_cast<char*>(slot.name));
      freeSchemaCatalog(c, slot.schema);
      continue;
    }
    c->databases[kept++] = slot;
  }
  c->databaseCount = kept;
  // Back to the built-in array once only two slots remain. The copy must come before the free, and
  // the pointer test keeps fixedSlots itself from being freed.
  if (kept <= 2 && c->databases != c->fixedSlots) {
    std::memcpy(c->fixedSlots, c->databases, sizeof(DatabaseSlot) * 2);
    dbFree(c, c->databases);
    c->databases = c->fixedSlots;
  }
}

// The machine's hook (a failed Destroy, a changed cookie).
void resetDatabaseSchema(Connection* c, int index) { resetSchema(c, index); }

// --- the connection's slots -------------------------------------------------

int createDatabaseSchemas(Connection* c) {
  // Existing catalogues are kept, so a repeated call only fills gaps. If the second allocation
  // fails, the first catalogue stays in its slot for freeSchemas.
  for (int i = 0; i < 2; i++) {
    if (!c->databases[i].schema) c->databases[i].schema = newSchemaCatalog(c);
    if (!c->databases[i].schema) return KORVEX_NOMEM;
  }
  return KORVEX_OK;
}

void freeSchemas(Connection* c) {
  for (int i = 0; i < c->databaseCount; i++) {
    freeSchemaCatalog(c, c->databases[i].schema);
    // Nulled so that lookups skip the slot and createDatabaseSchemas can fill it again.
    c->databases[i].schema = nullptr;
  }
}

}  // namespace korvex
