// CREATE INDEX, and the indexes made by UNIQUE and PRIMARY KEY
// constraints of CREATE TABLE.
//
// Outside loading an explicit CREATE INDEX allocates the tree, writes
// its schema row, fills the index from the table's rows and reloads the
// row; a constraint index only allocates its tree and a row with a NULL
// text, and is loaded with its table.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/hash.h"
#include "core/mem.h"
#include "planner/stats.h"
#include "vm/key_desc.h"
#include "vm/program.h"

namespace {

// Collation name of index item `item`: a COLLATE node's text or null.
const char* written_collation(const ExprItem* item) {
  const ExprNode* e = item->expr;
  if (e == nullptr || e->u.text == nullptr) return nullptr;
  return e->u.text;
}

// Unlinks `ix` from its table's list and frees it.
void discard_index(Connection* conn, TableDef* t, IndexDef* ix) {
  for (IndexDef** p = &t->indexes; *p != nullptr; p = &(*p)->next) {
    if (*p == ix) {
      *p = ix->next;
      break;
    }
  }
  index_def_free(conn, ix);
}

// Moves a REPLACE index behind the last index that is not REPLACE.
void place_in_list(TableDef* t, IndexDef* ix) {
  if (ix->conflict != 5 || t->indexes != ix) return;
  t->indexes = ix->next;
  IndexDef** p = &t->indexes;
  while (*p != nullptr && (*p)->conflict != 5) p = &(*p)->next;
  ix->next = *p;
  *p = ix;
}

// The key description of the index's entries; owned by the caller
// (handed to a program operand), null on out of memory.
KeyDesc* index_key_desc(ParseContext* pc, const IndexDef* ix) {
  Connection* conn = pc->connection;
  KeyDesc* kd = key_desc_new(conn, ix->key_column_count, ix->column_count - ix->key_column_count);
  if (kd == nullptr) {
    conn->out_of_memory = 1;
    return nullptr;
  }
  for (int i = 0; i < ix->column_count; ++i) {
    kd->sort_orders[i] = ix->sort_orders[i];
    kd->collations[i] =
        name_eq(ix->collations[i], "BINARY") ? nullptr : collation_locate(pc, ix->collations[i]);
  }
  return kd;
}

// The program that reads every row of the table, sorts the index keys
// through the external sorter and inserts them into the index in key
// order (a bulk load): a new index whose root is in r[root_reg], or, with
// root_reg -1, the existing index, which is emptied first.  A unique
// index compares each sorted key with the one before over the key
// columns; keys holding a NULL never compare equal.
void fill_index(ParseContext* pc, IndexDef* ix, int database, int root_reg) {
  Connection* conn = pc->connection;
  TableDef* t = ix->table;
  const int tab = pc->cursor_count++;
  const int idx = pc->cursor_count++;
  const int sorter = pc->cursor_count++;
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  KeyDesc* kd = index_key_desc(pc, ix);
  if (kd == nullptr) return;
  // The sorter and the index share the key description.
  key_desc_ref(kd);
  emit4(pc, OP_SorterOpen, sorter, ix->column_count, 0, kd, ARG4_KEYDESC);
  if (table_has_rowid(t)) {
    program_add_op4_int(prog, OP_OpenRead, tab, t->root_page, database, t->column_count);
  } else {
    // The rows live in the primary-key index's tree.
    IndexDef* pk = t->indexes;
    while (pk != nullptr && pk->kind != INDEX_KIND_PRIMARY_KEY) pk = pk->next;
    KeyDesc* tkd = pk != nullptr ? index_key_desc(pc, pk) : nullptr;
    if (tkd == nullptr) {
      key_desc_unref(kd);
      return;
    }
    emit4(pc, OP_OpenRead, tab, t->root_page, database, tkd, ARG4_KEYDESC);
  }
  const int sorted = emit_label(pc);
  emit(pc, OP_Rewind, tab, sorted);
  const int loop = current_address(pc);
  const int regs = reg_alloc_n(pc, ix->column_count + 1);
  for (int i = 0; i < ix->column_count; ++i) {
    if (ix->columns[i] < 0) {
      emit(pc, OP_Rowid, tab, regs + i);
    } else {
      expr_code_get_column_of_table(pc, t, tab, ix->columns[i], regs + i);
    }
  }
  const int rec = regs + ix->column_count;
  emit(pc, OP_MakeRecord, regs, ix->column_count, rec);
  emit(pc, OP_SorterInsert, sorter, rec);
  emit(pc, OP_Next, tab, loop);
  place_label(pc, sorted);
  cache_clear(pc);
  if (root_reg < 0) emit(pc, OP_Clear, ix->root_page, database);
  const int open =
      emit4(pc, OP_OpenWrite, idx, root_reg < 0 ? ix->root_page : root_reg, database, kd, ARG4_KEYDESC);
  program_change_p5(prog, open, root_reg < 0 ? 0x01 : (0x02 | 0x01));
  const int done = emit_label(pc);
  emit(pc, OP_SorterSort, sorter, done);
  const int insert = emit_label(pc);
  int top = current_address(pc);
  if (ix->conflict != 0) {
    // The first key has nothing before it.
    emit(pc, OP_Goto, 0, insert);
    top = current_address(pc);
    // SorterCompare is not among the instructions whose labels are
    // resolved: its target is patched below.
    const int probe = emit(pc, OP_SorterCompare, sorter, 0, rec);
    program_change_p4(prog, probe, nullptr, ARG4_INT32, ix->key_column_count);
    // Halt's p5 2 puts "UNIQUE constraint failed: " in front.
    char* msg = fmt_conn(conn, "%s.%s", t->name,
                         t->columns[ix->columns[0] < 0 ? 0 : ix->columns[0]].name);
    for (int i = 1; msg != nullptr && i < ix->key_column_count; ++i) {
      msg = fmt_conn_append(conn, msg, "%s, %s.%s", msg, t->name,
                            ix->columns[i] < 0 ? "rowid" : t->columns[ix->columns[i]].name);
    }
    const int halt = emit4(pc, OP_Halt, VEXLOR_CONSTRAINT_UNIQUE, 2, 0, msg, 0);
    program_change_p5(prog, halt, 2);
    conn_free(conn, msg);
    program_change_p2(prog, probe, current_address(pc));
  }
  place_label(pc, insert);
  emit(pc, OP_SorterData, sorter, rec, idx);
  const int put = emit(pc, OP_IdxInsert, idx, rec);
  program_change_p5(prog, put, 0x10);
  emit(pc, OP_SorterNext, sorter, top);
  place_label(pc, done);
  emit(pc, OP_Close, tab);
  emit(pc, OP_Close, idx);
  emit(pc, OP_Close, sorter);
}

// Rebuilds one index (not the tree of a table without rowid).
void reindex_one(ParseContext* pc, IndexDef* ix) {
  if (ix->covering && ix->root_page == ix->table->root_page) return;
  const int db = schema_index_of(pc->connection, ix->schema);
  if (db < 0) return;
  schema_begin_write(pc, 0, db);
  fill_index(pc, ix, db, -1);
}

bool uses_collation(const IndexDef* ix, const char* name) {
  for (int i = 0; i < ix->key_column_count; ++i) {
    if (name_eq(ix->collations[i], name)) return true;
  }
  return false;
}

// Every index of every database, or those using collation `coll`.
void reindex_all(ParseContext* pc, const char* coll) {
  Connection* conn = pc->connection;
  for (int i = 0; i < conn->database_count; ++i) {
    SchemaDef* s = conn->databases[i].schema;
    if (s == nullptr) continue;
    for (HashElem* e = hash_first(&s->tables); e != nullptr; e = e->next) {
      auto* t = static_cast<TableDef*>(e->data);
      for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
        if (coll == nullptr || uses_collation(ix, coll)) reindex_one(pc, ix);
      }
    }
  }
}

}  // namespace

IndexDef* schema_create_index(ParseContext* pc, Token name1, Token name2, FromList* table_list,
                              ExprItems* columns, int on_conflict, Token start, ExprNode* where,
                              int sort_order, int if_not_exists, int kind) {
  (void)start;  // the stored text starts at the index name
  Connection* conn = pc->connection;
  IndexDef* result = nullptr;
  TableDef* t = nullptr;
  char* name = nullptr;
  int db = 0;
  const bool explicit_index = table_list != nullptr;
  if (schema_read_if_needed(pc) != VEXLOR_OK) goto done;
  if (explicit_index) {
    Token unqualified{nullptr, 0};
    db = schema_two_part_name(pc, name1, name2, &unqualified);
    if (db < 0) goto done;
    FromItem* item = &table_list->items[0];
    t = schema_find_table(conn, item->name, conn->databases[db].name);
    if (t == nullptr && name2.text == nullptr && !conn->init_busy) {
      // A one-part index name follows its table into temp.
      t = schema_find_table(conn, item->name, "temp");
      if (t != nullptr) db = 1;
    }
    if (t == nullptr) {
      parse_error(pc, "no such table: %s.%s", conn->databases[db].name, item->name);
      pc->check_schema = 1;
      goto done;
    }
    name1 = unqualified;
  } else {
    t = pc->new_table;
    if (t == nullptr) goto done;
    db = schema_index_of(conn, t->schema);
    if (db < 0) goto done;
  }
  if (schema_name_reserved(t->name) && !conn->init_busy &&
      strncmp(t->name, "vexlor_altertab_", 16) != 0) {
    parse_error(pc, "table %s may not be indexed", t->name);
    goto done;
  }
  if (t->select != nullptr) {
    parse_error(pc, "views may not be indexed");
    goto done;
  }
  if (table_is_virtual(t)) {
    parse_error(pc, "virtual tables may not be indexed");
    goto done;
  }
  if (name1.text != nullptr) {
    name = token_to_name(conn, name1);
    if (name == nullptr) goto done;
    if (!schema_check_object_name(pc, name)) goto done;
    if (!conn->init_busy && schema_find_table(conn, name, nullptr) != nullptr) {
      parse_error(pc, "there is already a table named %s", name);
      goto done;
    }
    if (schema_find_index(conn, name, conn->databases[db].name) != nullptr) {
      if (if_not_exists) {
        schema_verify(pc, db);
      } else {
        parse_error(pc, "index %s already exists", name);
      }
      goto done;
    }
  } else {
    int n = 1;
    for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) ++n;
    name = fmt_conn(conn, "vexlor_autoindex_%s_%d", t->name, n);
    if (name == nullptr) goto done;
  }
  {
    // Without a list: the table's last column.
    if (columns == nullptr) {
      columns = items_append(pc, nullptr, nullptr);
      if (columns == nullptr) goto done;
      columns->items[0].name = conn_strdup(conn, t->columns[t->column_count - 1].name);
      columns->items[0].sort_order = static_cast<uint8_t>(sort_order);
    }
    const int n_key = columns->count;
    IndexDef* pk = nullptr;
    if (!table_has_rowid(t)) {
      for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
        if (ix->kind == INDEX_KIND_PRIMARY_KEY) pk = ix;
      }
    }
    const int extra = pk != nullptr ? pk->key_column_count : 1;
    IndexDef* ix = index_def_add(conn, t, name, n_key + extra - 1 + 1);
    if (ix == nullptr) {
      conn->out_of_memory = 1;
      goto done;
    }
    ix->key_column_count = static_cast<uint16_t>(n_key);
    ix->conflict = static_cast<uint8_t>(on_conflict);
    ix->kind = explicit_index ? INDEX_KIND_CREATED : (kind != 0 ? kind : INDEX_KIND_UNIQUE);
    ix->unique_not_null = on_conflict != 0;
    ix->schema = t->schema;
    const SchemaDef* schema = t->schema;
    const bool keep_orders = schema != nullptr && schema->file_format >= 4;
    for (int i = 0; i < n_key; ++i) {
      const ExprItem* item = &columns->items[i];
      const int c = table_column_index(t, item->name);
      if (c < 0) {
        parse_error(pc, "table %s has no column named %s", t->name, item->name);
        pc->check_schema = 1;
        discard_index(conn, t, ix);
        goto done;
      }
      ix->columns[i] = static_cast<int16_t>(c);
      const char* coll = written_collation(item);
      if (coll != nullptr) {
        // Index collations are borrowed: a written name is replaced by
        // the registered collation's own name, which lives as long as
        // the connection.
        CollationDef* cd = collation_locate(pc, coll);
        if (cd == nullptr) {
          discard_index(conn, t, ix);
          goto done;
        }
        coll = cd->name;
      } else {
        coll = t->columns[c].collation != nullptr ? t->columns[c].collation : "BINARY";
      }
      if (!conn->init_busy && collation_locate(pc, coll) == nullptr) {
        discard_index(conn, t, ix);
        goto done;
      }
      ix->collations[i] = coll;
      ix->sort_orders[i] = keep_orders ? item->sort_order : 0;
      if (t->columns[c].not_null == 0 && t->ipk_column != c) ix->unique_not_null = 0;
    }
    int n = n_key;
    if (pk != nullptr) {
      for (int i = 0; i < pk->key_column_count; ++i) {
        bool present = false;
        for (int j = 0; j < n_key; ++j) present |= ix->columns[j] == pk->columns[i];
        if (present) continue;
        ix->columns[n] = pk->columns[i];
        ix->collations[n] = pk->collations[i];
        ix->sort_orders[n] = pk->sort_orders[i];
        ++n;
      }
    } else {
      ix->columns[n] = -1;
      ix->collations[n] = "BINARY";
      ++n;
    }
    ix->column_count = static_cast<uint16_t>(n);
    if (where != nullptr) {
      if (resolve_self_reference(pc, t, NS_IS_PARTIAL_INDEX, where, nullptr) != 0) {
        discard_index(conn, t, ix);
        goto done;
      }
      ix->partial_where = where;
      where = nullptr;
    }
    // Default statistics until the statistics table says otherwise.
    stats_default_estimates(ix);
    if (!explicit_index || pc->new_table == nullptr) schema_index_row_size(ix);

    // A constraint index equal to an existing one merges into it.
    if (!explicit_index) {
      for (IndexDef* other = ix->next; other != nullptr; other = other->next) {
        if (other->key_column_count != ix->key_column_count) continue;
        bool same = true;
        for (int i = 0; i < ix->key_column_count && same; ++i) {
          same = other->columns[i] == ix->columns[i] && name_eq(other->collations[i], ix->collations[i]);
        }
        if (!same) continue;
        if (other->conflict != ix->conflict) {
          if (other->conflict != 10 && ix->conflict != 10) {
            parse_error(pc, "conflicting ON CONFLICT clauses specified");
          } else if (other->conflict == 10) {
            other->conflict = ix->conflict;
          }
        }
        if (kind == INDEX_KIND_PRIMARY_KEY) other->kind = INDEX_KIND_PRIMARY_KEY;
        result = other;
        discard_index(conn, t, ix);
        goto done;
      }
    }

    if (conn->init_busy) {
      if (hash_insert(&t->schema->indexes, ix->name, ix) == ix) {
        conn->out_of_memory = 1;
        discard_index(conn, t, ix);
        goto done;
      }
      if (explicit_index) ix->root_page = schema_loading_root_page();
      place_in_list(t, ix);
      result = ix;
      goto done;
    }
    if (pc->error_count > 0) {
      discard_index(conn, t, ix);
      goto done;
    }
    if (table_has_rowid(t) || explicit_index) {
      schema_begin_write(pc, 1, db);
      const int root = reg_alloc(pc);
      emit(pc, OP_CreateIndex, db, root);
      char* text = nullptr;
      if (explicit_index) {
        const char* end = pc->last_token.text + pc->last_token.length;
        int len = static_cast<int>(end - name1.text);
        while (len > 0 && (name1.text[len - 1] == ';' || name1.text[len - 1] == ' ' ||
                           name1.text[len - 1] == '\n' || name1.text[len - 1] == '\t')) {
          --len;
        }
        // name1 is the unqualified name: the stored text never names
        // the database.
        text = fmt_conn(conn, "CREATE%s INDEX %.*s", on_conflict != 0 ? " UNIQUE" : "", len, name1.text);
        if (text == nullptr) {
          discard_index(conn, t, ix);
          goto done;
        }
      }
      schema_open_table(pc, db);
      const int rowid = reg_alloc(pc);
      emit(pc, OP_NewRowid, 0, rowid);
      schema_write_row(pc, "index", ix->name, t->name, root, text, rowid);
      emit(pc, OP_Close, 0);
      conn_free(conn, text);
      if (explicit_index) {
        fill_index(pc, ix, db, root);
        schema_change_cookie(pc, db);
        char* cond = fmt_conn(conn, "name='%q' AND type='index'", ix->name);
        if (cond != nullptr) schema_emit_reload(pc, db, cond);
        conn_free(conn, cond);
        emit(pc, OP_Expire, 0, 0);
      }
    }
    if (explicit_index) {
      // The reload builds the lasting record.
      discard_index(conn, t, ix);
      goto done;
    }
    place_in_list(t, ix);
    result = ix;
  }
done:
  conn_free(conn, name);
  from_free(conn, table_list);
  items_free(conn, columns);
  expr_free(conn, where);
  return result;
}

void compile_create_index(ParseContext* pc, Token name1, Token name2, FromList* table,
                          ExprItems* columns, int on_conflict, Token start, ExprNode* where,
                          int sort_order, int if_not_exists) {
  NewTableGuard guard{pc};
  (void)schema_create_index(pc, name1, name2, table, columns, on_conflict, start, where, sort_order,
                            if_not_exists, 0);
}

void compile_reindex(ParseContext* pc, Token name1, Token name2) {
  Connection* conn = pc->connection;
  if (schema_read_if_needed(pc) != VEXLOR_OK) return;
  if (name1.text == nullptr) {
    reindex_all(pc, nullptr);
    return;
  }
  if (name2.text == nullptr || name2.length == 0) {
    char* z = token_to_name(conn, name1);
    if (z == nullptr) return;
    const bool is_collation = conn_find_collation(conn, conn->text_encoding, z, false) != nullptr;
    if (is_collation) reindex_all(pc, z);
    conn_free(conn, z);
    if (is_collation) return;
  }
  Token name{nullptr, 0};
  const int db = schema_two_part_name(pc, name1, name2, &name);
  if (db < 0) return;
  char* z = token_to_name(conn, name);
  if (z == nullptr) return;
  const char* db_name = name2.text != nullptr && name2.length > 0 ? conn->databases[db].name : nullptr;
  if (TableDef* t = schema_find_table(conn, z, db_name); t != nullptr && t->select == nullptr) {
    for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) reindex_one(pc, ix);
  } else if (IndexDef* ix = schema_find_index(conn, z, db_name); ix != nullptr) {
    reindex_one(pc, ix);
  } else {
    parse_error(pc, "unable to identify the object to be reindexed");
  }
  conn_free(conn, z);
}
