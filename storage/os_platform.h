// What each platform port (storage/posix_* or storage/win_*) supplies to
// the platform-neutral registry of the OS layer. Exactly one port is linked
// into a build.
#pragma once

#include "storage/vfs.h"

namespace korvex {

// Records what the port needs to know about the system once per process
// (memory page size, mapping granularity, the OS version).
void platformInitSystemInfo();
// The built-in Vfs objects, default first; null past the last.
Vfs* platformVfs(int index);
// (The port also defines osLocalTime and osProcessId of storage/os.h.)

}  // namespace korvex
