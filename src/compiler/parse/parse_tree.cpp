// Constructors, deep copy and release of the parse-tree records.

#include "compiler/parse/parse_tree.h"

#include "compiler/schema/schema.h"

#include <cstring>

#include "compiler/parse/parse_context.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"

namespace {

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`' || c == '['; }

// A decimal text that fits a non-negative 32-bit integer.
bool token_int32(const Token& t, int32_t* out) {
  // Ten digits are the most a 32-bit value can need, and ten digits cannot overflow the 64-bit
  // sum. Longer texts are refused even if leading zeros make them small.
  if (t.text == nullptr || t.length == 0 || t.length > 10) return false;
  int64_t v = 0;
  for (uint32_t i = 0; i < t.length; i++) {
    if (!char_is_digit(static_cast<unsigned char>(t.text[i]))) return false;
    v = v * 10 + (t.text[i] - '0');
  }
  // 2147483647 is accepted and 2147483648 is refused. expr_new then keeps the refused literal as
  // text, so no digits are lost.
  if (v > 0x7fffffff) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// The flags are the sole record of how many bytes a node occupies. They must match the allocation,
// because expr_copy uses this size to decide how much of the source it may read.
size_t node_size(uint32_t flags) {
  if (flags & EF_TOKEN_ONLY) return EXPR_TOKEN_ONLY_SIZE;
  if (flags & EF_REDUCED) return EXPR_REDUCED_SIZE;
  return EXPR_FULL_SIZE;
}

// A zero that came from a join's ON clause does not count. A false ON term of a LEFT JOIN still
// lets the left row through with nulls, so expr_and must not fold the whole condition to 0.
bool is_false_literal(const ExprNode* e) {
  return e->kind == TK_INTEGER && (e->flags & EF_INT_VALUE) != 0 && e->u.value == 0 &&
         (e->flags & EF_FROM_JOIN) == 0;
}

int items_height(const ExprItems* list) {
  int h = 0;
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; i++) {
    int x = expr_compute_height(list->items[i].expr);
    if (x > h) h = x;
  }
  return h;
}

int max_of(int a, int b) { return a > b ? a : b; }

// The height of a sub-select: its clauses and those of its prior arms,
// not its FROM sub-selects.
int select_height(const SelectNode* s) {
  int h = 0;
  // Prior arms lie side by side, so the result is the maximum over the arms and does not grow with
  // their number.
  for (; s != nullptr; s = s->prior) {
    h = max_of(h, expr_compute_height(s->where));
    h = max_of(h, expr_compute_height(s->having));
    h = max_of(h, expr_compute_height(s->limit));
    h = max_of(h, expr_compute_height(s->offset));
    h = max_of(h, items_height(s->result));
    h = max_of(h, items_height(s->group_by));
    h = max_of(h, items_height(s->order_by));
  }
  return h;
}

Connection* conn_of(ParseContext* pc) { return pc != nullptr ? pc->connection : nullptr; }

// The fallback lets trees be built without a parse context, where there is no connection to ask
// for its limits.
int conn_limit_value(ParseContext* pc, int index, int fallback) {
  Connection* conn = conn_of(pc);
  return conn != nullptr ? conn->limits[index] : fallback;
}

}  // namespace

// ---- Text helpers ----

int text_dequote(char* z, int n) {
  // Text that does not start with a quote is left untouched, and no terminator is written. The
  // result is then simply n.
  if (z == nullptr || n < 2 || !is_quote(z[0])) return n;
  const char close = z[0] == '[' ? ']' : z[0];
  int j = 0;
  for (int i = 1; i < n; i++) {
    if (z[i] == close) {
      // A doubled quote stands for one quote character, except inside brackets, where the first ]
      // ends the name. For 'a''b' (n = 6) the loop writes a, one quote and b, then stops at the
      // last quote and returns 3.
      if (close != ']' && i + 1 < n && z[i + 1] == close) {
        z[j++] = close;
        i++;
      } else {
        break;
      }
    } else {
      z[j++] = z[i];
    }
  }
  // Rewriting in place works because the opening quote is skipped: j stays behind i, so the
  // terminator falls within the original n bytes.
  z[j] = 0;
  return j;
}

// Returns a new string that the caller must free, or null for an absent token or a failed
// allocation. Callers cannot tell these two cases apart by the result alone.
char* token_to_name(Connection* conn, Token t) {
  if (t.text == nullptr) return nullptr;
  char* z = conn_strndup(conn, t.text, t.length);
  if (z != nullptr) text_dequote(z, static_cast<int>(t.length));
  return z;
}

// ---- ExprNode ----

ExprNode* expr_new(ParseContext* pc, int kind, const Token* token, bool dequote) {
  Connection* conn = conn_of(pc);
  int32_t value = 0;
  bool is_int = false;
  size_t extra = 0;
  if (token != nullptr && token->text != nullptr) {
    // A small integer literal is stored as a number and gets no text. Code that reads u.text must
    // test EF_INT_VALUE first, since both share `u`.
    if (kind == TK_INTEGER && token_int32(*token, &value)) {
      is_int = true;
    } else {
      extra = token->length + 1;
    }
  }
  // The token text lives in the same block, right behind the full-size node. It goes away with the
  // node, which is why EF_OWN_TEXT is not set here.
  ExprNode* e = static_cast<ExprNode*>(conn_alloc_zero(conn, EXPR_FULL_SIZE + extra));
  if (e == nullptr) return nullptr;
  e->kind = static_cast<uint8_t>(kind);
  e->agg_slot = -1;
  e->height = 1;
  if (is_int) {
    e->flags |= EF_INT_VALUE;
    e->u.value = value;
  } else if (extra > 0) {
    char* z = reinterpret_cast<char*>(e) + EXPR_FULL_SIZE;
    memcpy(z, token->text, token->length);
    z[token->length] = 0;
    if (dequote && token->length >= 2 && is_quote(z[0])) {
      // The flag has to be taken before text_dequote overwrites the opening quote. Afterwards
      // "abc" and abc could not be told apart.
      if (z[0] == '"') e->flags |= EF_DOUBLE_QUOTED;
      text_dequote(z, static_cast<int>(token->length));
    }
    e->u.text = z;
  }
  return e;
}

ExprNode* expr_new_int(ParseContext* pc, int kind, int32_t value) {
  ExprNode* e = static_cast<ExprNode*>(conn_alloc_zero(conn_of(pc), EXPR_FULL_SIZE));
  if (e == nullptr) return nullptr;
  e->kind = static_cast<uint8_t>(kind);
  e->flags = EF_INT_VALUE;
  e->u.value = value;
  e->agg_slot = -1;
  e->height = 1;
  return e;
}

// Walks the whole subtree and ignores the stored heights, unlike update_height, which trusts those
// of the direct children. A leaf has height 1 and a null pointer 0.
int expr_compute_height(const ExprNode* e) {
  if (e == nullptr) return 0;
  if (e->flags & EF_TOKEN_ONLY) return 1;
  int h = max_of(expr_compute_height(e->left), expr_compute_height(e->right));
  if (e->flags & EF_IS_SELECT) {
    h = max_of(h, select_height(e->x.select));
  } else {
    h = max_of(h, items_height(e->x.list));
  }
  return h + 1;
}

static int child_height(const ExprNode* e) {
  if (e == nullptr) return 0;
  // A token-only node is allocated too short to have a height field, so the field must not be
  // read. Such a node has no children and its height is 1.
  return (e->flags & EF_TOKEN_ONLY) ? 1 : e->height;
}

// Relies on the children's heights being current, so trees must be built from the bottom up. For a
// child of height 3 beside one of height 1, the node gets 4.
static void update_height(ExprNode* e) {
  int h = max_of(child_height(e->left), child_height(e->right));
  if (e->flags & EF_IS_SELECT) {
    h = max_of(h, select_height(e->x.select));
  } else if (e->x.list != nullptr) {
    for (int i = 0; i < e->x.list->count; i++) h = max_of(h, child_height(e->x.list->items[i].expr));
  }
  e->height = h + 1;
}

void expr_set_height(ParseContext* pc, ExprNode* e) {
  if (e == nullptr) return;
  update_height(e);
  const int limit = conn_limit_value(pc, LIMIT_EXPR_DEPTH, 1000);
  // Going over the limit reports an error but keeps the tree, so ownership does not change and the
  // caller frees it as usual.
  if (e->height > limit) {
    parse_error(pc, "Expression tree is too large (maximum depth %d)", limit);
  }
}

void expr_attach(ParseContext* pc, ExprNode* e, ExprNode* left, ExprNode* right) {
  // With no parent the operands are freed here. Callers can thus pass the result of expr_new
  // straight on without checking it, and nothing leaks when memory runs out.
  if (e == nullptr) {
    expr_free(conn_of(pc), left);
    expr_free(conn_of(pc), right);
    return;
  }
  e->left = left;
  e->right = right;
  // The collation flag is passed up from both operands, so a node at the top shows whether a
  // COLLATE lies somewhere below without a walk down the tree.
  if (left != nullptr) e->flags |= left->flags & EF_HAS_COLLATE;
  if (right != nullptr) e->flags |= right->flags & EF_HAS_COLLATE;
  update_height(e);
}

ExprNode* expr_binary(ParseContext* pc, int kind, ExprNode* left, ExprNode* right,
                      const Token* token) {
  // A complete AND goes through expr_and so that a constant false operand folds it. After an error
  // the plain node is built instead, and no operand is dropped.
  if (kind == TK_AND && left != nullptr && right != nullptr &&
      (pc == nullptr || pc->error_count == 0)) {
    return expr_and(pc, left, right);
  }
  ExprNode* e = expr_new(pc, kind, token, true);
  expr_attach(pc, e, left, right);
  expr_set_height(pc, e);
  return e;
}

ExprNode* expr_and(ParseContext* pc, ExprNode* left, ExprNode* right) {
  // A missing side means no condition, so the other side is returned as it is. This lets callers
  // collect terms starting from null.
  if (left == nullptr) return right;
  if (right == nullptr) return left;
  // `x = 1 AND 0` becomes the single literal 0. Both operands are freed, so the caller must not
  // keep pointers into either of them.
  if (is_false_literal(left) || is_false_literal(right)) {
    expr_free(conn_of(pc), left);
    expr_free(conn_of(pc), right);
    return expr_new_int(pc, TK_INTEGER, 0);
  }
  ExprNode* e = expr_new(pc, TK_AND, nullptr, false);
  expr_attach(pc, e, left, right);
  expr_set_height(pc, e);
  return e;
}

// Takes over `args` even on failure. The name is stored as the node's text with its quotes
// removed, and the arguments hang in x.list, where they count towards the height.
ExprNode* expr_function(ParseContext* pc, ExprItems* args, const Token* name) {
  ExprNode* e = expr_new(pc, TK_FUNCTION_CALL, name, true);
  if (e == nullptr) {
    items_free(conn_of(pc), args);
    return nullptr;
  }
  e->x.list = args;
  expr_set_height(pc, e);
  return e;
}

ExprNode* expr_collate(ParseContext* pc, ExprNode* e, Token name) {
  // Without a collation name the expression is returned unwrapped, so the caller can call this
  // whether or not a COLLATE was written.
  if (name.text == nullptr || name.length == 0) return e;
  ExprNode* c = expr_new(pc, TK_COLLATE, &name, true);
  if (c == nullptr) {
    expr_free(conn_of(pc), e);
    return nullptr;
  }
  c->left = e;
  c->flags |= EF_HAS_COLLATE | EF_TRANSPARENT;
  update_height(c);
  return c;
}

void expr_free(Connection* conn, ExprNode* e) {
  if (e == nullptr) return;
  // A token-only node ends before its child fields, so reading left, right or x would run past its
  // allocation.
  if ((e->flags & EF_TOKEN_ONLY) == 0) {
    expr_free(conn, e->left);
    expr_free(conn, e->right);
    if (e->flags & EF_IS_SELECT) {
      select_free(conn, e->x.select);
    } else {
      items_free(conn, e->x.list);
    }
  }
  // Text stored behind the node is released with it; just text allocated on its own needs this
  // extra call. It comes before the node is freed because the pointer lives in the node.
  if ((e->flags & EF_OWN_TEXT) && (e->flags & EF_INT_VALUE) == 0) conn_free(conn, e->u.text);
  // For an EF_STATIC node the children are released but the record itself is not, because its
  // memory does not come from conn_alloc.
  if ((e->flags & EF_STATIC) == 0) conn_free(conn, e);
}

// Gives a parameter its number, in order of appearance. `?, :a, ?5, :a, ?` yields 1, 2, 5, 2, 6: a
// repeated name reuses its number, and a bare ? takes the one after the highest so far. Unlike the
// constructors above, it reads pc without a null check.
void expr_number_variable(ParseContext* pc, ExprNode* e) {
  if (e == nullptr || (e->flags & EF_INT_VALUE) || e->u.text == nullptr) return;
  Connection* conn = conn_of(pc);
  const char* z = e->u.text;
  const int n = static_cast<int>(strlen(z));
  const int limit = conn_limit_value(pc, LIMIT_VARIABLE_NUMBER, 999);
  const int errors_before = pc->error_count;
  int number;
  bool store_name = true;
  if (n == 1) {
    number = ++pc->variable_count;
    store_name = false;
  } else if (z[0] == '?') {
    int64_t v = 0;
    bool ok = true;
    for (int i = 1; i < n; i++) {
      // The range test comes before the multiplication, so a long run of digits stops here instead
      // of overflowing v.
      if (!char_is_digit(static_cast<unsigned char>(z[i])) || v > 0x7fffffffLL) {
        ok = false;
        break;
      }
      v = v * 10 + (z[i] - '0');
    }
    if (!ok || v < 1 || v > limit) {
      parse_error(pc, "variable number must be between ?1 and ?%d", limit);
      return;
    }
    number = static_cast<int>(v);
    // An explicit number can only raise the count. After ?5 the next bare ? becomes 6, while ?2
    // after ?5 leaves the count at 5.
    if (number > pc->variable_count) pc->variable_count = number;
  } else {
    number = 0;
    // Slot i holds the name of parameter i + 1. Slots of bare ? parameters stay null, so they must
    // be skipped.
    for (int i = 0; i < pc->variable_name_slots; i++) {
      const char* name = pc->parameter_names[i];
      if (name != nullptr && strcmp(name, z) == 0) {
        number = i + 1;
        break;
      }
    }
    if (number == 0) number = ++pc->variable_count;
  }
  e->column = static_cast<int16_t>(number > 0x7fff ? 0x7fff : number);
  if (store_name) {
    if (number > pc->variable_name_slots) {
      // The array grows to exactly `number` entries. If that fails, the old array and its slot
      // count still agree, so cleanup stays correct.
      char** grown = static_cast<char**>(
          conn_realloc(conn, pc->parameter_names, static_cast<int64_t>(number) * sizeof(char*)));
      if (grown == nullptr) return;
      // The new slots are cleared because gaps can arise: going from 2 names to ?5 leaves slots 2
      // and 3 unused, and the name search tests each slot for null.
      for (int i = pc->variable_name_slots; i < number; i++) grown[i] = nullptr;
      pc->parameter_names = grown;
      pc->variable_name_slots = number;
    }
    // The first name given to a number stays. If :a is parameter 1, a later ?1 does not rename it.
    if (pc->parameter_names[number - 1] == nullptr) {
      pc->parameter_names[number - 1] = conn_strndup(conn, z, n);
    }
  }
  // Reported only while there is no other error, because parse_error would replace the earlier
  // message.
  if (errors_before == 0 && pc->error_count == 0 && pc->variable_count > limit) {
    parse_error(pc, "too many SQL variables");
  }
}

// ---- ExprItems ----

ExprItems* items_append(ParseContext* pc, ExprItems* list, ExprNode* e) {
  Connection* conn = conn_of(pc);
  if (list == nullptr) {
    list = static_cast<ExprItems*>(conn_alloc_zero(conn, sizeof(ExprItems)));
    if (list == nullptr) {
      expr_free(conn, e);
      return nullptr;
    }
    list->items = static_cast<ExprItem*>(conn_alloc(conn, sizeof(ExprItem)));
    if (list->items == nullptr) {
      conn_free(conn, list);
      expr_free(conn, e);
      return nullptr;
    }
  } else if ((list->count & (list->count - 1)) == 0) {
    // No capacity is stored; it is implied to be the count rounded up to a power of two. The array
    // therefore doubles when the count reaches 1, 2, 4, 8 and so on. Code that builds a list by
    // other means must allocate to the same rule, as items_copy does.
    ExprItem* grown = static_cast<ExprItem*>(
        conn_realloc(conn, list->items, static_cast<int64_t>(list->count) * 2 * sizeof(ExprItem)));
    if (grown == nullptr) {
      items_free(conn, list);
      expr_free(conn, e);
      return nullptr;
    }
    list->items = grown;
  }
  ExprItem* item = &list->items[list->count++];
  memset(item, 0, sizeof(*item));
  item->expr = e;
  return list;
}

// Names the item appended last, so it must be called before the next items_append. An earlier name
// is released first.
void items_set_name(ParseContext* pc, ExprItems* list, Token name, bool dequote) {
  if (list == nullptr || list->count == 0 || name.text == nullptr) return;
  ExprItem* item = &list->items[list->count - 1];
  conn_free(conn_of(pc), item->name);
  item->name = dequote ? token_to_name(conn_of(pc), name)
                       : conn_strndup(conn_of(pc), name.text, name.length);
}

void items_set_span(ParseContext* pc, ExprItems* list, const char* start, const char* end) {
  if (list == nullptr || list->count == 0 || start == nullptr || end < start) return;
  ExprItem* item = &list->items[list->count - 1];
  conn_free(conn_of(pc), item->span);
  // The SQL text is copied, so the span remains usable after the statement's text is gone.
  item->span = conn_strndup(conn_of(pc), start, end - start);
}

void items_check_length(ParseContext* pc, ExprItems* list, const char* what) {
  // Checked separately from items_append, so that the caller can say in `what` which clause is too
  // long. The list is kept and still has to be freed.
  const int limit = conn_limit_value(pc, LIMIT_COLUMN, 2000);
  if (list != nullptr && list->count > limit) parse_error(pc, "too many columns in %s", what);
}

void items_free(Connection* conn, ExprItems* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    expr_free(conn, list->items[i].expr);
    conn_free(conn, list->items[i].name);
    conn_free(conn, list->items[i].span);
  }
  conn_free(conn, list->items);
  conn_free(conn, list);
}

// ---- NameList ----

NameList* names_append(ParseContext* pc, NameList* list, Token name) {
  Connection* conn = conn_of(pc);
  if (list == nullptr) {
    list = static_cast<NameList*>(conn_alloc_zero(conn, sizeof(NameList)));
    if (list == nullptr) return nullptr;
  }
  // Grows by one entry each time and keeps no spare room, which is why names_copy can allocate the
  // exact count.
  NameItem* grown = static_cast<NameItem*>(
      conn_realloc(conn, list->items, static_cast<int64_t>(list->count + 1) * sizeof(NameItem)));
  if (grown == nullptr) {
    names_free(conn, list);
    return nullptr;
  }
  list->items = grown;
  NameItem* item = &list->items[list->count];
  item->name = token_to_name(conn, name);
  item->column = 0;
  if (item->name == nullptr) {
    // The count is not yet raised here, so names_free visits just the finished entries. A null
    // name token also ends here and costs the caller the whole list.
    names_free(conn, list);
    return nullptr;
  }
  list->count++;
  return list;
}

void names_free(Connection* conn, NameList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) conn_free(conn, list->items[i].name);
  conn_free(conn, list->items);
  conn_free(conn, list);
}

// ---- FromList ----

static int64_t from_bytes(uint32_t capacity) {
  // Header and items form one block, so growing the list can move it. Pointers to the list or to
  // its items do not survive a from_append.
  return static_cast<int64_t>(offsetof(FromList, items)) +
         static_cast<int64_t>(capacity) * static_cast<int64_t>(sizeof(FromItem));
}

FromList* from_new(ParseContext* pc) {
  FromList* list = static_cast<FromList*>(conn_alloc_zero(conn_of(pc), from_bytes(1)));
  if (list != nullptr) list->capacity = 1;
  return list;
}

FromList* from_append(ParseContext* pc, FromList* list, Token first, Token second) {
  Connection* conn = conn_of(pc);
  if (list == nullptr) {
    list = from_new(pc);
    if (list == nullptr) return nullptr;
  }
  if (static_cast<uint32_t>(list->count) >= list->capacity) {
    // Doubling needs a capacity of at least 1, which from_new and from_copy both guarantee.
    const uint32_t capacity = list->capacity * 2;
    FromList* grown = static_cast<FromList*>(conn_realloc(conn, list, from_bytes(capacity)));
    if (grown == nullptr) {
      from_free(conn, list);
      return nullptr;
    }
    list = grown;
    list->capacity = capacity;
  }
  FromItem* item = &list->items[list->count++];
  memset(item, 0, sizeof(*item));
  item->cursor = -1;
  // The meaning of `first` depends on `second`. For main.t, first is the database and second the
  // table; for a plain t, first is the table and the database stays null.
  if (second.text != nullptr && second.length > 0) {
    item->database = token_to_name(conn, first);
    item->name = token_to_name(conn, second);
  } else {
    item->name = token_to_name(conn, first);
  }
  return list;
}

FromList* from_append_term(ParseContext* pc, FromList* list, Token first, Token second,
                           Token alias, SelectNode* sub, ExprNode* on, NameList* using_names) {
  Connection* conn = conn_of(pc);
  // The first FROM term has nothing to its left to join with, so ON or USING is an error there.
  // The trees given are freed below and null is returned.
  if (list == nullptr && (on != nullptr || using_names != nullptr)) {
    parse_error(pc, "a JOIN clause is required before %s", on != nullptr ? "ON" : "USING");
  } else {
    FromList* grown = from_append(pc, list, first, second);
    if (grown != nullptr) {
      FromItem* item = &grown->items[grown->count - 1];
      if (alias.text != nullptr && alias.length > 0) item->alias = token_to_name(conn, alias);
      item->select = sub;
      item->on = on;
      item->using_names = using_names;
      return grown;
    }
    list = nullptr;  // released by from_append
  }
  // Reached only when the term was not added. The three trees have no owner then and must be
  // released here.
  select_free(conn, sub);
  expr_free(conn, on);
  names_free(conn, using_names);
  return list;
}

void from_indexed_by(ParseContext* pc, FromList* list, Token index) {
  if (list == nullptr || list->count == 0) return;
  FromItem* item = &list->items[list->count - 1];
  // The token encodes three cases: a text names the index, a null text with length 1 means NOT
  // INDEXED, and a null text with length 0 means the clause was absent.
  if (index.text == nullptr) {
    if (index.length == 1) item->not_indexed = 1;
    return;
  }
  item->index_name = token_to_name(conn_of(pc), index);
}

// Moves each join type from the term left of the operator to the term right of it. For `a LEFT
// JOIN b JOIN c` the types LEFT, INNER, 0 become 0, LEFT, INNER. It must run just once per list,
// since a second call would shift again.
void from_shift_join_types(FromList* list) {
  if (list == nullptr || list->count == 0) return;
  // Runs from the end so that each step reads a neighbour not yet overwritten. Going forward would
  // spread the first type over the whole list.
  for (int i = list->count - 1; i > 0; i--) list->items[i].join_type = list->items[i - 1].join_type;
  list->items[0].join_type = 0;
}

void from_free(Connection* conn, FromList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; i++) {
    FromItem* item = &list->items[i];
    conn_free(conn, item->database);
    conn_free(conn, item->name);
    conn_free(conn, item->alias);
    conn_free(conn, item->index_name);
    select_free(conn, item->select);
    expr_free(conn, item->on);
    names_free(conn, item->using_names);
    // Each item holds one reference on the table it was bound to (a
    // schema table or a transient table built for a FROM subquery).
    table_def_unref(conn, item->table);
  }
  conn_free(conn, list);
}

// ---- SelectNode ----

SelectNode* select_new(ParseContext* pc, ExprItems* result, FromList* from, ExprNode* where,
                       ExprItems* group_by, ExprNode* having, ExprItems* order_by,
                       uint16_t flags, ExprNode* limit, ExprNode* offset) {
  Connection* conn = conn_of(pc);
  SelectNode* s = static_cast<SelectNode*>(conn_alloc_zero(conn, sizeof(SelectNode)));
  if (result == nullptr && s != nullptr) {
    // A missing result list means all columns, so a single TK_ALL item takes its place.
    result = items_append(pc, nullptr, expr_new(pc, TK_ALL, nullptr, false));
  }
  // An absent FROM becomes an empty list, so code that receives a finished select can read
  // from->count without a null test.
  if (from == nullptr && s != nullptr) from = from_new(pc);
  // On failure all trees passed in are freed. They are not yet linked into s, so s is released as
  // a bare record and nothing is freed twice.
  if (s == nullptr || result == nullptr || from == nullptr) {
    conn_free(conn, s);
    items_free(conn, result);
    from_free(conn, from);
    expr_free(conn, where);
    items_free(conn, group_by);
    expr_free(conn, having);
    items_free(conn, order_by);
    expr_free(conn, limit);
    expr_free(conn, offset);
    return nullptr;
  }
  s->result = result;
  s->op = TK_SELECT;
  s->flags = flags;
  s->ephemeral_open[0] = -1;
  s->ephemeral_open[1] = -1;
  s->from = from;
  s->where = where;
  s->group_by = group_by;
  s->having = having;
  s->order_by = order_by;
  s->limit = limit;
  s->offset = offset;
  return s;
}

void select_free(Connection* conn, SelectNode* s) {
  // Compound arms chain through `prior`; a loop keeps long compounds
  // (hundreds of VALUES rows) off the C stack.
  while (s != nullptr) {
    // Read before the record is freed. The `next` link is not followed, because it points back to
    // an arm that the loop has already passed.
    SelectNode* prior = s->prior;
    items_free(conn, s->result);
    from_free(conn, s->from);
    expr_free(conn, s->where);
    items_free(conn, s->group_by);
    expr_free(conn, s->having);
    items_free(conn, s->order_by);
    expr_free(conn, s->limit);
    expr_free(conn, s->offset);
    with_free(conn, s->with);
    conn_free(conn, s);
    s = prior;
  }
}

// ---- WithClause ----

static int64_t with_bytes(int count) {
  return static_cast<int64_t>(offsetof(WithClause, entries)) +
         static_cast<int64_t>(count) * static_cast<int64_t>(sizeof(CteEntry));
}

static bool same_name_nocase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; a++, b++) {
    if (char_lower[static_cast<unsigned char>(*a)] != char_lower[static_cast<unsigned char>(*b)]) return false;
  }
  // At least one string has ended here, so the names match only if both have. This rejects a name
  // that is merely a prefix of the other.
  return *a == *b;
}

WithClause* with_add(ParseContext* pc, WithClause* with, Token name, ExprItems* columns,
                     SelectNode* select) {
  Connection* conn = conn_of(pc);
  char* z = token_to_name(conn, name);
  if (z != nullptr && with != nullptr) {
    for (int i = 0; i < with->count; i++) {
      if (with->entries[i].name != nullptr && same_name_nocase(with->entries[i].name, z)) {
        // The error does not stop the entry from being added, so the new trees still find an owner
        // in the clause and are freed with it.
        parse_error(pc, "duplicate WITH table name: %s", z);
      }
    }
  }
  const int count = with != nullptr ? with->count : 0;
  WithClause* grown = z == nullptr ? nullptr
                                   : static_cast<WithClause*>(conn_realloc(conn, with, with_bytes(count + 1)));
  if (grown == nullptr) {
    conn_free(conn, z);
    items_free(conn, columns);
    select_free(conn, select);
    // Unlike items_append, a failure keeps the existing clause. Only the new name, columns and
    // select are released, and the old pointer is still valid.
    return with;
  }
  if (with == nullptr) {
    // conn_realloc does not clear new memory, so the header must be set when the first entry is
    // added.
    grown->count = 0;
    grown->outer = nullptr;
  }
  CteEntry* entry = &grown->entries[grown->count++];
  entry->name = z;
  entry->columns = columns;
  entry->select = select;
  entry->error_format = nullptr;
  return grown;
}

// The `outer` link is not followed, since an enclosing clause has its own owner.
void with_free(Connection* conn, WithClause* with) {
  if (with == nullptr) return;
  for (int i = 0; i < with->count; i++) {
    conn_free(conn, with->entries[i].name);
    items_free(conn, with->entries[i].columns);
    select_free(conn, with->entries[i].select);
  }
  conn_free(conn, with);
}

// ---- Join types ----

namespace {

struct JoinWord {
  uint8_t offset;
  uint8_t length;
  uint8_t bits;
};

// Neighbouring words share a letter where they can: `left` starts at offset 6 on the last l of
// `natural`, and `right` at 14 on the last r of `outer`. A change to this text shifts the offsets
// in the table below.
constexpr char kJoinText[] = "naturaleftouterightfullinnercross";
constexpr JoinWord kJoinWords[] = {
    {0, 7, JT_NATURAL},                      // natural
    {6, 4, JT_LEFT | JT_OUTER},              // left
    {10, 5, JT_OUTER},                       // outer
    {14, 5, JT_RIGHT | JT_OUTER},            // right
    {19, 4, JT_LEFT | JT_RIGHT | JT_OUTER},  // full
    {23, 5, JT_INNER},                       // inner
    {28, 5, JT_INNER | JT_CROSS},            // cross
};

int join_word_bits(const Token& t) {
  for (const JoinWord& w : kJoinWords) {
    // Comparing lengths first keeps the loop within both the token and the table word, and stops a
    // prefix such as `in` from matching `inner`.
    if (t.length != w.length) continue;
    uint32_t i = 0;
    while (i < t.length && char_lower[static_cast<unsigned char>(t.text[i])] == kJoinText[w.offset + i]) i++;
    if (i == t.length) return w.bits;
  }
  return JT_ERROR;
}

}  // namespace

int join_type(ParseContext* pc, const Token* a, const Token* b, const Token* c) {
  static const Token kEmpty = {"", 0};
  const Token* words[3] = {a, b, c};
  int bits = 0;
  for (const Token* t : words) {
    if (t == nullptr || t->text == nullptr) continue;
    bits |= join_word_bits(*t);
  }
  // INNER and OUTER exclude each other, so LEFT INNER fails here, as does an unknown word through
  // JT_ERROR. NATURAL LEFT passes, because NATURAL adds neither bit.
  if ((bits & (JT_INNER | JT_OUTER)) == (JT_INNER | JT_OUTER) || (bits & JT_ERROR) != 0) {
    const bool has_c = c != nullptr && c->text != nullptr;
    parse_error(pc, "unknown or unsupported join type: %T %T%s%T", a != nullptr ? a : &kEmpty,
                (b != nullptr && b->text != nullptr) ? b : &kEmpty, has_c ? " " : "",
                has_c ? c : &kEmpty);
    // After the error a plain inner join is returned, so the parser can continue with a valid
    // type.
    bits = JT_INNER;
  } else if ((bits & JT_OUTER) != 0 && (bits & (JT_LEFT | JT_RIGHT)) != JT_LEFT) {
    parse_error(pc, "RIGHT and FULL OUTER JOINs are not currently supported");
    bits = JT_INNER;
  }
  return bits;
}

// ---- Deep copy ----

ExprNode* expr_copy(Connection* conn, const ExprNode* e, int flags) {
  if (e == nullptr) return nullptr;
  const bool has_children = (e->flags & EF_TOKEN_ONLY) == 0 &&
                            (e->left != nullptr || e->right != nullptr || e->x.list != nullptr);
  uint32_t size_flag = 0;
  // A reducing copy picks the smallest form that fits: nodes without children shrink to the
  // token-only size, others to the reduced size. Without the flag the copy is full size, even from
  // a reduced source.
  if (flags & EXPR_COPY_REDUCE) size_flag = has_children ? EF_REDUCED : EF_TOKEN_ONLY;
  const size_t dst_size = node_size(size_flag);
  const size_t src_size = node_size(e->flags);
  const bool has_text = (e->flags & EF_INT_VALUE) == 0 && e->u.text != nullptr;
  const size_t text_len = has_text ? strlen(e->u.text) : 0;
  ExprNode* n = static_cast<ExprNode*>(conn_alloc(conn, dst_size + (has_text ? text_len + 1 : 0)));
  if (n == nullptr) return nullptr;
  memset(n, 0, dst_size);
  // Copies no more than the smaller of the two sizes, since a reduced source has no bytes beyond
  // its own and a reduced target has no room for more. The memset before it leaves the remaining
  // fields zero.
  memcpy(n, e, src_size < dst_size ? src_size : dst_size);
  // These flags describe the source's memory and not its meaning. The copy has its own size, comes
  // from the heap and carries its text inside its own block.
  n->flags &= ~(EF_REDUCED | EF_TOKEN_ONLY | EF_STATIC | EF_OWN_TEXT);
  n->flags |= size_flag;
  if (dst_size == EXPR_FULL_SIZE && src_size < EXPR_FULL_SIZE) {
    // The source was too short to hold this field and zero would be a valid slot, so the same
    // starting value as in expr_new is set.
    n->agg_slot = -1;
    if (src_size < EXPR_REDUCED_SIZE) n->height = 1;
  }
  if (has_text) {
    char* z = reinterpret_cast<char*>(n) + dst_size;
    memcpy(z, e->u.text, text_len + 1);
    // Until this line the copied pointer still refers to the source's text, which may be freed
    // before the copy.
    n->u.text = z;
  }
  // Both nodes must have child fields. A full copy of a token-only source keeps the null children
  // left by the memset.
  if ((size_flag & EF_TOKEN_ONLY) == 0 && (e->flags & EF_TOKEN_ONLY) == 0) {
    // Partial failure leaves missing children; the connection is then out
    // of memory and the statement fails as a whole.
    n->left = expr_copy(conn, e->left, flags);
    n->right = expr_copy(conn, e->right, flags);
    if (e->flags & EF_IS_SELECT) {
      n->x.select = select_copy(conn, e->x.select, flags);
    } else {
      n->x.list = items_copy(conn, e->x.list, flags);
    }
  }
  return n;
}

ExprItems* items_copy(Connection* conn, const ExprItems* list, int flags) {
  if (list == nullptr) return nullptr;
  ExprItems* n = static_cast<ExprItems*>(conn_alloc_zero(conn, sizeof(ExprItems)));
  if (n == nullptr) return nullptr;
  // The capacity is rounded up to a power of two because items_append derives it from the count. A
  // copy of 5 items gets room for 8, so the sixth append may write without growing.
  int capacity = 1;
  while (capacity < list->count) capacity *= 2;
  n->items = static_cast<ExprItem*>(conn_alloc_zero(conn, static_cast<int64_t>(capacity) * sizeof(ExprItem)));
  if (n->items == nullptr) {
    conn_free(conn, n);
    return nullptr;
  }
  n->count = list->count;
  for (int i = 0; i < list->count; i++) {
    const ExprItem& from = list->items[i];
    ExprItem& to = n->items[i];
    // The assignment carries over the plain fields but also the source's pointers. The three lines
    // that follow must replace each owned one, or both lists would free the same memory.
    to = from;
    to.expr = expr_copy(conn, from.expr, flags);
    to.name = conn_strdup(conn, from.name);
    to.span = conn_strdup(conn, from.span);
  }
  return n;
}

NameList* names_copy(Connection* conn, const NameList* list) {
  if (list == nullptr) return nullptr;
  NameList* n = static_cast<NameList*>(conn_alloc_zero(conn, sizeof(NameList)));
  if (n == nullptr) return nullptr;
  if (list->count > 0) {
    n->items = static_cast<NameItem*>(conn_alloc_zero(conn, static_cast<int64_t>(list->count) * sizeof(NameItem)));
    if (n->items == nullptr) {
      conn_free(conn, n);
      return nullptr;
    }
  }
  n->count = list->count;
  for (int i = 0; i < list->count; i++) {
    n->items[i].name = conn_strdup(conn, list->items[i].name);
    n->items[i].column = list->items[i].column;
  }
  return n;
}

FromList* from_copy(Connection* conn, const FromList* list, int flags) {
  if (list == nullptr) return nullptr;
  // An empty list still gets room for one item, because from_append grows by doubling and would
  // stay at 0 forever.
  const uint32_t capacity = list->count > 0 ? static_cast<uint32_t>(list->count) : 1;
  FromList* n = static_cast<FromList*>(conn_alloc_zero(conn, from_bytes(capacity)));
  if (n == nullptr) return nullptr;
  n->count = list->count;
  n->capacity = capacity;
  for (int i = 0; i < list->count; i++) {
    const FromItem& from = list->items[i];
    FromItem& to = n->items[i];
    to = from;
    to.database = conn_strdup(conn, from.database);
    to.name = conn_strdup(conn, from.name);
    to.alias = conn_strdup(conn, from.alias);
    to.index_name = conn_strdup(conn, from.index_name);
    to.select = select_copy(conn, from.select, flags);
    to.on = expr_copy(conn, from.on, flags);
    to.using_names = names_copy(conn, from.using_names);
    // The copy holds a reference of its own; at the counter's limit it is
    // left unbound and name resolution binds it again.
    if (to.table != nullptr) {
      if (to.table->ref_count < UINT16_MAX) {
        // from_free drops one reference per item, so without this increment freeing both lists
        // would release the table too early.
        to.table->ref_count++;
      } else {
        to.table = nullptr;
      }
    }
  }
  return n;
}

SelectNode* select_copy(Connection* conn, const SelectNode* s, int flags) {
  if (s == nullptr) return nullptr;
  SelectNode* n = static_cast<SelectNode*>(conn_alloc_zero(conn, sizeof(SelectNode)));
  if (n == nullptr) return nullptr;
  *n = *s;
  // The record was copied whole, so each owned tree must now be replaced by its own copy. A new
  // owned field in SelectNode needs a line here and one in select_free.
  n->result = items_copy(conn, s->result, flags);
  n->from = from_copy(conn, s->from, flags);
  n->where = expr_copy(conn, s->where, flags);
  n->group_by = items_copy(conn, s->group_by, flags);
  n->having = expr_copy(conn, s->having, flags);
  n->order_by = items_copy(conn, s->order_by, flags);
  n->limit = expr_copy(conn, s->limit, flags);
  n->offset = expr_copy(conn, s->offset, flags);
  n->with = with_copy(conn, s->with, flags);
  n->next = nullptr;
  n->prior = select_copy(conn, s->prior, flags);
  // Links the copied arms to each other, since the copied `next` would point into the source
  // chain. The outermost copy keeps a null `next`, even if its source was an inner arm.
  if (n->prior != nullptr) n->prior->next = n;
  // Opened ephemeral tables belong to the source's generated code, so the copy starts with none
  // recorded, as in select_new.
  n->ephemeral_open[0] = -1;
  n->ephemeral_open[1] = -1;
  return n;
}

WithClause* with_copy(Connection* conn, const WithClause* with, int flags) {
  if (with == nullptr) return nullptr;
  WithClause* n = static_cast<WithClause*>(conn_alloc_zero(conn, with_bytes(with->count > 0 ? with->count : 1)));
  if (n == nullptr) return nullptr;
  n->count = with->count;
  // The enclosing clause is shared and not copied, which matches with_free leaving it alone. It
  // must outlive the copy.
  n->outer = with->outer;
  for (int i = 0; i < with->count; i++) {
    n->entries[i].name = conn_strdup(conn, with->entries[i].name);
    n->entries[i].columns = items_copy(conn, with->entries[i].columns, flags);
    n->entries[i].select = select_copy(conn, with->entries[i].select, flags);
    // Shared as well: with_free does not release this string.
    n->entries[i].error_format = with->entries[i].error_format;
  }
  return n;
}

// ---- %S ----

static void from_item_names(FromList* list, int index, const char** database, const char** table) {
  *database = nullptr;
  *table = nullptr;
  // A bad index leaves both names null, so the formatter must be ready for that.
  if (list == nullptr || index < 0 || index >= list->count) return;
  *database = list->items[index].database;
  *table = list->items[index].name;
}

// Lets the formatter in core print FROM items through a function pointer without knowing the
// layout of FromList. It has to be called before a message that uses %S is formatted.
void parse_tree_install_format_hook() { fmt_fromitem_hook = from_item_names; }
