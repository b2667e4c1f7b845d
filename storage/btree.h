// The B-tree layer's entry points used by the connection core.
//
// A BtreeFile is one open database file seen through its PageManager. The
// connection opens one per database slot and closes it when the slot goes.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct Vfs;
struct BtreeFile;

// Flags of btreeOpen.
constexpr int BTREE_OMIT_JOURNAL = 0x1;  // no rollback journal (temporary files)
constexpr int BTREE_MEMORY = 0x2;        // in-memory database

// Opens the database file name (as produced by parseFileName: path followed
// by its URI parameters) with the VFS. vfsFlags are the open flags passed to
// the VFS (including the file-kind bit). On failure *out is null and the
// result is the error code (3082 for out of memory in the I/O layer).
int btreeOpen(Vfs* vfs, const char* name, Connection* c, BtreeFile** out, int btreeFlags,
              int vfsFlags);
// Closes the file, rolling back any transaction still open on it.
int btreeClose(BtreeFile* b);

}  // namespace korvex
