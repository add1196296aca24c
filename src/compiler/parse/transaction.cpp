// BEGIN, COMMIT/END, ROLLBACK and SAVEPOINT/RELEASE/ROLLBACK TO: each
// compiles to a few instructions that the VM's transaction handling
// carries out when the statement runs (so a prepared BEGIN changes
// nothing until it is stepped).
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "vm/program.h"

// DEFERRED takes no lock until the first read or write; IMMEDIATE starts
// a write transaction on every database now, EXCLUSIVE an exclusive one.
// Then autocommit goes off.
void compile_begin(ParseContext* pc, int kind) {
  if (codegen_program(pc) == nullptr) return;
  if (kind != TK_DEFERRED) {
    const int write_flag = kind == TK_EXCLUSIVE ? 2 : 1;
    for (int db = 0; db < pc->connection->database_count; db++) {
      (void)emit(pc, OP_Transaction, db, write_flag);
    }
  }
  (void)emit(pc, OP_AutoCommit, 0, 0);
}

void compile_commit(ParseContext* pc) {
  if (codegen_program(pc) == nullptr) return;
  (void)emit(pc, OP_AutoCommit, 1, 0);
}

void compile_rollback(ParseContext* pc) {
  if (codegen_program(pc) == nullptr) return;
  (void)emit(pc, OP_AutoCommit, 1, 1);
}

// p1: 0 begin, 1 release, 2 rollback to; the dequoted name is the text
// operand, owned by the program.
void compile_savepoint(ParseContext* pc, int op, Token name) {
  Connection* conn = pc->connection;
  char* z = token_to_name(conn, name);
  if (z == nullptr) return;
  (void)emit4(pc, OP_Savepoint, op, 0, 0, z, ARG4_OWNED_TEXT);
}
