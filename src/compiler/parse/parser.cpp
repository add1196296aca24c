// The parser engine over the generated tables, the run loop that feeds
// it tokens, and the error reporter of the ParseContext.
//
// Action numbers: below GRAMMAR_STATES shift to that state; from there
// up to GRAMMAR_ERROR_ACTION reduce by rule (action - GRAMMAR_STATES);
// then error and accept.  There is no error recovery: the first syntax
// error sets an error in the context and the run loop stops feeding.

#include "compiler/parse/parser.h"

#include <cstring>

#include "compiler/parse/grammar_tables.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/schema/schema.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "core/result.h"

// Turns SQL text into grammar reductions. run_parser cuts the text into tokens and hands them to
// parser_feed, which looks up an action for the state on top of the stack, reduces as long as the
// tables say so, and then shifts the token. Semantic values travel in the stack entries, and the
// ParseContext is shared by the rule actions, the error reporter and the run loop. A nonzero rc in
// it ends the feeding; then the parser is freed, the message moves to the caller and
// parse_context_cleanup releases what the context still holds.
static_assert(GRAMMAR_SYMBOLS <= 256, "grammar symbols must fit the 8-bit symbol code");

void (*parser_reduce_hook)(int rule) = nullptr;

namespace {

// Tries the token's own kind, then its chain of fallback kinds, then the wildcard, and finally the
// state's default action. The caller's kind is untouched, so a token accepted through a fallback
// is still stacked under its original symbol.
int find_shift_action(int state, int kind) {
  if (state >= GRAMMAR_SHIFT_STATES || grammar_shift_offset[state] == GRAMMAR_USE_DEFAULT) {
    return grammar_default[state];
  }
  const int offset = grammar_shift_offset[state];
  for (;;) {
    const int i = offset + kind;
    // Rows of different states share one array, so a slot counts only if its lookahead names this
    // kind: with offset 10 and kind 5, slot 15 is used only when grammar_lookahead[15] is 5.
    if (i >= 0 && i < GRAMMAR_ACTION_COUNT && grammar_lookahead[i] == kind) return grammar_action[i];
    // End of input must match exactly; it takes neither a fallback nor the wildcard.
    if (kind == TK_END_OF_INPUT) return grammar_default[state];
    if (kind < GRAMMAR_FALLBACK_COUNT && grammar_fallback[kind] != 0) {
      kind = grammar_fallback[kind];
      continue;
    }
    const int j = offset + GRAMMAR_WILDCARD;
    if (GRAMMAR_WILDCARD >= 0 && j >= 0 && j < GRAMMAR_ACTION_COUNT && grammar_lookahead[j] == GRAMMAR_WILDCARD) {
      return grammar_action[j];
    }
    return grammar_default[state];
  }
}

// Releases the values from the top down. Entry 0 is the bottom marker without a value, and top =
// -1 makes the next parser_feed start afresh.
void pop_all(Parser* p) {
  while (p->top > 0) {
    ParseStackEntry* e = &p->stack[p->top--];
    grammar_destroy(p->pc, e->symbol, &e->value);
  }
  p->top = -1;
}

void stack_overflow(Parser* p) {
  pop_all(p);
  parse_error(p->pc, "parser stack overflow");
}

// Returns false when the stack overflowed.
bool reduce(Parser* p, int rule) {
  const int length = grammar_rule_length[rule];
  // Only an empty rule makes the stack grow; a longer one reuses the slots of its right side.
  if (length == 0 && p->top + 1 >= PARSER_STACK_DEPTH) {
    stack_overflow(p);
    return false;
  }
  if (parser_reduce_hook != nullptr) parser_reduce_hook(rule);
  ParseValue lhs;
  // A rule action that sets no value thus leaves null pointers, not garbage, for later rules and
  // grammar_destroy.
  memset(&lhs, 0, sizeof(lhs));
  // With top 5 and length 3 the action gets entries 3 to 5, top drops to 2, the next state comes
  // from entry 2, and the result lands in entry 3. That slot held the first operand, hence the
  // separate lhs.
  grammar_reduce(p->pc, rule, &p->stack[p->top - length + 1], &lhs);
  p->top -= length;
  const int symbol = grammar_rule_lhs[rule];
  const int next = grammar_action[grammar_reduce_offset[p->stack[p->top].state] + symbol];
  if (next == GRAMMAR_ACCEPT_ACTION) {
    pop_all(p);
    return true;
  }
  ParseStackEntry* e = &p->stack[++p->top];
  if (p->top > p->peak) p->peak = p->top;
  e->state = static_cast<uint16_t>(next);
  e->symbol = static_cast<uint8_t>(symbol);
  e->value = lhs;
  return true;
}

}  // namespace

Parser* parser_new(Connection* conn) {
  Parser* p = static_cast<Parser*>(conn_alloc(conn, sizeof(Parser)));
  if (p == nullptr) return nullptr;
  p->top = -1;
  p->error_count = -1;
  p->peak = 0;
  p->pc = nullptr;
  return p;
}

void parser_free(Parser* p, Connection* conn) {
  if (p == nullptr) return;
  // A null context means nothing was ever fed, so there are no values to destroy.
  if (p->pc != nullptr) pop_all(p);
  conn_free(conn, p);
}

void parser_feed(Parser* p, int kind, Token token, ParseContext* pc) {
  p->pc = pc;
  if (p->top < 0) {
    p->top = 0;
    p->error_count = -1;
    p->stack[0].state = 0;
    p->stack[0].symbol = 0;
    memset(&p->stack[0].value, 0, sizeof(ParseValue));
  }
  // One token may cause several reductions; it is looked up again after each, against the newly
  // exposed state, until it is shifted, accepted or refused.
  for (;;) {
    if (p->top < 0) return;  // accepted
    const int action = find_shift_action(p->stack[p->top].state, kind);
    if (action < GRAMMAR_STATES) {
      if (p->top + 1 >= PARSER_STACK_DEPTH) {
        stack_overflow(p);
        return;
      }
      ParseStackEntry* e = &p->stack[++p->top];
      if (p->top > p->peak) p->peak = p->top;
      e->state = static_cast<uint16_t>(action);
      e->symbol = static_cast<uint8_t>(kind);
      e->value.tok = token;
      p->error_count--;
      return;
    }
    if (action < GRAMMAR_ERROR_ACTION) {
      if (!reduce(p, action - GRAMMAR_STATES)) return;
      continue;
    }
    if (action == GRAMMAR_ACCEPT_ACTION) {
      pop_all(p);
      return;
    }
    // The stack stays as it is here; parser_free destroys the remaining values.
    parse_error(pc, "near \"%T\": syntax error", &token);
    return;
  }
}

// ---- Error reporter ----

void parse_error_v(ParseContext* pc, const char* format, va_list ap) {
  Connection* conn = pc->connection;
  // Formatted before the old message is freed, so an argument may still point into that message.
  char* message = fmt_conn_v(conn, format, ap);
  // Suppressed errors leave rc and error_count alone, so parsing goes on.
  if (conn != nullptr && conn->suppress_errors) {
    conn_free(conn, message);
    return;
  }
  conn_free(conn, pc->error_message);
  pc->error_message = message;
  pc->error_count++;
  pc->rc = VEXLOR_ERROR;
}

void parse_error(ParseContext* pc, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  parse_error_v(pc, format, ap);
  va_end(ap);
}

// ---- Run loop ----

void parse_context_cleanup(ParseContext* pc) {
  Connection* conn = pc->connection;
  // Table locks outlive a nested parse; the other resources below are released at any depth.
  if (pc->nested == 0) {
    conn_free(conn, pc->table_locks);
    pc->table_locks = nullptr;
    pc->table_lock_count = 0;
  }
  conn_free(conn, pc->vtab_locks);
  pc->vtab_locks = nullptr;
  pc->vtab_lock_count = 0;
  if (pc->owns_with) {
    // Every clause on the stack was pushed by a statement of this text.
    WithClause* w = pc->with_stack;
    while (w != nullptr) {
      // Read before with_free, which releases the clause holding the link.
      WithClause* outer = w->outer;
      with_free(conn, w);
      w = outer;
    }
    pc->with_stack = nullptr;
    pc->owns_with = 0;
  }
  for (int i = 0; i < pc->variable_name_slots; i++) conn_free(conn, pc->parameter_names[i]);
  conn_free(conn, pc->parameter_names);
  pc->parameter_names = nullptr;
  pc->variable_name_slots = 0;
  conn_free(conn, pc->labels);
  pc->labels = nullptr;
  pc->label_count = 0;
  // Constants of a statement whose epilogue did not run.
  items_free(conn, pc->constant_exprs);
  pc->constant_exprs = nullptr;
  // A CREATE TABLE stopped by a syntax error before its end leaves the
  // half-built table here; a finished one has moved it to the schema.
  table_def_unref(conn, pc->new_table);
  pc->new_table = nullptr;
}

// Returns the number of errors, with the result code in pc->rc. A message left in *error_message
// belongs to the caller.
int run_parser(ParseContext* pc, const char* sql, char** error_message) {
  Connection* conn = pc->connection;
  *error_message = nullptr;
  // Installed once: the hook is a process-wide pointer read by the
  // formatter; a function-local static makes the first write thread-safe.
  static const bool hook_installed = (parse_tree_install_format_hook(), true);
  (void)hook_installed;
  const int64_t max_length = conn->limits[LIMIT_SQL_LENGTH];
  // Cleared only when no statement is active, so an interrupt meant for running statements is not
  // lost.
  if (conn->active_statements == 0) conn->interrupted = 0;
  pc->rc = VEXLOR_OK;
  pc->tail = sql;
  int errors = 0;

  Parser* parser = parser_new(conn);
  if (parser == nullptr) {
    conn->out_of_memory = 1;
    pc->rc = VEXLOR_NO_MEMORY;
    return 1;
  }
  const uint8_t saved_lookaside = conn->lookaside.enabled;
  if (conn->lookaside.start != nullptr) conn->lookaside.enabled = 1;

  int64_t i = 0;
  int last_kind = -1;
  while (!conn->out_of_memory && sql[i] != 0) {
    pc->last_token.text = &sql[i];
    int kind;
    const int n = next_token(&sql[i], &kind);
    pc->last_token.length = static_cast<uint32_t>(n);
    i += n;
    // Checked before the token is fed: with a limit of 10, a token ending at offset 10 passes and
    // one ending at 11 stops the parse.
    if (i > max_length) {
      pc->rc = VEXLOR_TOO_BIG;
      break;
    }
    if (kind == TK_SPACE) {
      if (conn->interrupted) {
        parse_error(pc, "interrupt");
        // Set after parse_error, which has just stored the general VEXLOR_ERROR.
        pc->rc = VEXLOR_INTERRUPT;
        break;
      }
      continue;
    }
    if (kind == TK_ILLEGAL) {
      conn_free(conn, *error_message);
      *error_message = fmt_conn(conn, "unrecognized token: \"%T\"", &pc->last_token);
      if (*error_message != nullptr) log_message(VEXLOR_ERROR, "%s", *error_message);
      errors++;
      break;
    }
    // Moved before feeding, so it is right even if this token ends the parse. For "SELECT 1;
    // SELECT 2" the tail becomes offset 9, just behind the semicolon.
    if (kind == TK_SEMICOLON) pc->tail = &sql[i];
    parser_feed(parser, kind, pc->last_token, pc);
    last_kind = kind;
    if (pc->rc != VEXLOR_OK) break;
  }
  if (sql[i] == 0 && errors == 0 && pc->rc == VEXLOR_OK && !conn->out_of_memory) {
    // Supplies the missing terminator of a last statement. Spaces do not change last_kind, so
    // "SELECT 1; " gets no second semicolon.
    if (last_kind != TK_SEMICOLON) {
      parser_feed(parser, TK_SEMICOLON, pc->last_token, pc);
      pc->tail = &sql[i];
    }
    if (pc->rc == VEXLOR_OK) parser_feed(parser, TK_END_OF_INPUT, pc->last_token, pc);
  }
  // Must be read before the parser is freed.
  status_record(STATUS_PARSER_STACK, parser->peak);
  parser_free(parser, conn);
  conn->lookaside.enabled = saved_lookaside;

  if (conn->out_of_memory) pc->rc = VEXLOR_NO_MEMORY;
  // Covers stops that set only a code, such as VEXLOR_TOO_BIG. VEXLOR_DONE ends the loop too but
  // is not an error.
  if (pc->rc != VEXLOR_OK && pc->rc != VEXLOR_DONE && pc->error_message == nullptr &&
      *error_message == nullptr) {
    pc->error_message = conn_strdup(conn, result_code_text(pc->rc));
  }
  if (pc->error_message != nullptr) {
    conn_free(conn, *error_message);
    *error_message = pc->error_message;
    // Ownership has passed to the caller, so the context must forget the pointer.
    pc->error_message = nullptr;
    log_message(pc->rc, "%s", *error_message);
    errors++;
  }
  parse_context_cleanup(pc);
  // An unrecognized token only raised the local count, so its result code is set here.
  if (errors > 0 && pc->rc == VEXLOR_OK) pc->rc = VEXLOR_ERROR;
  return errors;
}
