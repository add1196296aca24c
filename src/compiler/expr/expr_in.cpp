// IN membership, the choice of the set an IN tests against, and
// subqueries used as values (IN sets, scalar SELECT, EXISTS).

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/value.h"

// Turns an IN test or a subquery used as a value into VM instructions. expr_code_in asks
// expr_find_in_index what to probe: an existing table or index is tried first, then plain
// comparisons, and otherwise expr_code_subselect fills an ephemeral set. The kind that comes back
// decides which probe instructions follow, and e->cursor carries the cursor from one step to the
// next. Sub-selects are compiled through this pointer, so it must be set before one is reached;
// while it is null, compile_subselect reports a parse error.
SubselectCompiler subselect_compiler = nullptr;

namespace {

// Combined with the affinity in P5 of a comparison: the jump is then also taken when an operand is
// NULL.
constexpr uint8_t CMP_JUMP_IF_NULL = 0x10;

// A null or empty list counts as constant. A bound variable passes too, since its value stays the
// same while the statement runs.
bool list_is_constant(ExprItems* list) {
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    if (!expr_is_constant(list->items[i].expr, CONST_PLAIN)) return false;
  }
  return true;
}

// Affinity of comparing the left operand of IN with its set.
char in_affinity(const ExprNode* e) {
  const char aff = expr_affinity(e->left);
  // Both sides count for a sub-select. A numeric affinity on either side gives AFF_NUMERIC, while
  // TEXT against TEXT gives AFF_BLOB, because neither side then needs converting.
  if (e->flags & EF_IS_SELECT) {
    const SelectNode* s = e->x.select;
    if (s != nullptr && s->result != nullptr && s->result->count > 0) {
      return expr_compare_affinity(s->result->items[0].expr, aff);
    }
  }
  return aff != 0 ? aff : AFF_BLOB;
}

void set_p5(ParseContext* pc, int addr, int p5) {
  Program* prog = codegen_program(pc);
  if (prog != nullptr) program_change_p5(prog, addr, static_cast<uint8_t>(p5));
}

void set_p4_int(ParseContext* pc, int addr, int value) {
  Program* prog = codegen_program(pc);
  if (prog != nullptr) program_change_p4(prog, addr, nullptr, ARG4_INT32, value);
}

// Completes a forward jump: the instruction at addr was emitted before its target was known and
// will now land on the next instruction emitted.
void patch_p2_here(ParseContext* pc, int addr) {
  Program* prog = codegen_program(pc);
  if (prog != nullptr) program_change_p2(prog, addr, current_address(pc));
}

// The register is NULL exactly when the set of `cursor` holds a NULL
// (NULL keys sort first).
void set_has_null_flag(ParseContext* pc, int cursor, int reg) {
  // The 0 stays in place for an empty set, because Rewind then jumps past the Column. Otherwise
  // the register receives the first key, whatever its value, so it can be tested for NULL but not
  // used as a boolean.
  emit(pc, OP_Integer, 0, reg);
  const int rewind = emit(pc, OP_Rewind, cursor, 0);
  const int col = emit(pc, OP_Column, cursor, 0, reg);
  set_p5(pc, col, 0x80);
  patch_p2_here(pc, rewind);
}

// For SUBSELECT_SET param is the cursor to fill; for SUBSELECT_EXISTS and SUBSELECT_MEMORY it is
// the result register.
void compile_subselect(ParseContext* pc, SelectNode* s, int destination, int param, char aff) {
  if (subselect_compiler == nullptr) {
    parse_error(pc, "subqueries cannot be compiled yet");
    return;
  }
  subselect_compiler(pc, s, destination, param, aff);
}

// Index of the database whose schema is `schema`, or -1.
int database_of(Connection* conn, const SchemaDef* schema) {
  for (int i = 0; conn != nullptr && i < conn->database_count; ++i) {
    if (conn->databases[i].schema == schema && schema != nullptr) return i;
  }
  return -1;
}

// The statement reads database `db`: its Transaction checks the cookie.
void note_schema_read(ParseContext* pc, int db) {
  // Also drops the -1 that database_of returns when it finds no match, which would be an invalid
  // shift count below.
  if (db < 0 || db >= PARSE_MAX_DATABASES) return;
  const SchemaDef* schema = pc->connection->databases[db].schema;
  // The first read fixes the cookie to check, and later reads of the same database leave it alone.
  // Database 2 uses bit 1u << 2, which is 4.
  if ((pc->cookie_mask & (1u << db)) == 0) {
    pc->cookie_mask |= 1u << db;
    pc->cookie_values[db] = schema != nullptr ? schema->schema_cookie : 0;
  }
}

// The key description of an index's key columns.  Owned by the caller.
KeyDesc* index_key_desc(ParseContext* pc, const IndexDef* ix) {
  const int n = ix->key_column_count;
  // With key_column_count 2 and column_count 3, two columns get a collation and a sort order and
  // the third is merely counted as extra.
  KeyDesc* key = key_desc_new(pc->connection, n, ix->column_count - n);
  if (key == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) {
    key->collations[i] = collation_locate(pc, ix->collations[i]);
    key->sort_orders[i] = ix->sort_orders[i];
  }
  return key;
}

// A sub-select of the form SELECT col FROM table, whose table or index
// can be searched directly: its only result column, else null.
const ExprNode* simple_in_column(const ExprNode* e) {
  if ((e->flags & EF_IS_SELECT) == 0 || e->x.select == nullptr) return nullptr;
  const SelectNode* s = e->x.select;
  // A filter, a limit, an aggregate or a second arm could make the result differ from what one
  // b-tree holds, and a join has no single b-tree to open.
  if (s->prior != nullptr || (s->flags & (SF_DISTINCT | SF_AGGREGATE)) || s->limit != nullptr ||
      s->where != nullptr || s->from == nullptr || s->from->count != 1) {
    return nullptr;
  }
  const FromItem* item = &s->from->items[0];
  if (item->select != nullptr || item->table == nullptr || table_is_virtual(item->table) ||
      item->table->select != nullptr) {
    return nullptr;
  }
  if (s->result == nullptr || s->result->count != 1) return nullptr;
  const ExprNode* col = s->result->items[0].expr;
  // A column of some outer table would be one value per outer row, not the contents of this table.
  if (col == nullptr || col->kind != TK_COLUMN_REF || col->table != item->table) return nullptr;
  return col;
}

// Opens `cursor` on the table or a usable index of the sub-select's
// table.  Returns the kind, or 0 when neither serves.
int open_in_source(ParseContext* pc, ExprNode* e, const ExprNode* col, int cursor, int flags,
                   int* has_null_reg) {
  Connection* conn = pc->connection;
  TableDef* table = col->table;
  const int db = database_of(conn, table->schema);
  if (db < 0) return 0;
  // A negative column is the rowid, so the table's own b-tree is the set. A rowid is never NULL,
  // which is why has_null_reg is left untouched here.
  if (col->column < 0) {
    note_schema_read(pc, db);
    const int once = code_once(pc);
    const int open = emit(pc, OP_OpenRead, cursor, table->root_page, db);
    set_p4_int(pc, open, table->column_count);
    patch_p2_here(pc, once);
    return IN_KIND_ROWID;
  }
  const char aff = in_affinity(e);
  const char col_aff = table->columns[col->column].affinity;
  // An index holds values already converted by the column's affinity, so it serves only if the
  // comparison agrees with that form. A numeric left operand against a TEXT column gives
  // AFF_NUMERIC, and the index is refused; two TEXT sides give AFF_BLOB, and it is accepted.
  const bool affinity_ok = aff == AFF_BLOB || (aff == AFF_TEXT && col_aff == AFF_TEXT) ||
                           (aff != AFF_TEXT && col_aff >= AFF_NUMERIC);
  if (!affinity_ok) return 0;
  CollationDef* coll = expr_comparison_collation(pc, e->left, col);
  const char* coll_name = coll != nullptr ? coll->name : "BINARY";
  for (IndexDef* ix = table->indexes; ix != nullptr; ix = ix->next) {
    // The tested column must lead the index, and the index must be ordered by the collation of the
    // comparison; otherwise a probe could miss values that compare equal.
    if (ix->columns[0] != col->column || !name_eq(ix->collations[0], coll_name)) continue;
    // A loop takes each value of the index once per entry, so only a
    // unique one-column index yields each value once.
    if ((flags & (IN_LOOKUP_MEMBERSHIP | IN_LOOKUP_LOOP)) &&
        (ix->key_column_count != 1 || ix->conflict == 0)) {
      continue;
    }
    note_schema_read(pc, db);
    const int once = code_once(pc);
    const int open = emit(pc, OP_OpenRead, cursor, ix->root_page, db);
    KeyDesc* key = index_key_desc(pc, ix);
    Program* prog = codegen_program(pc);
    // Once attached, the key belongs to the program. Without a program the reference has to be
    // dropped here or it would leak.
    if (key != nullptr && prog != nullptr) {
      program_change_p4(prog, open, key, ARG4_KEYDESC);
    } else {
      key_desc_unref(key);
    }
    // If the column cannot hold NULL, the caller's value stays. expr_code_in starts with 0 and
    // reads that as permission to use the shorter probe.
    if (has_null_reg != nullptr && expr_can_be_null(col)) {
      *has_null_reg = reg_alloc(pc);
      set_has_null_flag(pc, cursor, *has_null_reg);
    }
    patch_p2_here(pc, once);
    return ix->sort_orders[0] ? IN_KIND_INDEX_DESC : IN_KIND_INDEX_ASC;
  }
  return 0;
}

}  // namespace

// Returns the register that holds a scalar or EXISTS result. For IN it returns 0, and the set is
// reached through e->cursor.
int expr_code_subselect(ParseContext* pc, ExprNode* e, int has_null_reg, bool rowid_set) {
  Connection* conn = pc->connection;
  int result = 0;
  // Code under the once guard is skipped on later passes, so register contents cached while
  // generating it must not be relied on after it.
  cache_push(pc);
  int once = -1;
  // An uncorrelated subquery gives the same result for each outer row and is evaluated once. With
  // once at -1 the code runs on every pass.
  if ((e->flags & EF_CORRELATED) == 0) once = code_once(pc);
  if (pc->explain == 2) {
    char* detail = fmt_conn(conn, "EXECUTE %s%s SUBQUERY %d", once < 0 ? "CORRELATED " : "",
                            e->kind == TK_IN ? "LIST" : "SCALAR", pc->next_select_id);
    if (detail != nullptr) {
      emit4(pc, OP_Explain, pc->select_id, 0, 0, detail, 0);
      conn_free(conn, detail);
    }
  }
  if (e->kind == TK_IN) {
    e->cursor = pc->cursor_count++;
    // A rowid set is a table keyed by integers and needs no key description; any other set is an
    // index of one column.
    const int open = emit(pc, OP_OpenEphemeral, e->cursor, rowid_set ? 0 : 1);
    KeyDesc* key = rowid_set ? nullptr : key_desc_new(conn, 1, 0);
    if (e->flags & EF_IS_SELECT) {
      SelectNode* s = e->x.select;
      if (s != nullptr) {
        s->limit_register = 0;
        const ExprNode* first =
            s->result != nullptr && s->result->count > 0 ? s->result->items[0].expr : nullptr;
        if (key != nullptr) key->collations[0] = expr_comparison_collation(pc, e->left, first);
        compile_subselect(pc, s, SUBSELECT_SET, e->cursor, expr_affinity(e->left));
      }
    } else {
      ExprItems* list = e->x.list;
      // The list has no affinity of its own, so its items take that of the left operand. With an
      // INTEGER column on the left, MakeRecord stores '5' as 5, the form in which the probe will
      // look for it.
      char aff = expr_affinity(e->left);
      if (aff == 0) aff = AFF_BLOB;
      if (key != nullptr) key->collations[0] = expr_collation(pc, e->left);
      const int value = reg_get_temp(pc);
      const int record = reg_get_temp(pc);
      // Membership depends on the rowid alone, so one NULL register serves as the row data of each
      // insert.
      if (rowid_set) emit(pc, OP_Null, 0, record);
      const char letters[2] = {aff, 0};
      for (int i = 0; list != nullptr && i < list->count; ++i) {
        ExprNode* item = list->items[i].expr;
        if (once >= 0 && !expr_is_constant(item, CONST_PLAIN)) {
          // A value that changes per row: rebuild the set every time.
          Program* prog = codegen_program(pc);
          if (prog != nullptr) program_change_to_noop(prog, once);
          // Also keeps the end of the function from patching an instruction that is no longer a
          // guard.
          once = -1;
        }
        int v = 0;
        // A literal integer needs no register. The list 3, 3, 5 ends up as two rows, because equal
        // rowids share one row.
        if (rowid_set && expr_int_value(item, &v)) {
          emit(pc, OP_InsertInt, e->cursor, record, v);
          continue;
        }
        const int r = expr_code_target(pc, item, value);
        if (rowid_set) {
          // A value that is no integer (NULL, 'abc', 5.5) equals no rowid.
          const int skip = emit_label(pc);
          emit(pc, OP_MustBeInt, r, skip);
          emit(pc, OP_Insert, e->cursor, record, r);
          place_label(pc, skip);
        } else {
          emit4(pc, OP_MakeRecord, r, 1, record, letters, 1);
          // MakeRecord may convert r in place, so a column value cached in that register can no
          // longer be reused.
          cache_affinity_change(pc, r, 1);
          emit(pc, OP_IdxInsert, e->cursor, record);
        }
      }
      reg_release_temp(pc, value);
      reg_release_temp(pc, record);
    }
    if (key != nullptr) {
      Program* prog = codegen_program(pc);
      if (prog != nullptr) {
        program_change_p4(prog, open, key, ARG4_KEYDESC);
      } else {
        key_desc_unref(key);
      }
    }
  } else if (e->flags & EF_IS_SELECT) {
    SelectNode* s = e->x.select;
    result = reg_alloc(pc);
    const bool exists = e->kind == TK_EXISTS;
    // This is the answer when the sub-select yields no row: 0 for EXISTS, NULL for a scalar.
    emit(pc, exists ? OP_Integer : OP_Null, 0, result);
    if (s != nullptr) {
      // The first row settles either use, so LIMIT 1 ends the loop there. The old limit tree is
      // freed because its pointer is about to be replaced.
      expr_free(conn, s->limit);
      s->limit = expr_new_int(pc, TK_INTEGER, 1);
      compile_subselect(pc, s, exists ? SUBSELECT_EXISTS : SUBSELECT_MEMORY, result, 0);
    }
  }
  // Must follow the inserts, to see the finished set, and stay before the once jump lands, so that
  // it is skipped together with them.
  if (has_null_reg != 0) set_has_null_flag(pc, e->cursor, has_null_reg);
  if (once >= 0) patch_p2_here(pc, once);
  cache_pop(pc);
  return result;
}

int expr_find_in_index(ParseContext* pc, ExprNode* e, int flags, int* has_null_reg) {
  // Used when an existing b-tree serves. expr_code_subselect takes a cursor number of its own for
  // the set it builds.
  const int cursor = pc->cursor_count++;
  const bool is_list = (e->flags & EF_IS_SELECT) == 0;
  if (const ExprNode* col = simple_in_column(e)) {
    const int kind = open_in_source(pc, e, col, cursor, flags, has_null_reg);
    if (kind != 0) {
      e->cursor = cursor;
      return kind;
    }
  }
  ExprItems* list = is_list ? e->x.list : nullptr;
  // Up to two values are compared directly, and so is a list that would have to be rebuilt per
  // row. IN (1, 2) takes this path, while IN (1, 2, 3) builds a set. No cursor is opened, so the
  // caller must emit the comparisons itself.
  if ((flags & IN_LOOKUP_NOOP_OK) && is_list && list != nullptr &&
      (!list_is_constant(list) || list->count <= 2)) {
    return IN_KIND_NOOP;
  }
  bool rowid = false;
  int null_reg = 0;
  const uint32_t saved_estimate = pc->query_loop_estimate;
  if (flags & IN_LOOKUP_LOOP) {
    pc->query_loop_estimate = 0;
    const ExprNode* left = e->left;
    // When the left operand is the rowid, the list is stored as integers, which a loop can use
    // directly to seek rows.
    rowid = is_list && left != nullptr && left->kind == TK_COLUMN_REF && left->column < 0;
  } else if (has_null_reg != nullptr) {
    null_reg = reg_alloc(pc);
    *has_null_reg = null_reg;
  }
  (void)expr_code_subselect(pc, e, null_reg, rowid);
  pc->query_loop_estimate = saved_estimate;
  return rowid ? IN_KIND_ROWID : IN_KIND_EPHEMERAL;
}

// Falls through when the value is in the set, jumps to label_false when it is not, and to
// label_null when the answer is unknown. Passing the same label twice gives up the last
// distinction and yields shorter code.
void expr_code_in(ParseContext* pc, ExprNode* e, int label_false, int label_null) {
  int has_null = 0;
  const bool distinct_labels = label_false != label_null;
  const int kind = expr_find_in_index(pc, e, IN_LOOKUP_NOOP_OK | IN_LOOKUP_MEMBERSHIP,
                                      distinct_labels ? &has_null : nullptr);
  const char aff = in_affinity(e);
  cache_push(pc);
  const int left = reg_get_temp(pc);
  expr_code(pc, e->left, left);
  if (kind == IN_KIND_NOOP) {
    CollationDef* coll = expr_collation(pc, e->left);
    const int ok = emit_label(pc);
    int null_reg = 0;
    if (distinct_labels) {
      null_reg = reg_get_temp(pc);
      // ANDing a value with itself is NULL exactly when the value is. Later NULL items make the
      // register NULL for good: 5 IN (1, NULL) computes 5 & 5, then 5 & NULL, and ends at
      // label_null.
      emit(pc, OP_BitAnd, left, left, null_reg);
    }
    ExprItems* list = e->x.list;
    const int n = list->count;
    for (int i = 0; i < n; ++i) {
      ExprNode* item = list->items[i].expr;
      int t = 0;
      const int r = expr_code_temp(pc, item, &t);
      if (null_reg != 0 && expr_can_be_null(item)) emit(pc, OP_BitAnd, null_reg, r, null_reg);
      int addr;
      // A match jumps to ok. When NULL need not be told apart, the last test is inverted, so that
      // a match falls through and anything else, NULL included, goes to label_false.
      if (i < n - 1 || distinct_labels) {
        addr = coll != nullptr ? emit4(pc, OP_Eq, r, ok, left, coll, ARG4_COLLATION)
                               : emit(pc, OP_Eq, r, ok, left);
        set_p5(pc, addr, aff);
      } else {
        addr = coll != nullptr ? emit4(pc, OP_Ne, r, label_false, left, coll, ARG4_COLLATION)
                               : emit(pc, OP_Ne, r, label_false, left);
        set_p5(pc, addr, aff | CMP_JUMP_IF_NULL);
      }
      reg_release_temp(pc, t);
    }
    if (null_reg != 0) {
      emit(pc, OP_IsNull, null_reg, label_null);
      emit(pc, OP_Goto, 0, label_false);
    }
    place_label(pc, ok);
    reg_release_temp(pc, null_reg);
  } else {
    if (expr_can_be_null(e->left)) {
      if (!distinct_labels) {
        emit(pc, OP_IsNull, left, label_null);
      } else {
        const int skip = emit(pc, OP_NotNull, left, 0);
        emit(pc, OP_Rewind, e->cursor, label_false);  // NULL IN (empty set) is false
        emit(pc, OP_Goto, 0, label_null);
        patch_p2_here(pc, skip);
      }
    }
    if (kind == IN_KIND_ROWID) {
      // A value that cannot become an integer equals no rowid, so the answer is already false.
      emit(pc, OP_MustBeInt, left, label_false);
      cache_affinity_change(pc, left, 1);
      emit(pc, OP_NotExists, e->cursor, label_false, left);
    } else {
      const char letters[2] = {aff, 0};
      // The probe must be converted just as the stored keys were; otherwise the text '5' would not
      // find the number 5.
      emit4(pc, OP_Affinity, left, 1, 0, letters, 1);
      cache_affinity_change(pc, left, 1);
      // P4 of 1 says that the key is the single register left, not a finished record.
      if (has_null == 0) {
        const int addr = emit(pc, OP_NotFound, e->cursor, label_false, left);
        set_p4_int(pc, addr, 1);
      } else {
        const int found = emit(pc, OP_Found, e->cursor, 0, left);
        set_p4_int(pc, found, 1);
        // A value that was not found in a set holding a NULL is unknown, not false.
        emit(pc, OP_IsNull, has_null, label_null);
        emit(pc, OP_Goto, 0, label_false);
        patch_p2_here(pc, found);
      }
    }
  }
  reg_release_temp(pc, left);
  cache_pop(pc);
}
