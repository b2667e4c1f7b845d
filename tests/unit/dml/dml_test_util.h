// Shared fixture of the data-changing statement tests: a connection on a
// fresh file, statements run with their error message returned, query
// results as sorted text, and the B-tree check of every tree of main.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/name_hash.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "sql/schema.h"
#include "storage/btree.h"

namespace korvex::testing {

// The words of text, sorted and joined by single spaces.
inline std::string normalize(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

class DmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "korvex-dml-" + std::to_string(getpid()) + ".db";
    reopen();
  }
  void TearDown() override {
    if (c_) EXPECT_EQ(closeConnection(c_), KORVEX_OK);
    remove();
  }
  void remove() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::remove((path_ + suffix).c_str());
    }
  }
  // A new, empty database file.
  void reopen() {
    if (c_) closeConnection(c_);
    c_ = nullptr;
    remove();
    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, nullptr, &c_), KORVEX_OK);
  }

  // Runs sql; "" on success, else the error message.
  std::string run(const std::string& sql) {
    char* error = nullptr;
    const int rc = executeSql(c_, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : (rc == KORVEX_OK ? "" : "error " + std::to_string(rc));
    memFree(error);
    return message;
  }

  // The rows of sql, each as its values joined by ':', sorted.
  std::string rows(const std::string& sql) {
    std::vector<std::string> out;
    char* error = nullptr;
    const int rc = executeSql(
        c_, sql.c_str(),
        [](void* arg, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; i++) row += (i ? ":" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(arg)->push_back(row);
          return 0;
        },
        &out, &error);
    if (rc != KORVEX_OK) {
      std::string m = error ? error : "error";
      memFree(error);
      return "<" + m + ">";
    }
    std::string joined;
    for (const auto& r : out) joined += r + " ";
    return normalize(joined);
  }

  // The B-tree check over every tree of main: "ok" or the report.
  std::string integrity() {
    SchemaCatalog* s = c_->databases[0].schema;
    std::vector<uint32_t> roots{1};
    for (HashElement* e = s->tables.first; e; e = e->next) {
      if (uint32_t root = static_cast<TableDef*>(e->data)->root) roots.push_back(root);
    }
    for (HashElement* e = s->indices.first; e; e = e->next) {
      roots.push_back(static_cast<IndexDef*>(e->data)->root);
    }
    std::sort(roots.begin(), roots.end());
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    BtreeFile* tree = c_->databases[0].btree;
    const bool own = c_->autocommit;
    if (own && btreeBeginTransaction(tree, 0) != KORVEX_OK) return "cannot read";
    int errors = 0;
    char* report = btreeIntegrityCheck(tree, roots.data(), int(roots.size()), 100, &errors);
    if (own) btreeCommit(tree);
    std::string result = report ? report : (errors ? "out of memory" : "ok");
    memFree(report);
    return result;
  }

  std::string path_;
  Connection* c_ = nullptr;
};

}  // namespace korvex::testing
