// Automatic extensions: entry points that every new connection runs when it
// opens. The list is process-wide and guarded by the static master mutex.
#pragma once

namespace korvex {

struct Connection;

// An extension entry point: connection, out error message (engine
// allocator; freed by the caller), the extension routine table.
using ExtensionEntry = int (*)(Connection* c, char** errorMessage, const void* routines);

int registerAutoExtension(ExtensionEntry entry);
// 1 when the entry point was listed (and is now removed), else 0.
int cancelAutoExtension(ExtensionEntry entry);
void resetAutoExtensions();
// Runs every registered entry point on the connection, stopping at the
// first failure (recorded as the connection's error).
void runAutoExtensions(Connection* c);

// The routine table handed to extensions (filled by the extension loader).
const void* extensionRoutines();

}  // namespace korvex
