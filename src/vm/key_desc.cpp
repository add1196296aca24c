/*
 * Creates and reference-counts key descriptions, each allocated as one block together with its
 * collation and sort-order arrays, so that dropping the last reference takes a single free.
 */
#include "vm/key_desc.h"

#include <cstring>

#include "core/mem.h"
#include "vm/value.h"

KeyDesc* key_desc_new(Connection* conn, int key_fields, int extra_fields) {
  if (key_fields < 0 || extra_fields < 0 || key_fields + extra_fields > 0xffff) return nullptr;
  const int total = key_fields + extra_fields;
  const int64_t bytes = static_cast<int64_t>(sizeof(KeyDesc)) +
                        static_cast<int64_t>(total) * (sizeof(CollationDef*) + 1);
  auto* key = static_cast<KeyDesc*>(conn_alloc_zero(conn, bytes));
  if (key == nullptr) return nullptr;
  key->references = 1;
  key->encoding = ENC_UTF8;
  key->key_fields = static_cast<uint16_t>(key_fields);
  key->extra_fields = static_cast<uint16_t>(extra_fields);
  key->conn = conn;
  // Pointers come before bytes so that they stay aligned; with two key fields and one extra, the
  // three sort-order bytes start after the third collation pointer.
  key->collations = reinterpret_cast<CollationDef**>(key + 1);
  key->sort_orders = reinterpret_cast<uint8_t*>(key->collations + total);
  return key;
}

KeyDesc* key_desc_ref(KeyDesc* key) {
  if (key != nullptr) ++key->references;
  return key;
}

void key_desc_unref(KeyDesc* key) {
  if (key == nullptr) return;
  if (--key->references == 0) conn_free(key->conn, key);
}
