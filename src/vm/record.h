// Records: the byte strings stored as table rows and index keys, and the
// comparison of a stored record with an unpacked search key.
//
// Layout of a record (written by record_make, read by everything below):
//
//   header size   varint: bytes of the header, this varint included
//   serial types  one varint per field, in field order
//   body          the field contents, in field order, no separators
//
// Serial types: 0 NULL; 1..6 big-endian two's complement integers of
// 1, 2, 3, 4, 6 and 8 bytes; 7 an IEEE double (8 bytes, big-endian; a
// stored NaN reads as NULL); 8 and 9 the integers 0 and 1 with no bytes;
// 10 and 11 reserved (read as NULL); even N >= 12 a blob of (N-12)/2
// bytes; odd N >= 13 text of (N-13)/2 bytes in the database encoding.
//
// Comparison results always describe the stored record against the key:
// negative means the stored record sorts first.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;
struct KeyDesc;
struct VmValue;

// A decoded key to search for.  `values` is caller storage of at least
// field_count cells (record_unpack fills at most its capacity).
struct UnpackedKey {
  KeyDesc* key_desc;
  uint16_t field_count;
  int8_t default_result;  // result when every compared field is equal
  uint8_t error_code;     // VEXLOR_CORRUPT or VEXLOR_NO_MEMORY after a failed comparison
  VmValue* values;
  int32_t r1;  // fast-path result when the stored first field is smaller
  int32_t r2;  // ... and when it is larger
};

// Headers longer than this are corrupt whatever the payload says.
inline constexpr uint32_t RECORD_MAX_HEADER = 98307;

// Content bytes of the serial types below 12 (NULL, integers, real,
// the constants 0 and 1, and the two reserved types).
inline constexpr uint8_t kSmallTypeLength[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};

// Content bytes of serial type t (inline: every column read asks).
inline uint32_t serial_type_length(uint64_t t) {
  if (t < 12) return kSmallTypeLength[t];
  uint64_t n = (t - 12) / 2;
  return n > 0x7fffffff ? 0x7fffffffU : uint32_t(n);
}
// Serial type of v for the given file format (0 and 1 take types 8 and 9
// from format 4 on); *length gets the content bytes (a zero-filled blob
// counts its zeros).  v must hold NULL, an integer, a real, text or blob.
uint32_t record_serial_type(const VmValue* v, int file_format, uint32_t* length);
// Decodes the content of serial type t at p into *out, which borrows text
// and blob bytes from p (VF_EPHEMERAL).  The caller has checked that
// serial_type_length(t) bytes are readable.  `enc` is the text encoding.
void record_decode_field(const uint8_t* p, uint64_t t, uint8_t enc, VmValue* out);
// A copy (connection memory) of the text of field `field` of the record
// at data[0..size), or null for a NULL or missing field.  *ok becomes
// false for a malformed record or on out of memory.  For readers of
// system tables that walk the B-tree themselves.
char* record_field_text(Connection* conn, const uint8_t* data, uint32_t size, int field, bool* ok);

// Builds the record of fields[0..count-1] into *out as a blob in out's own
// buffer.  `affinities` (null or one letter per field) is applied to the
// fields first.  Trailing zero-filled blobs stay unexpanded: the result is
// then a zero-filled blob.  TOO_BIG above `length_limit` bytes, NO_MEMORY.
ResultCode record_make(VmValue* fields, int count, const char* affinities, int file_format,
                       int64_t length_limit, VmValue* out);

// Decodes record bytes[0..size) into key->values (capacity `capacity`
// cells, prepared with value_init), borrowing text and blob bytes from
// the record.  key->field_count becomes the number decoded; the default
// result becomes 0.
void record_unpack(KeyDesc* kd, int size, const void* bytes, UnpackedKey* key, int capacity);

// Compares the stored record bytes[0..size) with key.  `skip` says the
// first field is already known equal.  Malformed records set
// key->error_code to CORRUPT and return 0.
int record_compare(int size, const void* bytes, UnpackedKey* key, bool skip);
// Fast paths for a first key field that is an integer or binary text;
// they fall back to record_compare for anything unusual.
int record_compare_int(int size, const void* bytes, UnpackedKey* key, bool skip);
int record_compare_text(int size, const void* bytes, UnpackedKey* key, bool skip);

using RecordCompareFn = int (*)(int size, const void* bytes, UnpackedKey* key, bool skip);
// Chooses the routine for a search with key (and sets r1, r2, clears the
// error code).
RecordCompareFn record_choose_compare(UnpackedKey* key);
