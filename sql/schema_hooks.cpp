// What the machine asks of the catalogue while a program runs: the cookie,
// generation and file format of a database's schema, keeping them in step
// with SetCookie, following a root page that auto-vacuum moved, removing
// dropped objects, and reloading statistics.
#include "base/result_codes.h"
#include "core/connection.h"
#include "sql/fk_internal.h"
#include "sql/schema.h"
#include "sql/schema_hooks.h"
#include "sql/statistics_load.h"

namespace korvex {

namespace {

// Answers the running program's questions about a database's catalogue and applies its changes to
// it. Every entry point that touches a catalogue directly looks it up here; a bad index or an
// absent catalogue gives null, which getters turn into a default and the others into no action.
// The unlink functions remove the name from its hash, then clear other pointers to the object,
// then release it.
SchemaCatalog* schemaOf(Connection* c, int db) {
  return db >= 0 && db < c->databaseCount ? c->databases[db].schema : nullptr;
}

}  // namespace

uint32_t schemaCookie(Connection* c, int db) {
  SchemaCatalog* s = schemaOf(c, db);
  return s ? s->schemaCookie : 0;
}

uint32_t schemaGeneration(Connection* c, int db) {
  SchemaCatalog* s = schemaOf(c, db);
  return s ? s->generation : 0;
}

// schemaChangedOnDisk compares this value with the file's; left behind, it would make the
// connection discard its own up-to-date schema.
void setSchemaCookie(Connection* c, int db, uint32_t cookie) {
  if (SchemaCatalog* s = schemaOf(c, db)) s->schemaCookie = cookie;
}

void setSchemaFileFormat(Connection* c, int db, uint8_t format) {
  if (SchemaCatalog* s = schemaOf(c, db)) s->fileFormat = format;
}

uint8_t schemaFileFormat(Connection* c, int db) {
  SchemaCatalog* s = schemaOf(c, db);
  return s ? s->fileFormat : uint8_t(kMaxFileFormat);
}

void schemaRootMoved(Connection* c, int db, uint32_t from, uint32_t to) {
  SchemaCatalog* s = schemaOf(c, db);
  if (!s) return;
  for (HashElement* e = s->tables.first; e; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    // The scan does not stop at a match, and indices are searched as well, since either kind of
    // object may own the moved page.
    if (t->root == from) t->root = to;
  }
  for (HashElement* e = s->indices.first; e; e = e->next) {
    auto* index = static_cast<IndexDef*>(e->data);
    if (index->root == from) index->root = to;
  }
}

void unlinkSchemaTable(Connection* c, int db, const char* name) {
  SchemaCatalog* s = schemaOf(c, db);
  if (!s) return;
  // Inserting null removes the entry and returns what it held, or null for an unknown name.
  auto* t = static_cast<TableDef*>(hashInsert(&s->tables, name, nullptr));
  if (t) {
    if (s->sequenceTable == t) s->sequenceTable = nullptr;
    fkForgetActions(c, t);
    // Drops the catalogue's reference; a statement still holding the table keeps it alive.
    releaseTable(c, t);
  }
  c->internalChanges = true;
}

void unlinkSchemaIndex(Connection* c, int db, const char* name) {
  SchemaCatalog* s = schemaOf(c, db);
  if (!s) return;
  auto* index = static_cast<IndexDef*>(hashInsert(&s->indices, name, nullptr));
  if (index) {
    // Walking the links rather than the indices handles the head like any other entry. Left on the
    // list, the index would be freed again by releaseTable.
    for (IndexDef** link = &index->table->indices; *link; link = &(*link)->next) {
      if (*link == index) {
        *link = index->next;
        break;
      }
    }
    freeIndex(c, index);
  }
  c->internalChanges = true;
}

void unlinkSchemaTrigger(Connection* c, int db, const char* name) {
  SchemaCatalog* s = schemaOf(c, db);
  if (!s) return;
  auto* trigger = static_cast<TriggerDef*>(hashInsert(&s->triggers, name, nullptr));
  if (trigger) {
    // A trigger whose table is in another schema skips this list and only leaves its own hash.
    if (trigger->schema == trigger->tableSchema) {
      if (auto* t = static_cast<TableDef*>(hashFind(&trigger->tableSchema->tables, trigger->tableName))) {
        for (TriggerDef** link = &t->triggers; *link; link = &(*link)->next) {
          if (*link == trigger) {
            *link = trigger->next;
            break;
          }
        }
      }
    }
    freeTrigger(c, trigger);
  }
  c->internalChanges = true;
}

int loadAnalysis(Connection* c, int db) {
  // Missing statistics only leave the default estimates.
  return loadStatistics(c, db) == KORVEX_NOMEM ? KORVEX_NOMEM : KORVEX_OK;
}

}  // namespace korvex
