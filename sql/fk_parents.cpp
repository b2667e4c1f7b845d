// The foreign keys that refer to a table, and forgetting the action
// triggers generated for them when the table leaves its schema. Kept apart
// from the enforcement code: the schema hooks use it on every DROP TABLE.
#include "sql/fk_internal.h"
#include "sql/schema.h"

namespace korvex {

ForeignKeyDef* fkParentsOf(TableDef* t) {
  if (!t->schema) return nullptr;
  return static_cast<ForeignKeyDef*>(hashFind(&t->schema->foreignKeys, t->name));
}

void fkForgetActions(Connection* c, TableDef* parent) {
  for (ForeignKeyDef* fk = fkParentsOf(parent); fk; fk = fk->nextOfParent) {
    for (TriggerDef*& trigger : fk->actionTriggers) {
      freeTrigger(c, trigger);
      trigger = nullptr;
    }
  }
}

}  // namespace korvex
