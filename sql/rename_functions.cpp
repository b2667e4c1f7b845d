// The built-in functions ALTER TABLE ... RENAME TO runs over the stored
// CREATE texts: each finds one name token with the tokenizer and replaces
// only that token (the new name double-quoted), so every other character
// of the text - spacing, comments, case - stays as the user wrote it.
#include <cstring>

#include "base/allocator.h"
#include "base/ctype.h"
#include "base/format.h"
#include "base/text_builder.h"
#include "compiler/token_name.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "core/library.h"
#include "sql/tokenizer.h"
#include "vm/function_context.h"
#include "vm/value.h"

namespace korvex {

namespace {

// A cursor over the tokens of a text that skips white space and comments.
struct TokenWalk {
  const char* next;  // where the next token starts
  const char* start = nullptr;
  uint32_t length = 0;
  int kind = 0;

  // Moves to the next non-space token; false at the end of the text.
  bool advance() {
    while (*next) {
      start = next;
      length = nextToken(next, &kind);
      next += length;
      if (kind != TOKEN_SPACE) return true;
    }
    return false;
  }
};

// The text with the token at [nameStart, nameStart + nameLength) replaced
// by the new name in double quotes. Owned by the connection allocator.
char* replaceName(Connection* c, const char* sql, const char* nameStart, uint32_t nameLength,
                  const char* newName) {
  return formatForConnection(c, "%.*s\"%w\"%s", int(nameStart - sql), sql, newName,
                             nameStart + nameLength);
}

void resultOwnedText(FunctionContext* ctx, char* text) {
  if (!text) {
    resultErrorNoMem(ctx);
    return;
  }
  Connection* c = contextConnection(ctx);
  if (int64_t(std::strlen(text)) > c->limits[LIMIT_LENGTH]) {
    resultErrorTooBig(ctx);
  } else {
    resultText(ctx, text, -1, VALUE_TRANSIENT);
  }
  dbFree(c, text);
}

const char* textArg(Value* v) { return v->isNull() ? nullptr : v->textValue(ENC_UTF8); }

// korvex_rename_table(sql, new): the name is the token just before the
// first "(" (CREATE TABLE, CREATE INDEX ... ON t(...)) or USING (CREATE
// VIRTUAL TABLE). NULL when the text has neither.
void renameTableFunction(FunctionContext* ctx, int, Value** argv) {
  const char* sql = textArg(argv[0]);
  const char* newName = textArg(argv[1]);
  if (!sql) return;
  if (!newName) newName = "";
  TokenWalk walk{sql};
  const char* nameStart = nullptr;
  uint32_t nameLength = 0;
  while (walk.advance()) {
    if (walk.kind == TOKEN_LP || walk.kind == TOKEN_USING) {
      if (!nameStart) return;
      resultOwnedText(ctx, replaceName(contextConnection(ctx), sql, nameStart, nameLength, newName));
      return;
    }
    nameStart = walk.start;
    nameLength = walk.length;
  }
}

// korvex_rename_trigger(sql, new): the table of a trigger is the name
// that ends its ON clause: the token before the WHEN, FOR or BEGIN that
// comes two tokens after ON or after the dot of "ON db.table".
void renameTriggerFunction(FunctionContext* ctx, int, Value** argv) {
  const char* sql = textArg(argv[0]);
  const char* newName = textArg(argv[1]);
  if (!sql) return;
  if (!newName) newName = "";
  TokenWalk walk{sql};
  const char* nameStart = sql;
  uint32_t nameLength = 0;
  int distance = 3;
  while (walk.advance()) {
    distance = (walk.kind == TOKEN_ON || walk.kind == TOKEN_DOT) ? 0 : distance + 1;
    if (distance == 2 &&
        (walk.kind == TOKEN_WHEN || walk.kind == TOKEN_FOR || walk.kind == TOKEN_BEGIN)) {
      resultOwnedText(ctx, replaceName(contextConnection(ctx), sql, nameStart, nameLength, newName));
      return;
    }
    nameStart = walk.start;
    nameLength = walk.length;
  }
}

// korvex_rename_parent(sql, old, new): every REFERENCES clause naming old
// (dequoted, ASCII case ignored) names new instead.
void renameParentFunction(FunctionContext* ctx, int, Value** argv) {
  Connection* c = contextConnection(ctx);
  const char* sql = textArg(argv[0]);
  const char* oldName = textArg(argv[1]);
  const char* newName = textArg(argv[2]);
  if (!sql || !oldName) return;
  if (!newName) newName = "";
  bool memoryFailed = false;
  TextBuilder out;
  textBuilderInit(&out, &memoryFailed, nullptr, 0, c->limits[LIMIT_LENGTH]);
  const char* copied = sql;  // input up to here is in out
  TokenWalk walk{sql};
  while (walk.advance()) {
    if (walk.kind != TOKEN_REFERENCES) continue;
    if (!walk.advance()) break;
    const TokenSpan span{walk.start, walk.length};
    char* parent = copyTokenName(c, &span);
    if (!parent) break;
    if (compareNoCase(parent, oldName) == 0) {
      textAppend(&out, copied, walk.start - copied);
      textAppendAll(&out, "\"");
      for (const char* z = newName; *z; z++) {
        textAppend(&out, z, 1);
        if (*z == '"') textAppend(&out, z, 1);
      }
      textAppendAll(&out, "\"");
      copied = walk.start + walk.length;
    }
    dbFree(c, parent);
  }
  textAppendAll(&out, copied);
  const bool tooBig = out.error == kTextTooBig;
  char* result = textFinish(&out);
  if (tooBig) {
    memFree(result);
    resultErrorTooBig(ctx);
    return;
  }
  if (!result) {
    resultErrorNoMem(ctx);
    return;
  }
  resultText(ctx, result, -1, VALUE_TRANSIENT);
  memFree(result);
}

FunctionDef gAlterFunctions[] = {
    {2, ENC_UTF8 | FUNC_CONSTANT, nullptr, nullptr, renameTableFunction, nullptr, nullptr,
     "korvex_rename_table", nullptr, nullptr},
    {2, ENC_UTF8 | FUNC_CONSTANT, nullptr, nullptr, renameTriggerFunction, nullptr, nullptr,
     "korvex_rename_trigger", nullptr, nullptr},
    {3, ENC_UTF8 | FUNC_CONSTANT, nullptr, nullptr, renameParentFunction, nullptr, nullptr,
     "korvex_rename_parent", nullptr, nullptr},
};

}  // namespace

void registerAlterFunctions() {
  registerBuiltinFunctions(gAlterFunctions, int(sizeof gAlterFunctions / sizeof gAlterFunctions[0]));
}

}  // namespace korvex
