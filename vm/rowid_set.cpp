// RowIdSet: pooled entries, list merge sort, and the forest of balanced
// trees used by batched membership tests.
#include "vm/rowid_set.h"

#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/value.h"

namespace korvex {

namespace {

RowIdEntry* allocateEntry(RowIdSet* set) {
  if (set->freshCount == 0) {
    auto* block = static_cast<RowIdBlock*>(dbAlloc(set->connection, sizeof(RowIdBlock)));
    if (!block) return nullptr;
    block->next = set->blocks;
    set->blocks = block;
    set->fresh = block->entries;
    set->freshCount = kRowIdEntriesPerBlock;
  }
  set->freshCount--;
  return set->fresh++;
}

// Merges two ascending lists into one; a value present in both is kept once.
RowIdEntry* mergeLists(RowIdEntry* a, RowIdEntry* b) {
  RowIdEntry head;
  RowIdEntry* tail = &head;
  while (a && b) {
    if (a->value < b->value) {
      tail->right = a;
      a = a->right;
      tail = tail->right;
    } else if (b->value < a->value) {
      tail->right = b;
      b = b->right;
      tail = tail->right;
    } else {
      a = a->right;
    }
  }
  tail->right = a ? a : b;
  return head.right;
}

// Sorts a list (dropping duplicates) with a bottom-up merge over 40 slots:
// slot i holds a sorted run of 2^i entries, like the digits of a counter.
RowIdEntry* sortList(RowIdEntry* in) {
  RowIdEntry* slots[40] = {};
  while (in) {
    RowIdEntry* next = in->right;
    in->right = nullptr;
    int i = 0;
    for (; slots[i]; i++) {
      in = mergeLists(slots[i], in);
      slots[i] = nullptr;
    }
    slots[i] = in;
    in = next;
  }
  RowIdEntry* out = nullptr;
  for (RowIdEntry* run : slots) out = mergeLists(out, run);
  return out;
}

// Flattens a tree back into an ascending list; returns its head, *last its
// tail.
void treeToList(RowIdEntry* tree, RowIdEntry** first, RowIdEntry** last) {
  if (tree->left) {
    RowIdEntry* leftLast;
    treeToList(tree->left, first, &leftLast);
    leftLast->right = tree;
  } else {
    *first = tree;
  }
  if (tree->right) {
    treeToList(tree->right, &tree->right, last);
  } else {
    *last = tree;
  }
}

// Builds a balanced tree from the first count entries of *list and advances
// *list past them.
RowIdEntry* listToTree(RowIdEntry** list, int64_t count) {
  if (count <= 0) return nullptr;
  int64_t leftCount = count / 2;
  RowIdEntry* left = listToTree(list, leftCount);
  RowIdEntry* root = *list;
  *list = root->right;
  root->left = left;
  root->right = listToTree(list, count - leftCount - 1);
  return root;
}

RowIdEntry* buildTree(RowIdEntry* list) {
  int64_t count = 0;
  for (RowIdEntry* e = list; e; e = e->right) count++;
  return listToTree(&list, count);
}

void clearSet(RowIdSet* set) {
  while (set->blocks) {
    RowIdBlock* block = set->blocks;
    set->blocks = block->next;
    dbFree(set->connection, block);
  }
  set->fresh = nullptr;
  set->freshCount = 0;
  set->head = set->tail = nullptr;
  set->forest = nullptr;
  set->flags = ROWIDSET_SORTED;
}

}  // namespace

// Called by Value::release for a VAL_ROWIDSET register; the record itself
// stays in the register's buffer.
void clearRowIdSet(RowIdSet* set) { clearSet(set); }

int makeRowIdSet(Value* v) {
  v->release();
  if (v->reserve(sizeof(RowIdSet), false) != KORVEX_OK) return KORVEX_NOMEM;
  auto* set = reinterpret_cast<RowIdSet*>(v->z);
  std::memset(set, 0, sizeof(*set));
  set->connection = v->connection;
  set->flags = ROWIDSET_SORTED;
  v->u.rowIdSet = set;
  v->n = 0;
  v->flags = VAL_ROWIDSET;
  return KORVEX_OK;
}

void rowIdSetInsert(RowIdSet* set, int64_t value) {
  RowIdEntry* entry = allocateEntry(set);
  if (!entry) return;
  entry->value = value;
  entry->right = nullptr;
  entry->left = nullptr;
  if (RowIdEntry* last = set->tail) {
    if ((set->flags & ROWIDSET_SORTED) && value <= last->value) set->flags &= ~ROWIDSET_SORTED;
    last->right = entry;
  } else {
    set->head = entry;
  }
  set->tail = entry;
}

bool rowIdSetNext(RowIdSet* set, int64_t* value) {
  if (!(set->flags & ROWIDSET_READING)) {
    if (!(set->flags & ROWIDSET_SORTED)) set->head = sortList(set->head);
    set->flags |= ROWIDSET_SORTED | ROWIDSET_READING;
  }
  if (!set->head) return false;
  *value = set->head->value;
  set->head = set->head->right;
  if (!set->head) clearSet(set);
  return true;
}

bool rowIdSetTest(RowIdSet* set, int batch, int64_t value) {
  if (batch != set->batch) {
    if (RowIdEntry* list = set->head) {
      if (!(set->flags & ROWIDSET_SORTED)) list = sortList(list);
      RowIdEntry** link = &set->forest;
      RowIdEntry* slot = set->forest;
      for (; slot; slot = slot->right) {
        link = &slot->right;
        if (!slot->left) {
          slot->left = buildTree(list);
          break;
        }
        RowIdEntry* first;
        RowIdEntry* last;
        treeToList(slot->left, &first, &last);
        last->right = nullptr;
        slot->left = nullptr;
        list = mergeLists(first, list);
      }
      if (!slot) {
        slot = allocateEntry(set);
        if (slot) {
          slot->value = 0;
          slot->right = nullptr;
          slot->left = buildTree(list);
          *link = slot;
        }
      }
      set->head = set->tail = nullptr;
      set->flags |= ROWIDSET_SORTED;
    }
    set->batch = batch;
  }
  for (RowIdEntry* slot = set->forest; slot; slot = slot->right) {
    RowIdEntry* e = slot->left;
    while (e) {
      if (e->value < value) {
        e = e->right;
      } else if (e->value > value) {
        e = e->left;
      } else {
        return true;
      }
    }
  }
  return false;
}

}  // namespace korvex
