// Statistics: the default row estimates of an index, and loading the
// rows of the vexlor_stat1 table into the tables and indexes of one
// database.
//
// A stat text is a list of decimal numbers separated by one space: the
// rows of the table (or index), then for each k the average number of
// rows sharing one value of the first k index columns.  Words may follow
// the numbers: "unordered" (the index gives no order and no ranges),
// "sz=N" (the row width), "noskipscan"; other words are ignored.
//
// The rows are read straight from the table's B-tree, inside the read
// transaction of the schema load, rather than through a statement: the
// schema is not marked loaded yet.

#include <cstring>

#include "btree/tree_handle.h"
#include "btree/varint.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/hash.h"
#include "core/mem.h"
#include "planner/plan.h"
#include "planner/plan_internal.h"
#include "planner/stats.h"
#include "vm/record.h"
#include "vm/value.h"

void stats_default_estimates(IndexDef* ix) {
  static const LogCost kPrefix[] = {33, 32, 30, 28, 26};
  const TableDef* t = ix->table;
  LogCost rows = t != nullptr ? t->estimated_rows : TABLE_NEW_ROW_ESTIMATE;
  if (rows < 33) rows = 33;
  ix->row_estimates[0] = rows;
  const int n = ix->key_column_count < ix->column_count ? ix->key_column_count : ix->column_count - 1;
  for (int i = 1; i <= n; ++i) ix->row_estimates[i] = i <= 5 ? kPrefix[i - 1] : 23;
  if (ix->conflict != 0 && n >= 1 && n == ix->key_column_count) ix->row_estimates[n] = 0;
  ix->unordered = 0;
}

namespace {

bool word_is(const char* z, const char* prefix) { return strncmp(z, prefix, strlen(prefix)) == 0; }

// Reads up to n numbers of `z` into est (as LogCost); then the words.
// With est null a single number goes to *rows.
void parse_stat(const char* z, int n, LogCost* est, LogCost* width, bool* unordered) {
  for (int i = 0; *z != 0 && i < n; ++i) {
    uint64_t v = 0;
    int digits = 0;
    while (*z >= '0' && *z <= '9') {
      v = v * 10 + static_cast<uint64_t>(*z - '0');
      ++z;
      ++digits;
    }
    if (digits == 0) break;
    est[i] = log_cost(v);
    if (*z == ' ') ++z;
  }
  while (*z != 0) {
    if (word_is(z, "unordered")) {
      *unordered = true;
    } else if (word_is(z, "sz=") && z[3] >= '0' && z[3] <= '9') {
      uint64_t v = 0;
      for (const char* p = z + 3; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
      *width = log_cost(v);
    }
    while (*z != 0 && *z != ' ') ++z;
    while (*z == ' ') ++z;
  }
}

// Applies one row (table name, index name or null, stat text).
void apply_row(SchemaDef* schema, const char* tbl, const char* idx, const char* stat) {
  if (tbl == nullptr || stat == nullptr) return;
  TableDef* t = static_cast<TableDef*>(hash_find(&schema->tables, tbl));
  if (t == nullptr) return;
  IndexDef* ix = nullptr;
  if (idx != nullptr) {
    if (name_eq(idx, tbl)) {
      if (!table_has_rowid(t)) {
        for (ix = t->indexes; ix != nullptr && ix->kind != INDEX_KIND_PRIMARY_KEY;) ix = ix->next;
      }
    } else {
      ix = static_cast<IndexDef*>(hash_find(&schema->indexes, idx));
      if (ix != nullptr && ix->table != t) ix = nullptr;
    }
  }
  bool unordered = false;
  if (ix != nullptr) {
    int n = ix->key_column_count + 1;
    if (n > ix->column_count) n = ix->column_count;
    LogCost width = ix->estimated_row_size;
    parse_stat(stat, n, ix->row_estimates, &width, &unordered);
    ix->unordered = unordered ? 1 : 0;
    ix->estimated_row_size = width;
    if (ix->partial_where == nullptr) t->estimated_rows = ix->row_estimates[0];
  } else {
    LogCost rows = t->estimated_rows;
    LogCost width = t->estimated_row_size;
    parse_stat(stat, 1, &rows, &width, &unordered);
    t->estimated_rows = rows;
    t->estimated_row_size = width;
  }
}

}  // namespace

ResultCode stats_load(Connection* conn, int database) {
  SchemaDef* schema = conn->databases[database].schema;
  if (schema == nullptr) return VEXLOR_ERROR;
  for (HashElem* e = hash_first(&schema->tables); e != nullptr; e = e->next) {
    TableDef* t = static_cast<TableDef*>(e->data);
    for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) stats_default_estimates(ix);
  }
  TableDef* stat = static_cast<TableDef*>(hash_find(&schema->tables, "vexlor_stat1"));
  TreeHandle* tree = conn->databases[database].tree;
  if (stat == nullptr || tree == nullptr || stat->root_page <= 0) return VEXLOR_ERROR;
  TreeCursor* cur = nullptr;
  ResultCode rc = tree_cursor_open(tree, static_cast<uint32_t>(stat->root_page), false, nullptr, &cur);
  if (rc != VEXLOR_OK) return rc;
  bool at_end = false;
  rc = tree_first(cur, &at_end);
  while (rc == VEXLOR_OK && !at_end) {
    const uint32_t size = tree_cursor_payload_size(cur);
    auto* buf = static_cast<uint8_t*>(conn_alloc(conn, static_cast<int64_t>(size) + 1));
    if (buf == nullptr) {
      rc = VEXLOR_NO_MEMORY;
      break;
    }
    rc = tree_cursor_read(cur, 0, size, buf);
    if (rc == VEXLOR_OK) {
      bool ok = true;
      char* a = record_field_text(conn, buf, size, 0, &ok);
      char* b = record_field_text(conn, buf, size, 1, &ok);
      char* c = record_field_text(conn, buf, size, 2, &ok);
      // A malformed row is skipped: statistics are only hints.
      if (ok) apply_row(schema, a, b, c);
      conn_free(conn, a);
      conn_free(conn, b);
      conn_free(conn, c);
    }
    conn_free(conn, buf);
    if (rc != VEXLOR_OK) break;
    rc = tree_next(cur, &at_end);
  }
  tree_cursor_close(cur);
  if (rc == VEXLOR_NO_MEMORY) conn->out_of_memory = 1;
  return rc;
}
