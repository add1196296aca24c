// INSERT, UPDATE and DELETE on an in-memory connection, with the stored
// rows read back through the B-tree layer: the values and types each
// record holds (affinity, defaults, the INTEGER PRIMARY KEY kept out of
// the record), the entries of every index, and the row counts returned
// with the count-changes setting.

#include <gtest/gtest.h>

#include <string>

#include "btree/tree_handle.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/lib.h"
#include "core/mem.h"
#include "os/vfs.h"
#include "core/statement_api.h"
#include "fault_mem.h"
#include "prepare_faults.h"
#include "vm/key_desc.h"
#include "vm/record.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

class DmlTest : public testing::Test {
 protected:
  void SetUp() override {
    (void)lib_initialize();
    ASSERT_EQ(conn_open(":memory:", &conn_, OPEN_READWRITE | OPEN_CREATE, nullptr), VEXLOR_OK);
  }
  void TearDown() override { (void)conn_close(conn_); }

  // Runs every statement of `sql`; returns "" or the error message.
  std::string exec(const char* sql) {
    char* err = nullptr;
    const ResultCode rc = conn_exec(conn_, sql, nullptr, nullptr, &err);
    std::string out = rc == VEXLOR_OK ? "" : (err != nullptr ? err : "error");
    conn_free(conn_, err);
    return out;
  }

  // Runs one statement and returns "name=value" of its single result
  // row, or "" when it returns none.
  std::string one_row(const char* sql) {
    Statement* stmt = nullptr;
    EXPECT_EQ(stmt_prepare(conn_, sql, -1, 1, nullptr, &stmt, nullptr), VEXLOR_OK);
    if (stmt == nullptr) return "prepare failed";
    std::string out;
    if (stmt_step(stmt) == VEXLOR_ROW) {
      out = stmt_column_name(stmt, 0);
      out += '=';
      out += std::to_string(stmt_column_int64(stmt, 0));
      EXPECT_EQ(stmt_step(stmt), VEXLOR_DONE);
    }
    EXPECT_EQ(stmt_finalize(stmt), VEXLOR_OK);
    return out;
  }

  // One entry's fields as text: i5 r1.5 t'x' n b(2).
  static std::string fields(KeyDesc* kd, TreeCursor* cur, int capacity) {
    const uint32_t n = tree_cursor_payload_size(cur);
    std::string bytes(n, '\0');
    EXPECT_EQ(tree_cursor_read(cur, 0, n, bytes.data()), VEXLOR_OK);
    VmValue vals[16];
    for (VmValue& v : vals) value_init(&v, nullptr);
    UnpackedKey key{};
    key.values = vals;
    record_unpack(kd, static_cast<int>(n), bytes.data(), &key, capacity);
    std::string out;
    for (int i = 0; i < key.field_count; ++i) {
      if (i > 0) out += ",";
      switch (value_type(&vals[i])) {
        case 1:
          out += 'i';
          out += std::to_string(value_int64(&vals[i]));
          break;
        case 2:
          out += 'r';
          out += std::to_string(value_real(&vals[i])).substr(0, 3);
          break;
        case 3:
          out += "t'";
          out += value_text(&vals[i], ENC_UTF8);
          out += '\'';
          break;
        case 4: out += "b"; break;
        default: out += "n"; break;
      }
    }
    for (VmValue& v : vals) value_clear(&v);
    return out;
  }

  // The rows of a table as "rowid:fields;..." followed, for each of its
  // indexes in list order, by " | fields;...".
  std::string dump(const char* table) {
    auto* t = static_cast<TableDef*>(hash_find(&conn_->databases[0].schema->tables, table));
    if (t == nullptr) return "no table";
    TreeHandle* tree = conn_->databases[0].tree;
    EXPECT_EQ(tree_begin(tree, 0), VEXLOR_OK);
    KeyDesc* row_kd = key_desc_new(conn_, t->column_count, 0);
    std::string out = walk(tree, t->root_page, nullptr, row_kd, t->column_count, true);
    for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
      KeyDesc* kd = key_desc_new(conn_, ix->key_column_count, ix->column_count - ix->key_column_count);
      out += " | ";
      out += walk(tree, ix->root_page, kd, kd, ix->column_count, false);
      key_desc_unref(kd);
    }
    key_desc_unref(row_kd);
    EXPECT_EQ(tree_commit(tree), VEXLOR_OK);
    return out;
  }

  std::string walk(TreeHandle* tree, uint32_t root, KeyDesc* cursor_kd, KeyDesc* kd, int capacity,
                   bool table) {
    TreeCursor* cur = nullptr;
    EXPECT_EQ(tree_cursor_open(tree, root, false, cursor_kd, &cur), VEXLOR_OK);
    std::string out;
    bool at_end = false;
    EXPECT_EQ(tree_first(cur, &at_end), VEXLOR_OK);
    while (!at_end) {
      if (table) {
        out += std::to_string(tree_cursor_intkey(cur));
        out += ':';
      }
      out += fields(kd, cur, capacity);
      out += ';';
      EXPECT_EQ(tree_next(cur, &at_end), VEXLOR_OK);
    }
    tree_cursor_close(cur);
    return out;
  }

  Connection* conn_ = nullptr;
};

TEST_F(DmlTest, StoredValuesFollowAffinityAndDefaults) {
  ASSERT_EQ(exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d DEFAULT 'z', e);"
                 "INSERT INTO t VALUES (NULL, '12', 5, '2', 'q', x'00');"
                 "INSERT INTO t(e, a) VALUES ('1', 'x1');"
                 "INSERT INTO t(id) VALUES (7);"),
            "");
  // The INTEGER PRIMARY KEY's field is stored as NULL: its value is the
  // rowid.  A REAL column's integral value is stored as an integer (read
  // back as a real).
  EXPECT_EQ(dump("t"),
            "1:n,i12,t'5',i2,t'q',b;2:n,t'x1',n,n,t'z',t'1';7:n,n,n,n,t'z',n;");
}

TEST_F(DmlTest, IndexEntriesFollowInsertUpdateAndDelete) {
  ASSERT_EQ(exec("CREATE TABLE t(a, b TEXT);"
                 "CREATE INDEX tb ON t(b);"
                 "CREATE UNIQUE INDEX ta ON t(a) WHERE a > 1;"
                 "INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);"
                 "UPDATE t SET b = 'u' WHERE a = 2;"
                 "UPDATE t SET a = 0 WHERE a = 3;"
                 "DELETE FROM t WHERE a = 1;"),
            "");
  // The partial index holds only a > 1; b's entries carry the text.
  EXPECT_EQ(dump("t"), "2:i2,t'u';3:i0,t'30'; | i2,i2; | t'30',i3;t'u',i2;");
}

TEST_F(DmlTest, UpdateOfTheRowidMovesTheRowAndItsEntries) {
  ASSERT_EQ(exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a UNIQUE);"
                 "INSERT INTO t VALUES (1, 'x'), (2, 'y');"
                 "UPDATE t SET id = id + 10 WHERE a = 'x';"),
            "");
  EXPECT_EQ(dump("t"), "2:n,t'y';11:n,t'x'; | t'x',i11;t'y',i2;");
  EXPECT_EQ(exec("UPDATE t SET id = 2 WHERE id = 11"), "UNIQUE constraint failed: t.id");
  ASSERT_EQ(exec("UPDATE OR REPLACE t SET id = 2 WHERE id = 11"), "");
  EXPECT_EQ(dump("t"), "2:n,t'x'; | t'x',i2;");
}

TEST_F(DmlTest, ReplaceOnTheRowidDefersToAnIgnoringIndex) {
  // The rowid conflict would REPLACE, but the index IGNOREs the row: the
  // row must be skipped with the old row and its entries intact.
  ASSERT_EQ(exec("CREATE TABLE t(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, a UNIQUE ON CONFLICT IGNORE);"
                 "INSERT INTO t VALUES (1, 'x'), (2, 'y');"
                 "INSERT INTO t VALUES (1, 'y');"),
            "");
  EXPECT_EQ(dump("t"), "1:n,t'x';2:n,t'y'; | t'x',i1;t'y',i2;");
  ASSERT_EQ(exec("INSERT INTO t VALUES (1, 'w')"), "");
  EXPECT_EQ(dump("t"), "1:n,t'w';2:n,t'y'; | t'w',i1;t'y',i2;");
}

TEST_F(DmlTest, TransferCopiesRowsAndIndexEntries) {
  ASSERT_EQ(exec("CREATE TABLE s(a TEXT, b);"
                 "CREATE INDEX sb ON s(b);"
                 "CREATE TABLE t(a TEXT, b);"
                 "CREATE INDEX tb ON t(b);"
                 "INSERT INTO s VALUES ('x', 2), ('y', 1);"
                 "DELETE FROM s WHERE a = 'x';"
                 "INSERT INTO s VALUES ('z', 3);"
                 "INSERT INTO t SELECT * FROM s;"),
            "");
  // The rowids come along with the records (no INTEGER PRIMARY KEY, but
  // the index entries copied from s carry them).
  EXPECT_EQ(dump("t"), "2:t'y',i1;3:t'z',i3; | i1,i2;i3,i3;");
  // Into a table that already has rows, with an index and no INTEGER
  // PRIMARY KEY: row by row, new rowids, entries made afresh.
  ASSERT_EQ(exec("INSERT INTO t SELECT * FROM s;"), "");
  EXPECT_EQ(dump("t"), "2:t'y',i1;3:t'z',i3;4:t'y',i1;5:t'z',i3; | i1,i2;i1,i4;i3,i3;i3,i5;");
}

TEST_F(DmlTest, EachConstraintFailsWithItsOwnCode) {
  ASSERT_EQ(exec("CREATE TABLE p(k TEXT PRIMARY KEY, v UNIQUE, n NOT NULL, c CHECK (c < 5));"
                 "CREATE TABLE q(id INTEGER PRIMARY KEY);"
                 "CREATE TABLE r(x);"
                 "INSERT INTO p VALUES ('a', 1, 1, 1);"
                 "INSERT INTO q VALUES (1);"
                 "INSERT INTO r VALUES (1);"),
            "");
  const struct {
    const char* sql;
    int code;
  } cases[] = {
      {"INSERT INTO p VALUES ('a', 2, 1, 1)", VEXLOR_CONSTRAINT_PRIMARY_KEY},
      {"INSERT INTO p VALUES ('b', 1, 1, 1)", VEXLOR_CONSTRAINT_UNIQUE},
      {"INSERT INTO p VALUES ('b', 2, NULL, 1)", VEXLOR_CONSTRAINT_NOT_NULL},
      {"INSERT INTO p VALUES ('b', 2, 1, 9)", VEXLOR_CONSTRAINT_CHECK},
      {"INSERT INTO q VALUES (1)", VEXLOR_CONSTRAINT_PRIMARY_KEY},
      {"INSERT INTO r(rowid) VALUES (1)", VEXLOR_CONSTRAINT_ROW_ID},
      {"UPDATE q SET id = 1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string err = exec(c.sql);
    EXPECT_EQ(err.empty(), c.code == 0);
    if (c.code != 0) {
      EXPECT_EQ(conn_extended_errcode(conn_), c.code);
    }
  }
}

// Compiling each statement kind with the Nth allocation failing reports
// out of memory and leaves nothing allocated.
TEST_F(DmlTest, EachAllocationFailureWhileCompilingIsClean) {
  ASSERT_EQ(exec("CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, a UNIQUE, b NOT NULL DEFAULT 1,"
                 " c CHECK (c > 0));"
                 "CREATE INDEX sb ON s(b) WHERE b > 0;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY AUTOINCREMENT, a UNIQUE, b NOT NULL DEFAULT 1,"
                 " c CHECK (c > 0));"
                 "CREATE INDEX tb ON t(b) WHERE b > 0;"),
            "");
  const char* statements[] = {
      "INSERT OR REPLACE INTO t(a, c) VALUES (1, 2), (3, 4)",
      "INSERT INTO t SELECT * FROM s",
      "INSERT INTO t(a, c) SELECT a, c FROM s WHERE b = 2",
      "UPDATE OR IGNORE t SET id = id + 1, a = a || 'x' WHERE b > 2",
      "DELETE FROM t WHERE a = 5",
      "DELETE FROM t",
  };
  // Every request goes to the (failing) allocator, none to the pool.
  conn_->lookaside.enabled = 0;
  for (const char* sql : statements) {
    expect_prepare_survives_every_allocation_failure(conn_, sql, 2000);
  }
}

TEST_F(DmlTest, CountChangesReturnsOneRow) {
  ASSERT_EQ(exec("CREATE TABLE t(a UNIQUE)"), "");
  conn_->flags |= DBF_COUNT_CHANGES;
  EXPECT_EQ(one_row("INSERT OR IGNORE INTO t VALUES (1), (2), (1)"), "rows inserted=2");
  EXPECT_EQ(one_row("UPDATE t SET a = a + 10"), "rows updated=2");
  EXPECT_EQ(one_row("DELETE FROM t WHERE a = 11"), "rows deleted=1");
  EXPECT_EQ(one_row("DELETE FROM t"), "rows deleted=1");
  conn_->flags &= ~DBF_COUNT_CHANGES;
  EXPECT_EQ(one_row("INSERT INTO t VALUES (5)"), "");
}

}  // namespace
