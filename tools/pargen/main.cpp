// pargen: reads a grammar file and writes an LALR(1) parser for it.
//
//   pargen [--report FILE] GRAMMAR OUTPUT_BASE
//
// writes OUTPUT_BASE.h and OUTPUT_BASE.cpp. Exits with status 1, writing
// nothing (and removing outputs of an earlier run), when the grammar has an
// error or a conflict that precedence does not resolve; every problem is
// reported on standard error first.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "emitter.h"
#include "grammar_reader.h"
#include "lalr.h"
#include "tables.h"

namespace {

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "pargen: cannot write " << path << "\n";
    return false;
  }
  return true;
}

int usage() {
  std::cerr << "usage: pargen [--report FILE] GRAMMAR OUTPUT_BASE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report, grammarPath, base;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else if (grammarPath.empty()) {
      grammarPath = arg;
    } else if (base.empty()) {
      base = arg;
    } else {
      return usage();
    }
  }
  if (grammarPath.empty() || base.empty()) return usage();
  const std::string headerPath = base + ".h", sourcePath = base + ".cpp";
  auto fail = [&](const pargen::Diagnostics& d) {
    for (const std::string& w : d.warnings) std::cerr << w << "\n";
    for (const std::string& e : d.errors) std::cerr << e << "\n";
    std::cerr << grammarPath << ": " << d.errors.size() << " error(s); no parser written\n";
    std::remove(headerPath.c_str());
    std::remove(sourcePath.c_str());
    return 1;
  };

  std::ifstream in(grammarPath, std::ios::binary);
  if (!in) {
    std::cerr << "pargen: cannot read " << grammarPath << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();

  pargen::Diagnostics diag;
  pargen::Grammar grammar;
  if (!pargen::readGrammar(grammarPath, text.str(), grammar, diag)) return fail(diag);
  pargen::Automaton automaton = pargen::buildLalr(grammar);
  std::vector<pargen::StateActions> actions = pargen::buildActions(grammar, automaton, diag);
  if (!report.empty() && !writeFile(report, pargen::describeStates(grammar, automaton, actions))) return 1;
  if (!diag.errors.empty()) return fail(diag);
  for (const std::string& w : diag.warnings) std::cerr << w << "\n";
  pargen::PackedTables tables = pargen::packTables(grammar, actions);
  pargen::GeneratedFiles files = pargen::emitParser(grammar, tables, headerPath, sourcePath);
  if (!writeFile(headerPath, files.header) || !writeFile(sourcePath, files.source)) return 1;
  return 0;
}
