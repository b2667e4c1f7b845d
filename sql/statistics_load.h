// Reading the statistics table into the catalogue's estimates.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct IndexDef;

// Every index of database i gets its default estimates; then, when the
// database has a "korvex_stat1" table, its rows replace them (and the
// tables' row estimates). KORVEX_ERROR when there is no statistics table,
// KORVEX_NOMEM (connection marked) when memory ran out, else the query's
// result. A schema load ignores the result: estimates only steer plans.
int loadStatistics(Connection* c, int database);

// Reads up to count space-separated decimal numbers of text into out as
// LogCounts; with an index, the words that follow may set its unordered
// flag ("unordered"), its width ("sz=N") and its no-skip-scan flag
// ("noskipscan"). Without an index an "sz=N" word is ignored here (the
// caller of a table row reads it with widthOut).
void decodeStatistics(const char* text, int count, int16_t* out, IndexDef* index,
                      int16_t* widthOut);

}  // namespace korvex
