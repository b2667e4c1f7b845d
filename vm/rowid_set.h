// RowIdSet: a set of 64-bit row ids held by a register (VAL_ROWIDSET), built
// for two uses that are never mixed on one set:
//   - reading every inserted value back once, in ascending order without
//     duplicates (RowSetAdd / RowSetRead);
//   - testing membership in batches (RowSetTest): values inserted in the
//     current batch are not seen by tests of that batch, only by later ones.
//
// Entries come from a pool of 1016-byte blocks (42 entries each) on the
// connection's allocator, so inserting costs no allocation per value. The
// insertion list stays unsorted until a read or a new test batch needs it
// sorted (a merge sort over the linked list that also drops duplicates).
// For tests, each batch's list is merged into a forest of balanced binary
// trees like a binary counter: slot k holds a tree built from at most 2^k
// batches' worth of merges, so a test searches a logarithmic number of
// trees.
//
// The RowIdSet record itself lives in the register's own buffer; releasing
// the register frees the pool (clearRowIdSet).
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct Value;

struct RowIdEntry {
  int64_t value;
  RowIdEntry* right;  // next in a list; right child in a tree
  RowIdEntry* left;   // left child in a tree; in a forest slot: the tree
};

constexpr int kRowIdEntriesPerBlock = 42;

struct RowIdBlock {
  RowIdBlock* next;
  RowIdEntry entries[kRowIdEntriesPerBlock];
};
static_assert(sizeof(RowIdBlock) == 1016, "RowIdSet pool block");

constexpr uint16_t ROWIDSET_SORTED = 0x01;   // the insertion list is in order
constexpr uint16_t ROWIDSET_READING = 0x02;  // reading has started

struct RowIdSet {
  Connection* connection;
  RowIdBlock* blocks;
  RowIdEntry* head;      // insertion list
  RowIdEntry* tail;
  RowIdEntry* fresh;     // unused entries of the newest block
  int freshCount;
  RowIdEntry* forest;    // slots linked by right; each slot's tree in left
  uint16_t flags;
  int batch;             // current test batch (starts at 0)
};

// Makes register v an empty RowIdSet (its old content released). Returns 0
// or KORVEX_NOMEM (v is then NULL).
int makeRowIdSet(Value* v);
// Inserts value. An entry that cannot be allocated is dropped and the
// connection is marked out of memory.
void rowIdSetInsert(RowIdSet* set, int64_t value);
// Removes the smallest value into *value; false when the set is empty (it
// is then cleared).
bool rowIdSetNext(RowIdSet* set, int64_t* value);
// Whether value was inserted before the first test of batch (see above).
bool rowIdSetTest(RowIdSet* set, int batch, int64_t value);

}  // namespace korvex
