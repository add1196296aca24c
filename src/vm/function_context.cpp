// The result-setting operations of SQL function implementations, the
// aggregate context, auxiliary data, and the finaliser call.
#include "vm/function_context.h"

#include <cstring>

#include "core/connection.h"
#include "core/mem.h"
#include "vm/statement.h"
#include "vm/vm_conn.h"

namespace {

constexpr uint16_t FN_EPHEMERAL_FLAG = 0x0010;

// A static message as the output text; not subject to the length limit
// (the message of a too-big error must survive a small limit).
void set_static_message(VmValue* out, const char* text) {
  // The old buffer must go before z is overwritten. VF_STATIC marks the new bytes as not owned by
  // the cell, so text has to outlive it, as a literal does.
  value_release(out);
  out->z = const_cast<char*>(text);
  out->n = static_cast<int32_t>(std::strlen(text));
  out->enc = ENC_UTF8;
  out->flags = VF_TEXT | VF_STATIC | VF_TERM;
}

void set_error_code(FunctionContext* ctx, ResultCode code) {
  ctx->error = code;
  ctx->error_or_aux = 1;
}

}  // namespace

void fn_result_null(FunctionContext* ctx) { value_set_null(ctx->out); }
void fn_result_int64(FunctionContext* ctx, int64_t value) { value_set_int64(ctx->out, value); }
void fn_result_int(FunctionContext* ctx, int value) { value_set_int64(ctx->out, value); }
void fn_result_double(FunctionContext* ctx, double value) { value_set_double(ctx->out, value); }

namespace {

// Function results always take the bytes handed with their ownership:
// when the cell refuses them (too big) they are released here.
void release_refused(FunctionContext* ctx, const void* z, ValueDestructor destructor) {
  // Static and transient bytes stay with the caller; only bytes handed over are released, through
  // the connection's allocator or the given destructor.
  if (z == nullptr || destructor == VALUE_STATIC || destructor == VALUE_TRANSIENT) return;
  if (destructor == VALUE_ENGINE_OWNED) {
    conn_free(ctx->out->conn, const_cast<void*>(z));
  } else {
    destructor(const_cast<void*>(z));
  }
}

}  // namespace

void fn_result_text(FunctionContext* ctx, const char* z, int n, ValueDestructor destructor,
                    uint8_t enc) {
  ResultCode rc = value_set_text(ctx->out, z, n, enc == 0 ? ENC_UTF8 : enc, destructor);
  if (rc == VEXLOR_TOO_BIG) {
    release_refused(ctx, z, destructor);
    fn_result_too_big(ctx);
  }
  if (rc == VEXLOR_NO_MEMORY) fn_result_no_memory(ctx);
}

void fn_result_blob(FunctionContext* ctx, const void* z, int n, ValueDestructor destructor) {
  // A negative n becomes 0 because value_set_text would take it as a request to measure up to a
  // zero byte, and a blob may contain zeros anywhere. Encoding 0 is passed where text has 1 to 3.
  ResultCode rc = value_set_text(ctx->out, static_cast<const char*>(z), n < 0 ? 0 : n, 0,
                                 destructor);
  if (rc == VEXLOR_TOO_BIG) {
    release_refused(ctx, z, destructor);
    fn_result_too_big(ctx);
  }
  if (rc == VEXLOR_NO_MEMORY) fn_result_no_memory(ctx);
}

void fn_result_zeroblob(FunctionContext* ctx, int n) { value_set_zeroblob(ctx->out, n); }

void fn_result_value(FunctionContext* ctx, const VmValue* value) {
  ResultCode rc = value_copy(ctx->out, value);
  if (rc == VEXLOR_NO_MEMORY) fn_result_no_memory(ctx);
}

void fn_result_error(FunctionContext* ctx, const char* message, int n) {
  // A code set earlier survives, so a specific code followed by a message keeps both. In the
  // opposite order fn_result_error_code replaces the code and leaves the message, as the output is
  // no longer NULL.
  if (ctx->error == VEXLOR_OK) ctx->error = VEXLOR_ERROR;
  ctx->error_or_aux = 1;
  if (value_set_text(ctx->out, message, n, ENC_UTF8, VALUE_TRANSIENT) == VEXLOR_NO_MEMORY) {
    ctx->error = VEXLOR_NO_MEMORY;
  }
}

void fn_result_error_code(FunctionContext* ctx, ResultCode code) {
  set_error_code(ctx, code);
  if (ctx->out->flags & VF_NULL) set_static_message(ctx->out, result_code_text(code));
}

void fn_result_too_big(FunctionContext* ctx) {
  set_error_code(ctx, VEXLOR_TOO_BIG);
  set_static_message(ctx->out, "string or blob too big");
}

void fn_result_no_memory(FunctionContext* ctx) {
  value_set_null(ctx->out);
  set_error_code(ctx, VEXLOR_NO_MEMORY);
  vm_note_oom(fn_connection(ctx), VEXLOR_NO_MEMORY);
}

void* fn_user_data(FunctionContext* ctx) { return ctx->func != nullptr ? ctx->func->user_data : nullptr; }

// Calls from vm_finalize_aggregate carry no statement; the output cell's connection is used then,
// which for the scratch cell is the accumulator's.
Connection* fn_connection(FunctionContext* ctx) {
  if (ctx->stmt != nullptr) return ctx->stmt->conn;
  return ctx->out != nullptr ? ctx->out->conn : nullptr;
}

CollationDef* fn_collation(FunctionContext* ctx) { return ctx->coll; }

// VF_AGG tells that the buffer exists; the argument n is then ignored and the same pointer
// returned. In an accumulator the cell's n holds the step count, not the buffer size, so it is
// saved around the release and the growth.
void* fn_aggregate_context(FunctionContext* ctx, int n) {
  VmValue* acc = ctx->accumulator;
  if (acc == nullptr) return nullptr;
  if (acc->flags & VF_AGG) return acc->z;
  if (n <= 0) {
    // Nothing to keep: the accumulator stays NULL (its step count stays).
    int32_t steps = acc->n;
    value_release(acc);
    acc->n = steps;
    return nullptr;
  }
  int32_t steps = acc->n;
  value_release(acc);
  if (value_grow(acc, n, false) != VEXLOR_OK) {
    fn_result_no_memory(ctx);
    return nullptr;
  }
  std::memset(acc->z, 0, static_cast<size_t>(n));
  acc->n = steps;
  // vm_finalize_aggregate later finds the function here. The flag is set only once the buffer is
  // ready, so a failed allocation leaves no cell claiming to have one.
  acc->u.func = ctx->func;
  acc->flags = VF_AGG;
  return acc->z;
}

int fn_aggregate_count(FunctionContext* ctx) {
  return ctx->accumulator != nullptr ? ctx->accumulator->n : 0;
}

void* fn_get_aux(FunctionContext* ctx, int arg) {
  if (ctx->stmt == nullptr) return nullptr;
  for (AuxData* p = ctx->stmt->aux_data; p != nullptr; p = p->next) {
    if (p->addr == ctx->addr && p->arg == arg) return p->data;
  }
  return nullptr;
}

// Takes over data in every case: when it cannot be attached, a non-null destroy is called on it
// before returning. The caller should therefore fetch it again with fn_get_aux instead of using
// its own pointer.
void fn_set_aux(FunctionContext* ctx, int arg, void* data, void (*destroy)(void*)) {
  Statement* stmt = ctx->stmt;
  if (stmt == nullptr || arg < 0) {
    if (destroy != nullptr && data != nullptr) destroy(data);
    return;
  }
  AuxData* p = stmt->aux_data;
  while (p != nullptr && !(p->addr == ctx->addr && p->arg == arg)) p = p->next;
  if (p == nullptr) {
    p = static_cast<AuxData*>(conn_alloc_zero(stmt->conn, sizeof(AuxData)));
    if (p == nullptr) {
      if (destroy != nullptr && data != nullptr) destroy(data);
      fn_result_no_memory(ctx);
      return;
    }
    p->addr = ctx->addr;
    p->arg = arg;
    p->next = stmt->aux_data;
    stmt->aux_data = p;
  } else if (p->destroy != nullptr && p->data != nullptr) {
    p->destroy(p->data);
  }
  p->data = data;
  p->destroy = destroy;
  ctx->error_or_aux = 1;
}

void vm_delete_aux(Statement* stmt, int addr, uint32_t keep_mask) {
  AuxData** link = &stmt->aux_data;
  while (*link != nullptr) {
    AuxData* p = *link;
    // With keep_mask 5 (binary 101) the data of arguments 0 and 2 at addr stays and that of
    // argument 1 goes. Entries of other instructions stay unless addr is negative.
    bool drop = addr < 0 || (p->addr == addr && (p->arg > 31 || !(keep_mask & (1u << p->arg))));
    if (drop) {
      *link = p->next;
      if (p->destroy != nullptr && p->data != nullptr) p->destroy(p->data);
      conn_free(stmt->conn, p);
    } else {
      // Advances only past a kept entry; after a removal link already refers to the following one.
      link = &p->next;
    }
  }
}

ResultCode vm_call_final(VmValue* accumulator, FunctionDef* func, Statement* stmt, VmValue* out,
                         CollationDef* coll) {
  VmValue scratch;
  // Receives the result when out is null, so the finaliser has a cell to write to in both cases;
  // it is cleared below.
  value_init(&scratch, accumulator->conn);
  FunctionContext ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  ctx.out = out != nullptr ? out : &scratch;
  ctx.func = func;
  ctx.accumulator = accumulator;
  ctx.stmt = stmt;
  ctx.addr = -1;
  ctx.coll = coll;
  if (func != nullptr && func->finalize != nullptr) func->finalize(&ctx);
  // The context is done with: the cell no longer needs the finaliser.
  if (accumulator->flags & VF_AGG) accumulator->flags = VF_NULL;
  value_clear(&scratch);
  return ctx.error;
}

// v must be a VF_AGG cell, since that is when fn_aggregate_context has stored the function in
// u.func. Result and error code are both dropped.
void vm_finalize_aggregate(VmValue* v) { (void)vm_call_final(v, v->u.func, nullptr, nullptr, nullptr); }

// Null and definitions without the flag are left alone; flagged ones are freed and must not be
// used afterwards.
void vm_free_ephemeral_function(Connection* conn, FunctionDef* func) {
  if (func != nullptr && (func->flags & FN_EPHEMERAL_FLAG)) conn_free(conn, func);
}
