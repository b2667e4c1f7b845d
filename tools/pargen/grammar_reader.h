// Reads a grammar file (syntax in README.md) into the grammar model.
//
// Every problem found is appended to `errors` as "file:line: error: ..."
// (warnings as "file:line: warning: ..."); the result is usable only when
// no error was reported.
#pragma once

#include <string>
#include <vector>

#include "grammar.h"

namespace pargen {

struct Diagnostics {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// Parses `text` (the contents of the file named `file`) into `grammar`.
// Returns false when any error was reported.
bool readGrammar(const std::string& file, const std::string& text, Grammar& grammar,
                 Diagnostics& diagnostics);

// Scans C++ code for value references: "$name" and "@name" (and "$$"/"@@"),
// skipping string and character literals and comments. Calls `onRef` with
// the sigil, the name ("$" for "$$") and the offset and length of the
// reference; everything else is left alone.
template <typename F>
void scanCodeReferences(const std::string& code, F onRef);

}  // namespace pargen

#include "code_scan.inl"
