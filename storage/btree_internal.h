// The records of the B-tree layer and the helpers its source files share.
// Only storage/btree_*.cpp (and white-box tests) include this.
#pragma once

#include <cstdint>

#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/btree_format.h"
#include "storage/page_set.h"
#include "storage/pager.h"
#include "storage/payload_source.h"

namespace korvex {


// Cells that did not fit their page, held between an insert and the
// balancing that follows it (an insert adds one; the divider cells a
// balancing step pushes into a parent add at most one more per level).
constexpr int kMaxOverflowCells = 4;

// The decoded view of one cached page, kept in the page's extra bytes. It is
// valid while `isInit` is set; every change of the page's bytes made outside
// these routines (journal playback, reuse as an overflow or freelist page)
// clears it.
struct TreePage {
  bool isInit;
  bool intKey;      // keys are rowids (table pages)
  bool intKeyLeaf;  // a table leaf: payload lives here
  bool leaf;
  bool noPayload;   // a table interior page: cells hold only child and rowid
  uint8_t hdrOffset;     // 100 on page 1, else 0
  uint8_t childPtrSize;  // 4 on interior pages, 0 on leaves
  uint8_t max1bytePayload;
  uint8_t overflowCount;
  bool busy;        // being cleared (a page met twice on one path is a cycle)
  uint16_t maxLocal;  // payload limits of this page kind
  uint16_t minLocal;
  uint16_t cellOffset;  // start of the cell pointer array
  uint16_t cellCount;
  uint16_t maskPage;    // applied to cell offsets
  int freeBytes;        // free space available for new cells (incl. pointers)
  uint16_t overflowIndex[kMaxOverflowCells];  // where each overflow cell belongs
  uint8_t* overflowCell[kMaxOverflowCells];
  BtreeFile* bt;
  uint8_t* data;
  uint8_t* dataEnd;  // data + usable size
  PageHandle* handle;
  uint32_t pgno;
};

// The parsed form of one cell.
struct CellInfo {
  int64_t key;            // rowid on table pages, payload size on index pages
  uint8_t* payload;       // first payload byte on the page
  uint32_t payloadSize;   // total payload bytes (0 for table interior cells)
  uint16_t localSize;     // payload bytes stored on the page
  uint16_t overflowOffset;// offset within the cell of the overflow page number, 0 if none
  uint16_t size;          // bytes the cell occupies on the page
};

enum TransactionState : uint8_t { TransNone = 0, TransRead = 1, TransWrite = 2 };

// BtreeFile::flags bits.
constexpr uint16_t BTS_READ_ONLY = 0x0001;       // the file or its header forbids writing
constexpr uint16_t BTS_PAGESIZE_FIXED = 0x0002;  // the page size can no longer change
constexpr uint16_t BTS_SECURE_DELETE = 0x0004;
constexpr uint16_t BTS_INITIALLY_EMPTY = 0x0008; // the file was empty when the write began
constexpr uint16_t BTS_NO_WAL = 0x0010;          // never switch to the log

struct BtreeFile {
  PageManager* pager;
  BtreeOwner owner;     // the connection's answers (entries may be null)
  TreeCursor* cursors;  // every open cursor (doubly linked)
  TreePage* page1;      // held for the whole transaction
  uint32_t pageSize;
  uint32_t usableSize;
  uint16_t maxLocal, minLocal, maxLeaf, minLeaf;
  uint8_t max1bytePayload;
  uint32_t pageCount;  // database size in pages of the current transaction
  uint32_t lockPage;   // the lock-byte page for this page size
  uint16_t flags;      // BTS_*
  bool autoVacuum;
  bool incrVacuum;
  bool doTruncate;     // an auto-vacuum step shrank the image this transaction
  uint8_t inTransaction;
  int openFlags;       // BTREE_* given at open
  uint8_t* scratch;    // pageSize bytes (+ slack) for building a cell
  uint8_t* defragBuffer;  // pageSize bytes used while a page is defragmented
  // Pages freed during the current write transaction: they hold content a
  // rollback needs, so reusing one must journal it (see allocatePage).
  PageSet* hasContent;
  uint32_t dataVersionBase;  // compensates the page manager's count for own commits
  int backupCount;           // backup jobs reading from this file (storage/backup.h)
};

// TreeCursor::state values.
enum CursorState : uint8_t {
  CursorInvalid = 0,      // not on an entry (after open, balancing, delete, end)
  CursorValid = 1,        // on the entry pages[depth] / indices[depth]
  CursorRequireSeek = 2,  // another cursor changed the tree; the saved key tells where
  CursorFault = 3,        // a rollback tripped it; every call returns faultCode
};

// TreeCursor::flags bits.
constexpr uint8_t CUR_WRITE = 0x01;
constexpr uint8_t CUR_VALID_KEY = 0x02;       // info.key is the current rowid
constexpr uint8_t CUR_VALID_OVERFLOW = 0x04;  // overflowCache is filled for this cell
constexpr uint8_t CUR_AT_LAST = 0x08;         // on the tree's last entry
constexpr uint8_t CUR_INCRBLOB = 0x10;

// The record layer's view of a cursor's current entry.
class CursorPayloadView final : public PayloadSource {
 public:
  TreeCursor* cursor = nullptr;
  uint32_t payloadSize(bool isIndexKey) override;
  const uint8_t* localPayload(bool isIndexKey, uint32_t* available) override;
  int readPayload(bool isIndexKey, uint32_t offset, uint32_t amount, uint8_t* out) override;
};

struct TreeCursor {
  BtreeFile* bt = nullptr;
  TreeCursor* next = nullptr;
  TreeCursor* prev = nullptr;
  IndexKeyInfo* keyInfo = nullptr;  // index cursors; null for tables
  uint32_t* overflowCache = nullptr;         // overflow page numbers of the current cell
  int overflowCacheSize = 0;
  uint32_t rootPage = 0;
  CellInfo info = {};
  bool infoValid = false;  // info describes the current cell
  int64_t savedKeySize = 0;   // rowid, or bytes of savedKey
  void* savedKey = nullptr;   // index key saved while CursorRequireSeek
  int skipNext = 0;  // after a restore: >0 already past, <0 already before
  int faultCode = 0;
  uint8_t state = CursorInvalid;
  uint8_t flags = 0;
  uint8_t hints = 0;
  bool intKeyTree = false;
  int8_t depth = -1;  // index of the current page in pages[], -1 none
  uint16_t indices[kMaxTreeDepth] = {};
  TreePage* pages[kMaxTreeDepth] = {};
  CursorPayloadView view;
};

// --- helpers shared between the source files --------------------------------------

// Corruption at a call site (logs and returns KORVEX_CORRUPT).
#define BTREE_CORRUPT() reportCorruption(__LINE__)

inline TreePage* treePageOf(PageHandle* handle) { return static_cast<TreePage*>(handle->extra); }

// Page 1 and transactions.
int lockBtree(BtreeFile* bt);
int newDatabase(BtreeFile* bt);
// The owner's busy handler for the page manager (non-zero: retry).
int btreeInvokeBusyHandler(void* bt);
// The owner's answers, with the defaults of a B-tree without an owner.
int ownerOpenSavepoints(const BtreeFile* bt);
int ownerActiveReaders(const BtreeFile* bt);
bool ownerRecoveryMode(const BtreeFile* bt);
// Full auto-vacuum at commit: moves pages down and shrinks the file.
int autoVacuumCommit(BtreeFile* bt);

// Pages.
int getPage(BtreeFile* bt, uint32_t pgno, TreePage** out, int flags);
// getPage plus decoding; the page must lie inside the database.
int getAndInitPage(BtreeFile* bt, uint32_t pgno, TreePage** out, int flags);
TreePage* lookupPage(BtreeFile* bt, uint32_t pgno);
void releasePage(TreePage* page);  // null allowed
int pageRefCount(const TreePage* page);
int decodePage(TreePage* page);
void zeroPage(TreePage* page, uint8_t flags);
int makeWritable(TreePage* page);
void reinitPage(PageHandle* handle);  // the page manager's reinit callback

// Cells.
inline uint8_t* cellAt(const TreePage* p, int i) {
  return p->data + (p->maskPage & load16(p->data + p->cellOffset + 2 * i));
}
// The cell at index i after checking that it lies inside the content area.
int checkedCell(const TreePage* p, int i, uint8_t** cell);
// Parses a cell without reading at or beyond `end`; a cell whose header
// runs past end gets size 0 (never valid).
void parseCellBounded(const TreePage* p, const uint8_t* cell, const uint8_t* end, CellInfo* info);
inline void parseCell(const TreePage* p, const uint8_t* cell, CellInfo* info) {
  parseCellBounded(p, cell, p->dataEnd, info);
}
uint32_t cellSize(const TreePage* p, const uint8_t* cell);
// The size of a cell built in memory by this layer (or copied out of a
// page after checking): its header varints are known to be readable.
uint32_t builtCellSize(const TreePage* p, const uint8_t* cell);
// parseCell plus the check that the cell ends inside the usable area.
int parseCellChecked(const TreePage* p, const uint8_t* cell, CellInfo* info);
int dropCell(TreePage* p, int i, int size);
int insertCell(TreePage* p, int i, uint8_t* cell, int size, uint8_t* temp, uint32_t child);
int defragmentPage(TreePage* p);
int freeSpace(TreePage* p, int start, int size);
// Writes cells into an empty page in order (content packed at the end).
void assemblePage(TreePage* p, int count, uint8_t** cells, const uint16_t* sizes);

// Allocation.
enum AllocMode : uint8_t { AllocAny = 0, AllocExact = 1, AllocAtMost = 2 };
int allocatePage(BtreeFile* bt, TreePage** out, uint32_t* pgno, uint32_t nearby, AllocMode mode);
// Frees page pgno; `page` is its handle when the caller holds it (or null).
int freePage(BtreeFile* bt, TreePage* page, uint32_t pgno);
int ptrmapPut(BtreeFile* bt, uint32_t key, uint8_t type, uint32_t parent);
int ptrmapGet(BtreeFile* bt, uint32_t key, uint8_t* type, uint32_t* parent);
// The pointer-map entry for the overflow chain of a cell on page p.
int ptrmapPutOverflow(TreePage* p, const uint8_t* cell);
// Pointer-map entries for every child and overflow page referenced by p.
int setChildPtrmaps(TreePage* p);
int clearCell(TreePage* p, uint8_t* cell, uint16_t* size);
uint32_t btreePageCount(const BtreeFile* bt);
inline bool isPtrmap(const BtreeFile* bt, uint32_t pgno) {
  return isPtrmapPage(pgno, bt->usableSize, bt->lockPage);
}

// Cursors.
// Parses the cursor's current cell into cur->info (once per position).
int loadCellInfo(TreeCursor* cur);
int saveAllCursors(BtreeFile* bt, uint32_t root, TreeCursor* except);
int saveCursorPosition(TreeCursor* cur);
int restoreCursorPosition(TreeCursor* cur);
// Seeks an index key given as record bytes (or, with key null, the rowid
// keySize).
int seekEncodedKey(TreeCursor* cur, const void* key, int64_t keySize, bool biasRight, int* result);
void releaseCursorPages(TreeCursor* cur);
void invalidateOverflowCaches(BtreeFile* bt);
void invalidateIncrblobCursors(BtreeFile* bt, uint32_t root, int64_t rowid, bool wholeTree);
int moveToRoot(TreeCursor* cur);
int moveToChild(TreeCursor* cur, uint32_t child);
void moveToParent(TreeCursor* cur);
int balance(TreeCursor* cur);
int relocatePage(BtreeFile* bt, TreePage* page, uint8_t type, uint32_t ptrPage, uint32_t freePgno,
                 bool isCommit);
int incrementalVacuumStep(BtreeFile* bt, uint32_t finalSize, uint32_t lastPage, bool isCommit);
uint32_t finalDatabaseSize(const BtreeFile* bt, uint32_t origSize, uint32_t freePages);
int markHasContent(BtreeFile* bt, uint32_t pgno);
bool hasContent(const BtreeFile* bt, uint32_t pgno);
void clearHasContent(BtreeFile* bt);
int fillCell(TreePage* p, uint8_t* cell, const void* key, int64_t keySize, const void* data,
             int dataSize, int zeros, int* size);

}  // namespace korvex
