// The statement epilogue: closes the main body with Halt, builds the
// prologue the Init instruction jumps to (transactions, table locks,
// factored constants) and makes the program ready to run.

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/result.h"
#include "vm/program.h"
#include "vm/statement.h"

// Finishes a statement after its body has been coded. At run time Init at address 0 jumps over the
// body to the prologue written after Halt, the prologue opens transactions, takes locks and
// computes constants, and its final Goto returns to address 1. The body then runs to Halt. A
// nested parse skips all of this and just resets its state. The result is left in pc->rc, where
// VEXLOR_DONE means the program is ready to run.
void statement_epilogue(ParseContext* pc) {
  Connection* conn = pc->connection;
  const bool oom = conn != nullptr && conn->out_of_memory;
  if (pc->nested == 0 && pc->error_count == 0 && !oom) {
    Program* prog = codegen_program(pc);
    if (prog != nullptr) {
      while (prog->op_count > 0 && program_delete_last(prog, OP_Close)) {
      }
      emit(pc, OP_Halt);
      ExprItems* constants = pc->constant_exprs;
      if (pc->cookie_mask != 0 || (constants != nullptr && constants->count > 0)) {
        // Halt is already in place, so the current address is where the prologue starts.
        program_change_p2(prog, 0, current_address(pc));
        for (int db = 0; conn != nullptr && db < conn->database_count && db < PARSE_MAX_DATABASES;
             ++db) {
          // Bit db of each mask stands for database db. With cookie_mask 5 and write_mask 4,
          // database 0 gets a Transaction with p2 0 and database 2 gets one with p2 1.
          if ((pc->cookie_mask & (1u << db)) == 0) continue;
          const SchemaDef* schema = conn->databases[db].schema;
          const int addr = emit(pc, OP_Transaction, db, (pc->write_mask >> db) & 1,
                                pc->cookie_values[db]);
          program_change_p4(prog, addr, nullptr, ARG4_INT32,
                            schema != nullptr ? schema->generation : 0);
          program_change_p5(prog, addr, conn->init_busy ? 0 : 1);
        }
        for (int i = 0; i < pc->table_lock_count; ++i) {
          const TableLock* lock = &pc->table_locks[i];
          emit4(pc, OP_TableLock, lock->database, lock->root_page, lock->is_write,
                lock->table_name, ARG4_STATIC_TEXT);
        }
        // The constants, computed once with factoring off so that they
        // are coded in place.
        const uint8_t factoring = pc->constant_factoring;
        // If factoring stayed on, expr_code_temp would append subexpressions to the very list this
        // loop is walking.
        pc->constant_factoring = 0;
        for (int i = 0; constants != nullptr && i < constants->count; ++i) {
          expr_code(pc, constants->items[i].expr, constants->items[i].u.const_register);
        }
        pc->constant_factoring = factoring;
        // Address 1 is the first body instruction, right behind Init.
        emit(pc, OP_Goto, 0, 1);
      }
    }
  }
  if (pc->nested == 0) {
    // The memory flag is read again because coding the prologue may itself have run out.
    if (pc->error_count == 0 && !(conn != nullptr && conn->out_of_memory) && pc->program != nullptr) {
      // The layout has to be filled before the counters are reset below.
      ProgramLayout layout{pc->register_count, pc->cursor_count, pc->variable_count, pc->once_count,
                           pc->multi_write != 0, pc->may_abort != 0};
      if (program_make_ready(pc->program, &layout) == VEXLOR_OK) {
        pc->rc = VEXLOR_DONE;
      } else {
        pc->rc = VEXLOR_NO_MEMORY;
      }
    } else if (pc->rc == VEXLOR_OK || pc->rc == VEXLOR_DONE) {
      // A more specific code already in rc is kept; this fills in one where none was set.
      pc->rc = oom ? VEXLOR_NO_MEMORY : VEXLOR_ERROR;
    }
  }
  // The list holds copies made by expr_code_at_init, so freeing it leaves the parse tree intact.
  items_free(conn, pc->constant_exprs);
  pc->constant_exprs = nullptr;
  pc->cursor_count = 0;
  pc->register_count = 0;
  pc->set_count = 0;
  pc->variable_count = 0;
  pc->cookie_mask = 0;
}
