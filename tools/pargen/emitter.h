// Writes the generated parser: <base>.h (token constants, the parser record,
// the driver's interface) and <base>.cpp (tables, reduce-action dispatch,
// value release, the driver). The generated code is engine code: no
// exceptions, no allocating standard types, allocation only through
// base/allocator.h.
#pragma once

#include <string>

#include "grammar.h"
#include "tables.h"

namespace pargen {

struct GeneratedFiles {
  std::string header;
  std::string source;
};

// `headerPath` and `sourcePath` are where the files will be written; they
// name the files in #include and #line directives.
GeneratedFiles emitParser(const Grammar& g, const PackedTables& t, const std::string& headerPath,
                          const std::string& sourcePath);

}  // namespace pargen
