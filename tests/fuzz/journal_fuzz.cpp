// libFuzzer target: a database together with the rollback journal and the
// write-ahead log found beside it, so that hot-journal playback and log
// recovery are fuzzed. The input is split as file_images.h describes
// (image 0 the database, 1 the journal, 2 the log; the log's index is
// rebuilt from the log). The first connection's first read plays a hot
// journal back or recovers the log; the database is then exercised as
// btree_walk.h describes, and a second connection does it all again on
// what the first left behind.
//
// Options byte: bit 0 open read-only (playback must be refused); bits 1-2
// configure a page size before the first read (0 none, 1 512, 2 4096,
// 3 65536); bit 3 exclusive locking mode; bits 4-5 the connection's
// journal mode (0 delete, 1 persist, 2 truncate, 3 memory); bit 6
// synchronous off.
//
// Any crash, sanitizer report or engine memory left behind is a failure.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/allocator.h"
#include "core/connection.h"
#include "core/library.h"
#include "base/result_codes.h"
#include "storage/btree.h"
#include "storage/pager.h"
#include "storage/vfs.h"
#include "tests/fuzz/btree_walk.h"
#include "tests/fuzz/file_images.h"

using namespace korvex;

namespace {

// A folder of this process's own. A master journal named by a fuzzed
// journal is deleted only when its child list names this folder's
// journal, so no file outside what this process wrote can go.
const std::string& databasePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = std::string(dir && *dir ? dir : "/tmp") + "/korvex-fuzz-journal-" +
                         std::to_string(getpid());
    std::filesystem::create_directories(folder);
    return folder + "/f.db";
  }();
  return path;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

constexpr int kPageSizes[4] = {0, 512, 4096, 65536};
constexpr int kJournalModes[4] = {JournalDelete, JournalPersist, JournalTruncate, JournalMemory};

void openAndExercise(const std::string& path, uint8_t options) {
  std::string name = path;
  name.push_back('\0');  // no URI parameters follow the path
  const int flags = (options & 1) ? OpenReadOnly | OpenMainDb : OpenReadWrite | OpenCreate | OpenMainDb;
  BtreeFile* b = nullptr;
  if (btreeOpen(findVfs(nullptr), name.c_str(), nullptr, &b, 0, flags) != KORVEX_OK) return;
  if (int size = kPageSizes[(options >> 1) & 3]) btreeSetPageSize(b, size, -1, false);
  PageManager* pm = btreePager(b);
  if (options & 8) pagerSetLockingMode(pm, 1);
  pagerSetJournalMode(pm, kJournalModes[(options >> 4) & 3]);
  if (options & 0x40) btreeSetPagerFlags(b, PagerSafetyOff);
  fuzz::exerciseDatabase(b);
  btreeClose(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (initializeLibrary() != KORVEX_OK) std::abort();
  const std::string& path = databasePath();
  fuzz::FileImages images = fuzz::splitFileImages(data, size);
  const std::string journal = path + "-journal";
  const std::string log = path + "-wal";
  for (const std::string& p : {journal, log, path + "-shm"}) std::remove(p.c_str());
  writeFile(path, images.has(fuzz::ImageDatabase) ? images.files[fuzz::ImageDatabase] : std::string());
  if (images.has(fuzz::ImageJournal)) writeFile(journal, images.files[fuzz::ImageJournal]);
  if (images.has(fuzz::ImageLog)) writeFile(log, images.files[fuzz::ImageLog]);

  const int64_t before = memoryUsed();
  openAndExercise(path, images.options);
  openAndExercise(path, images.options & ~uint8_t(1));
  if (memoryUsed() != before) std::abort();  // engine memory left behind
  return 0;
}
