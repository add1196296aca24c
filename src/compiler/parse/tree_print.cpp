// S-expression printer of parse trees.

#include "compiler/parse/tree_print.h"

#include <cstring>

#include "compiler/tokenize/tokenizer.h"
#include "core/mem.h"

// Builds a zero-terminated string in a growable buffer and walks expressions, lists, FROM items
// and SELECT chains to write them as nested bracketed text. The printers call one another
// recursively and hold no state besides the shared TreeText, which must pass through
// tree_text_init first. An allocation failure sets a flag that turns later appends into no-ops, so
// the printers carry on without checking and the caller can test `failed` once at the end. The
// trees are read through const pointers and stay with their owner.
void tree_text_init(TreeText* out) {
  out->text = nullptr;
  out->length = 0;
  out->capacity = 0;
  out->failed = false;
}

// Resetting the fields after the release leaves an empty buffer, so a second free or a new append
// works. It also clears `failed`.
void tree_text_free(TreeText* out) {
  mem_free(out->text);
  tree_text_init(out);
}

// Appends n bytes, which need not be terminated. The first call allocates even for n = 0, so the
// text is then an empty string and no longer null.
void tree_text_append(TreeText* out, const char* z, int n) {
  if (out->failed || n < 0) return;
  // The extra 1 is room for the terminator, which `length` does not count. With length 60,
  // capacity 64 and n = 10, 71 bytes are needed, so the capacity doubles once to 128.
  if (out->length + n + 1 > out->capacity) {
    int capacity = out->capacity > 0 ? out->capacity : 64;
    while (capacity < out->length + n + 1) capacity *= 2;
    // The result goes into a separate pointer first, so on failure the old block is still owned by
    // `out` and keeps its text.
    char* grown = static_cast<char*>(mem_realloc(out->text, capacity));
    if (grown == nullptr) {
      out->failed = true;
      return;
    }
    out->text = grown;
    out->capacity = capacity;
  }
  memcpy(out->text + out->length, z, n);
  out->length += n;
  out->text[out->length] = 0;
}

void tree_text_append_z(TreeText* out, const char* z) {
  tree_text_append(out, z, static_cast<int>(strlen(z)));
}

void tree_text_append_int(TreeText* out, long long v) {
  // The longest values need 20 characters, a sign with 19 digits, so 24 is enough. No terminator
  // is stored here because the length is passed along.
  char buf[24];
  int i = sizeof(buf);
  const bool negative = v < 0;
  // The magnitude is formed in unsigned arithmetic because negating the smallest long long would
  // overflow as a signed operation.
  unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  // Digits are written from the back of the buffer forward, lowest first: 305 stores 5, 0, 3 and
  // reads correctly from buf + i. Testing at the end of the loop makes zero print as "0".
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) buf[--i] = '-';
  tree_text_append(out, buf + i, static_cast<int>(sizeof(buf)) - i);
}

namespace {

// Null means the kind has no spelling here; print_expr then writes "kind" and the number, so a new
// token kind still prints something distinguishable.
const char* operator_name(int kind) {
  switch (kind) {
    case TK_AND: return "AND";
    case TK_OR: return "OR";
    case TK_NOT: return "NOT";
    case TK_IS: return "IS";
    case TK_IS_NOT: return "IS NOT";
    case TK_ISNULL: return "ISNULL";
    case TK_NOTNULL: return "NOTNULL";
    case TK_EQUAL: return "=";
    case TK_NOT_EQUAL: return "!=";
    case TK_LESS: return "<";
    case TK_LESS_EQUAL: return "<=";
    case TK_GREATER: return ">";
    case TK_GREATER_EQUAL: return ">=";
    case TK_BIT_AND: return "&";
    case TK_BIT_OR: return "|";
    case TK_SHIFT_LEFT: return "<<";
    case TK_SHIFT_RIGHT: return ">>";
    case TK_PLUS: return "+";
    case TK_MINUS: return "-";
    case TK_STAR: return "*";
    case TK_SLASH: return "/";
    case TK_REMAINDER: return "%";
    case TK_CONCAT: return "||";
    case TK_BIT_NOT: return "~";
    case TK_NEGATE: return "NEGATE";
    case TK_UNARY_PLUS: return "UPLUS";
    case TK_BETWEEN: return "BETWEEN";
    case TK_IN: return "IN";
    case TK_DOT: return ".";
    case TK_EXISTS: return "EXISTS";
    case TK_CASE: return "CASE";
    default: return nullptr;
  }
}

// EF_INT_VALUE tells which member of `u` is in use and must be tested before the text pointer is
// read. A null text prints nothing.
void print_text(TreeText* out, const ExprNode* e) {
  if (e->flags & EF_INT_VALUE) {
    tree_text_append_int(out, e->u.value);
  } else if (e->u.text != nullptr) {
    tree_text_append_z(out, e->u.text);
  }
}

// Names the operator that joins an arm to the one before it. TK_ALL stands for UNION ALL here,
// whereas print_expr writes the same kind as "*".
const char* select_op_name(int op) {
  switch (op) {
    case TK_UNION: return "UNION";
    case TK_ALL: return "UNION ALL";
    case TK_EXCEPT: return "EXCEPT";
    case TK_INTERSECT: return "INTERSECT";
    default: return "SELECT";
  }
}

// Prints a single arm without following `prior`; print_select handles the chain and the WITH
// clause. Result a from t with where b and limit 5 gives (SELECT [a] (FROM t) (WHERE b) (LIMIT
// 5)).
void print_one_select(TreeText* out, const SelectNode* s) {
  tree_text_append_z(out, (s->flags & SF_VALUES) ? "(VALUES" : "(SELECT");
  if (s->flags & SF_DISTINCT) tree_text_append_z(out, " DISTINCT");
  tree_text_append_z(out, " ");
  print_items(out, s->result);
  if (s->from != nullptr && s->from->count > 0) {
    tree_text_append_z(out, " (FROM ");
    print_from(out, s->from);
    tree_text_append_z(out, ")");
  }
  const struct {
    const char* label;
    const ExprNode* e;
  } clauses[] = {{" (WHERE ", s->where}, {" (HAVING ", s->having}, {" (LIMIT ", s->limit}, {" (OFFSET ", s->offset}};
  // The first two entries, WHERE and HAVING, print before GROUP BY and ORDER BY, and the last two
  // after them. The loop bounds depend on the order of the array, and expected test texts depend
  // on the resulting order.
  for (int i = 0; i < 2; i++) {
    if (clauses[i].e == nullptr) continue;
    tree_text_append_z(out, clauses[i].label);
    print_expr(out, clauses[i].e);
    tree_text_append_z(out, ")");
  }
  if (s->group_by != nullptr) {
    tree_text_append_z(out, " (GROUP BY ");
    print_items(out, s->group_by);
    tree_text_append_z(out, ")");
  }
  if (s->order_by != nullptr) {
    tree_text_append_z(out, " (ORDER BY ");
    print_items(out, s->order_by);
    tree_text_append_z(out, ")");
  }
  for (int i = 2; i < 4; i++) {
    if (clauses[i].e == nullptr) continue;
    tree_text_append_z(out, clauses[i].label);
    print_expr(out, clauses[i].e);
    tree_text_append_z(out, ")");
  }
  tree_text_append_z(out, ")");
}

}  // namespace

// Leaf kinds print bare and return early. The others print an opening bracket and a head, then
// left, right and finally the select or list in `x`. A null expression prints as lower-case null,
// which keeps it apart from the SQL literal NULL.
void print_expr(TreeText* out, const ExprNode* e) {
  if (e == nullptr) {
    tree_text_append_z(out, "null");
    return;
  }
  switch (e->kind) {
    case TK_INTEGER:
    case TK_FLOAT:
    case TK_BLOB:
    case TK_ID:
      print_text(out, e);
      return;
    case TK_NULL:
      tree_text_append_z(out, "NULL");
      return;
    case TK_ALL:
      tree_text_append_z(out, "*");
      return;
    case TK_STRING:
      tree_text_append_z(out, "'");
      print_text(out, e);
      tree_text_append_z(out, "'");
      return;
    // The number after "#" comes from `column`: text :a with column 3 prints as :a#3.
    case TK_VARIABLE:
      print_text(out, e);
      tree_text_append_z(out, "#");
      tree_text_append_int(out, e->column);
      return;
    case TK_REGISTER_REF:
      tree_text_append_z(out, "(REGISTER ");
      tree_text_append_int(out, e->cursor);
      tree_text_append_z(out, ")");
      return;
    default:
      break;
  }
  // This must come before any read of left, right or x, since a node with this flag is printed
  // without looking at them. Leaf kinds have already returned, so they print normally even when
  // flagged.
  if ((e->flags & EF_TOKEN_ONLY) != 0) {
    tree_text_append_z(out, "(?)");
    return;
  }
  tree_text_append_z(out, "(");
  switch (e->kind) {
    case TK_FUNCTION_CALL:
      print_text(out, e);
      if (e->flags & EF_DISTINCT) tree_text_append_z(out, " DISTINCT");
      break;
    case TK_COLLATE:
      tree_text_append_z(out, "COLLATE ");
      print_text(out, e);
      break;
    case TK_CAST:
      tree_text_append_z(out, "CAST AS ");
      print_text(out, e);
      break;
    case TK_RAISE:
      tree_text_append_z(out, "RAISE ");
      // For RAISE the number printed is taken from `affinity`, and the message follows only when
      // there is one.
      tree_text_append_int(out, e->affinity);
      if (e->u.text != nullptr) {
        tree_text_append_z(out, " ");
        print_text(out, e);
      }
      break;
    case TK_SELECT:
      tree_text_append_z(out, "SUBQUERY");
      break;
    default: {
      const char* name = operator_name(e->kind);
      if (name != nullptr) {
        tree_text_append_z(out, name);
      } else {
        tree_text_append_z(out, "kind");
        tree_text_append_int(out, e->kind);
      }
      break;
    }
  }
  if (e->left != nullptr) {
    tree_text_append_z(out, " ");
    print_expr(out, e->left);
  } else if (e->kind == TK_CASE && e->right == nullptr) {
    // The dash marks an absent base operand, so the first list item is not mistaken for it. A list
    // of a and b gives (CASE - a b), while a base x gives (CASE x a b).
    tree_text_append_z(out, " -");
  }
  if (e->right != nullptr) {
    tree_text_append_z(out, " ");
    print_expr(out, e->right);
  }
  // The flag decides whether `x` is read as a select or as a list, so it has to be tested before
  // `x.list` is touched.
  if (e->flags & EF_IS_SELECT) {
    tree_text_append_z(out, " ");
    print_select(out, e->x.select);
  } else if (e->x.list != nullptr) {
    // Only the expressions are printed; item names and sort orders appear only through
    // print_items.
    for (int i = 0; i < e->x.list->count; i++) {
      tree_text_append_z(out, " ");
      print_expr(out, e->x.list->items[i].expr);
    }
  }
  tree_text_append_z(out, ")");
}

// A null list and an empty one both print as []. Two items, a named x and b sorted descending,
// print as [a AS x, b DESC].
void print_items(TreeText* out, const ExprItems* list) {
  tree_text_append_z(out, "[");
  if (list != nullptr) {
    for (int i = 0; i < list->count; i++) {
      if (i > 0) tree_text_append_z(out, ", ");
      print_expr(out, list->items[i].expr);
      if (list->items[i].name != nullptr) {
        tree_text_append_z(out, " AS ");
        tree_text_append_z(out, list->items[i].name);
      }
      if (list->items[i].sort_order) tree_text_append_z(out, " DESC");
    }
  }
  tree_text_append_z(out, "]");
}

void print_names(TreeText* out, const NameList* list) {
  tree_text_append_z(out, "{");
  if (list != nullptr) {
    for (int i = 0; i < list->count; i++) {
      if (i > 0) tree_text_append_z(out, " ");
      tree_text_append_z(out, list->items[i].name);
    }
  }
  tree_text_append_z(out, "}");
}

void print_from(TreeText* out, const FromList* list) {
  if (list == nullptr) {
    tree_text_append_z(out, "null");
    return;
  }
  for (int i = 0; i < list->count; i++) {
    const FromItem& item = list->items[i];
    // The join type is stored in the right-hand item and printed as its raw number: a followed by
    // b with join type 1 gives a <1> b. The value in the first item is not shown.
    if (i > 0) {
      tree_text_append_z(out, " <");
      tree_text_append_int(out, item.join_type);
      tree_text_append_z(out, "> ");
    }
    if (item.database != nullptr) {
      tree_text_append_z(out, item.database);
      tree_text_append_z(out, ".");
    }
    if (item.name != nullptr) tree_text_append_z(out, item.name);
    if (item.select != nullptr) print_select(out, item.select);
    if (item.alias != nullptr) {
      tree_text_append_z(out, " AS ");
      tree_text_append_z(out, item.alias);
    }
    if (item.not_indexed) tree_text_append_z(out, " NOT INDEXED");
    if (item.index_name != nullptr) {
      tree_text_append_z(out, " INDEXED BY ");
      tree_text_append_z(out, item.index_name);
    }
    if (item.on != nullptr) {
      tree_text_append_z(out, " (ON ");
      print_expr(out, item.on);
      tree_text_append_z(out, ")");
    }
    if (item.using_names != nullptr) {
      tree_text_append_z(out, " (USING ");
      print_names(out, item.using_names);
      tree_text_append_z(out, ")");
    }
  }
}

// Unlike the other list printers this one does not accept null; print_select tests the pointer
// before calling.
void print_with(TreeText* out, const WithClause* with) {
  tree_text_append_z(out, "(WITH");
  for (int i = 0; i < with->count; i++) {
    tree_text_append_z(out, " (");
    tree_text_append_z(out, with->entries[i].name);
    if (with->entries[i].columns != nullptr) {
      tree_text_append_z(out, " ");
      print_items(out, with->entries[i].columns);
    }
    tree_text_append_z(out, " ");
    print_select(out, with->entries[i].select);
    tree_text_append_z(out, ")");
  }
  tree_text_append_z(out, ")");
}

void print_select(TreeText* out, const SelectNode* s) {
  if (s == nullptr) {
    tree_text_append_z(out, "null");
    return;
  }
  // Arms chain right to left; print them left to right.
  const SelectNode* arms[1024];
  // The walk starts at the rightmost arm and stops at the array's 1024 entries, so a longer chain
  // prints without its leftmost arms.
  int n = 0;
  for (const SelectNode* q = s; q != nullptr && n < 1024; q = q->prior) arms[n++] = q;
  const bool compound = n > 1;
  // The outer brackets appear only for a compound or a WITH clause, and the closing test at the
  // end must stay the same as this one.
  if (compound || s->with != nullptr) tree_text_append_z(out, "(");
  if (s->flags & SF_ALL_VALUES) tree_text_append_z(out, "ALL-VALUES ");
  if (s->with != nullptr) {
    print_with(out, s->with);
    tree_text_append_z(out, " ");
  }
  // For A UNION B, `s` is B, so arms[0] is B and arms[1] is A. A prints first, then the operator
  // held by B, then B. The leftmost arm's own `op` is skipped.
  for (int i = n - 1; i >= 0; i--) {
    if (i != n - 1) {
      tree_text_append_z(out, " ");
      tree_text_append_z(out, select_op_name(arms[i]->op));
      tree_text_append_z(out, " ");
    }
    print_one_select(out, arms[i]);
  }
  if (compound || s->with != nullptr) tree_text_append_z(out, ")");
}
