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

struct TextBuilder;
struct FromList;
struct Value;

// Arguments of the printf SQL function: values are read one by one through
// the readers (next starts at 0); a missing argument reads as 0, 0.0 or
// none. In this mode integers of every size come from readInt64, %c takes
// the first byte of the text (0 for none), %z behaves as %s (the engine
// never frees a function argument), %n is ignored, and %T and %S, which
// need syntax-tree pointers, end the output.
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
//
// Conversions beyond the C ones: %q doubles single quotes, %Q does that
// inside single quotes and writes none as NULL, %w doubles double quotes
// (%q and %w write none as "(NULL)"); %z is %s that then frees its argument
// with memFree; %c repeats its character precision times; %r is an ordinal
// (1st, 2nd, ...); %T writes a const TokenSpan* (none writes nothing); %S
// takes a const FromList* and an int index. %T and %S ignore width and
// precision. "l" reads a long, "ll" a long long; %p reads a pointer.
// Work space beyond 70 bytes is allocated for the occasion, except that a
// fixed builder (which never allocates) uses its own free space. A
// conversion whose text cannot fit the builder's maximum (for a fixed
// builder: whose work space exceeds its free space) sets "too big" before
// any work space is made; otherwise the text itself is checked as it is
// appended.
void formatText(TextBuilder* b, bool internal, SqlFormatArgs* sqlArgs, const char* format,
                va_list ap);
// Variadic form of formatText with internal conversions allowed (never in
// SQL-function mode).
void formatAppend(TextBuilder* b, const char* format, ...);

// A new zero-terminated text from the global allocator (at most 1000000000
// bytes), or null on memory failure. Internal conversions are not allowed.
char* formatNew(const char* format, ...);
char* formatNewV(const char* format, va_list ap);

// Writes at most size-1 bytes and a terminator into buffer and returns it.
// A size of 0 or less leaves the buffer untouched. Internal conversions are
// not allowed.
char* formatInto(int size, char* buffer, const char* format, ...);

// %S support: appends "db." (when the item has a database name) and the
// table name of item index of the FROM list. Defined by the syntax-tree
// layer (compiler/from_list_format.cpp), which owns FROM lists: the one
// call this folder makes upward.
void appendFromItemName(TextBuilder* b, const FromList* list, int index);

}  // namespace korvex
