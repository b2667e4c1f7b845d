// The catalogue's answers to the machine (the schema instructions and the
// transaction check): declared by the machine for the layers above it,
// defined in sql/schema_hooks.cpp.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;

// The schema cookie and generation of database db's catalogue (0 when it
// has none); SetCookie keeps the cookie and the file format in step.
uint32_t schemaCookie(Connection* c, int db);
uint32_t schemaGeneration(Connection* c, int db);
void setSchemaCookie(Connection* c, int db, uint32_t cookie);
void setSchemaFileFormat(Connection* c, int db, uint8_t format);
uint8_t schemaFileFormat(Connection* c, int db);
// Destroy under auto-vacuum moved root page `from` into `to`.
void schemaRootMoved(Connection* c, int db, uint32_t from, uint32_t to);
// DropTable, DropIndex, DropTrigger: the named object leaves the schema.
void unlinkSchemaTable(Connection* c, int db, const char* name);
void unlinkSchemaIndex(Connection* c, int db, const char* name);
void unlinkSchemaTrigger(Connection* c, int db, const char* name);
// LoadAnalysis: the statistics of database db are read again.
int loadAnalysis(Connection* c, int db);

}  // namespace korvex
