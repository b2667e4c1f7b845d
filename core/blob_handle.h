// BlobHandle: one blob or text value of a table row, read and written in
// place through a tree cursor (the engine side of the incrblob channel).
//
// A handle is made by openBlob (the schema layer: it finds the table and
// the column, builds and runs the small program that positions the cursor,
// and fills the fields below). The operations here hold the connection's
// mutex for their whole run. Offsets and counts are checked in 64 bits, so
// offset + count can never wrap past the end of the value.
//
// A handle whose program is none has expired (its row was changed or
// deleted by another statement): its size reads as 0 and every read or
// write is KORVEX_ABORT. It never recovers.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct Statement;
struct TreeCursor;

struct BlobHandle {
  bool writable;          // opened for writing
  int32_t size;           // bytes of the value's body
  int32_t payloadOffset;  // where the value starts in the row's record
  int32_t column;         // the column's index in the table
  TreeCursor* cursor;     // on the row; an incremental-blob cursor
  Statement* program;     // keeps the cursor open; none once expired
  Connection* connection;
};

// Size in bytes; 0 for an expired handle (or none).
int blobBytes(BlobHandle* h);
// Reads / writes count bytes at offset. No handle: KORVEX_MISUSE; a
// negative count or offset, or a range past the value's end: KORVEX_ERROR
// (nothing read or written); an expired handle, or a row that went:
// KORVEX_ABORT (the handle expires); a handle opened for reading asked to
// write: KORVEX_READONLY. A write changes the bytes in place (on the page
// or its overflow pages) and never the value's length. The connection's
// error code is set from the result.
int readBlob(BlobHandle* h, void* buffer, int count, int offset);
int writeBlob(BlobHandle* h, const void* data, int count, int offset);
// Finalizes the program (when present) and frees the handle (null
// allowed); the result is the finalization's.
int closeBlob(BlobHandle* h);

}  // namespace korvex
