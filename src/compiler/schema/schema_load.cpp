// Reading a database's schema table into its SchemaDef.
//
// The schema table is the table B-tree at page 1; each row is the record
// (type, name, tbl_name, rootpage, sql).  Loading walks that tree in
// row-id order, which is the order the objects were created in, so a
// table is always known before its indexes.  Each stored CREATE text is
// compiled with Connection::init_busy set: the statement compilers then
// build the records and emit nothing.

#include "compiler/schema/schema_load.h"

#include <cstring>

#include "btree/tree_handle.h"
#include "btree/varint.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/hash.h"
#include "core/mem.h"
#include "planner/stats.h"
#include "vm/record.h"
#include "vm/value.h"

namespace {

// The root page of the row being loaded.  Loading runs on the caller's
// thread under the connection's mutex and a nested load saves and
// restores it, so one slot per thread is enough.
thread_local int loading_root_page = 0;

const char* const kMasterDefinition =
    "CREATE TABLE vexlor_master(\n  type text,\n  name text,\n  tbl_name text,\n  rootpage integer,\n"
    "  sql text\n)";
const char* const kTempMasterDefinition =
    "CREATE TEMP TABLE vexlor_temp_master(\n  type text,\n  name text,\n  tbl_name text,\n"
    "  rootpage integer,\n  sql text\n)";

// "malformed database schema (name)" with the extra text; CORRUPT, or
// NO_MEMORY once memory ran out.
ResultCode malformed(Connection* conn, const char* name, const char* extra, char** error) {
  // Memory exhaustion is tested before anything else, because a parse cut short by it would
  // otherwise be reported as corruption. *error is left as it was.
  if (conn->out_of_memory) return VEXLOR_NO_MEMORY;
  conn_free(conn, *error);
  *error = fmt_conn(conn, "malformed database schema (%s)", name != nullptr ? name : "?");
  if (*error != nullptr && extra != nullptr && extra[0] != 0) {
    *error = fmt_conn_append(conn, *error, "%s - %s", *error, extra);
  }
  return VEXLOR_CORRUPT;
}

// Parses a decimal 32-bit root page number; false when the text is not one.
bool parse_root(const char* text, int* out) {
  *out = 0;
  // Null, empty, sign-only and non-digit texts fail with 0 already stored in *out. schema_load_row
  // ignores the result when it compiles a CREATE text, so a bad number there means root page 0.
  if (text == nullptr) return false;
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p == 0) return false;
  int64_t v = 0;
  for (; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Stopping as soon as v passes 2147483648 keeps the 64-bit accumulator from overflowing on a
    // long digit string. The bound is one above the int maximum so that "-2147483648" gets
    // through; the unsigned form "2147483648" is turned down by the check after the sign is
    // applied.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return false;
  *out = static_cast<int>(v);
  return true;
}

// Walks the schema table of `database` and loads each row.
ResultCode load_rows(Connection* conn, int database, TreeHandle* tree, char** error) {
  TreeCursor* cur = nullptr;
  ResultCode rc = tree_cursor_open(tree, 1, false, nullptr, &cur);
  if (rc != VEXLOR_OK) return rc;
  bool at_end = false;
  rc = tree_first(cur, &at_end);
  uint8_t* buf = nullptr;
  while (rc == VEXLOR_OK && !at_end) {
    const uint32_t size = tree_cursor_payload_size(cur);
    buf = static_cast<uint8_t*>(conn_alloc(conn, size + 1));
    if (buf == nullptr) {
      rc = VEXLOR_NO_MEMORY;
      break;
    }
    rc = tree_cursor_read(cur, 0, size, buf);
    if (rc != VEXLOR_OK) break;
    bool ok = true;
    // Fields count from 0, so 1, 3 and 4 are name, rootpage and sql; type and tbl_name are not
    // read. ok is tested after the three reads, so that the texts are freed in one place whatever
    // happened.
    char* name = record_field_text(conn, buf, size, 1, &ok);
    char* root = record_field_text(conn, buf, size, 3, &ok);
    char* sql = record_field_text(conn, buf, size, 4, &ok);
    conn_free(conn, buf);
    // The free after the loop serves the breaks taken while the buffer is live, so the pointer
    // must be cleared here or that call would free it a second time.
    buf = nullptr;
    if (!ok) {
      rc = conn->out_of_memory ? VEXLOR_NO_MEMORY : malformed(conn, name, nullptr, error);
    } else {
      rc = schema_load_row(conn, database, name, root, sql, error);
    }
    conn_free(conn, name);
    conn_free(conn, root);
    conn_free(conn, sql);
    if (rc != VEXLOR_OK) break;
    rc = tree_next(cur, &at_end);
  }
  conn_free(conn, buf);
  tree_cursor_close(cur);
  return rc;
}

// Loads one database with init_busy already set by schema_init. The old records go first, then the
// schema table describes itself, then the header values are checked, and only then are the rows
// compiled, since they depend on the encoding and format being accepted. SCHEMA_LOADED is set
// last, so a failure leaves the schema marked as not loaded.
ResultCode init_one(Connection* conn, int database, char** error) {
  SchemaDef* schema = schema_get(conn, database);
  if (schema == nullptr) return VEXLOR_NO_MEMORY;
  // A schema marked stale (not loaded) may still hold its old records.
  schema_reset(conn, database);
  // 1. The schema table's own definition, at root page 1.
  const char* master = database == 1 ? kTempMasterDefinition : kMasterDefinition;
  const char* master_name = database == 1 ? "vexlor_temp_master" : "vexlor_master";
  // The built-in definition takes the same path as a stored row, with "1" as its rootpage text, so
  // the schema table ends up as an ordinary TableDef in the hash.
  ResultCode rc = schema_load_row(conn, database, master_name, "1", master, error);
  if (rc != VEXLOR_OK) return rc;
  TableDef* table = static_cast<TableDef*>(hash_find(&schema->tables, master_name));
  if (table != nullptr) table->flags |= TF_READ_ONLY;
  // A slot without a B-tree has no rows to read; it counts as loaded with just its schema table.
  TreeHandle* tree = conn->databases[database].tree;
  if (tree == nullptr) {
    schema->flags |= SCHEMA_LOADED;
    return VEXLOR_OK;
  }
  // 2. A read transaction unless one is open.
  const bool opened = tree->in_trans == TREE_TRANS_NONE;
  // opened remembers who began the transaction: one begun here is committed below, while a
  // caller's own transaction is left open.
  if (opened) {
    rc = tree_begin(tree, 0);
    if (rc != VEXLOR_OK) {
      conn_free(conn, *error);
      *error = fmt_conn(conn, "%s", result_code_text(rc));
      return rc;
    }
  }
  // 3-5. Header values: cookie, file format, encoding.
  uint32_t meta[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 1; i <= 5 && rc == VEXLOR_OK; ++i) rc = tree_get_meta(tree, i, &meta[i]);
  if (rc == VEXLOR_OK) {
    schema->schema_cookie = static_cast<int32_t>(meta[1]);
    // Zero means that no encoding is recorded, and the schema is marked empty. schema_load_row
    // clears that mark for each row it gets, so it lasts only when no rows follow; setting it
    // before the schema table's own definition was loaded would have lost it.
    if (meta[5] != 0) {
      // Only the low two bits count, and 0 there falls back to 1: a stored 6 gives 2, a stored 4
      // gives 1.
      const uint8_t enc = static_cast<uint8_t>((meta[5] & 3) != 0 ? (meta[5] & 3) : 1);
      // Database 0 decides the encoding of the whole connection, and the others are compared with
      // it. This is why schema_read_if_needed loads database 0 first.
      if (database == 0) {
        conn->text_encoding = enc;
      } else if (enc != conn->text_encoding) {
        conn_free(conn, *error);
        *error = fmt_conn(conn, "attached databases must use the same text encoding as main database");
        rc = VEXLOR_ERROR;
      }
    } else {
      schema->flags |= SCHEMA_EMPTY;
    }
    schema->text_encoding = conn->text_encoding;
  }
  if (rc == VEXLOR_OK) {
    // schema_reset leaves cache_size alone, so a size set earlier survives a reload and 2000
    // applies only while none is set.
    if (schema->cache_size == 0) schema->cache_size = 2000;
    tree_set_cache_size(tree, schema->cache_size);
    // Clamped before narrowing to 8 bits: 256 would otherwise become 0 and pass the check below,
    // whereas 255 is rejected. A stored 0 is read as format 1.
    schema->file_format = static_cast<uint8_t>(meta[2] == 0 ? 1 : (meta[2] > 255 ? 255 : meta[2]));
    if (schema->file_format > 4) {
      conn_free(conn, *error);
      *error = fmt_conn(conn, "unsupported file format");
      rc = VEXLOR_ERROR;
    } else if (database == 0 && schema->file_format >= 4) {
      conn->flags &= ~DBF_LEGACY_FILE_FORMAT;
    }
  }
  // 6. The rows, in row-id order.
  if (rc == VEXLOR_OK) rc = load_rows(conn, database, tree, error);
  // Planner statistics; a database without them (or with unreadable
  // ones) plans with default estimates.
  if (rc == VEXLOR_OK && stats_load(conn, database) == VEXLOR_NO_MEMORY) rc = VEXLOR_NO_MEMORY;
  if (opened) {
    // The transaction is ended after a failed load too, but the result of the commit counts only
    // when nothing failed before it, so the first error is the one reported.
    const ResultCode end = tree_commit(tree);
    if (rc == VEXLOR_OK) rc = end;
  }
  // An allocation may have failed in a step that still returned OK, leaving records incomplete, so
  // the connection's flag overrides the result.
  if (conn->out_of_memory) rc = VEXLOR_NO_MEMORY;
  // 7. Loaded on success.
  if (rc == VEXLOR_OK) schema->flags |= SCHEMA_LOADED;
  return rc;
}

}  // namespace

int schema_loading_root_page() { return loading_root_page; }

SchemaDef* schema_get(Connection* conn, int database) {
  if (conn == nullptr || database < 0 || database >= conn->database_count) return nullptr;
  DatabaseSlot* slot = &conn->databases[database];
  if (slot->schema == nullptr) {
    // Allocated with mem_alloc_zero rather than from connection memory, which is why out_of_memory
    // is set by hand and schema_release_all uses mem_free. Once made, the record keeps its address
    // through resets.
    auto* s = static_cast<SchemaDef*>(mem_alloc_zero(sizeof(SchemaDef)));
    if (s == nullptr) {
      conn->out_of_memory = 1;
      return nullptr;
    }
    hash_init(&s->tables);
    hash_init(&s->indexes);
    hash_init(&s->triggers);
    hash_init(&s->foreign_keys);
    s->text_encoding = TEXT_ENC_UTF8;
    slot->schema = s;
  }
  return slot->schema;
}

// A row with SQL text is compiled, and the statement compilers add the records. A row without text
// only supplies the root page of an index that already exists. A null rootpage is malformed in
// both cases.
ResultCode schema_load_row(Connection* conn, int database, const char* name, const char* rootpage,
                           const char* sql, char** error) {
  SchemaDef* schema = schema_get(conn, database);
  if (schema == nullptr) return VEXLOR_NO_MEMORY;
  schema->flags &= ~SCHEMA_EMPTY;
  if (conn->out_of_memory) return malformed(conn, name, nullptr, error);
  if (rootpage == nullptr) return malformed(conn, name, nullptr, error);
  if (sql != nullptr && sql[0] != 0) {
    auto* pc = static_cast<ParseContext*>(conn_alloc_zero(conn, sizeof(ParseContext)));
    if (pc == nullptr) return VEXLOR_NO_MEMORY;
    pc->connection = conn;
    // The loader state is saved and put back because a load can run inside another one; the outer
    // row must find its own database and root page again.
    const uint8_t saved_db = conn->init_db;
    const uint8_t saved_busy = conn->init_busy;
    const int saved_root = loading_root_page;
    conn->init_db = static_cast<uint8_t>(database);
    conn->init_busy = 1;
    // Cleared before the parse so that the value read afterwards belongs to this statement alone.
    conn->init_orphan_trigger = 0;
    (void)parse_root(rootpage, &loading_root_page);
    char* message = nullptr;
    (void)run_parser(pc, sql, &message);
    // A statement that failed half-way leaves its table behind.
    table_def_unref(conn, pc->new_table);
    pc->new_table = nullptr;
    int rc = pc->rc;
    if (rc == VEXLOR_DONE) rc = VEXLOR_OK;
    // Errors may have been counted while rc stayed OK; without this test such a row would pass as
    // loaded.
    if (rc == VEXLOR_OK && pc->error_count > 0) rc = VEXLOR_ERROR;
    conn->init_db = saved_db;
    conn->init_busy = saved_busy;
    loading_root_page = saved_root;
    const bool orphan = conn->init_orphan_trigger != 0;
    conn->init_orphan_trigger = 0;
    ResultCode out = VEXLOR_OK;
    // An error from a statement that set init_orphan_trigger is dropped and the row counts as
    // loaded, so the rest of the schema still loads.
    if (rc != VEXLOR_OK && !orphan) {
      if (rc == VEXLOR_NO_MEMORY || conn->out_of_memory) {
        conn->out_of_memory = 1;
        out = VEXLOR_NO_MEMORY;
      } else if (rc == VEXLOR_INTERRUPT || (rc & 0xff) == VEXLOR_LOCKED) {
        out = static_cast<ResultCode>(rc);
      } else {
        out = malformed(conn, name, message, error);
      }
    }
    conn_free(conn, message);
    conn_free(conn, pc);
    return out;
  }
  if (name == nullptr) return malformed(conn, name, nullptr, error);
  // A constraint's index: the text is null and the row gives its root.
  IndexDef* ix = static_cast<IndexDef*>(hash_find(&schema->indexes, name));
  // The IndexDef was built when its table's CREATE text was compiled, so the table's row has to
  // come first. A row with rootpage "5" then sets root_page to 5; a name not in the hash is passed
  // over.
  if (ix != nullptr) {
    int root = 0;
    if (!parse_root(rootpage, &root)) return malformed(conn, name, "invalid rootpage", error);
    ix->root_page = root;
  }
  return VEXLOR_OK;
}

ResultCode schema_init(Connection* conn, int database, char** error) {
  *error = nullptr;
  if (conn == nullptr || database < 0 || database >= conn->database_count) return VEXLOR_MISUSE;
  const uint8_t saved_busy = conn->init_busy;
  // While this is set, schema_read_if_needed returns at once, so compiling the stored texts cannot
  // start the same load again.
  conn->init_busy = 1;
  ResultCode rc = init_one(conn, database, error);
  conn->init_busy = saved_busy;
  if (rc != VEXLOR_OK) {
    if (rc == VEXLOR_NO_MEMORY) {
      conn->out_of_memory = 1;
      // Out of memory empties the schemas of all databases, other failures just this one. Either
      // way the schema is left not loaded, and the next schema_read_if_needed tries again.
      schema_reset_all(conn);
    } else {
      schema_reset(conn, database);
    }
  }
  return rc;
}

ResultCode schema_read_if_needed(ParseContext* pc) {
  Connection* conn = pc->connection;
  if (conn == nullptr || conn->init_busy) return VEXLOR_OK;
  // Every database but temp in order, then temp.
  for (int pass = 0; pass < conn->database_count; ++pass) {
    // With 4 databases, passes 0 to 3 give slots 0, 2, 3, 1. Slot 0 must lead because init_one
    // takes the connection's encoding from it.
    const int db = pass == conn->database_count - 1 ? 1 : (pass == 0 ? 0 : pass + 1);
    if (db >= conn->database_count) continue;
    SchemaDef* schema = schema_get(conn, db);
    if (schema == nullptr) {
      parse_error(pc, "out of memory");
      pc->rc = VEXLOR_NO_MEMORY;
      return VEXLOR_NO_MEMORY;
    }
    if (schema->flags & SCHEMA_LOADED) continue;
    char* message = nullptr;
    const ResultCode rc = schema_init(conn, db, &message);
    if (rc != VEXLOR_OK) {
      if (message != nullptr) {
        parse_error(pc, "%s", message);
      } else {
        parse_error(pc, "%s", result_code_text(rc));
      }
      conn_free(conn, message);
      // Assigned after parse_error so that the loader's exact code is what remains in the context.
      // Databases loaded in earlier passes stay loaded.
      pc->rc = rc;
      return rc;
    }
  }
  return VEXLOR_OK;
}

bool schema_is_current(Connection* conn) {
  bool current = true;
  for (int i = 0; conn != nullptr && i < conn->database_count; ++i) {
    TreeHandle* tree = conn->databases[i].tree;
    SchemaDef* s = conn->databases[i].schema;
    if (tree == nullptr || s == nullptr || (s->flags & SCHEMA_LOADED) == 0) continue;
    const bool opened = tree->in_trans == TREE_TRANS_NONE;
    if (opened && tree_begin(tree, 0) != VEXLOR_OK) continue;
    uint32_t cookie = 0;
    const ResultCode rc = tree_get_meta(tree, 1, &cookie);
    if (opened) (void)tree_commit(tree);
    // The cookie gets the same signed conversion as in init_one, so values above 2147483647 still
    // compare equal. The loop goes on after a mismatch, so one call resets each stale schema it
    // can read.
    if (rc == VEXLOR_OK && static_cast<int32_t>(cookie) != s->schema_cookie) {
      schema_reset(conn, i);
      current = false;
    }
  }
  return current;
}

void schema_reset(Connection* conn, int database) {
  if (conn == nullptr || database < 0 || database >= conn->database_count) return;
  SchemaDef* s = conn->databases[database].schema;
  if (s == nullptr) return;
  // Indexes are owned by their tables; the index hash only maps names.
  hash_clear(&s->indexes);
  for (HashElem* e = hash_first(&s->tables); e != nullptr; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    t->schema = nullptr;
    // The schema gives up its single reference. A table still bound elsewhere survives with a null
    // schema pointer, so it cannot reach a SchemaDef that schema_release_all frees later.
    table_def_unref(conn, t);
  }
  hash_clear(&s->tables);
  hash_clear(&s->triggers);
  hash_clear(&s->foreign_keys);
  s->sequence_table = nullptr;
  // Only a loaded schema moves to a new generation: resetting twice in a row takes 3 to 4 and
  // leaves it at 4.
  if (s->flags & SCHEMA_LOADED) s->generation++;
  s->flags &= ~(SCHEMA_LOADED | SCHEMA_VIEWS_COMPUTED);
}

void schema_reset_all(Connection* conn) {
  if (conn == nullptr) return;
  for (int i = 0; i < conn->database_count; ++i) schema_reset(conn, i);
}

void schema_release_all(Connection* conn) {
  if (conn == nullptr) return;
  for (int i = 0; i < conn->database_count; ++i) {
    schema_reset(conn, i);
    // The reset has to come first: it releases the tables through the hashes inside this block.
    mem_free(conn->databases[i].schema);
    conn->databases[i].schema = nullptr;
  }
}


void schema_drop_table(Connection* conn, int database, const char* name) {
  if (conn == nullptr || database < 0 || database >= conn->database_count) return;
  SchemaDef* s = conn->databases[database].schema;
  if (s == nullptr || name == nullptr) return;
  auto* t = static_cast<TableDef*>(hash_find(&s->tables, name));
  if (t == nullptr) return;
  // The index names must leave the hash while the table is alive, since the last unref frees its
  // indexes. An entry is removed only if it maps to this very index; inserting null data is how an
  // entry is deleted.
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
    if (hash_find(&s->indexes, ix->name) == ix) (void)hash_insert(&s->indexes, ix->name, nullptr);
  }
  (void)hash_insert(&s->tables, t->name, nullptr);
  if (s->sequence_table == t) s->sequence_table = nullptr;
  t->schema = nullptr;
  table_def_unref(conn, t);
}

void schema_drop_index(Connection* conn, int database, const char* name) {
  if (conn == nullptr || database < 0 || database >= conn->database_count) return;
  SchemaDef* s = conn->databases[database].schema;
  if (s == nullptr || name == nullptr) return;
  auto* ix = static_cast<IndexDef*>(hash_find(&s->indexes, name));
  if (ix == nullptr) return;
  (void)hash_insert(&s->indexes, ix->name, nullptr);
  TableDef* t = ix->table;
  // p points at the link that leads to the index, either the table's head pointer or a
  // predecessor's next, so one assignment unlinks it in both positions.
  for (IndexDef** p = t != nullptr ? &t->indexes : nullptr; p != nullptr && *p != nullptr; p = &(*p)->next) {
    if (*p == ix) {
      *p = ix->next;
      break;
    }
  }
  // Freed last, because the hash removal reads its name and the unlinking reads its table and next
  // fields.
  index_def_free(conn, ix);
}
