// libFuzzer target: the input is a database file, alone (any journal beside
// it is removed first; journals have a target of their own). It is opened
// and exercised as btree_walk.h describes. Any crash, sanitizer report or
// engine memory left behind is a failure.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "base/varint.h"
#include "core/connection.h"
#include "core/library.h"
#include "storage/btree.h"
#include "storage/vfs.h"
#include "tests/fuzz/btree_walk.h"

using namespace korvex;

namespace {

const std::string& fuzzPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/korvex-fuzz-btree-" +
           std::to_string(getpid()) + ".db";
  }();
  return path;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  std::remove((path + "-journal").c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (initializeLibrary() != KORVEX_OK) std::abort();
  const std::string& path = fuzzPath();
  writeFile(path, data, size);

  const int64_t before = memoryUsed();
  {
    std::string name = path;
    name.push_back('\0');  // no URI parameters follow the path
    BtreeFile* b = nullptr;
    int rc = btreeOpen(findVfs(nullptr), name.c_str(), nullptr, &b, 0,
                       OpenReadWrite | OpenCreate | OpenMainDb);
    if (rc == KORVEX_OK) {
      fuzz::exerciseDatabase(b);
      btreeClose(b);
    }
  }
  if (memoryUsed() != before) std::abort();  // engine memory left behind
  return 0;
}
