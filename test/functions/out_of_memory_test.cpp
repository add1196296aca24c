// Allocation failures inside built-ins: each call either succeeds or
// reports out-of-memory (code and the connection's flag), and never
// leaks a block.
#include "fault_mem.h"
#include "func_fixture.h"

namespace {

struct OomCase {
  const char* name;
  std::vector<std::string> args;
};

// Fails the nth allocation of the call (and every later one) for
// n = 1, 2, ... until a call runs without meeting a failure.
void exhaust_scalar(const OomCase& c) {
  FuncEnv env;
  for (int n = 1; n < 100; n++) {
    env.conn->out_of_memory = 0;  // a connection that ran out refuses to allocate
    Args a(env.conn, c.args);
    FunctionDef* def = find_function(env, c.name, a.argc());
    ASSERT_NE(def, nullptr) << c.name;
    VmValue out;
    value_init(&out, env.conn);
    FunctionContext ctx;
    init_context(&ctx, env, def, &out, nullptr, nullptr);
    int64_t leaked;
    bool triggered;
    {
      FaultMem fault;
      fault.fail_at(n, true);
      def->scalar(&ctx, a.argc(), a.argv());
      value_clear(&out);
      triggered = fault.triggered();
      leaked = fault.outstanding();
    }
    EXPECT_EQ(leaked, 0) << c.name << " failing at " << n;
    if (!triggered) {
      EXPECT_EQ(ctx.error, VEXLOR_OK) << c.name;
      return;
    }
    EXPECT_EQ(ctx.error, VEXLOR_NO_MEMORY) << c.name << " failing at " << n;
    EXPECT_EQ(env.conn->out_of_memory, 1) << c.name << " failing at " << n;
  }
  ADD_FAILURE() << c.name << " never completed";
}

TEST(OutOfMemory, Scalars) {
  const std::string long_text(300, 'a');
  for (const OomCase& c : std::vector<OomCase>{
           {"replace", {"'" + long_text + "'", "'a'", "'bcd'"}},
           {"quote", {"'it''s'"}},
           {"quote", {"x'0102'"}},
           {"hex", {"'abc'"}},
           {"upper", {"'abc'"}},
           {"substr", {"'hello'", "'2'"}},
           {"trim", {"'xxaxx'", "'abcdefghijklmnopqrstuvwxyz'"}},
           {"char", {"'65'", "'66'"}},
           {"printf", {"'%s-%s'", "'" + long_text + "'", "'b'"}},
           {"randomblob", {"'64'"}},
           {"strftime", {"'%Y-%m-%d %H:%M:%S'", "'2015-01-20 16:51:25'"}},
           {"datetime", {"'2015-01-20 16:51:25'", "'+1 day'"}},
       }) {
    exhaust_scalar(c);
  }
}

TEST(OutOfMemory, GroupConcat) {
  FuncEnv env;
  FunctionDef* def = find_function(env, "group_concat", 1);
  const std::string piece = "'" + std::string(100, 'x') + "'";
  for (int n = 1; n < 100; n++) {
    env.conn->out_of_memory = 0;
    Args a(env.conn, {piece});
    VmValue acc;
    value_init(&acc, env.conn);
    VmValue out;
    value_init(&out, env.conn);
    ResultCode rc;
    bool triggered;
    int64_t leaked;
    {
      FaultMem fault;
      fault.fail_at(n, true);
      // As the interpreter does: a step error ends the run, and releasing
      // the accumulator runs the finaliser on what was gathered.
      rc = VEXLOR_OK;
      for (int row = 0; row < 4 && rc == VEXLOR_OK; row++) {
        VmValue scratch;
        value_init(&scratch, env.conn);
        FunctionContext ctx;
        init_context(&ctx, env, def, &scratch, &acc, nullptr);
        def->step(&ctx, 1, a.argv());
        ++acc.n;
        rc = ctx.error;
        value_clear(&scratch);
      }
      if (rc == VEXLOR_OK) rc = vm_call_final(&acc, def, env.stmt, &out, nullptr);
      value_clear(&out);
      value_clear(&acc);
      triggered = fault.triggered();
      leaked = fault.outstanding();
    }
    EXPECT_EQ(leaked, 0) << "failing at " << n;
    if (!triggered) {
      EXPECT_EQ(rc, VEXLOR_OK);
      return;
    }
    EXPECT_EQ(rc, VEXLOR_NO_MEMORY) << "failing at " << n;
  }
  ADD_FAILURE() << "group_concat never completed";
}

}  // namespace
