// Syntax trees: the records the parser builds for every statement and that
// name resolution, the code generators and the schema code read, rewrite,
// copy and free.
//
// Ownership: a tree has one owner (the CompileContext while a statement is
// compiled, or a schema object for stored trees) that frees it with the
// free* operations below. Every record and text comes from the connection's
// allocator. Children, lists, sub-queries and texts belong to the record
// that points to them, with two exceptions marked by flags: NF_STATIC nodes
// live inside another node's block (a reduced copy), and texts without
// NF_OWN_TOKEN live inside their node's allocation.
//
// Building is in compiler/tree_builders.h, walking in compiler/tree_walker.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/token_span.h"
#include "compiler/token_codes.h"

namespace korvex {

struct Connection;
struct AggregateInfo;
struct IndexDef;
struct SchemaCatalog;
struct TableDef;

struct ExprNode;
struct ExprNodeList;
struct FromList;
struct IdentList;
struct SelectTree;
struct WithClause;

// ---------------------------------------------------------------------------
// Node flags (ExprNode::flags).
constexpr uint32_t NF_FROM_JOIN = 0x000001;     // from an ON/USING clause
constexpr uint32_t NF_HAS_AGG = 0x000002;       // contains an aggregate call
constexpr uint32_t NF_RESOLVED = 0x000004;      // names resolved
constexpr uint32_t NF_ERROR = 0x000008;         // resolution reported an error
constexpr uint32_t NF_DISTINCT = 0x000010;      // aggregate written with DISTINCT
constexpr uint32_t NF_CORRELATED = 0x000020;    // sub-query uses outer columns
constexpr uint32_t NF_DBL_QUOTED = 0x000040;    // token was "double quoted"
constexpr uint32_t NF_INFIX_CALL = 0x000080;    // LIKE, GLOB, MATCH, REGEXP
constexpr uint32_t NF_HAS_COLLATE = 0x000100;   // contains a NODE_COLLATE
constexpr uint32_t NF_NO_AFFINITY = 0x000200;   // ignore COLLATE/affinity when comparing
constexpr uint32_t NF_INT_VALUE = 0x000400;     // intValue holds the value, no text
constexpr uint32_t NF_HOLDS_SELECT = 0x000800;  // select (not list) is in use
constexpr uint32_t NF_SKIP = 0x001000;          // transparent wrapper (COLLATE, AS, likelihood)
constexpr uint32_t NF_REDUCED = 0x002000;       // reduced size
constexpr uint32_t NF_TOKEN_ONLY = 0x004000;    // token-only size
constexpr uint32_t NF_STATIC = 0x008000;        // storage owned by an enclosing block
constexpr uint32_t NF_OWN_TOKEN = 0x010000;     // token allocated separately
constexpr uint32_t NF_LIKELIHOOD = 0x040000;    // likely()/unlikely()/likelihood()
constexpr uint32_t NF_CONST_FUNC = 0x080000;    // deterministic function call
constexpr uint32_t NF_CAN_BE_NULL = 0x100000;   // right-hand column of a LEFT JOIN
constexpr uint32_t NF_HAS_SUBQUERY = 0x200000;  // contains a sub-query

// The bits that rise from children and list items into their parent.
constexpr uint32_t NF_PROPAGATE = NF_HAS_COLLATE | NF_HAS_SUBQUERY;

// ---------------------------------------------------------------------------
// Node kinds. Operator and literal kinds are their token's code; the rest
// have codes above every token code.
constexpr uint8_t NODE_INTEGER = TOKEN_INTEGER;
constexpr uint8_t NODE_FLOAT = TOKEN_FLOAT;
constexpr uint8_t NODE_STRING = TOKEN_STRING;
constexpr uint8_t NODE_BLOB = TOKEN_BLOB;
constexpr uint8_t NODE_NULL = TOKEN_NULL;
constexpr uint8_t NODE_PARAMETER = TOKEN_VARIABLE;
constexpr uint8_t NODE_NAME = TOKEN_ID;
constexpr uint8_t NODE_DOT = TOKEN_DOT;
constexpr uint8_t NODE_AND = TOKEN_AND;
constexpr uint8_t NODE_OR = TOKEN_OR;
constexpr uint8_t NODE_NE = TOKEN_NE;
constexpr uint8_t NODE_EQ = TOKEN_EQ;
constexpr uint8_t NODE_GT = TOKEN_GT;
constexpr uint8_t NODE_LE = TOKEN_LE;
constexpr uint8_t NODE_LT = TOKEN_LT;
constexpr uint8_t NODE_GE = TOKEN_GE;
constexpr uint8_t NODE_IS = TOKEN_IS;
constexpr uint8_t NODE_ISNULL = TOKEN_ISNULL;
constexpr uint8_t NODE_NOTNULL = TOKEN_NOTNULL;
constexpr uint8_t NODE_BITAND = TOKEN_BITAND;
constexpr uint8_t NODE_BITOR = TOKEN_BITOR;
constexpr uint8_t NODE_LSHIFT = TOKEN_LSHIFT;
constexpr uint8_t NODE_RSHIFT = TOKEN_RSHIFT;
constexpr uint8_t NODE_PLUS = TOKEN_PLUS;
constexpr uint8_t NODE_MINUS = TOKEN_MINUS;
constexpr uint8_t NODE_STAR = TOKEN_STAR;
constexpr uint8_t NODE_SLASH = TOKEN_SLASH;
constexpr uint8_t NODE_REM = TOKEN_REM;
constexpr uint8_t NODE_CONCAT = TOKEN_CONCAT;
constexpr uint8_t NODE_NOT = TOKEN_NOT;
constexpr uint8_t NODE_BITNOT = TOKEN_BITNOT;
constexpr uint8_t NODE_BETWEEN = TOKEN_BETWEEN;
constexpr uint8_t NODE_IN = TOKEN_IN;
constexpr uint8_t NODE_EXISTS = TOKEN_EXISTS;
constexpr uint8_t NODE_SELECT = TOKEN_SELECT;
constexpr uint8_t NODE_CASE = TOKEN_CASE;
constexpr uint8_t NODE_CAST = TOKEN_CAST;
constexpr uint8_t NODE_COLLATE = TOKEN_COLLATE;
constexpr uint8_t NODE_RAISE = TOKEN_RAISE;
constexpr uint8_t NODE_MATCH = TOKEN_MATCH;  // derived MATCH term of WHERE analysis
constexpr uint8_t NODE_FUNCTION = 160;
constexpr uint8_t NODE_AGG_CALL = 161;
constexpr uint8_t NODE_COLUMN_REF = 162;
constexpr uint8_t NODE_AGG_COLUMN_REF = 163;
constexpr uint8_t NODE_OLDNEW_REF = 164;
constexpr uint8_t NODE_REG_VALUE = 165;
constexpr uint8_t NODE_ISNOT = 166;
constexpr uint8_t NODE_NEGATE = 167;
constexpr uint8_t NODE_UNARY_PLUS = 168;
constexpr uint8_t NODE_AS = 169;
constexpr uint8_t NODE_ALL_COLUMNS = 170;

static_assert(NODE_EQ == NODE_NE + 1 && NODE_GT == NODE_NE + 2 && NODE_LE == NODE_NE + 3 &&
              NODE_LT == NODE_NE + 4 && NODE_GE == NODE_NE + 5);
static_assert((NODE_NE ^ 1) == NODE_EQ && (NODE_GT ^ 1) == NODE_LE && (NODE_LT ^ 1) == NODE_GE &&
              (NODE_ISNULL ^ 1) == NODE_NOTNULL);
static_assert(NODE_FUNCTION > TOKEN_SPACE, "own node kinds lie above the token codes");

// ---------------------------------------------------------------------------
// One expression node. Allocated in one of three sizes (see kExpr*Size);
// fields past a node's size do not exist and must not be read.
struct ExprNode {
  uint8_t kind;      // NODE_ code
  char affinity;     // column affinity; RAISE: conflict action
  uint32_t flags;    // NF_ bits
  union {
    char* token;       // zero-terminated, dequoted text, or null
    int32_t intValue;  // when NF_INT_VALUE
  };
  // --- end of the token-only size ---
  ExprNode* left;
  ExprNode* right;
  union {
    ExprNodeList* list;  // arguments, values, CASE terms
    SelectTree* select;  // when NF_HOLDS_SELECT
  };
  int32_t height;  // height of this sub-tree; a leaf is 1
  // --- end of the reduced size ---
  int32_t cursor;           // table cursor, register, alias slot, ...; -1 unknown
  int16_t column;           // column index (-1 row id); parameter number
  int16_t aggIndex;         // aggregate slot, -1 when none
  int16_t rightJoinCursor;  // right-hand cursor of the join an ON term came from
  uint8_t kind2;            // replaced kind, Column flags, or aggregate scope depth
  AggregateInfo* aggInfo;   // aggregate bookkeeping of the owning SELECT
  TableDef* table;          // table of a resolved column
};

constexpr size_t kExprFullSize = sizeof(ExprNode);
constexpr size_t kExprReducedSize = offsetof(ExprNode, cursor);
constexpr size_t kExprTokenOnlySize = offsetof(ExprNode, left);

// Readers that respect the node's size: absent fields read as none.
inline ExprNode* exprLeft(const ExprNode* p) {
  return (p->flags & NF_TOKEN_ONLY) ? nullptr : p->left;
}
inline ExprNode* exprRight(const ExprNode* p) {
  return (p->flags & NF_TOKEN_ONLY) ? nullptr : p->right;
}
inline ExprNodeList* exprList(const ExprNode* p) {
  return (p->flags & (NF_TOKEN_ONLY | NF_HOLDS_SELECT)) ? nullptr : p->list;
}
inline SelectTree* exprSelect(const ExprNode* p) {
  return (p->flags & NF_TOKEN_ONLY) || !(p->flags & NF_HOLDS_SELECT) ? nullptr : p->select;
}
inline int exprHeight(const ExprNode* p) {
  return p == nullptr ? 0 : (p->flags & NF_TOKEN_ONLY) ? 1 : p->height;
}
// The node's text, or null (none for NF_INT_VALUE).
inline const char* exprText(const ExprNode* p) {
  return (p->flags & NF_INT_VALUE) ? nullptr : p->token;
}

// ---------------------------------------------------------------------------
// An ordered list of expressions. Capacity is the smallest power of two not
// below count (at least 1): an append reallocates when count is 0 or a power
// of two.
struct ExprListItem {
  ExprNode* expr;    // may be absent in an index column list
  char* name;        // AS name, SET column, index column; dequoted
  char* span;        // source text of expr, or db.table.column with spanIsTable
  uint8_t sortOrder; // 0 ascending, 1 descending
  unsigned done : 1;         // scratch mark of several passes
  unsigned spanIsTable : 1;  // span holds db.table.column
  unsigned reusable : 1;     // factored constant may be shared
  union {
    struct {
      uint16_t orderByColumn;  // ORDER/GROUP BY: 1-based result column, 0 none
      uint16_t aliasSlot;      // result column: alias slot
    };
    int32_t constRegister;  // factored constants: target register
  };
};

struct ExprNodeList {
  int32_t count;
  ExprListItem* items;
};

// ---------------------------------------------------------------------------
// A list of bare names (INSERT columns, USING, UPDATE OF). Capacity follows
// the same power-of-two rule as ExprNodeList.
struct IdentItem {
  char* name;     // dequoted
  int32_t index;  // column the name resolves to, filled by the list's user
};

struct IdentList {
  IdentItem* items;
  int32_t count;
};

// ---------------------------------------------------------------------------
// SELECT flags (SelectTree::selFlags).
constexpr uint16_t SEL_DISTINCT = 0x0001;
constexpr uint16_t SEL_RESOLVED = 0x0002;
constexpr uint16_t SEL_AGGREGATE = 0x0004;
constexpr uint16_t SEL_USES_EPHEMERAL = 0x0008;
constexpr uint16_t SEL_EXPANDED = 0x0010;
constexpr uint16_t SEL_HAS_TYPE_INFO = 0x0020;
constexpr uint16_t SEL_COMPOUND = 0x0040;
constexpr uint16_t SEL_VALUES = 0x0080;
constexpr uint16_t SEL_ALL_VALUES = 0x0100;
constexpr uint16_t SEL_NESTED_FROM = 0x0200;
constexpr uint16_t SEL_MAYBE_CONVERT = 0x0400;
constexpr uint16_t SEL_RECURSIVE = 0x0800;
constexpr uint16_t SEL_MINMAX_AGG = 0x1000;
constexpr uint16_t SEL_CONVERTED = 0x2000;

// One SELECT, or one arm of a compound. The statement's SelectTree is the
// rightmost arm; prior leads leftward, next back rightward.
struct SelectTree {
  ExprNodeList* resultList;  // never empty after newSelect
  uint8_t op;                // TOKEN_SELECT, or UNION/ALL/EXCEPT/INTERSECT for a right arm
  uint16_t selFlags;
  int32_t limitRegister;
  int32_t offsetRegister;
  int32_t openEphemeralAddr[2];  // -1 when unused
  int64_t estRows;
  FromList* from;  // never absent after newSelect
  ExprNode* where;
  ExprNodeList* groupBy;
  ExprNode* having;
  ExprNodeList* orderBy;
  SelectTree* prior;
  SelectTree* next;
  ExprNode* limit;
  ExprNode* offset;
  WithClause* with;
};

// ---------------------------------------------------------------------------
// Join type bits (FromItem::joinType).
constexpr uint8_t JOIN_INNER = 0x01;
constexpr uint8_t JOIN_CROSS = 0x02;
constexpr uint8_t JOIN_NATURAL = 0x04;
constexpr uint8_t JOIN_LEFT = 0x08;
constexpr uint8_t JOIN_RIGHT = 0x10;
constexpr uint8_t JOIN_OUTER = 0x20;
constexpr uint8_t JOIN_ERROR = 0x40;

struct FromItem {
  SchemaCatalog* schema;  // set during expansion
  char* databaseName;
  char* tableName;  // none for a sub-query
  char* alias;
  TableDef* tableDef;  // set during expansion
  SelectTree* subquery;
  int32_t fillAddr;        // subroutine or co-routine filling the sub-query
  int32_t returnRegister;  // its return address or co-routine register
  int32_t resultRegister;  // first register of a co-routine's row
  uint8_t joinType;        // JOIN_ bits: the join with the item before
  unsigned notIndexed : 1;
  unsigned isCorrelated : 1;
  unsigned viaCoroutine : 1;
  unsigned isRecursive : 1;
  uint8_t selectId;
  int32_t cursor;  // -1 until assigned
  ExprNode* on;
  IdentList* usingList;  // the USING clause ("using" is reserved in C++)
  uint64_t columnsUsed;  // bit n: column n used; columns 63+ map to bit 63
  char* indexName;       // INDEXED BY
  IndexDef* indexDef;
};

// The FROM clause: items inline. Capacity is the number of items the
// allocation holds (taken from the allocator's usable size when growing).
struct FromList {
  int32_t count;
  int32_t capacity;
  FromItem items[];
};

// ---------------------------------------------------------------------------
// WITH: common table expressions, inline; grown by one entry per append.
struct CteDef {
  char* name;  // dequoted
  ExprNodeList* columns;
  SelectTree* select;
  const char* error;  // message for an illegal reference (static), or none
};

struct WithClause {
  int32_t count;
  WithClause* outer;  // enclosing level while in scope during expansion
  CteDef entries[];
};

// ---------------------------------------------------------------------------
// Release. Each accepts null. freeExpr frees operands and list or select
// (none for token-only nodes), the token with NF_OWN_TOKEN, and the node
// itself unless NF_STATIC. freeSelect frees the whole prior chain.
void freeExpr(Connection* c, ExprNode* p);
void freeList(Connection* c, ExprNodeList* list);
void freeSelect(Connection* c, SelectTree* p);
void freeFromList(Connection* c, FromList* list);
void freeIdentList(Connection* c, IdentList* list);
void freeWith(Connection* c, WithClause* with);

// Deep copies; null in gives null out, and so does exhausted memory (the
// connection is then marked and nothing partial is left behind).
// Without reduce every node is a full-size node of its own allocation.
// With reduce an expression tree is one block: nodes with an operand, list
// or sub-query at the reduced size, the others token-only, each followed by
// its text; lists and sub-queries are copied separately (also reduced).
ExprNode* copyExpr(Connection* c, const ExprNode* p, bool reduce);
ExprNodeList* copyList(Connection* c, const ExprNodeList* list, bool reduce);
// Copies the whole prior chain (linking next back); the copy's
// SEL_USES_EPHEMERAL is clear and its code-generation state (registers,
// ephemeral-table addresses) is reset.
SelectTree* copySelect(Connection* c, const SelectTree* p, bool reduce);
FromList* copyFromList(Connection* c, const FromList* list, bool reduce);
IdentList* copyIdentList(Connection* c, const IdentList* list);
WithClause* copyWith(Connection* c, const WithClause* with, bool reduce);

// Height bookkeeping. setHeight recomputes p's height from its operands,
// list items or sub-query (over every arm, not FROM sub-queries), and ORs
// the propagating flags of the list items into p.
void setHeight(ExprNode* p);
// The greatest expression height in any arm of the SELECT.
int selectHeight(const SelectTree* p);

}  // namespace korvex
