// The table-to-table transfer: `INSERT INTO dest SELECT * FROM src` for
// two tables whose records and indexes are interchangeable copies the
// records and the index entries without decoding them.
//
// The copy skips the constraint checks, so it is only taken where they
// cannot fail or where the outcome is the same: dest's CHECKs equal
// src's, NOT NULL columns of dest are NOT NULL in src, every index of
// dest has an identical index in src (so src's entries are already
// unique where dest needs it).  What is left — a rowid collision, or a
// UNIQUE entry of dest's own rows — is handled by copying only into an
// empty dest, or by checking each rowid.

#include <cstring>

#include "compiler/dml/dml_internal.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "core/result.h"
#include "vm/key_desc.h"
#include "vm/program.h"

namespace {

bool same_text(const char* a, const char* b, bool nocase) {
  if (a == nullptr || b == nullptr) return a == b;
  return nocase ? name_eq(a, b) : strcmp(a, b) == 0;
}

bool same_index(const IndexDef* d, const IndexDef* s) {
  if (d->key_column_count != s->key_column_count || d->conflict != s->conflict) return false;
  for (int i = 0; i < d->key_column_count; ++i) {
    if (d->columns[i] != s->columns[i] || d->sort_orders[i] != s->sort_orders[i]) return false;
    if (!same_text(d->collations[i], s->collations[i], true)) return false;
  }
  if ((d->partial_where == nullptr) != (s->partial_where == nullptr)) return false;
  return d->partial_where == nullptr || expr_compare(s->partial_where, d->partial_where, -1) == 0;
}

// The src index that can fill `d`, or null.
IndexDef* compatible_index(const TableDef* src, const IndexDef* d) {
  for (IndexDef* s = src->indexes; s != nullptr; s = s->next) {
    if (same_index(d, s)) return s;
  }
  return nullptr;
}

// A table found without reporting anything.
TableDef* find_table(Connection* conn, const FromItem* item) {
  return schema_find_table(conn, item->name, item->database);
}

bool qualifies(ParseContext* pc, const TableDef* dest, const TableDef* src, const SelectNode* s) {
  Connection* conn = pc->connection;
  if (pc->with_stack != nullptr || s->with != nullptr) return false;
  if (dest->triggers != nullptr || table_is_virtual(dest)) return false;
  if (s->where != nullptr || s->result == nullptr || s->result->count != 1) return false;
  const ExprNode* star = s->result->items[0].expr;
  if (star == nullptr || star->kind != TK_ALL) return false;
  if (src == nullptr || src == dest || src->select != nullptr || table_is_virtual(src))
    return false;
  if (table_has_rowid(src) != table_has_rowid(dest) || !table_has_rowid(dest)) return false;
  if (src->column_count != dest->column_count || src->ipk_column != dest->ipk_column) return false;
  for (int i = 0; i < dest->column_count; ++i) {
    const ColumnDef* d = &dest->columns[i];
    const ColumnDef* c = &src->columns[i];
    if (d->affinity != c->affinity) return false;
    if (!same_text(d->collation, c->collation, true)) return false;
    if (d->not_null != 0 && c->not_null == 0) return false;
    if (i > 0 && !same_text(d->default_text, c->default_text, false)) return false;
  }
  for (const IndexDef* d = dest->indexes; d != nullptr; d = d->next) {
    if (compatible_index(src, d) == nullptr) return false;
  }
  if (dest->checks != nullptr) {
    const ExprItems* a = dest->checks;
    const ExprItems* b = src->checks;
    if (b == nullptr || a->count != b->count) return false;
    for (int i = 0; i < a->count; ++i) {
      if (expr_compare(b->items[i].expr, a->items[i].expr, -1) != 0) return false;
    }
  }
  if ((conn->flags & DBF_FOREIGN_KEYS) && dest->foreign_keys != nullptr) return false;
  if (conn->flags & DBF_COUNT_CHANGES) return false;
  return true;
}

}  // namespace

bool insert_transfer(ParseContext* pc, TableDef* dest, int database, SelectNode* s, int override,
                     bool* fallback) {
  Connection* conn = pc->connection;
  *fallback = false;
  if (s->from == nullptr || s->from->count != 1 || s->from->items[0].select != nullptr)
    return false;
  TableDef* src = find_table(conn, &s->from->items[0]);
  if (!qualifies(pc, dest, src, s)) return false;
  const int src_db = dml_database_of(pc, src);
  if (src_db < 0) return false;
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return true;

  int action = override;
  if (action == OE_DEFAULT_ACTION && dest->ipk_column >= 0) action = dest->rowid_conflict;
  if (action == OE_DEFAULT_ACTION || action == OE_NONE_ACTION) action = OE_ABORT_ACTION;
  bool has_unique = false;
  for (const IndexDef* ix = dest->indexes; ix != nullptr; ix = ix->next) {
    if (ix->conflict != 0) has_unique = true;
  }
  const bool need_empty = (dest->ipk_column < 0 && dest->indexes != nullptr) || has_unique ||
                          (action != OE_ABORT_ACTION && action != OE_ROLLBACK_ACTION);

  (void)dml_counter_begin(pc);
  schema_verify(pc, src_db);
  dml_begin_write(pc, database, true);
  const int src_cur = pc->cursor_count++;
  const int dest_cur = pc->cursor_count++;
  const int autoinc = dml_autoinc_begin(pc, dest, database);
  program_add_op4_int(prog, OP_OpenWrite, dest_cur, dest->root_page, database, dest->column_count);
  const int normal = emit_label(pc);
  if (need_empty) {
    const int copy = emit_label(pc);
    emit(pc, OP_Rewind, dest_cur, copy);
    emit(pc, OP_Goto, 0, normal);
    place_label(pc, copy);
  }
  program_add_op4_int(prog, OP_OpenRead, src_cur, src->root_page, src_db, src->column_count);
  const int done = emit_label(pc);
  emit(pc, OP_Rewind, src_cur, done);
  const int loop = current_address(pc);
  const int rowid = reg_alloc(pc);
  const int rec = reg_alloc(pc);
  uint8_t p5 = 0x01 | 0x02 | 0x08;
  if (dest->ipk_column >= 0) {
    emit(pc, OP_Rowid, src_cur, rowid);
    const int ok = emit_label(pc);
    emit(pc, OP_NotExists, dest_cur, ok, rowid);
    char* msg = fmt_conn(conn, "%s.%s", dest->name, dest->columns[dest->ipk_column].name);
    const int halt = emit4(pc, OP_Halt, VEXLOR_CONSTRAINT_PRIMARY_KEY, action, 0, msg, 0);
    program_change_p5(prog, halt, 2);
    conn_free(conn, msg);
    pc->may_abort = 1;
    place_label(pc, ok);
    if (autoinc != 0) emit(pc, OP_MemMax, autoinc, rowid);
  } else if (dest->indexes == nullptr) {
    emit(pc, OP_NewRowid, dest_cur, rowid, autoinc);
  } else {
    emit(pc, OP_Rowid, src_cur, rowid);
  }
  emit(pc, OP_RowData, src_cur, rec);
  const int ins = emit4(pc, OP_Insert, dest_cur, rec, rowid, dest->name, 0);
  program_change_p5(prog, ins, p5);
  emit(pc, OP_Next, src_cur, loop);
  place_label(pc, done);
  emit(pc, OP_Close, src_cur);
  emit(pc, OP_Close, dest_cur);
  for (IndexDef* d = dest->indexes; d != nullptr; d = d->next) {
    IndexDef* from = compatible_index(src, d);
    KeyDesc* skd = key_desc_of_index(pc, from);
    KeyDesc* dkd = key_desc_of_index(pc, d);
    if (skd == nullptr || dkd == nullptr) {
      key_desc_unref(skd);
      key_desc_unref(dkd);
      return true;
    }
    emit4(pc, OP_OpenRead, src_cur, from->root_page, src_db, skd, ARG4_KEYDESC);
    const int open = emit4(pc, OP_OpenWrite, dest_cur, d->root_page, database, dkd, ARG4_KEYDESC);
    program_change_p5(prog, open, 0x01);
    const int idone = emit_label(pc);
    emit(pc, OP_Rewind, src_cur, idone);
    const int iloop = current_address(pc);
    emit(pc, OP_RowKey, src_cur, rec);
    emit(pc, OP_IdxInsert, dest_cur, rec);
    emit(pc, OP_Next, src_cur, iloop);
    place_label(pc, idone);
    emit(pc, OP_Close, src_cur);
    emit(pc, OP_Close, dest_cur);
  }
  if (autoinc != 0) dml_autoinc_end(pc, dest, database, autoinc);
  if (need_empty) {
    // A dest that already holds rows takes them one by one: the caller
    // codes that after the label.
    emit(pc, OP_Halt);
    place_label(pc, normal);
    emit(pc, OP_Close, dest_cur);
    *fallback = true;
  }
  return true;
}
