/*
 * Moves whole files in and out of strings, and signals between processes by a file whose
 * appearance under its final name means that its content is complete.
 */
#include "tests/unit/storage/storage_test_util.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace korvex::testing {

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void publishFile(const std::string& path, const std::string& bytes) {
  writeFileBytes(path + ".part", bytes);
  std::error_code ignored;
  // The side file is already written and closed when it gets its final name. A failed rename is
  // not reported; the waiter then runs into its timeout.
  std::filesystem::rename(path + ".part", path, ignored);
}

bool waitForFile(const std::string& path, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvex::testing
