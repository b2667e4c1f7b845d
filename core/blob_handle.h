// BlobHandle: one blob or text value of a table row, read and written in
// place through a tree cursor (the engine side of the incrblob channel).
//
// A handle is made by openBlob, which the schema layer defines
// (sql/open_blob.cpp: it finds the table and the column, builds and runs
// the small program that positions the cursor, and fills the fields
// below). Every operation here holds the connection's mutex for its whole
// run. Offsets and counts are checked in 64 bits, so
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

// Opens the blob or text value of column `column` in the row `rowid` of
// table `table` of database `database` (UTF-8 names; the table and column
// names ignore ASCII case), for writing when `write` is set. On success
// *out is the handle: its program holds a read (or write) transaction open
// until closeBlob, so what is written is committed when the handle closes
// (in autocommit mode). On failure *out is none and the connection's error
// code and message say why: the messages of table lookup, "cannot open
// virtual table: %s", "cannot open table without rowid: %s", "cannot open
// view: %s", "no such column: \"%s\"", "cannot open %s column for writing"
// ("foreign key" with foreign keys enforced, "indexed"), "cannot open value
// of type %s" ("null", "integer", "real"), "no such rowid: %lld", or the
// engine's own failure (busy, locked, I/O). A schema that changed under the
// attempt is read again and the attempt repeated, up to 50 times.
int openBlob(Connection* c, const char* database, const char* table, const char* column,
             int64_t rowid, bool write, BlobHandle** out);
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
