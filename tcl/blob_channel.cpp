// incrblob: a channel that reads and writes one value in place through a
// BlobHandle (core/blob_handle.h). Reads stop at the value's end; a write
// never changes its length (one that would run past the end fails with
// EINVAL, a failed write with EIO); seeks from the start, the current
// position or the end are checked in 64 bits and refuse positions outside
// the value.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <atomic>

#include "base/result_codes.h"
#include "core/blob_handle.h"
#include "core/connection.h"
#include "tcl/methods.h"

namespace korvex::tcl {
namespace {

// Channel names number every incrblob channel of the process, from 1.
std::atomic<unsigned> gChannelCounter{0};

void unlinkChannel(BlobChannel* b) {
  if (!b->owner) return;
  if (b->prev) {
    b->prev->next = b->next;
  } else {
    b->owner->blobChannels = b->next;
  }
  if (b->next) b->next->prev = b->prev;
  b->prev = b->next = nullptr;
  b->owner = nullptr;
}

int blobClose(ClientData data, Tcl_Interp* interp) {
  auto* b = static_cast<BlobChannel*>(data);
  int status = 0;
  if (b->blob) {
    Connection* c = b->blob->connection;
    if (closeBlob(b->blob) != KORVEX_OK) {
      if (interp) Tcl_SetObjResult(interp, Tcl_NewStringObj(errorMessage(c), -1));
      status = TCL_ERROR;
    }
    b->blob = nullptr;
  }
  unlinkChannel(b);
  Tcl_Free(reinterpret_cast<char*>(b));
  return status;
}

int blobInput(ClientData data, char* buffer, int wanted, int* errorCode) {
  auto* b = static_cast<BlobChannel*>(data);
  const int64_t available = int64_t(blobBytes(b->blob)) - b->offset;
  const int64_t count = wanted < available ? wanted : available;
  if (count <= 0) return 0;
  // offset < size here, so it fits the handle's 32-bit offset.
  if (readBlob(b->blob, buffer, int(count), int(b->offset)) != KORVEX_OK) {
    // The engine's code is not an errno; what the script should see is an
    // I/O failure.
    *errorCode = EIO;
    return -1;
  }
  b->offset += count;
  return int(count);
}

int blobOutput(ClientData data, const char* bytes, int count, int* errorCode) {
  auto* b = static_cast<BlobChannel*>(data);
  if (b->offset + count > int64_t(blobBytes(b->blob))) {
    *errorCode = EINVAL;
    return -1;
  }
  if (count <= 0) return 0;
  if (writeBlob(b->blob, bytes, count, int(b->offset)) != KORVEX_OK) {
    *errorCode = EIO;
    return -1;
  }
  b->offset += count;
  return count;
}

int blobSeek(ClientData data, long distance, int mode, int* errorCode) {
  auto* b = static_cast<BlobChannel*>(data);
  // Telling the position moves nothing, even on a handle that has expired
  // (whose size reads as 0).
  if (mode == SEEK_CUR && distance == 0) return long(b->offset);
  const int64_t size = blobBytes(b->blob);
  int64_t base = 0;
  if (mode == SEEK_CUR) {
    base = b->offset;
  } else if (mode == SEEK_END) {
    base = size;
  } else if (mode != SEEK_SET) {
    *errorCode = EINVAL;
    return -1;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, int64_t(distance), &target) || target < 0 || target > size) {
    *errorCode = EINVAL;
    return -1;
  }
  b->offset = target;
  return long(target);
}

void blobWatch(ClientData, int) {}

int blobHandle(ClientData, int, ClientData*) { return TCL_ERROR; }

Tcl_ChannelType gBlobChannelType = {
    "incrblob",             // typeName
    TCL_CHANNEL_VERSION_2,  // version
    blobClose,              // closeProc
    blobInput,              // inputProc
    blobOutput,             // outputProc
    blobSeek,               // seekProc (its long is 64 bits)
    nullptr,                // setOptionProc
    nullptr,                // getOptionProc
    blobWatch,              // watchProc
    blobHandle,             // getHandleProc
    nullptr,                // close2Proc
    nullptr,                // blockModeProc
    nullptr,                // flushProc
    nullptr,                // handlerProc
    nullptr,                // wideSeekProc
    nullptr,                // threadActionProc
    nullptr,                // truncateProc
};

}  // namespace

void closeBlobChannels(ScriptConnection* sc) {
  if (!sc->blobChannels) return;
  // A close that fails sets the interpreter's result; the deletion of a
  // handle has no result to give, so whatever the script had stays.
  Tcl_InterpState saved = Tcl_SaveInterpState(sc->interp, TCL_OK);
  while (BlobChannel* b = sc->blobChannels) {
    // Unregistering closes the channel, whose close procedure unlinks it.
    Tcl_UnregisterChannel(sc->interp, b->channel);
    if (sc->blobChannels == b) {
      // Still referenced from elsewhere: its handle goes now, with the
      // connection, and the channel stays behind detached.
      closeBlob(b->blob);
      b->blob = nullptr;
      unlinkChannel(b);
    }
  }
  Tcl_RestoreInterpState(sc->interp, saved);
}

int methodIncrblob(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  const int words = objc - 2;
  const int readOnly = words >= 2 && std::strcmp(Tcl_GetString(objv[2]), "-readonly") == 0;
  if (words != 3 + readOnly && words != 4 + readOnly) {
    return wrongArgs(interp, objv, "?-readonly? ?DB? TABLE COLUMN ROWID");
  }
  const char* database = words == 4 + readOnly ? Tcl_GetString(objv[2 + readOnly]) : "main";
  const char* table = Tcl_GetString(objv[objc - 3]);
  const char* column = Tcl_GetString(objv[objc - 2]);
  Tcl_WideInt rowid = 0;
  if (Tcl_GetWideIntFromObj(interp, objv[objc - 1], &rowid) != TCL_OK) return TCL_ERROR;

  Connection* c = sc->connection;
  BlobHandle* handle = nullptr;
  if (openBlob(c, database, table, column, rowid, !readOnly, &handle) != KORVEX_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(errorMessage(c), -1));
    return TCL_ERROR;
  }
  auto* b = reinterpret_cast<BlobChannel*>(Tcl_Alloc(sizeof(BlobChannel)));
  std::memset(b, 0, sizeof(BlobChannel));
  b->blob = handle;
  char name[32];
  std::snprintf(name, sizeof name, "incrblob_%u", gChannelCounter.fetch_add(1) + 1);
  const int mode = readOnly ? TCL_READABLE : TCL_READABLE | TCL_WRITABLE;
  b->channel = Tcl_CreateChannel(&gBlobChannelType, name, b, mode);
  Tcl_RegisterChannel(interp, b->channel);
  b->owner = sc;
  b->next = sc->blobChannels;
  if (b->next) b->next->prev = b;
  sc->blobChannels = b;
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

}  // namespace korvex::tcl
