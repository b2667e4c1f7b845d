// Shared scaffolding for the machine's tests: a connection, an assembler
// that turns hand-written instructions into a Statement, and helpers that
// step a statement and collect its rows as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/statement.h"
#include "tests/support/test_platform.h"
#include "vm/opcodes.h"
#include "vm/program.h"

namespace korvex::testing {

inline std::string scratchDatabase(const char* name) {
  std::string dir = ::testing::TempDir() + "korvex-vm-" + std::to_string(currentProcessId());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name;
  std::remove(path.c_str());
  return path;
}

// Assembles one program. Registers are numbered from 1; finish() wraps the
// program in a Statement of the connection (which then owns it).
class Assembler {
 public:
  explicit Assembler(Connection* c) : c_(c), p_(newProgram(c)) {}
  ~Assembler() {
    if (p_) freeProgram(p_);
  }
  Program* program() { return p_; }
  // Gives the program up (for takeSubProgram, which frees it).
  Program* take() {
    Program* p = p_;
    p_ = nullptr;
    return p;
  }
  // Each emitter does nothing when the program could not be made (tests
  // that inject allocation failures assemble under them too).
  int op(uint8_t opcode, int p1 = 0, int p2 = 0, int p3 = 0) {
    return p_ ? emitOp(p_, opcode, p1, p2, p3) : 1;
  }
  int op4(uint8_t opcode, int p1, int p2, int p3, const void* p4, int kind, uint8_t p5 = 0) {
    if (!p_) return 1;
    int address = emitOp4(p_, opcode, p1, p2, p3, p4, kind);
    setP5(p_, address, p5);
    return address;
  }
  int op5(uint8_t opcode, int p1, int p2, int p3, uint8_t p5) {
    if (!p_) return 1;
    int address = emitOp(p_, opcode, p1, p2, p3);
    setP5(p_, address, p5);
    return address;
  }
  int label() { return p_ ? newLabel(p_) : -1; }
  void place(int label) {
    if (p_) placeLabel(p_, label);
  }
  int here() const { return p_ ? currentAddress(p_) : 0; }

  // Finishes the program and makes the statement; null on failure (rc in
  // *rc when given).
  Statement* finish(int registers, int columns, const char* sql = nullptr, int parameters = 0,
                    char** names = nullptr, uint8_t explain = 0, int* rc = nullptr,
                    int cursors = 0) {
    if (!p_) {
      if (rc) *rc = KORVEX_NOMEM;
      return nullptr;
    }
    ProgramLayout layout{};
    layout.registerCount = registers;
    layout.cursorCount = cursors;
    layout.parameterCount = parameters;
    layout.parameterNames = names;
    layout.explainMode = explain;
    int result = finishProgram(p_, layout);
    if (result == KORVEX_OK && !explain) result = setResultColumns(p_, columns);
    Statement* s = nullptr;
    if (result == KORVEX_OK) {
      result = makeStatement(c_, p_, sql, -1, true, &s);
      p_ = nullptr;
    }
    if (rc) *rc = result;
    return s;
  }

 private:
  Connection* c_;
  Program* p_;
};

// The text of a column as the tests compare it: "NULL", or the UTF-8 text
// of the value (numbers in their text form).
inline std::string columnString(Statement* s, int i) {
  if (columnType(s, i) == DATATYPE_NULL) return "NULL";
  const char* text = columnText(s, i);
  return text ? std::string(text, size_t(columnBytes(s, i))) : std::string("<nomem>");
}

// Steps until the statement stops; returns the rows, *last the final code.
inline std::vector<std::vector<std::string>> collectRows(Statement* s, int* last = nullptr) {
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = stepStatement(s)) == KORVEX_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < columnCount(s); i++) row.push_back(columnString(s, i));
    rows.push_back(row);
  }
  if (last) *last = rc;
  return rows;
}

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openConnection(scratchDatabase("vm.db").c_str(), OpenReadWrite | OpenCreate,
                             nullptr, &c),
              KORVEX_OK);
  }
  void TearDown() override {
    while (c->statements) finalizeStatement(c->statements);
    EXPECT_EQ(closeConnection(c), KORVEX_OK);
  }
  Connection* c = nullptr;
};

}  // namespace korvex::testing
