// Collating sequences: the per-connection registry and the built-ins.
//
// Each name owns one block: three CollationDefs (UTF-8, UTF-16LE,
// UTF-16BE, in that order) followed by the name text.  The registry maps
// the name (case-insensitive) to the block; the key is the block's own
// copy of the name.
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/mem.h"
#include "core/mutex.h"

namespace {

inline unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// The common prefix decides first, then the length, so "ab" sorts before "abc" with -1. When
// either side is empty memcmp is skipped, so a null pointer with length 0 is harmless.
int binary_compare(int n1, const unsigned char* a, int n2, const unsigned char* b) {
  int n = n1 < n2 ? n1 : n2;
  int r = n > 0 ? memcmp(a, b, n) : 0;
  return r != 0 ? r : n1 - n2;
}

// The block of `name`, made when missing if create is set.  Null when
// absent or when memory ran out (then out_of_memory is set).
CollationDef* find_block(Connection* conn, const char* name, bool create) {
  CollationDef* block = static_cast<CollationDef*>(hash_find(&conn->collations, name));
  if (block != nullptr || !create) return block;
  size_t n = strlen(name);
  // One allocation holds the three records, the name and its zero byte, so freeing the block frees
  // the name too. Zero filling leaves compare null, which marks an encoding as not defined yet.
  block = static_cast<CollationDef*>(conn_alloc_zero(conn, 3 * sizeof(CollationDef) + n + 1));
  if (block == nullptr) return nullptr;
  char* text = reinterpret_cast<char*>(block + 3);
  memcpy(text, name, n + 1);
  for (int i = 0; i < 3; i++) {
    block[i].name = text;
    block[i].encoding = static_cast<uint8_t>(i + 1);
  }
  // Getting the new block back means that the table did not take it, so it is still owned here and
  // must be freed.
  if (hash_insert(&conn->collations, text, block) == block) {
    conn_free(conn, block);
    conn->out_of_memory = 1;
    return nullptr;
  }
  return block;
}

// Registration without the mutex and the exit rule.
ResultCode create_collation(Connection* conn, const char* name, int enc, void* user_data,
                            CollationCompare compare, void (*destroy)(void*)) {
  // want selects the slot, while enc keeps what the caller asked for. Both UTF-16 registration
  // values land on little-endian, and TEXT_ENC_ANY (5) falls outside the range and is misuse.
  int want = enc;
  if (want == TEXT_ENC_UTF16 || want == TEXT_ENC_UTF16_ALIGNED) want = TEXT_ENC_UTF16LE;
  if (want < TEXT_ENC_UTF8 || want > TEXT_ENC_UTF16BE || name == nullptr) {
    return VEXLOR_MISUSE_BKPT;
  }
  CollationDef* existing = conn_find_collation(conn, static_cast<uint8_t>(want), name, false);
  // A slot with a null compare counts as undefined, so filling it for the first time neither needs
  // idle statements nor expires any.
  if (existing != nullptr && existing->compare != nullptr) {
    if (conn->active_statements != 0) {
      set_error_message(conn, VEXLOR_BUSY,
                        "unable to delete/modify collation sequence due to active statements");
      return VEXLOR_BUSY;
    }
    // Idle statements may have been compiled against the old comparison, so they are marked for
    // recompiling before it changes.
    conn_expire_statements(conn);
    if ((existing->encoding & ~TEXT_ENC_UTF16_ALIGNED) == want) {
      CollationDef* block = find_block(conn, name, false);
      for (int i = 0; i < 3; i++) {
        CollationDef* c = &block[i];
        if (c->encoding == want) {
          if (c->destroy != nullptr) c->destroy(c->user_data);
          c->compare = nullptr;
        }
      }
    }
  }
  // The block is created on the first registration of a name in any encoding; later ones fill
  // another slot of the same block, and slots not registered keep a null compare.
  CollationDef* block = find_block(conn, name, true);
  if (block == nullptr) return VEXLOR_NO_MEMORY;
  CollationDef* c = &block[want - 1];
  c->compare = compare;
  c->user_data = user_data;
  c->destroy = destroy;
  // The aligned request survives as an extra bit: enc 8 gives want 2, slot 1 and a stored encoding
  // of 2 | 8 = 10.
  c->encoding = static_cast<uint8_t>(want | (enc == TEXT_ENC_UTF16_ALIGNED ? 8 : 0));
  set_error(conn, VEXLOR_OK);
  return VEXLOR_OK;
}

}  // namespace

// user_data is only tested for null, never dereferenced. For "ab  " against "ab" the result is 4 -
// 2 = 2 without it and 0 with it.
int collation_binary(void* user_data, int n1, const void* a, int n2, const void* b) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  if (user_data != nullptr) {
    // RTRIM: trailing spaces do not count.
    while (n1 > 0 && x[n1 - 1] == ' ') n1--;
    while (n2 > 0 && y[n2 - 1] == ' ') n2--;
  }
  return binary_compare(n1, x, n2, y);
}

// Only A to Z are folded; bytes of multi-byte characters compare by value. Folding goes to lower
// case, so 'Z' (122) sorts after '_' (95), although its raw value 90 would sort before it.
int collation_nocase(void*, int n1, const void* a, int n2, const void* b) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  int n = n1 < n2 ? n1 : n2;
  for (int i = 0; i < n; i++) {
    int d = ascii_lower(x[i]) - ascii_lower(y[i]);
    if (d != 0) return d;
  }
  return n1 - n2;
}

CollationDef* conn_find_collation(Connection* conn, uint8_t enc, const char* name, bool create) {
  // The mask drops the aligned bit, so 10 gives 2 and index 1. A value whose low two bits are
  // zero, such as 4, would give -1 and is moved to the UTF-8 slot.
  int index = (enc & 3) - 1;
  if (index < 0) index = 0;
  if (name == nullptr) {
    // The default collation heads its block, so the block starts there.
    CollationDef* def = conn->default_collation;
    return def != nullptr ? def + index : nullptr;
  }
  CollationDef* block = find_block(conn, name, create);
  return block != nullptr ? block + index : nullptr;
}

// api_exit runs while the mutex is still held, because it works on the connection's error state,
// and its result, not rc, is what the caller gets.
ResultCode conn_create_collation(Connection* conn, const char* name, int enc, void* user_data,
                                 CollationCompare compare, void (*destroy)(void*)) {
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  ResultCode rc = create_collation(conn, name, enc, user_data, compare, destroy);
  int out = api_exit(conn, rc);
  mutex_leave(conn->mutex);
  return static_cast<ResultCode>(out);
}

ResultCode conn_register_builtin_collations(Connection* conn) {
  struct Builtin {
    const char* name;
    int enc;
    CollationCompare compare;
    void* user_data;
  };
  // RTRIM is the binary comparison told, by user data 1, to ignore
  // trailing spaces.
  void* const rtrim = reinterpret_cast<void*>(uintptr_t{1});
  // BINARY fills all three slots of its block. NOCASE and RTRIM fill only the UTF-8 slot, so a
  // lookup for UTF-16 finds their block but a null compare.
  const Builtin builtins[] = {
      {"BINARY", TEXT_ENC_UTF8, collation_binary, nullptr},
      {"BINARY", TEXT_ENC_UTF16BE, collation_binary, nullptr},
      {"BINARY", TEXT_ENC_UTF16LE, collation_binary, nullptr},
      {"NOCASE", TEXT_ENC_UTF8, collation_nocase, nullptr},
      {"RTRIM", TEXT_ENC_UTF8, collation_binary, rtrim},
  };
  for (const Builtin& b : builtins) {
    ResultCode rc = create_collation(conn, b.name, b.enc, b.user_data, b.compare, nullptr);
    if (rc != VEXLOR_OK) return rc;
  }
  // This has to be the UTF-8 slot, the first of the block, because conn_find_collation adds the
  // encoding index to this pointer when no name is given.
  conn->default_collation = conn_find_collation(conn, TEXT_ENC_UTF8, "BINARY", false);
  return conn->default_collation != nullptr ? VEXLOR_OK : VEXLOR_NO_MEMORY;
}

// Each encoding may have its own user data, so destroy is called per slot; slots never registered
// have a null destroy. The hash keys lie inside the blocks, so after the loop the table must not
// be searched until hash_clear has emptied it.
void conn_free_collations(Connection* conn) {
  for (HashElem* e = hash_first(&conn->collations); e != nullptr; e = e->next) {
    CollationDef* block = static_cast<CollationDef*>(e->data);
    for (int i = 0; i < 3; i++) {
      if (block[i].destroy != nullptr) block[i].destroy(block[i].user_data);
    }
    conn_free(conn, block);
  }
  hash_clear(&conn->collations);
  conn->default_collation = nullptr;
}
