// The catalogue built from CREATE texts as a schema load reads them: the
// column and constraint rules, primary keys and the row id alias, the
// indices of constraints (merging, conflict actions, order), WITHOUT ROWID
// storage, foreign keys, triggers, and the corruption rules of the loader.
#include "core/connection_lifecycle.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "compiler/syntax_tree.h"
#include "sql/statistics_load.h"
#include "storage/btree.h"
#include "storage/vfs.h"
#include "compiler/trigger_steps.h"
#include "tests/unit/sql/schema_test_util.h"

namespace korvex::testing {
namespace {

using Catalog = SchemaTest;

// Words such as key, end and replace serve as column names here without quotes. Types and defaults
// are kept as the text written, while affinity, size and conflict action are worked out from it.
TEST_F(Catalog, ColumnsKeepTypesDefaultsAndConstraints) {
  const std::string sql =
      "CREATE TABLE action(key VARCHAR(10) DEFAULT (1 + 2), end DECIMAL(10, -2) DEFAULT -1, "
      "replace UNSIGNED 'BIG' INT DEFAULT +1.5 NOT NULL ON CONFLICT IGNORE, d DEFAULT word, "
      "e COLLATE \"nocase\", f)";
  table(sql.c_str());
  TableDef* t = findT("action");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->columnCount, 6);
  // A null text means the clause is absent. notNull holds the conflict action rather than a yes or
  // no: 4 is IGNORE, and 0 means the column may be NULL.
  const struct {
    const char* name;
    const char* type;
    char affinity;
    int size;
    const char* defaultText;
    int notNull;
  } expected[] = {
      {"key", "VARCHAR(10)", 'B', 3, "(1 + 2)", 0},
      {"end", "DECIMAL(10, -2)", 'C', 1, "-1", 0},
      {"replace", "UNSIGNED 'BIG' INT", 'D', 1, "+1.5", 4},
      {"d", nullptr, 'A', 1, "word", 0},
      {"e", nullptr, 'A', 1, nullptr, 0},
      {"f", nullptr, 'A', 1, nullptr, 0},
  };
  for (int i = 0; i < 6; i++) {
    const ColumnDef& col = t->columns[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_STREQ(col.name, expected[i].name);
    // A missing text becomes "-" on both sides, because a std::string must not be built from a
    // null pointer.
    EXPECT_EQ(col.type ? std::string(col.type) : "-", expected[i].type ? expected[i].type : "-");
    EXPECT_EQ(col.affinity, expected[i].affinity);
    EXPECT_EQ(col.sizeEstimate, expected[i].size);
    EXPECT_EQ(col.defaultText ? std::string(col.defaultText) : "-",
              expected[i].defaultText ? expected[i].defaultText : "-");
    EXPECT_EQ(col.notNull, expected[i].notNull);
  }
  // The name is kept without the quotes it was written in.
  EXPECT_STREQ(t->columns[4].collation, "nocase");
  EXPECT_EQ(t->root, 2u);
  EXPECT_EQ(t->integerKey, -1);
  // ALTER TABLE ADD COLUMN text goes before the closing parenthesis of
  // the stored text "CREATE TABLE " + the definition from the name on.
  EXPECT_EQ(t->addColumnOffset, int(13 + sql.rfind(')') - sql.find("action")));
}

TEST_F(Catalog, OnlyExactlyIntegerAscendingIsTheRowIdAlias) {
  // integerKey is the position of the alias column, or -1. A table with an alias needs no index
  // for its key, so the expected index names are empty there; in the other cases the key gets an
  // automatic index. INT and INTEGER(8) fail the match, as does DESC written on the column itself
  // or a key of two columns.
  const struct {
    const char* sql;
    int integerKey;
    const char* indices;
  } cases[] = {
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b)", 0, ""},
      {"CREATE TABLE t(a integer primary key asc, b)", 0, ""},
      {"CREATE TABLE t(b, a INTEGER, PRIMARY KEY(a))", 1, ""},
      // In the table constraint the written order belongs to the column.
      {"CREATE TABLE t(a INTEGER, PRIMARY KEY(a DESC))", 0, ""},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY DESC, b)", -1, "korvex_autoindex_t_1"},
      {"CREATE TABLE t(a INT PRIMARY KEY)", -1, "korvex_autoindex_t_1"},
      {"CREATE TABLE t(a INTEGER(8) PRIMARY KEY)", -1, "korvex_autoindex_t_1"},
      {"CREATE TABLE t(a INTEGER, b INTEGER, PRIMARY KEY(a, b))", -1, "korvex_autoindex_t_1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    table(k.sql);
    TableDef* t = findT("t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->integerKey, k.integerKey);
    std::string names;
    for (IndexDef* i = t->indices; i; i = i->next) {
      names += i->name;
      EXPECT_EQ(i->kind, INDEX_PRIMARY_KEY);
    }
    EXPECT_EQ(names, k.indices);
    // Each case defines t again, which would be an error while the old one exists. The pointers
    // taken above end here.
    resetAllSchemas(c_);
  }
}

TEST_F(Catalog, ConstraintIndicesMergeAndKeepReplaceLast) {
  // Numbers go to the indices that are really made: a is 1, b is 2, a with nocase is 3 and c is 4.
  // The second UNIQUE(a) and UNIQUE(a DESC) join index 1, and the latter gives it FAIL. New
  // indices go to the front, giving 4, 3, 1, but index 2 stays at the end because of its REPLACE.
  table("CREATE TABLE t(a, b, c, UNIQUE(a), UNIQUE(a), UNIQUE(b) ON CONFLICT REPLACE, "
        "UNIQUE(a COLLATE nocase), UNIQUE(c) ON CONFLICT IGNORE, UNIQUE(a DESC) ON CONFLICT FAIL)");
  TableDef* t = findT("t");
  ASSERT_NE(t, nullptr);
  // The same columns and collations make one index whatever the order; a
  // conflict action given later fills in one left unsaid. REPLACE comes last.
  EXPECT_EQ(indexNames(t), (std::vector<std::string>{"korvex_autoindex_t_4", "korvex_autoindex_t_3",
                                                     "korvex_autoindex_t_1", "korvex_autoindex_t_2"}));
  EXPECT_EQ(t->indices->onError, ActionIgnore);
  EXPECT_EQ(t->indices->next->next->onError, ActionFail);
  EXPECT_EQ(t->indices->next->next->next->onError, ActionReplace);
  // In a layout the key columns stand before the bar and what the index adds to them after it. A
  // different collation is enough to keep this index apart from the one on plain a.
  EXPECT_EQ(layout(t->indices->next), "a nocase,| rowid");

  // An action can be filled in where none was written, but two different written ones cannot be
  // joined.
  const RowResult conflict =
      row("u", "3", "CREATE TABLE u(a, UNIQUE(a) ON CONFLICT IGNORE, UNIQUE(a) ON CONFLICT REPLACE)");
  EXPECT_EQ(conflict.rc, KORVEX_CORRUPT);
  EXPECT_EQ(conflict.message,
            "malformed database schema (u) - conflicting ON CONFLICT clauses specified");
}

TEST_F(Catalog, WithoutRowidTablesStoreRowsInThePrimaryKey) {
  // Has to come before the CREATE texts: under a lower format the DESC of the key is dropped and
  // the layouts below lose their minus signs.
  c_->databases[0].schema->fileFormat = 4;
  table("CREATE TABLE w(a, b, c, d COLLATE nocase, PRIMARY KEY(b, a DESC, b), UNIQUE(d)) WITHOUT ROWID");
  table("CREATE INDEX wc ON w(c)", "9");
  TableDef* w = findT("w");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->flags & TABLE_WITHOUT_ROWID);
  IndexDef* pk = primaryKeyIndex(w);
  ASSERT_NE(pk, nullptr);
  // The key without its repeated column, then every other column.
  EXPECT_EQ(layout(pk), "b,a-,| c,d");
  // Table and key share one root page, since the rows are stored in the key's own tree.
  EXPECT_EQ(pk->root, w->root);
  EXPECT_TRUE(pk->covering && pk->uniqueNotNull);
  // The key columns become NOT NULL with the ABORT action although the text does not say so; c,
  // outside the key, stays at 0.
  EXPECT_EQ(w->columns[0].notNull, ActionAbort);
  EXPECT_EQ(w->columns[1].notNull, ActionAbort);
  EXPECT_EQ(w->columns[2].notNull, 0);
  // Other indices end with the key columns instead of a row id.
  EXPECT_EQ(layout(findIndex(c_, "wc", nullptr)), "c,| b,a-");
  // The primary key took number 1, so UNIQUE(d) is number 2. Unlike wc, this index lists the key
  // column a without the descending mark.
  EXPECT_EQ(layout(findIndex(c_, "korvex_autoindex_w_2", nullptr)), "d nocase,| b,a");

  // An INTEGER PRIMARY KEY is an ordinary key here.
  table("CREATE TABLE v(k INTEGER PRIMARY KEY, x) WITHOUT ROWID", "4");
  // Without a row id there is nothing for the column to be an alias of, so integerKey stays -1 and
  // a real key index exists.
  TableDef* v = findT("v");
  EXPECT_EQ(v->integerKey, -1);
  EXPECT_EQ(layout(primaryKeyIndex(v)), "k,| x");

  // A primary key that repeats a UNIQUE constraint uses that index.
  table("CREATE TABLE u(a, b, UNIQUE(a), PRIMARY KEY(a)) WITHOUT ROWID", "5");
  TableDef* u = findT("u");
  // Just one index is left, and as the primary key it also carries b, which a plain UNIQUE index
  // would not.
  EXPECT_EQ(indexNames(u), std::vector<std::string>{"korvex_autoindex_u_1"});
  EXPECT_EQ(layout(primaryKeyIndex(u)), "a,| b");

  const struct {
    const char* sql;
    const char* message;
  } errors[] = {
      {"CREATE TABLE e(a INTEGER PRIMARY KEY AUTOINCREMENT) WITHOUT ROWID",
       "AUTOINCREMENT not allowed on WITHOUT ROWID tables"},
      {"CREATE TABLE e(a) WITHOUT ROWID", "PRIMARY KEY missing on table e"},
  };
  // Here row() hands back the code and message instead of expecting success as table() does, so
  // errors can be compared.
  for (const auto& k : errors) {
    const RowResult r = row("e", "6", k.sql);
    EXPECT_EQ(r.message, std::string("malformed database schema (e) - ") + k.message) << k.sql;
  }
}

TEST_F(Catalog, DescendingKeysNeedFileFormatFour) {
  for (int format : {1, 4}) {
    // Set on each pass before the texts are read. The same CREATE INDEX gives a descending key
    // under format 4 and an ascending one under format 1.
    c_->databases[0].schema->fileFormat = uint8_t(format);
    table("CREATE TABLE t(a, b)");
    table("CREATE INDEX i ON t(a DESC, b)", "3");
    EXPECT_EQ(layout(findIndex(c_, "i", nullptr)), format == 4 ? "a-,b,| rowid" : "a,b,| rowid");
    resetAllSchemas(c_);
  }
}

TEST_F(Catalog, ForeignKeysAreFoundByTheirParent) {
  table("CREATE TABLE child(a REFERENCES p(x) ON DELETE CASCADE ON UPDATE SET NULL, b, c, "
        "FOREIGN KEY (b, c) REFERENCES \"P\" DEFERRABLE INITIALLY DEFERRED, "
        "FOREIGN KEY (c) REFERENCES q ON UPDATE RESTRICT)");
  table("CREATE TABLE other(z REFERENCES p)", "3");
  SchemaCatalog* s = c_->databases[0].schema;
  // The map holds the first key of each parent's chain. A key is in two lists: nextOfParent links
  // the keys that refer to one parent, nextOfChild those that one table declares.
  auto* fk = static_cast<ForeignKeyDef*>(hashFind(&s->foreignKeys, "p"));
  ASSERT_NE(fk, nullptr);
  // Newest first, across tables, and the parent name compares without case.
  std::vector<std::string> chain;
  for (ForeignKeyDef* f = fk; f; f = f->nextOfParent) {
    chain.push_back(std::string(f->child->name) + ":" + std::to_string(f->columnCount));
  }
  // The key to q is absent, as it belongs to another parent's chain. "P" was written quoted and in
  // upper case, yet it is found under "p".
  EXPECT_EQ(chain, (std::vector<std::string>{"other:1", "child:2", "child:1"}));
  TableDef* child = findT("child");
  // A child's own list is also newest first: q, then the two-column key to P, then the key on a.
  ForeignKeyDef* toQ = child->foreignKeys;
  EXPECT_STREQ(toQ->parentTable, "q");
  EXPECT_EQ(toQ->onUpdate, 6);
  ForeignKeyDef* toP2 = toQ->nextOfChild;
  EXPECT_STREQ(toP2->parentTable, "P");
  EXPECT_EQ(toP2->deferred, 1);
  // Child columns are kept as positions in the table: b is 1 and c is 2. Parent columns are kept
  // as names, and are null if the text gives none.
  EXPECT_EQ(toP2->columns[0].childColumn, 1);
  EXPECT_EQ(toP2->columns[1].childColumn, 2);
  EXPECT_EQ(toP2->columns[0].parentColumn, nullptr);
  ForeignKeyDef* toP1 = toP2->nextOfChild;
  EXPECT_STREQ(toP1->columns[0].parentColumn, "x");
  EXPECT_EQ(toP1->onDelete, 9);
  EXPECT_EQ(toP1->onUpdate, 7);

  // Dropping a child takes its keys out of the parent's chain.
  TableDef* other = findT("other");
  // The name is emptied before the table is released, so that no lookup can reach a freed table.
  // This table's key heads the chain of p, so the map entry has to move on to the next key.
  hashInsert(&s->tables, "other", nullptr);
  releaseTable(c_, other);
  chain.clear();
  for (ForeignKeyDef* f = static_cast<ForeignKeyDef*>(hashFind(&s->foreignKeys, "p")); f;
       f = f->nextOfParent) {
    chain.push_back(f->child->name);
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"child", "child"}));

  // A key written on a column can refer to one parent column; as a table constraint it can have
  // several, but as many as its own.
  const struct {
    const char* sql;
    const char* message;
  } errors[] = {
      {"CREATE TABLE e(a REFERENCES p(x, y))",
       "foreign key on a should reference only one column of table p"},
      {"CREATE TABLE e(a, FOREIGN KEY (a) REFERENCES p(x, y))",
       "number of columns in foreign key does not match the number of columns in the referenced "
       "table"},
      {"CREATE TABLE e(a, FOREIGN KEY (b) REFERENCES p)",
       "unknown column \"b\" in foreign key definition"},
  };
  for (const auto& k : errors) {
    EXPECT_EQ(row("e", "7", k.sql).message, std::string("malformed database schema (e) - ") + k.message);
  }
}

// What the grammar hands over for each clause, as the records keep it.
TEST_F(Catalog, ClauseEncodings) {
  // The delete action is in the low byte and the update action in the next: CASCADE is 9, SET
  // DEFAULT 8, SET NULL 7, RESTRICT 6 and NO ACTION 0. A later clause for the same event replaces
  // the earlier one, so CASCADE, then SET NULL on update, then RESTRICT on delete gives 0x706.
  // MATCH and ON INSERT are accepted but leave no trace.
  const struct {
    const char* clause;
    int actions;
  } actions[] = {
      {"", 0},
      {"ON DELETE CASCADE", 9},
      {"ON UPDATE CASCADE", 0x900},
      {"ON DELETE SET NULL ON UPDATE SET DEFAULT", 0x807},
      {"ON DELETE CASCADE ON UPDATE SET NULL ON DELETE RESTRICT", 0x706},
      {"ON UPDATE RESTRICT MATCH FULL ON INSERT CASCADE", 0x600},
      {"ON DELETE CASCADE ON DELETE NO ACTION", 0},
  };
  for (const auto& k : actions) {
    // The column form and the table form must give the same encoding, so each clause is put into
    // both.
    for (const char* form : {"CREATE TABLE t(a REFERENCES p(x) %s)",
                             "CREATE TABLE t(a, FOREIGN KEY (a) REFERENCES p %s)"}) {
      // snprintf cuts off what does not fit, so a much longer clause would fail as a syntax error;
      // the ones above fit easily.
      char sql[200];
      std::snprintf(sql, sizeof sql, form, k.clause);
      table(sql);
      const ForeignKeyDef* fk = findT("t")->foreignKeys;
      ASSERT_NE(fk, nullptr) << sql;
      EXPECT_EQ(fk->onDelete | fk->onUpdate << 8, k.actions) << sql;
      resetAllSchemas(c_);
    }
  }
  // The flag is set just when DEFERRABLE comes without NOT and with INITIALLY DEFERRED.
  const struct {
    const char* clause;
    int deferred;
  } deferrals[] = {
      {"DEFERRABLE INITIALLY DEFERRED", 1},
      {"DEFERRABLE", 0},
      {"DEFERRABLE INITIALLY IMMEDIATE", 0},
      {"NOT DEFERRABLE INITIALLY DEFERRED", 0},
  };
  for (const auto& k : deferrals) {
    table((std::string("CREATE TABLE t(a REFERENCES p ") + k.clause + ")").c_str());
    EXPECT_EQ(findT("t")->foreignKeys->deferred, k.deferred) << k.clause;
    resetAllSchemas(c_);
  }
  // Conflict actions: ROLLBACK 1 .. REPLACE 5, 10 when none is written.
  table("CREATE TABLE t(a PRIMARY KEY ON CONFLICT ROLLBACK, b UNIQUE ON CONFLICT FAIL, "
        "c UNIQUE, d NOT NULL ON CONFLICT REPLACE, e NOT NULL)");
  TableDef* t = findT("t");
  std::vector<int> onError;
  for (IndexDef* i = t->indices; i; i = i->next) onError.push_back(i->onError);
  // Newest first: c with no action (10), b with FAIL (3), a with ROLLBACK (1).
  EXPECT_EQ(onError, (std::vector<int>{10, 3, 1}));
  // NOT NULL uses the same codes, so here too 10 differs from the 0 of a column without the
  // constraint.
  EXPECT_EQ(t->columns[3].notNull, 5);
  EXPECT_EQ(t->columns[4].notNull, 10);
  table("CREATE TABLE k(a INTEGER PRIMARY KEY ON CONFLICT IGNORE AUTOINCREMENT)", "3");
  // A row id alias has no index to hold its conflict action, so the table keeps it: IGNORE is 4.
  EXPECT_EQ(findT("k")->keyConflict, 4);
  EXPECT_TRUE(findT("k")->flags & TABLE_AUTOINCREMENT);
}

TEST_F(Catalog, TableDefinitionErrors) {
  // This table and its index stay in the catalogue for the whole test; the cases about names
  // already taken need them.
  table("CREATE TABLE t(a)");
  table("CREATE INDEX i ON t(a)", "3");
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"CREATE TABLE e(a, A)", "duplicate column name: A"},
      {"CREATE TABLE e(a PRIMARY KEY, b PRIMARY KEY)", "table \"e\" has more than one primary key"},
      {"CREATE TABLE e(a TEXT PRIMARY KEY AUTOINCREMENT)",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE e(a DEFAULT (b + 1))", "default value of column [a] is not constant"},
      {"CREATE TABLE e(a, UNIQUE(z))", "table e has no column named z"},
      {"CREATE TABLE t(a)", "table t already exists"},
      {"CREATE TABLE i(a)", "there is already an index named i"},
      {"CREATE TABLE main.e(a)", "corrupt database"},
      {"CREATE INDEX i ON t(a)", "index i already exists"},
      {"CREATE INDEX j ON nosuch(a)", "no such table: main.nosuch"},
      {"CREATE INDEX j ON t(a) WHERE zz > 0", "no such column: zz"},
  };
  // The prefix names the row, which is e throughout, even where the text defines t, i or j. The
  // part after the dash comes from compiling the text.
  for (const auto& k : cases) {
    EXPECT_EQ(row("e", "5", k.sql).message, std::string("malformed database schema (e) - ") + k.message)
        << k.sql;
  }
  // Functions are constant enough for a default.
  table("CREATE TABLE f(a DEFAULT (abs(-1)), b DEFAULT CURRENT_TIME)", "6");
  // Lowered last, so that it applies to this one text: three columns against two allowed.
  c_->limits[LIMIT_COLUMN] = 2;
  EXPECT_EQ(row("g", "8", "CREATE TABLE g(a, b, c)").message,
            "malformed database schema (g) - too many columns on g");
}

TEST_F(Catalog, MalformedRowsNameTheObject) {
  // Name, root page and text of a row; a null pointer stands for NULL. A row without a name is
  // reported as "?", and a problem with the row itself gives no detail after the name. CREATE TEMP
  // is refused like the texts that are no CREATE at all.
  const struct {
    const char* name;
    const char* root;
    const char* sql;
    const char* message;
  } cases[] = {
      {"t", nullptr, "CREATE TABLE t(a)", "malformed database schema (t)"},
      {nullptr, "2", nullptr, "malformed database schema (?)"},
      {"x", "2", "CREATE TABLE x(a", "malformed database schema (x) - near \"a\": syntax error"},
      // Only texts that define an object are compiled.
      {"p", "0", "PRAGMA writable_schema=1", "malformed database schema (p) - not a CREATE statement"},
      {"s", "0", "SELECT 1", "malformed database schema (s) - not a CREATE statement"},
      {"d", "0", "DROP TABLE t", "malformed database schema (d) - not a CREATE statement"},
      {"c", "0", "  /* hi */ CREATE TEMP TABLE c(a)",
       "malformed database schema (c) - not a CREATE statement"},
  };
  for (const auto& k : cases) {
    const RowResult r = row(k.name, k.root, k.sql);
    EXPECT_EQ(r.rc, KORVEX_CORRUPT) << (k.sql ? k.sql : "-");
    EXPECT_EQ(r.message, k.message);
  }
  // The index of a constraint gets its root from its own row.
  table("CREATE TABLE t(a UNIQUE)");
  // A row without text defines nothing; it looks up the index its table has already made and fills
  // in the root page.
  EXPECT_EQ(row("korvex_autoindex_t_1", "17", nullptr).rc, KORVEX_OK);
  EXPECT_EQ(findIndex(c_, "korvex_autoindex_t_1", nullptr)->root, 17u);
  EXPECT_EQ(row("korvex_autoindex_t_1", "x17", nullptr).message,
            "malformed database schema (korvex_autoindex_t_1) - invalid rootpage");
  // A number above 4294967295 does not fit in 32 bits, so it is refused like the text that is no
  // number.
  EXPECT_EQ(row("korvex_autoindex_t_1", "99999999999", nullptr).rc, KORVEX_CORRUPT);
  // An index row whose table a temporary table shadows is skipped.
  EXPECT_EQ(row("nosuch", "5", nullptr).rc, KORVEX_OK);
  // Recovery mode keeps the code but not the message.
  c_->optionFlags |= OPT_RECOVERY_MODE;
  // The same row as case x above, which gave a syntax error message there.
  const RowResult quiet = row("x", "2", "CREATE TABLE x(a");
  EXPECT_EQ(quiet.rc, KORVEX_CORRUPT);
  EXPECT_EQ(quiet.message, "");
}

TEST_F(Catalog, StoredTriggersJoinTheirTables) {
  table("CREATE TABLE t(a, b)");
  // Views and triggers have no tree of their own, hence root page 0.
  table("CREATE VIEW v AS SELECT a, b FROM t", "0");
  table("CREATE TRIGGER tr INSTEAD OF UPDATE OF a, b ON v FOR EACH ROW WHEN new.a BEGIN "
        "UPDATE OR IGNORE t SET a = 1 WHERE b = ?; INSERT INTO t (a) SELECT 2; DELETE FROM t; "
        "SELECT 3; END",
        "0");
  table("CREATE TRIGGER tr2 AFTER DELETE ON t BEGIN SELECT 1; END", "0");
  SchemaCatalog* s = c_->databases[0].schema;
  auto* tr = static_cast<TriggerDef*>(hashFind(&s->triggers, "tr"));
  ASSERT_NE(tr, nullptr);
  // INSTEAD OF is kept as BEFORE; there is no third timing to look for.
  EXPECT_EQ(tr->timing, TRIGGER_BEFORE);
  EXPECT_EQ(tr->operation, TOKEN_UPDATE);
  ASSERT_NE(tr->columns, nullptr);
  EXPECT_EQ(tr->columns->count, 2);
  EXPECT_NE(tr->when, nullptr);
  int steps = 0;
  // Steps are linked in the order written, each with a pointer back to its trigger. The UPDATE is
  // first, so tr->steps below is the one with the parameter.
  for (TriggerStepDef* st = tr->steps; st; st = st->next) {
    EXPECT_EQ(st->trigger, tr);
    steps++;
  }
  EXPECT_EQ(steps, 4);
  // A parameter in a stored body reads as NULL.
  EXPECT_EQ(tr->steps->where->right->kind, NODE_NULL);
  // A trigger hangs on the table or view it watches, not on those its body changes: tr writes to t
  // but is listed under v.
  EXPECT_EQ(findT("v")->triggers, tr);
  auto* tr2 = static_cast<TriggerDef*>(hashFind(&s->triggers, "tr2"));
  EXPECT_EQ(tr2->timing, TRIGGER_AFTER);
  EXPECT_EQ(findT("t")->triggers, tr2);

  // A view takes INSTEAD OF triggers and refuses BEFORE; a table is the other way round.
  EXPECT_EQ(row("e", "0", "CREATE TRIGGER e BEFORE INSERT ON v BEGIN SELECT 1; END").message,
            "malformed database schema (e) - cannot create BEFORE trigger on view: v");
  EXPECT_EQ(row("e", "0", "CREATE TRIGGER e INSTEAD OF INSERT ON t BEGIN SELECT 1; END").message,
            "malformed database schema (e) - cannot create INSTEAD OF trigger on table: t");
  EXPECT_EQ(row("e", "0", "CREATE TRIGGER e AFTER INSERT ON korvex_master BEGIN SELECT 1; END").message,
            "malformed database schema (e) - cannot create trigger on system table");
  // A temporary trigger whose table is gone is left out, not an error.
  EXPECT_EQ(row("o", "0", "CREATE TRIGGER o AFTER INSERT ON main.gone BEGIN SELECT 1; END", 1).rc,
            KORVEX_OK);
  // The row was accepted, so the lookup in temp, database 1, is what shows that nothing was
  // stored.
  EXPECT_EQ(hashFind(&c_->databases[1].schema->triggers, "o"), nullptr);
}

TEST_F(Catalog, LookupOrderAndClearing) {
  table("CREATE TABLE t(a)");
  // The last argument is the database: 0 is main and 1 is temp.
  table("CREATE TABLE t(b)", "2", 1);
  table("CREATE TABLE m(a)", "3");
  // Temp shadows main; a database name picks one.
  EXPECT_EQ(findT("T")->schema, c_->databases[1].schema);
  EXPECT_EQ(findT("t", "MAIN")->schema, c_->databases[0].schema);
  // A given database name limits the search: m exists, but in main.
  EXPECT_EQ(findT("m", "temp"), nullptr);
  EXPECT_EQ(findDatabase(c_, "Temp"), 1);
  EXPECT_EQ(findDatabase(c_, "nosuch"), -1);
  // The master table can be found although no row defined it.
  EXPECT_NE(findT("korvex_master", "main"), nullptr);
  EXPECT_TRUE(findT("korvex_master")->flags & TABLE_READ_ONLY);

  // Resetting main also clears temp and moves both generations on.
  SchemaCatalog* main = c_->databases[0].schema;
  SchemaCatalog* temp = c_->databases[1].schema;
  // Set by hand, so that finding the flag cleared below proves the reset did it.
  main->flags |= SCHEMA_LOADED;
  temp->flags |= SCHEMA_LOADED;
  // The catalogue objects themselves survive a reset, so main and temp can still be read
  // afterwards; the tables in them are gone.
  const uint32_t mainGeneration = main->generation, tempGeneration = temp->generation;
  resetSchema(c_, 0);
  EXPECT_EQ(findT("t"), nullptr);
  EXPECT_EQ(findT("m"), nullptr);
  EXPECT_EQ(main->generation, mainGeneration + 1);
  EXPECT_EQ(temp->generation, tempGeneration + 1);
  EXPECT_FALSE(main->flags & SCHEMA_LOADED);
}

TEST_F(Catalog, AffinityOfTheTypeWords) {
  // The letters are B for text, C numeric, D integer and E real. Order decides when several words
  // match: INT is found inside POINT and wins over REAL in REALINT, and TEXT wins over BLOB.
  // STRING matches nothing and falls to numeric.
  const struct {
    const char* type;
    char affinity;
  } cases[] = {
      {"INT8", 'D'},         {"BIGINT", 'D'},           {"CHARACTER(20)", 'B'},
      {"VARCHAR", 'B'},      {"NCHAR(55)", 'B'},        {"NATIVE CHARACTER(70)", 'B'},
      {"DOUBLE", 'E'},       {"FLOAT", 'E'},            {"NUMERIC", 'C'},
      {"BOOLEAN", 'C'},      {"DATE", 'C'},             {"STRING", 'C'},
      {"POINT", 'D'},        {"BLOBTEXT", 'B'},         {"REALINT", 'D'},
  };
  // One table takes all the types, in columns c0, c1 and so on, so a column's position is also its
  // case number.
  std::string sql = "CREATE TABLE t(";
  for (size_t i = 0; i < std::size(cases); i++) {
    sql += (i ? ", c" : "c") + std::to_string(i) + " " + cases[i].type;
  }
  table((sql + ")").c_str());
  TableDef* t = findT("t");
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(t->columns[i].affinity, cases[i].affinity) << cases[i].type;
  }
}


// The authorizer hears about dropping a temporary index only for the
// temporary database: an index of an attached database is an index.
TEST_F(Catalog, DroppingAnIndexIsTemporaryOnlyInTemp) {
  // An attached database, made by hand (ATTACH is compiled elsewhere).
  auto* slots = static_cast<DatabaseSlot*>(dbAllocZero(c_, 3 * sizeof(DatabaseSlot)));
  ASSERT_NE(slots, nullptr);
  // Main and temp are copied as they are, so both arrays point to the same trees and catalogues.
  // The third slot starts zeroed and is filled below.
  std::memcpy(slots, c_->databases, 2 * sizeof(DatabaseSlot));
  slots[2].name = dbStrDup(c_, "aux");
  slots[2].schema = newSchemaCatalog(c_);
  BtreeOwner owner;
  connectionBtreeOwner(c_, &owner);
  ASSERT_EQ(btreeOpen(c_->vfs, ":memory:", &owner, &slots[2].btree, 0,
                      OpenReadWrite | OpenCreate | OpenMemory | OpenMainDb),
            KORVEX_OK);
  // The connection gets the new array once its third slot is complete, and the count goes up after
  // it, so index 2 is valid as soon as it is counted.
  c_->databases = slots;
  c_->databaseCount = 3;
  // The tables below are given directly as rows, so the catalogues are marked as loaded by hand.
  slots[2].schema->flags |= SCHEMA_LOADED;
  slots[1].schema->flags |= SCHEMA_LOADED;
  for (int db : {0, 1, 2}) {
    table("CREATE TABLE t(a)", "2", db);
    table((std::string("CREATE INDEX i") + std::to_string(db) + " ON t(a)").c_str(), "3", db);
  }
  // Static because the callback is a plain function pointer: a lambda that captured a local could
  // not be turned into one.
  static std::vector<int> actions;
  c_->authorizer = [](void*, int action, const char*, const char*, const char*, const char*) {
    actions.push_back(action);
    return 0;
  };
  const struct {
    const char* sql;
    int action;
  } cases[] = {
      {"DROP INDEX main.i0", 10},  // KORVEX_DROP_INDEX
      {"DROP INDEX temp.i1", 12},  // KORVEX_DROP_TEMP_INDEX
      {"DROP INDEX aux.i2", 10},
  };
  for (const auto& k : cases) {
    // The list outlives each pass, and setting up or an earlier case may have added to it.
    actions.clear();
    // Compiling is enough, as the authorizer is asked then. The statement is finalized without a
    // step, so no index is really dropped.
    Statement* s = compile(k.sql);
    ASSERT_NE(s, nullptr) << k.sql << ": " << message_;
    finalizeStatement(s);
    // KORVEX_DELETE on the master table, then the drop itself.
    EXPECT_EQ(actions, (std::vector<int>{9, k.action})) << k.sql;
  }
  c_->authorizer = nullptr;
}



// A collation the connection lacks is asked for through the
// collation-needed callback; one defined for another encoding only is
// borrowed (its comparison, not its destructor); else the name is unknown.
TEST_F(Catalog, CollationsAreAskedForAndBorrowed) {
  // Static so that the lambdas without captures can reach it; for the same reason it is cleared
  // before use, as it outlives one run of the test.
  static std::vector<std::string> asked;
  static int released = 0;
  asked.clear();
  c_->collationNeededArg = nullptr;
  // Notes the encoding and name asked for. For "rev" it defines the collation under an encoding
  // other than the one asked for, which forces borrowing; for other names it does nothing, so the
  // compile fails.
  c_->collationNeeded = [](void*, Connection* c, int encoding, const char* name) {
    asked.push_back(std::to_string(encoding) + ":" + name);
    // Defined for UTF-16BE only.
    if (std::string(name) == "rev") {
      createCollation(
          c, name, ENC_UTF16BE, nullptr,
          [](void*, int, const void*, int, const void*) { return 0; }, [](void*) { released++; });
    }
  };
  Statement* s = compile("SELECT 'a' < 'b' COLLATE rev");
  ASSERT_NE(s, nullptr) << message_;
  finalizeStatement(s);
  // Asked once, with encoding 1, which is UTF-8.
  EXPECT_EQ(asked, std::vector<std::string>{"1:rev"});
  CollationDef* borrowed = findCollation(c_, ENC_UTF8, "rev", false);
  CollationDef* own = findCollation(c_, ENC_UTF16BE, "rev", false);
  ASSERT_NE(borrowed, nullptr);
  // Two records share one comparison. The destructor stays with the UTF-16BE record alone; if both
  // had it, it could run twice for one definition.
  EXPECT_EQ(borrowed->compare, own->compare);
  EXPECT_EQ(borrowed->destructor, nullptr);
  EXPECT_NE(own->destructor, nullptr);
  // Found now: nothing more is asked.
  s = compile("SELECT 1 COLLATE rev");
  finalizeStatement(s);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(compile("SELECT 'a' < 'b' COLLATE nosuch"), nullptr);
  EXPECT_EQ(message_, "no such collation sequence: nosuch");
  EXPECT_EQ(asked.back(), "1:nosuch");
  c_->collationNeeded = nullptr;
  // Borrowing and looking up must not release anything while the collation is still defined.
  EXPECT_EQ(released, 0);
}


// The statistics text: numbers as LogCounts, then the words that mark an
// index unordered, give its width, or forbid skip-scans.
TEST(Statistics, DecodedIntoEstimates) {
  IndexDef index{};
  // Filled with -1, so that an entry which was not written can be told from a real estimate.
  int16_t estimates[3] = {-1, -1, -1};
  int16_t width = -1;
  index.unordered = 1;
  decodeStatistics("10 2 7 unordered sz=40 noskipscan", 2, estimates, &index, &width);
  // A LogCount is ten times the base-2 logarithm: 10 gives 33.2, kept as 33; 2 gives 10; 40 gives
  // 53; a million gives 199.
  EXPECT_EQ(estimates[0], 33);  // 10 rows
  EXPECT_EQ(estimates[1], 10);  // 2 rows
  EXPECT_EQ(estimates[2], -1);  // only two numbers were asked for
  EXPECT_EQ(index.unordered, 1);
  EXPECT_EQ(index.noSkipScan, 1);
  EXPECT_EQ(width, 53);  // 40
  // Set to 1 beforehand: a text without the word must clear the mark, not leave the old one.
  index.unordered = 1;
  decodeStatistics("1000000", 1, estimates, &index, nullptr);
  EXPECT_EQ(estimates[0], 199);
  EXPECT_EQ(index.unordered, 0);
  int16_t rows = 0;
  width = 0;
  // Index and width can each be null if not wanted. One number is asked for, so the 5 is passed
  // over, and sz=4 gives a width of 20.
  decodeStatistics("x 5 sz=4", 1, &rows, nullptr, &width);
  EXPECT_EQ(rows, 0);  // a word that is no number reads as 0
  EXPECT_EQ(width, 20);
}

namespace {

// A database file whose header gives text encoding e and file format f.
std::string headerFile(const char* name, uint32_t encoding, uint32_t format) {
  const std::string path = ::testing::TempDir() + "korvex-schema-" + std::to_string(getpid()) + name;
  std::remove(path.c_str());
  BtreeFile* bt = nullptr;
  // EXPECT and not ASSERT: the fatal form returns without a value, which a function with a result
  // does not allow.
  EXPECT_EQ(btreeOpen(findVfs(nullptr), path.c_str(), nullptr, &bt, 0,
                      OpenReadWrite | OpenCreate | OpenMainDb),
            KORVEX_OK);
  // The header values are changed inside a write transaction, and the commit is what puts them
  // into the file.
  EXPECT_EQ(btreeBeginTransaction(bt, 1), KORVEX_OK);
  btreeUpdateMeta(bt, META_TEXT_ENCODING, encoding);
  btreeUpdateMeta(bt, META_FILE_FORMAT, format);
  EXPECT_EQ(btreeCommit(bt), KORVEX_OK);
  // Closed before returning, so that the test opens the file anew and reads its header from there.
  btreeClose(bt);
  return path;
}

}  // namespace

// The main database's header decides the connection's text encoding; an
// attached database must agree; a file format above 4 is refused.
TEST(SchemaHeader, EncodingAndFileFormat) {
  const std::string utf16 = headerFile("-utf16.db", ENC_UTF16LE, 4);
  const std::string utf8 = headerFile("-utf8.db", ENC_UTF8, 4);
  const std::string future = headerFile("-future.db", ENC_UTF8, 5);
  Connection* c = nullptr;
  // Opened without OpenCreate, since the file must already be there with the header prepared
  // above.
  ASSERT_EQ(openConnection(utf16.c_str(), OpenReadWrite, nullptr, &c), KORVEX_OK);
  char* message = nullptr;
  EXPECT_EQ(loadAllSchemas(c, &message), KORVEX_OK);
  EXPECT_EQ(c->encoding, ENC_UTF16LE);
  EXPECT_EQ(c->databases[0].schema->encoding, ENC_UTF16LE);
  // An attached database, made by hand (ATTACH is compiled elsewhere).
  auto* slots = static_cast<DatabaseSlot*>(dbAllocZero(c, 3 * sizeof(DatabaseSlot)));
  // Main and temp are taken over with their trees and catalogues; slot 2 gets its own below.
  std::memcpy(slots, c->databases, 2 * sizeof(DatabaseSlot));
  slots[2].name = dbStrDup(c, "aux");
  slots[2].schema = newSchemaCatalog(c);
  BtreeOwner owner;
  connectionBtreeOwner(c, &owner);
  // Opening the UTF-8 file succeeds. The encodings are compared when its schema is loaded, so the
  // error comes from the next loadAllSchemas.
  ASSERT_EQ(btreeOpen(c->vfs, utf8.c_str(), &owner, &slots[2].btree, 0, OpenReadWrite | OpenMainDb),
            KORVEX_OK);
  c->databases = slots;
  c->databaseCount = 3;
  // Main keeps UTF-16LE from the first load, and the new slot's UTF-8 header disagrees with it.
  EXPECT_EQ(loadAllSchemas(c, &message), KORVEX_ERROR);
  EXPECT_STREQ(message, "attached databases must use the same text encoding as main database");
  // The message is released through the connection, so this has to come before closing it; the
  // pointer is then cleared for use with the next one.
  dbFree(c, message);
  message = nullptr;
  EXPECT_EQ(closeConnection(c), KORVEX_OK);

  // Here too opening succeeds, and format 5 is refused at the schema load.
  ASSERT_EQ(openConnection(future.c_str(), OpenReadWrite, nullptr, &c), KORVEX_OK);
  EXPECT_EQ(loadAllSchemas(c, &message), KORVEX_ERROR);
  EXPECT_STREQ(message, "unsupported file format");
  dbFree(c, message);
  EXPECT_EQ(closeConnection(c), KORVEX_OK);
  // Removed after both connections are closed, since not every platform lets an open file be
  // deleted.
  for (const std::string& path : {utf16, utf8, future}) std::remove(path.c_str());
}

}  // namespace
}  // namespace korvex::testing
