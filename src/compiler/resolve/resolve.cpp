// Expression resolution: column lookup through the chain of scopes,
// result-column aliases, function binding and aggregate detection, and
// the authorizer's column and function checks.

#include <cstring>

#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/resolve/tree_walker.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/mem.h"
#include "core/result.h"
#include "compiler/resolve/resolve_internal.h"
#include "functions/builtins.h"
#include "vm/value.h"

namespace {

// Binds the names in an expression tree to columns, aliases and functions, rewriting the nodes in
// place. resolve_expr starts a tree walk whose callback sends identifiers to the column lookup and
// calls to the function lookup. The column lookup searches from the innermost scope outwards,
// trying FROM items, trigger rows, the rowid and then result aliases at each level. Scopes carry
// state between these steps: their flags say whether aggregates are allowed or were found, and
// their reference counts reveal correlated subqueries. Errors accumulate in the parse context and
// stop the walk.
constexpr int AUTH_READ = 20;
constexpr int AUTH_FUNCTION = 31;
constexpr int AUTH_OK = 0;
constexpr int AUTH_DENY = 1;
constexpr int AUTH_IGNORE = 2;

inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Asked only after the declared columns failed to match, so a real column called "oid" hides the
// rowid.
bool is_rowid_name(const char* z) {
  return name_eq(z, "_ROWID_") || name_eq(z, "ROWID") || name_eq(z, "OID");
}

bool in_using(const FromItem* item, const char* column) {
  const NameList* u = item->using_names;
  if (u == nullptr) return false;
  for (int i = 0; i < u->count; ++i) {
    if (name_eq(u->items[i].name, column)) return true;
  }
  return false;
}

// The span "D.T.C" of a nested-FROM result item matched against the
// qualifiers: every given qualifier must equal its part.
bool span_matches(const char* span, const char* d, const char* t, const char* c) {
  if (span == nullptr) return false;
  const char* parts[3] = {nullptr, nullptr, nullptr};
  int lens[3] = {0, 0, 0};
  int k = 0;
  const char* start = span;
  for (const char* p = span;; ++p) {
    if (*p == '.' || *p == 0) {
      // Parts beyond the third are counted but not stored, so a longer span cannot overrun the
      // arrays and is rejected by the k test below.
      if (k < 3) {
        parts[k] = start;
        lens[k] = static_cast<int>(p - start);
      }
      ++k;
      if (*p == 0) break;
      start = p + 1;
    }
  }
  if (k != 3) return false;
  const char* want[3] = {d, t, c};
  for (int i = 0; i < 3; ++i) {
    // A qualifier that was not written matches anything: for the span "main.t1.a", both "a" and
    // "t1.a" match.
    if (want[i] == nullptr) continue;
    if (static_cast<int>(strlen(want[i])) != lens[i]) return false;
    for (int j = 0; j < lens[i]; ++j) {
      if (lower(static_cast<unsigned char>(parts[i][j])) != lower(static_cast<unsigned char>(want[i][j]))) {
        return false;
      }
    }
  }
  return true;
}

const char* item_name(const FromItem* item) {
  return item->alias != nullptr ? item->alias : item->name;
}

}  // namespace

// Replaces node `e` in place by a copy of result item j of `result`.
void substitute_alias(ParseContext* pc, ExprNode* e, ExprItems* result, int j, int depth,
                      const char* context) {
  Connection* conn = pc->connection;
  ExprNode* original = result->items[j].expr;
  ExprNode* dup = expr_copy(conn, original, 0);
  if (dup == nullptr) return;
  // A plain column is cheap to repeat and is copied bare, as are GROUP BY terms. Other expressions
  // get a TK_AS wrapper that records which alias they came from.
  if (original->kind != TK_COLUMN_REF && (context == nullptr || context[0] != 'G')) {
    if (depth > 0) {
      // The aggregates of the copy now sit `depth` scopes further in.
      TreeWalker w{};
      w.xExpr = [](TreeWalker* walker, ExprNode* n) {
        // kind2 counts the scopes between an aggregate call and its owner. A call with kind2 0
        // whose alias is used two scopes further in becomes 2 and so still points at the same
        // owner.
        if (n->kind == TK_AGG_CALL) n->kind2 = static_cast<uint8_t>(n->kind2 + walker->u.n);
        return WALK_CONTINUE;
      };
      w.u.n = depth;
      (void)walk_expr(&w, dup);
    }
    ExprNode* as = expr_new(pc, TK_AS, nullptr, false);
    if (as == nullptr) {
      expr_free(conn, dup);
      return;
    }
    as->left = dup;
    as->flags |= EF_TRANSPARENT | (dup->flags & (EF_HAS_AGG | EF_HAS_COLLATE));
    as->height = dup->height + 1;
    // Zero means no number has been given yet. The number is assigned on first use and then
    // reused, so all wrapped copies of one result item carry the same cursor value.
    if (result->items[j].u.x.alias == 0) {
      result->items[j].u.x.alias = static_cast<uint16_t>(++pc->alias_count);
    }
    as->cursor = result->items[j].u.x.alias;
    dup = as;
  }
  // When e is itself a COLLATE node, its collation must survive the replacement, so it is rebuilt
  // on top of the copy before e's contents are released.
  if (e->kind == TK_COLLATE && (e->flags & EF_INT_VALUE) == 0 && e->u.text != nullptr) {
    Token name{e->u.text, static_cast<uint32_t>(strlen(e->u.text))};
    ExprNode* c = expr_new(pc, TK_COLLATE, &name, false);
    if (c == nullptr) {
      expr_free(conn, dup);
      return;
    }
    c->left = dup;
    c->flags |= EF_HAS_COLLATE | EF_TRANSPARENT;
    c->height = dup->height + 1;
    dup = c;
  }
  // Take over the copy's contents; the text is copied so that the node
  // owns it (the copy's text lives in the copy's own block).
  char* text = nullptr;
  if ((dup->flags & EF_INT_VALUE) == 0 && dup->u.text != nullptr) {
    text = conn_strdup(conn, dup->u.text);
    if (text == nullptr) {
      expr_free(conn, dup);
      return;
    }
  }
  // The steps that can fail are finished by now. Freeing e's children any earlier would leave a
  // damaged node behind on an out-of-memory return.
  expr_free(conn, e->left);
  expr_free(conn, e->right);
  if (e->flags & EF_IS_SELECT) {
    select_free(conn, e->x.select);
  } else {
    items_free(conn, e->x.list);
  }
  if ((e->flags & EF_OWN_TEXT) && (e->flags & EF_INT_VALUE) == 0) conn_free(conn, e->u.text);
  const uint32_t keep = e->flags & EF_STATIC;
  memcpy(e, dup, EXPR_FULL_SIZE);
  // EF_STATIC stays as it was on e. The other flags are dropped because e now holds a full node,
  // and ownership of the text is decided just below.
  e->flags = (e->flags & ~(EF_STATIC | EF_OWN_TEXT | EF_REDUCED | EF_TOKEN_ONLY)) | keep;
  if (text != nullptr) {
    e->u.text = text;
    e->flags |= EF_OWN_TEXT;
  }
  // Frees the node block alone; expr_free here would also release the children that e has just
  // taken over.
  conn_free(conn, dup);  // the children now belong to e
}

namespace {

// Asks the authorizer about a column read; may turn the node into NULL.
void authorize_read(ParseContext* pc, ExprNode* e, NameScope* scope) {
  Connection* conn = pc->connection;
  if (conn == nullptr || conn->authorizer == nullptr) return;
  TableDef* table = nullptr;
  if (e->kind == TK_TRIGGER_REF) {
    table = pc->trigger_table;
  } else {
    // The cursor number leads back to the table, searching outwards because a correlated reference
    // may belong to an enclosing scope.
    for (NameScope* s = scope; s != nullptr && table == nullptr; s = s->next) {
      for (int i = 0; s->from != nullptr && i < s->from->count; ++i) {
        if (s->from->items[i].cursor == e->cursor) table = s->from->items[i].table;
      }
    }
  }
  if (table == nullptr) return;
  int db = -1;
  for (int i = 0; i < conn->database_count; ++i) {
    if (conn->databases[i].schema != nullptr && conn->databases[i].schema == table->schema) db = i;
  }
  if (db < 0) return;
  const char* column = "ROWID";
  // A negative column is the rowid, reported to the authorizer under the name of the INTEGER
  // PRIMARY KEY column if the table has one.
  if (e->column >= 0) {
    column = table->columns[e->column].name;
  } else if (table->ipk_column >= 0) {
    column = table->columns[table->ipk_column].name;
  }
  const char* db_name = conn->databases[db].name;
  const int rc = conn->authorizer(conn->authorizer_arg, AUTH_READ, table->name, column, db_name,
                                  pc->auth_context);
  if (rc == AUTH_IGNORE) {
    // AUTH_IGNORE lets the statement compile, with the column reading as NULL.
    e->kind = TK_NULL;
  } else if (rc == AUTH_DENY) {
    if (conn->database_count > 2 || db != 0) {
      parse_error(pc, "access to %s.%s.%s is prohibited", db_name, table->name, column);
    } else {
      parse_error(pc, "access to %s.%s is prohibited", table->name, column);
    }
    pc->rc = VEXLOR_AUTH_DENIED;
  } else if (rc != AUTH_OK) {
    parse_error(pc, "authorizer malfunction");
    pc->rc = VEXLOR_ERROR;
  }
}

// Binds the name D.T.C (D and T may be null) of node e.  Returns 0 on
// success, 1 on error (reported), 2 to abort the walk.
int lookup_column(ParseContext* pc, const char* d, const char* t, const char* c, NameScope* start,
                  ExprNode* e) {
  Connection* conn = pc->connection;
  e->cursor = -1;
  e->table = nullptr;
  SchemaDef* schema = nullptr;
  bool no_database = false;
  if (d != nullptr) {
    if (start->flags & (NS_IS_CHECK | NS_IS_PARTIAL_INDEX)) {
      // The expression can refer to one table only here, so a database qualifier is dropped
      // instead of checked.
      d = nullptr;
    } else {
      // Stays true when no attached database has this name. The FROM items are then skipped, and
      // the name ends as "no such column".
      no_database = true;
      for (int i = 0; conn != nullptr && i < conn->database_count; ++i) {
        if (name_eq(conn->databases[i].name, d)) {
          schema = conn->databases[i].schema;
          no_database = false;
        }
      }
    }
  }
  int count = 0;
  int column = -1;
  FromItem* match = nullptr;
  bool is_trigger = false;
  NameScope* scope = start;
  int depth = 0;
  for (; scope != nullptr; scope = scope->next, ++depth) {
    // Counts the FROM items of this scope that fit the qualifiers, whether or not they have the
    // column. The trigger and rowid branches below depend on it.
    int seen = 0;
    FromItem* candidate = nullptr;
    FromList* from = scope->from;
    for (int i = 0; from != nullptr && i < from->count && !no_database; ++i) {
      FromItem* item = &from->items[i];
      TableDef* table = item->table;
      if (table == nullptr) continue;
      if (item->select != nullptr && (item->select->flags & SF_NESTED_FROM)) {
        bool hit = false;
        ExprItems* inner = item->select->result;
        for (int j = 0; inner != nullptr && j < inner->count; ++j) {
          if (span_matches(inner->items[j].span, d, t, c)) {
            // Each matching result item counts, so two inner columns with the same name make the
            // reference ambiguous.
            ++count;
            match = item;
            column = j;
            hit = true;
          }
        }
        if (hit) continue;
        // An unqualified name has already been compared with every result item. A qualified one
        // goes on, since T may be the alias of the nested item itself.
        if (t == nullptr) continue;
      }
      if (d != nullptr && table->schema != schema) continue;
      // An alias replaces the table name: after "FROM t1 AS x", "x.a" matches and "t1.a" does not.
      if (t != nullptr && !name_eq(item_name(item), t)) continue;
      if (++seen == 1) candidate = item;
      for (int j = 0; j < table->column_count; ++j) {
        if (!name_eq(table->columns[j].name, c)) continue;
        // For "t1 JOIN t2 USING(a)", the match in t2 is skipped once t1 supplied "a", so a bare
        // "a" means the left column and is not ambiguous.
        if (count == 1 && ((item->join_type & JT_NATURAL) || in_using(item, c))) continue;
        ++count;
        match = item;
        // The INTEGER PRIMARY KEY column is another name for the rowid and is stored as -1, the
        // same as an explicit rowid reference.
        column = j == table->ipk_column ? -1 : j;
        break;
      }
    }
    if (match == nullptr) match = candidate;
    if (match != nullptr) {
      e->cursor = match->cursor;
      e->table = match->table;
      // The right-hand table of a LEFT JOIN yields NULLs for unmatched rows, even in a column
      // declared NOT NULL.
      if (count > 0 && (match->join_type & JT_LEFT)) e->flags |= EF_CAN_BE_NULL;
    }
    // The new.* and old.* pseudo-tables of a trigger body.
    if (d == nullptr && t != nullptr && seen == 0 && pc->trigger_table != nullptr && count == 0) {
      TableDef* table = pc->trigger_table;
      int cursor = -1;
      // Row "new" has cursor 1 and "old" has cursor 0. A DELETE has no new row and an INSERT has
      // no old one, so those names stay unresolved.
      if (name_eq(t, "new") && pc->trigger_op != TK_DELETE) cursor = 1;
      if (name_eq(t, "old") && pc->trigger_op != TK_INSERT) cursor = 0;
      if (cursor >= 0) {
        int j = table_column_index(table, c);
        bool found = j >= 0;
        if (found && j == table->ipk_column) j = -1;
        if (!found && is_rowid_name(c) && table_has_rowid(table)) {
          found = true;
          j = -1;
        }
        if (found) {
          count = 1;
          column = j;
          is_trigger = true;
          e->cursor = cursor;
          e->table = table;
          if (j < 0) {
            e->affinity = AFF_INTEGER;
          } else {
            // The masks record which columns the trigger body reads. Column 3 sets bit 3, and a
            // column from 32 up has no bit of its own, so it marks all of them.
            const uint32_t bit = j >= 32 ? 0xffffffffu : (1u << j);
            if (cursor == 1) {
              pc->new_mask |= bit;
            } else {
              pc->old_mask |= bit;
            }
          }
        }
      }
    }
    // Requires exactly one fitting item: with two tables in FROM, a bare "rowid" is not bound,
    // while "t1.rowid" is.
    if (count == 0 && seen == 1 && candidate != nullptr && is_rowid_name(c) &&
        table_has_rowid(candidate->table)) {
      count = 1;
      column = -1;
      match = candidate;
      e->cursor = candidate->cursor;
      e->table = candidate->table;
    }
    // Aliases come after real columns of the same scope, but before anything in an enclosing
    // scope.
    if (count == 0 && t == nullptr && scope->result != nullptr) {
      ExprItems* result = scope->result;
      for (int j = 0; j < result->count; ++j) {
        if (result->items[j].name == nullptr || !name_eq(result->items[j].name, c)) continue;
        ExprNode* target = result->items[j].expr;
        // The alias of an aggregate has no value yet while WHERE is evaluated, nor in a scope that
        // allows no aggregates.
        const bool no_agg = (scope->flags & NS_AGG_ALLOWED) == 0 || (scope->flags & NS_NO_AGG_ALIAS);
        if (no_agg && target != nullptr && (target->flags & EF_HAS_AGG)) {
          parse_error(pc, "misuse of aliased aggregate %s", c);
          return 2;
        }
        substitute_alias(pc, e, result, j, depth, nullptr);
        return 0;
      }
    }
    if (count > 0) break;
    // Drops a candidate that merely fitted the qualifiers, so the next scope out starts with a
    // clean search.
    match = nullptr;
  }
  // A double-quoted word that names no column falls back to a string literal, and this happens
  // only after every scope has been tried.
  if (count == 0 && t == nullptr && (e->flags & EF_DOUBLE_QUOTED)) {
    e->kind = TK_STRING;
    return 0;
  }
  if (count != 1) {
    const char* what = count == 0 ? "no such column" : "ambiguous column name";
    if (d != nullptr) {
      parse_error(pc, "%s: %s.%s.%s", what, d, t, c);
    } else if (t != nullptr) {
      parse_error(pc, "%s: %s.%s", what, t, c);
    } else {
      parse_error(pc, "%s: %s", what, c);
    }
    pc->check_schema = 1;
    start->error_count++;
    return 1;
  }
  if (column >= 0 && match != nullptr && !is_trigger) {
    // Columns from 63 up share the top bit: column 5 sets bit 5, column 70 sets bit 63. A set top
    // bit therefore means some column at or beyond 63. The rowid sets none.
    match->columns_used |= uint64_t{1} << (column < 63 ? column : 63);
  }
  expr_free(conn, e->left);
  expr_free(conn, e->right);
  e->left = e->right = nullptr;
  e->kind = is_trigger ? TK_TRIGGER_REF : TK_COLUMN_REF;
  e->column = static_cast<int16_t>(column);
  if (!is_trigger || column >= 0) {
    e->affinity = column < 0 ? AFF_INTEGER : e->table->columns[column].affinity;
  }
  // Must follow the assignment of kind and column: the check tells trigger references apart by
  // kind, and it may overwrite kind with TK_NULL.
  authorize_read(pc, e, start);
  // Every scope from the start to the one that matched is counted. A name found one level out
  // raises both counts, which is how resolve_step notices a correlated subquery.
  for (NameScope* s = start;; s = s->next) {
    s->ref_count++;
    if (s == scope || s->next == nullptr) break;
  }
  return 0;
}

// True when some column reference of the arguments belongs to `from`,
// or when they reference no column at all.
struct UsesFrom {
  const FromList* from;
  bool any_column;
  bool uses;
};

int uses_from_step(TreeWalker* w, ExprNode* e) {
  UsesFrom* u = static_cast<UsesFrom*>(w->u.p);
  if (e->kind == TK_COLUMN_REF || e->kind == TK_AGG_COLUMN_REF) {
    u->any_column = true;
    for (int i = 0; u->from != nullptr && i < u->from->count; ++i) {
      if (u->from->items[i].cursor == e->cursor) u->uses = true;
    }
  }
  return WALK_CONTINUE;
}

bool args_use_from(ExprItems* args, const FromList* from) {
  UsesFrom u{from, false, false};
  TreeWalker w{};
  w.xExpr = uses_from_step;
  w.u.p = &u;
  (void)walk_list(&w, args);
  // Arguments without any column, as in count(*), belong to the innermost scope that asks.
  return u.uses || !u.any_column;
}

// Looks up the function by name and argument count, applies the likelihood and authorizer rules,
// then walks the arguments itself. It returns WALK_PRUNE so that the walker does not visit them a
// second time. For an aggregate it also finds the scope that owns the call.
int resolve_function(TreeWalker* w, NameScope* scope, ExprNode* e) {
  ParseContext* pc = w->pc;
  Connection* conn = pc->connection;
  ExprItems* args = (e->flags & EF_IS_SELECT) ? nullptr : e->x.list;
  const int n = args != nullptr ? args->count : 0;
  const char* name = e->u.text;
  const int len = static_cast<int>(strlen(name));
  if (scope->flags & NS_IS_PARTIAL_INDEX) {
    parse_error(pc, "%s prohibited in partial index WHERE clauses", "functions");
  }
  const uint8_t enc = conn != nullptr && conn->text_encoding != 0 ? conn->text_encoding : ENC_UTF8;
  FunctionDef* def = conn_find_function(conn, name, len, n, enc, false);
  bool no_such = false;
  bool wrong_count = false;
  bool is_agg = false;
  if (def == nullptr) {
    // The lookup by argument count failed. A hit by name alone means the function exists, which
    // selects the wrong-number-of-arguments message over the unknown-function one.
    if (function_registry_find(&conn->functions, name, len) != nullptr ||
        function_registry_find(builtin_functions(), name, len) != nullptr) {
      wrong_count = true;
    } else {
      no_such = true;
    }
  } else {
    is_agg = def->scalar == nullptr;
    if (def->flags & FN_LIKELIHOOD) {
      e->flags |= EF_LIKELIHOOD | EF_TRANSPARENT;
      if (n == 2) {
        const ExprNode* p = args->items[1].expr;
        // Stays negative unless the argument is a floating-point literal, so an integer or a
        // computed expression fails the range check below.
        double v = -1.0;
        if (p != nullptr && p->kind == TK_FLOAT && (p->flags & EF_INT_VALUE) == 0 &&
            p->u.text != nullptr) {
          (void)text_to_real(p->u.text, static_cast<int>(strlen(p->u.text)), ENC_UTF8, &v);
        }
        if (v < 0.0 || v > 1.0) {
          parse_error(pc, "second argument to likelihood() must be a constant between 0.0 and 1.0");
          scope->error_count++;
        } else {
          // The probability is kept as an integer scaled by 134217728 (2 to the 27th): 0.5 is
          // stored as 67108864.
          e->cursor = static_cast<int32_t>(v * 134217728.0);
        }
      } else {
        // On the same scale, a name starting with u gets 0.0625 and any other name gets 0.9375.
        e->cursor = lower(static_cast<unsigned char>(name[0])) == 'u' ? 8388608 : 125829120;
      }
    }
    if (conn->authorizer != nullptr) {
      const int rc = conn->authorizer(conn->authorizer_arg, AUTH_FUNCTION, nullptr, def->name,
                                      nullptr, nullptr);
      // Any answer but AUTH_OK turns the call into NULL and leaves its arguments unwalked.
      // AUTH_DENY also reports an error.
      if (rc != AUTH_OK) {
        if (rc == AUTH_DENY) {
          parse_error(pc, "not authorized to use function: %s", def->name);
          scope->error_count++;
        }
        e->kind = TK_NULL;
        return WALK_PRUNE;
      }
    }
    if (def->flags & FN_CONSTANT) e->flags |= EF_CONST_FUNC;
  }
  if (is_agg && (scope->flags & NS_AGG_ALLOWED) == 0) {
    parse_error(pc, "misuse of aggregate function %.*s()", len, name);
    scope->error_count++;
    is_agg = false;
  } else if (no_such && (conn == nullptr || !conn->init_busy)) {
    parse_error(pc, "no such function: %.*s", len, name);
    scope->error_count++;
  } else if (wrong_count) {
    parse_error(pc, "wrong number of arguments to function %.*s()", len, name);
    scope->error_count++;
  }
  const uint16_t saved = scope->flags;
  // While the arguments are walked, aggregates are forbidden, so sum(count(x)) is reported as
  // misuse of count.
  if (is_agg) scope->flags &= static_cast<uint16_t>(~NS_AGG_ALLOWED);
  const int rc = walk_list(w, args);
  // Restores only the one permission bit. Writing back all of saved would lose flags that the
  // arguments set on this scope.
  if (is_agg) scope->flags = static_cast<uint16_t>((scope->flags & ~NS_AGG_ALLOWED) | (saved & NS_AGG_ALLOWED));
  if (rc == WALK_ABORT) return WALK_ABORT;
  if (is_agg) {
    e->kind = TK_AGG_CALL;
    e->kind2 = 0;
    NameScope* owner = scope;
    // Climbs outwards until a scope supplies a column used in the arguments, counting the steps in
    // kind2. In a subquery, max(outer_table.x) gets kind2 1 and is computed by the enclosing
    // query. If no scope fits, the outermost one owns it.
    while (owner != nullptr && !args_use_from(args, owner->from)) {
      if (owner->next == nullptr) break;
      e->kind2++;
      owner = owner->next;
    }
    if (owner != nullptr) {
      owner->flags |= NS_HAS_AGG;
      if (def->flags & FN_MINMAX) owner->flags |= NS_MINMAX_ONLY;
    }
  }
  return WALK_PRUNE;
}

int resolve_step(TreeWalker* w, ExprNode* e) {
  NameScope* scope = w->u.scope;
  ParseContext* pc = w->pc;
  // The mark is set before any work, so a subtree that is reached again is neither bound nor
  // counted twice.
  if (e->flags & EF_RESOLVED) return WALK_PRUNE;
  e->flags |= EF_RESOLVED;
  int rc = WALK_CONTINUE;
  switch (e->kind) {
    case TK_ID: {
      const int r = lookup_column(pc, nullptr, nullptr, e->u.text, scope, e);
      rc = r == 2 ? WALK_ABORT : WALK_PRUNE;
      break;
    }
    case TK_DOT: {
      const char* d = nullptr;
      const char* t = nullptr;
      const char* c = nullptr;
      ExprNode* right = e->right;
      // "T.C" has an identifier on the right. "D.T.C" is nested to the right, with D on the left
      // and a second dot node holding T and C.
      if (right != nullptr && right->kind == TK_ID) {
        t = e->left != nullptr ? e->left->u.text : nullptr;
        c = right->u.text;
      } else if (right != nullptr) {
        d = e->left != nullptr ? e->left->u.text : nullptr;
        t = right->left != nullptr ? right->left->u.text : nullptr;
        c = right->right != nullptr ? right->right->u.text : nullptr;
      }
      if (c == nullptr) return WALK_ABORT;
      const int r = lookup_column(pc, d, t, c, scope, e);
      rc = r == 2 ? WALK_ABORT : WALK_PRUNE;
      break;
    }
    case TK_FUNCTION_CALL:
      rc = resolve_function(w, scope, e);
      break;
    case TK_SELECT:
    case TK_EXISTS:
    case TK_IN:
      if (e->flags & EF_IS_SELECT) {
        if (scope->flags & NS_IS_CHECK) {
          parse_error(pc, "%s prohibited in CHECK constraints", "subqueries");
        } else if (scope->flags & NS_IS_PARTIAL_INDEX) {
          parse_error(pc, "%s prohibited in partial index WHERE clauses", "subqueries");
        }
        // The left operand of IN is walked by hand, because pruning keeps the walker out of this
        // node. It also has to come before the count is sampled, or its columns would make the
        // subquery look correlated.
        if (walk_expr(w, e->left) == WALK_ABORT) return WALK_ABORT;
        const int before = scope->ref_count;
        if (walk_select(w, e->x.select) == WALK_ABORT) return WALK_ABORT;
        if (scope->ref_count != before) e->flags |= EF_CORRELATED;
        rc = WALK_PRUNE;
      }
      break;
    case TK_VARIABLE:
      if (scope->flags & NS_IS_CHECK) {
        parse_error(pc, "%s prohibited in CHECK constraints", "parameters");
      } else if (scope->flags & NS_IS_PARTIAL_INDEX) {
        parse_error(pc, "%s prohibited in partial index WHERE clauses", "parameters");
      }
      break;
    default:
      break;
  }
  // Error functions do not unwind, so the counters are checked after every node.
  if (pc->error_count > 0 || (pc->connection != nullptr && pc->connection->out_of_memory)) {
    return WALK_ABORT;
  }
  return rc;
}

}  // namespace

int resolve_expr(NameScope* scope, ExprNode* e) {
  if (e == nullptr) return 0;
  ParseContext* pc = scope->pc;
  Connection* conn = pc->connection;
  const int limit = conn != nullptr ? conn->limits[LIMIT_EXPR_DEPTH] : 1000;
  // Depth adds up across nested selects, since subselect_height holds the heights of the
  // expressions currently being resolved around this one.
  if (e->height + pc->subselect_height > limit) {
    parse_error(pc, "Expression tree is too large (maximum depth %d)", limit);
    return 1;
  }
  // The flags are cleared so that, after the walk, NS_HAS_AGG speaks for this expression alone and
  // can be copied to it. The saved bits are merged back at the end, so the scope still remembers
  // aggregates from earlier expressions.
  const uint16_t saved = scope->flags & (NS_HAS_AGG | NS_MINMAX_ONLY);
  scope->flags &= static_cast<uint16_t>(~(NS_HAS_AGG | NS_MINMAX_ONLY));
  const int errors_before = pc->error_count;
  const int scope_errors_before = scope->error_count;
  pc->subselect_height += e->height;
  TreeWalker w{};
  w.xExpr = resolve_step;
  w.xSelect = resolve_select_step;
  w.pc = pc;
  w.u.scope = scope;
  (void)walk_expr(&w, e);
  // Has to undo the earlier addition exactly, or later expressions would hit the depth limit too
  // soon.
  pc->subselect_height -= e->height;
  if (scope->error_count > scope_errors_before || pc->error_count > errors_before) {
    e->flags |= EF_ERROR;
  }
  if (scope->flags & NS_HAS_AGG) e->flags |= EF_HAS_AGG;
  scope->flags |= saved;
  return (e->flags & EF_ERROR) != 0 || (conn != nullptr && conn->out_of_memory) ? 1 : 0;
}

int resolve_list(NameScope* scope, ExprItems* list) {
  for (int i = 0; list != nullptr && i < list->count; ++i) {
    if (resolve_expr(scope, list->items[i].expr)) return 1;
  }
  return 0;
}

bool name_eq(const char* a, const char* b) {
  // A missing name equals nothing, not even another missing name.
  if (a == nullptr || b == nullptr) return false;
  for (; *a != 0 && lower(static_cast<unsigned char>(*a)) == lower(static_cast<unsigned char>(*b));
       ++a, ++b) {
  }
  // The loop stops at a mismatch or at the end of a. For "ab" and "abc" this compares the
  // terminator with "c" and gives false.
  return lower(static_cast<unsigned char>(*a)) == lower(static_cast<unsigned char>(*b));
}
