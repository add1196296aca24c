// Aggregate functions: count, sum, total, avg, min/max and group_concat.
// Each keeps its running state in the zeroed aggregate context of its
// accumulator cell; the finaliser turns it into the result and releases
// whatever the state owns.
#include <cstring>

#include "core/fmt.h"
#include "core/mem.h"
#include "functions/func_util.h"
#include "functions/functions_internal.h"

namespace {

// Computes the aggregates row by row: a step function updates state held in the aggregate context,
// and a final function reads it once the rows are done. The finalisers ask for the context with
// size 0 and treat null as a group that stored nothing. sum, total and avg share one step and one
// state and differ only in how they finish. The min/max and group_concat states own memory, so
// their finalisers also release it or hand it on.
struct SumState {
  double real_sum;
  int64_t int_sum;
  int64_t count;
  uint8_t overflow;
  uint8_t approximate;
};

struct CountState {
  int64_t count;
};

struct ConcatState {
  TextAccumulator acc;
  uint8_t started;  // a first value was accepted (the next one gets a separator)
};

// The step functions' context: the accumulator's state once the first
// step made it, without the call (every row of a scan comes here).
inline void* step_context(FunctionContext* ctx, int n) {
  // The flag test comes first because z holds the state only once the cell has become an aggregate
  // cell.
  VmValue* acc = ctx->accumulator;
  if (acc != nullptr && (acc->flags & VF_AGG)) return acc->z;
  return fn_aggregate_context(ctx, n);
}

}  // namespace

void fn_sum_step(FunctionContext* ctx, int, VmValue** argv) {
  VmValue* x = argv[0];
  auto* st = static_cast<SumState*>(step_context(ctx, sizeof(SumState)));
  // NULL rows are left out of the count, so avg divides by the number of values that were added.
  if (st == nullptr || arg_is_null(x)) return;
  st->count++;
  // Only a value that is purely real takes this path; one that also carries an integer is summed
  // as an integer below.
  if ((x->flags & (VF_INT | VF_REAL)) == VF_REAL) {
    st->real_sum += x->u.r;
    st->approximate = 1;
    return;
  }
  if ((x->flags & VF_INT) || value_numeric_type(x) == VF_INT) {
    int64_t i = (x->flags & VF_INT) ? x->u.i : value_int(x);
    // The real sum is kept for integers too, since total and avg read it and sum needs it as soon
    // as one real value arrives.
    st->real_sum += static_cast<double>(i);
    if (!st->approximate && !st->overflow) {
      // The test runs before the addition because signed overflow is undefined. With int_sum at
      // INT64_MAX - 1 and i = 2, int_sum exceeds INT64_MAX - 2, so the flag is set and the sum
      // stays put.
      if ((i > 0 && st->int_sum > INT64_MAX - i) || (i < 0 && st->int_sum < INT64_MIN - i)) {
        st->overflow = 1;
      } else {
        st->int_sum += i;
      }
    }
  } else {
    st->real_sum += value_real(x);
    st->approximate = 1;
  }
}

void fn_sum_final(FunctionContext* ctx) {
  auto* st = static_cast<SumState*>(fn_aggregate_context(ctx, 0));
  // With no non-NULL input sum sets no result, unlike total, which gives 0.0.
  if (st == nullptr || st->count == 0) return;
  // Overflow is tested first, so it is reported even if a real value came after it. Once a real
  // value has been seen, the step no longer does the integer sum and can't raise it.
  if (st->overflow) {
    fn_result_error(ctx, "integer overflow", -1);
  } else if (st->approximate) {
    fn_result_double(ctx, st->real_sum);
  } else {
    fn_result_int64(ctx, st->int_sum);
  }
}

void fn_avg_final(FunctionContext* ctx) {
  auto* st = static_cast<SumState*>(fn_aggregate_context(ctx, 0));
  if (st == nullptr || st->count == 0) return;
  fn_result_double(ctx, st->real_sum / static_cast<double>(st->count));
}

void fn_total_final(FunctionContext* ctx) {
  auto* st = static_cast<SumState*>(fn_aggregate_context(ctx, 0));
  fn_result_double(ctx, st != nullptr ? st->real_sum : 0.0);
}

void fn_count_step(FunctionContext* ctx, int argc, VmValue** argv) {
  auto* st = static_cast<CountState*>(step_context(ctx, sizeof(CountState)));
  // Without arguments each row counts; with one, only rows where it is not NULL.
  if (st != nullptr && (argc == 0 || !arg_is_null(argv[0]))) st->count++;
}

void fn_count_final(FunctionContext* ctx) {
  auto* st = static_cast<CountState*>(fn_aggregate_context(ctx, 0));
  fn_result_int64(ctx, st != nullptr ? st->count : 0);
}

// The state is a VmValue; flags 0 (the zeroed context) means no value is
// held yet.
void fn_minmax_step(FunctionContext* ctx, int, VmValue** argv) {
  VmValue* x = argv[0];
  auto* best = static_cast<VmValue*>(fn_aggregate_context(ctx, sizeof(VmValue)));
  if (best == nullptr) return;
  const bool held = best->flags != 0;
  if (arg_is_null(x)) {
    // skip marks a row that did not replace the held value. NULLs that arrive before any value
    // leave it alone.
    if (held) ctx->skip = 1;
    return;
  }
  if (!held) {
    // The zeroed context is not yet a usable value, so it is initialised before the first copy.
    value_init(best, ctx->out->conn);
    if (value_copy(best, x) != VEXLOR_OK) fn_result_no_memory(ctx);
    return;
  }
  const bool want_max = fn_user_data(ctx) != nullptr;
  int c = value_compare(best, x, fn_collation(ctx));
  // Both tests are strict, so the first of several equal values is kept.
  if (want_max ? c < 0 : c > 0) {
    if (value_copy(best, x) != VEXLOR_OK) fn_result_no_memory(ctx);
  } else {
    ctx->skip = 1;
  }
}

void fn_minmax_final(FunctionContext* ctx) {
  auto* best = static_cast<VmValue*>(fn_aggregate_context(ctx, 0));
  if (best == nullptr || best->flags == 0) return;
  fn_result_value(ctx, best);
  value_clear(best);
  // Zero flags mean that nothing is held, so another final call would return early.
  best->flags = 0;
}

void fn_group_concat_step(FunctionContext* ctx, int argc, VmValue** argv) {
  // Leaving before the context is requested means that a group of only NULLs never creates a
  // state.
  if (arg_is_null(argv[0])) return;
  auto* st = static_cast<ConcatState*>(fn_aggregate_context(ctx, sizeof(ConcatState)));
  if (st == nullptr) return;
  // A maximum of 0 marks an accumulator that has not been set up, as in a zeroed context.
  if (st->acc.max_size == 0) {
    int64_t limit = fn_length_limit(ctx);
    // The buffer may hold the limit plus its terminator.
    int max = limit >= INT32_MAX ? INT32_MAX : static_cast<int>(limit + 1);
    accumulator_init(&st->acc, ctx->out->conn, nullptr, 0, max, 1);
  }
  // The separator goes before the value and comes from the current row, so the first row's
  // separator is never used. A NULL or empty one adds nothing.
  if (st->started) {
    if (argc == 2) {
      int n = 0;
      const unsigned char* sep = arg_text(argv[1], &n);
      if (sep != nullptr && n > 0) {
        accumulator_append(&st->acc, reinterpret_cast<const char*>(sep), n);
      }
    } else {
      accumulator_append(&st->acc, ",", 1);
    }
  }
  int n = 0;
  const unsigned char* z = arg_text(argv[0], &n);
  if (z != nullptr && n > 0) accumulator_append(&st->acc, reinterpret_cast<const char*>(z), n);
  // An empty string also counts as a first value: '' followed by 'a' gives ",a".
  st->started = 1;
}

void fn_group_concat_final(FunctionContext* ctx) {
  auto* st = static_cast<ConcatState*>(fn_aggregate_context(ctx, 0));
  if (st == nullptr || st->acc.max_size == 0) return;
  TextAccumulator* acc = &st->acc;
  if (acc->error == ACC_ERROR_TOO_BIG) {
    fn_result_too_big(ctx);
  } else if (acc->error == ACC_ERROR_NO_MEMORY) {
    fn_result_no_memory(ctx);
  } else if (acc->length > 0) {
    // The length is saved before accumulator_finish takes the text out of the accumulator.
    int64_t length = acc->length;
    char* text = accumulator_finish(acc);
    if (text == nullptr) {
      fn_result_no_memory(ctx);
    } else {
      fn_result_text(ctx, text, static_cast<int>(length), VALUE_ENGINE_OWNED);
    }
    // The text now belongs to the result, so the accumulator starts again empty, with the same
    // maximum.
    accumulator_init(acc, acc->conn, nullptr, 0, acc->max_size, 1);
    return;
  }
  accumulator_reset(acc);
}
