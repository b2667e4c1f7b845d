// The formatting engine: printf-style conversions with the engine's own
// floating-point conversion and conversions for SQL quoting (%q %Q %w),
// syntax-tree pieces (%T %S, internal only) and ordinals (%r, internal).
//
// The engine never fails part-way for a bad format: an unknown conversion
// letter, or an internal conversion without the internal flag, ends the
// output at that point. Running out of memory stops the output.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace korvex {

struct Connection;
struct TextBuilder;
struct FromList;
struct Value;

// Arguments of the printf SQL function: values are read one by one through
// the readers; a missing argument reads as 0, 0.0 or none.
struct SqlFormatArgs {
  int count;
  int next;
  Value** values;
  int64_t (*readInt64)(Value*);
  double (*readReal)(Value*);
  const char* (*readText)(Value*);  // UTF-8, or null for NULL
};

// Appends the formatted text to the builder. internal allows %T, %S, %r.
// With sqlArgs the arguments come from it instead of ap (ap is unused).
void formatText(TextBuilder* b, bool internal, SqlFormatArgs* sqlArgs, const char* format,
                va_list ap);
// Variadic convenience form of formatText (never in SQL-function mode).
void formatAppend(TextBuilder* b, const char* format, ...);

// A new zero-terminated text from the global allocator (at most 1000000000
// bytes), or null on memory failure. Internal conversions are not allowed.
char* formatNew(const char* format, ...);
char* formatNewV(const char* format, va_list ap);

// A new text from the connection's allocator, internal conversions allowed,
// at most the connection's LIMIT_LENGTH bytes. On memory failure: null and
// the connection's memory-failure flag is set.
char* formatForConnection(Connection* c, const char* format, ...);
char* formatForConnectionV(Connection* c, const char* format, va_list ap);

// Writes at most size-1 bytes and a terminator into buffer and returns it.
// A size of 0 or less leaves the buffer untouched.
char* formatInto(int size, char* buffer, const char* format, ...);

// %S support: appends "db." (when the item has a database name) and the
// table name of item index of the FROM list. Owned by the syntax trees.
void appendFromItemName(TextBuilder* b, const FromList* list, int index);

}  // namespace korvex
