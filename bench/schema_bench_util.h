// What the schema benchmarks share: a database file built below the SQL
// layer (trees and master-table rows written directly, in one transaction),
// so that setting up thousands of objects or a million rows costs no
// thousands of commits and needs no INSERT.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "bench/bench_util.h"
#include "core/connection.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/vfs.h"
#include "vm/record.h"
#include "vm/value.h"

namespace korvex::bench {

// A database file in the scratch directory, removed with the object.
// begin() opens it with a write transaction and an empty schema of file
// format 4 in UTF-8; addMaster() appends a master-table row; finish()
// commits and closes.
class BuiltDatabase {
 public:
  explicit BuiltDatabase(const char* name)
      : dir_(benchDirectory(name)), path_(dir_ + "/" + name + ".db") {}
  ~BuiltDatabase() { std::filesystem::remove_all(dir_); }
  const std::string& path() const { return path_; }

  BtreeFile* begin() {
    if (btreeOpen(findVfs(nullptr), path_.c_str(), nullptr, &bt_, 0,
                  OpenReadWrite | OpenCreate | OpenMainDb) != KORVEX_OK ||
        btreeBeginTransaction(bt_, 1) != KORVEX_OK) {
      std::abort();
    }
    btreeUpdateMeta(bt_, 1, 1);  // schema cookie
    btreeUpdateMeta(bt_, 2, 4);  // file format
    btreeUpdateMeta(bt_, 5, 1);  // UTF-8
    if (cursorOpen(bt_, 1, true, nullptr, memory_.data(), &master_) != KORVEX_OK) std::abort();
    return bt_;
  }

  void addMaster(const char* type, const std::string& name, const std::string& table,
                 uint32_t root, const std::string& sql) {
    Value v[5];
    for (Value& x : v) x.init(nullptr);
    v[0].setText(type, -1, ENC_UTF8, VALUE_TRANSIENT);
    v[1].setText(name.c_str(), -1, ENC_UTF8, VALUE_TRANSIENT);
    v[2].setText(table.c_str(), -1, ENC_UTF8, VALUE_TRANSIENT);
    v[3].setInt64(root);
    v[4].setText(sql.c_str(), -1, ENC_UTF8, VALUE_TRANSIENT);
    Value record;
    record.init(nullptr);
    if (buildRecord(v, 5, nullptr, 4, ENC_UTF8, &record) != KORVEX_OK ||
        cursorInsertRow(master_, ++masterRows_, record.z, record.n, 0, true, 0) != KORVEX_OK) {
      std::abort();
    }
    record.releaseFull();
    for (Value& x : v) x.releaseFull();
  }

  void finish() {
    cursorClose(master_);
    if (btreeCommit(bt_) != KORVEX_OK) std::abort();
    btreeClose(bt_);
    bt_ = nullptr;
  }

 private:
  std::string dir_;
  std::string path_;
  BtreeFile* bt_ = nullptr;
  TreeCursor* master_ = nullptr;
  int64_t masterRows_ = 0;
  std::vector<uint64_t> memory_ = std::vector<uint64_t>(size_t(treeCursorSize()) / 8 + 1);
};

}  // namespace korvex::bench
