// The schema loader and the data-definition compilers, over a real
// database file: schema rows are written through the B-tree layer, read
// back by the loader, and statements are prepared against the result.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "btree/tree_handle.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/lib.h"
#include "core/mem.h"
#include "core/statement_api.h"
#include "core/stmt_internal.h"
#include "compiler/parse/parse_tree.h"
#include "os/vfs.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/record.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

// One row for write_schema to store, with its fields in the column order of the schema table. A
// root made only of digits is stored as an integer, while a text such as "x7" stays text, which
// lets a test plant a bad page number.
struct Row {
  const char* type;
  const char* name;
  const char* tbl_name;
  const char* root;  // text of the rootpage column; "new" allocates a tree
  const char* sql;   // null for a NULL text
};

class SchemaTest : public testing::Test {
 protected:
  // mkstemp is used only to obtain a unique name. The file is closed and unlinked again so that
  // conn_open creates the database from nothing. MalformedRowsReportTheObject also calls this
  // directly, so it must work more than once per test.
  void SetUp() override {
    (void)lib_initialize();
    char tmpl[] = "/tmp/schema_testXXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(tmpl);
    path_ = tmpl;
    ASSERT_EQ(conn_open(path_.c_str(), &conn_, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
  }

  // The loaded schema is released before the connection is closed, the same order the tests use
  // when they close a connection themselves. It acts on whatever conn_ holds at the time, so a
  // test may swap in another connection.
  void TearDown() override {
    schema_release_all(conn_);
    (void)conn_close(conn_);
    unlink(path_.c_str());
    unlink((path_ + "-journal").c_str());
  }

  // Writes the rows into the schema table in one transaction.
  void write_schema(const std::vector<Row>& rows) {
    TreeHandle* tree = conn_->databases[0].tree;
    ASSERT_EQ(tree_begin(tree, 1), VEXLOR_OK);
    // Slots 1 and 2 come back from the loader as schema_cookie 7 and file_format 4, which
    // LoadsTablesIndexesAndViews checks.
    ASSERT_EQ(tree_update_meta(tree, 1, 7), VEXLOR_OK);
    ASSERT_EQ(tree_update_meta(tree, 2, 4), VEXLOR_OK);
    ASSERT_EQ(tree_update_meta(tree, 5, 1), VEXLOR_OK);
    TreeCursor* cur = nullptr;
    // Page 1 is the root of the schema table itself, the same page that vexlor_master reports once
    // loaded.
    ASSERT_EQ(tree_cursor_open(tree, 1, true, nullptr, &cur), VEXLOR_OK);
    int64_t rowid = 1;
    for (const Row& r : rows) {
      std::string root = r.root;
      // Trees are allocated in row order, so reordering or inserting rows changes the root pages.
      // With kSchema the first three "new" rows get pages 2, 3 and 4, and several tests expect
      // those numbers.
      if (root == "new") {
        uint32_t page = 0;
        ASSERT_EQ(tree_create_table(tree, std::string(r.type) == "table" ? TREE_CREATE_TABLE : 0, &page),
                  VEXLOR_OK);
        root = std::to_string(page);
      }
      VmValue f[5], rec;
      for (VmValue& v : f) value_init(&v, conn_);
      value_init(&rec, conn_);
      const char* texts[3] = {r.type, r.name, r.tbl_name};
      for (int i = 0; i < 3; ++i) (void)value_set_text(&f[i], texts[i], -1, ENC_UTF8, VALUE_TRANSIENT);
      char* end = nullptr;
      const long long n = strtoll(root.c_str(), &end, 10);
      // The end pointer reaches the terminator only if the whole text was a number. "0" becomes
      // the integer 0, but for "x7" strtoll stops at the x and the text is stored as it is.
      if (*end == 0) {
        value_set_int64(&f[3], n);
      } else {
        (void)value_set_text(&f[3], root.c_str(), -1, ENC_UTF8, VALUE_TRANSIENT);
      }
      // A null sql leaves f[4] as value_init made it, which gives the NULL text that automatic
      // indexes have.
      if (r.sql != nullptr) (void)value_set_text(&f[4], r.sql, -1, ENC_UTF8, VALUE_TRANSIENT);
      ASSERT_EQ(record_make(f, 5, nullptr, 4, 1 << 30, &rec), VEXLOR_OK);
      // Row ids count up from 1, so a walk from the first entry meets the rows in the order of the
      // vector, with a table ahead of its indexes.
      ASSERT_EQ(tree_insert(cur, nullptr, 0, rowid++, value_blob(&rec), value_bytes(&rec, ENC_UTF8), 0,
                            true, 0),
                VEXLOR_OK);
      for (VmValue& v : f) value_clear(&v);
      value_clear(&rec);
    }
    tree_cursor_close(cur);
    ASSERT_EQ(tree_commit(tree), VEXLOR_OK);
  }

  // Fetched from the connection at each call because the schema can be dropped and loaded again
  // during a test.
  SchemaDef* main_schema() { return conn_->databases[0].schema; }
  // Looks only at what is in memory and never triggers a load, so null can mean that the schema
  // has not been read yet. Views are found here too, since they share this hash with the tables.
  TableDef* table(const char* name) {
    return static_cast<TableDef*>(hash_find(&main_schema()->tables, name));
  }
  // Automatic indexes are found by their generated names, just like created ones. A result from
  // here or from table() must not be used after the object is dropped or the schema is released.
  IndexDef* index(const char* name) {
    return static_cast<IndexDef*>(hash_find(&main_schema()->indexes, name));
  }

  // Prepares one statement; returns its error message ("" on success)
  // and keeps the instructions as "Opcode p1 p2 p3 p4" lines.
  std::string prepare(const char* sql) {
    // Cleared before compiling, so that a statement that fails to prepare cannot be judged by the
    // instructions of the previous one.
    listing_.clear();
    Statement* stmt = nullptr;
    const ResultCode rc = stmt_prepare(conn_, sql, -1, 1, nullptr, &stmt, nullptr);
    std::string error = rc == VEXLOR_OK ? "" : conn_errmsg(conn_);
    // The program is listed and deleted without being stepped, so the statement has no effect on
    // the database. Tests can therefore prepare CREATE TABLE t again and again, or a DROP, and
    // still find the old state.
    if (stmt != nullptr) {
      for (int i = 0; i < stmt->program.op_count; ++i) {
        const VmOp* op = &stmt->program.ops[i];
        char buf[32];
        std::string line = opcode_name(op->opcode);
        line += " " + std::to_string(op->p1) + " " + std::to_string(op->p2) + " " + std::to_string(op->p3);
        const char* p4 = p4_display(op, buf);
        // The fourth operand is left off when it has no text, so a line may end after p3. When
        // present it is the last part, which CreateTableProgramStoresItsText relies on to match
        // the end of a line.
        if (p4 != nullptr && p4[0] != 0) line += std::string(" ") + p4;
        listing_.push_back(line);
      }
      stmt_delete(stmt);
    }
    return error;
  }

  bool listed(const std::string& line) const {
    for (const std::string& l : listing_) {
      if (l == line) return true;
    }
    return false;
  }
  bool has_opcode(const std::string& name) const {
    for (const std::string& l : listing_) {
      // The added space makes the match end at a whole word, as p1 always follows the name. It
      // also lets a caller append operands: "Destroy 4" matches "Destroy 4 0 1" but not "Destroy
      // 41 0 1".
      if (l.compare(0, name.size() + 1, name + " ") == 0) return true;
    }
    return false;
  }

  // Prepares and runs the first statement of `sql` to its end; "" or
  // the error.
  std::string run(const char* sql) {
    Statement* stmt = nullptr;
    if (stmt_prepare(conn_, sql, -1, 1, nullptr, &stmt, nullptr) != VEXLOR_OK) return conn_errmsg(conn_);
    ResultCode rc;
    // Result rows are skipped, so the loop ends with either VEXLOR_DONE or an error code, and that
    // last code decides the return value.
    while ((rc = stmt_step(stmt)) == VEXLOR_ROW) {
    }
    (void)stmt_finalize(stmt);
    return rc == VEXLOR_DONE ? "" : conn_errmsg(conn_);
  }

  // The schema table's rows as "type|name|tbl_name|rootpage|sql" read
  // through the B-tree layer.
  std::vector<std::string> schema_rows() {
    std::vector<std::string> out;
    TreeHandle* tree = conn_->databases[0].tree;
    // EXPECT is used here because gtest's ASSERT macros return without a value and so need a void
    // function.
    EXPECT_EQ(tree_begin(tree, 0), VEXLOR_OK);
    TreeCursor* cur = nullptr;
    EXPECT_EQ(tree_cursor_open(tree, 1, false, nullptr, &cur), VEXLOR_OK);
    bool at_end = false;
    EXPECT_EQ(tree_first(cur, &at_end), VEXLOR_OK);
    while (!at_end) {
      std::vector<uint8_t> buf(tree_cursor_payload_size(cur));
      EXPECT_EQ(tree_cursor_read(cur, 0, buf.size(), buf.data()), VEXLOR_OK);
      // Header varints are single bytes for these small rows.
      const uint8_t* p = buf.data();
      // The first byte is the header's length, itself included. Five columns give a header of 6:
      // the types are p[1] to p[5] and the values start at offset 6. A test with texts long enough
      // to need a wider type code could not be read this way.
      const int header = p[0];
      int offset = header;
      std::string line;
      for (int i = 1; i < header; ++i) {
        VmValue v;
        value_init(&v, conn_);
        record_decode_field(p + offset, p[i], ENC_UTF8, &v);
        // Moves past this value using its type alone, so it must run for NULLs as well to keep
        // offset in step with the header.
        offset += serial_type_length(p[i]);
        if (i > 1) line += "|";
        if (value_type(&v) == VALUE_NULL) {
          line += "NULL";
        } else if (value_type(&v) == VALUE_INTEGER) {
          line += std::to_string(value_int64(&v));
        } else {
          line += value_text(&v, ENC_UTF8);
        }
        value_clear(&v);
      }
      out.push_back(line);
      EXPECT_EQ(tree_next(cur, &at_end), VEXLOR_OK);
    }
    tree_cursor_close(cur);
    EXPECT_EQ(tree_commit(tree), VEXLOR_OK);
    return out;
  }

  // Owned by the fixture. A test that closes it must store a new open connection here, as TearDown
  // will close it again.
  Connection* conn_ = nullptr;
  std::string path_;
  std::vector<std::string> listing_;
};

// Shared by several tests that depend on its order: the tree of t is page 2, its automatic index
// page 3 and ti page 4. The key of w names j twice on purpose, and w has no row for its primary
// key index.
const std::vector<Row> kSchema = {
    {"table", "t", "t", "new",
     "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE, c VARCHAR(100) DEFAULT 5 NOT NULL, "
     "d COLLATE nocase, CHECK(c <> ''))"},
    {"index", "vexlor_autoindex_t_1", "t", "new", nullptr},
    {"index", "ti", "t", "new", "CREATE INDEX ti ON t(c DESC, d)"},
    {"view", "v", "v", "0", "CREATE VIEW v AS SELECT a, b FROM t"},
    {"table", "w", "w", "new", "CREATE TABLE w(k TEXT, j INT, x, PRIMARY KEY(j, k, j)) WITHOUT ROWID"},
    {"index", "wx", "w", "new", "CREATE INDEX wx ON w(x)"},
    // A parameter in a stored default is accepted while loading.
    {"table", "p", "p", "new", "CREATE TABLE p(a DEFAULT (?), b DEFAULT (random()))"},
};

TEST_F(SchemaTest, LoadsTablesIndexesAndViews) {
  write_schema(kSchema);
  char* error = nullptr;
  ASSERT_EQ(schema_init(conn_, 0, &error), VEXLOR_OK) << (error ? error : "");
  SchemaDef* s = main_schema();
  EXPECT_TRUE(s->flags & SCHEMA_LOADED);
  EXPECT_EQ(s->schema_cookie, 7);
  EXPECT_EQ(s->file_format, 4);

  TableDef* master = table("vexlor_master");
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->root_page, 1);
  EXPECT_TRUE(master->flags & TF_READ_ONLY);
  EXPECT_EQ(master->column_count, 5);

  TableDef* t = table("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->root_page, 2);
  // An INTEGER PRIMARY KEY column stands for the row id and needs no index of its own. That is why
  // the first automatic index of t belongs to b.
  EXPECT_EQ(t->ipk_column, 0);
  ASSERT_EQ(t->column_count, 4);
  EXPECT_EQ(t->columns[1].affinity, 'B');
  EXPECT_EQ(t->columns[2].affinity, 'B');
  EXPECT_EQ(t->columns[2].estimated_size, 26);
  // not_null holds a code rather than a plain yes or no: the written NOT NULL gives 10 here, while
  // the key column of w below gets 1.
  EXPECT_EQ(t->columns[2].not_null, 10);
  EXPECT_STREQ(t->columns[2].default_text, "5");
  EXPECT_STREQ(t->columns[3].collation, "nocase");
  // Column d has no declared type, unlike the TEXT and VARCHAR columns, which both give 'B'.
  EXPECT_EQ(t->columns[3].affinity, 'A');
  ASSERT_NE(t->checks, nullptr);
  EXPECT_EQ(t->checks->count, 1);

  IndexDef* auto1 = index("vexlor_autoindex_t_1");
  ASSERT_NE(auto1, nullptr);
  EXPECT_EQ(auto1->root_page, 3);
  EXPECT_EQ(auto1->kind, INDEX_KIND_UNIQUE);
  EXPECT_EQ(auto1->columns[0], 1);
  // The value -1 stands for the row id, which is added after the indexed column b to lead from an
  // index entry to its table row.
  EXPECT_EQ(auto1->columns[1], -1);
  EXPECT_EQ(auto1->column_count, 2);

  IndexDef* ti = index("ti");
  ASSERT_NE(ti, nullptr);
  EXPECT_EQ(ti->root_page, 4);
  EXPECT_EQ(ti->kind, INDEX_KIND_CREATED);
  EXPECT_EQ(ti->sort_orders[0], 1);
  EXPECT_STREQ(ti->collations[0], "BINARY");
  // The index names no collation, so each key column takes the one of its table column: nocase for
  // d, and BINARY for c, which declares none.
  EXPECT_STREQ(ti->collations[1], "nocase");
  EXPECT_EQ(ti->table, t);

  TableDef* v = table("v");
  ASSERT_NE(v, nullptr);
  // A view is kept as a table record that has a select and no tree, hence the root page of 0.
  EXPECT_NE(v->select, nullptr);
  EXPECT_EQ(v->root_page, 0);

  TableDef* w = table("w");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(table_has_rowid(w));
  EXPECT_EQ(w->ipk_column, -1);
  // No row of kSchema describes this index; the loader derives it from the PRIMARY KEY clause of
  // w. Its root page equals that of the table because the index is the table's storage.
  IndexDef* pk = index("vexlor_autoindex_w_1");
  ASSERT_NE(pk, nullptr);
  EXPECT_EQ(pk->kind, INDEX_KIND_PRIMARY_KEY);
  EXPECT_EQ(pk->key_column_count, 2);  // the repeated j is dropped
  // The key j, k, then the other column: the index holds every column.
  ASSERT_EQ(pk->column_count, 3);
  EXPECT_EQ(pk->columns[0], 1);
  EXPECT_EQ(pk->columns[1], 0);
  EXPECT_EQ(pk->columns[2], 2);
  EXPECT_TRUE(pk->covering);
  EXPECT_EQ(pk->root_page, w->root_page);
  // Column k is declared without NOT NULL; being part of the key of a WITHOUT ROWID table is what
  // sets this.
  EXPECT_EQ(w->columns[0].not_null, 1);
  IndexDef* wx = index("wx");
  ASSERT_NE(wx, nullptr);
  // x, then the primary key j, k that locates the row.
  ASSERT_EQ(wx->column_count, 3);
  EXPECT_EQ(wx->columns[0], 2);
  EXPECT_EQ(wx->columns[1], 1);
  EXPECT_EQ(wx->columns[2], 0);

  TableDef* p = table("p");
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p->columns[0].default_value, nullptr);
  // The parentheses are kept in the stored text, while the bare default of column c above is just
  // "5".
  EXPECT_STREQ(p->columns[1].default_text, "(random())");
}

TEST_F(SchemaTest, CreateStatementsWriteTheSchemaTable) {
  // The statements run in this order on an empty file, and each new tree takes the next page, so
  // the root pages expected below follow from the list.
  for (const char* sql : {"CREATE TABLE main.t(a INT PRIMARY KEY, b UNIQUE, c);",
                          "CREATE INDEX tc ON t(c DESC) ;", "CREATE UNIQUE INDEX tb ON t(b, c)",
                          "CREATE VIEW v AS SELECT a FROM t  ;",
                          "CREATE TABLE w(k, v, PRIMARY KEY(k)) WITHOUT ROWID",
                          "CREATE INDEX wv ON w(v)"}) {
    ASSERT_EQ(run(sql), "") << sql;
  }
  // The stored text drops the "main." qualifier and the trailing spaces and semicolon. INT PRIMARY
  // KEY is not a row id alias, so a and b each get an automatic index, on pages 3 and 4. The view
  // takes no page, and the key of w gets no row, so w and wv follow on pages 7 and 8.
  const std::vector<std::string> expected = {
      "table|t|t|2|CREATE TABLE t(a INT PRIMARY KEY, b UNIQUE, c)",
      "index|vexlor_autoindex_t_1|t|3|NULL",
      "index|vexlor_autoindex_t_2|t|4|NULL",
      "index|tc|t|5|CREATE INDEX tc ON t(c DESC)",
      "index|tb|t|6|CREATE UNIQUE INDEX tb ON t(b, c)",
      "view|v|v|0|CREATE VIEW v AS SELECT a FROM t",
      "table|w|w|7|CREATE TABLE w(k, v, PRIMARY KEY(k)) WITHOUT ROWID",
      "index|wv|w|8|CREATE INDEX wv ON w(v)",
  };
  EXPECT_EQ(schema_rows(), expected);
  // The first AUTOINCREMENT table brings the sequence table.
  ASSERT_EQ(run("CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v)"), "");
  ASSERT_EQ(run("CREATE TABLE s2(id INTEGER PRIMARY KEY AUTOINCREMENT)"), "");
  const std::vector<std::string> rows = schema_rows();
  // Two tables add three rows: s, then the sequence table it brings, then s2, which finds that
  // table already there.
  ASSERT_EQ(rows.size(), expected.size() + 3);
  EXPECT_EQ(rows[expected.size()], "table|s|s|9|CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v)");
  EXPECT_EQ(rows[expected.size() + 1],
            "table|vexlor_sequence|vexlor_sequence|10|CREATE TABLE vexlor_sequence(name,seq)");
  EXPECT_EQ(rows[expected.size() + 2], "table|s2|s2|11|CREATE TABLE s2(id INTEGER PRIMARY KEY AUTOINCREMENT)");
  ASSERT_NE(table("vexlor_sequence"), nullptr);
  EXPECT_EQ(main_schema()->sequence_table, table("vexlor_sequence"));
  EXPECT_TRUE(table("s")->flags & TF_AUTOINCREMENT);
  // Each statement reloaded its rows into memory, with the cookie.
  IndexDef* tc = index("tc");
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(tc->root_page, 5);
  EXPECT_EQ(tc->sort_orders[0], 1);
  EXPECT_EQ(index("vexlor_autoindex_t_2")->root_page, 4);
  // Eight CREATE statements have succeeded on this file by now, six in the loop and two with
  // AUTOINCREMENT, and each raised the cookie by one.
  EXPECT_EQ(main_schema()->schema_cookie, 8);
  EXPECT_FALSE(table_has_rowid(table("w")));
  // A fresh connection reads the same schema from the file.
  schema_release_all(conn_);
  ASSERT_EQ(conn_close(conn_), VEXLOR_OK);
  // Opened without OPEN_CREATE, since the file must already exist. Storing the result in conn_
  // leaves this connection for TearDown to close.
  ASSERT_EQ(conn_open(path_.c_str(), &conn_, OPEN_READWRITE, nullptr), VEXLOR_OK);
  // v is a view, yet the message says table because both share one set of names. The index()
  // lookups below read memory only, so they depend on these statements having caused the schema to
  // be loaded.
  EXPECT_EQ(run("CREATE TABLE v(x)"), "table v already exists");
  EXPECT_EQ(run("CREATE INDEX wv ON w(k)"), "index wv already exists");
  EXPECT_EQ(index("vexlor_autoindex_t_1")->root_page, 3);
  EXPECT_EQ(index("wv")->column_count, 2);  // v, then the key k
}

// Writes rows (id, 'x') for ids first..last into the table tree at
// `root`, bypassing its indexes.
void put_rows(Connection* conn, uint32_t root, int64_t first, int64_t last) {
  TreeHandle* tree = conn->databases[0].tree;
  ASSERT_EQ(tree_begin(tree, 1), VEXLOR_OK);
  TreeCursor* cur = nullptr;
  ASSERT_EQ(tree_cursor_open(tree, root, true, nullptr, &cur), VEXLOR_OK);
  Connection* conn_ = conn;
  // Both ends are included, and nothing is written if first is greater than last.
  for (int64_t id = first; id <= last; ++id) {
    VmValue f[2], rec;
    value_init(&f[0], conn_);
    value_init(&f[1], conn_);
    value_init(&rec, conn_);
    // The id is both the row's key and the value of its first column, so that column has distinct
    // values while the second is "x" in every row. The unique index test needs exactly this
    // difference.
    value_set_int64(&f[0], id);
    (void)value_set_text(&f[1], "x", -1, ENC_UTF8, VALUE_TRANSIENT);
    ASSERT_EQ(record_make(f, 2, nullptr, 4, 1 << 30, &rec), VEXLOR_OK);
    ASSERT_EQ(tree_insert(cur, nullptr, 0, id, value_blob(&rec), value_bytes(&rec, ENC_UTF8), 0, true, 0),
              VEXLOR_OK);
    value_clear(&f[0]);
    value_clear(&f[1]);
    value_clear(&rec);
  }
  tree_cursor_close(cur);
  // Committed here so that statements run afterwards, which use transactions of their own, find
  // the rows.
  ASSERT_EQ(tree_commit(tree), VEXLOR_OK);
}

// Counts the entries of an index tree directly, without going through a query, so the result shows
// what the index really holds.
int64_t tree_entries(Connection* conn, uint32_t root) {
  TreeHandle* tree = conn->databases[0].tree;
  EXPECT_EQ(tree_begin(tree, 0), VEXLOR_OK);
  TreeCursor* cur = nullptr;
  KeyDesc* kd = key_desc_new(conn, 1, 1);  // one key column and the row id
  EXPECT_EQ(tree_cursor_open(tree, root, false, kd, &cur), VEXLOR_OK);
  // Starts at -1 so that a failed count cannot be taken for an empty tree.
  int64_t n = -1;
  EXPECT_EQ(tree_count(cur, &n), VEXLOR_OK);
  tree_cursor_close(cur);
  // Released only after the cursor that was opened with it has been closed.
  key_desc_unref(kd);
  EXPECT_EQ(tree_commit(tree), VEXLOR_OK);
  return n;
}

TEST_F(SchemaTest, UniqueIndexOverDuplicatesFails) {
  // Rows written through the B-tree: (1, 'x'), (2, 'x').
  ASSERT_EQ(run("CREATE TABLE t(a, b)"), "");
  // Page 2 is the root of t, the first table made in a new file.
  put_rows(conn_, 2, 1, 2);
  EXPECT_EQ(run("CREATE UNIQUE INDEX u ON t(b)"), "UNIQUE constraint failed: t.b");
  EXPECT_EQ(index("u"), nullptr);
  // Only the row of t remains, so the failed statement left no schema row behind. The same index
  // name can then be used on column a, whose values 1 and 2 differ.
  EXPECT_EQ(schema_rows().size(), 1u);
  EXPECT_EQ(run("CREATE UNIQUE INDEX u ON t(a)"), "");
  EXPECT_NE(index("u"), nullptr);
}

TEST_F(SchemaTest, IndexesAreFilledAndRebuilt) {
  ASSERT_EQ(run("CREATE TABLE t(a, b)"), "");
  put_rows(conn_, 2, 1, 50);
  ASSERT_EQ(run("CREATE INDEX ta ON t(a)"), "");
  // Only tb uses nocase, which lets REINDEX with a collation name rebuild this index and leave ta
  // alone.
  ASSERT_EQ(run("CREATE INDEX tb ON t(b COLLATE nocase)"), "");
  ASSERT_NE(index("ta"), nullptr);
  ASSERT_NE(index("tb"), nullptr);
  // Read once and used after every rebuild below, so the counts also require that REINDEX refills
  // the tree at its old root page.
  const uint32_t ta = index("ta")->root_page, tb = index("tb")->root_page;
  EXPECT_EQ(tree_entries(conn_, ta), 50);
  EXPECT_EQ(tree_entries(conn_, tb), 50);
  // Rows added behind the indexes' back are found by a rebuild.
  struct Case {
    const char* sql;
    int64_t rows, ta, tb;
  };
  // The cases build on each other and must stay in order. Growing the table to 80 rows and
  // rebuilding ta leaves tb at 50; the nocase case adds no rows and brings tb to 80. The last two
  // cases rebuild both indexes, at 100 and then 120 rows.
  const Case cases[] = {
      {"REINDEX ta", 80, 80, 50},
      {"REINDEX nocase", 80, 80, 80},
      {"REINDEX", 100, 100, 100},
      {"REINDEX main.t", 120, 120, 120},
  };
  int64_t rows = 50;
  for (const Case& c : cases) {
    // Only the missing ids are added, for example 51 to 80 in the first case, so no existing row
    // is written again.
    if (c.rows > rows) put_rows(conn_, 2, rows + 1, c.rows);
    rows = c.rows;
    ASSERT_EQ(run(c.sql), "") << c.sql;
    EXPECT_EQ(tree_entries(conn_, ta), c.ta) << c.sql;
    EXPECT_EQ(tree_entries(conn_, tb), c.tb) << c.sql;
  }
  // The name matches no index, table or collation.
  EXPECT_EQ(run("REINDEX nosuch"), "unable to identify the object to be reindexed");
}

TEST_F(SchemaTest, StaleSchemaIsFoundByItsCookie) {
  ASSERT_EQ(run("CREATE TABLE a(x)"), "");
  EXPECT_TRUE(schema_is_current(conn_));
  Connection* other = nullptr;
  // A second connection to the same file changes the schema without conn_ being told; the cookie
  // stored in the file is the only sign of it.
  ASSERT_EQ(conn_open(path_.c_str(), &other, OPEN_READWRITE, nullptr), VEXLOR_OK);
  Statement* stmt = nullptr;
  ASSERT_EQ(stmt_prepare(other, "CREATE TABLE b(x)", -1, 1, nullptr, &stmt, nullptr), VEXLOR_OK);
  EXPECT_EQ(stmt_step(stmt), VEXLOR_DONE);
  (void)stmt_finalize(stmt);
  schema_release_all(other);
  (void)conn_close(other);
  // The check does more than report: on finding a different cookie it also discards the loaded
  // schema. The two expectations after it hold only because this call came first.
  EXPECT_FALSE(schema_is_current(conn_));
  EXPECT_FALSE(main_schema()->flags & SCHEMA_LOADED);
  EXPECT_EQ(table("a"), nullptr);
  EXPECT_TRUE(schema_is_current(conn_));  // nothing loaded, nothing stale
  // The name is refused although conn_ never created b, which shows that preparing a statement
  // reads the schema again from the file.
  EXPECT_EQ(run("CREATE TABLE b(y)"), "table b already exists");
}

TEST_F(SchemaTest, DropRemovesRecordsFromMemory) {
  write_schema(kSchema);
  char* error = nullptr;
  ASSERT_EQ(schema_init(conn_, 0, &error), VEXLOR_OK);
  TableDef* t = table("t");
  // The index is stored as "ti", so this also shows that names are looked up without regard to
  // case.
  schema_drop_index(conn_, 0, "TI");
  EXPECT_EQ(index("ti"), nullptr);
  // An index is reachable both through the hash and through its table's list, and it must leave
  // both. The pointer t is valid here only because the table itself is dropped later.
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) EXPECT_STRNE(ix->name, "ti");
  schema_drop_table(conn_, 0, "t");
  EXPECT_EQ(table("t"), nullptr);
  // Dropping a table takes its remaining indexes with it, while w and its index wx are untouched.
  EXPECT_EQ(index("vexlor_autoindex_t_1"), nullptr);
  EXPECT_NE(table("w"), nullptr);
  EXPECT_NE(index("wx"), nullptr);
  schema_drop_table(conn_, 0, "nosuch");  // ignored
}

TEST_F(SchemaTest, MalformedRowsReportTheObject) {
  struct Case {
    std::vector<Row> rows;
    const char* message;
  };
  // The message names the object of the row that failed: in the first case the table loads and the
  // index with the root "x7" is blamed.
  const Case cases[] = {
      {{{"table", "t", "t", "new", "CREATE TABLE t(a UNIQUE)"},
        {"index", "vexlor_autoindex_t_1", "t", "x7", nullptr}},
       "malformed database schema (vexlor_autoindex_t_1) - invalid rootpage"},
      {{{"table", "t", "t", "new", "CREATE TABLE t(a, a)"}},
       "malformed database schema (t) - duplicate column name: a"},
      {{{"table", "t", "t", "new", "CREATE TABLE t(a"}},
       "malformed database schema (t) - near \"a\": syntax error"},
  };
  for (const Case& c : cases) {
    // Each case needs a file without schema rows, so the fixture is torn down and set up again
    // inside the loop. The last database is left for gtest's own TearDown.
    TearDown();
    SetUp();
    write_schema(c.rows);
    char* error = nullptr;
    EXPECT_EQ(schema_init(conn_, 0, &error), VEXLOR_CORRUPT) << c.message;
    EXPECT_STREQ(error, c.message);
    // The caller owns the message and gives it back through the connection it was made for, after
    // the comparison has read it.
    conn_free(conn_, error);
    EXPECT_FALSE(main_schema()->flags & SCHEMA_LOADED);
    // A failed load keeps nothing, not even vexlor_master or the table t that was read before the
    // bad index row.
    EXPECT_EQ(main_schema()->tables.count, 0u);
  }
}

TEST_F(SchemaTest, CompileErrors) {
  // schema_init is not called here; the names in the messages are known because preparing a
  // statement loads the schema first.
  write_schema(kSchema);
  // Nothing here is executed, so the cases are independent and their order does not matter.
  // Messages repeat the name as the statement spells it: "T" collides with t but is reported as T.
  // DEFAULT (?) is refused here although the loader accepts it in a stored table.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE t(x)", "table t already exists"},
      {"CREATE TABLE main.T(x)", "table T already exists"},
      {"CREATE TABLE ti(x)", "there is already an index named ti"},
      {"CREATE TABLE vexlor_x(a)", "object name reserved for internal use: vexlor_x"},
      {"CREATE TABLE n(a, A)", "duplicate column name: A"},
      {"CREATE TABLE n(a PRIMARY KEY, b PRIMARY KEY)", "table \"n\" has more than one primary key"},
      {"CREATE TABLE n(a INT PRIMARY KEY AUTOINCREMENT)",
       "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY"},
      {"CREATE TABLE n(a INTEGER PRIMARY KEY AUTOINCREMENT) WITHOUT ROWID",
       "AUTOINCREMENT not allowed on WITHOUT ROWID tables"},
      {"CREATE TABLE n(a) WITHOUT ROWID", "PRIMARY KEY missing on table n"},
      {"CREATE TABLE n(a DEFAULT (a+1))", "default value of column [a] is not constant"},
      {"CREATE TABLE n(a DEFAULT (?))", "default value of column [a] is not constant"},
      {"CREATE TEMP TABLE main.n(a)", "temporary table name must be unqualified"},
      {"CREATE TABLE nodb.n(a)", "unknown database nodb"},
      {"CREATE TABLE n(a COLLATE nosuch)", "no such collation sequence: nosuch"},
      {"CREATE INDEX ti ON t(a)", "index ti already exists"},
      {"CREATE INDEX t ON t(a)", "there is already a table named t"},
      {"CREATE INDEX i ON nosuch(a)", "no such table: main.nosuch"},
      {"CREATE INDEX i ON t(zz)", "table t has no column named zz"},
      {"CREATE INDEX i ON v(a)", "views may not be indexed"},
      {"CREATE INDEX i ON vexlor_master(name)", "table vexlor_master may not be indexed"},
      {"CREATE INDEX vexlor_i ON t(a)", "object name reserved for internal use: vexlor_i"},
      {"CREATE VIEW v2 AS SELECT ?", "parameters are not allowed in views"},
      {"CREATE VIEW v AS SELECT 1", "table v already exists"},
      {"DROP TABLE nosuch", "no such table: nosuch"},
      {"DROP TABLE vexlor_master", "table vexlor_master may not be dropped"},
      {"DROP TABLE v", "use DROP VIEW to delete view v"},
      {"DROP VIEW t", "use DROP TABLE to delete table t"},
      {"DROP INDEX nosuch", "no such index: nosuch"},
      {"DROP INDEX vexlor_autoindex_t_1",
       "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepare(c.first), c.second) << c.first;
  // IF [NOT] EXISTS turn the missing and duplicate cases into no-ops.
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS t(x)", "CREATE INDEX IF NOT EXISTS ti ON t(a)",
                          "DROP TABLE IF EXISTS nosuch", "DROP INDEX IF EXISTS nosuch"}) {
    EXPECT_EQ(prepare(sql), "") << sql;
  }
}

TEST_F(SchemaTest, CreateTableProgramStoresItsText) {
  // The stored text has a newly written start followed by the user's own words: "create table"
  // becomes upper case and "main." is gone, while "without rowid" stays in lower case. A semicolon
  // at the end and the spaces before it are cut.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE TABLE t(x)", "CREATE TABLE t(x)"},
      {"CREATE TABLE main.t(x);", "CREATE TABLE t(x)"},
      {"CREATE TABLE \"a b\" (x INT, y)  ;", "CREATE TABLE \"a b\" (x INT, y)"},
      {"create table w(a PRIMARY KEY) without rowid", "CREATE TABLE w(a PRIMARY KEY) without rowid"},
      {"CREATE VIEW v AS SELECT 1 ;", "CREATE VIEW v AS SELECT 1"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(prepare(c.first), "") << c.first;
    bool found = false;
    for (const std::string& l : listing_) {
      // Tests whether the line ends with the expected text. The size comparison comes first
      // because the unsigned subtraction would wrap around on a shorter line.
      found |= l.size() >= strlen(c.second) && l.compare(l.size() - strlen(c.second), std::string::npos, c.second) == 0;
    }
    EXPECT_TRUE(found) << c.first;
    EXPECT_TRUE(has_opcode("SetCookie")) << c.first;
    EXPECT_TRUE(has_opcode("ParseSchema")) << c.first;
  }
  // The name t was used in the cases above as well, which works because none of those programs was
  // run.
  ASSERT_EQ(prepare("CREATE TABLE t(x INT PRIMARY KEY, y UNIQUE)"), "");
  EXPECT_TRUE(has_opcode("CreateTable"));
  // The automatic index gets its tree and a schema row with a NULL text.
  EXPECT_TRUE(has_opcode("CreateIndex"));
  bool named = false;
  for (const std::string& l : listing_) named |= l.find("vexlor_autoindex_t_1") != std::string::npos;
  EXPECT_TRUE(named);
  ASSERT_EQ(prepare("CREATE TABLE w(x PRIMARY KEY) WITHOUT ROWID"), "");
  // A WITHOUT ROWID table is stored in an index tree, so CreateIndex is the only instruction here
  // that makes one.
  EXPECT_FALSE(has_opcode("CreateTable"));
  EXPECT_TRUE(has_opcode("CreateIndex"));
}

TEST_F(SchemaTest, CreateAndDropIndexPrograms) {
  write_schema(kSchema);
  ASSERT_EQ(prepare("CREATE UNIQUE INDEX u ON t(b, c);"), "");
  EXPECT_TRUE(has_opcode("CreateIndex"));
  EXPECT_TRUE(has_opcode("SorterCompare"));
  EXPECT_TRUE(has_opcode("IdxInsert"));
  bool text = false;
  for (const std::string& l : listing_) text |= l.find("CREATE UNIQUE INDEX u ON t(b, c)") != std::string::npos;
  EXPECT_TRUE(text);
  EXPECT_EQ(index("u"), nullptr);  // the reload makes the record when it runs
  ASSERT_EQ(prepare("DROP INDEX ti"), "");
  // Page 4 is the root that ti received from write_schema.
  EXPECT_TRUE(has_opcode("Destroy 4"));
  EXPECT_TRUE(has_opcode("DropIndex"));
  ASSERT_EQ(prepare("DROP TABLE t"), "");
  // Trees of the table and its two indexes, highest root first.
  std::vector<int> roots;
  for (const std::string& l : listing_) {
    // "Destroy " is 8 characters long, so atoi starts at p1, the root page, and stops at the space
    // after it.
    if (l.rfind("Destroy ", 0) == 0) roots.push_back(atoi(l.c_str() + 8));
  }
  // ti is still among them because the DROP INDEX above was only prepared. Page 2 is the table and
  // page 3 its automatic index.
  EXPECT_EQ(roots, (std::vector<int>{4, 3, 2}));
  EXPECT_TRUE(has_opcode("DropTable"));
}

}  // namespace
