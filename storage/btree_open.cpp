// Opening and closing a BtreeFile, its settings, and reading page 1 when a
// transaction begins (the file header's validation).
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/btree_internal.h"
#include "storage/os.h"
#include "storage/os_settings.h"

namespace korvex {

namespace {

// Opens, configures and closes the handle of a database file, and brings page 1 into use when a
// transaction starts. Opening only peeks at the raw header to pick a page size and vacuum mode;
// lockBtree does the real validation later and may replace those values. Page size, usable size
// and the limits derived from them are set together, and the work buffers must be reallocated
// whenever the page size changes. Settings can be altered until the page size is marked fixed,
// which happens when a valid header is read, a new file is formatted or a caller asks for it.
constexpr int64_t kDefaultCacheSize = 2000;

}  // namespace

int btreeInvokeBusyHandler(void* arg) {
  auto* bt = static_cast<BtreeFile*>(arg);
  return bt->owner.retryBusy ? bt->owner.retryBusy(bt->owner.context) : 0;
}

int ownerOpenSavepoints(const BtreeFile* bt) {
  return bt->owner.openSavepoints ? bt->owner.openSavepoints(bt->owner.context) : 0;
}

int ownerActiveReaders(const BtreeFile* bt) {
  return bt->owner.activeReaders ? bt->owner.activeReaders(bt->owner.context) : 0;
}

bool ownerRecoveryMode(const BtreeFile* bt) {
  return bt->owner.recoveryMode && bt->owner.recoveryMode(bt->owner.context);
}

namespace {

// Each of these values depends on the page size or the usable size, so they are changed here
// together; setting one alone would leave cell limits that do not match the pages.
void setPageGeometry(BtreeFile* bt, uint32_t pageSize, uint32_t usableSize) {
  bt->pageSize = pageSize;
  bt->usableSize = usableSize;
  bt->lockPage = lockBytePageFor(pendingByteOffset(), pageSize);
  PayloadLimits l = payloadLimits(usableSize);
  bt->maxLocal = l.maxLocal;
  bt->minLocal = l.minLocal;
  bt->maxLeaf = l.maxLeaf;
  bt->minLeaf = l.minLeaf;
  bt->max1bytePayload = l.max1bytePayload;
}

// The two page-sized work buffers follow the page size.
int allocateScratch(BtreeFile* bt) {
  // Reads bt->pageSize, so the new size must be stored before the call. Old contents are not kept.
  memFree(bt->scratch);
  bt->scratch = static_cast<uint8_t*>(memAllocZero(int64_t(bt->pageSize) * 2 + 64));
  // Both buffers share one allocation, each with 32 bytes of slack: for 4096-byte pages that is
  // 8256 bytes, with the second buffer starting at 4128. Only scratch may be freed.
  bt->defragBuffer = bt->scratch ? bt->scratch + bt->pageSize + 32 : nullptr;
  return bt->scratch ? KORVEX_OK : KORVEX_NOMEM;
}

}  // namespace

int btreeOpen(Vfs* vfs, const char* name, const BtreeOwner* owner, BtreeFile** out,
              int btreeFlags, int vfsFlags) {
  *out = nullptr;
  const bool isTemp = !name || !name[0];
  const bool isMemory = (name && std::strcmp(name, ":memory:") == 0) || (vfsFlags & OpenMemory) ||
                        (btreeFlags & BTREE_MEMORY);
  if (isMemory) btreeFlags |= BTREE_MEMORY;
  if ((vfsFlags & OpenMainDb) && (isMemory || isTemp)) {
    vfsFlags = (vfsFlags & ~OpenMainDb) | OpenTempDb;
  }
  auto* bt = static_cast<BtreeFile*>(memAllocZero(sizeof(BtreeFile)));
  if (!bt) return KORVEX_NOMEM;
  if (owner) bt->owner = *owner;
  bt->openFlags = btreeFlags;
  int pagerFlags = ((btreeFlags & BTREE_OMIT_JOURNAL) ? PagerOmitJournal : 0) |
                   (isMemory ? PagerMemory : 0);
  int rc = pagerOpen(vfs, isMemory ? nullptr : name, int(sizeof(TreePage)), pagerFlags, vfsFlags,
                     reinitPage, &bt->pager);
  if (rc != KORVEX_OK) {
    memFree(bt);
    return rc;
  }
  pagerSetBusyHandler(bt->pager, btreeInvokeBusyHandler, bt);

  // Take the page size and vacuum modes from the header when it holds a
  // valid page size (the header is checked properly when a transaction
  // starts); otherwise the defaults stand.
  uint8_t header[kFileHeaderSize];
  std::memset(header, 0, sizeof(header));
  OsFile* file = pagerDatabaseFile(bt->pager);
  if (file && file->methods) {
    rc = osRead(file, header, kFileHeaderSize, 0);
    if (rc == KORVEX_IOERR_SHORT_READ) rc = KORVEX_OK;
  }
  uint32_t pageSize = decodePageSize(header);
  int reserved = 0;
  if (rc == KORVEX_OK) {
    if (isValidPageSize(pageSize)) {
      reserved = header[HDR_RESERVED];
      bt->flags |= BTS_PAGESIZE_FIXED;
      bt->autoVacuum = load32(header + metaOffset(META_LARGEST_ROOT_PAGE)) != 0;
      bt->incrVacuum = load32(header + metaOffset(META_INCR_VACUUM)) != 0;
    } else {
      pageSize = uint32_t(pagerPageSize(bt->pager));
    }
    rc = pagerSetPageSize(bt->pager, &pageSize, reserved);
  }
  if (rc == KORVEX_OK) {
    if (pageSize - uint32_t(reserved) < kMinUsableSize) reserved = 0;  // judged at the first read
    setPageGeometry(bt, pageSize, pageSize - uint32_t(reserved));
    pagerSetCacheSize(bt->pager, kDefaultCacheSize);
    rc = allocateScratch(bt);
  }
  if (rc != KORVEX_OK) {
    pagerClose(bt->pager);
    memFree(bt->scratch);
    memFree(bt);
    return rc;
  }
  if (pagerIsReadOnly(bt->pager)) bt->flags |= BTS_READ_ONLY;
  *out = bt;
  return KORVEX_OK;
}

// The order matters: cursors go first, then any open transaction is rolled back while the page
// manager still exists, and the memory is freed last. The loop ends only because closing a cursor
// unlinks it from the list. The handle is gone even when an error is returned, and that error is
// the page manager's; the rollback's result is dropped.
int btreeClose(BtreeFile* bt) {
  if (!bt) return KORVEX_OK;
  while (bt->cursors) cursorClose(bt->cursors);
  btreeRollback(bt, KORVEX_OK, false);
  int rc = pagerClose(bt->pager);
  clearHasContent(bt);
  memFree(bt->scratch);
  memFree(bt);
  return rc;
}

PageManager* btreePager(BtreeFile* bt) { return bt->pager; }

const char* btreeFileName(BtreeFile* bt) { return pagerFileName(bt->pager); }

// --- settings ------------------------------------------------------------------------------

void btreeSetCacheSize(BtreeFile* bt, int64_t pages) { pagerSetCacheSize(bt->pager, pages); }

void btreeSetPagerFlags(BtreeFile* bt, unsigned flags) { pagerSetFlags(bt->pager, flags); }

int btreeSetPageSize(BtreeFile* bt, int pageSize, int reserved, bool fixSize) {
  if (bt->flags & BTS_PAGESIZE_FIXED) return KORVEX_READONLY;
  // A negative reserve means keep the present one.
  if (reserved < 0) reserved = int(bt->pageSize - bt->usableSize);
  // The header stores the reserve in a single byte.
  if (reserved > 255) return KORVEX_RANGE;
  // An invalid size is not an error; it leaves the current size in place while the reserve may
  // still change.
  uint32_t want = isValidPageSize(uint32_t(pageSize)) ? uint32_t(pageSize) : bt->pageSize;
  // A reserve that leaves fewer than 480 usable bytes would make a file
  // that cannot be read back.
  if (want - uint32_t(reserved) < kMinUsableSize) return KORVEX_RANGE;
  uint32_t size = want;
  int rc = pagerSetPageSize(bt->pager, &size, reserved);
  if (rc != KORVEX_OK) return rc;
  // The page manager may have settled on another size than the one asked for, so its answer is
  // compared, not the request.
  if (size != bt->pageSize) {
    bt->pageSize = size;
    rc = allocateScratch(bt);
    if (rc != KORVEX_OK) return rc;
  }
  if (size - uint32_t(reserved) < kMinUsableSize) reserved = int(bt->pageSize - bt->usableSize);
  setPageGeometry(bt, size, size - uint32_t(reserved));
  if (fixSize) bt->flags |= BTS_PAGESIZE_FIXED;
  return KORVEX_OK;
}

int btreeGetPageSize(BtreeFile* bt) { return int(bt->pageSize); }

int btreeGetReserve(BtreeFile* bt) { return int(bt->pageSize - bt->usableSize); }

uint32_t btreeMaxPageCount(BtreeFile* bt, uint32_t n) { return pagerSetMaxPageCount(bt->pager, n); }

uint32_t btreeLastPage(BtreeFile* bt) {
  // Inside a transaction the count tracked in bt is used, since it includes pages the transaction
  // has added or removed.
  return bt->inTransaction != TransNone ? bt->pageCount : pagerPageCount(bt->pager);
}

// A negative value changes nothing and just asks for the current setting.
int btreeSecureDelete(BtreeFile* bt, int newValue) {
  if (newValue == 0) bt->flags &= uint16_t(~BTS_SECURE_DELETE);
  else if (newValue > 0) bt->flags |= BTS_SECURE_DELETE;
  return (bt->flags & BTS_SECURE_DELETE) ? 1 : 0;
}

int btreeSetAutoVacuum(BtreeFile* bt, int mode) {
  bool on = mode != AUTOVACUUM_NONE;
  // Once the page size is fixed, auto-vacuum can no longer be turned on or off, but switching
  // between full and incremental is still accepted.
  if ((bt->flags & BTS_PAGESIZE_FIXED) && on != bt->autoVacuum) return KORVEX_READONLY;
  bt->autoVacuum = on;
  bt->incrVacuum = mode == AUTOVACUUM_INCR;
  return KORVEX_OK;
}

int btreeGetAutoVacuum(BtreeFile* bt) {
  if (!bt->autoVacuum) return AUTOVACUUM_NONE;
  return bt->incrVacuum ? AUTOVACUUM_INCR : AUTOVACUUM_FULL;
}

// --- page 1 -------------------------------------------------------------------------------

// Formats page 1 of an empty file (inside a write transaction).
int newDatabase(BtreeFile* bt) {
  // Makes the call harmless for a file that already has pages.
  if (bt->pageCount > 0) return KORVEX_OK;
  TreePage* one = bt->page1;
  // Must come before the first byte is changed.
  int rc = makeWritable(one);
  if (rc != KORVEX_OK) return rc;
  uint8_t* data = one->data;
  std::memcpy(data, kFileMagic, sizeof(kFileMagic));
  encodePageSize(data, bt->pageSize);
  data[HDR_WRITE_VERSION] = 1;
  data[HDR_READ_VERSION] = 1;
  data[HDR_RESERVED] = uint8_t(bt->pageSize - bt->usableSize);
  // These three values are constants of the format; lockBtree refuses a file that holds others.
  data[HDR_MAX_FRACTION] = 64;
  data[HDR_MIN_FRACTION] = 32;
  data[HDR_LEAF_FRACTION] = 32;
  // Clears the rest of the header, so the vacuum fields and the size field have to be stored after
  // it.
  std::memset(data + 24, 0, kFileHeaderSize - 24);
  zeroPage(one, PTF_INTKEY | PTF_LEAF | PTF_LEAFDATA);
  bt->flags |= BTS_PAGESIZE_FIXED;
  // A non-zero value here is what marks the file as auto-vacuum: btreeOpen and lockBtree both test
  // it against 0.
  store32(data + metaOffset(META_LARGEST_ROOT_PAGE), bt->autoVacuum ? 1 : 0);
  store32(data + metaOffset(META_INCR_VACUUM), bt->incrVacuum ? 1 : 0);
  bt->pageCount = 1;
  store32(data + HDR_DATABASE_SIZE, 1);
  return KORVEX_OK;
}

// Reads and checks page 1 at the start of a transaction. KORVEX_OK with
// bt->page1 still null means: try again (the page size changed, or the
// file is in log mode and the header must be read through the log).
int lockBtree(BtreeFile* bt) {
  int rc = pagerSharedLock(bt->pager);
  if (rc != KORVEX_OK) return rc;
  TreePage* one = nullptr;
  rc = getPage(bt, 1, &one, 0);
  if (rc != KORVEX_OK) return rc;
  uint8_t* h = one->data;

  // The size field counts only when the change counter vouches for it.
  uint32_t filePages = pagerPageCount(bt->pager);
  if (!pagerUsesWal(bt->pager) && !pagerIsMemory(bt->pager)) {
    OsFile* file = pagerDatabaseFile(bt->pager);
    // The size the pager measured a moment ago under the same lock, when
    // it did.
    int64_t bytes = pagerLockedFileBytes(bt->pager);
    if (bytes >= 0) {
      filePages = uint32_t(bytes / bt->pageSize);
    } else if (file && file->methods) {
      rc = osFileSize(file, &bytes);
      if (rc != KORVEX_OK) {
        releasePage(one);
        return rc;
      }
      // A partial last page does not count: a file shorter than one page
      // is an empty database.
      filePages = uint32_t(bytes / bt->pageSize);
    }
  }
  uint32_t pages = load32(h + HDR_DATABASE_SIZE);
  if (pages == 0 || std::memcmp(h + HDR_CHANGE_COUNTER, h + HDR_VERSION_VALID_FOR, 4) != 0) {
    pages = filePages;
  }
  if (pages > 0) {
    rc = KORVEX_NOTADB;
    if (std::memcmp(h, kFileMagic, sizeof(kFileMagic)) != 0) goto failed;
    if (h[HDR_WRITE_VERSION] > 2) bt->flags |= BTS_READ_ONLY;
    if (h[HDR_READ_VERSION] > 2) goto failed;
    if (h[HDR_READ_VERSION] == 2 && !(bt->flags & BTS_NO_WAL)) {
      bool wasOpen = false;
      rc = pagerOpenWal(bt->pager, &wasOpen);
      if (rc != KORVEX_OK) goto failed;
      if (!wasOpen) {
        releasePage(one);
        return KORVEX_OK;
      }
      rc = KORVEX_NOTADB;
    }
    if (h[HDR_MAX_FRACTION] != 64 || h[HDR_MIN_FRACTION] != 32 || h[HDR_LEAF_FRACTION] != 32) {
      goto failed;
    }
    uint32_t pageSize = decodePageSize(h);
    if ((pageSize & (pageSize - 1)) != 0 || pageSize > kMaxPageSize || pageSize <= 256) goto failed;
    uint32_t usable = pageSize - h[HDR_RESERVED];
    // Page 1 was read at the page size in force in the page manager (a hot
    // journal's playback may have changed it), which is what the geometry
    // must describe: when either differs from the file's own, read again.
    if (pageSize != uint32_t(pagerPageSize(bt->pager)) || pageSize != bt->pageSize) {
      // Read again with the file's own page size.
      releasePage(one);
      uint32_t size = pageSize;
      rc = pagerSetPageSize(bt->pager, &size, int(pageSize - usable));
      if (rc != KORVEX_OK) return rc;
      if (size != pageSize) return BTREE_CORRUPT();
      setPageGeometry(bt, size, usable < kMinUsableSize ? size : usable);
      return allocateScratch(bt);
    }
    if (!ownerRecoveryMode(bt) && pages > filePages) {
      rc = BTREE_CORRUPT();
      goto failed;
    }
    if (usable < kMinUsableSize) goto failed;
    setPageGeometry(bt, pageSize, usable);
    bt->autoVacuum = load32(h + metaOffset(META_LARGEST_ROOT_PAGE)) != 0;
    bt->incrVacuum = load32(h + metaOffset(META_INCR_VACUUM)) != 0;
    bt->flags |= BTS_PAGESIZE_FIXED;
  }
  bt->page1 = one;
  bt->pageCount = pages;
  return KORVEX_OK;

failed:
  releasePage(one);
  bt->page1 = nullptr;
  return rc;
}

}  // namespace korvex
