// Names of result columns: the unique column names of a sub-select,
// view or CREATE TABLE AS, and the names a top-level SELECT reports.

#include <cstring>

#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

// The column name of a resolved column reference (rowid: the INTEGER
// PRIMARY KEY's name or "rowid").  Borrowed.
const char* column_name(const ExprNode* e) {
  // The table is read without a null test, so callers check is_column first.
  const TableDef* t = e->table;
  // A column number outside the table's range, such as a negative one, falls through to the rowid
  // names below.
  if (e->column >= 0 && e->column < t->column_count) return t->columns[e->column].name;
  if (t->ipk_column >= 0) return t->columns[t->ipk_column].name;
  return "rowid";
}

bool is_column(const ExprNode* e) {
  return e != nullptr && (e->kind == TK_COLUMN_REF || e->kind == TK_AGG_COLUMN_REF) &&
         e->table != nullptr;
}

// Strips a trailing ":digits" suffix (not when the colon comes first).
void strip_suffix(char* z) {
  int n = static_cast<int>(strlen(z));
  int k = n - 1;
  while (k > 0 && z[k] >= '0' && z[k] <= '9') --k;
  // For "a:12" k stops at the colon, index 1, and the text becomes "a". "a:" has no digits and
  // ":1" has its colon at index 0, so both stay whole, as does an empty string.
  if (k > 0 && k < n - 1 && z[k] == ':') z[k] = 0;
}

}  // namespace

// The caller owns the array and each string in it. On out of memory the result is null and *count
// stays 0.
char** result_column_names(ParseContext* pc, ExprItems* result, int* count) {
  Connection* conn = pc->connection;
  const int n = result != nullptr ? result->count : 0;
  *count = 0;
  // An empty list still gets one slot, so null can only mean a failed allocation.
  char** names = static_cast<char**>(conn_alloc_zero(conn, (n > 0 ? n : 1) * sizeof(char*)));
  if (names == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) {
    const ExprItem* item = &result->items[i];
    const char* base = item->name;
    if (base == nullptr) {
      const ExprNode* e = expr_skip_transparent(item->expr);
      while (e != nullptr && e->kind == TK_DOT && e->right != nullptr) e = e->right;
      if (is_column(e)) {
        base = column_name(e);
      } else if (e != nullptr && e->kind == TK_ID && (e->flags & EF_INT_VALUE) == 0) {
        base = e->u.text;
      } else {
        base = item->span;
      }
    }
    // Even an existing name is copied, because strip_suffix writes into z and the array owns its
    // strings.
    char* z = base != nullptr ? conn_strdup(conn, base) : fmt_conn(conn, "column%d", i + 1);
    // Each new name is checked against all earlier ones again. For a, a, a the second becomes a:1;
    // the third tries a:1, clashes, is cut back to a and ends as a:2.
    for (int counter = 0; z != nullptr;) {
      bool clash = false;
      for (int j = 0; j < i && !clash; ++j) clash = name_eq(names[j], z);
      if (!clash) break;
      strip_suffix(z);
      z = fmt_conn_append(conn, z, "%s:%d", z, ++counter);
    }
    if (z == nullptr) {
      for (int j = 0; j < i; ++j) conn_free(conn, names[j]);
      conn_free(conn, names);
      return nullptr;
    }
    names[i] = z;
  }
  *count = n;
  return names;
}

void set_result_column_names(ParseContext* pc, SelectNode* s) {
  Connection* conn = pc->connection;
  Statement* stmt = pc->program;
  if (stmt == nullptr || s == nullptr || pc->explain != 0 || pc->column_names_set) return;
  if (stmt->column_names != nullptr) return;
  // Set before the list is examined, so an empty list or a failed allocation also makes later
  // calls return at once.
  pc->column_names_set = 1;
  ExprItems* list = s->result;
  const int n = list != nullptr ? list->count : 0;
  if (n == 0) return;
  // The first n cells hold names and the next n declared types: with 3 columns, column 1 has its
  // name in cell 1 and its type in cell 4.
  VmValue* cells = static_cast<VmValue*>(conn_alloc_zero(conn, 2 * n * sizeof(VmValue)));
  if (cells == nullptr) return;
  for (int i = 0; i < 2 * n; ++i) value_init(&cells[i], conn);
  stmt->column_names = cells;
  stmt->column_count = static_cast<uint16_t>(n);
  const bool full = conn != nullptr && (conn->flags & DBF_FULL_COLUMN_NAMES) != 0;
  const bool short_names = conn != nullptr && (conn->flags & DBF_SHORT_COLUMN_NAMES) != 0;
  for (int i = 0; i < n; ++i) {
    const ExprItem* item = &list->items[i];
    const ExprNode* e = item->expr;
    char* owned = nullptr;
    const char* name = nullptr;
    if (item->name != nullptr) {
      name = item->name;
    } else if (is_column(e) && s->from != nullptr && s->from->count > 0) {
      const char* col = column_name(e);
      // The full flag wins over the short one. For table t under alias x, a span "x.a" is reported
      // as t.a with full, a with short only, and x.a with neither.
      if (full) {
        owned = fmt_conn(conn, "%s.%s", e->table->name, col);
        name = owned;
      } else if (!short_names && item->span != nullptr) {
        name = item->span;
      } else {
        name = col;
      }
    } else if (item->span != nullptr) {
      name = item->span;
    } else {
      owned = fmt_conn(conn, "column%d", i + 1);
      name = owned;
    }
    // The text is passed as transient because owned is freed right after, and borrowed names
    // belong to the parse tree or schema.
    if (name != nullptr) (void)value_set_text(&cells[i], name, -1, ENC_UTF8, VALUE_TRANSIENT);
    conn_free(conn, owned);
    // The second name of a column is its declared type.
    const char* type = expr_declared_type(e);
    if (type != nullptr) (void)value_set_text(&cells[n + i], type, -1, ENC_UTF8, VALUE_TRANSIENT);
  }
}
