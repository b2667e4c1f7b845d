// Library initialisation: done once per process, on first need, by
// openConnection and every other entry point that needs the library.
#pragma once

namespace korvex {

// Initialises the mutex layer, the allocator, the built-in function table,
// the page cache and the OS layer. Returns KORVEX_OK at once when already
// initialised; re-entrant (the steps may call back into the library).
int initializeLibrary();

// Undoes initializeLibrary (tests only; no connection may be open).
int shutdownLibrary();

bool libraryInitialized();

// Subsystem hooks called during initialisation, each owned by its layer.
// Built-in SQL functions register themselves into the process-wide table.
void registerCoreFunctions();
void registerDateFunctions();
void registerAlterFunctions();

}  // namespace korvex
