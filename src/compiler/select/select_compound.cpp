// Compound selects: UNION ALL arms run one after the other into the
// destination; UNION, EXCEPT and INTERSECT build the result set in an
// ephemeral index (UNION inserts, EXCEPT deletes, INTERSECT keeps the
// rows the set already holds in a second index), which is then read back
// into the destination.  With ORDER BY or LIMIT the compound first fills
// an ephemeral table, which is sorted and limited on the way out.

#include <algorithm>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/select/select_internal.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "vm/key_desc.h"
#include "vm/program.h"

namespace {

constexpr int kMaxArms = 500;

const char* operator_name(int op) {
  switch (op) {
    case TK_ALL: return "UNION ALL";
    case TK_EXCEPT: return "EXCEPT";
    case TK_INTERSECT: return "INTERSECT";
    default: return "UNION";
  }
}

int result_count(const SelectNode* s) { return s->result != nullptr ? s->result->count : 0; }

void compile_arms(ParseContext* pc, SelectNode** arms, int n, int count, int last_set,
                  const SelectTarget* target);

// The collation of ORDER BY term `term` (naming result column k, 1-based):
// its own COLLATE, else that of the leftmost arm giving the column one.
CollationDef* term_collation(ParseContext* pc, const ExprItem* term, SelectNode** arms, int n, int k) {
  const ExprNode* e = term->expr;
  if (e != nullptr && e->kind == TK_COLLATE) return expr_collation(pc, e);
  for (int i = 0; i < n; ++i) {
    CollationDef* c = expr_collation(pc, arms[i]->result->items[k - 1].expr);
    if (c != nullptr) return c;
  }
  return nullptr;
}

// A compound with ORDER BY or LIMIT: the arms fill an ephemeral table,
// which is then sorted and read with OFFSET and LIMIT.  Without a LIMIT
// the sort goes through the external sorter (stable, records of the
// ORDER BY columns and the row); with one, through a sort index keyed by
// the ORDER BY columns and a sequence number that keeps at most LIMIT +
// OFFSET rows.
void compile_ordered(ParseContext* pc, SelectNode* s, SelectNode** arms, int n, int count,
                     int last_set, const SelectTarget* target) {
  ExprItems* order_by = s->order_by;
  ExprNode* limit_expr = s->limit;
  ExprNode* offset_expr = s->offset;
  const int rows = pc->cursor_count++;
  emit(pc, OP_OpenEphemeral, rows, count);
  SelectTarget fill{};
  fill.kind = SELECT_DEST_TABLE;
  fill.param = rows;
  // The rightmost arm's ORDER BY and LIMIT belong to the whole compound.
  s->order_by = nullptr;
  s->limit = nullptr;
  s->offset = nullptr;
  compile_arms(pc, arms, n, count, last_set, &fill);
  s->order_by = order_by;
  s->limit = limit_expr;
  s->offset = offset_expr;
  if (pc->error_count > 0 || pc->pending_kind != nullptr) return;
  const int end = emit_label(pc);
  int limit = 0;
  int offset = 0;
  select_code_limit(pc, s, end, &limit, &offset);
  int source = rows;
  int first_field = 0;
  int sorter = -1;
  bool external = false;
  int data = 0;
  if (order_by != nullptr && order_by->count > 0) {
    const int terms = order_by->count;
    external = limit == 0;
    const int seq = external ? 0 : 1;
    KeyDesc* kd = key_desc_new(pc->connection, terms, seq + count);
    if (kd == nullptr) {
      pc->connection->out_of_memory = 1;
      return;
    }
    for (int i = 0; i < terms; ++i) {
      const int k = order_by->items[i].u.x.order_by_column;
      kd->collations[i] = k > 0 ? term_collation(pc, &order_by->items[i], arms, n, k) : nullptr;
      kd->sort_orders[i] = order_by->items[i].sort_order;
    }
    sorter = pc->cursor_count++;
    emit4(pc, external ? OP_SorterOpen : OP_OpenEphemeral, sorter, terms + seq + count, 0, kd,
          ARG4_KEYDESC);
    const int keep = external ? 0 : code_sort_capacity(pc, limit, offset);
    const int key = reg_alloc_n(pc, terms + seq + count);
    const int filled = emit_label(pc);
    cache_clear(pc);
    emit(pc, OP_Rewind, rows, filled);
    const int top = current_address(pc);
    for (int i = 0; i < terms; ++i) {
      const int k = order_by->items[i].u.x.order_by_column;
      emit(pc, OP_Column, rows, k > 0 ? k - 1 : 0, key + i);
    }
    if (!external) emit(pc, OP_Sequence, sorter, key + terms);
    for (int c = 0; c < count; ++c) emit(pc, OP_Column, rows, c, key + terms + seq + c);
    const int rec = reg_alloc(pc);
    emit(pc, OP_MakeRecord, key, terms + seq + count, rec);
    if (external) {
      emit(pc, OP_SorterInsert, sorter, rec);
    } else {
      code_sort_insert(pc, sorter, rec, keep);
    }
    emit(pc, OP_Next, rows, top);
    place_label(pc, filled);
    if (pc->explain == 2) {
      emit4(pc, OP_Explain, pc->select_id, 0, 0, "USE TEMP B-TREE FOR ORDER BY", 0);
    }
    source = sorter;
    first_field = terms + seq;
    if (external) {
      source = pc->cursor_count++;
      data = reg_alloc(pc);
      emit(pc, OP_OpenPseudo, source, data, terms + count);
    }
  }
  const int out = reg_alloc_n(pc, count);
  const int step = emit_label(pc);
  cache_clear(pc);
  if (external) {
    emit(pc, OP_SorterSort, sorter, end);
  } else {
    emit(pc, source == rows ? OP_Rewind : OP_Sort, source, end);
  }
  const int top = current_address(pc);
  if (offset != 0) {
    const int past = emit(pc, OP_IfNeg, offset, 0, -1);
    emit(pc, OP_Goto, 0, step);
    program_change_p2(codegen_program(pc), past, current_address(pc));
  }
  if (external) emit(pc, OP_SorterData, sorter, data, source);
  for (int c = 0; c < count; ++c) emit(pc, OP_Column, source, first_field + c, out + c);
  select_dispose_row(pc, target, out, count, end);
  if (limit != 0) emit(pc, OP_IfZero, limit, end, -1);
  place_label(pc, step);
  emit(pc, external ? OP_SorterNext : OP_Next, external ? sorter : source, top);
  place_label(pc, end);
  cache_clear(pc);
}

// One field per result column, with the collation of the leftmost arm
// that gives the column one.
KeyDesc* compound_key_desc(ParseContext* pc, SelectNode** arms, int n, int count) {
  KeyDesc* kd = key_desc_new(pc->connection, count, 0);
  if (kd == nullptr) {
    pc->connection->out_of_memory = 1;
    return nullptr;
  }
  for (int c = 0; c < count; ++c) {
    for (int i = 0; i < n && kd->collations[c] == nullptr; ++i) {
      kd->collations[c] = expr_collation(pc, arms[i]->result->items[c].expr);
    }
  }
  return kd;
}

}  // namespace

void select_compile_compound(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  // The arms from left to right.
  SelectNode* arms[kMaxArms] = {};
  int n = 0;
  for (SelectNode* p = s; p != nullptr; p = p->prior) {
    if (n == kMaxArms) {
      parse_error(pc, "too many terms in compound SELECT");
      return;
    }
    arms[n++] = p;
  }
  std::reverse(arms, arms + n);
  for (int i = 1; i < n; ++i) {
    const char* name = operator_name(arms[i]->op);
    if (arms[i - 1]->order_by != nullptr) {
      parse_error(pc, "ORDER BY clause should come after %s not before", name);
      return;
    }
    if (arms[i - 1]->limit != nullptr) {
      parse_error(pc, "LIMIT clause should come after %s not before", name);
      return;
    }
    if (result_count(arms[i]) != result_count(arms[0])) {
      if (arms[i]->flags & SF_VALUES) {
        parse_error(pc, "all VALUES must have the same number of terms");
      } else {
        parse_error(pc, "SELECTs to the left and right of %s do not have the same number of result columns",
                    name);
      }
      return;
    }
  }
  if (s->flags & SF_RECURSIVE) {
    select_compile_recursive(pc, s, target);
    return;
  }
  // Arms up to the last set operator build the result set.
  int last_set = 0;
  for (int i = 1; i < n; ++i) {
    if (arms[i]->op != TK_ALL) last_set = i;
  }
  const int count = result_count(arms[0]);
  // The compound takes a select id of its own; its arms the following ones.
  const int saved_select_id = pc->select_id;
  pc->select_id = pc->next_select_id++;
  if (s->order_by != nullptr || s->limit != nullptr) {
    compile_ordered(pc, s, arms, n, count, last_set, target);
  } else {
    compile_arms(pc, arms, n, count, last_set, target);
  }
  pc->select_id = saved_select_id;
}

namespace {

// The plan line of a two-arm compound whose arms took select ids
// first_id and first_id + 1.
void explain_compound(ParseContext* pc, int first_id, int op) {
  if (pc->explain != 2) return;
  Connection* conn = pc->connection;
  char* line = fmt_conn(conn, "COMPOUND SUBQUERIES %d AND %d %s(%s)", first_id, first_id + 1,
                        op == TK_ALL ? "" : "USING TEMP B-TREE ", operator_name(op));
  if (line != nullptr) {
    emit4(pc, OP_Explain, pc->select_id, 0, 0, line, 0);
    conn_free(conn, line);
  }
}

void compile_arms(ParseContext* pc, SelectNode** arms, int n, int count, int last_set,
                  const SelectTarget* target) {
  if (last_set == 0) {
    const int first_id = pc->next_select_id;
    for (int i = 0; i < n && pc->error_count == 0; ++i) select_compile_arm(pc, arms[i], target);
    if (n == 2) explain_compound(pc, first_id, TK_ALL);
    return;
  }
  // The result set.
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  KeyDesc* kd = compound_key_desc(pc, arms, n, count);
  if (kd == nullptr) return;
  int set = pc->cursor_count++;
  emit4(pc, OP_OpenEphemeral, set, count, 0, kd, ARG4_KEYDESC);
  const int first_id = pc->next_select_id;
  for (int i = 0; i <= last_set && pc->error_count == 0; ++i) {
    SelectTarget arm{};
    const int op = i == 0 ? static_cast<int>(TK_UNION) : static_cast<int>(arms[i]->op);
    if (op == TK_EXCEPT) {
      arm.kind = SELECT_DEST_EXCEPT;
      arm.param = set;
    } else if (op == TK_INTERSECT) {
      const int kept = pc->cursor_count++;
      KeyDesc* kd2 = compound_key_desc(pc, arms, n, count);
      if (kd2 == nullptr) return;
      emit4(pc, OP_OpenEphemeral, kept, count, 0, kd2, ARG4_KEYDESC);
      arm.kind = SELECT_DEST_INTERSECT;
      arm.param = set;
      arm.param2 = kept;
      select_compile_arm(pc, arms[i], &arm);
      emit(pc, OP_Close, set);
      set = kept;
      continue;
    } else {
      arm.kind = SELECT_DEST_UNION;
      arm.param = set;
    }
    select_compile_arm(pc, arms[i], &arm);
  }
  if (n == 2) explain_compound(pc, first_id, arms[1]->op);
  // Read the set back.
  const int end = emit_label(pc);
  const int base = reg_alloc_n(pc, count);
  cache_clear(pc);
  emit(pc, OP_Rewind, set, end);
  const int top = current_address(pc);
  for (int c = 0; c < count; ++c) emit(pc, OP_Column, set, c, base + c);
  select_dispose_row(pc, target, base, count, end);
  emit(pc, OP_Next, set, top);
  place_label(pc, end);
  emit(pc, OP_Close, set);
  cache_clear(pc);
  // UNION ALL arms after the last set operator add their rows as they are.
  for (int i = last_set + 1; i < n && pc->error_count == 0; ++i) select_compile_arm(pc, arms[i], target);
}

}  // namespace
