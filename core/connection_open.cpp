// Opening a connection.
#include <cstring>

#include "base/allocator.h"
#include "base/config.h"
#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/auto_extension.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "core/library.h"
#include "core/connection_wal.h"
#include "core/uri.h"
#include "storage/btree.h"
#include "storage/wal.h"

namespace korvex {

namespace {

// A busy lock: the connection's busy handler decides. After a refusal the
// handler is not asked again for this lock.
int retryBusy(void* context) {
  // The context is the connection that connectionBtreeOwner stored in the BtreeOwner.
  auto* c = static_cast<Connection*>(context);
  // A count of -1 records a refusal. It lasts until something sets the count back to 0, as
  // setBusyHandler and checkpointDatabases do.
  if (!c->busy.callback || c->busy.count < 0) return 0;
  int retry = c->busy.callback(c->busy.arg, c->busy.count);
  // The handler sees the number of earlier retries: 0 on the first call, then 1, then 2. Its
  // answer is also the result, so non-zero means try the lock again.
  if (retry == 0) c->busy.count = -1;
  else c->busy.count++;
  return retry;
}

int openSavepoints(void* context) { return static_cast<Connection*>(context)->savepointCount; }

int activeReaders(void* context) { return static_cast<Connection*>(context)->activeReaders; }

bool recoveryMode(void* context) {
  return (static_cast<Connection*>(context)->optionFlags & OPT_RECOVERY_MODE) != 0;
}

}  // namespace

void connectionBtreeOwner(Connection* c, BtreeOwner* owner) {
  *owner = BtreeOwner{c, retryBusy, openSavepoints, activeReaders, recoveryMode};
}
namespace {

// The flags bits kept in Connection::openFlags (file-kind and mutex bits go).
constexpr int kStoredFlagsClear = 0x9FF18;

// BINARY is registered for three encodings with one comparison function, NOCASE and RTRIM for
// UTF-8 alone. The default is looked up last because BINARY has to exist by then.
void registerBuiltinCollations(Connection* c) {
  createCollation(c, "BINARY", ENC_UTF8, nullptr, compareBinary, nullptr);
  createCollation(c, "BINARY", ENC_UTF16BE, nullptr, compareBinary, nullptr);
  createCollation(c, "BINARY", ENC_UTF16LE, nullptr, compareBinary, nullptr);
  createCollation(c, "NOCASE", ENC_UTF8, nullptr, compareNoCaseCollation, nullptr);
  createCollation(c, "RTRIM", ENC_UTF8, nullptr, compareRtrim, nullptr);
  c->defaultCollation = findCollation(c, ENC_UTF8, "BINARY", false);
}

}  // namespace

// Leaves *out null when the library cannot start, the access flags are wrong or memory runs out.
// After other errors *out still receives a connection, marked sick, which holds the error and
// belongs to the caller.
int openConnection(const char* fileName, int flags, const char* vfsName, Connection** out) {
  *out = nullptr;
  int rc = initializeLibrary();
  if (rc != KORVEX_OK) return rc;

  // The low three bits must be read-only, read-write, or read-write with create; create alone or
  // with read-only is misuse.
  int access = flags & 7;
  if (access != OpenReadOnly && access != OpenReadWrite && access != (OpenReadWrite | OpenCreate)) {
    return reportMisuse(__LINE__);
  }
  if (!fileName) fileName = "";

  const GlobalConfig& config = globalConfig();
  bool wantMutex;
  int mutexKind = kMutexRecursive;
  // OpenNoMutex is tested first, so it wins when OpenFullMutex is given as well. Without either
  // flag the global configuration decides.
  if (!config.coreMutexes || (flags & OpenNoMutex)) wantMutex = false;
  else if (flags & OpenFullMutex) wantMutex = true;
  else wantMutex = config.serializedConnections;

  if (flags & OpenPrivateCache) flags &= ~OpenSharedCache;
  else if (config.sharedCacheDefault) flags |= OpenSharedCache;
  flags &= ~kStoredFlagsClear;

  // There is no connection to mark yet, hence the null first argument. Zero filling matters:
  // fields not set below, such as the hooks, start as null or 0.
  auto* c = static_cast<Connection*>(dbAllocZero(nullptr, sizeof(Connection)));
  if (!c) return KORVEX_NOMEM;
  if (wantMutex) {
    // The mutex must be recursive: setWalAutocheckpoint below reaches setWalHook, which enters it
    // again while this function still holds it.
    c->mutex = mutexAlloc(mutexKind);
    if (!c->mutex) {
      dbFree(nullptr, c);
      return KORVEX_NOMEM;
    }
  }
  mutexEnter(c->mutex);

  c->errorMask = 0xff;
  c->databases = c->fixedSlots;
  c->databaseCount = 2;
  c->state.store(ConnOpening);
  for (int i = 0; i < kLimitCount; ++i) c->limits[i] = kLimitMaximum[i];
  // Every limit starts at its maximum except this one, which starts at 0 and can be raised with
  // setLimit.
  c->limits[LIMIT_WORKER_THREADS] = 0;
  c->autocommit = true;
  c->pendingAutoVacuum = 255;
  c->mmapSize = config.defaultMmapSize;
  c->optionFlags = kDefaultOptionFlags;
  c->encoding = ENC_UTF8;

  registerBuiltinCollations(c);
  c->openFlags = flags;

  Vfs* vfs = nullptr;
  char* name = nullptr;
  char* errorText = nullptr;
  rc = parseFileName(vfsName, fileName, &flags, &vfs, &name, &errorText);
  if (rc != KORVEX_OK) {
    if (rc == KORVEX_NOMEM) c->mallocFailed = true;
    // The message goes through "%s" so that a percent sign in it, perhaps from the file name, is
    // not read as a conversion.
    setError(c, rc, errorText ? "%s" : nullptr, errorText);
    memFree(errorText);
  } else {
    c->vfs = vfs;
    // parseFileName receives the flags by address and may change them, so they are stored a second
    // time.
    c->openFlags = flags;
    BtreeFile* btree = nullptr;
    BtreeOwner owner;
    connectionBtreeOwner(c, &owner);
    rc = btreeOpen(vfs, name, &owner, &btree, 0, flags | OpenMainDb);
    if (rc != KORVEX_OK) {
      if (rc == KORVEX_IOERR_NOMEM) rc = KORVEX_NOMEM;
      setError(c, rc, nullptr);
    } else {
      c->databases[0].name = "main";
      c->databases[0].btree = btree;
      c->databases[0].safetyLevel = 3;
      c->databases[1].name = "temp";
      c->databases[1].safetyLevel = 1;
      // The connection's encoding stays UTF-8 until the main schema is read.
      if (createDatabaseSchemas(c) != KORVEX_OK) c->mallocFailed = true;
      // The state changes before setWalAutocheckpoint, which refuses a connection that
      // isUsableConnection rejects.
      c->state.store(ConnOpen);
      setWalAutocheckpoint(c, kWalDefaultAutocheckpoint);
      if (!c->mallocFailed) {
        setErrorCode(c, KORVEX_OK);
        int declared = declareOverloadableFunction(c, "MATCH", 2);
        if (declared == KORVEX_OK) runAutoExtensions(c);
        else setErrorCode(c, declared);
      }
    }
  }
  memFree(name);

  mutexLeave(c->mutex);
  // A memory failure outranks the recorded error code. In that case the half-built connection is
  // closed here and the caller gets only the code.
  rc = c->mallocFailed ? KORVEX_NOMEM : c->errorCode;
  if (rc == KORVEX_NOMEM) {
    closeConnection(c);
    return KORVEX_NOMEM;
  }
  if (rc != KORVEX_OK) c->state.store(ConnSick);
  *out = c;
  // Only the low byte is returned.
  return rc & 0xff;
}

}  // namespace korvex
