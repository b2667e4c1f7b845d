// Shared fixture of the data-changing statement tests: a connection on a
// fresh file, statements run with their error message returned, query
// results as sorted text, the B-tree check of every tree of main, and a
// check that every index holds exactly the entries its table's rows call
// for.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/name_hash.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/execute_sql.h"
#include "sql/schema.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/pager.h"
#include "tests/support/test_platform.h"
#include "vm/key.h"
#include "vm/value.h"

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
    path_ = ::testing::TempDir() + "korvex-dml-" + std::to_string(currentProcessId()) + ".db";
    reopen();
  }
  void TearDown() override {
    if (c_) {
      EXPECT_EQ(closeConnection(c_), KORVEX_OK);
    }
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
    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, vfs_, &c_), KORVEX_OK);
  }

  // The open connection's main database goes over to the write-ahead log.
  void enterLogMode() {
    int mode = JournalWal;
    ASSERT_EQ(btreeSetJournalMode(c_->databases[0].btree, &mode), KORVEX_OK);
    ASSERT_EQ(mode, JournalWal);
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
    std::vector<std::string> out = rowList(sql);
    if (out.size() == 1 && out[0].rfind("<", 0) == 0) return out[0];
    std::string joined;
    for (const auto& r : out) joined += r + " ";
    return normalize(joined);
  }

  // The B-tree check over every tree of main, then PRAGMA integrity_check:
  // "ok" or the report.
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
    if (result != "ok") return result;
    // And the engine's own check, which also compares every index with its
    // table and walks the free list.
    std::string pragma;
    for (const std::string& row : rowList("PRAGMA integrity_check")) pragma += (pragma.empty() ? "" : "; ") + row;
    return pragma;
  }

  // "" when every index of main holds exactly one entry per row of its
  // table (each row its WHERE admits, for a partial index), with the row's
  // values (the index's columns, then the row id or
  // primary key); else what differs. The entries are read from the index
  // trees themselves, the expected ones through a scan of the table.
  std::string indexMismatch() {
    std::string report;
    SchemaCatalog* s = c_->databases[0].schema;
    for (HashElement* e = s->indices.first; e; e = e->next) {
      auto* index = static_cast<IndexDef*>(e->data);
      TableDef* t = index->table;
      // A table without row ids lives in its primary key's tree.
      if (!tableHasRowidStorage(t) && index == primaryKeyIndex(t)) continue;
      std::string select = "SELECT ";
      for (int i = 0; i < index->columnCount; i++) {
        const int col = index->columns[i];
        select += std::string(i ? ", " : "") + "\"" + (col < 0 ? "rowid" : t->columns[col].name) + "\"";
      }
      select += std::string(" FROM \"") + t->name + "\"";
      if (index->partialWhere) {
        // The condition as written in the index's CREATE text.
        std::vector<std::string> text =
            rowList(std::string("SELECT sql FROM korvex_master WHERE name = '") + index->name + "'");
        const size_t at = text.empty() ? std::string::npos : text[0].rfind(" WHERE ");
        if (at == std::string::npos) {
          report += std::string(index->name) + ": partial index without WHERE text; ";
          continue;
        }
        select += text[0].substr(at);
      }
      std::vector<std::string> expected = rowList(select);
      std::vector<std::string> stored;
      std::string error = readIndex(index, &stored);
      std::sort(expected.begin(), expected.end());
      std::sort(stored.begin(), stored.end());
      if (!error.empty()) {
        report += std::string(index->name) + ": " + error + "; ";
      } else if (expected != stored) {
        report += std::string(index->name) + ": " + std::to_string(stored.size()) + " entries for " +
                  std::to_string(expected.size()) + " rows; ";
      }
    }
    return report;
  }

  // Every row of sql, its values joined by ':', in the order returned; an
  // error is one row "<message>".
  std::vector<std::string> rowList(const std::string& sql) {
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
    if (rc != KORVEX_OK) out.assign(1, "<" + std::string(error ? error : "error") + ">");
    memFree(error);
    return out;
  }

  std::string path_;
  const char* vfs_ = nullptr;  // the Vfs reopen uses (null: the default)
  Connection* c_ = nullptr;

 private:
  // The entries of an index tree as text rows like rowList's.
  std::string readIndex(IndexDef* index, std::vector<std::string>* rows) {
    BtreeFile* tree = c_->databases[0].btree;
    const bool own = c_->autocommit;
    if (own && btreeBeginTransaction(tree, 0) != KORVEX_OK) return "cannot read";
    KeyDescription* kd = newKeyDescription(c_, index->columnCount, 0);
    void* allocation = nullptr;
    UnpackedKey* key = kd ? newUnpackedKey(kd, nullptr, 0, &allocation) : nullptr;
    TreeCursor* cursor = nullptr;
    int rc = key ? treeCursorOpen(tree, index->root, false, kd, &cursor) : KORVEX_NOMEM;
    bool atEnd = true;
    if (rc == KORVEX_OK) rc = cursorFirst(cursor, &atEnd);
    std::vector<uint8_t> payload;
    while (rc == KORVEX_OK && !atEnd) {
      payload.resize(cursorPayloadSize(cursor));
      rc = cursorReadPayload(cursor, 0, uint32_t(payload.size()), payload.data());
      if (rc != KORVEX_OK) break;
      key->fieldCount = uint16_t(index->columnCount);
      if ((rc = decodeRecordKey(kd, int(payload.size()), payload.data(), key)) != KORVEX_OK) break;
      std::string row;
      for (int i = 0; i < key->fieldCount; i++) {
        const char* text = key->values[i].datatypeOf() == 5 ? nullptr : key->values[i].textValue(ENC_UTF8);
        row += (i ? ":" : "") + std::string(text ? text : "NULL");
        key->values[i].releaseFull();  // the text form of a number is the Value's own
      }
      rows->push_back(row);
      rc = cursorNext(cursor, &atEnd);
    }
    treeCursorClose(cursor);
    if (own) btreeCommit(tree);
    dbFree(c_, allocation);
    if (kd) releaseKeyDescription(kd);
    return rc == KORVEX_OK ? "" : "read failed: " + std::to_string(rc);
  }
};

}  // namespace korvex::testing
