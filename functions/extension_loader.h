// Loading extension libraries into a connection (the load_extension SQL
// function).
#pragma once

namespace korvex {

struct Connection;

// Loads the shared library `file` and runs its entry point on c.
//   - Refused with "not authorized" unless the connection allows loading
//     (option bit OPT_LOAD_EXTENSION).
//   - The name is tried as given, then with ".so" appended.
//   - The entry point is `entry` when given, else "korvex3_extension_init",
//     else "korvex3_" + the lower-cased letters of the file's base name
//     (after the last "/", without a leading "lib", up to the first ".")
//     + "_init".
//   - A failed open or lookup keeps the engine's message and appends the
//     system's text after ": ".
//   - A non-zero answer of the entry point gives "error during
//     initialization: <its message>" and the library is closed.
// On success the library stays open until the connection is destroyed.
// Returns KORVEX_OK, KORVEX_ERROR with *errorMessage (from the global
// allocator, freed by the caller with memFree), or KORVEX_NOMEM.
int loadExtension(Connection* c, const char* file, const char* entry, char** errorMessage);

}  // namespace korvex
