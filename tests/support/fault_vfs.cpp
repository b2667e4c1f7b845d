#include "tests/support/fault_vfs.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "storage/os.h"

namespace korvex::testing {
namespace {

namespace fs = std::filesystem;

// What the disk durably holds for one path, and what was changed since.
struct FileState {
  std::string path;
  std::string directory;
  bool exists = false;        // the real file exists now
  bool entryDurable = true;   // the directory's current answer for this path survives a crash
  bool ghostExists = false;   // when !entryDurable: the durable directory has a file here...
  std::vector<uint8_t> ghost; // ...with this content
  int64_t durableSize = 0;    // size as of the last sync of the current file
  int sectorSize = 4096;
  // Sector index -> the durable bytes of that sector (shorter than a sector,
  // or empty, where the durable file ended), saved before its first change
  // since the last sync.
  std::map<int64_t, std::vector<uint8_t>> undo;
  int openCount = 0;
};

// base must stay the first member, because asFault casts an OsFile pointer straight to this type.
struct FaultFile {
  OsFile base;
  FileState* state;  // null: not tracked (temporary files)
  int flags;
  bool created;      // this open made the file
  bool directorySynced;
  uint64_t epoch;    // crash epoch at open; older handles are dead
  OsFile* real;
};

// Rounded up to a multiple of 16, since the real file object is placed right behind the header and
// needs proper alignment; a header of 56 bytes would give 64.
constexpr int kHeader = (int(sizeof(FaultFile)) + 15) & ~15;

struct Globals {
  std::recursive_mutex mutex;
  bool installed = false;
  Vfs vfs{};
  Vfs* base = nullptr;
  FileMethods methods{};
  std::map<std::string, std::unique_ptr<FileState>> states;
  std::vector<std::unique_ptr<FileState>> graveyard;  // states of dead handles
  std::set<FaultFile*> open;  // every file open through the wrapper
  uint64_t epoch = 0;
  std::map<std::string, int64_t> changes;  // writes and truncates per path
  int tearSectorSize = 0;  // 0: each file's own sector size
  bool realSyncs = false;  // pass syncs on to the real files
  // Fault arming.
  unsigned kinds = 0;
  int countdown = 0;
  bool persistent = false;
  int code = 0;
  int hits = 0;
  int64_t operations = 0;
};

Globals& g() {
  static Globals* globals = new Globals;  // never destroyed: used until exit
  return *globals;
}

using Lock = std::lock_guard<std::recursive_mutex>;

FaultFile* asFault(OsFile* f) { return reinterpret_cast<FaultFile*>(f); }

int naturalCode(unsigned kind) {
  switch (kind) {
    case FaultRead: return KORVEX_IOERR_READ;
    case FaultWrite: return KORVEX_IOERR_WRITE;
    case FaultSync: return KORVEX_IOERR_FSYNC;
    case FaultTruncate: return KORVEX_IOERR_TRUNCATE;
    case FaultLock: return KORVEX_IOERR_LOCK;
    case FaultOpen: return KORVEX_CANTOPEN;
    case FaultDelete: return KORVEX_IOERR_DELETE;
  }
  return KORVEX_IOERR;
}

// Counts an operation of `kind`; returns the code to fail it with, or 0.
int injected(unsigned kind) {
  Globals& s = g();
  Lock lock(s.mutex);
  // Kinds outside the armed mask are neither counted nor failed. With writes and syncs armed and a
  // countdown of 2, a write lowers it to 1 and the sync after it fails. A persistent fault leaves
  // the countdown at 1, so later operations fail as well.
  if (!(s.kinds & kind)) return 0;
  // Counted even when the countdown is 0, so a run without faults measures how many operations
  // there are to sweep.
  ++s.operations;
  if (s.countdown <= 0) return 0;
  if (s.countdown > 1) {
    --s.countdown;
    return 0;
  }
  ++s.hits;
  if (!s.persistent) s.countdown = 0;
  return s.code ? s.code : naturalCode(kind);
}

// simulateCrash raises the global epoch, which leaves every handle opened before it with an older
// number.
bool isDead(FaultFile* f) {
  Lock lock(g().mutex);
  return f->epoch != g().epoch;
}

// The key under which a path's state is kept: the same file named with
// either separator (Windows takes both) or with "." steps is one file.
std::string fileKey(const std::string& path) {
  return fs::path(path).lexically_normal().make_preferred().string();
}

std::string parentOf(const std::string& path) {
  return fs::path(fileKey(path)).parent_path().string();
}

// The files themselves are reached with the standard library, so that the
// fault Vfs serves every platform port alike.
bool pathExists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

int64_t pathSize(const std::string& path) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  return error ? 0 : int64_t(size);
}

std::vector<uint8_t> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A directory sync covers its entries together: creations and deletions of the tracked files in it
// now survive a crash, and their ghosts are dropped. The caller holds the mutex.
void markDirectorySynced(const std::string& directory) {
  for (auto& [path, state] : g().states) {
    if (state->directory != directory) continue;
    state->entryDurable = true;
    state->ghostExists = false;
    state->ghost.clear();
  }
}

FileState* stateFor(const std::string& path) {
  auto& slot = g().states[fileKey(path)];
  if (!slot) {
    slot = std::make_unique<FileState>();
    slot->path = path;
    slot->directory = parentOf(path);
    slot->exists = pathExists(path);
    slot->entryDurable = true;
    slot->durableSize = slot->exists ? pathSize(path) : 0;
  }
  return slot.get();
}

// Saves the durable bytes of sector `sector` of the file behind `real`
// unless already saved. Sectors not yet saved still hold their durable
// bytes, up to the durable size.
void saveSector(FileState* st, OsFile* real, int64_t sector) {
  if (st->undo.count(sector)) return;
  const int64_t start = sector * st->sectorSize;
  std::vector<uint8_t> bytes;
  // With sectors of 4096 and a durable size of 5000, sector 1 saves 904 bytes and sector 2 an
  // empty entry, which records that nothing durable was there.
  if (start < st->durableSize) {
    int64_t end = std::min<int64_t>(start + st->sectorSize, st->durableSize);
    bytes.resize(size_t(end - start));
    // Goes to the real file, so this read cannot trip an armed fault.
    real->methods->xRead(real, bytes.data(), int(bytes.size()), start);
  }
  st->undo.emplace(sector, std::move(bytes));
}

// The content the durable state holds for a tracked, existing file.
std::vector<uint8_t> durableImage(FileState* st) {
  std::vector<uint8_t> bytes = readWhole(st->path);
  // A file that has shrunk is padded up to the durable size first, so the saved sectors fit; one
  // that has grown loses its tail.
  bytes.resize(size_t(st->durableSize), 0);
  for (auto& [sector, saved] : st->undo) {
    int64_t start = sector * st->sectorSize;
    if (start >= st->durableSize) continue;
    std::memcpy(bytes.data() + start, saved.data(), saved.size());
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// File methods.
// ---------------------------------------------------------------------------

// After a simulated crash on Windows the real file of a dead handle is
// closed (see simulateCrash); what is left of the handle answers as a file
// that is gone.
bool realClosed(FaultFile* f) { return f->real->methods == nullptr; }

int faultClose(OsFile* file) {
  FaultFile* f = asFault(file);
  int rc = f->real->methods ? f->real->methods->xClose(f->real) : KORVEX_OK;
  {
    Lock lock(g().mutex);
    if (f->state) --f->state->openCount;
    g().open.erase(f);
  }
  f->base.methods = nullptr;
  return rc;
}

int faultRead(OsFile* file, void* buffer, int amount, int64_t offset) {
  FaultFile* f = asFault(file);
  if (isDead(f)) return KORVEX_IOERR_READ;
  if (int rc = injected(FaultRead)) return rc;
  return f->real->methods->xRead(f->real, buffer, amount, offset);
}

int faultWrite(OsFile* file, const void* buffer, int amount, int64_t offset) {
  FaultFile* f = asFault(file);
  if (isDead(f)) return KORVEX_IOERR_WRITE;
  if (int rc = injected(FaultWrite)) return rc;
  Lock lock(g().mutex);
  if (f->state && amount > 0) {
    const int s = f->state->sectorSize;
    for (int64_t k = offset / s; k <= (offset + amount - 1) / s; ++k) saveSector(f->state, f->real, k);
    ++g().changes[fileKey(f->state->path)];
  }
  return f->real->methods->xWrite(f->real, buffer, amount, offset);
}

int faultTruncate(OsFile* file, int64_t size) {
  FaultFile* f = asFault(file);
  if (isDead(f)) return KORVEX_IOERR_TRUNCATE;
  if (int rc = injected(FaultTruncate)) return rc;
  Lock lock(g().mutex);
  if (f->state) {
    FileState* st = f->state;
    int64_t current = 0;
    f->real->methods->xFileSize(f->real, &current);
    int64_t end = std::min(current, st->durableSize);
    for (int64_t k = size / st->sectorSize; k * st->sectorSize < end; ++k) {
      saveSector(st, f->real, k);
    }
    ++g().changes[fileKey(st->path)];
  }
  return f->real->methods->xTruncate(f->real, size);
}

bool createsDirectorySync(int flags) {
  return (flags & (OpenMainDb | OpenMainJournal | OpenMasterJournal | OpenWal)) != 0;
}

int faultSync(OsFile* file, int flags) {
  FaultFile* f = asFault(file);
  if (isDead(f)) return KORVEX_IOERR_FSYNC;
  if (int rc = injected(FaultSync)) return rc;
  // Durability is what this Vfs models, so the real file need not reach the
  // medium (that only costs time) unless a test asks for it.
  if (g().realSyncs) {
    int rc = f->real->methods->xSync(f->real, flags);
    if (rc != KORVEX_OK) return rc;
  }
  Lock lock(g().mutex);
  if (f->state) {
    f->state->undo.clear();
    f->real->methods->xFileSize(f->real, &f->state->durableSize);
    if (f->created && !f->directorySynced && createsDirectorySync(f->flags)) {
      // The directory is synced after the file, as a step of its own that
      // can fail (and be cut) by itself.
      if (int rc = injected(FaultSync)) return rc == KORVEX_IOERR_FSYNC ? KORVEX_IOERR_DIR_FSYNC : rc;
      f->directorySynced = true;
      markDirectorySynced(f->state->directory);
    }
  }
  return KORVEX_OK;
}

int faultFileSize(OsFile* file, int64_t* size) {
  FaultFile* f = asFault(file);
  if (isDead(f)) return KORVEX_IOERR_FSTAT;
  return f->real->methods->xFileSize(f->real, size);
}

int faultLock(OsFile* file, int level) {
  FaultFile* f = asFault(file);
  if (isDead(f)) return KORVEX_IOERR_LOCK;
  if (int rc = injected(FaultLock)) return rc;
  return f->real->methods->xLock(f->real, level);
}

int faultUnlock(OsFile* file, int level) {
  FaultFile* f = asFault(file);
  if (realClosed(f)) return KORVEX_OK;
  return f->real->methods->xUnlock(f->real, level);
}

int faultCheckReservedLock(OsFile* file, bool* reserved) {
  FaultFile* f = asFault(file);
  if (isDead(f)) return KORVEX_IOERR_CHECKRESERVEDLOCK;
  return f->real->methods->xCheckReservedLock(f->real, reserved);
}

int faultFileControl(OsFile* file, int op, void* arg) {
  FaultFile* f = asFault(file);
  if (op == FileControlVfsName) {
    // Report the wrapper's own name.
    const char* name = g().vfs.name;
    char* copy = static_cast<char*>(memAlloc(int64_t(std::strlen(name)) + 1));
    if (!copy) return KORVEX_NOMEM;
    std::strcpy(copy, name);
    *static_cast<char**>(arg) = copy;
    return KORVEX_OK;
  }
  if (op == FileControlSizeHint) {
    // May grow the file: treated as a truncate.
    if (isDead(f)) return KORVEX_IOERR_TRUNCATE;
    if (int rc = injected(FaultTruncate)) return rc;
  }
  if (realClosed(f)) return KORVEX_NOTFOUND;
  return f->real->methods->xFileControl(f->real, op, arg);
}

int faultSectorSize(OsFile* file) {
  FaultFile* f = asFault(file);
  if (realClosed(f)) return 4096;
  return f->real->methods->xSectorSize(f->real);
}

int faultDeviceCharacteristics(OsFile* file) {
  FaultFile* f = asFault(file);
  if (realClosed(f)) return 0;
  return f->real->methods->xDeviceCharacteristics(f->real);
}

int faultShmMap(OsFile* file, int region, int size, bool extend, volatile void** out) {
  FaultFile* f = asFault(file);
  if (isDead(f)) {
    *out = nullptr;
    return KORVEX_IOERR_SHMMAP;
  }
  return f->real->methods->xShmMap(f->real, region, size, extend, out);
}

int faultShmLock(OsFile* file, int first, int count, int flags) {
  FaultFile* f = asFault(file);
  if (isDead(f) && (flags & ShmLock)) return KORVEX_IOERR_SHMLOCK;
  if (realClosed(f)) return KORVEX_OK;
  return f->real->methods->xShmLock(f->real, first, count, flags);
}

void faultShmBarrier(OsFile* file) {
  FaultFile* f = asFault(file);
  if (realClosed(f)) return;
  f->real->methods->xShmBarrier(f->real);
}

int faultShmUnmap(OsFile* file, bool deleteFile) {
  FaultFile* f = asFault(file);
  // A crashed process deletes nothing.
  if (realClosed(f)) return KORVEX_OK;
  return f->real->methods->xShmUnmap(f->real, deleteFile && !isDead(f));
}

int faultFetch(OsFile* file, int64_t offset, int amount, void** out) {
  FaultFile* f = asFault(file);
  if (isDead(f)) {
    *out = nullptr;
    return KORVEX_IOERR_READ;
  }
  return f->real->methods->xFetch(f->real, offset, amount, out);
}

int faultUnfetch(OsFile* file, int64_t offset, void* pointer) {
  FaultFile* f = asFault(file);
  if (realClosed(f)) return KORVEX_OK;
  return f->real->methods->xUnfetch(f->real, offset, pointer);
}

// ---------------------------------------------------------------------------
// Vfs operations.
// ---------------------------------------------------------------------------

int faultOpen(Vfs* vfs, const char* name, OsFile* file, int flags, int* outFlags) {
  FaultFile* f = asFault(file);
  std::memset(f, 0, sizeof *f);
  f->real = reinterpret_cast<OsFile*>(reinterpret_cast<char*>(file) + kHeader);
  f->real->methods = nullptr;
  if (int rc = injected(FaultOpen)) return rc;
  Globals& s = g();
  const bool tracked = name && !(flags & OpenDeleteOnClose);
  const bool existedBefore = tracked && pathExists(name);
  int rc = s.base->xOpen(s.base, name, f->real, flags, outFlags);
  if (rc != KORVEX_OK) return rc;
  Lock lock(s.mutex);
  f->flags = flags;
  f->epoch = s.epoch;
  if (tracked) {
    f->created = !existedBefore;
    auto it = s.states.find(fileKey(name));
    FileState* st;
    if (it == s.states.end()) {
      st = stateFor(name);
      if (f->created) {
        st->entryDurable = false;  // the directory does not durably hold it yet
        st->ghostExists = false;
        st->durableSize = 0;
      }
    } else {
      st = it->second.get();
      if (st->openCount == 0 && st->exists != existedBefore) {
        // Changed behind our back: start over from what is there now.
        s.states.erase(it);
        st = stateFor(name);
        if (f->created) {
          st->entryDurable = false;
          st->durableSize = 0;
        }
      } else if (f->created) {
        // A new file where the durable directory holds whatever the ghost
        // says (or, if the absence was durable, nothing).
        if (st->entryDurable) {
          st->ghostExists = false;
          st->ghost.clear();
        }
        st->entryDurable = false;
        st->durableSize = 0;
        st->undo.clear();
      }
    }
    st->exists = true;
    if (st->undo.empty()) {
      st->sectorSize = s.tearSectorSize ? s.tearSectorSize : f->real->methods->xSectorSize(f->real);
      if (st->sectorSize < 512) st->sectorSize = 512;
    }
    ++st->openCount;
    f->state = st;
  }
  s.open.insert(f);
  f->base.methods = &s.methods;
  return KORVEX_OK;
}

int faultDelete(Vfs*, const char* name, bool syncDirectory) {
  if (int rc = injected(FaultDelete)) return rc;
  Globals& s = g();
  Lock lock(s.mutex);
  FileState* st = stateFor(name);
  std::vector<uint8_t> image;
  bool hadDurableFile = false;
  if (st->exists && st->entryDurable) {
    image = durableImage(st);
    hadDurableFile = true;
  }
  int rc = s.base->xDelete(s.base, name, syncDirectory && s.realSyncs);
  if (rc != KORVEX_OK) return rc;
  // The unlink is done; the directory sync that makes it durable is a step
  // of its own that can fail (and be cut) by itself.
  int syncRc = syncDirectory ? injected(FaultSync) : KORVEX_OK;
  if (syncRc == KORVEX_IOERR_FSYNC) syncRc = KORVEX_IOERR_DIR_FSYNC;
  if (syncDirectory && syncRc == KORVEX_OK) {
    st->exists = false;
    markDirectorySynced(st->directory);
  } else {
    if (hadDurableFile) {
      st->ghostExists = true;
      st->ghost = std::move(image);
    } else if (st->entryDurable) {
      st->ghostExists = false;  // the durable answer was already "absent"
    }
    st->entryDurable = false;
    st->exists = false;
  }
  st->undo.clear();
  st->durableSize = 0;
  return syncRc;
}

// This and the plain forwarders below hand over g().base as the vfs, since the underlying
// functions expect their own Vfs object. They are not counted and inject no faults.
int faultAccess(Vfs*, const char* name, int query, bool* result) {
  return g().base->xAccess(g().base, name, query, result);
}
int faultFullPathname(Vfs*, const char* name, int size, char* out) {
  return g().base->xFullPathname(g().base, name, size, out);
}
void* faultDlOpen(Vfs*, const char* path) { return g().base->xDlOpen(g().base, path); }
void faultDlError(Vfs*, int size, char* buffer) { g().base->xDlError(g().base, size, buffer); }
DlSymbol faultDlSym(Vfs*, void* library, const char* symbol) {
  return g().base->xDlSym(g().base, library, symbol);
}
void faultDlClose(Vfs*, void* library) { g().base->xDlClose(g().base, library); }
int faultRandomness(Vfs*, int count, char* buffer) {
  return g().base->xRandomness(g().base, count, buffer);
}
int faultSleep(Vfs*, int microseconds) { return g().base->xSleep(g().base, microseconds); }
int faultCurrentTime(Vfs*, double* out) { return g().base->xCurrentTime(g().base, out); }
int faultGetLastError(Vfs*, int size, char* buffer) {
  return g().base->xGetLastError(g().base, size, buffer);
}
int faultCurrentTimeInt64(Vfs*, int64_t* out) {
  return g().base->xCurrentTimeInt64(g().base, out);
}
int faultSetSystemCall(Vfs*, const char* name, SystemCallPtr pointer) {
  return g().base->xSetSystemCall(g().base, name, pointer);
}
SystemCallPtr faultGetSystemCall(Vfs*, const char* name) {
  return g().base->xGetSystemCall(g().base, name);
}
const char* faultNextSystemCall(Vfs*, const char* name) {
  return g().base->xNextSystemCall(g().base, name);
}

void restoreContent(FileState* st, CrashMode mode, std::mt19937& random) {
  std::fstream file(st->path, std::ios::binary | std::ios::in | std::ios::out);
  if (!file) return;
  const int64_t currentSize = pathSize(st->path);
  int64_t finalSize = st->durableSize;
  if (mode == CrashMode::TearSectors && (random() & 1)) finalSize = currentSize;
  for (auto& [sector, saved] : st->undo) {
    const int64_t start = sector * st->sectorSize;
    // A truncation is one metadata change: when the size reverts, every
    // sector it cut comes back whole; only sectors inside the surviving
    // size may be torn.
    const bool cutByTruncation = start + st->sectorSize > currentSize && finalSize > currentSize;
    if (mode == CrashMode::TearSectors && !cutByTruncation && (random() & 1)) continue;
    std::vector<uint8_t> bytes(saved);
    // Past the durable end a lost sector reads as zeros.
    int64_t wanted = std::min<int64_t>(st->sectorSize, std::max<int64_t>(0, finalSize - start));
    if (int64_t(bytes.size()) < wanted) bytes.resize(size_t(wanted), 0);
    if (!bytes.empty()) {
      file.seekp(std::streamoff(start));
      file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
  }
  file.close();
  std::error_code ignored;
  fs::resize_file(st->path, uintmax_t(finalSize), ignored);
}

}  // namespace

Vfs* installFaultVfs(bool makeDefault, Vfs* base) {
  Globals& s = g();
  {
    Lock lock(s.mutex);
    // A second call keeps the first base and just registers again, perhaps with another default
    // setting.
    if (!s.installed) {
      if (!base) base = findVfs(nullptr);
      if (!base) return nullptr;
      s.base = base;
      s.methods = FileMethods{3,
                              faultClose,
                              faultRead,
                              faultWrite,
                              faultTruncate,
                              faultSync,
                              faultFileSize,
                              faultLock,
                              faultUnlock,
                              faultCheckReservedLock,
                              faultFileControl,
                              faultSectorSize,
                              faultDeviceCharacteristics,
                              faultShmMap,
                              faultShmLock,
                              faultShmBarrier,
                              faultShmUnmap,
                              faultFetch,
                              faultUnfetch};
      s.vfs = Vfs{3,
                  kHeader + base->fileSize,
                  base->maxPathLength,
                  nullptr,
                  "faultvfs",
                  nullptr,
                  faultOpen,
                  faultDelete,
                  faultAccess,
                  faultFullPathname,
                  faultDlOpen,
                  faultDlError,
                  faultDlSym,
                  faultDlClose,
                  faultRandomness,
                  faultSleep,
                  faultCurrentTime,
                  faultGetLastError,
                  faultCurrentTimeInt64,
                  faultSetSystemCall,
                  faultGetSystemCall,
                  faultNextSystemCall};
      s.installed = true;
    }
  }
  registerVfs(&s.vfs, makeDefault);
  return &s.vfs;
}

void uninstallFaultVfs() {
  Globals& s = g();
  Lock lock(s.mutex);
  if (!s.installed) return;
  unregisterVfs(&s.vfs);
  s.installed = false;
  s.states.clear();
  s.graveyard.clear();
  s.kinds = 0;
  s.countdown = 0;
  s.tearSectorSize = 0;
  s.realSyncs = false;
  s.changes.clear();
}

Vfs* faultVfs() {
  Lock lock(g().mutex);
  return g().installed ? &g().vfs : nullptr;
}

void armIoFault(unsigned kinds, int countdown, bool persistent, int errorCode) {
  Globals& s = g();
  Lock lock(s.mutex);
  s.kinds = kinds;
  s.countdown = countdown;
  s.persistent = persistent;
  s.code = errorCode;
  s.hits = 0;
  s.operations = 0;
}

// The kinds stay set, so matching operations are still counted.
void disarmIoFault() {
  Lock lock(g().mutex);
  g().countdown = 0;
}

int ioFaultsHit() {
  Lock lock(g().mutex);
  return g().hits;
}

int64_t ioOperationsSinceArm() {
  Lock lock(g().mutex);
  return g().operations;
}

void simulateCrash(CrashMode mode, uint32_t seed) {
  Globals& s = g();
  Lock lock(s.mutex);
  std::mt19937 random(seed);
#ifdef _WIN32
  // A process that dies on Windows loses its handles at once, and only then
  // can its files be rewritten or deleted (open files cannot be deleted
  // there). Elsewhere the dead handles stay open until the test closes them.
  for (FaultFile* f : s.open) {
    if (f->epoch == s.epoch) osClose(f->real);
  }
#endif
  if (mode != CrashMode::KeepUnsynced) {
    for (auto& [path, stPtr] : s.states) {
      FileState* st = stPtr.get();
      if (st->entryDurable) {
        if (st->exists) restoreContent(st, mode, random);
      } else if (st->ghostExists) {
        writeWhole(st->path, st->ghost);
      } else if (st->exists) {
        std::error_code ignored;
        fs::remove(st->path, ignored);
      }
    }
  }
  // Every handle opened so far is dead; their states stay alive for them.
  ++s.epoch;
  for (auto& [path, st] : s.states) s.graveyard.push_back(std::move(st));
  s.states.clear();
}

void setTearSectorSize(int bytes) {
  Lock lock(g().mutex);
  g().tearSectorSize = bytes;
}

void setRealSyncs(bool on) {
  Lock lock(g().mutex);
  g().realSyncs = on;
}

void syncDirectoryOf(const char* path) {
  Lock lock(g().mutex);
  markDirectorySynced(parentOf(path));
}

int64_t unsyncedBytes(const char* path) {
  Lock lock(g().mutex);
  auto it = g().states.find(fileKey(path));
  if (it == g().states.end()) return 0;
  return int64_t(it->second->undo.size()) * it->second->sectorSize;
}

int64_t changesTo(const char* path) {
  Lock lock(g().mutex);
  auto it = g().changes.find(fileKey(path));
  return it == g().changes.end() ? 0 : it->second;
}

// Unlike a crash this leaves the epoch alone, so open handles keep working, but their later
// changes go into states that simulateCrash no longer visits. The next open of a path takes an
// existing file on disk as durable.
void resetFaultVfsTracking() {
  Lock lock(g().mutex);
  for (auto& [path, st] : g().states) g().graveyard.push_back(std::move(st));
  g().states.clear();
}

}  // namespace korvex::testing
