// The pragmas that report on the schema and the connection: table_info,
// index_list, index_info, database_list, collation_list,
// compile_options and stats.  Each emits one ResultRow per item, with its
// values as constants taken from the records while compiling.
#include "btree/tree_handle.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/pragma/pragma_internal.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/select/select.h"
#include "core/connection.h"
#include "functions/builtins.h"
#include "pager/pager.h"
#include "vm/program.h"

namespace {

// The report handlers write to fixed registers counted from 1 instead of allocating them, so the
// program's register count is raised to cover the highest one used. The count only grows: with 10
// already reserved, asking for 6 leaves 10.
void need_registers(ParseContext* pc, int n) {
  if (pc->register_count < n) pc->register_count = n;
}

// Text into register `reg`, NULL for a null text.
void code_text(ParseContext* pc, const char* z, int reg) {
  if (z == nullptr) {
    emit(pc, OP_Null, 0, reg);
  } else {
    emit4(pc, OP_String8, 0, reg, 0, z, 0);
  }
}

// The integer a LogCost estimate stands for.
int64_t log_cost_to_int(int v) {
  // The estimate is about ten times the base-2 logarithm of the number, so adding 10 doubles the
  // result. Anything below 10, zero and negative values included, comes out as 1.
  if (v < 10) return 1;
  const int q = v / 10;
  // The last digit becomes a mantissa of 8 to 15 eighths that approximates the fractional power of
  // two. For 33, q is 3 and r goes from 3 to 2, giving 10 << 0 = 10; 43 gives 10 << 1 = 20.
  int r = v % 10;
  if (r >= 5) {
    r -= 2;
  } else if (r >= 1) {
    r -= 1;
  }
  // The mantissa counts eighths, so the shift is q - 3, and it turns into a right shift for small
  // q: 10 gives 8 >> 2 = 2. At q = 60 the largest value, 15 << 57, still fits in 64 bits; above
  // that the result saturates.
  if (q >= 3) return q > 60 ? INT64_MAX : int64_t(r + 8) << (q - 3);
  return int64_t(r + 8) >> (3 - q);
}

void table_info(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  if (call->value == nullptr) return;
  TableDef* t = schema_find_table(conn, call->value, call->db_name);
  if (t == nullptr) return;
  // A view's columns are computed from its select first.
  if (t->select != nullptr && view_column_names(pc, t) != 0) return;
  if (t->column_count <= 0) return;
  // The primary-key index, if the table has one, supplies each column's position within the key;
  // without it a flagged column is simply reported as 1.
  const IndexDef* pk = nullptr;
  for (const IndexDef* ix = t->indexes; ix != nullptr && pk == nullptr; ix = ix->next) {
    if (ix->kind == INDEX_KIND_PRIMARY_KEY) pk = ix;
  }
  pragma_set_columns(pc, call->entry->columns);
  need_registers(pc, 6);
  schema_verify(pc, schema_index_of(conn, t->schema));
  // Hidden columns give no row and leave no gap: with the second of three columns hidden, the rows
  // are numbered 0 and 1. The key lookup below must still use the raw index i, because the index
  // stores raw column numbers.
  int hidden = 0;
  for (int i = 0; i < t->column_count; ++i) {
    const ColumnDef* col = &t->columns[i];
    if (col->flags & COLF_HIDDEN) {
      ++hidden;
      continue;
    }
    // 0 means the column is outside the primary key; otherwise this is its 1-based place in key
    // order, not table order. For columns a, b with PRIMARY KEY(b, a) the index holds {1, 0}, so a
    // gets 2 and b gets 1.
    int key = 0;
    if (col->flags & COLF_PRIMARY_KEY) {
      key = 1;
      if (pk != nullptr) {
        for (int k = 0; k < pk->key_column_count; ++k) {
          if (pk->columns[k] == i) key = k + 1;
        }
      }
    }
    emit(pc, OP_Integer, i - hidden, 1);
    emit4(pc, OP_String8, 0, 2, 0, col->name, 0);
    emit4(pc, OP_String8, 0, 3, 0, col->declared_type != nullptr ? col->declared_type : "", 0);
    emit(pc, OP_Integer, col->not_null != 0 ? 1 : 0, 4);
    code_text(pc, col->default_text, 5);
    emit(pc, OP_Integer, key, 6);
    emit(pc, OP_ResultRow, 1, 6);
  }
}

void index_list(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  if (call->value == nullptr) return;
  TableDef* t = schema_find_table(conn, call->value, call->db_name);
  if (t == nullptr) return;
  pragma_set_columns(pc, call->entry->columns);
  need_registers(pc, 3);
  schema_verify(pc, schema_index_of(conn, t->schema));
  int seq = 0;
  // The sequence number is the position in the table's index list, so it can change when that list
  // does.
  for (const IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next, ++seq) {
    emit(pc, OP_Integer, seq, 1);
    emit4(pc, OP_String8, 0, 2, 0, ix->name, 0);
    emit(pc, OP_Integer, ix->conflict != 0 ? 1 : 0, 3);
    emit(pc, OP_ResultRow, 1, 3);
  }
}

void index_info(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  if (call->value == nullptr) return;
  IndexDef* ix = schema_find_index(conn, call->value, call->db_name);
  if (ix == nullptr) return;
  const TableDef* t = ix->table;
  pragma_set_columns(pc, call->entry->columns);
  need_registers(pc, 3);
  schema_verify(pc, schema_index_of(conn, ix->schema));
  for (int i = 0; i < ix->key_column_count; ++i) {
    const int c = ix->columns[i];
    emit(pc, OP_Integer, i, 1);
    emit(pc, OP_Integer, c, 2);
    // A column number that is negative or past the table's columns names no real column; its
    // number is still reported, with NULL as the name.
    code_text(pc, c >= 0 && t != nullptr && c < t->column_count ? t->columns[c].name : nullptr, 3);
    emit(pc, OP_ResultRow, 1, 3);
  }
}

void database_list(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  pragma_set_columns(pc, call->entry->columns);
  need_registers(pc, 3);
  for (int i = 0; i < conn->database_count; ++i) {
    const DatabaseSlot* slot = &conn->databases[i];
    // Skipped slots keep their number, so the first column can have gaps: with slot 1 unopened,
    // the rows are 0 and 2.
    if (slot->tree == nullptr) continue;
    const char* file = slot->tree->in_memory ? "" : pager_filename(tree_pager(slot->tree));
    emit(pc, OP_Integer, i, 1);
    emit4(pc, OP_String8, 0, 2, 0, slot->name, 0);
    emit4(pc, OP_String8, 0, 3, 0, file != nullptr ? file : "", 0);
    emit(pc, OP_ResultRow, 1, 3);
  }
}

void collation_list(PragmaCall* call) {
  ParseContext* pc = call->pc;
  pragma_set_columns(pc, call->entry->columns);
  int i = 0;
  for (HashElem* e = hash_first(&pc->connection->collations); e != nullptr; e = e->next, ++i) {
    emit(pc, OP_Integer, i, 1);
    emit4(pc, OP_String8, 0, 2, 0, e->key, 0);
    emit(pc, OP_ResultRow, 1, 2);
  }
}

void compile_option_list(PragmaCall* call) {
  ParseContext* pc = call->pc;
  pragma_set_columns(pc, call->entry->columns);
  for (int i = 0; i < compile_option_count; ++i) {
    emit4(pc, OP_String8, 0, 1, 0, compile_options[i], ARG4_STATIC_TEXT);
    emit(pc, OP_ResultRow, 1, 1);
  }
}

void stats(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  SchemaDef* schema = conn->databases[call->database].schema;
  pragma_set_columns(pc, call->entry->columns);
  need_registers(pc, 4);
  schema_verify(pc, call->database);
  // A missing schema still leaves the column names set, so the result is empty but well formed.
  if (schema == nullptr) return;
  for (HashElem* e = hash_first(&schema->tables); e != nullptr; e = e->next) {
    const auto* t = static_cast<const TableDef*>(e->data);
    emit4(pc, OP_String8, 0, 1, 0, t->name, 0);
    // NULL in the index column marks the row as the table's own. The index rows below overwrite
    // registers 2 to 4 only and rely on register 1 still holding the table name.
    emit(pc, OP_Null, 0, 2);
    pragma_code_int64(pc, log_cost_to_int(t->estimated_row_size), 3);
    pragma_code_int64(pc, log_cost_to_int(t->estimated_rows), 4);
    emit(pc, OP_ResultRow, 1, 4);
    for (const IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
      emit4(pc, OP_String8, 0, 2, 0, ix->name, 0);
      pragma_code_int64(pc, log_cost_to_int(ix->estimated_row_size), 3);
      // Without row estimates the value is 0, which the conversion reports as 1.
      const int rows = ix->row_estimates != nullptr ? ix->row_estimates[0] : 0;
      pragma_code_int64(pc, log_cost_to_int(rows), 4);
      emit(pc, OP_ResultRow, 1, 4);
    }
  }
}

}  // namespace

// Routes a call by its handler code; a code not listed here emits nothing.
void pragma_reports(PragmaCall* call) {
  switch (call->entry->handler) {
    case PH_TABLE_INFO:
      table_info(call);
      break;
    case PH_INDEX_LIST:
      index_list(call);
      break;
    case PH_INDEX_INFO:
      index_info(call);
      break;
    case PH_DATABASE_LIST:
      database_list(call);
      break;
    case PH_COLLATION_LIST:
      collation_list(call);
      break;
    case PH_COMPILE_OPTIONS:
      compile_option_list(call);
      break;
    case PH_STATS:
      stats(call);
      break;
    default:
      break;
  }
}
