// SQL function registries: one per connection and one process-wide for
// the built-in functions, both of 23 buckets.
//
// A bucket chains definitions with different names through
// next_in_bucket; definitions of the same name (other argument counts or
// encodings) hang from the first one through next_same_name.
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "vm/function_context.h"

namespace {

// Filled once while the library initialises (under its init mutex) and
// read-only afterwards.  The definitions are static.
FunctionRegistry builtin_registry;

// Folds only A to Z, whatever the locale; other bytes, including those of multibyte UTF-8
// characters, must match exactly.
inline unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// name is bounded by length and need not be terminated, while def_name must be. The zero test
// stops the loop inside a shorter def_name, and the last line rejects a longer one, such as "absx"
// for "abs" with length 3.
bool name_equals(const char* def_name, const char* name, int length) {
  for (int i = 0; i < length; i++) {
    unsigned char a = static_cast<unsigned char>(def_name[i]);
    if (a == 0 || ascii_lower(a) != ascii_lower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return def_name[length] == 0;
}

// How well definition p serves a call with n arguments in encoding enc
// (0: not at all, 6: exactly).
int match_score(const FunctionDef* p, int n, uint8_t enc) {
  // An n of -2 means any argument count: the first definition in the chain that has a callback
  // wins.
  if (n == -2) return (p->scalar != nullptr || p->step != nullptr) ? 6 : 0;
  if (p->arg_count != n && p->arg_count != -1) return 0;
  bool exact = p->arg_count == n;
  uint8_t def_enc = p->flags & FN_ENC_MASK;
  // Argument count outweighs encoding. An exact count scores 6 for the same encoding, 5 for the
  // other UTF-16 order and 4 otherwise; a variadic definition (-1) scores 3, 2 and 1. So for two
  // arguments in UTF-16LE, a two-argument UTF-8 definition (4) beats a variadic UTF-16LE one (3).
  if (def_enc == enc) return exact ? 6 : 3;
  int score = exact ? 4 : 1;
  if (def_enc >= TEXT_ENC_UTF16LE && enc >= TEXT_ENC_UTF16LE) score++;
  return score;
}

FunctionDef* best_in_chain(FunctionDef* head, int n, uint8_t enc, int* best_score) {
  FunctionDef* best = nullptr;
  *best_score = 0;
  for (FunctionDef* p = head; p != nullptr; p = p->next_same_name) {
    int s = match_score(p, n, enc);
    // The strict comparison keeps the earlier definition on a tie and leaves null when nothing
    // scores above 0.
    if (s > *best_score) {
      best = p;
      *best_score = s;
    }
  }
  return best;
}

// Links def into reg: after the head of its same-name chain, or at the
// front of its bucket when the name is new.
void registry_link(FunctionRegistry* reg, FunctionDef* def, int length) {
  FunctionDef* head = function_registry_find(reg, def->name, length);
  if (head != nullptr) {
    // Inserting behind the head leaves the bucket chain untouched, as only the head is linked
    // there: A, B plus C becomes A, C, B. A def with a new name keeps its next_same_name, so it
    // must arrive null.
    def->next_same_name = head->next_same_name;
    head->next_same_name = def;
    return;
  }
  int b = function_bucket(def->name, length);
  def->next_in_bucket = reg->buckets[b];
  reg->buckets[b] = def;
}

// One record may be shared by several definitions, so destroy runs only when the last of them lets
// go.
void release_destructor(Connection* conn, FunctionDestructor* d) {
  if (d == nullptr) return;
  if (--d->ref_count == 0) {
    d->destroy(d->user_data);
    conn_free(conn, d);
  }
}

// The scalar callback of an overloaded placeholder (MATCH before a
// virtual table claims it).
void overload_placeholder(FunctionContext* ctx, int, VmValue**) {
  char buf[300];
  TextAccumulator acc;
  // A fixed buffer needs no allocation. Registered names have at most 255 bytes, so the message
  // takes at most 9 + 255 + 31 = 295 bytes plus the terminator.
  accumulator_init(&acc, nullptr, buf, sizeof buf, sizeof buf, 0);
  accumulator_printf(&acc, 0, "function %s cannot be used in this context",
                     ctx->func != nullptr ? ctx->func->name : "");
  fn_result_error(ctx, accumulator_finish(&acc), -1);
}

// Registration without the mutex and the exit rule.
ResultCode create_function(Connection* conn, const char* name, int n, int enc_flags,
                           void* user_data, FunctionCallback scalar, FunctionCallback step,
                           FunctionFinal finalize, FunctionDestructor* destructor) {
  // A function is either a scalar or a step and finalize pair. All three null is accepted too and
  // leaves a definition that lookups do not return, which is how a function is removed.
  if (name == nullptr || (scalar != nullptr && (finalize != nullptr || step != nullptr)) ||
      (scalar == nullptr && ((finalize != nullptr) != (step != nullptr))) || n < -1 || n > 127 ||
      strlen(name) > 255) {
    return VEXLOR_MISUSE_BKPT;
  }
  int length = static_cast<int>(strlen(name));
  uint16_t deterministic = static_cast<uint16_t>(enc_flags & FN_DETERMINISTIC);
  int enc = enc_flags & 7;
  if (enc == TEXT_ENC_UTF16) {
    enc = TEXT_ENC_UTF16LE;
  } else if (enc == TEXT_ENC_ANY) {
    // Registers one definition per encoding, each taking its own reference, so a full success
    // leaves ref_count at 3. If a later one fails, the earlier ones stay registered and keep the
    // destructor alive.
    const int order[] = {TEXT_ENC_UTF8, TEXT_ENC_UTF16LE, TEXT_ENC_UTF16BE};
    for (int e : order) {
      ResultCode rc = create_function(conn, name, n, e | deterministic, user_data, scalar, step,
                                      finalize, destructor);
      if (rc != VEXLOR_OK) return rc;
    }
    return VEXLOR_OK;
  }
  if (enc < TEXT_ENC_UTF8 || enc > TEXT_ENC_UTF16BE) return VEXLOR_MISUSE_BKPT;

  for (FunctionDef* p = function_registry_find(&conn->functions, name, length); p != nullptr;
       p = p->next_same_name) {
    // Only replacing an exact match affects existing statements: it is refused while any are
    // active, and otherwise they are expired. Adding a new overload skips this.
    if (p->arg_count == n && (p->flags & FN_ENC_MASK) == enc) {
      if (conn->active_statements != 0) {
        set_error_message(conn, VEXLOR_BUSY,
                          "unable to delete/modify user-function due to active statements");
        return VEXLOR_BUSY;
      }
      conn_expire_statements(conn);
      break;
    }
  }
  // With create set, anything scoring below 6 yields a new definition, so a near match is never
  // overwritten.
  FunctionDef* p = conn_find_function(conn, name, length, n, static_cast<uint8_t>(enc), true);
  if (p == nullptr) return VEXLOR_NO_MEMORY;
  // Must come before p->destructor is overwritten, or the old reference would be lost.
  release_destructor(conn, p->destructor);
  if (destructor != nullptr) destructor->ref_count++;
  p->destructor = destructor;
  p->flags = static_cast<uint16_t>((p->flags & ~FN_DETERMINISTIC) | deterministic);
  p->scalar = scalar;
  p->step = step;
  p->finalize = finalize;
  p->user_data = user_data;
  p->arg_count = static_cast<int16_t>(n);
  return VEXLOR_OK;
}

}  // namespace

// The first letter is folded so that names differing only in case share a bucket: "ABS" and "abs"
// both give (3 + 97) % 23 = 8.
int function_bucket(const char* name, int length) {
  unsigned char first = length > 0 ? ascii_lower(static_cast<unsigned char>(name[0])) : 0;
  return (length + first) % FUNCTION_BUCKETS;
}

// Returns the head of the same-name chain; choosing among its overloads is left to best_in_chain.
FunctionDef* function_registry_find(const FunctionRegistry* reg, const char* name, int length) {
  for (FunctionDef* p = reg->buckets[function_bucket(name, length)]; p != nullptr;
       p = p->next_in_bucket) {
    if (name_equals(p->name, name, length)) return p;
  }
  return nullptr;
}

FunctionRegistry* builtin_functions() { return &builtin_registry; }

void builtin_functions_init() { memset(&builtin_registry, 0, sizeof builtin_registry); }

void builtin_functions_insert(FunctionDef* defs, int count) {
  for (int i = 0; i < count; i++) {
    // The registry links these objects themselves, so defs must outlive it, and links left from an
    // earlier insertion have to be cleared.
    defs[i].next_same_name = nullptr;
    defs[i].next_in_bucket = nullptr;
    registry_link(&builtin_registry, &defs[i], static_cast<int>(strlen(defs[i].name)));
  }
}

FunctionDef* conn_find_function(Connection* conn, const char* name, int length, int n,
                                uint8_t enc, bool create) {
  int best_score = 0;
  FunctionDef* best =
      best_in_chain(function_registry_find(&conn->functions, name, length), n, enc, &best_score);
  if (create && best_score < 6) {
    // The name is copied behind the struct in the same block, so one conn_free releases both.
    // Zeroed memory supplies the null links registry_link relies on.
    FunctionDef* def =
        static_cast<FunctionDef*>(conn_alloc_zero(conn, sizeof(FunctionDef) + length + 1));
    if (def == nullptr) return nullptr;
    char* text = reinterpret_cast<char*>(def + 1);
    memcpy(text, name, length);
    text[length] = 0;
    def->name = text;
    def->arg_count = static_cast<int16_t>(n);
    def->flags = enc;
    registry_link(&conn->functions, def, length);
    return def;
  }
  // Any connection match normally hides the built-ins, even one scoring 1 against a built-in
  // scoring 6. With DBF_PREFER_BUILTIN, any matching built-in wins instead.
  if (!create && (best == nullptr || (conn->flags & DBF_PREFER_BUILTIN) != 0)) {
    int score = 0;
    FunctionDef* builtin =
        best_in_chain(function_registry_find(&builtin_registry, name, length), n, enc, &score);
    if (builtin != nullptr && score > 0) best = builtin;
  }
  // A definition without callbacks counts as not found, though it has already kept the built-in
  // search from running.
  if (best != nullptr && (create || best->scalar != nullptr || best->step != nullptr)) return best;
  return nullptr;
}

ResultCode conn_create_function(Connection* conn, const char* name, int n, int enc_flags,
                                void* user_data, FunctionCallback scalar, FunctionCallback step,
                                FunctionFinal finalize, void (*destroy)(void*)) {
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  FunctionDestructor* d = nullptr;
  ResultCode rc = VEXLOR_OK;
  if (destroy != nullptr) {
    d = static_cast<FunctionDestructor*>(conn_alloc_zero(conn, sizeof(FunctionDestructor)));
    if (d == nullptr) {
      // Once past the safety check, this call is responsible for user_data, so failure paths run
      // destroy too.
      destroy(user_data);
      rc = VEXLOR_NO_MEMORY;
    } else {
      d->destroy = destroy;
      d->user_data = user_data;
    }
  }
  if (rc == VEXLOR_OK) {
    rc = create_function(conn, name, n, enc_flags, user_data, scalar, step, finalize, d);
    // A count above 0 means some definition holds the record, even if registration failed partway,
    // and will release it later.
    if (d != nullptr && d->ref_count == 0) {
      // Never referenced (registration failed before taking it).
      destroy(user_data);
      conn_free(conn, d);
    }
  }
  // For VEXLOR_BUSY, create_function has already set a more specific message.
  if (rc != VEXLOR_OK && rc != VEXLOR_BUSY) set_error(conn, rc);
  int out = api_exit(conn, rc);
  mutex_leave(conn->mutex);
  return static_cast<ResultCode>(out);
}

ResultCode conn_overload_function(Connection* conn, const char* name, int n) {
  if (!conn_safety_check(conn) || name == nullptr) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  ResultCode rc = VEXLOR_OK;
  int length = static_cast<int>(strlen(name));
  // Any usable definition, built-in or not, leaves things as they are. Otherwise the placeholder
  // makes the name resolvable, and the error appears only when it is called.
  if (conn_find_function(conn, name, length, n, TEXT_ENC_UTF8, false) == nullptr) {
    rc = create_function(conn, name, n, TEXT_ENC_UTF8, nullptr, overload_placeholder, nullptr,
                         nullptr, nullptr);
  }
  int out = api_exit(conn, rc);
  mutex_leave(conn->mutex);
  return static_cast<ResultCode>(out);
}

void conn_free_functions(Connection* conn) {
  for (FunctionDef*& head : conn->functions.buckets) {
    FunctionDef* p = head;
    while (p != nullptr) {
      // Both links are read before the blocks holding them are freed. The outer loop walks
      // different names, the inner one the overloads of each.
      FunctionDef* next_name = p->next_in_bucket;
      FunctionDef* q = p;
      while (q != nullptr) {
        FunctionDef* next = q->next_same_name;
        release_destructor(conn, q->destructor);
        conn_free(conn, q);
        q = next;
      }
      p = next_name;
    }
    head = nullptr;
  }
}
