// DROP TABLE, DROP VIEW and DROP INDEX.
//
// The program deletes the object's schema rows, destroys its trees in
// descending order of root page, removes the records from the in-memory
// schema (DropTable / DropIndex) and bumps the schema cookie.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/select/select.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/hash.h"
#include "core/mem.h"
#include "vm/program.h"

namespace {

bool name_eq_prefix_stat(const char* name) {
  const char* prefix = "vexlor_stat";
  for (; *prefix != 0; ++name, ++prefix) {
    char c = *name;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != *prefix) return false;
  }
  return true;
}

void destroy_root(ParseContext* pc, int database, int root) {
  const int reg = reg_alloc(pc);
  emit(pc, OP_Destroy, root, reg, database);
  // A root moved by auto-vacuum would be recorded here; this B-tree
  // layer never moves one (Destroy leaves 0).
}

// Deletes the statistics rows of `name` from every statistics table of
// the database.
void clear_statistics(ParseContext* pc, int database, const char* column, const char* name) {
  Connection* conn = pc->connection;
  for (int i = 1; i <= 4; ++i) {
    char table[16];
    fmt_buffer(sizeof table, table, "vexlor_stat%d", i);
    if (name_eq(table, name)) continue;
    if (schema_find_table(conn, table, conn->databases[database].name) == nullptr) continue;
    // Statistics tables need the DELETE compiler; until it exists a
    // database with one cannot drop objects through this path.
    (void)column;
    parse_error(pc, "not yet compiled: %s", "DELETE");
    return;
  }
}

}  // namespace

void compile_drop_table(ParseContext* pc, FromList* list, int is_view, int if_exists) {
  Connection* conn = pc->connection;
  if (list == nullptr || list->count < 1 || schema_read_if_needed(pc) != VEXLOR_OK) {
    from_free(conn, list);
    return;
  }
  FromItem* item = &list->items[0];
  TableDef* t = schema_find_table(conn, item->name, item->database);
  if (t == nullptr) {
    if (if_exists) {
      const int db = item->database != nullptr ? schema_database_index(conn, item->database) : -1;
      if (db >= 0) schema_verify(pc, db);
    } else {
      (void)resolve_locate_table(pc, item->name, item->database);
    }
    from_free(conn, list);
    return;
  }
  const int db = schema_index_of(conn, t->schema);
  if (schema_name_reserved(t->name) && !name_eq_prefix_stat(t->name)) {
    parse_error(pc, "table %s may not be dropped", t->name);
  } else if (!is_view && t->select != nullptr) {
    parse_error(pc, "use DROP VIEW to delete view %s", t->name);
  } else if (is_view && t->select == nullptr) {
    parse_error(pc, "use DROP TABLE to delete table %s", t->name);
  }
  if (pc->error_count > 0 || db < 0) {
    from_free(conn, list);
    return;
  }
  schema_begin_write(pc, 1, db);
  clear_statistics(pc, db, "tbl", t->name);
  if (pc->error_count > 0) {
    from_free(conn, list);
    return;
  }
  // Triggers and foreign keys of the table belong to the trigger
  // compiler; the rows of AUTOINCREMENT's sequence table to DELETE.
  schema_delete_rows(pc, db, 2, t->name, "trigger", true);
  if (t->select == nullptr && !table_is_virtual(t)) {
    // Every tree of the table, highest root first.
    int last = 0x7fffffff;
    for (;;) {
      int best = 0;
      if (t->root_page < last && t->root_page > best) best = t->root_page;
      for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
        if (ix->root_page < last && ix->root_page > best) best = ix->root_page;
      }
      if (best == 0) break;
      destroy_root(pc, db, best);
      last = best;
    }
  }
  emit4(pc, OP_DropTable, db, 0, 0, t->name, 0);
  schema_change_cookie(pc, db);
  // Views that read the dropped object compute their columns afresh.
  view_discard_columns(conn);
  from_free(conn, list);
}

void compile_drop_index(ParseContext* pc, FromList* list, int if_exists) {
  Connection* conn = pc->connection;
  if (list == nullptr || list->count < 1 || schema_read_if_needed(pc) != VEXLOR_OK) {
    from_free(conn, list);
    return;
  }
  FromItem* item = &list->items[0];
  IndexDef* ix = schema_find_index(conn, item->name, item->database);
  if (ix == nullptr) {
    if (if_exists) {
      const int db = item->database != nullptr ? schema_database_index(conn, item->database) : -1;
      if (db >= 0) schema_verify(pc, db);
    } else {
      if (item->database != nullptr) {
        parse_error(pc, "no such index: %s.%s", item->database, item->name);
      } else {
        parse_error(pc, "no such index: %s", item->name);
      }
    }
    pc->check_schema = 1;
    from_free(conn, list);
    return;
  }
  if (ix->kind != INDEX_KIND_CREATED) {
    parse_error(pc, "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
    from_free(conn, list);
    return;
  }
  const int db = schema_index_of(conn, ix->schema);
  schema_begin_write(pc, 1, db);
  schema_delete_rows(pc, db, 1, ix->name, "index", false);
  clear_statistics(pc, db, "idx", ix->name);
  schema_change_cookie(pc, db);
  destroy_root(pc, db, ix->root_page);
  emit4(pc, OP_DropIndex, db, 0, 0, ix->name, 0);
  from_free(conn, list);
}
