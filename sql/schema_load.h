// Reading a database's schema from its master table into its catalogue.
//
// Loading compiles the CREATE statement of every master-table row with the
// connection in initialisation mode: the schema statements then only build
// the in-memory objects, with the root page the row names, instead of
// emitting code (sql/create_*.cpp test Connection::initBusy). The texts come
// from the file, so only CREATE TABLE, INDEX, VIEW, TRIGGER and VIRTUAL
// TABLE texts are compiled; any other text marks the schema malformed.
#pragma once

#include "vm/upper_layers.h"

namespace korvex {

struct Connection;

// Loads every schema not loaded yet: main and the attached databases in
// index order, then temp. A failure resets the schema that failed (and
// temp's) and stops. *errorMessage receives the message (connection
// allocator; the caller frees it) or stays null.
int loadAllSchemas(Connection* c, char** errorMessage);
// Loads the schema of database i (see the README for the steps).
int loadSchema(Connection* c, int database, char** errorMessage);

// schemaRowCallback and SchemaLoadState (one master-table row of a database,
// as a schema load feeds it) are declared with the machine's schema
// interface in vm/upper_layers.h: ParseSchema calls them.

// Whether text, the sql of a master-table row, is a statement a schema may
// hold: CREATE TABLE, CREATE [UNIQUE] INDEX, CREATE VIEW, CREATE TRIGGER or
// CREATE VIRTUAL TABLE.
bool isSchemaStatementText(const char* text);

}  // namespace korvex
