// Aggregate queries without GROUP BY: one loop over the FROM tables
// that steps every aggregate of the result list, then one output row.
//
// Analysis gives each aggregate call of the result list (and each column
// read outside an aggregate, a "bare" column) an accumulator register and
// points the node at this query's AggInfo; the expression coder then asks
// aggregate_code for the register of such a node.  Bare columns are
// copied into their registers after every step, except when min() or
// max() reports that the row is not its new extreme: then the bare
// columns keep the values of the row holding the minimum or maximum.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/select/select_internal.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "functions/builtins.h"
#include "planner/plan.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/value.h"

// One accumulator: an aggregate call or a bare column.
struct AggEntry {
  ExprNode* node;     // borrowed from the select's result list
  FunctionDef* def;   // null for a column
  int32_t reg;
  int32_t distinct_cursor;  // -1 unless the call is DISTINCT
};

struct AggInfo {
  int32_t count;
  int32_t capacity;
  AggEntry* entries;  // owned (conn_alloc)
};

namespace {

int aggregate_code(ParseContext* pc, ExprNode* e, int target) {
  (void)pc;
  (void)target;
  return e->agg_info->entries[e->agg_slot].reg;
}

bool add_entry(Connection* conn, AggInfo* info, ExprNode* e, FunctionDef* def) {
  if (info->count == info->capacity) {
    const int n = info->capacity == 0 ? 8 : info->capacity * 2;
    auto* grown = static_cast<AggEntry*>(
        conn_realloc(conn, info->entries, static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(AggEntry))));
    if (grown == nullptr) return false;
    info->entries = grown;
    info->capacity = n;
  }
  AggEntry* a = &info->entries[info->count];
  a->node = e;
  a->def = def;
  a->reg = 0;
  a->distinct_cursor = -1;
  e->agg_info = info;
  e->agg_slot = static_cast<int16_t>(info->count);
  info->count++;
  return true;
}

// Collects the accumulators of e.  False after an error (reported) or
// when e holds a form this compiler leaves alone (*unsupported).
bool collect(ParseContext* pc, AggInfo* info, ExprNode* e, bool* unsupported) {
  if (e == nullptr || (e->flags & EF_TOKEN_ONLY)) return true;
  Connection* conn = pc->connection;
  if (e->flags & EF_IS_SELECT) {
    *unsupported = true;
    return false;
  }
  if ((e->flags & EF_REDUCED) == 0 && e->kind == TK_COLUMN_REF && e->cursor >= 0) {
    e->kind = TK_AGG_COLUMN_REF;
    return add_entry(conn, info, e, nullptr);
  }
  if (e->kind == TK_AGG_CALL) {
    if (e->kind2 != 0) {
      *unsupported = true;
      return false;
    }
    ExprItems* args = e->x.list;
    const int n = args != nullptr ? args->count : 0;
    const char* name = e->u.text;
    const uint8_t enc = conn->text_encoding != 0 ? conn->text_encoding : ENC_UTF8;
    FunctionDef* def =
        conn_find_function(conn, name, static_cast<int>(strlen(name)), n, enc, false);
    if (def == nullptr || def->step == nullptr) {
      parse_error(pc, "unknown function: %s()", name);
      return false;
    }
    if ((e->flags & EF_DISTINCT) && n != 1) {
      parse_error(pc, "DISTINCT aggregates must have exactly one argument");
      return false;
    }
    // The arguments are read from the cursors at each step.
    for (int i = 0; i < n; ++i) {
      if (args->items[i].expr != nullptr && (args->items[i].expr->flags & EF_IS_SELECT)) {
        *unsupported = true;
        return false;
      }
    }
    return add_entry(conn, info, e, def);
  }
  if (!collect(pc, info, e->left, unsupported) || !collect(pc, info, e->right, unsupported)) {
    return false;
  }
  ExprItems* list = e->x.list;
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    if (!collect(pc, info, list->items[i].expr, unsupported)) return false;
  }
  return true;
}

// One step of every aggregate and the copy of the bare columns.
void code_update(ParseContext* pc, AggInfo* info) {
  Program* prog = codegen_program(pc);
  bool has_columns = false;
  for (int i = 0; i < info->count; ++i) has_columns = has_columns || info->entries[i].def == nullptr;
  int skip = 0;
  for (int i = 0; i < info->count; ++i) {
    AggEntry* a = &info->entries[i];
    if (a->def == nullptr) continue;
    ExprItems* args = a->node->x.list;
    const int n = args != nullptr ? args->count : 0;
    const int first = n > 0 ? reg_get_temp_range(pc, n) : 0;
    for (int k = 0; k < n; ++k) expr_code(pc, args->items[k].expr, first + k);
    const int next = emit_label(pc);
    if (a->distinct_cursor >= 0) {
      const int found = emit(pc, OP_Found, a->distinct_cursor, next, first);
      program_change_p4(prog, found, nullptr, ARG4_INT32, 1);
      const int rec = reg_get_temp(pc);
      emit(pc, OP_MakeRecord, first, 1, rec);
      emit(pc, OP_IdxInsert, a->distinct_cursor, rec);
      reg_release_temp(pc, rec);
    }
    if (a->def->flags & FN_NEEDS_COLLATION) {
      CollationDef* coll = n > 0 ? expr_collation(pc, args->items[0].expr) : nullptr;
      if (has_columns && skip == 0) skip = reg_alloc(pc);
      emit4(pc, OP_CollSeq, skip, 0, 0, coll, ARG4_COLLATION);
    }
    const int step = emit4(pc, OP_AggStep, 0, first, a->reg, a->def, ARG4_FUNCTION);
    program_change_p5(prog, step, static_cast<uint8_t>(n));
    place_label(pc, next);
    if (n > 0) reg_release_temp_range(pc, first, n);
    cache_clear(pc);
  }
  const int past = emit_label(pc);
  if (skip != 0) emit(pc, OP_If, skip, past);
  for (int i = 0; i < info->count; ++i) {
    AggEntry* a = &info->entries[i];
    if (a->def != nullptr) continue;
    expr_code_get_column_of_table(pc, a->node->table, a->node->cursor, a->node->column, a->reg);
  }
  place_label(pc, past);
}

// Key description of a DISTINCT aggregate's index over its argument.
KeyDesc* argument_key_desc(ParseContext* pc, ExprNode* call) {
  KeyDesc* kd = key_desc_new(pc->connection, 1, 0);
  if (kd == nullptr) {
    pc->connection->out_of_memory = 1;
    return nullptr;
  }
  kd->collations[0] = expr_collation(pc, call->x.list->items[0].expr);
  return kd;
}

}  // namespace

bool select_aggregate_supported(const SelectNode* s) {
  return s->group_by == nullptr && s->having == nullptr;
}

void select_compile_aggregate(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  Connection* conn = pc->connection;
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  static const bool hook_installed = (aggregate_coder = aggregate_code, true);
  (void)hook_installed;
  AggInfo info{};
  bool unsupported = false;
  for (int i = 0; s->result != nullptr && i < s->result->count; ++i) {
    if (!collect(pc, &info, s->result->items[i].expr, &unsupported)) break;
  }
  if (unsupported || pc->error_count > 0 || conn->out_of_memory) {
    if (unsupported && pc->pending_kind == nullptr) pc->pending_kind = "SELECT";
    conn_free(conn, info.entries);
    return;
  }
  const int saved_select_id = pc->select_id;
  pc->select_id = pc->next_select_id++;
  const int count = s->result != nullptr ? s->result->count : 0;
  const int end = emit_label(pc);
  int limit = 0;
  int offset = 0;
  select_code_limit(pc, s, end, &limit, &offset);
  // Reset: every accumulator NULL, the DISTINCT indexes empty.
  const int first = reg_alloc_n(pc, info.count > 0 ? info.count : 1);
  for (int i = 0; i < info.count; ++i) info.entries[i].reg = first + i;
  if (info.count > 0) emit(pc, OP_Null, 0, first, first + info.count - 1);
  for (int i = 0; i < info.count; ++i) {
    AggEntry* a = &info.entries[i];
    if (a->def == nullptr || (a->node->flags & EF_DISTINCT) == 0) continue;
    a->distinct_cursor = pc->cursor_count++;
    KeyDesc* kd = argument_key_desc(pc, a->node);
    if (kd == nullptr) break;
    emit4(pc, OP_OpenEphemeral, a->distinct_cursor, 0, 0, kd, ARG4_KEYDESC);
  }
  PlanInfo* plan = plan_begin(pc, s->from, s->where, nullptr, s->result, 0, 0);
  if (plan == nullptr) {
    conn_free(conn, info.entries);
    pc->select_id = saved_select_id;
    return;
  }
  code_update(pc, &info);
  plan_end(plan);
  for (int i = 0; i < info.count; ++i) {
    AggEntry* a = &info.entries[i];
    if (a->def == nullptr) continue;
    ExprItems* args = a->node->x.list;
    emit4(pc, OP_AggFinal, a->reg, args != nullptr ? args->count : 0, 0, a->def, ARG4_FUNCTION);
  }
  cache_clear(pc);
  // The one output row.
  if (offset != 0) {
    const int past = emit(pc, OP_IfNeg, offset, 0, -1);
    emit(pc, OP_Goto, 0, end);
    program_change_p2(prog, past, current_address(pc));
  }
  const int base = reg_alloc_n(pc, count);
  if (target->kind != SELECT_DEST_EXISTS) {
    (void)expr_code_list(pc, s->result, base, CODE_LIST_COPY);
  }
  select_dispose_row(pc, target, base, count, end);
  place_label(pc, end);
  // The nodes no longer need the accumulators.
  for (int i = 0; i < info.count; ++i) info.entries[i].node->agg_info = nullptr;
  conn_free(conn, info.entries);
  pc->select_id = saved_select_id;
}
