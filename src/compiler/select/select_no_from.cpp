// The SELECT entry point, the subquery hook of the expression coder, and
// the select without FROM.
//
// A select without FROM yields at most one row: its result expressions,
// when the WHERE condition holds, limited by LIMIT and OFFSET.  A select
// over tables goes to select_from.cpp, an aggregate one to
// select_aggregate.cpp, a compound to select_compound.cpp.  Forms not
// compiled yet (see the README) report "not yet compiled: SELECT" at the
// statement's end, as every statement kind without a compiler does.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/select/select.h"
#include "compiler/select/select_internal.h"
#include "core/connection.h"
#include "vm/program.h"
#include "vm/statement.h"

namespace {

bool has_from(const SelectNode* s) { return s->from != nullptr && s->from->count > 0; }

// Forms not compiled yet (checked before resolution, so that their names
// are not reported as missing columns).
bool beyond_this_compiler(const SelectNode* s) {
  for (const SelectNode* p = s; p != nullptr; p = p->prior) {
    if (has_from(p) && !select_from_supported(p)) return true;
  }
  return false;
}

// After resolution: aggregates, and FROM items that turned out to be
// views or subqueries, are not compiled yet.
bool beyond_after_resolution(const SelectNode* s) {
  for (const SelectNode* p = s; p != nullptr; p = p->prior) {
    if ((p->flags & SF_AGGREGATE) != 0 && !select_aggregate_supported(p)) return true;
    if (has_from(p) && !select_from_supported(p)) return true;
  }
  return false;
}

// The row of a select without FROM, coded in place: `end` is reached
// without the row when WHERE fails or LIMIT / OFFSET leave it out;
// otherwise `emit_row` runs.
template <typename EmitRow>
void code_one_row(ParseContext* pc, SelectNode* s, EmitRow emit_row) {
  const int end = emit_label(pc);
  int limit = 0;
  int offset = 0;
  select_code_limit(pc, s, end, &limit, &offset);
  if (s->where != nullptr) expr_if_false(pc, s->where, end, JUMP_IF_NULL);
  if (offset != 0) {
    const int skip = emit(pc, OP_IfNeg, offset, 0, -1);
    emit(pc, OP_Goto, 0, end);
    program_change_p2(codegen_program(pc), skip, current_address(pc));
  }
  emit_row();
  place_label(pc, end);
}

// Subqueries of expressions (scalar, EXISTS and IN sets).  The select
// is borrowed from the expression; the code generator has already set
// the destination register to NULL (scalar) or 0 (EXISTS), or opened the
// ephemeral index of an IN set.
void compile_subquery(ParseContext* pc, SelectNode* s, int destination, int param, char affinity) {
  if (s == nullptr || pc->error_count > 0) return;
  if (beyond_this_compiler(s)) {
    if (pc->pending_kind == nullptr) pc->pending_kind = "SELECT";
    return;
  }
  if (!(s->flags & SF_RESOLVED)) prepare_select(pc, s, nullptr);
  if (pc->error_count > 0) return;
  if (beyond_after_resolution(s)) {
    if (pc->pending_kind == nullptr) pc->pending_kind = "SELECT";
    return;
  }
  if (destination != SUBSELECT_EXISTS && s->result != nullptr && s->result->count > 1) {
    parse_error(pc, "only a single result allowed for a SELECT that is part of an expression");
    return;
  }
  SelectTarget target{};
  target.kind = destination == SUBSELECT_SET      ? SELECT_DEST_SET
                : destination == SUBSELECT_EXISTS ? SELECT_DEST_EXISTS
                                                  : SELECT_DEST_MEMORY;
  target.param = param;
  target.affinity = affinity;
  if (s->prior != nullptr) {
    select_compile_compound(pc, s, &target);
  } else {
    select_compile_arm(pc, s, &target);
  }
}

}  // namespace

void select_compiler_install() {
  // Subqueries in the expressions of a statement come back here.
  // Installed on first use rather than at start-up: tests of expression
  // coding run without a select compiler.
  static const bool hook_installed = (subselect_compiler = compile_subquery, true);
  (void)hook_installed;
}

void select_compile_arm(ParseContext* pc, SelectNode* s, const SelectTarget* target) {
  if (has_from(s)) select_flatten_from(pc, s);
  if (s->flags & SF_AGGREGATE) {
    select_compile_aggregate(pc, s, target);
  } else if (has_from(s)) {
    select_compile_from(pc, s, target);
  } else {
    // One row without FROM.
    const int saved_select_id = pc->select_id;
    pc->select_id = pc->next_select_id++;
    const int count = s->result != nullptr ? s->result->count : 0;
    code_one_row(pc, s, [&] {
      const int base = reg_alloc_n(pc, count);
      if (target->kind != SELECT_DEST_EXISTS) {
        (void)expr_code_list(pc, s->result, base, CODE_LIST_COPY | CODE_LIST_FACTOR);
      }
      const int done = emit_label(pc);
      select_dispose_row(pc, target, base, count, done);
      place_label(pc, done);
    });
    pc->select_id = saved_select_id;
  }
}

void select_code_limit(ParseContext* pc, SelectNode* s, int end, int* limit_reg, int* offset_reg) {
  *limit_reg = 0;
  *offset_reg = 0;
  if (s->limit == nullptr) return;
  cache_clear(pc);
  const int limit = reg_alloc(pc);
  *limit_reg = limit;
  int n = 0;
  if (expr_int_value(s->limit, &n)) {
    emit(pc, OP_Integer, n, limit);
    if (n == 0) emit(pc, OP_Goto, 0, end);
  } else {
    expr_code(pc, s->limit, limit);
    emit(pc, OP_MustBeInt, limit);
    emit(pc, OP_IfZero, limit, end);
  }
  if (s->offset != nullptr) {
    const int offset = reg_alloc(pc);
    reg_alloc(pc);  // LIMIT+OFFSET, used by sorters; kept for the register layout
    *offset_reg = offset;
    expr_code(pc, s->offset, offset);
    emit(pc, OP_MustBeInt, offset);
    const int positive = emit(pc, OP_IfPos, offset, 0);
    emit(pc, OP_Integer, 0, offset);
    program_change_p2(codegen_program(pc), positive, current_address(pc));
    emit(pc, OP_Add, limit, offset, offset + 1);
    const int limit_positive = emit(pc, OP_IfPos, limit, 0);
    emit(pc, OP_Integer, -1, offset + 1);
    program_change_p2(codegen_program(pc), limit_positive, current_address(pc));
  }
}

void compile_select(ParseContext* pc, SelectNode* s) {
  Connection* conn = pc->connection;
  if (s == nullptr || pc->error_count > 0 || (conn != nullptr && conn->out_of_memory)) {
    select_free(conn, s);
    return;
  }
  // A parse watched by an observer (tests of the parser and of name
  // resolution, which resolve and code the trees themselves) only
  // collects trees: the statement is reported as not compiled.
  if (pc->observer != nullptr || beyond_this_compiler(s)) {
    select_free(conn, s);
    if (pc->pending_kind == nullptr) pc->pending_kind = "SELECT";
    return;
  }
  select_compiler_install();
  prepare_select(pc, s, nullptr);
  if (pc->error_count > 0) {
    select_free(conn, s);
    return;
  }
  if (beyond_after_resolution(s)) {
    select_free(conn, s);
    if (pc->pending_kind == nullptr) pc->pending_kind = "SELECT";
    return;
  }
  // One program per context: a finished one not yet taken (a parser fed
  // several statements directly) is not extended.
  if (pc->program != nullptr && pc->program->registers != nullptr) {
    select_free(conn, s);
    if (pc->pending_kind == nullptr) pc->pending_kind = "SELECT";
    return;
  }
  if (codegen_statement(pc) == nullptr) {
    select_free(conn, s);
    return;
  }
  if (has_from(s) || (s->flags & SF_AGGREGATE) || s->prior != nullptr) {
    SelectTarget target{};
    target.kind = SELECT_DEST_OUTPUT;
    if (s->prior != nullptr) {
      select_compile_compound(pc, s, &target);
    } else {
      select_compile_arm(pc, s, &target);
    }
    // A compound's columns are named by its leftmost arm.
    SelectNode* leftmost = s;
    while (leftmost->prior != nullptr) leftmost = leftmost->prior;
    set_result_column_names(pc, leftmost);
    select_free(conn, s);
    return;
  }
  // The one row: skipped while the OFFSET counts down, dropped when WHERE
  // is false or NULL.  ORDER BY and DISTINCT cannot change one row.
  const int count = s->result != nullptr ? s->result->count : 0;
  code_one_row(pc, s, [&] {
    const int base = reg_alloc_n(pc, count);
    (void)expr_code_list(pc, s->result, base, CODE_LIST_COPY | CODE_LIST_FACTOR);
    emit(pc, OP_ResultRow, base, count);
    cache_remove_range(pc, base, count);
  });
  set_result_column_names(pc, s);
  select_free(conn, s);
}
