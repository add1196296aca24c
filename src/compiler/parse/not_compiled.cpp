// Placeholder statement compilers.  Each releases the trees it is given
// and notes the statement kind; the epilogue then reports
// "not yet compiled: <KIND>".  Noting instead of reporting at once lets
// the parser check the whole statement before the error stops it.
// Each compiler replaces its entries here as it is built.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/statements.h"
#include "compiler/parse/trigger_step.h"
#include "core/mem.h"
#include "core/result.h"
#include "vm/statement.h"

namespace {

void note(ParseContext* pc, const char* kind) {
  if (pc->pending_kind == nullptr) pc->pending_kind = kind;
}

Connection* conn(ParseContext* pc) { return pc->connection; }

}  // namespace

void compile_statement_end(ParseContext* pc) {
  if (pc->pending_kind != nullptr && pc->error_count == 0) {
    parse_error(pc, "not yet compiled: %s", pc->pending_kind);
  } else if (pc->program != nullptr && pc->program->registers == nullptr) {
    // A compiler produced a program: finish it, once.  (A parser fed
    // past a statement's end without the program being taken, as tests
    // do, leaves a finished program here.)  The EXPLAIN mode must be
    // known before make-ready, which sizes the listing's registers.
    Statement* stmt = pc->program;
    stmt->program.explain = pc->explain;
    statement_epilogue(pc);
    // The parameter names move to the statement, which binds by them.
    if (pc->rc == VEXLOR_DONE && stmt->parameter_names != nullptr) {
      for (int i = 0; i < stmt->parameter_count && i < pc->variable_name_slots; i++) {
        stmt->parameter_names[i] = pc->parameter_names[i];
        pc->parameter_names[i] = nullptr;
      }
    }
  }
  if (pc->error_count == 0 && pc->rc == VEXLOR_OK) pc->rc = VEXLOR_DONE;
  pc->pending_kind = nullptr;
  pc->cursor_count = 0;
  pc->register_count = 0;
  pc->set_count = 0;
  pc->variable_count = 0;
  pc->cookie_mask = 0;
}


void compile_create_foreign_key(ParseContext* pc, ExprItems* from_columns, Token, ExprItems* to_columns,
                                int) {
  items_free(conn(pc), from_columns);
  items_free(conn(pc), to_columns);
}
void compile_defer_foreign_key(ParseContext*, int) {}


void compile_vacuum(ParseContext* pc) { note(pc, "VACUUM"); }

void compile_begin_trigger(ParseContext* pc, Token, Token, int, int, NameList* columns, FromList* table,
                           ExprNode* when, int, int) {
  names_free(conn(pc), columns);
  from_free(conn(pc), table);
  expr_free(conn(pc), when);
  note(pc, "CREATE TRIGGER");
}
void compile_finish_trigger(ParseContext* pc, TriggerStep* steps, Token) {
  trigger_steps_free(conn(pc), steps);
  note(pc, "CREATE TRIGGER");
}
void compile_drop_trigger(ParseContext* pc, FromList* name, int) {
  from_free(conn(pc), name);
  note(pc, "DROP TRIGGER");
}

void compile_attach(ParseContext* pc, ExprNode* file, ExprNode* schema, ExprNode* key) {
  expr_free(conn(pc), file);
  expr_free(conn(pc), schema);
  expr_free(conn(pc), key);
  note(pc, "ATTACH");
}
void compile_detach(ParseContext* pc, ExprNode* schema) {
  expr_free(conn(pc), schema);
  note(pc, "DETACH");
}
void compile_analyze(ParseContext* pc, Token, Token) { note(pc, "ANALYZE"); }
void compile_alter_rename(ParseContext* pc, FromList* table, Token) {
  from_free(conn(pc), table);
  note(pc, "ALTER TABLE");
}
void compile_alter_begin_add_column(ParseContext* pc, FromList* table) {
  from_free(conn(pc), table);
  note(pc, "ALTER TABLE");
}
void compile_alter_finish_add_column(ParseContext* pc, Token) { note(pc, "ALTER TABLE"); }

void compile_vtab_begin(ParseContext* pc, Token, Token, Token, int) { note(pc, "CREATE VIRTUAL TABLE"); }
void compile_vtab_arg(ParseContext* pc) { pc->module_arg = Token{nullptr, 0}; }
void compile_vtab_finish(ParseContext* pc, Token) { note(pc, "CREATE VIRTUAL TABLE"); }
