// File names and "file:" URIs.
//
// parseFileName turns the name given to openConnection into the name handed
// to lower layers: the decoded path, a zero byte, then key/value pairs each
// followed by a zero byte, ended by an empty key (two zero bytes in all
// after the last value). Parameters understood here ("vfs", "cache",
// "mode") adjust the VFS and the flags; the rest stay for lower layers.
#pragma once

#include "base/uri_parameters.h"  // reading the parameters back

namespace korvex {

struct Vfs;

// vfsName: the VFS asked for by the caller (null for the default).
// flags: in/out open flags. On success *vfs and *name (global allocator,
// caller frees with memFree) are set. On failure returns the code and
// *errorText (global allocator, may be null on memory failure).
int parseFileName(const char* vfsName, const char* fileName, int* flags, Vfs** vfs, char** name,
                  char** errorText);

}  // namespace korvex
