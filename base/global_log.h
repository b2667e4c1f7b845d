// The global log: a callback, off by default, that receives diagnostic
// messages (misuse, corruption, open failures, OS errors, out of memory).
//
// Messages are formatted into a fixed 210-byte buffer without allocating,
// so logging is safe even when memory has run out. Longer texts are cut.
#pragma once

namespace korvex {

// Formats a message with the formatting engine and hands it to the log
// callback together with the result code. Does nothing without a callback.
void logMessage(int code, const char* format, ...);

// Report helpers: each logs "<what> at line %d of [%.10s]" with the source
// identifier and returns the code, so detection sites read
//   return reportMisuse(__LINE__);
int reportMisuse(int line);
int reportCorruption(int line);
int reportCantOpen(int line);

// The build's source identifier: "<date> <time> <revision>".
const char* sourceId();

}  // namespace korvex
