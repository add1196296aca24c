// Name handling and the schema-table code shared by CREATE and DROP.
//
// Schema-table rows are written and deleted by code emitted here rather
// than by compiling SQL text against the schema table: the program is
// the same one an UPDATE or DELETE by row id would give, and it needs no
// other statement compiler.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "core/connection.h"
#include "core/hash.h"
#include "core/mem.h"
#include "btree/tree_handle.h"
#include "os/vfs.h"
#include "vm/program.h"

namespace {

// top_level is null in the outermost context itself. The cookie and write masks below are kept
// there, so nested contexts add to one shared set.
ParseContext* top(ParseContext* pc) { return pc->top_level != nullptr ? pc->top_level : pc; }

// Only s is folded to lower case, so prefix must already be lower case. A shorter s fails at its
// terminator, before anything past its end is read.
bool starts_with_nocase(const char* s, const char* prefix) {
  for (; *prefix != 0; ++s, ++prefix) {
    char c = *s;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != *prefix) return false;
  }
  return true;
}

void* find_in(Connection* conn, const char* name, const char* database, bool index) {
  if (conn == nullptr || name == nullptr) return nullptr;
  for (int pass = 0; pass < conn->database_count; ++pass) {
    // The second slot is searched first, then slot 0, then the rest in order: three databases give
    // 1, 0, 2. An unqualified name therefore finds a temp object before one of the same name in
    // main. With a single database, pass 0 looks at slot 0.
    const int i = pass == 0 ? (conn->database_count > 1 ? 1 : 0) : (pass == 1 ? 0 : pass);
    const DatabaseSlot* slot = &conn->databases[i];
    if (database != nullptr && !name_eq(slot->name, database)) continue;
    if (slot->schema == nullptr) continue;
    void* found = hash_find(index ? &slot->schema->indexes : &slot->schema->tables, name);
    if (found != nullptr) return found;
  }
  return nullptr;
}

}  // namespace

// The case of the name does not matter and the underscore is part of the prefix: "VEXLOR_x" is
// reserved, "vexlor" is not.
bool schema_name_reserved(const char* name) { return name != nullptr && starts_with_nocase(name, "vexlor_"); }

const char* schema_table_name(int database) {
  return database == 1 ? "vexlor_temp_master" : "vexlor_master";
}

// Searches from the highest slot down, so the later slot wins if two share a name. A null or
// unknown name gives -1.
int schema_database_index(Connection* conn, const char* name) {
  if (name == nullptr) return -1;
  for (int i = conn->database_count - 1; i >= 0; --i) {
    if (conn->databases[i].name != nullptr && name_eq(conn->databases[i].name, name)) return i;
  }
  return -1;
}

// Compares schemas by address, not by name; -1 means no slot holds this one.
int schema_index_of(Connection* conn, const SchemaDef* schema) {
  for (int i = 0; i < conn->database_count; ++i) {
    if (conn->databases[i].schema == schema) return i;
  }
  return -1;
}

// Splits "name1.name2" into a database index and the object's own token. With an empty name2,
// name1 is the object and the database is main, or init_db while a schema is being loaded. Callers
// must check for -1 before using the result as an index.
int schema_two_part_name(ParseContext* pc, Token name1, Token name2, Token* unqualified) {
  Connection* conn = pc->connection;
  if (name2.text != nullptr && name2.length > 0) {
    if (conn->init_busy) {
      parse_error(pc, "corrupt database");
      return -1;
    }
    *unqualified = name2;
    // db_name is a temporary copy used only for the lookup; the message below prints from the
    // token, so freeing the copy first does no harm.
    char* db_name = token_to_name(conn, name1);
    if (db_name == nullptr) return -1;
    const int db = schema_database_index(conn, db_name);
    conn_free(conn, db_name);
    if (db < 0) {
      parse_error(pc, "unknown database %T", &name1);
      return -1;
    }
    return db;
  }
  *unqualified = name1;
  const int db = conn->init_busy ? conn->init_db : 0;
  if (db >= conn->database_count || conn->databases == nullptr) {
    // A connection without databases (compiler tests) has no main.
    parse_error(pc, "unknown database %s", "main");
    return -1;
  }
  return db;
}

bool schema_check_object_name(ParseContext* pc, const char* name) {
  Connection* conn = pc->connection;
  // The prefix is allowed while a schema is loaded, in nested parses and when the connection has
  // DBF_WRITABLE_SCHEMA set.
  if (!conn->init_busy && pc->nested == 0 && (conn->flags & DBF_WRITABLE_SCHEMA) == 0 &&
      schema_name_reserved(name)) {
    parse_error(pc, "object name reserved for internal use: %s", name);
    return false;
  }
  return true;
}

TableDef* schema_find_table(Connection* conn, const char* name, const char* database) {
  return static_cast<TableDef*>(find_in(conn, name, database, false));
}

IndexDef* schema_find_index(Connection* conn, const char* name, const char* database) {
  return static_cast<IndexDef*>(find_in(conn, name, database, true));
}

void schema_verify(ParseContext* pc, int database) {
  ParseContext* t = top(pc);
  Connection* conn = pc->connection;
  if (database < 0 || database >= PARSE_MAX_DATABASES) return;
  const uint32_t bit = 1u << database;
  // The cookie is recorded only at the first use of a database in a statement; later calls keep
  // that value. Database 2 uses mask bit 4.
  if ((t->cookie_mask & bit) == 0) {
    t->cookie_mask |= bit;
    const SchemaDef* s = conn->databases[database].schema;
    t->cookie_values[database] = s != nullptr ? s->schema_cookie : 0;
  }
  // The result can be dropped because a failed open has already been reported on the context.
  if (database == 1) (void)schema_open_temp(pc);
}

// Also returns true when the connection has no temp slot or its tree is already open, so repeated
// calls are harmless.
bool schema_open_temp(ParseContext* pc) {
  Connection* conn = pc->connection;
  if (conn->database_count < 2 || conn->databases[1].tree != nullptr) return true;
  // The temp database is opened on first use, in memory: an empty name
  // block (name, no parameters, end).
  static const char kNoName[3] = {0, 0, 0};
  TreeHandle* tree = nullptr;
  const int flags = OPEN_READWRITE | OPEN_CREATE | OPEN_EXCLUSIVE | OPEN_DELETE_ON_CLOSE |
                    OPEN_TEMP_DB | OPEN_MEMORY;
  if (tree_open(conn->vfs, kNoName, conn, &tree, 0, flags) != VEXLOR_OK || tree == nullptr) {
    parse_error(pc, "unable to open a temporary database file for storing temporary tables");
    return false;
  }
  conn->databases[1].tree = tree;
  return true;
}

void schema_begin_write(ParseContext* pc, int statement_journal, int database) {
  schema_verify(pc, database);
  ParseContext* t = top(pc);
  if (database >= 0 && database < PARSE_MAX_DATABASES) t->write_mask |= 1u << database;
  // ORed in, so a later call passing 0 cannot clear a request made earlier in the statement.
  t->multi_write |= static_cast<uint8_t>(statement_journal);
}

// The new value is worked out at compile time: a loaded cookie of 7 emits 8. The SchemaDef in
// memory is not changed here.
void schema_change_cookie(ParseContext* pc, int database) {
  const SchemaDef* s = pc->connection->databases[database].schema;
  const int reg = reg_alloc(pc);
  emit(pc, OP_Integer, (s != nullptr ? s->schema_cookie : 0) + 1, reg);
  emit(pc, OP_SetCookie, database, 1, reg);
}

void schema_open_table(ParseContext* pc, int database) {
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  program_add_op4_int(prog, OP_OpenWrite, 0, 1, database, 5);
  // Cursor 0 is used without being allocated, so the count is raised to at least 1 to keep later
  // allocations from handing it out again.
  if (pc->cursor_count == 0) pc->cursor_count = 1;
}

// Needs the schema table open on cursor 0, as schema_open_table leaves it. The five fields must
// sit in consecutive registers for MakeRecord, which is why the root page is copied from root_reg;
// the sixth register receives the record.
void schema_write_row(ParseContext* pc, const char* type, const char* name, const char* tbl_name,
                      int root_reg, const char* sql, int rowid_reg) {
  const int first = reg_alloc_n(pc, 6);
  emit4(pc, OP_String8, 0, first, 0, type, 0);
  emit4(pc, OP_String8, 0, first + 1, 0, name, 0);
  emit4(pc, OP_String8, 0, first + 2, 0, tbl_name, 0);
  emit(pc, OP_Copy, root_reg, first + 3);
  if (sql != nullptr) {
    emit4(pc, OP_String8, 0, first + 4, 0, sql, 0);
  } else {
    emit(pc, OP_Null, 0, first + 4);
  }
  emit(pc, OP_MakeRecord, first, 5, first + 5);
  const int addr = emit(pc, OP_Insert, 0, first + 5, rowid_reg);
  Program* prog = codegen_program(pc);
  if (prog != nullptr) program_change_p5(prog, addr, 0x08);
}

// This only emits the instruction. The rows are read when the program runs, so it belongs after
// the code that writes them.
void schema_emit_reload(ParseContext* pc, int database, const char* condition) {
  emit4(pc, OP_ParseSchema, database, 0, 0, condition, 0);
}

// Emits a full scan that deletes rows whose given column equals value and whose type equals type,
// or differs from it with not_type. For example, column 2 (tbl_name), "t1", "trigger" and not_type
// true removes the rows of t1 other than its triggers. The four registers hold the two wanted
// values, then the two read from the row.
void schema_delete_rows(ParseContext* pc, int database, int column, const char* value,
                        const char* type, bool not_type) {
  schema_open_table(pc, database);
  const int reg = reg_alloc_n(pc, 4);
  emit4(pc, OP_String8, 0, reg, 0, value, 0);
  emit4(pc, OP_String8, 0, reg + 1, 0, type, 0);
  const int done = emit_label(pc);
  const int next = emit_label(pc);
  emit(pc, OP_Rewind, 0, done);
  const int loop = current_address(pc);
  emit(pc, OP_Column, 0, column, reg + 2);
  Program* prog = codegen_program(pc);
  // A NULL in either column never matches.
  int addr = emit(pc, OP_Ne, reg, next, reg + 2);
  if (prog != nullptr) program_change_p5(prog, addr, JUMP_IF_NULL);
  emit(pc, OP_Column, 0, 0, reg + 3);
  // The jump skips the row, so the comparison is the opposite of the condition for deleting.
  addr = emit(pc, not_type ? OP_Eq : OP_Ne, reg + 1, next, reg + 3);
  if (prog != nullptr && !not_type) program_change_p5(prog, addr, JUMP_IF_NULL);
  emit(pc, OP_Delete, 0);
  // Skipped and deleted rows both continue here, so each goes through Next.
  place_label(pc, next);
  emit(pc, OP_Next, 0, loop);
  place_label(pc, done);
  // Cursor 0 is closed again; a caller that writes rows afterwards must reopen the table.
  emit(pc, OP_Close, 0);
}

// Approximates ten times the base-2 logarithm in integers: 2 gives 10, 8 gives 30, 10 gives 33 and
// 1000 gives 99. Both 0 and 1 give 0.
int16_t schema_log_estimate(uint64_t x) {
  // Entry i is ten times log2(1 + i/8), rounded.
  static const int16_t fraction[] = {0, 2, 3, 5, 6, 7, 8, 9};
  int16_t y = 40;
  if (x < 8) {
    if (x < 2) return 0;
    // Both branches bring x into 8 to 15, so that its low three bits select the fraction. Each
    // doubling here takes 10 off the result; each halving below adds 10, and each shift by four
    // adds 40.
    while (x < 8) {
      y = static_cast<int16_t>(y - 10);
      x <<= 1;
    }
  } else {
    while (x > 255) {
      y = static_cast<int16_t>(y + 40);
      x >>= 4;
    }
    while (x > 15) {
      y = static_cast<int16_t>(y + 10);
      x >>= 1;
    }
  }
  return static_cast<int16_t>(fraction[x & 7] + y - 10);
}

void schema_index_row_size(IndexDef* ix) {
  uint64_t total = 0;
  const TableDef* t = ix->table;
  for (int i = 0; i < ix->column_count; ++i) {
    const int c = ix->columns[i];
    // A negative column number, an index without a table or a column out of range counts as size
    // 1. Sizes 4 and 1 total 5, and schema_log_estimate(20) gives 43.
    total += (c < 0 || t == nullptr || c >= t->column_count) ? 1 : t->columns[c].estimated_size;
  }
  ix->estimated_row_size = schema_log_estimate(total * 4);
}

// Moves the four per-column arrays into one new zeroed block with room for total entries. Entries
// beyond the old count stay zero, and a smaller total cuts the arrays short. column_count is left
// for the caller to update.
bool schema_index_resize(Connection* conn, IndexDef* ix, int total) {
  const int n = ix->column_count < total ? ix->column_count : total;
  const int64_t bytes =
      total * (static_cast<int64_t>(sizeof(const char*)) + 2 * static_cast<int64_t>(sizeof(int16_t)) + 1);
  char* block = static_cast<char*>(conn_alloc_zero(conn, bytes));
  // Nothing in the index has been changed yet, so on failure it keeps its old arrays.
  if (block == nullptr) return false;
  // The arrays run from widest to narrowest element, which keeps each aligned without padding:
  // with 8-byte pointers, total 3 takes 24 + 6 + 6 + 3 = 39 bytes. The collations must stay first,
  // because freeing that pointer frees the whole block.
  auto* colls = reinterpret_cast<const char**>(block);
  auto* cols = reinterpret_cast<int16_t*>(block + total * sizeof(const char*));
  auto* est = cols + total;
  auto* orders = reinterpret_cast<uint8_t*>(est + total);
  // The old arrays are the source, so the copying has to finish before they are freed. Only the
  // collation pointers are copied, not the names.
  memcpy(colls, ix->collations, n * sizeof(const char*));
  memcpy(cols, ix->columns, n * sizeof(int16_t));
  memcpy(est, ix->row_estimates, n * sizeof(int16_t));
  memcpy(orders, ix->sort_orders, n);
  // The first arrays live in the index's own block; later ones were
  // given by an earlier resize and are freed here.
  if (ix->resized) conn_free(conn, ix->collations);
  ix->collations = colls;
  ix->columns = cols;
  ix->row_estimates = est;
  ix->sort_orders = orders;
  ix->resized = 1;
  return true;
}

// Drops the half-built table when the scope ends after an error. Without an error it stays on the
// context; clearing the pointer keeps the released reference from being used again.
NewTableGuard::~NewTableGuard() {
  if (pc->error_count > 0 && pc->new_table != nullptr) {
    table_def_unref(pc->connection, pc->new_table);
    pc->new_table = nullptr;
  }
}
