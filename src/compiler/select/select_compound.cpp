// Compound selects without ORDER BY or LIMIT: UNION ALL arms run one after
// the other into the destination; UNION, EXCEPT and INTERSECT build the
// result set in an ephemeral index (UNION inserts, EXCEPT deletes,
// INTERSECT keeps the rows the set already holds in a second index),
// which is then read back into the destination.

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
  SelectNode* arms[kMaxArms];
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
  // Not built yet: ORDER BY or LIMIT on the compound, and UNION ALL
  // after a set operator.
  int last_set = 0;
  for (int i = 1; i < n; ++i) {
    if (arms[i]->op != TK_ALL) last_set = i;
  }
  bool pending = s->order_by != nullptr || s->limit != nullptr;
  for (int i = last_set + 1; i < n && last_set > 0; ++i) pending = pending || arms[i]->op == TK_ALL;
  if (pending) {
    if (pc->pending_kind == nullptr) pc->pending_kind = "SELECT";
    return;
  }
  const int count = result_count(arms[0]);
  // The compound takes a select id of its own; its arms the following ones.
  const int saved_select_id = pc->select_id;
  pc->select_id = pc->next_select_id++;
  compile_arms(pc, arms, n, count, last_set, target);
  pc->select_id = saved_select_id;
}

namespace {

void compile_arms(ParseContext* pc, SelectNode** arms, int n, int count, int last_set,
                  const SelectTarget* target) {
  Connection* conn = pc->connection;
  if (last_set == 0) {
    for (int i = 0; i < n && pc->error_count == 0; ++i) select_compile_arm(pc, arms[i], target);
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
  for (int i = 0; i < n && pc->error_count == 0; ++i) {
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
  if (pc->explain == 2 && n == 2) {
    char* line = fmt_conn(conn, "COMPOUND SUBQUERIES %d AND %d USING TEMP B-TREE (%s)", first_id,
                          first_id + 1, operator_name(arms[1]->op));
    if (line != nullptr) {
      emit4(pc, OP_Explain, pc->select_id, 0, 0, line, 0);
      conn_free(conn, line);
    }
  }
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
}

}  // namespace
