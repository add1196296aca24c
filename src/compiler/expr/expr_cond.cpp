// Conditional jumps: code that jumps to a label when an expression is
// true (or false), with three-valued logic for NULL.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/tokenize/tokenizer.h"
#include "vm/program.h"
#include "vm/value.h"

namespace {

// Goes into p5 of the jumps for IS and IS NOT, where two NULLs count as equal.
constexpr uint8_t CMP_NULL_EQ = 0x80;

// Lets expr_if_false jump when a comparison fails: a < b is false exactly when a >= b, as long as
// neither side is NULL. NULL is not covered by the swap and is handled by the flag in p5.
int opposite(int op) {
  switch (op) {
    case TK_EQUAL: return TK_NOT_EQUAL;
    case TK_NOT_EQUAL: return TK_EQUAL;
    case TK_LESS: return TK_GREATER_EQUAL;
    case TK_GREATER_EQUAL: return TK_LESS;
    case TK_GREATER: return TK_LESS_EQUAL;
    default: return TK_GREATER;  // TK_LESS_EQUAL
  }
}

// The right operand is in p1 and the left in p3. The jump_if_null value is put into p5 unchanged,
// so JUMP_IF_NULL has to be the bit that the comparison opcodes read for that purpose.
void compare_jump(ParseContext* pc, ExprNode* e, int opcode, int label, uint8_t flags) {
  int t1 = 0, t2 = 0;
  const int r1 = expr_code_temp(pc, e->left, &t1);
  const int r2 = expr_code_temp(pc, e->right, &t2);
  CollationDef* coll = expr_comparison_collation(pc, e->left, e->right);
  const char aff = expr_compare_affinity(e->right, expr_affinity(e->left));
  const int addr = coll != nullptr ? emit4(pc, opcode, r2, label, r1, coll, ARG4_COLLATION)
                                   : emit(pc, opcode, r2, label, r1);
  Program* prog = codegen_program(pc);
  if (prog != nullptr) program_change_p5(prog, addr, static_cast<uint8_t>(aff | flags));
  reg_release_temp(pc, t1);
  reg_release_temp(pc, t2);
}

// Codes x and jumps to label by `opcode` (OP_IsNull or OP_NotNull).
void null_test_jump(ParseContext* pc, ExprNode* x, int opcode, int label) {
  int t = 0;
  const int r = expr_code_temp(pc, x, &t);
  emit(pc, opcode, r, label);
  reg_release_temp(pc, t);
}

// x >= low AND x <= high with x coded once; `jump` is expr_if_true or
// expr_if_false.
void between_jump(ParseContext* pc, ExprNode* e, int label, int jump_if_null,
                  void (*jump)(ParseContext*, ExprNode*, int, int)) {
  ExprItems* bounds = e->x.list;
  // Fewer than two bounds produce no code, so control falls through.
  if (bounds == nullptr || bounds->count < 2) return;
  int t = 0;
  const int reg = expr_code_temp(pc, e->left, &t);
  ExprNode x;
  memset(&x, 0, sizeof x);
  // Both comparisons refer to the register instead of x, which keeps x from being evaluated twice.
  // The copied kind, table, column and affinity let the comparisons choose collation and affinity
  // as they would for x itself.
  x.kind = TK_REGISTER_REF;
  x.cursor = reg;
  x.kind2 = e->left != nullptr ? e->left->kind : 0;
  if (e->left != nullptr) {
    x.u = e->left->u;
    x.flags = EF_RESOLVED | (e->left->flags & (EF_HAS_COLLATE | EF_INT_VALUE));
    x.table = e->left->table;
    x.column = e->left->column;
    x.affinity = expr_affinity(e->left);
  }
  ExprNode ge, le, both;
  memset(&ge, 0, sizeof ge);
  memset(&le, 0, sizeof le);
  memset(&both, 0, sizeof both);
  ge.kind = TK_GREATER_EQUAL;
  ge.left = &x;
  ge.right = bounds->items[0].expr;
  ge.flags = EF_RESOLVED;
  le.kind = TK_LESS_EQUAL;
  le.left = &x;
  le.right = bounds->items[1].expr;
  le.flags = EF_RESOLVED;
  // Building an AND node lets the ordinary AND code handle the short circuit and NULL.
  both.kind = TK_AND;
  both.left = &ge;
  both.right = &le;
  both.flags = EF_RESOLVED;
  jump(pc, &both, label, jump_if_null);
  // The register is held until both comparisons are coded; released earlier, it could be reused
  // while a bound is computed.
  reg_release_temp(pc, t);
}

}  // namespace

// Jumps to label when e is true, and also when it is NULL if jump_if_null is set. In the remaining
// cases control falls through.
void expr_if_true(ParseContext* pc, ExprNode* e, int label, int jump_if_null) {
  if (e == nullptr) return;
  switch (e->kind) {
    case TK_AND: {
      const int skip = emit_label(pc);
      // The null flag is inverted for the left side. If NULL should jump, a NULL left must still
      // test the right, because NULL AND false is false. If it shouldn't, a NULL left already
      // rules out true and can skip the right.
      expr_if_false(pc, e->left, skip, jump_if_null ^ JUMP_IF_NULL);
      // The right side may be skipped, so the columns it caches are dropped at the end.
      cache_push(pc);
      expr_if_true(pc, e->right, label, jump_if_null);
      place_label(pc, skip);
      cache_pop(pc);
      return;
    }
    case TK_OR:
      expr_if_true(pc, e->left, label, jump_if_null);
      cache_push(pc);
      expr_if_true(pc, e->right, label, jump_if_null);
      cache_pop(pc);
      return;
    case TK_NOT:
      // NOT NULL as a value is still NULL, so the sense of the jump is swapped but jump_if_null is
      // passed on as it is.
      expr_if_false(pc, e->left, label, jump_if_null);
      return;
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
    case TK_EQUAL:
    case TK_NOT_EQUAL:
      compare_jump(pc, e, e->kind, label, static_cast<uint8_t>(jump_if_null));
      return;
    case TK_IS:
    case TK_IS_NOT:
      // IS and IS NOT always give true or false, so jump_if_null plays no part.
      compare_jump(pc, e, e->kind == TK_IS ? OP_Eq : OP_Ne, label, CMP_NULL_EQ);
      return;
    case TK_ISNULL:
    case TK_NOTNULL:
      null_test_jump(pc, e->left, e->kind == TK_ISNULL ? OP_IsNull : OP_NotNull, label);
      return;
    case TK_BETWEEN:
      between_jump(pc, e, label, jump_if_null, expr_if_true);
      return;
    case TK_IN: {
      const int label_false = emit_label(pc);
      // A match falls through to the Goto. A NULL result goes to the target label or to the
      // fall-through label, as jump_if_null asks.
      expr_code_in(pc, e, label_false, jump_if_null ? label : label_false);
      emit(pc, OP_Goto, 0, label);
      place_label(pc, label_false);
      return;
    }
    default:
      break;
  }
  // A condition known to be true becomes a plain jump, and one known to be false produces no code
  // at all.
  if (expr_always_true(e)) {
    emit(pc, OP_Goto, 0, label);
  } else if (!expr_always_false(e)) {
    int t = 0;
    const int r = expr_code_temp(pc, e, &t);
    emit(pc, OP_If, r, label, jump_if_null != 0);
    reg_release_temp(pc, t);
  }
}

// Mirror of expr_if_true: jumps when e is false, or NULL if jump_if_null is set. The two call each
// other for NOT, AND and OR.
void expr_if_false(ParseContext* pc, ExprNode* e, int label, int jump_if_null) {
  if (e == nullptr) return;
  switch (e->kind) {
    case TK_AND:
      // One false side makes the whole AND false, so either side may jump straight to label.
      expr_if_false(pc, e->left, label, jump_if_null);
      cache_push(pc);
      expr_if_false(pc, e->right, label, jump_if_null);
      cache_pop(pc);
      return;
    case TK_OR: {
      const int skip = emit_label(pc);
      // A true left side skips the right. The flag is inverted here too: if NULL should jump, a
      // NULL left must test the right, because NULL OR true is true. If it shouldn't, a NULL left
      // means the result can't be false.
      expr_if_true(pc, e->left, skip, jump_if_null ^ JUMP_IF_NULL);
      cache_push(pc);
      expr_if_false(pc, e->right, label, jump_if_null);
      place_label(pc, skip);
      cache_pop(pc);
      return;
    }
    case TK_NOT:
      expr_if_true(pc, e->left, label, jump_if_null);
      return;
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
    case TK_EQUAL:
    case TK_NOT_EQUAL:
      // Jumping when a < b is false becomes a jump on a >= b.
      compare_jump(pc, e, opposite(e->kind), label, static_cast<uint8_t>(jump_if_null));
      return;
    case TK_IS:
    case TK_IS_NOT:
      // The opcodes are swapped relative to expr_if_true, so IS jumps when the values differ.
      compare_jump(pc, e, e->kind == TK_IS ? OP_Ne : OP_Eq, label, CMP_NULL_EQ);
      return;
    case TK_ISNULL:
    case TK_NOTNULL:
      null_test_jump(pc, e->left, e->kind == TK_ISNULL ? OP_NotNull : OP_IsNull, label);
      return;
    case TK_BETWEEN:
      between_jump(pc, e, label, jump_if_null, expr_if_false);
      return;
    case TK_IN:
      if (jump_if_null) {
        // False and NULL both leave through label, and a match falls through.
        expr_code_in(pc, e, label, label);
      } else {
        // Here NULL must not jump, so its label is placed right after the test, where a match
        // arrives too.
        const int label_null = emit_label(pc);
        expr_code_in(pc, e, label, label_null);
        place_label(pc, label_null);
      }
      return;
    default:
      break;
  }
  // The constant cases are reversed: known false jumps, and known true emits nothing.
  if (expr_always_false(e)) {
    emit(pc, OP_Goto, 0, label);
  } else if (!expr_always_true(e)) {
    int t = 0;
    const int r = expr_code_temp(pc, e, &t);
    emit(pc, OP_IfNot, r, label, jump_if_null != 0);
    reg_release_temp(pc, t);
  }
}
