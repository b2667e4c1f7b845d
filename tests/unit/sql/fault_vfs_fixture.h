// A fresh folder and the fault-injecting Vfs for the tests that cut the
// power under SQL statements; connections open through "faultvfs".
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "tests/support/fault_vfs.h"

namespace korvex::testing {

class FaultVfsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    installFaultVfs(false);
  }
  void TearDown() override {
    disarmIoFault();
    uninstallFaultVfs();
    std::filesystem::remove_all(dir_);
  }

  std::string pathOf(const char* name) const { return (dir_ / name).string(); }
  static Connection* openPath(const std::string& path) {
    Connection* c = nullptr;
    EXPECT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, "faultvfs", &c), KORVEX_OK);
    return c;
  }
  // Runs sql; the message (when asked for) of a failure.
  static int run(Connection* c, const std::string& sql, std::string* error = nullptr) {
    char* text = nullptr;
    const int rc = executeSql(c, sql.c_str(), nullptr, nullptr, &text);
    if (error) *error = text ? text : "";
    memFree(text);
    return rc;
  }

  std::filesystem::path dir_;
};

}  // namespace korvex::testing
