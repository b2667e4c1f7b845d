// TreeCursor: a position in one tree of a BtreeFile, and the operations that
// read and change the tree through it.
//
// A cursor is opened on a root page, for reading or writing, with the key
// description of an index tree (null for a table). It lives in memory the
// caller provides (treeCursorSize() bytes) and is closed with cursorClose,
// which does not free that memory.
//
// States: invalid (after open, after balancing, after a delete, past the
// end), valid (on an entry), requires-seek (another cursor changed the
// tree: the cursor saved its key and seeks back to it when next used; if
// its entry went, it lands on a neighbour and the next step in the right
// direction does not move) and fault (a rollback tripped it: every call
// returns the saved error).
//
// The cursor's tree must be read inside a read transaction and changed
// inside a write transaction of its BtreeFile; the cursor must have been
// opened for writing. Every call returns a result code; positions come back
// through out parameters.
#pragma once

#include <cstdint>

namespace korvex {

struct BtreeFile;
struct TreeCursor;
class PayloadSource;

// --- index keys -------------------------------------------------------------------------
//
// The B-tree compares index cells with search keys, and decodes the keys it
// saved itself, only through the two records below. The record layer
// extends them (vm/key.h: an UnpackedKey is a SearchKey, a KeyDescription
// an IndexKeyInfo), so the B-tree knows nothing of the record format.

struct IndexKeyInfo;
struct SearchKey;

// Compares a stored record (the left side) with key: below zero when the
// record sorts first. A record that does not add up sets key->errorCode to
// KORVEX_CORRUPT and returns 0; a collation that could not convert its text
// sets KORVEX_NOMEM.
using RecordComparator = int (*)(int size, const void* record, SearchKey* key);

// The description of an index's keys.
struct IndexKeyInfo {
  // Picks the comparator for a key's present values; called once at the
  // start of every search.
  RecordComparator (*chooseComparator)(SearchKey* key);
  // Decodes a key the cursor saved (the encoded record of an entry) into a
  // search key, placed in space when it fits, else allocated (*allocation,
  // freed with memFree). Null with *rc set on failure: KORVEX_NOMEM, or
  // KORVEX_CORRUPT for a record that decodes to no field or to more fields
  // than the index holds.
  SearchKey* (*decodeSavedKey)(IndexKeyInfo* info, const void* record, int size, void* space,
                               int spaceSize, void** allocation, int* rc);
};

// A search key: the fields it holds follow its description.
struct SearchKey {
  IndexKeyInfo* keyInfo;
  uint16_t fieldCount;   // fields in use
  int8_t defaultResult;  // the result when every compared field is equal
  uint8_t errorCode;     // left by a comparison; tested after each one
};

// Cursor hints (the OpenRead/OpenWrite P5 bits).
constexpr uint8_t BTREE_BULKLOAD = 0x01;  // entries arrive in order: pack pages full
constexpr uint8_t BTREE_SEEK_EQ = 0x02;   // only equality seeks follow

// Bytes of memory a cursor needs.
int treeCursorSize();

// Opens a cursor in `memory` (treeCursorSize() bytes, any content) on the
// tree rooted at `root`. forWrite needs a write transaction and a file that
// is not read-only (KORVEX_READONLY). The cursor is invalid until moved. A
// root of 0 or beyond the database is KORVEX_CORRUPT.
int cursorOpen(BtreeFile* b, uint32_t root, bool forWrite, IndexKeyInfo* key, void* memory,
               TreeCursor** out);
// Releases the cursor's pages and forgets it (null allowed).
void cursorClose(TreeCursor* cur);
// The same with memory of the cursor's own (the machine's form): the
// cursor is allocated here and treeCursorClose frees it. KORVEX_NOMEM when
// it cannot be allocated.
int treeCursorOpen(BtreeFile* b, uint32_t root, bool forWrite, IndexKeyInfo* key,
                   TreeCursor** out);
void treeCursorClose(TreeCursor* cur);
void cursorSetHints(TreeCursor* cur, uint8_t hints);
// Marks the cursor as an incremental-blob cursor: it becomes invalid when
// another cursor rewrites or deletes its row.
void cursorEnableIncrblob(TreeCursor* cur);
// Forgets the position (the cursor becomes invalid).
void cursorClearPosition(TreeCursor* cur);
BtreeFile* cursorBtree(const TreeCursor* cur);

// --- moving ----------------------------------------------------------------------------

// First / last entry; *empty is set when the tree has none (the cursor is
// then invalid).
int cursorFirst(TreeCursor* cur, bool* empty);
int cursorLast(TreeCursor* cur, bool* empty);
// Steps to the next / previous entry; *atEnd is set when there is none
// (the cursor is then invalid). hint: the caller believes the cursor is
// positioned on an entry (it is not needed for correctness).
int cursorNext(TreeCursor* cur, bool* atEnd, int hint = 0);
int cursorPrevious(TreeCursor* cur, bool* atEnd, int hint = 0);
// The step functions the Next and Prev instructions carry: *atEnd is 1
// when the cursor moved past the last / first entry, else 0.
int treeCursorNext(TreeCursor* cur, int* atEnd);
int treeCursorPrevious(TreeCursor* cur, int* atEnd);
// Seeks a rowid (table cursors) or an unpacked key (index cursors).
// *result: 0 the cursor is on an equal entry; < 0 it is on the entry just
// below the target; > 0 on the entry just above. An empty tree gives -1
// with the cursor invalid. biasRight makes the first probe on each page
// the last cell (cheap for appends). A malformed record in the tree is
// KORVEX_CORRUPT.
int cursorSeekRowid(TreeCursor* cur, int64_t rowid, bool biasRight, int* result);
int cursorSeekKey(TreeCursor* cur, SearchKey* key, bool biasRight, int* result);
// True when the cursor is on an entry (a saved position counts).
bool cursorIsValid(const TreeCursor* cur);
// True when a saved position must be restored (or the cursor is not on an
// entry) before the cursor can be read.
bool cursorHasMoved(const TreeCursor* cur);
// Restores a saved position; *differentRow is set when the cursor is not
// on the entry it was on (that entry went, or the cursor is not valid).
int cursorRestore(TreeCursor* cur, bool* differentRow);

// --- reading the current entry -------------------------------------------------------------

// The rowid of the current entry (table cursors); the cursor must be valid.
int64_t cursorRowid(TreeCursor* cur);
// Payload bytes of the current entry: the key of an index entry or the data
// of a table row. 0 when the cursor is not on an entry.
uint32_t cursorPayloadSize(TreeCursor* cur);
// The part of the payload stored on the page (*available bytes), valid
// until the cursor moves or the page changes; null when not on an entry.
const uint8_t* cursorPayloadFetch(TreeCursor* cur, uint32_t* available);
// Copies payload bytes [offset, offset + amount) into out, following
// overflow pages. Past the payload's end, or not on an entry: KORVEX_CORRUPT
// (the caller checked the size first).
int cursorReadPayload(TreeCursor* cur, uint32_t offset, uint32_t amount, void* out);
// Overwrites payload bytes of the current table row in place (incremental
// blob writes): the cursor must be a write cursor; the range must lie in
// the row's data. KORVEX_ABORT when the row is gone.
int cursorWritePayload(TreeCursor* cur, uint32_t offset, uint32_t amount, const void* data);
// The cursor as the record layer's view of its current entry.
PayloadSource* cursorPayloadSource(TreeCursor* cur);

// --- changing the tree ---------------------------------------------------------------------

// Inserts an entry, replacing an equal one. Tables: rowid `key`, the row's
// record in data[0..dataSize) followed by `zeros` zero bytes (not passed in
// memory). Indices: the whole record in keyBytes[0..keySize), no data.
// appendHint: the entry probably goes at the end. seekResult: the result
// of the cursor's own seek to this key just before (0: unknown, seek
// again). Other cursors on the tree save their positions. The cursor is
// invalid afterwards when the insert rebalanced the tree, else on the new
// entry.
int cursorInsertRow(TreeCursor* cur, int64_t rowid, const void* data, int dataSize, int zeros,
                    bool appendHint, int seekResult);
int cursorInsertKey(TreeCursor* cur, const void* keyBytes, int64_t keySize, bool appendHint,
                    int seekResult);
// Deletes the current entry; the cursor becomes invalid. An entry on an
// interior page (index trees) is replaced by its predecessor from a leaf.
int cursorDelete(TreeCursor* cur);
// Removes every entry of the cursor's tree.
int cursorClearTree(TreeCursor* cur);
// Counts the entries of the cursor's tree (visiting every page).
int cursorCount(TreeCursor* cur, int64_t* count);

}  // namespace korvex
