// Process-wide settings of the OS layer: the lock-byte offset, the retry
// policy for transient OS errors, and the temporary and data directories
// (PRAGMA temp_store_directory and data_store_directory).
#pragma once

#include <cstdint>

namespace korvex {

// Offset of the pending byte in every database file. The reserved byte and
// the 510-byte shared range follow it (storage/vfs.h). Every process that
// shares a file must use the same value; change it only in tests and only
// while no database file is open.
constexpr int64_t kDefaultPendingByteOffset = 0x40000000;
int64_t pendingByteOffset();
void setPendingByteOffset(int64_t offset);

// Retry policy for transient OS errors: retry count (default 10) and the
// base delay in milliseconds (default 25). Values of 0 or less leave the
// current setting unchanged (FileControlRetryPolicy reads them back).
void getRetryPolicy(int* count, int* delayMs);
void setRetryPolicy(int count, int delayMs);

// The temporary-file and data directories. Setting copies the text; null or
// the empty text clears the setting. Returns KORVEX_NOMEM when the copy
// cannot be made (the old setting stays).
int setTempDirectory(const char* directory);
int setDataDirectory(const char* directory);
// A new copy of the setting (free with memFree), or null when unset or out
// of memory.
char* copyTempDirectory();
char* copyDataDirectory();
// Copies the setting into buffer (size bytes with the terminator) under the
// guard and returns its length; -1 when unset, -2 when it does not fit.
// Never allocates.
int readTempDirectory(char* buffer, int size);
int readDataDirectory(char* buffer, int size);

}  // namespace korvex
