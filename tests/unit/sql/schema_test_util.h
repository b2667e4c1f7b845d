// Shared fixture for the catalogue tests: an in-memory connection whose
// schema is read, and master-table rows fed to the loader's row callback
// as a schema load would (the CREATE texts then only build objects).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connection.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "core/statement.h"
#include "sql/schema.h"
#include "sql/schema_load.h"
#include "vm/program.h"

namespace korvex::testing {

struct RowResult {
  int rc;
  std::string message;
};

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openConnection(":memory:", OpenReadWrite | OpenCreate, nullptr, &c_), KORVEX_OK);
    char* message = nullptr;
    ASSERT_EQ(loadAllSchemas(c_, &message), KORVEX_OK);
    dbFree(c_, message);
  }
  void TearDown() override { EXPECT_EQ(closeConnection(c_), KORVEX_OK); }

  // One master-table row of database i, loaded as a schema load does.
  RowResult row(const char* name, const char* root, const char* sql, int database = 0) {
    char* message = nullptr;
    SchemaLoadState state{c_, database, &message, KORVEX_OK};
    const char* values[3] = {name, root, sql};
    const bool wasBusy = c_->initBusy;
    c_->initBusy = true;
    schemaRowCallback(&state, 3, const_cast<char**>(values), nullptr);
    c_->initBusy = wasBusy;
    RowResult r{state.rc, message ? message : ""};
    dbFree(c_, message);
    return r;
  }
  // A table row whose CREATE text must load.
  void table(const char* sql, const char* root = "2", int database = 0) {
    const RowResult r = row("x", root, sql, database);
    ASSERT_EQ(r.rc, KORVEX_OK) << sql << ": " << r.message;
  }

  TableDef* findT(const char* name, const char* database = nullptr) {
    return findTable(c_, name, database);
  }
  std::vector<std::string> indexNames(const TableDef* t) {
    std::vector<std::string> out;
    for (IndexDef* i = t->indices; i; i = i->next) out.push_back(i->name);
    return out;
  }
  // The table columns an index stores, by name ("rowid" for the row id),
  // each with its collation and "-" for a descending one.
  static std::string layout(const IndexDef* index) {
    std::string s;
    for (int i = 0; i < index->columnCount; i++) {
      if (i) s += ",";
      if (i == index->keyColumnCount) s += "| ";
      const int x = index->columns[i];
      s += x < 0 ? "rowid" : index->table->columns[x].name;
      if (index->sortOrders[i]) s += "-";
      if (index->collations[i] && std::string(index->collations[i]) != "BINARY") {
        s += std::string(" ") + index->collations[i];
      }
    }
    return s;
  }

  // Compiles sql (not run) and returns the program, or null with the
  // connection's message in message_.
  Statement* compile(const char* sql) {
    Statement* s = nullptr;
    const int rc = prepareStatement(c_, sql, -1, true, &s, nullptr);
    message_ = rc == KORVEX_OK ? "" : errorMessage(c_);
    rc_ = rc;
    return s;
  }
  // The texts the program writes as string constants, in order.
  static std::vector<std::string> strings(Statement* s) {
    std::vector<std::string> out;
    const Program* p = s->program;
    for (int i = 0; i < p->opCount; i++) {
      const Instruction& in = p->ops[i];
      if (in.opcode == op::String8 && in.p4.z) out.push_back(in.p4.z);
    }
    return out;
  }
  static int count(Statement* s, uint8_t opcode) {
    int n = 0;
    for (int i = 0; i < s->program->opCount; i++) n += s->program->ops[i].opcode == opcode;
    return n;
  }

  Connection* c_ = nullptr;
  std::string message_;
  int rc_ = 0;
};

}  // namespace korvex::testing
