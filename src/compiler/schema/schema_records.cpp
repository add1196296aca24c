// Constructors and release of the schema records, and the affinity of a
// declared type.

#include <cstring>

#include "compiler/parse/parse_tree.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/mem.h"
#include "vm/value.h"

namespace {

// Folds ASCII letters only and ignores the locale; bytes above 127 compare exactly.
inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Null matches nothing, not even another null. The loop stops at the end of a or at the first
// difference, so a shorter b is not overrun, and the last comparison decides: "ID" equals "id",
// but "id" against "idx" compares 0 with 'x' and fails.
bool same_name(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (; *a != 0 && lower(*a) == lower(*b); ++a, ++b) {
  }
  return lower(*a) == lower(*b);
}

}  // namespace

// One scan of declared types serves the schema and the value layer.
char type_affinity(const char* type, uint8_t* size) {
  int estimate = 1;
  const char aff = affinity_of_type(type, &estimate);
  // Capped because the field has 8 bits: an estimate of 300 is stored as 255, where a plain cast
  // would give 44.
  if (size != nullptr) *size = static_cast<uint8_t>(estimate > 255 ? 255 : estimate);
  return aff;
}

TableDef* table_def_new(Connection* conn, const char* name) {
  TableDef* t = static_cast<TableDef*>(conn_alloc_zero(conn, sizeof(TableDef)));
  if (t == nullptr) return nullptr;
  t->name = conn_strdup(conn, name != nullptr ? name : "");
  if (t->name == nullptr) {
    conn_free(conn, t);
    return nullptr;
  }
  // The zeroed record would otherwise name column 0 as the INTEGER PRIMARY KEY.
  t->ipk_column = -1;
  t->ref_count = 1;
  t->estimated_rows = TABLE_NEW_ROW_ESTIMATE;
  return t;
}

ColumnDef* table_def_add_column(Connection* conn, TableDef* table, const char* name,
                                const char* declared_type) {
  if (table == nullptr) return nullptr;
  // No capacity is stored; it follows from the count. The array grows when the count is 0, 8, 16
  // and so on, so columns must be added one at a time. Growing may move the array, which
  // invalidates ColumnDef pointers returned earlier.
  if (table->column_count % 8 == 0) {
    void* grown = conn_realloc(conn, table->columns,
                               static_cast<int64_t>(table->column_count + 8) * sizeof(ColumnDef));
    if (grown == nullptr) return nullptr;
    table->columns = static_cast<ColumnDef*>(grown);
  }
  ColumnDef* c = &table->columns[table->column_count];
  // Memory gained by the reallocation is not zeroed, and table_def_unref frees the pointers in
  // this slot.
  memset(c, 0, sizeof *c);
  c->name = conn_strdup(conn, name != nullptr ? name : "");
  c->declared_type = conn_strdup(conn, declared_type);
  if (c->name == nullptr || (declared_type != nullptr && c->declared_type == nullptr)) {
    conn_free(conn, c->name);
    conn_free(conn, c->declared_type);
    // column_count has not been raised yet, so the half-filled slot stays outside the table and
    // the next call reuses it.
    return nullptr;
  }
  // A column written without a type stores values as they are.
  c->affinity = declared_type != nullptr ? type_affinity(declared_type, &c->estimated_size) : 'A';
  if (declared_type == nullptr) c->estimated_size = 1;
  table->column_count++;
  return c;
}

IndexDef* index_def_new(Connection* conn, TableDef* table, const char* name, int key_count, int total) {
  if (table == nullptr || key_count < 1 || total < key_count) return nullptr;
  // One block: the record, then the column, estimate, collation and
  // sort-order arrays, then the name.
  const size_t name_len = name != nullptr ? strlen(name) : 0;
  // Arrays follow in order of falling alignment (pointers, 16-bit values, bytes), so no padding is
  // needed. With 8-byte pointers, total 3 and the name "ix", the record is followed by 24 + 12 + 3
  // + 3 = 42 bytes.
  const int64_t bytes = static_cast<int64_t>(sizeof(IndexDef)) + total * sizeof(const char*) +
                        total * sizeof(int16_t) * 2 + total + name_len + 1;
  char* block = static_cast<char*>(conn_alloc_zero(conn, bytes));
  if (block == nullptr) return nullptr;
  IndexDef* ix = reinterpret_cast<IndexDef*>(block);
  char* p = block + sizeof(IndexDef);
  ix->collations = reinterpret_cast<const char**>(p);
  p += total * sizeof(const char*);
  ix->columns = reinterpret_cast<int16_t*>(p);
  p += total * sizeof(int16_t);
  ix->row_estimates = reinterpret_cast<int16_t*>(p);
  p += total * sizeof(int16_t);
  ix->sort_orders = reinterpret_cast<uint8_t*>(p);
  p += total;
  if (name != nullptr) memcpy(p, name, name_len);
  // The name is the tail of the block, ended by a zero byte from the allocation, and must not be
  // freed on its own. A null name becomes "".
  ix->name = p;
  for (int i = 0; i < total; ++i) {
    ix->collations[i] = "BINARY";
    ix->columns[i] = -1;
  }
  ix->key_column_count = static_cast<uint16_t>(key_count);
  ix->column_count = static_cast<uint16_t>(total);
  ix->table = table;
  ix->schema = table->schema;
  return ix;
}

IndexDef* index_def_add(Connection* conn, TableDef* table, const char* name, int n) {
  if (table == nullptr || n < 1) return nullptr;
  // For n = 2 this gives two key columns and a third entry that stays -1, the rowid. The caller
  // still has to fill in the table columns of the keys.
  IndexDef* ix = index_def_new(conn, table, name, n, n + 1);
  if (ix == nullptr) return nullptr;
  ix->next = table->indexes;
  table->indexes = ix;
  return ix;
}

void index_def_free(Connection* conn, IndexDef* ix) {
  if (ix == nullptr) return;
  conn_free(conn, ix->column_affinities);
  expr_free(conn, ix->partial_where);
  // Resized arrays are one block starting with the collations.
  if (ix->resized) conn_free(conn, ix->collations);
  // The name and any arrays that were not resized lie inside this block and go with it.
  conn_free(conn, ix);
}

int table_column_index(const TableDef* table, const char* name) {
  if (table == nullptr) return -1;
  // A view whose columns are still being computed has column_count -1, so the loop does not run
  // and the name is not found.
  for (int i = 0; i < table->column_count; ++i) {
    if (same_name(table->columns[i].name, name)) return i;
  }
  return -1;
}

// Names in the schema hashes are not touched here, so whoever gives up the schema's reference must
// remove them, as schema_reset and schema_drop_table do.
void table_def_unref(Connection* conn, TableDef* table) {
  if (table == nullptr) return;
  if (table->ref_count > 1) {
    table->ref_count--;
    return;
  }
  for (int i = 0; i < table->column_count; ++i) {
    ColumnDef* c = &table->columns[i];
    conn_free(conn, c->name);
    expr_free(conn, c->default_value);
    conn_free(conn, c->default_text);
    conn_free(conn, c->declared_type);
    conn_free(conn, c->collation);
  }
  conn_free(conn, table->columns);
  for (IndexDef* ix = table->indexes; ix != nullptr;) {
    // The link is read before the index that holds it is freed.
    IndexDef* next = ix->next;
    index_def_free(conn, ix);
    ix = next;
  }
  select_free(conn, table->select);
  items_free(conn, table->checks);
  conn_free(conn, table->column_affinities);
  conn_free(conn, table->name);
  conn_free(conn, table);
}
