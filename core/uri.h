// File names and "file:" URIs.
//
// parseFileName turns the name given to openConnection into the name handed
// to lower layers: the decoded path, a zero byte, then key/value pairs each
// followed by a zero byte, ended by an empty key (two zero bytes in all
// after the last value). Parameters understood here ("vfs", "cache",
// "mode") adjust the VFS and the flags; the rest stay for lower layers.
#pragma once

namespace korvex {

struct Vfs;

// vfsName: the VFS asked for by the caller (null for the default).
// flags: in/out open flags. On success *vfs and *name (global allocator,
// caller frees with memFree) are set. On failure returns the code and
// *errorText (global allocator, may be null on memory failure).
int parseFileName(const char* vfsName, const char* fileName, int* flags, Vfs** vfs, char** name,
                  char** errorText);

// Looks up the value of a parameter in a name produced by parseFileName;
// null when absent. Lower layers use it for their own parameters.
const char* uriParameter(const char* name, const char* key);

// The boolean reading of a parameter value: "1", "yes", "true", "on" are
// true, "0", "no", "false", "off" false (ASCII case ignored), anything else
// (or a missing value) the fallback.
bool uriBoolean(const char* value, bool fallback);

}  // namespace korvex
