// The planner's records, shared by the sources of the WHERE analysis
// (where_terms.cpp), the candidate builder (where_candidates.cpp), the path
// solver (where_solver.cpp), beginWhereLoop (where_begin.cpp) and the loop
// code (where_code.cpp, where_or.cpp, where_end.cpp); not for use
// elsewhere.
//
// Ownership: one WhereState per LoopPlan, freed by endWhereLoop (or by
// beginWhereLoop when it fails): its TermList (and every node a term owns),
// the candidates (and what each owns: an automatic index, a virtual plan's
// index text), the index probes. Terms are addressed by index while they
// are added (the array may move); once analysis is over their addresses are
// stable and candidates point to them.
#pragma once

#include <cstdint>

#include "compiler/log_count.h"
#include "compiler/schema_access.h"
#include "compiler/where.h"

namespace korvex {

struct KeyDescription;

// Operator masks of ConstraintTerm::op.
constexpr uint16_t CMPOP_IN = 0x001;
constexpr uint16_t CMPOP_EQ = 0x002;
constexpr uint16_t CMPOP_GT = 0x004;
constexpr uint16_t CMPOP_LE = 0x008;
constexpr uint16_t CMPOP_LT = 0x010;
constexpr uint16_t CMPOP_GE = 0x020;
constexpr uint16_t CMPOP_MATCH = 0x040;
constexpr uint16_t CMPOP_ISNULL = 0x080;
constexpr uint16_t CMPOP_OR = 0x100;
constexpr uint16_t CMPOP_AND = 0x200;
constexpr uint16_t CMPOP_EQUIV = 0x400;
constexpr uint16_t CMPOP_NOOP = 0x800;
constexpr uint16_t CMPOP_ALL = 0xfff;
constexpr uint16_t CMPOP_SINGLE = 0x0ff;

// Term flags.
constexpr uint16_t TERMF_OWNS_NODE = 0x001;
constexpr uint16_t TERMF_DERIVED = 0x002;
constexpr uint16_t TERMF_CODED = 0x004;
constexpr uint16_t TERMF_HAS_COPY = 0x008;
constexpr uint16_t TERMF_OR_INFO = 0x010;
constexpr uint16_t TERMF_AND_INFO = 0x020;
constexpr uint16_t TERMF_OR_OK = 0x040;
constexpr uint16_t TERMF_LIKE_BOUND = 0x100;
constexpr uint16_t TERMF_LIKE_GUARDED = 0x200;
constexpr uint16_t TERMF_LIKE_NOCASE = 0x400;

// Loop flags.
constexpr uint32_t LF_EQ = 0x00001;
constexpr uint32_t LF_RANGE = 0x00002;
constexpr uint32_t LF_IN = 0x00004;
constexpr uint32_t LF_ISNULL = 0x00008;
constexpr uint32_t LF_UPPER = 0x00010;
constexpr uint32_t LF_LOWER = 0x00020;
constexpr uint32_t LF_COVERING = 0x00040;
constexpr uint32_t LF_ROWID = 0x00100;
constexpr uint32_t LF_INDEX = 0x00200;
constexpr uint32_t LF_VIRTUAL = 0x00400;
constexpr uint32_t LF_IN_LOOPS = 0x00800;
constexpr uint32_t LF_ONE_ROW = 0x01000;
constexpr uint32_t LF_OR_UNION = 0x02000;
constexpr uint32_t LF_AUTO_INDEX = 0x04000;
constexpr uint32_t LF_SKIP_SCAN = 0x08000;
constexpr uint32_t LF_UNIQUE_WANTED = 0x10000;
constexpr uint32_t LF_PARTIAL_AUTO = 0x20000;
constexpr uint32_t LF_CONSTRAINT = LF_EQ | LF_RANGE | LF_IN | LF_ISNULL;

// Constraints offered to a virtual table's xBestIndex at the most.
constexpr int kMaxVirtualConstraints = 1024;

using TableMask = uint64_t;
constexpr TableMask kAllTables = ~TableMask(0);

struct TermList;
struct ConstraintTerm;
struct OrTermInfo;
struct AndTermInfo;

struct ConstraintTerm {
  ExprNode* expr;     // COLLATE wrappers skipped
  int parent;         // index of the term this one derives from, or -1
  int leftCursor;     // -1 when the left side is no column
  union {
    int leftColumn;        // -1 the row id
    OrTermInfo* orInfo;    // TERMF_OR_INFO
    AndTermInfo* andInfo;  // TERMF_AND_INFO
  };
  LogCount truthProb;  // 1: no hint, else <= 0
  uint16_t op;         // CMPOP_
  uint16_t flags;      // TERMF_
  uint8_t children;    // derived terms not yet enforced
  TermList* list;
  TableMask prereqRight;
  TableMask prereqAll;
};

constexpr int kInlineTerms = 8;

struct TermList {
  WhereState* state;
  TermList* outer;  // the list an OR/AND sub-list belongs to
  uint8_t op;       // NODE_AND or NODE_OR
  int count;
  int capacity;
  ConstraintTerm* terms;
  ConstraintTerm inlineTerms[kInlineTerms];
};

struct OrTermInfo {
  TermList list;         // the disjuncts
  TableMask indexable;   // tables every disjunct could search an index on
};

struct AndTermInfo {
  TermList list;
};

// The cursors of one planning run, in FROM order.
struct CursorMaskSet {
  int count;
  int cursors[64];
};

// What a loop reads through: a stored index, the row-id pseudo-index or an
// automatic index. The facts point into the catalogue's record for a stored
// index and into this record's own arrays otherwise.
struct PlanIndex : IndexFacts {
  IndexDef* def;         // the stored index, or none
  bool isRowid;          // the row-id pseudo-index
  bool isAuto;           // an automatic index (owned by its candidate)
  const TableDef* table;
  int16_t rowidColumn[1];
  int16_t rowidEstimates[2];
  uint8_t rowidOrder[1];
  const char* rowidCollation[1];
  // Automatic index: its arrays (one allocation after this record).
  const char* affinity;  // column affinities, or none
};

struct LoopCandidate {
  TableMask prereq;
  TableMask maskSelf;
  uint8_t fromIndex;
  uint8_t sortIndex;
  LogCount setupCost;
  LogCount runCost;
  LogCount rowsOut;
  // B-tree loops.
  uint16_t eqCount;
  PlanIndex* index;  // none for row-id loops and OR unions
  // Virtual loops.
  int32_t vIndexNumber;
  bool vOwnsText;
  int8_t vIsOrdered;
  uint16_t omitMask;
  char* indexText;
  uint32_t flags;  // LF_
  uint16_t termCount;
  uint16_t skipCount;
  uint16_t termCapacity;
  ConstraintTerm** terms;  // entries may be empty (skipped columns)
  ConstraintTerm* inlineTerms[3];
  LoopCandidate* next;
};

// A partial nesting order of the path solver.
struct PlanPath {
  TableMask mask;
  TableMask revMask;
  LogCount rows;
  LogCount cost;
  LogCount unsorted;
  int8_t isOrdered;
  LoopCandidate** loops;
};

// OR-union costs of one disjunct set.
struct OrCostEntry {
  TableMask prereq;
  LogCount run;
  LogCount rows;
};
struct OrCostSet {
  int count;
  OrCostEntry entries[3];
};

struct WhereState {
  LoopPlan* plan;
  TermList terms;
  CursorMaskSet masks;
  LoopCandidate* candidates;
  PlanIndex* probes;       // every probe made for this plan (chained through a list)
  int probeCount;
  PlanIndex** probeList;
  int probeCapacity;
  int indexCursorBase;
  // While candidates are built for one FROM item.
  OrCostSet* orCosts;      // collecting an OR cost set instead of inserting
  TableMask extraMask;     // mExtra
};

// ---------------------------------------------------------------------------
// Masks (where_terms.cpp).
TableMask maskOf(const CursorMaskSet* set, int cursor);
TableMask tablesUsedBy(const CursorMaskSet* set, ExprNode* e);
TableMask tablesUsedByList(const CursorMaskSet* set, ExprNodeList* list);
TableMask tablesUsedBySelect(const CursorMaskSet* set, SelectTree* s);

// Term lists (where_terms.cpp).
void initTermList(TermList* list, WhereState* state, TermList* outer);
void freeTermList(Connection* c, TermList* list);
void splitTerms(TermList* list, ExprNode* e, uint8_t op);
int addTerm(TermList* list, ExprNode* e, uint16_t flags);
void analyzeTerms(TermList* list);

// The term scan: the first term of list (and its outer lists) on column
// (cursor, column) whose operator is in ops and whose prerequisites avoid
// notReady, preferring a constant equality; none when there is none. With
// index, the comparison must fit that index column.
ConstraintTerm* findUsableTerm(TermList* list, int cursor, int column, TableMask notReady,
                               uint16_t ops, const PlanIndex* index);

struct TermScan {
  WhereState* state;
  TermList* original;
  TermList* list;
  const PlanIndex* index;
  char affinity;
  const char* collation;
  bool checked;  // affinity and collation are checked
  uint16_t ops;
  int pairCount;
  int pair;
  int position;  // next term to look at in list
  int cursors[11];
  int columns[11];
};
void startTermScan(TermScan* scan, TermList* list, int cursor, int column, uint16_t ops,
                   const PlanIndex* index);
ConstraintTerm* nextTermScan(TermScan* scan);

// Candidates (where_candidates.cpp).
bool buildCandidates(WhereState* s);
void freeCandidate(Connection* c, LoopCandidate* w);
bool tryOneRowPlan(WhereState* s);
// The probes (index facts) of one FROM item: the row-id pseudo-index or
// the primary key first, then the indices; out of memory gives none.
PlanIndex* probeOfIndex(WhereState* s, const TableDef* t, IndexDef* def);
bool candidateCopyTerms(Connection* c, LoopCandidate* to, const LoopCandidate* from);
bool candidateGrowTerms(Connection* c, LoopCandidate* w, int need);
// Whether the comparison affinity of term fits the column affinity
// (automatic indices and the term scan).
bool termFitsAffinity(const ConstraintTerm* term, char columnAffinity);

// Solver (where_solver.cpp).
bool solvePaths(WhereState* s, LogCount nRowEst);
bool distinctIsRedundant(WhereState* s, ExprNodeList* distinct);
int orderSatisfied(WhereState* s, ExprNodeList* list, uint16_t flags, LoopCandidate** loops,
                   int nDone, LoopCandidate* last, TableMask* revMask);

// Loop code (where_code.cpp, where_or.cpp, where_end.cpp).
// The FROM item a level loops over.
inline FromItem* itemOf(LoopPlan* plan, const LoopLevel* level) {
  return &plan->fromList->items[level->fromIndex];
}
void openLoopCursors(LoopPlan* plan);
void buildAutomaticIndex(LoopPlan* plan, LoopLevel* level, TableMask notReady);
TableMask codeLoopStart(LoopPlan* plan, int i, TableMask notReady);
void codeOrUnion(LoopPlan* plan, int i, LoopLevel* level, ConstraintTerm* orTerm);
int explainLoop(CompileContext* ctx, FromList* from, LoopLevel* level, int levelNumber,
                int fromIndex, uint16_t flags);
void markTermCoded(LoopLevel* level, ConstraintTerm* term);
void freeWhereState(Connection* c, WhereState* s);
// The key description of a probe's index (a new reference), or null.
KeyDescription* planIndexKey(CompileContext* ctx, PlanIndex* index);

}  // namespace korvex
