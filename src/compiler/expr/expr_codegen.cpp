// Code for the value of an expression (code target and its variants),
// literals, function calls, CASE, BETWEEN and the constant list.

#include <cstring>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "functions/builtins.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"

// Hook through which aggregate nodes are coded. It is used when it is set and the node carries
// agg_info. Otherwise an aggregate column is read like a plain column and an aggregate call is
// reported as misuse.
AggregateCoder aggregate_coder = nullptr;

namespace {

// These bits share p5 with the comparison affinity. CMP_STORE makes the comparison write its
// result to register p2 instead of jumping there, and CMP_NULL_EQ makes NULL compare equal to
// NULL, as IS needs.
constexpr uint8_t CMP_STORE = 0x20;
constexpr uint8_t CMP_NULL_EQ = 0x80;
constexpr int RAISE_ERROR_CODE = 1811;  // constraint, trigger sub-code

Connection* conn_of(ParseContext* pc) { return pc->connection; }

// An unset encoding, or no connection at all, counts as UTF-8.
uint8_t db_encoding(ParseContext* pc) {
  Connection* conn = conn_of(pc);
  return conn != nullptr && conn->text_encoding != 0 ? conn->text_encoding : ENC_UTF8;
}

// The number is parsed first and negated afterwards. It travels in an allocated block that the
// instruction takes over; if the allocation fails nothing is emitted.
void code_real_text(ParseContext* pc, const char* z, bool negate, int target) {
  double v = 0.0;
  if (z != nullptr) (void)text_to_real(z, static_cast<int>(strlen(z)), ENC_UTF8, &v);
  if (negate) v = -v;
  double* p = static_cast<double*>(conn_alloc(conn_of(pc), sizeof(double)));
  if (p == nullptr) return;
  *p = v;
  emit4(pc, OP_Real, 0, target, 0, p, ARG4_REAL);
}

// A 64-bit value doesn't fit the int operands, so it goes through p4 in a block the instruction
// takes over.
void code_int64(ParseContext* pc, int64_t v, int target) {
  int64_t* p = static_cast<int64_t*>(conn_alloc(conn_of(pc), sizeof(int64_t)));
  if (p == nullptr) return;
  *p = v;
  emit4(pc, OP_Int64, 0, target, 0, p, ARG4_INT64);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Handles a small value kept in the node, a hex literal and a decimal literal. The sign comes in
// as negate so that the most negative integer can be coded exactly.
void code_integer(ParseContext* pc, const ExprNode* e, bool negate, int target) {
  // EF_INT_VALUE says that u holds a number rather than text, so the flag has to be tested before
  // u.text is read. The same test guards text elsewhere in these functions.
  if (e->flags & EF_INT_VALUE) {
    emit(pc, OP_Integer, negate ? -e->u.value : e->u.value, target);
    return;
  }
  const char* z = e->u.text;
  if (z == nullptr) {
    emit(pc, OP_Integer, 0, target);
    return;
  }
  if (z[0] == '0' && (z[1] == 'x' || z[1] == 'X')) {
    uint64_t v = 0;
    int significant = 0;
    for (const char* p = z + 2; *p != 0; ++p) {
      const int d = hex_digit(*p);
      if (d < 0) break;
      // Leading zeros don't count towards the limit of 16 digits, which is 64 bits. 0x0000FF has 2
      // significant digits, and 0xFFFFFFFFFFFFFFFF has 16 and becomes -1.
      if (significant > 0 || d != 0) ++significant;
      v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (significant > 16) {
      parse_error(pc, "hex literal too big: %s", z);
      return;
    }
    // Negating in unsigned arithmetic wraps instead of overflowing, so 0x8000000000000000 maps to
    // itself.
    if (negate) v = ~v + 1;
    code_int64(pc, static_cast<int64_t>(v), target);
    return;
  }
  int64_t v = 0;
  const int c = text_to_int64(z, static_cast<int>(strlen(z)), ENC_UTF8, &v);
  if (c == 0) {
    // Here the text fits a signed 64-bit integer, and the negation again goes through unsigned
    // arithmetic.
    code_int64(pc, negate ? static_cast<int64_t>(~static_cast<uint64_t>(v) + 1) : v, target);
  } else if (c == 2 && negate) {
    // The code 2 is for 9223372036854775808, one more than the largest int64. It fits only with
    // the minus sign, as INT64_MIN.
    code_int64(pc, INT64_MIN, target);
  } else {
    // Anything larger, or 9223372036854775808 without a minus, is coded as a real and loses
    // integer precision.
    code_real_text(pc, z, negate, target);
  }
}

void code_blob(ParseContext* pc, const ExprNode* e, int target) {
  const char* z = (e->flags & EF_INT_VALUE) ? nullptr : e->u.text;
  if (z == nullptr) {
    emit(pc, OP_Null, 0, target);
    return;
  }
  // The token is x'hex': the digits sit between the quotes.
  const char* digits = z;
  if ((digits[0] == 'x' || digits[0] == 'X') && digits[1] == '\'') digits += 2;
  int n = static_cast<int>(strlen(digits));
  if (n > 0 && digits[n - 1] == '\'') --n;
  // Two digits make a byte: x'4142' leaves n at 4 and gives the 2 bytes 0x41 and 0x42. An odd last
  // digit is ignored. The extra byte allocated holds a terminating zero that the length in p1
  // leaves out.
  const int bytes = n / 2;
  char* b = static_cast<char*>(conn_alloc(conn_of(pc), bytes + 1));
  if (b == nullptr) return;
  for (int i = 0; i < bytes; ++i) {
    b[i] = static_cast<char>((hex_digit(digits[2 * i]) << 4) | hex_digit(digits[2 * i + 1]));
  }
  b[bytes] = 0;
  // The program owns the bytes as an owned text block.
  emit4(pc, OP_Blob, bytes, target, 0, b, ARG4_OWNED_TEXT);
}

// The comparison instruction between registers of `left` (p3) and
// `right` (p1), jumping to or storing into `dest`.
void code_compare(ParseContext* pc, const ExprNode* left, const ExprNode* right, int opcode,
                  int reg_left, int reg_right, int dest, uint8_t flags) {
  // Collation and affinity come from the expressions, not the registers, so the caller must pass
  // the nodes whose values are in reg_left and reg_right. Affinity and flags are combined into p5.
  CollationDef* coll = expr_comparison_collation(pc, left, right);
  const char aff = expr_compare_affinity(right, expr_affinity(left));
  int addr;
  if (coll != nullptr) {
    addr = emit4(pc, opcode, reg_right, dest, reg_left, coll, ARG4_COLLATION);
  } else {
    addr = emit(pc, opcode, reg_right, dest, reg_left);
  }
  Program* prog = codegen_program(pc);
  if (prog != nullptr) program_change_p5(prog, addr, static_cast<uint8_t>(aff | flags));
}

// Arguments go into consecutive registers beginning at first, and a single Function instruction
// reads them and writes target. Functions flagged as coalesce or likelihood are coded inline and
// get no Function instruction.
int code_function(ParseContext* pc, ExprNode* e, int target) {
  Connection* conn = conn_of(pc);
  ExprItems* args = e->x.list;
  const int n = args != nullptr ? args->count : 0;
  const char* name = e->u.text;
  const int len = static_cast<int>(strlen(name));
  FunctionDef* def = conn_find_function(conn, name, len, n, db_encoding(pc), false);
  // A definition without a scalar implementation is reported as unknown too. No code is emitted,
  // but target is still returned so that the caller can carry on after the error.
  if (def == nullptr || def->scalar == nullptr) {
    parse_error(pc, "unknown function: %.*s()", len, name);
    return target;
  }
  // Each argument is coded into target in turn, and the first one that isn't NULL jumps to the
  // end. Later arguments are therefore not evaluated at run time.
  if (def->flags & FN_COALESCE) {
    const int end = emit_label(pc);
    expr_code(pc, args->items[0].expr, target);
    for (int i = 1; i < n; ++i) {
      emit(pc, OP_NotNull, target, end);
      // The next argument overwrites target, so a column cached there from the previous argument
      // must be forgotten.
      cache_remove_range(pc, target, 1);
      // This argument runs only if the earlier ones were NULL, so whatever it caches can't be
      // relied on after the end label.
      cache_push(pc);
      expr_code(pc, args->items[i].expr, target);
      cache_pop(pc);
    }
    place_label(pc, end);
    return target;
  }
  if (def->flags & FN_LIKELIHOOD) return expr_code_target(pc, args->items[0].expr, target);
  uint32_t const_mask = 0;
  CollationDef* coll = nullptr;
  for (int i = 0; i < n; ++i) {
    // Bit i tells the function that argument i is constant: f(x, 'a', 2) with a column x gives 6.
    // Arguments past the first 32 have no bit.
    if (i < 32 && expr_is_constant(args->items[i].expr, CONST_PLAIN)) const_mask |= 1u << i;
    if ((def->flags & FN_NEEDS_COLLATION) && coll == nullptr) {
      // The first argument that has a collation decides it for the call.
      coll = expr_collation(pc, args->items[i].expr);
    }
  }
  int first = 0;
  if (n > 0) {
    // Constant arguments may be computed once in the prologue and must then survive until the
    // call. Such calls get fresh registers that are not returned to the pool; a pooled range could
    // be overwritten by other code in between.
    first = const_mask != 0 ? reg_alloc_n(pc, n) : reg_get_temp_range(pc, n);
    if (def->flags & (FN_LENGTH | FN_TYPEOF)) {
      ExprNode* a = args->items[0].expr;
      if (a != nullptr && (a->kind == TK_COLUMN_REF || a->kind == TK_AGG_COLUMN_REF)) {
        // expr_code_get_column receives kind2 as its p5, which is how the column read learns that
        // only the length or type is wanted.
        a->kind2 = static_cast<uint8_t>(def->flags & (FN_LENGTH | FN_TYPEOF));
      }
    }
    // Argument columns may get cached in the argument registers themselves. The pop drops those
    // entries before the range is released.
    cache_push(pc);
    (void)expr_code_list(pc, args, first, CODE_LIST_COPY | CODE_LIST_FACTOR);
    cache_pop(pc);
  }
  if (def->flags & FN_NEEDS_COLLATION) {
    // The default collation applies when no argument supplied one.
    if (coll == nullptr && conn != nullptr) coll = conn->default_collation;
    emit4(pc, OP_CollSeq, 0, 0, 0, coll, ARG4_COLLATION);
  }
  const int addr = emit4(pc, OP_Function, static_cast<int>(const_mask), first, target, def,
                         ARG4_FUNCTION);
  Program* prog = codegen_program(pc);
  if (prog != nullptr) program_change_p5(prog, addr, static_cast<uint8_t>(n));
  // The condition mirrors the allocation above: only a range taken from the pool goes back to it.
  if (n > 0 && const_mask == 0) reg_release_temp_range(pc, first, n);
  return target;
}

// A REGISTER_REF standing for `original`, whose value is in `reg`.
void make_register_ref(ExprNode* out, const ExprNode* original, int reg) {
  memset(out, 0, sizeof *out);
  out->kind = TK_REGISTER_REF;
  // The collate flag, original kind, table, column and affinity are carried over so that
  // comparisons with the reference pick the same collation and affinity as with the original
  // expression.
  out->flags = EF_RESOLVED | (original->flags & EF_HAS_COLLATE);
  const ExprNode* o = original;
  out->kind2 = o->kind;
  out->u = o->u;
  out->flags |= o->flags & EF_INT_VALUE;
  // Reduced and token-only nodes don't carry these fields, so they are not read from them.
  out->table = (o->flags & (EF_REDUCED | EF_TOKEN_ONLY)) ? nullptr : o->table;
  out->column = (o->flags & (EF_REDUCED | EF_TOKEN_ONLY)) ? 0 : o->column;
  out->affinity = expr_affinity(o);
  out->cursor = reg;
  out->height = 1;
}

// The list holds WHEN and THEN in pairs, with an optional ELSE as an odd last item. CASE x WHEN 1
// THEN 'a' ELSE 'b' END has three items. With an operand, each WHEN is tested as an equality
// between the saved operand and the WHEN value.
void code_case(ParseContext* pc, ExprNode* e, int target) {
  ExprItems* list = e->x.list;
  const int n = list != nullptr ? list->count : 0;
  const int end = emit_label(pc);
  ExprNode x_ref;
  ExprNode eq;
  ExprNode* operand = e->left;
  if (operand != nullptr) {
    int release = 0;
    // Kept until the end: a THEN value may be this very register.
    const int reg = expr_code_temp(pc, operand, &release);
    // The reference makes all the WHEN tests share one evaluation of the operand. It and the
    // equality node live on the stack and are needed only while this function is coding.
    make_register_ref(&x_ref, operand, reg);
    memset(&eq, 0, sizeof eq);
    eq.kind = TK_EQUAL;
    eq.left = &x_ref;
    eq.height = 2;
  }
  for (int i = 0; i + 1 < n; i += 2) {
    ExprNode* when = list->items[i].expr;
    ExprNode* test = when;
    if (operand != nullptr) {
      eq.right = when;
      eq.flags = EF_RESOLVED | ((x_ref.flags | (when != nullptr ? when->flags : 0)) & EF_HAS_COLLATE);
      test = &eq;
    }
    const int next = emit_label(pc);
    // A branch may be skipped at run time, so columns cached by its test or its THEN value are
    // dropped before the next branch.
    cache_push(pc);
    // A NULL test counts as no match and moves on to the next WHEN.
    expr_if_false(pc, test, next, JUMP_IF_NULL);
    expr_code(pc, list->items[i + 1].expr, target);
    emit(pc, OP_Goto, 0, end);
    cache_pop(pc);
    place_label(pc, next);
  }
  // An odd count means there is an ELSE. Without one, or with an empty list, the result is NULL.
  if (n % 2 == 1) {
    cache_push(pc);
    expr_code(pc, list->items[n - 1].expr, target);
    cache_pop(pc);
  } else {
    emit(pc, OP_Null, 0, target);
  }
  place_label(pc, end);
}

void code_raise(ParseContext* pc, ExprNode* e) {
  if (pc->trigger_table == nullptr) {
    parse_error(pc, "RAISE() may only be used within a trigger-program");
    pc->rc = 0;
    return;
  }
  const char* message = (e->flags & EF_INT_VALUE) ? nullptr : e->u.text;
  // The flag reaches program_make_ready through the layout built in statement_epilogue.
  if (e->affinity == OE_ABORT) pc->may_abort = 1;
  // IGNORE halts with result code 0, while the other actions report a constraint error and pass
  // their action in p2.
  if (e->affinity == OE_IGNORE) {
    if (message != nullptr) {
      emit4(pc, OP_Halt, 0, OE_IGNORE, 0, message, 0);
    } else {
      emit(pc, OP_Halt, 0, OE_IGNORE);
    }
  } else {
    if (message != nullptr) {
      emit4(pc, OP_Halt, RAISE_ERROR_CODE, e->affinity, 0, message, 0);
    } else {
      emit(pc, OP_Halt, RAISE_ERROR_CODE, e->affinity);
    }
  }
}

}  // namespace

// Returns the register that holds the value, which need not be target: cached columns, register
// references and subselects may already sit elsewhere. Use expr_code when the value must land in
// target.
int expr_code_target(ParseContext* pc, ExprNode* e, int target) {
  if (e == nullptr) {
    emit(pc, OP_Null, 0, target);
    return target;
  }
  int in_reg = target;
  int r1 = 0, r2 = 0, t1 = 0, t2 = 0;
  switch (e->kind) {
    case TK_AGG_COLUMN_REF:
      if (e->agg_info != nullptr && aggregate_coder != nullptr) return aggregate_coder(pc, e, target);
      [[fallthrough]];
    case TK_COLUMN_REF: {
      int cursor = e->cursor;
      // A negative cursor means that the row has no cursor of its own. With check_base set, the
      // columns are already in registers, so base 10 and column 2 give register 12 with no code.
      // Otherwise the cursor of the partial index is used.
      if (cursor < 0) {
        if (pc->check_base > 0) return pc->check_base + e->column;
        cursor = pc->partial_index_cursor;
      }
      return expr_code_get_column(pc, e->table, e->column, cursor, target, e->kind2);
    }
    case TK_INTEGER:
      code_integer(pc, e, false, target);
      break;
    case TK_FLOAT:
      code_real_text(pc, (e->flags & EF_INT_VALUE) ? nullptr : e->u.text, false, target);
      break;
    case TK_STRING:
      emit4(pc, OP_String8, 0, target, 0, e->u.text != nullptr ? e->u.text : "", 0);
      break;
    case TK_NULL:
      emit(pc, OP_Null, 0, target);
      break;
    case TK_BLOB:
      code_blob(pc, e, target);
      break;
    case TK_VARIABLE: {
      const char* name = (e->flags & EF_INT_VALUE) ? nullptr : e->u.text;
      // A name of a single character, such as a bare ?, is not attached to the instruction.
      if (name != nullptr && name[1] != 0) {
        emit4(pc, OP_Variable, e->column, target, 0, name, 0);
      } else {
        emit(pc, OP_Variable, e->column, target);
      }
      break;
    }
    case TK_REGISTER_REF:
      return e->cursor;
    case TK_CAST: {
      in_reg = expr_code_target(pc, e->left, target);
      // Cast converts in place. Copying first keeps it from changing a register that belongs to
      // the column cache or to another expression.
      if (in_reg != target) emit(pc, OP_SCopy, in_reg, target);
      emit(pc, OP_Cast, target, type_affinity((e->flags & EF_INT_VALUE) ? nullptr : e->u.text, nullptr));
      // Coding the operand may just have cached target as a column, and after the Cast it no
      // longer holds that column's value.
      cache_affinity_change(pc, target, 1);
      in_reg = target;
      break;
    }
    case TK_LESS:
    case TK_LESS_EQUAL:
    case TK_GREATER:
    case TK_GREATER_EQUAL:
    case TK_EQUAL:
    case TK_NOT_EQUAL:
    case TK_IS:
    case TK_IS_NOT: {
      r1 = expr_code_temp(pc, e->left, &t1);
      r2 = expr_code_temp(pc, e->right, &t2);
      // The token kind serves directly as the opcode, so comparison and arithmetic tokens must
      // keep the same numbers as their opcodes.
      int op = e->kind;
      uint8_t flags = CMP_STORE;
      if (e->kind == TK_IS || e->kind == TK_IS_NOT) {
        op = e->kind == TK_IS ? OP_Eq : OP_Ne;
        flags |= CMP_NULL_EQ;
      }
      code_compare(pc, e->left, e->right, op, r1, r2, target, flags);
      break;
    }
    case TK_AND:
    case TK_OR:
    case TK_PLUS:
    case TK_MINUS:
    case TK_STAR:
    case TK_SLASH:
    case TK_REMAINDER:
    case TK_BIT_AND:
    case TK_BIT_OR:
    case TK_SHIFT_LEFT:
    case TK_SHIFT_RIGHT:
    case TK_CONCAT:
      r1 = expr_code_temp(pc, e->left, &t1);
      r2 = expr_code_temp(pc, e->right, &t2);
      // The right operand goes in p1 and the left in p2. The order matters for subtraction,
      // division, remainder, shifts and concatenation: 7 - 2 has 2 in p1 and 7 in p2. AND and OR
      // coded for their value evaluate both sides.
      emit(pc, e->kind, r2, r1, target);
      break;
    case TK_NEGATE: {
      ExprNode* operand = e->left;
      // The minus is folded into a literal, so -9223372036854775808 stays an integer instead of
      // turning into a negated real.
      if (operand != nullptr && operand->kind == TK_INTEGER) {
        code_integer(pc, operand, true, target);
      } else if (operand != nullptr && operand->kind == TK_FLOAT) {
        code_real_text(pc, (operand->flags & EF_INT_VALUE) ? nullptr : operand->u.text, true, target);
      } else {
        // Other operands are computed as 0 - x. The zero node may live on the stack because
        // expr_code_at_init copies a constant before it puts it in the list.
        ExprNode zero;
        memset(&zero, 0, sizeof zero);
        zero.kind = TK_INTEGER;
        zero.flags = EF_INT_VALUE | EF_RESOLVED;
        zero.u.value = 0;
        zero.height = 1;
        r1 = expr_code_temp(pc, &zero, &t1);
        r2 = expr_code_temp(pc, operand, &t2);
        emit(pc, OP_Subtract, r2, r1, target);
      }
      break;
    }
    case TK_NOT:
    case TK_BIT_NOT:
      r1 = expr_code_temp(pc, e->left, &t1);
      emit(pc, e->kind == TK_NOT ? OP_Not : OP_BitNot, r1, target);
      break;
    case TK_ISNULL:
    case TK_NOTNULL: {
      // The answer is set to 1 up front and replaced by 0 unless the test jumps over that
      // instruction.
      emit(pc, OP_Integer, 1, target);
      r1 = expr_code_temp(pc, e->left, &t1);
      const int addr = emit(pc, e->kind == TK_ISNULL ? OP_IsNull : OP_NotNull, r1, 0);
      emit(pc, OP_Integer, 0, target);
      Program* prog = codegen_program(pc);
      // The jump target is patched once the address after the 0 is known.
      if (prog != nullptr) program_change_p2(prog, addr, current_address(pc));
      break;
    }
    case TK_AGG_CALL:
      // The accumulators belong to the aggregate compiler; an aggregate
      // without its descriptor is a misuse.
      if (e->agg_info != nullptr && aggregate_coder != nullptr) return aggregate_coder(pc, e, target);
      parse_error(pc, "misuse of aggregate: %s()", e->u.text);
      break;
    case TK_FUNCTION_CALL:
      // The likelihood hint affects planning, not the value, so the first argument is coded in
      // place of the call.
      if (e->flags & EF_LIKELIHOOD) {
        ExprItems* args = e->x.list;
        return expr_code_target(pc, args != nullptr && args->count > 0 ? args->items[0].expr : nullptr,
                                target);
      }
      return code_function(pc, e, target);
    case TK_EXISTS:
    case TK_SELECT:
      return expr_code_subselect(pc, e, 0, false);
    case TK_IN: {
      const int label_false = emit_label(pc);
      const int label_null = emit_label(pc);
      // expr_code_in falls through on a match and otherwise jumps to one of the two labels. A
      // match stores 1, and adding 0 keeps it. The false path arrives with NULL, which the
      // addition turns into 0. The null path skips the addition and keeps NULL.
      emit(pc, OP_Null, 0, target);
      expr_code_in(pc, e, label_false, label_null);
      emit(pc, OP_Integer, 1, target);
      place_label(pc, label_false);
      emit(pc, OP_AddImm, target, 0);
      place_label(pc, label_null);
      break;
    }
    case TK_BETWEEN: {
      ExprItems* bounds = e->x.list;
      ExprNode* low = bounds != nullptr && bounds->count > 0 ? bounds->items[0].expr : nullptr;
      ExprNode* high = bounds != nullptr && bounds->count > 1 ? bounds->items[1].expr : nullptr;
      int t3 = 0;
      // The tested value is coded once and its register feeds both comparisons. Their results are
      // joined with And, so a NULL bound gives NULL unless the other comparison is false.
      r1 = expr_code_temp(pc, e->left, &t1);
      r2 = expr_code_temp(pc, low, &t2);
      const int ge = reg_get_temp(pc);
      code_compare(pc, e->left, low, OP_Ge, r1, r2, ge, CMP_STORE);
      const int r3 = expr_code_temp(pc, high, &t3);
      const int le = reg_get_temp(pc);
      code_compare(pc, e->left, high, OP_Le, r1, r3, le, CMP_STORE);
      emit(pc, OP_And, ge, le, target);
      reg_release_temp(pc, ge);
      reg_release_temp(pc, le);
      reg_release_temp(pc, t3);
      break;
    }
    case TK_COLLATE:
    case TK_UNARY_PLUS:
    case TK_AS:
      return expr_code_target(pc, e->left, target);
    case TK_TRIGGER_REF: {
      const TableDef* t = e->table;
      const int count = t != nullptr ? t->column_count : 0;
      // A row takes one slot for the rowid and one per column. With 3 columns, cursor 1 and column
      // 2 give 1 * 4 + 1 + 2 = 7, and column -1 of cursor 0 gives slot 0.
      emit(pc, OP_Param, e->cursor * (count + 1) + 1 + e->column, target);
      if (t != nullptr && e->column >= 0 && t->columns[e->column].affinity == AFF_REAL) {
        emit(pc, OP_RealAffinity, target);
      }
      break;
    }
    case TK_RAISE:
      code_raise(pc, e);
      break;
    case TK_CASE:
      code_case(pc, e, target);
      break;
    default:
      // Unresolved names never reach here from a resolved tree.
      emit(pc, OP_Null, 0, target);
      break;
  }
  // Cases that took no temporaries leave these at 0, which reg_release_temp ignores.
  reg_release_temp(pc, t1);
  reg_release_temp(pc, t2);
  return in_reg;
}

void expr_code(ParseContext* pc, ExprNode* e, int target) {
  const int r = expr_code_target(pc, e, target);
  if (r == target) return;
  const ExprNode* s = expr_skip_transparent(e);
  // A register reference names a register that other code may go on changing, so it gets a full
  // copy. Elsewhere a shallow copy, which may share the bytes, is enough.
  emit(pc, s != nullptr && s->kind == TK_REGISTER_REF ? OP_Copy : OP_SCopy, r, target);
}

// Registers a copy of the expression to be computed into reg by the prologue. The list owns the
// copy, so e may be changed or freed afterwards. A reusable entry may be shared by later equal
// constants.
void expr_code_at_init(ParseContext* pc, ExprNode* e, int reg, bool reusable) {
  ExprNode* dup = expr_copy(conn_of(pc), e, 0);
  if (dup == nullptr) return;
  ExprItems* list = items_append(pc, pc->constant_exprs, dup);
  // The returned pointer is stored even when it is null, because the old one may not be valid
  // after the append.
  pc->constant_exprs = list;
  if (list == nullptr) return;
  ExprItem* item = &list->items[list->count - 1];
  item->u.const_register = reg;
  item->reusable = reusable ? 1 : 0;
}

// Sets release to the temporary that the caller must give back, or to 0 when the value sits in a
// register it doesn't own.
int expr_code_temp(ParseContext* pc, ExprNode* e, int* release) {
  e = expr_skip_transparent(e);
  *release = 0;
  if (pc->constant_factoring && e != nullptr && e->kind != TK_REGISTER_REF &&
      expr_is_constant(e, CONST_NOT_JOIN)) {
    ExprItems* list = pc->constant_exprs;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
      // Equal constants share one register, so a + 5 > b + 5 computes 5 once. Entries that aren't
      // reusable belong to a caller's register range and are passed over.
      if (list->items[i].reusable && expr_compare(list->items[i].expr, e, -1) == 0) {
        return list->items[i].u.const_register;
      }
    }
    // The register must hold its value for the whole run, so it is newly allocated and not
    // reported for release.
    const int reg = reg_alloc(pc);
    expr_code_at_init(pc, e, reg, true);
    return reg;
  }
  const int temp = reg_get_temp(pc);
  const int r = expr_code_target(pc, e, temp);
  if (r == temp) {
    *release = temp;
  } else {
    // The value turned up elsewhere, so the unused temporary goes straight back.
    reg_release_temp(pc, temp);
  }
  return r;
}

int expr_code_list(ParseContext* pc, ExprItems* list, int target, int flags) {
  if (list == nullptr) return 0;
  // With factoring off, as in the prologue itself, constants are coded in place even if the caller
  // allows factoring.
  if (!pc->constant_factoring) flags &= ~CODE_LIST_FACTOR;
  Program* prog = codegen_program(pc);
  for (int i = 0; i < list->count; ++i) {
    ExprNode* e = list->items[i].expr;
    const int to = target + i;
    if ((flags & CODE_LIST_FACTOR) && e != nullptr && expr_is_constant(e, CONST_NOT_JOIN)) {
      // The value must land in its place within the caller's range, and it is not offered for
      // sharing because that range has other uses.
      expr_code_at_init(pc, e, to, false);
      continue;
    }
    const int r = expr_code_target(pc, e, to);
    if (r == to) continue;
    if (flags & CODE_LIST_COPY) {
      // Neighbouring copies are merged, with p3 counting the extra registers. After Copy 3 to 10
      // with p3 0, a copy of 4 to 11 fits because 3 + 0 + 1 = 4 and 10 + 0 + 1 = 11, so p3 becomes
      // 1.
      VmOp* last = prog != nullptr && prog->op_count > 0 ? program_op(prog, prog->op_count - 1) : nullptr;
      if (last != nullptr && last->opcode == OP_Copy && last->p1 + last->p3 + 1 == r &&
          last->p2 + last->p3 + 1 == to) {
        last->p3++;
      } else {
        emit(pc, OP_Copy, r, to, 0);
      }
    } else {
      emit(pc, OP_SCopy, r, to);
    }
  }
  return list->count;
}
