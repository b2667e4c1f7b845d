// BlobHandle reads and writes (core/blob_handle.h).
#include "core/blob_handle.h"

#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "storage/btree_cursor.h"

namespace korvex {

namespace {

int blobAccess(BlobHandle* h, void* buffer, int count, int offset, bool write) {
  if (!h) return reportMisuse(__LINE__);
  Connection* c = h->connection;
  mutexEnter(c->mutex);
  int rc = KORVEX_OK;
  if (count < 0 || offset < 0 || int64_t(offset) + int64_t(count) > int64_t(h->size)) {
    rc = KORVEX_ERROR;
  } else if (!h->program) {
    rc = KORVEX_ABORT;
  } else {
    const uint32_t at = uint32_t(h->payloadOffset) + uint32_t(offset);
    if (write) {
      // Restores the position itself, saves the other cursors of the tree
      // and refuses a read cursor.
      rc = cursorWritePayload(h->cursor, at, uint32_t(count), buffer);
    } else {
      bool differentRow = false;
      if (cursorHasMoved(h->cursor)) rc = cursorRestore(h->cursor, &differentRow);
      if (rc == KORVEX_OK && differentRow) rc = KORVEX_ABORT;
      if (rc == KORVEX_OK) rc = cursorReadPayload(h->cursor, at, uint32_t(count), buffer);
    }
    if ((rc & 0xff) == KORVEX_ABORT) {
      // The row changed under the handle, or a rollback tripped its
      // cursor: it is over for good.
      finalizeStatement(h->program);
      h->program = nullptr;
    }
  }
  setError(c, rc, nullptr);
  rc = finishApiCall(c, rc);
  mutexLeave(c->mutex);
  return rc;
}

}  // namespace

int blobBytes(BlobHandle* h) { return h && h->program ? h->size : 0; }

int readBlob(BlobHandle* h, void* buffer, int count, int offset) {
  return blobAccess(h, buffer, count, offset, false);
}

int writeBlob(BlobHandle* h, const void* data, int count, int offset) {
  return blobAccess(h, const_cast<void*>(data), count, offset, true);
}

int closeBlob(BlobHandle* h) {
  if (!h) return KORVEX_OK;
  Connection* c = h->connection;
  mutexEnter(c->mutex);
  int rc = h->program ? finalizeStatement(h->program) : KORVEX_OK;
  dbFree(c, h);
  mutexLeave(c->mutex);
  return rc;
}

}  // namespace korvex
