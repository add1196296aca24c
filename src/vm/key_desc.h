// KeyDesc: how the fields of an index key or sort key compare.
//
// Reference counted: a program holds one reference per ARG4_KEYDESC
// operand, cursors and sorters take their own.  The collation array and
// the sort-order bytes (0 ascending, 1 descending) live in the same block
// as the record, key_fields + extra_fields entries each.
#pragma once

#include <cstdint>

struct Connection;
struct CollationDef;

struct KeyDesc {
  uint32_t references;
  uint8_t encoding;
  uint16_t key_fields;
  uint16_t extra_fields;
  Connection* conn;
  uint8_t* sort_orders;
  CollationDef** collations;  // null entry = binary
};

// A KeyDesc with one reference, every field ascending and binary.  Owned
// by the caller (key_desc_unref); null on allocation failure.
KeyDesc* key_desc_new(Connection* conn, int key_fields, int extra_fields);
KeyDesc* key_desc_ref(KeyDesc* key);  // returns key; null is a no-op
void key_desc_unref(KeyDesc* key);    // frees at zero; null is a no-op
