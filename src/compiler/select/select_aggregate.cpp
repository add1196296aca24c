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
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/select/select_internal.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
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
  int32_t position;   // GROUP BY: the column's field in the sort record
  bool in_arguments;  // GROUP BY: a column read by an aggregate's arguments
};

struct AggInfo {
  const FromList* from;  // the query's FROM list: the cursors it reads
  int32_t count;
  int32_t capacity;
  AggEntry* entries;  // owned (conn_alloc)
  bool grouped;       // columns are read from the sort record
  int32_t group_count;
  int32_t column_count;  // distinct (cursor, column) pairs in the sort record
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
  a->position = -1;
  a->in_arguments = false;
  e->agg_info = info;
  e->agg_slot = static_cast<int16_t>(info->count);
  info->count++;
  return true;
}

// Collects the accumulators of e.  False after an error (reported) or
// when e holds a form this compiler leaves alone (*unsupported).
// The field of (cursor, column) in the sort record of a grouped query,
// shared by every node reading it.
int column_position(AggInfo* info, const ExprNode* e) {
  for (int i = 0; i < info->count; ++i) {
    const AggEntry* a = &info->entries[i];
    if (a->def == nullptr && a->node->cursor == e->cursor && a->node->column == e->column) {
      return a->position;
    }
  }
  return info->column_count++;
}

bool collect_in(ParseContext* pc, AggInfo* info, ExprNode* e, bool in_args, bool* unsupported);

bool collect(ParseContext* pc, AggInfo* info, ExprNode* e, bool* unsupported) {
  return collect_in(pc, info, e, false, unsupported);
}

bool collect_list(ParseContext* pc, AggInfo* info, ExprItems* list, bool in_args, bool* unsupported) {
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    if (!collect_in(pc, info, list->items[i].expr, in_args, unsupported)) return false;
  }
  return true;
}

bool reads_from(const AggInfo* info, int cursor) {
  for (int i = 0; info->from != nullptr && i < info->from->count; ++i) {
    if (info->from->items[i].cursor == cursor) return true;
  }
  return false;
}

bool collect_select(ParseContext* pc, AggInfo* info, SelectNode* s, int depth, bool in_args,
                    bool* unsupported);
bool collect_call(ParseContext* pc, AggInfo* info, ExprNode* e, bool in_args, bool* unsupported);

// Collects within a subquery `depth` levels down: its references to this
// query's columns become accumulator columns (the subquery is computed
// when the group is output); its own aggregates are left to it.
bool collect_nested(ParseContext* pc, AggInfo* info, ExprNode* e, int depth, bool in_args,
                    bool* unsupported) {
  if (e == nullptr || (e->flags & EF_TOKEN_ONLY)) return true;
  if (e->flags & EF_IS_SELECT) return collect_select(pc, info, e->x.select, depth + 1, in_args, unsupported);
  if ((e->flags & EF_REDUCED) == 0 && e->kind == TK_COLUMN_REF && reads_from(info, e->cursor)) {
    return collect_in(pc, info, e, in_args, unsupported);
  }
  if (e->kind == TK_AGG_CALL && e->kind2 == depth) return collect_call(pc, info, e, in_args, unsupported);
  if (e->kind == TK_AGG_CALL && e->kind2 > depth) {
    // An aggregate of a query enclosing this one.
    *unsupported = true;
    return false;
  }
  if (!collect_nested(pc, info, e->left, depth, in_args, unsupported) ||
      !collect_nested(pc, info, e->right, depth, in_args, unsupported)) {
    return false;
  }
  for (int i = 0; e->x.list != nullptr && i < e->x.list->count; ++i) {
    if (!collect_nested(pc, info, e->x.list->items[i].expr, depth, in_args, unsupported)) return false;
  }
  return true;
}

bool collect_nested_list(ParseContext* pc, AggInfo* info, ExprItems* list, int depth, bool in_args,
                         bool* unsupported) {
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    if (!collect_nested(pc, info, list->items[i].expr, depth, in_args, unsupported)) return false;
  }
  return true;
}

bool collect_select(ParseContext* pc, AggInfo* info, SelectNode* s, int depth, bool in_args,
                    bool* unsupported) {
  for (; s != nullptr; s = s->prior) {
    if (!collect_nested_list(pc, info, s->result, depth, in_args, unsupported) ||
        !collect_nested(pc, info, s->where, depth, in_args, unsupported) ||
        !collect_nested_list(pc, info, s->group_by, depth, in_args, unsupported) ||
        !collect_nested(pc, info, s->having, depth, in_args, unsupported) ||
        !collect_nested_list(pc, info, s->order_by, depth, in_args, unsupported) ||
        !collect_nested(pc, info, s->limit, depth, in_args, unsupported) ||
        !collect_nested(pc, info, s->offset, depth, in_args, unsupported)) {
      return false;
    }
    for (int i = 0; s->from != nullptr && i < s->from->count; ++i) {
      if (s->from->items[i].select == nullptr) continue;
      if (!collect_select(pc, info, s->from->items[i].select, depth + 1, in_args, unsupported)) return false;
    }
  }
  return true;
}

bool collect_in(ParseContext* pc, AggInfo* info, ExprNode* e, bool in_args, bool* unsupported) {
  if (e == nullptr || (e->flags & EF_TOKEN_ONLY)) return true;
  Connection* conn = pc->connection;
  if (e->flags & EF_IS_SELECT) {
    if (!collect_in(pc, info, e->left, in_args, unsupported)) return false;
    return collect_select(pc, info, e->x.select, 1, in_args, unsupported);
  }
  if ((e->flags & EF_REDUCED) == 0 && e->kind == TK_COLUMN_REF && e->cursor >= 0 &&
      reads_from(info, e->cursor)) {
    if (in_args && !info->grouped) return true;  // read from the cursor at each step
    const int position = info->grouped ? column_position(info, e) : -1;
    e->kind = TK_AGG_COLUMN_REF;
    if (!add_entry(conn, info, e, nullptr)) return false;
    info->entries[info->count - 1].position = position;
    info->entries[info->count - 1].in_arguments = in_args;
    return true;
  }
  if (e->kind == TK_AGG_CALL) {
    if (e->kind2 != 0) {
      // An enclosing query's aggregate, already one of its accumulators.
      if (e->agg_info != nullptr) return true;
      *unsupported = true;
      return false;
    }
    return collect_call(pc, info, e, in_args, unsupported);
  }
  if (!collect_in(pc, info, e->left, in_args, unsupported) ||
      !collect_in(pc, info, e->right, in_args, unsupported)) {
    return false;
  }
  return collect_list(pc, info, e->x.list, in_args, unsupported);
}

// An aggregate call of this query (possibly written inside one of its
// subqueries): an accumulator stepped by this query's loop.
bool collect_call(ParseContext* pc, AggInfo* info, ExprNode* e, bool in_args, bool* unsupported) {
  Connection* conn = pc->connection;
  {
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
    if (in_args) {
      *unsupported = true;
      return false;
    }
    if (!add_entry(conn, info, e, def)) return false;
    // Grouped: the arguments' columns come from the sort record.  Else
    // they are read from the cursors at each step (subqueries excepted).
    return collect_list(pc, info, args, true, unsupported);
  }
}

// One step of every aggregate and the copy of the bare columns.
void code_update(ParseContext* pc, AggInfo* info, int sort_cursor) {
  Program* prog = codegen_program(pc);
  // Grouped rows come from the sort record (GROUP BY values, then the
  // columns) read through `sort_cursor`, or, when the loops deliver the
  // groups in order (sort_cursor < 0), straight from the tables.
  const int field0 = info->group_count;
  bool has_columns = false;
  for (int i = 0; i < info->count; ++i) {
    const AggEntry* a = &info->entries[i];
    if (a->def != nullptr) continue;
    if (a->in_arguments && sort_cursor >= 0) {
      emit(pc, OP_Column, sort_cursor, field0 + a->position, a->reg);
    } else if (a->in_arguments) {
      expr_code_get_column_of_table(pc, a->node->table, a->node->cursor, a->node->column, a->reg);
    } else {
      has_columns = true;
    }
  }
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
    if (a->def != nullptr || a->in_arguments) continue;
    if (info->grouped && sort_cursor >= 0) {
      emit(pc, OP_Column, sort_cursor, field0 + a->position, a->reg);
    } else {
      expr_code_get_column_of_table(pc, a->node->table, a->node->cursor, a->node->column, a->reg);
    }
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

// Opens (empty) the index of each DISTINCT aggregate, giving it a cursor
// the first time: once for the query, or at the start of each group.
// False on out of memory.
bool open_distinct_indexes(ParseContext* pc, AggInfo* info) {
  for (int i = 0; i < info->count; ++i) {
    AggEntry* a = &info->entries[i];
    if (a->def == nullptr || (a->node->flags & EF_DISTINCT) == 0) continue;
    if (a->distinct_cursor < 0) a->distinct_cursor = pc->cursor_count++;
    KeyDesc* kd = argument_key_desc(pc, a->node);
    if (kd == nullptr) return false;
    emit4(pc, OP_OpenEphemeral, a->distinct_cursor, 0, 0, kd, ARG4_KEYDESC);
  }
  return true;
}

// The key description of the sort of a grouped query: one field per
// GROUP BY term (its collation; the direction of a matching ORDER BY
// term), then `extra` fields (the columns).
KeyDesc* group_key_desc(ParseContext* pc, ExprItems* group_by, ExprItems* order_by, int extra) {
  const int n = group_by->count;
  KeyDesc* kd = key_desc_new(pc->connection, n, extra);
  if (kd == nullptr) {
    pc->connection->out_of_memory = 1;
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    kd->collations[i] = expr_collation(pc, group_by->items[i].expr);
    if (order_by != nullptr && i < order_by->count) kd->sort_orders[i] = order_by->items[i].sort_order;
  }
  return kd;
}

bool has_descending_term(const ExprItems* order_by) {
  for (int i = 0; order_by != nullptr && i < order_by->count; ++i) {
    if (order_by->items[i].sort_order != 0) return true;
  }
  return false;
}

// An ORDER BY that names the leading GROUP BY terms in order is served
// by the order of the groups.
bool order_follows_groups(ExprItems* order_by, ExprItems* group_by) {
  if (order_by == nullptr) return true;
  if (order_by->count > group_by->count) return false;
  for (int i = 0; i < order_by->count; ++i) {
    if (expr_compare(order_by->items[i].expr, group_by->items[i].expr, -1) != 0) return false;
  }
  return true;
}

// After the aggregates are collected: gives up (false) when collecting
// failed (`give_up`), reported an error or ran out of memory, naming the
// statement kind for an unsupported form; else takes a fresh select id
// (the enclosing one saved in *saved_select_id) and materialises the FROM
// subqueries, restoring the id if that fails.  info's entries are freed
// whenever it returns false.
bool enter_aggregate(ParseContext* pc, SelectNode* s, AggInfo* info, bool give_up, bool unsupported,
                     int* saved_select_id) {
  Connection* conn = pc->connection;
  if (give_up || pc->error_count > 0 || conn->out_of_memory) {
    if (unsupported && pc->pending_kind == nullptr) pc->pending_kind = "SELECT";
    conn_free(conn, info->entries);
    return false;
  }
  *saved_select_id = pc->select_id;
  pc->select_id = pc->next_select_id++;
  if (!select_materialize_from(pc, s)) {
    conn_free(conn, info->entries);
    pc->select_id = *saved_select_id;
    return false;
  }
  return true;
}

// GROUP BY: the rows of the loop go to the external sorter as records
// of (GROUP BY values, every column the aggregates, bare columns and
// HAVING read); the sorted records are read back through a pseudo-table
// and each change of the GROUP BY values outputs the group before.  When
// the loops already deliver the rows in GROUP BY order the groups are
// formed inside the loop, reading the tables directly.  An ORDER BY the
// groups do not follow sorts the output rows once more.
void compile_grouped(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  Connection* conn = pc->connection;
  Program* prog = codegen_program(pc);
  ExprItems* group_by = s->group_by;
  ExprItems* order_by = target->kind == SELECT_DEST_EXISTS ? nullptr : s->order_by;
  // An ORDER BY the groups do not follow sorts the output rows.
  ExprItems* sort_by = nullptr;
  if (!order_follows_groups(order_by, group_by)) {
    sort_by = order_by;
    order_by = nullptr;
  }
  AggInfo info{};
  info.from = s->from;
  info.grouped = true;
  info.group_count = group_by->count;
  bool unsupported = false;
  bool ok = true;
  for (int i = 0; ok && s->result != nullptr && i < s->result->count; ++i) {
    ok = collect(pc, &info, s->result->items[i].expr, &unsupported);
  }
  if (ok) ok = collect(pc, &info, s->having, &unsupported);
  for (int i = 0; ok && sort_by != nullptr && i < sort_by->count; ++i) {
    ok = collect(pc, &info, sort_by->items[i].expr, &unsupported);
  }
  int saved_select_id = 0;
  if (!enter_aggregate(pc, s, &info, !ok, unsupported, &saved_select_id)) return;
  const int g = group_by->count;
  const int m = info.column_count;
  const int count = s->result != nullptr ? s->result->count : 0;
  const int end = emit_label(pc);
  int limit = 0;
  int offset = 0;
  select_code_limit(pc, s, end, &limit, &offset);
  const int sort_cursor = pc->cursor_count++;
  KeyDesc* kd = group_key_desc(pc, group_by, order_by, m);
  if (kd == nullptr) {
    conn_free(conn, info.entries);
    return;
  }
  const int sort_open = emit4(pc, OP_SorterOpen, sort_cursor, g + m, 0, kd, ARG4_KEYDESC);
  const int n_sort = sort_by != nullptr ? sort_by->count : 0;
  // The output sort: the external sorter without a LIMIT, else a sort
  // index (with a sequence number) trimmed to LIMIT + OFFSET rows.
  const bool output_external = limit == 0;
  const int output_seq = output_external ? 0 : 1;
  int output_cursor = -1;
  int output_keep = 0;
  if (sort_by != nullptr) {
    KeyDesc* okd = key_desc_new(conn, n_sort, output_seq + count);
    if (okd == nullptr) {
      conn->out_of_memory = 1;
      conn_free(conn, info.entries);
      return;
    }
    for (int i = 0; i < n_sort; ++i) {
      okd->collations[i] = expr_collation(pc, sort_by->items[i].expr);
      okd->sort_orders[i] = sort_by->items[i].sort_order;
    }
    output_cursor = pc->cursor_count++;
    emit4(pc, output_external ? OP_SorterOpen : OP_OpenEphemeral, output_cursor,
          n_sort + output_seq + count, 0, okd, ARG4_KEYDESC);
    if (!output_external) output_keep = code_sort_capacity(pc, limit, offset);
  }
  const int first = reg_alloc_n(pc, info.count > 0 ? info.count : 1);
  for (int i = 0; i < info.count; ++i) info.entries[i].reg = first + i;
  const int used = reg_alloc(pc);        // 1 once the current group has a row
  const int ret = reg_alloc(pc);         // return address of the output subroutine
  const int prev = reg_alloc_n(pc, g);   // GROUP BY values of the current group
  const int cur = reg_alloc_n(pc, g);    // those of the row just read
  const int output = emit_label(pc);
  const int all_done = emit_label(pc);
  emit(pc, OP_Integer, 0, used);

  // The loops; with sorting, pass 1 writes the sort records.
  const uint16_t plan_flags =
      static_cast<uint16_t>(PLAN_GROUPBY | (order_by != nullptr ? PLAN_SORTBYGROUP : 0));
  PlanInfo* plan = plan_begin(pc, s->from, s->where, group_by, s->result, plan_flags, 0);
  if (plan == nullptr) {
    conn_free(conn, info.entries);
    pc->select_id = saved_select_id;
    return;
  }
  // A descending ORDER BY folded into the groups is left to the sorter.
  const bool direct = plan_ordered_terms(plan) >= g && !has_descending_term(order_by);
  int pseudo = -1;
  int top = 0;
  if (direct) {
    program_change_to_noop(prog, sort_open);
    (void)expr_code_list(pc, group_by, cur, CODE_LIST_COPY);
  } else {
    const int rec_regs = reg_alloc_n(pc, g + m);
    (void)expr_code_list(pc, group_by, rec_regs, CODE_LIST_COPY);
    for (int i = 0; i < info.count; ++i) {
      const AggEntry* a = &info.entries[i];
      if (a->def != nullptr) continue;
      bool first_use = true;
      for (int j = 0; j < i && first_use; ++j) {
        first_use = !(info.entries[j].def == nullptr && info.entries[j].position == a->position);
      }
      if (!first_use) continue;
      expr_code_get_column_of_table(pc, a->node->table, a->node->cursor, a->node->column,
                                    rec_regs + g + a->position);
    }
    const int rec = reg_alloc(pc);
    emit(pc, OP_MakeRecord, rec_regs, g + m, rec);
    emit(pc, OP_SorterInsert, sort_cursor, rec);
    plan_end(plan);
    plan = nullptr;
    if (pc->explain == 2) emit4(pc, OP_Explain, pc->select_id, 0, 0, "USE TEMP B-TREE FOR GROUP BY", 0);
    // Pass 2: the sorted records.
    pseudo = pc->cursor_count++;
    const int data = reg_alloc(pc);
    emit(pc, OP_OpenPseudo, pseudo, data, g + m);
    cache_clear(pc);
    emit(pc, OP_SorterSort, sort_cursor, all_done);
    top = current_address(pc);
    emit(pc, OP_SorterData, sort_cursor, data, pseudo);
    for (int k = 0; k < g; ++k) emit(pc, OP_Column, pseudo, k, cur + k);
  }
  const int new_group = emit_label(pc);
  const int same_group = emit_label(pc);
  emit(pc, OP_IfNot, used, new_group);
  KeyDesc* cmp_kd = group_key_desc(pc, group_by, nullptr, 0);
  if (cmp_kd != nullptr) emit4(pc, OP_Compare, prev, cur, g, cmp_kd, ARG4_KEYDESC);
  const int jump = emit(pc, OP_Jump, 0, 0, 0);
  const int changed = current_address(pc);
  program_change_p1(prog, jump, changed);
  program_change_p3(prog, jump, changed);
  emit(pc, OP_Gosub, ret, output);
  place_label(pc, new_group);
  emit(pc, OP_Copy, cur, prev, g - 1);
  if (info.count > 0) emit(pc, OP_Null, 0, first, first + info.count - 1);
  if (!open_distinct_indexes(pc, &info)) {
    plan_end(plan);  // still open when the groups are formed in the loop
    conn_free(conn, info.entries);
    pc->select_id = saved_select_id;
    return;
  }
  place_label(pc, same_group);
  program_change_p2(prog, jump, current_address(pc));
  code_update(pc, &info, pseudo);
  emit(pc, OP_Integer, 1, used);
  if (direct) {
    plan_end(plan);
  } else {
    emit(pc, OP_SorterNext, sort_cursor, top);
  }
  place_label(pc, all_done);
  const int none = emit_label(pc);
  emit(pc, OP_IfNot, used, none);
  emit(pc, OP_Gosub, ret, output);
  place_label(pc, none);
  if (sort_by != nullptr) {
    // The output rows in ORDER BY order, with OFFSET and LIMIT.
    if (pc->explain == 2) emit4(pc, OP_Explain, pc->select_id, 0, 0, "USE TEMP B-TREE FOR ORDER BY", 0);
    const int out = reg_alloc_n(pc, count);
    const int step = emit_label(pc);
    int source = output_cursor;
    int data = 0;
    cache_clear(pc);
    if (output_external) {
      source = pc->cursor_count++;
      data = reg_alloc(pc);
      emit(pc, OP_OpenPseudo, source, data, n_sort + count);
      emit(pc, OP_SorterSort, output_cursor, end);
    } else {
      emit(pc, OP_Sort, output_cursor, end);
    }
    const int sorted_top = current_address(pc);
    if (offset != 0) {
      const int past = emit(pc, OP_IfNeg, offset, 0, -1);
      emit(pc, OP_Goto, 0, step);
      program_change_p2(prog, past, current_address(pc));
    }
    if (output_external) emit(pc, OP_SorterData, output_cursor, data, source);
    for (int c = 0; c < count; ++c) emit(pc, OP_Column, source, n_sort + output_seq + c, out + c);
    select_dispose_row(pc, target, out, count, end);
    if (limit != 0) emit(pc, OP_IfZero, limit, end, -1);
    place_label(pc, step);
    emit(pc, output_external ? OP_SorterNext : OP_Next, output_cursor, sorted_top);
  }
  emit(pc, OP_Goto, 0, end);

  // The output subroutine: finish the group's aggregates, HAVING,
  // OFFSET, the row, LIMIT.
  place_label(pc, output);
  cache_clear(pc);
  for (int i = 0; i < info.count; ++i) {
    AggEntry* a = &info.entries[i];
    if (a->def == nullptr) continue;
    ExprItems* args = a->node->x.list;
    emit4(pc, OP_AggFinal, a->reg, args != nullptr ? args->count : 0, 0, a->def, ARG4_FUNCTION);
  }
  const int back = emit_label(pc);
  if (s->having != nullptr) expr_if_false(pc, s->having, back, JUMP_IF_NULL);
  if (sort_by != nullptr) {
    // Into the output sort: ORDER BY values, (sequence,) the row.
    const int key = reg_alloc_n(pc, n_sort + output_seq + count);
    (void)expr_code_list(pc, sort_by, key, CODE_LIST_COPY);
    if (!output_external) emit(pc, OP_Sequence, output_cursor, key + n_sort);
    (void)expr_code_list(pc, s->result, key + n_sort + output_seq, CODE_LIST_COPY);
    const int orec = reg_alloc(pc);
    emit(pc, OP_MakeRecord, key, n_sort + output_seq + count, orec);
    if (output_external) {
      emit(pc, OP_SorterInsert, output_cursor, orec);
    } else {
      code_sort_insert(pc, output_cursor, orec, output_keep);
    }
  } else {
    if (offset != 0) {
      const int past = emit(pc, OP_IfNeg, offset, 0, -1);
      emit(pc, OP_Goto, 0, back);
      program_change_p2(prog, past, current_address(pc));
    }
    const int base = reg_alloc_n(pc, count);
    if (target->kind != SELECT_DEST_EXISTS) (void)expr_code_list(pc, s->result, base, CODE_LIST_COPY);
    select_dispose_row(pc, target, base, count, end);
    if (limit != 0) emit(pc, OP_IfZero, limit, end, -1);
  }
  place_label(pc, back);
  emit(pc, OP_Return, ret);
  cache_clear(pc);
  place_label(pc, end);
  for (int i = 0; i < info.count; ++i) info.entries[i].node->agg_info = nullptr;
  conn_free(conn, info.entries);
  pc->select_id = saved_select_id;
}

// SELECT count(*) FROM t, with nothing else: the number of entries of
// the table's smallest b-tree (an ordered, complete index narrower than
// the table, else the table), read by `Count` without a loop.  False
// (nothing emitted) when the query is not of that form.
bool code_count_shortcut(ParseContext* pc, SelectNode* s, AggInfo* info) {
  Connection* conn = pc->connection;
  if (s->where != nullptr || s->result == nullptr || s->result->count != 1) return false;
  if (s->from == nullptr || s->from->count != 1 || info->count != 1) return false;
  const FromItem* item = &s->from->items[0];
  TableDef* t = item->table;
  if (item->select != nullptr || item->recursive || t == nullptr || t->select != nullptr ||
      table_is_virtual(t)) {
    return false;
  }
  const AggEntry* a = &info->entries[0];
  if (s->result->items[0].expr != a->node || a->def == nullptr || (a->def->flags & FN_COUNT) == 0 ||
      (a->node->flags & EF_DISTINCT)) {
    return false;
  }
  const int db = schema_index_of(conn, t->schema);
  if (db < 0) return false;
  IndexDef* best = nullptr;
  for (IndexDef* ix = t->indexes; ix != nullptr; ix = ix->next) {
    if (!table_has_rowid(t)) {
      if (ix->kind == INDEX_KIND_PRIMARY_KEY) best = ix;
      continue;
    }
    if (ix->unordered || ix->partial_where != nullptr) continue;
    if (ix->estimated_row_size < (best != nullptr ? best->estimated_row_size : t->estimated_row_size)) {
      best = ix;
    }
  }
  if (!table_has_rowid(t) && best == nullptr) return false;
  schema_verify(pc, db);
  const int cursor = pc->cursor_count++;
  if (best == nullptr) {
    program_add_op4_int(codegen_program(pc), OP_OpenRead, cursor, t->root_page, db, 1);
  } else {
    KeyDesc* kd = key_desc_of_index(pc, best);
    if (kd == nullptr) return true;  // out of memory: the statement fails
    emit4(pc, OP_OpenRead, cursor, best->root_page, db, kd, ARG4_KEYDESC);
  }
  emit(pc, OP_Count, cursor, a->reg);
  emit(pc, OP_Close, cursor);
  if (pc->explain == 2) {
    const bool via_index = best != nullptr && best->kind != INDEX_KIND_PRIMARY_KEY;
    char* line = fmt_conn(conn, "SCAN TABLE %s%s%s", t->name, via_index ? " USING COVERING INDEX " : "",
                          via_index ? best->name : "");
    if (line != nullptr) {
      emit4(pc, OP_Explain, pc->select_id, 0, 0, line, 0);
      conn_free(conn, line);
    }
  }
  return true;
}

// SELECT min(x) or max(x) (one aggregate, its argument a column of
// this query's tables): the loop is asked for the rows in x order
// (descending for max), and when it can deliver them so the first row
// gives the answer (the loop skips the NULLs of an ascending index).
// Returns the ORDER BY list to hand to the loop (owned by the caller)
// and sets *flags; null when the query is not of that form.
ExprItems* min_max_order(ParseContext* pc, AggInfo* info, uint16_t* flags) {
  *flags = 0;
  const AggEntry* call = nullptr;
  for (int i = 0; i < info->count; ++i) {
    if (info->entries[i].def == nullptr) continue;
    if (call != nullptr) return nullptr;
    call = &info->entries[i];
  }
  if (call == nullptr || (call->def->flags & FN_MINMAX) == 0) return nullptr;
  const ExprItems* args = call->node->x.list;
  if (args == nullptr || args->count != 1) return nullptr;
  const ExprNode* arg = args->items[0].expr;
  if (arg == nullptr || (arg->flags & (EF_TOKEN_ONLY | EF_REDUCED)) != 0 || arg->kind != TK_COLUMN_REF ||
      arg->column < 0 || !reads_from(info, arg->cursor)) {
    return nullptr;
  }
  const char* name = call->node->u.text;
  const bool is_max = name_eq(name, "max");
  if (!is_max && !name_eq(name, "min")) return nullptr;
  ExprItems* order = items_append(pc, nullptr, expr_copy(pc->connection, arg, 0));
  if (order == nullptr) return nullptr;
  order->items[0].sort_order = is_max ? 1 : 0;
  *flags = is_max ? PLAN_ORDERBY_MAX : PLAN_ORDERBY_MIN;
  return order;
}

}  // namespace

bool select_aggregate_supported(const SelectNode* s) {
  (void)s;
  return true;
}

void select_compile_aggregate(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  Connection* conn = pc->connection;
  Program* prog = codegen_program(pc);
  if (prog == nullptr) return;
  static const bool hook_installed = (aggregate_coder = aggregate_code, true);
  (void)hook_installed;
  if (s->group_by != nullptr && s->group_by->count > 0) {
    compile_grouped(pc, s, target);
    return;
  }
  AggInfo info{};
  info.from = s->from;
  bool unsupported = false;
  for (int i = 0; s->result != nullptr && i < s->result->count; ++i) {
    if (!collect(pc, &info, s->result->items[i].expr, &unsupported)) break;
  }
  int saved_select_id = 0;
  if (!enter_aggregate(pc, s, &info, unsupported, unsupported, &saved_select_id)) return;
  const int count = s->result != nullptr ? s->result->count : 0;
  const int end = emit_label(pc);
  int limit = 0;
  int offset = 0;
  select_code_limit(pc, s, end, &limit, &offset);
  // Reset: every accumulator NULL, the DISTINCT indexes empty.
  const int first = reg_alloc_n(pc, info.count > 0 ? info.count : 1);
  for (int i = 0; i < info.count; ++i) info.entries[i].reg = first + i;
  if (info.count > 0) emit(pc, OP_Null, 0, first, first + info.count - 1);
  if (!open_distinct_indexes(pc, &info)) {
    conn_free(conn, info.entries);
    pc->select_id = saved_select_id;
    return;
  }
  if (!code_count_shortcut(pc, s, &info)) {
    uint16_t flags = 0;
    ExprItems* order = min_max_order(pc, &info, &flags);
    PlanInfo* plan = plan_begin(pc, s->from, s->where, order, s->result, flags, 0);
    if (plan == nullptr) {
      items_free(conn, order);
      conn_free(conn, info.entries);
      pc->select_id = saved_select_id;
      return;
    }
    code_update(pc, &info, -1);
    // Rows in min() / max() order: the first one decides.
    if (order != nullptr && plan_ordered_terms(plan) > 0) emit(pc, OP_Goto, 0, plan_break_label(plan));
    plan_end(plan);
    items_free(conn, order);
    for (int i = 0; i < info.count; ++i) {
      AggEntry* a = &info.entries[i];
      if (a->def == nullptr) continue;
      ExprItems* args = a->node->x.list;
      emit4(pc, OP_AggFinal, a->reg, args != nullptr ? args->count : 0, 0, a->def, ARG4_FUNCTION);
    }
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
