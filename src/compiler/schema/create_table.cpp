// CREATE TABLE and the column pieces of its definition, and the end of
// CREATE VIEW (a view is ended like a table).
//
// While the schema is loaded (Connection::init_busy) only the records are
// built; otherwise the start allocates the table's tree and an empty
// schema row, and the end fills that row in, bumps the schema cookie and
// reloads the new rows into memory.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/schema/schema_load.h"
#include "compiler/select/select.h"
#include "compiler/tokenize/tokenizer.h"
#include "btree/tree_handle.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/hash.h"
#include "core/mem.h"
#include "vm/program.h"

namespace {

Connection* conn_of(ParseContext* pc) { return pc->connection; }

// Target of the column clauses (type, default, NOT NULL, COLLATE): they apply to the column added
// last. Null when no table is being built or it has no column yet, and each caller then leaves the
// table as it is.
ColumnDef* last_column(ParseContext* pc) {
  TableDef* t = pc->new_table;
  if (t == nullptr || t->column_count < 1) return nullptr;
  return &t->columns[t->column_count - 1];
}

// A null name equals nothing, not even another null.
bool equals_nocase(const char* a, const char* b) { return a != nullptr && b != nullptr && name_eq(a, b); }

// Length of `s[0..n)` with trailing white space and a final ";" removed.
int trimmed_length(const char* s, int n) {
  // White space and semicolons go in any mix, so the 8 characters of "t(a) ; \n" give 4, and a
  // text of nothing else gives 0.
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r' ||
                   s[n - 1] == '\f' || s[n - 1] == ';')) {
    --n;
  }
  return n;
}

// Turns the table into a WITHOUT ROWID table: its primary-key index
// becomes the table's own tree, and every other index locates rows by
// the primary key.
void convert_without_rowid(ParseContext* pc, TableDef* table) {
  Connection* conn = conn_of(pc);
  // While loading there is no program to patch; only the records change.
  Program* prog = conn->init_busy ? nullptr : codegen_program(pc);
  if (prog != nullptr) {
    // Zero means that compile_start_table recorded no such instruction. The instruction was
    // emitted before the table options were known, so its opcode is changed in place: rows ordered
    // by key need an index tree, not a rowid tree.
    if (pc->create_table_address > 0) {
      VmOp* op = program_op(prog, pc->create_table_address);
      if (op != nullptr) op->opcode = OP_CreateIndex;
    }
    // compile_add_primary_key left a no-op before the code that builds the primary-key index, with
    // P2 already pointing past that code. Made a jump, it skips the building of a separate index,
    // which the table's own tree now replaces.
    if (pc->skip_primary_key_address > 0) {
      VmOp* op = program_op(prog, pc->skip_primary_key_address);
      if (op != nullptr) op->opcode = OP_Goto;
    }
  }
  IndexDef* pk = nullptr;
  if (table->ipk_column >= 0) {
    // An INTEGER PRIMARY KEY becomes an ordinary unique key.
    ExprItems* list = items_append(pc, nullptr, nullptr);
    if (list == nullptr) return;
    list->items[0].name = conn_strdup(conn, table->columns[table->ipk_column].name);
    list->items[0].sort_order = pc->rowid_pk_order;
    const int conflict = table->rowid_conflict;
    // Cleared before the index is made, because the column stops being an alias of the rowid and
    // becomes a plain key column. The conflict action is read out first and handed to the index
    // instead.
    table->ipk_column = -1;
    pk = schema_create_index(pc, Token{nullptr, 0}, Token{nullptr, 0}, nullptr, list, conflict,
                             Token{nullptr, 0}, nullptr, 0, 0, INDEX_KIND_PRIMARY_KEY);
    if (pk == nullptr) return;
  } else {
    for (IndexDef* ix = table->indexes; ix != nullptr; ix = ix->next) {
      // At most one index matches, since compile_add_primary_key refuses a second primary key.
      if (ix->kind == INDEX_KIND_PRIMARY_KEY) pk = ix;
    }
    if (pk == nullptr) return;
    // Duplicate columns of the key list are dropped.
    int n = 1;
    // Compacts the key in place; n never passes i, so no entry is overwritten before it is read.
    // PRIMARY KEY(a, b, a) keeps a and b and ends with n = 2. The same column under two different
    // collations counts as two keys.
    for (int i = 1; i < pk->key_column_count; ++i) {
      bool dup = false;
      for (int j = 0; j < n; ++j) {
        if (pk->columns[j] == pk->columns[i] && equals_nocase(pk->collations[j], pk->collations[i])) {
          dup = true;
        }
      }
      if (!dup) {
        pk->columns[n] = pk->columns[i];
        pk->collations[n] = pk->collations[i];
        pk->sort_orders[n] = pk->sort_orders[i];
        ++n;
      }
    }
    pk->key_column_count = static_cast<uint16_t>(n);
  }
  // The primary-key index holds every column: the key, then the other
  // columns in table order.
  if (!schema_index_resize(conn, pk, table->column_count > pk->key_column_count ? table->column_count : pk->key_column_count)) return;
  // Appends what the key lacks. For a table (a, b, c) with PRIMARY KEY(b) the index columns become
  // b, a, c: key_column_count stays 1 and column_count becomes 3.
  int total = pk->key_column_count;
  for (int c = 0; c < table->column_count; ++c) {
    bool in_key = false;
    for (int i = 0; i < pk->key_column_count; ++i) in_key |= pk->columns[i] == c;
    if (in_key) continue;
    pk->columns[total] = static_cast<int16_t>(c);
    // The index shares the column's collation string rather than copying it, so that string must
    // not be freed or replaced while the index still points to it.
    pk->collations[total] = table->columns[c].collation != nullptr ? table->columns[c].collation : "BINARY";
    pk->sort_orders[total] = 0;
    ++total;
  }
  pk->column_count = static_cast<uint16_t>(total);
  pk->covering = 1;
  pk->unique_not_null = 1;
  // Table and primary-key index now name the same tree. compile_drop_table copes with this by
  // asking for a strictly lower root each time round, so a shared root is destroyed once.
  pk->root_page = table->root_page;
  // The key is what identifies a row here, so none of its columns may be null, whether or not NOT
  // NULL was written.
  for (int i = 0; i < pk->key_column_count; ++i) table->columns[pk->columns[i]].not_null = 1;
  // The other indexes end with the primary-key columns they lack.
  for (IndexDef* ix = table->indexes; ix != nullptr; ix = ix->next) {
    if (ix == pk) continue;
    // Two passes over the primary key: the first counts the missing columns so that the arrays can
    // be enlarged, the second appends them. With primary key (a, b), an index on b needs one more
    // column and becomes b, a without resizing; with primary key (a, c) it needs two and is
    // resized to 3. Columns are matched by number alone, and only column_count grows, so the
    // index's own key keeps its length.
    int n = ix->key_column_count;
    int extra = 0;
    for (int i = 0; i < pk->key_column_count; ++i) {
      bool present = false;
      for (int j = 0; j < ix->key_column_count; ++j) present |= ix->columns[j] == pk->columns[i];
      if (!present) ++extra;
    }
    // index_def_add left room for one locator column.
    if (extra > 1 && !schema_index_resize(conn, ix, n + extra)) return;
    for (int i = 0; i < pk->key_column_count; ++i) {
      bool present = false;
      for (int j = 0; j < ix->key_column_count; ++j) present |= ix->columns[j] == pk->columns[i];
      if (present) continue;
      ix->columns[n] = pk->columns[i];
      ix->collations[n] = pk->collations[i];
      ix->sort_orders[n] = pk->sort_orders[i];
      ++n;
    }
    ix->column_count = static_cast<uint16_t>(n);
  }
}

// Quoted length, and the quoted form of an identifier when it needs one.
bool needs_quote(const char* z) {
  // An empty name or one that starts with a digit would not be read back as an identifier.
  if (z[0] == 0 || (z[0] >= '0' && z[0] <= '9')) return true;
  for (const char* p = z; *p != 0; ++p) {
    // The cast keeps bytes of 0x80 and above from turning negative where char is signed; such
    // bytes, as in UTF-8 names, need no quotes.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c >= 0x80)) {
      return true;
    }
  }
  // A keyword passes the character test but would be parsed as a keyword when the stored text is
  // read again, so it is quoted too.
  return keyword_kind(z, static_cast<int>(strlen(z))) != TK_ID;
}

// Counts the two enclosing quotes and doubles each inner one, so a"b gives 6. The quotes are
// counted even for names written without them, which is enough for choosing a layout.
int quoted_length(const char* z) {
  int n = 2;
  for (const char* p = z; *p != 0; ++p) n += *p == '"' ? 2 : 1;
  return n;
}

// A null `out` passes straight through, so an earlier failure carries on to the end of the chain.
// The old text is also the first "%s" argument, which is how the result comes to begin with it.
char* append_identifier(Connection* conn, char* out, const char* z) {
  if (out == nullptr) return nullptr;
  if (!needs_quote(z)) return fmt_conn_append(conn, out, "%s%s", out, z);
  // %w doubles the double quotes inside.
  return fmt_conn_append(conn, out, "%s\"%w\"", out, z);
}

// "CREATE TABLE name(col TYPE, ...)" for CREATE TABLE ... AS SELECT: the
// columns of `t` (the result set), one type word per affinity.  Owned by
// the caller; null on out of memory.
char* synthesised_text(Connection* conn, const char* name, const TableDef* t) {
  // Estimates the length only to choose between one line and one column per line. The 5 is the
  // length of the longest type word, " TEXT" or " REAL". For t(a, b) the sum is 3 + 8 + 8 = 19,
  // below 50, so the text is "CREATE TABLE t(a,b)".
  int n = quoted_length(name);
  for (int i = 0; i < t->column_count; ++i) n += quoted_length(t->columns[i].name) + 5;
  const bool one_line = n < 50;
  const char* first = one_line ? "" : "\n  ";
  const char* sep = one_line ? "," : ",\n  ";
  const char* end = one_line ? ")" : "\n)";
  char* out = fmt_conn(conn, "CREATE TABLE ");
  out = append_identifier(conn, out, name);
  if (out != nullptr) out = fmt_conn_append(conn, out, "%s(", out);
  for (int i = 0; i < t->column_count && out != nullptr; ++i) {
    out = fmt_conn_append(conn, out, "%s%s", out, i == 0 ? first : sep);
    out = append_identifier(conn, out, t->columns[i].name);
    // Any other affinity leaves the column without a type word.
    const char* word = "";
    switch (t->columns[i].affinity) {
      case 'B': word = " TEXT"; break;
      case 'C': word = " NUM"; break;
      case 'D': word = " INT"; break;
      case 'E': word = " REAL"; break;
      default: break;
    }
    if (out != nullptr) out = fmt_conn_append(conn, out, "%s%s", out, word);
  }
  if (out != nullptr) out = fmt_conn_append(conn, out, "%s%s", out, end);
  return out;
}

// CREATE TABLE ... AS SELECT: the rows of the select go into the new
// tree (root page in the root register), and the stored text is made
// from the select's result columns.  Returns that text (owned by the
// caller), or null after an error.
char* fill_from_select(ParseContext* pc, TableDef* t, int db, SelectNode* select) {
  Connection* conn = conn_of(pc);
  // Cursor 0 is the schema table's and 1 the new table's.
  if (pc->cursor_count < 2) pc->cursor_count = 2;
  TableDef* result = select_result_table(pc, select);
  if (result == nullptr) return nullptr;
  Program* prog = codegen_program(pc);
  if (prog == nullptr) {
    table_def_unref(conn, result);
    return nullptr;
  }
  // The root page is known only once the program runs, so the open names the register that the
  // table's create instruction fills, not a page number.
  const int open = program_add_op4_int(prog, OP_OpenWrite, 1, pc->root_page_register, db,
                                       result->column_count);
  program_change_p5(prog, open, 0x02);
  select_compile_into_table(pc, select, 1);
  emit(pc, OP_Close, 1);
  char* text = nullptr;
  // The result table supplies the column names and affinities, so it is released only after the
  // text is made. After an error the text stays null, which tells compile_end_table to write no
  // schema row.
  if (pc->error_count == 0 && pc->pending_kind == nullptr) text = synthesised_text(conn, t->name, result);
  table_def_unref(conn, result);
  return text;
}

}  // namespace

// Opens a table, view or virtual table and leaves the record in pc->new_table for the column
// clauses and compile_end_table. It can return without making a record, and with IF NOT EXISTS
// even without an error, so callers must test new_table and not just error_count.
void compile_start_table(ParseContext* pc, Token name1, Token name2, int is_temp, int is_view,
                         int is_virtual, int if_not_exists) {
  NewTableGuard guard{pc};
  Connection* conn = conn_of(pc);
  // Database 1 holds the temporary objects. The stored text starts with plain "CREATE TABLE" or
  // "CREATE VIEW", so while that schema loads the flag has to come from the database number.
  if (conn->init_busy && conn->init_db == 1) is_temp = 1;
  Token name{nullptr, 0};
  int db = schema_two_part_name(pc, name1, name2, &name);
  if (db < 0) return;
  // With TEMP a qualifier is accepted only if it names database 1 itself; any other contradicts
  // the keyword.
  if (is_temp && name2.text != nullptr && name2.length > 0 && db != 1) {
    parse_error(pc, "temporary table name must be unqualified");
    return;
  }
  if (is_temp) db = 1;
  if (db >= conn->database_count) {
    parse_error(pc, "unknown database %T", &name1);
    return;
  }
  pc->name_token = name;
  char* z = token_to_name(conn, name);
  if (z == nullptr) return;
  if (!schema_check_object_name(pc, z)) {
    conn_free(conn, z);
    return;
  }
  // Authorization belongs to the authorizer layer, which is not built.
  if (!pc->declaring_vtab) {
    if (schema_read_if_needed(pc) != VEXLOR_OK) {
      conn_free(conn, z);
      return;
    }
    const char* db_name = conn->databases[db].name;
    if (schema_find_table(conn, z, db_name) != nullptr) {
      if (if_not_exists) {
        schema_verify(pc, db);
      } else {
        parse_error(pc, "table %T already exists", &name);
      }
      conn_free(conn, z);
      return;
    }
    if (schema_find_index(conn, z, nullptr) != nullptr) {
      parse_error(pc, "there is already an index named %s", z);
      conn_free(conn, z);
      return;
    }
  }
  SchemaDef* schema = schema_get(conn, db);
  TableDef* t = schema != nullptr ? table_def_new(conn, z) : nullptr;
  conn_free(conn, z);
  if (t == nullptr) {
    conn->out_of_memory = 1;
    pc->rc = VEXLOR_NO_MEMORY;
    pc->error_count++;
    return;
  }
  t->schema = schema;
  table_def_unref(conn, pc->new_table);
  pc->new_table = t;
  // Only a loaded record lasts: the one built while compiling a CREATE is
  // replaced by the reload.
  if (conn->init_busy && pc->nested == 0 && strcmp(t->name, "vexlor_sequence") == 0) {
    schema->sequence_table = t;
  }
  // Zero stands for "none" in the later tests. An address left from an earlier table would make
  // convert_without_rowid patch an unrelated instruction.
  pc->create_table_address = 0;
  pc->skip_primary_key_address = 0;
  if (conn->init_busy) return;

  // The tree and an empty schema row, allocated before any row of the
  // constraint indexes.
  schema_begin_write(pc, 0, db);
  if (is_virtual) emit(pc, OP_VBegin);
  // The first two registers outlive this method: compile_end_table writes the final schema row
  // with the rowid in new_row_register, and the root page is read by it and by fill_from_select.
  // The third is scratch.
  const int n_reg = reg_alloc(pc);
  const int r_reg = reg_alloc(pc);
  const int s_reg = reg_alloc(pc);
  pc->new_row_register = n_reg;
  pc->root_page_register = r_reg;
  // A nonzero cookie 2 means the database is already set up and the block is skipped. Otherwise
  // the file format (1 or 4) and the text encoding are written before the first object is created.
  emit(pc, OP_ReadCookie, db, s_reg, 2);
  const int skip = emit_label(pc);
  emit(pc, OP_If, s_reg, skip);
  emit(pc, OP_Integer, (conn->flags & DBF_LEGACY_FILE_FORMAT) != 0 ? 1 : 4, s_reg);
  emit(pc, OP_SetCookie, db, 2, s_reg);
  emit(pc, OP_Integer, conn->text_encoding, s_reg);
  emit(pc, OP_SetCookie, db, 5, s_reg);
  place_label(pc, skip);
  if (is_view || is_virtual) {
    // Views and virtual tables have no tree of their own, so their schema row carries root page 0.
    emit(pc, OP_Integer, 0, r_reg);
  } else {
    // The address is kept because WITHOUT ROWID is seen only at the end of the statement, when
    // convert_without_rowid may change this instruction.
    pc->create_table_address = emit(pc, OP_CreateTable, db, r_reg);
  }
  schema_open_table(pc, db);
  emit(pc, OP_NewRowid, 0, n_reg);
  // The scratch register is used again, now as the null content of the placeholder row.
  // compile_end_table later writes the real row under the same rowid.
  emit(pc, OP_Null, 0, s_reg);
  const int ins = emit(pc, OP_Insert, 0, s_reg, n_reg);
  Program* prog = codegen_program(pc);
  if (prog != nullptr) program_change_p5(prog, ins, 0x08);
  emit(pc, OP_Close, 0);
}

void compile_add_column(ParseContext* pc, Token name) {
  NewTableGuard guard{pc};
  Connection* conn = conn_of(pc);
  TableDef* t = pc->new_table;
  if (t == nullptr) return;
  char* z = token_to_name(conn, name);
  if (z == nullptr) {
    // A column silently left out would leave a table of the wrong shape.
    conn->out_of_memory = 1;
    return;
  }
  // The limit itself is allowed: with a limit of 3 the third column passes (2 + 1 = 3) and the
  // fourth is refused.
  if (t->column_count + 1 > conn->limits[LIMIT_COLUMN]) {
    parse_error(pc, "too many columns on %s", t->name);
  } else if (table_column_index(t, z) >= 0) {
    parse_error(pc, "duplicate column name: %s", z);
  } else if (table_def_add_column(conn, t, z, nullptr) == nullptr) {
    conn->out_of_memory = 1;
  }
  conn_free(conn, z);
}

void compile_add_column_type(ParseContext* pc, Token type) {
  NewTableGuard guard{pc};
  Connection* conn = conn_of(pc);
  ColumnDef* c = last_column(pc);
  if (c == nullptr) return;
  // The column owns its type text, so an earlier one is freed first. If the copy fails, the
  // affinity and estimated size stay as they were.
  conn_free(conn, c->declared_type);
  c->declared_type = conn_strndup(conn, type.text, type.length);
  if (c->declared_type == nullptr) return;
  c->affinity = type_affinity(c->declared_type, &c->estimated_size);
}

// Takes ownership of `value`. The column keeps a reduced copy and the source text from `start` up
// to but not including `end`, so the original is freed on every path, including a refused default
// or a missing column.
void compile_add_default(ParseContext* pc, ExprNode* value, const char* start, const char* end) {
  NewTableGuard guard{pc};
  Connection* conn = conn_of(pc);
  ColumnDef* c = last_column(pc);
  if (c != nullptr && value != nullptr) {
    if (!expr_is_constant(value, conn->init_busy ? CONST_FOR_SCHEMA : CONST_OR_FUNCTION)) {
      parse_error(pc, "default value of column [%s] is not constant", c->name);
    } else {
      expr_free(conn, c->default_value);
      conn_free(conn, c->default_text);
      c->default_value = expr_copy(conn, value, EXPR_COPY_REDUCE);
      c->default_text = conn_strndup(conn, start, static_cast<int>(end - start));
    }
  }
  expr_free(conn, value);
}

void compile_add_not_null(ParseContext* pc, int on_conflict) {
  NewTableGuard guard{pc};
  ColumnDef* c = last_column(pc);
  // The field holds the conflict action and not just a yes or no.
  if (c != nullptr) c->not_null = static_cast<uint8_t>(on_conflict);
}

// Ends in one of three ways: the column becomes an alias of the rowid, an error is reported, or a
// separate unique index is made. A null `columns` is the column form and means the column added
// last. The list is owned here: it is freed on the early returns and otherwise handed to
// schema_create_index.
void compile_add_primary_key(ParseContext* pc, ExprItems* columns, int on_conflict, int autoincrement,
                             int sort_order) {
  NewTableGuard guard{pc};
  Connection* conn = conn_of(pc);
  TableDef* t = pc->new_table;
  if (t == nullptr || t->column_count < 1) {
    items_free(conn, columns);
    return;
  }
  if (t->flags & TF_HAS_PRIMARY_KEY) {
    parse_error(pc, "table \"%s\" has more than one primary key", t->name);
    items_free(conn, columns);
    return;
  }
  t->flags |= TF_HAS_PRIMARY_KEY;
  int ipk = -1;
  if (columns == nullptr) {
    ipk = t->column_count - 1;
    t->columns[ipk].flags |= COLF_PRIMARY_KEY;
  } else {
    for (int i = 0; i < columns->count; ++i) {
      // A name that matches no column is passed over here but stays in the list given to
      // schema_create_index. Only a list of exactly one column can set ipk.
      const int c = table_column_index(t, columns->items[i].name);
      if (c >= 0) {
        t->columns[c].flags |= COLF_PRIMARY_KEY;
        if (columns->count == 1) ipk = c;
      }
    }
    if (columns->count != 1) ipk = -1;
  }
  // The declared type must be the word INTEGER itself. A column declared INT has a key of its own
  // in an index and does not stand for the rowid.
  const bool integer_type = ipk >= 0 && t->columns[ipk].declared_type != nullptr &&
                            name_eq(t->columns[ipk].declared_type, "INTEGER");
  // A sort order given through `sort_order` rules the alias out. One written inside the column
  // list does not; it is kept in rowid_pk_order so that convert_without_rowid can restore it if
  // the alias is turned back into a key.
  if (integer_type && sort_order == 0) {
    t->ipk_column = static_cast<int16_t>(ipk);
    t->rowid_conflict = static_cast<uint8_t>(on_conflict);
    if (autoincrement) t->flags |= TF_AUTOINCREMENT;
    if (columns != nullptr) pc->rowid_pk_order = columns->items[0].sort_order;
    items_free(conn, columns);
    return;
  }
  if (autoincrement) {
    parse_error(pc, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
    items_free(conn, columns);
    return;
  }
  // Holds a place for a jump. In an ordinary table it stays a no-op and the index code after it
  // runs.
  if (!conn->init_busy) pc->skip_primary_key_address = emit(pc, OP_Noop);
  if (columns == nullptr && sort_order != 0) {
    // The column form keeps its written order for the key.
    columns = items_append(pc, nullptr, nullptr);
    if (columns == nullptr) return;
    columns->items[0].name = conn_strdup(conn, t->columns[ipk].name);
    columns->items[0].sort_order = static_cast<uint8_t>(sort_order);
  }
  (void)schema_create_index(pc, Token{nullptr, 0}, Token{nullptr, 0}, nullptr, columns, on_conflict,
                            Token{nullptr, 0}, nullptr, sort_order, 0, INDEX_KIND_PRIMARY_KEY);
  // Sets the jump target to the first address after the index code. P2 has no effect until
  // convert_without_rowid turns the no-op into a jump.
  if (!conn->init_busy && pc->skip_primary_key_address > 0) {
    Program* prog = codegen_program(pc);
    if (prog != nullptr) program_change_p2(prog, pc->skip_primary_key_address, current_address(pc));
  }
}

// Takes ownership of `check`: it goes into the table's list or is freed at the end. Checks matter
// only when rows are written, so they are dropped for a read-only database, and also while a
// virtual table is being declared.
void compile_add_check(ParseContext* pc, ExprNode* check) {
  NewTableGuard guard{pc};
  Connection* conn = conn_of(pc);
  TableDef* t = pc->new_table;
  const int db = t != nullptr ? schema_index_of(conn, t->schema) : -1;
  const TreeHandle* tree = db >= 0 ? conn->databases[db].tree : nullptr;
  const bool read_only = tree != nullptr && tree->read_only;
  if (t != nullptr && check != nullptr && !read_only && !pc->declaring_vtab) {
    ExprItems* list = items_append(pc, t->checks, check);
    if (list != nullptr) {
      t->checks = list;
      if (pc->constraint_name.text != nullptr) items_set_name(pc, list, pc->constraint_name, true);
    }
    return;
  }
  expr_free(conn, check);
}

void compile_add_collation(ParseContext* pc, Token name) {
  NewTableGuard guard{pc};
  Connection* conn = conn_of(pc);
  TableDef* t = pc->new_table;
  ColumnDef* c = last_column(pc);
  if (c == nullptr) return;
  char* z = token_to_name(conn, name);
  if (z == nullptr) return;
  // An unknown collation leaves the column's old one in place.
  if (collation_locate(pc, z) == nullptr) {
    conn_free(conn, z);
    return;
  }
  conn_free(conn, c->collation);
  // The column takes over the name, so it is not freed here.
  c->collation = z;
  // Indexes already made on this column take it as their first collation.
  const int column = t->column_count - 1;
  // In "a TEXT UNIQUE COLLATE NOCASE" the index exists before the collation is read. Its pointer
  // may be to the string just freed, so it must be redirected as well as given the new rule.
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
    if (ix->columns[0] == column) ix->collations[0] = c->collation;
  }
}

// Finishes what compile_start_table began. When compiling, it writes the schema row and lets the
// reload build the record that lasts; when loading, it puts this record into the schema. `select`
// is the query of CREATE TABLE ... AS and is freed on every path, while a view's own query is
// already in t->select.
void compile_end_table(ParseContext* pc, Token closing, int options, SelectNode* select) {
  NewTableGuard guard{pc};
  Connection* conn = conn_of(pc);
  TableDef* t = pc->new_table;
  if (t == nullptr || pc->error_count > 0 || conn->out_of_memory) {
    select_free(conn, select);
    table_def_unref(conn, t);
    pc->new_table = nullptr;
    return;
  }
  const int db = schema_index_of(conn, t->schema);
  // The page comes from the schema row being loaded, as the text does not hold it. It must be set
  // before convert_without_rowid, which copies it to the primary-key index.
  if (conn->init_busy) t->root_page = schema_loading_root_page();
  if (options & TABLE_OPTION_WITHOUT_ROWID) {
    if (t->flags & TF_AUTOINCREMENT) {
      parse_error(pc, "AUTOINCREMENT not allowed on WITHOUT ROWID tables");
      select_free(conn, select);
      return;
    }
    if ((t->flags & TF_HAS_PRIMARY_KEY) == 0) {
      parse_error(pc, "PRIMARY KEY missing on table %s", t->name);
      select_free(conn, select);
      return;
    }
    t->flags |= TF_WITHOUT_ROWID;
    convert_without_rowid(pc, t);
  }
  // Names in CHECK expressions are resolved only now, when all columns are known, so a check may
  // name a column declared after it.
  if (t->checks != nullptr && resolve_self_reference(pc, t, NS_IS_CHECK, nullptr, t->checks) != 0) {
    select_free(conn, select);
    return;
  }
  uint64_t width = 0;
  for (int i = 0; i < t->column_count; ++i) width += t->columns[i].estimated_size;
  // Without an INTEGER PRIMARY KEY column the rowid is counted as one extra unit. Columns of sizes
  // 1 and 5 then give 7, and 28 goes into the logarithmic estimate.
  if (t->ipk_column < 0) width += 1;
  t->estimated_row_size = schema_log_estimate(width * 4);
  // Must follow convert_without_rowid, which changes the columns the indexes hold.
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) schema_index_row_size(ix);

  if (!conn->init_busy) {
    const bool is_view = t->select != nullptr;
    char* text = nullptr;
    if (select != nullptr) {
      text = fill_from_select(pc, t, db, select);
      select_free(conn, select);
      if (text == nullptr) return;
    } else if (is_view) {
      // The view's text runs to the end of the statement.
      const char* end = pc->last_token.text + pc->last_token.length;
      const int n = trimmed_length(pc->name_token.text, static_cast<int>(end - pc->name_token.text));
      text = fmt_conn(conn, "CREATE VIEW %.*s", n, pc->name_token.text);
    } else {
      // Table options stand after the closing parenthesis, so with options the text runs to the
      // last token; otherwise it ends with the closing one.
      const char* end = (options != 0 ? pc->last_token.text + pc->last_token.length
                                      : closing.text + closing.length);
      const int n = trimmed_length(pc->name_token.text, static_cast<int>(end - pc->name_token.text));
      // The text is copied from the name on, behind a fixed prefix, so "create temp table t(a);"
      // is stored as "CREATE TABLE t(a)". The prefix length is relied on below for
      // add_column_offset.
      text = fmt_conn(conn, "CREATE TABLE %.*s", n, pc->name_token.text);
    }
    if (text == nullptr) return;
    schema_open_table(pc, db);
    // Reusing the rowid from compile_start_table replaces the empty row instead of adding a second
    // one.
    schema_write_row(pc, is_view ? "view" : "table", t->name, t->name, pc->root_page_register, text,
                     pc->new_row_register);
    emit(pc, OP_Close, 0);
    conn_free(conn, text);
    schema_change_cookie(pc, db);
    // sequence_table is set when the loaded schema contains that table, so later AUTOINCREMENT
    // tables skip this block.
    if ((t->flags & TF_AUTOINCREMENT) && t->schema->sequence_table == nullptr) {
      // The first AUTOINCREMENT table of the database brings the
      // sequence table, written as its own CREATE TABLE would write it.
      const int root = reg_alloc(pc);
      const int row = reg_alloc(pc);
      emit(pc, OP_CreateTable, db, root);
      schema_open_table(pc, db);
      emit(pc, OP_NewRowid, 0, row);
      schema_write_row(pc, "table", "vexlor_sequence", "vexlor_sequence", root,
                       "CREATE TABLE vexlor_sequence(name,seq)", row);
      emit(pc, OP_Close, 0);
      schema_emit_reload(pc, db, "tbl_name='vexlor_sequence' AND type!='trigger'");
    }
    // %q doubles single quotes, so a table named o'brien gives tbl_name='o''brien'. Matching on
    // tbl_name brings in the table's index rows along with its own.
    char* cond = fmt_conn(conn, "tbl_name='%q' AND type!='trigger'", t->name);
    if (cond != nullptr) {
      schema_emit_reload(pc, db, cond);
      conn_free(conn, cond);
    }
    // The reload builds the lasting record.
    table_def_unref(conn, t);
    pc->new_table = nullptr;
    return;
  }
  select_free(conn, select);
  // Loading: the table joins the schema.
  SchemaDef* schema = t->schema;
  // Getting the same record back means that it could not be inserted. new_table then still holds
  // it, and is cleared only once the schema has taken it over.
  if (hash_insert(&schema->tables, t->name, t) == t) {
    conn->out_of_memory = 1;
    return;
  }
  pc->new_table = nullptr;
  if (t->select == nullptr && pc->name_token.text != nullptr) {
    const char* stop = closing.text != nullptr ? closing.text : pc->name_token.text;
    // 13 is the length of "CREATE TABLE ", the prefix of the stored text. For "CREATE TABLE t(a)"
    // the closing parenthesis lies 3 characters after the start of the name, so the offset is 16,
    // its position in that text.
    t->add_column_offset = 13 + static_cast<int32_t>(stop - pc->name_token.text);
  }
}
