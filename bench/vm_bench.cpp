// Interpreter dispatch speed: a tight arithmetic loop run by the VM.
//
//   r1 = 0 (sum), r2 = N (counter), r3 = 3, r4 = 1
//   loop: r1 = r1 + r3; r5 = r1 * r4; r1 = r5 - r4; r1 = r1 + r4;
//         r2 = r2 - 1 (AddImm); IfPos r2 -> loop
//
// Prints instructions per second for integer and real operands.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

// Builds the program, runs it once and returns the seconds spent in vm_execute alone. Returns 0 if
// the statement cannot be created or made ready, which main takes as no result.
double run_loop(Connection* conn, bool real, int iterations, uint64_t* instructions) {
  Statement* stmt = statement_new(conn);
  if (stmt == nullptr) return 0;
  Program* prog = &stmt->program;
  program_add_op(prog, OP_Integer, 0, 1, 0);
  program_add_op(prog, OP_Integer, iterations, 2, 0);
  program_add_op(prog, OP_Integer, 3, 3, 0);
  program_add_op(prog, OP_Integer, 1, 4, 0);
  // Turns r1 and r3 into reals. r4 and the counter r2 stay integers, so the real loop mixes both
  // operand types.
  if (real) {
    program_add_op(prog, OP_RealAffinity, 1, 0, 0);
    program_add_op(prog, OP_RealAffinity, 3, 0, 0);
  }
  // The address is taken after the conversions, so they run once and not on each pass.
  const int loop = program_current_address(prog);
  program_add_op(prog, OP_Add, 3, 1, 1);
  program_add_op(prog, OP_Multiply, 4, 1, 5);
  program_add_op(prog, OP_Subtract, 4, 5, 1);
  program_add_op(prog, OP_Add, 4, 1, 1);
  program_add_op(prog, OP_AddImm, 2, -1, 0);
  // The counter was just decremented, so starting from N the body runs N times.
  program_add_op(prog, OP_IfPos, 2, loop, 0);
  program_add_op(prog, OP_ResultRow, 1, 1, 0);
  program_add_op(prog, OP_Halt, 0, 0, 0);
  ProgramLayout layout{5, 0, 0, 0, false, false};
  if (program_make_ready(stmt, &layout) != VEXLOR_OK) {
    statement_free(stmt);
    return 0;
  }
  auto start = std::chrono::steady_clock::now();
  ResultCode rc = vm_execute(stmt);
  auto stop = std::chrono::steady_clock::now();
  *instructions = stmt->counters[STMT_COUNTER_VM_STEP];
  // A wrong result is only reported; the time is still returned.
  if (rc != VEXLOR_ROW) std::fprintf(stderr, "vm_bench: unexpected result %d\n", rc);
  statement_free(stmt);
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main() {
  if (lib_initialize() != VEXLOR_OK) return 1;
  Connection conn;
  // Zeroes the whole connection, so the limits and text encoding must be set afterwards.
  std::memset(&conn, 0, sizeof(conn));
  for (int k = 0; k < LIMIT_COUNT; ++k) conn.limits[k] = limit_hard_max[k];
  conn.text_encoding = 1;
  // Six instructions a pass make about 120 million per run.
  const int iterations = 20000000;
  for (bool real : {false, true}) {
    uint64_t instructions = 0;
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      double secs = run_loop(&conn, real, iterations, &instructions);
      // Keeps the shortest time and ignores a 0 from a failed run: 0.50, 0.48 and 0.49 give 0.48.
      if (secs > 0 && (best == 0 || secs < best)) best = secs;
    }
    // The count comes from the latest round, which fits the best time because the rounds run the
    // same program.
    std::printf("vm_bench %s loop: %.1f million instructions/s (%llu instructions, %.3f s)\n",
                real ? "real" : "integer", best > 0 ? instructions / best / 1e6 : 0.0,
                static_cast<unsigned long long>(instructions), best);
  }
  return 0;
}
