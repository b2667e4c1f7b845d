/*
 * Writes and reads whole files in binary mode, so embedded zeros pass unchanged; a file that
 * cannot be opened reads as empty.
 */
#include "tests/unit/storage/storage_test_util.h"

#include <fstream>
#include <iterator>

namespace korvex::testing {

void writeFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvex::testing
