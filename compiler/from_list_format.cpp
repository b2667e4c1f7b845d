// %S support for the formatting engine: the name of one FROM item.
#include "base/format.h"
#include "base/text_builder.h"
#include "compiler/syntax_tree.h"

namespace korvex {

void appendFromItemName(TextBuilder* b, const FromList* list, int index) {
  if (list == nullptr || index < 0 || index >= list->count) return;
  const FromItem* item = &list->items[index];
  if (item->databaseName) {
    textAppendAll(b, item->databaseName);
    textAppend(b, ".", 1);
  }
  if (item->tableName) textAppendAll(b, item->tableName);
}

}  // namespace korvex
