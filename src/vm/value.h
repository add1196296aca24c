// VmValue: the one value cell of the engine.
//
// Every VM register, bound parameter, function argument and function
// result is a VmValue.  A cell may hold several representations at once
// (a text that has also been read as a number carries VF_TEXT|VF_INT);
// the low five flag bits say which are valid.  Exactly one party owns the
// bytes at z: the cell's own buffer (z == own_buffer, no ownership flag),
// a destructor (VF_DYNAMIC), nobody (VF_STATIC), or a lender that may
// change them at any time (VF_EPHEMERAL).
//
// Operations that allocate return VEXLOR_OK, VEXLOR_NO_MEMORY (the cell is
// left NULL) or VEXLOR_TOO_BIG (nothing is stored).  Views (value_int,
// value_real, value_type) never fail and never change the cell.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;
struct CollationDef;
struct FunctionDef;
struct VmFrame;
struct RowSet;

// ---- Flag bits ----
inline constexpr uint16_t VF_NULL = 0x0001;
inline constexpr uint16_t VF_TEXT = 0x0002;
inline constexpr uint16_t VF_INT = 0x0004;
inline constexpr uint16_t VF_REAL = 0x0008;
inline constexpr uint16_t VF_BLOB = 0x0010;
inline constexpr uint16_t VF_ROWSET = 0x0020;
inline constexpr uint16_t VF_FRAME = 0x0040;
inline constexpr uint16_t VF_UNDEFINED = 0x0080;
inline constexpr uint16_t VF_CLEARED = 0x0100;
inline constexpr uint16_t VF_TERM = 0x0200;
inline constexpr uint16_t VF_DYNAMIC = 0x0400;
inline constexpr uint16_t VF_STATIC = 0x0800;
inline constexpr uint16_t VF_EPHEMERAL = 0x1000;
inline constexpr uint16_t VF_AGG = 0x2000;
inline constexpr uint16_t VF_ZERO = 0x4000;

inline constexpr uint16_t VF_TYPE_MASK = 0x001f;
// A cell with any of these bits must be released before it is overwritten.
inline constexpr uint16_t VF_NEEDS_RELEASE = VF_AGG | VF_DYNAMIC | VF_ROWSET | VF_FRAME;
// Bits kept when the type of a cell is replaced: the terminator and
// ownership bits and VF_AGG.  Type bits, VF_ZERO and the row-set, frame,
// undefined and cleared markers go.
inline constexpr uint16_t VF_KEEP_ON_RETYPE = 0xBE00;

// ---- Text encodings ----
inline constexpr uint8_t ENC_UTF8 = 1;
inline constexpr uint8_t ENC_UTF16LE = 2;
inline constexpr uint8_t ENC_UTF16BE = 3;
// Added to a requested UTF-16 encoding: the bytes must start at an even
// address.
inline constexpr uint8_t ENC_ALIGNED = 8;
// UTF-16 in the byte order of this machine.
uint8_t enc_utf16_native();

// ---- Affinities ----
inline constexpr char AFF_BLOB = 'A';
inline constexpr char AFF_TEXT = 'B';
inline constexpr char AFF_NUMERIC = 'C';
inline constexpr char AFF_INTEGER = 'D';
inline constexpr char AFF_REAL = 'E';

// ---- Fundamental type codes (reported to callers) ----
inline constexpr int VALUE_INTEGER = 1;
inline constexpr int VALUE_REAL = 2;
inline constexpr int VALUE_TEXT = 3;
inline constexpr int VALUE_BLOB = 4;
inline constexpr int VALUE_NULL = 5;

// Destructor of bytes handed to a cell.  Two sentinel values stand for
// the other ownership modes: VALUE_STATIC (the caller keeps the bytes
// alive as long as the cell may use them) and VALUE_TRANSIENT (the cell
// copies the bytes at once).  VALUE_ENGINE_OWNED hands over a block from
// conn_alloc / mem_alloc, which the cell adopts as its own buffer.
using ValueDestructor = void (*)(void*);
#define VALUE_STATIC (reinterpret_cast<ValueDestructor>(0))
#define VALUE_TRANSIENT (reinterpret_cast<ValueDestructor>(-1))
#define VALUE_ENGINE_OWNED (reinterpret_cast<ValueDestructor>(-2))

struct VmValue {
  union {
    int64_t i;          // VF_INT
    double r;           // VF_REAL
    int32_t zeros;      // VF_ZERO: count of trailing zero bytes not stored
    FunctionDef* func;  // VF_AGG
    RowSet* rowset;     // VF_ROWSET
    VmFrame* frame;     // VF_FRAME
  } u;
  uint16_t flags;
  uint8_t enc;
  int32_t n;  // bytes of text or blob, excluding any terminator
  char* z;
  // ---- not copied by a shallow copy ----
  char* own_buffer;     // allocated and owned by this cell; may equal z
  int32_t own_size;     // usable size of own_buffer; 0 when there is none
  uint32_t scratch;     // transient word (record building keeps a serial type here)
  Connection* conn;     // allocator and limits; may be null
  ValueDestructor destructor;  // frees z when VF_DYNAMIC
};

// ---- Life cycle ----
// A new NULL cell bound to conn (may be null).  Owned by the caller
// (value_free); null on allocation failure.
VmValue* value_new(Connection* conn);
// Releases and frees the cell; null is a no-op.
void value_free(VmValue* v);
// Prepares caller-provided storage (a register array) as NULL cells bound
// to conn.
void value_init(VmValue* v, Connection* conn, uint16_t flags = VF_NULL);
// Releases whatever the cell holds (aggregate context, destructor-owned
// bytes, row set, frame) and makes it NULL; the own buffer is kept for
// reuse.
void value_release(VmValue* v);
// As value_release, and frees the own buffer as well.
void value_clear(VmValue* v);

// ---- Setters (release first) ----
void value_set_null(VmValue* v);
void value_set_int64(VmValue* v, int64_t i);
// A NaN leaves the cell NULL.
void value_set_double(VmValue* v, double r);
// Text (enc 1..3) or blob (enc 0).  n < 0 measures up to the terminator.
// The destructor selects the ownership (VALUE_STATIC, VALUE_TRANSIENT,
// VALUE_ENGINE_OWNED or a real destructor).  On VEXLOR_TOO_BIG nothing is
// stored (the cell is left NULL) and bytes handed over with their
// ownership are NOT taken: the caller still owns them and must release
// them.  VEXLOR_NO_MEMORY happens only when copying (or removing a UTF-16
// byte-order mark); adopted bytes are then already the cell's.
ResultCode value_set_text(VmValue* v, const char* bytes, int n, uint8_t enc,
                          ValueDestructor destructor);
// A blob of max(k, 0) zero bytes, not stored until needed.
void value_set_zeroblob(VmValue* v, int k);

// ---- Buffers ----
// Own buffer of at least max(size, 32) bytes; with preserve the current
// bytes are kept.  On failure the cell becomes NULL.
ResultCode value_grow(VmValue* v, int size, bool preserve);
// The cell owns its bytes afterwards (deep copy of borrowed bytes).
ResultCode value_make_writable(VmValue* v);
// Stores the zero bytes of a VF_ZERO blob.
ResultCode value_expand_zeroblob(VmValue* v);

// ---- Copies ----
// Copies the first five fields.  Unless the source is VF_STATIC the
// target is marked `ownership` (VF_EPHEMERAL or VF_STATIC) instead of the
// source's ownership.  The target is released first.
void value_shallow_copy(VmValue* to, const VmValue* from, uint16_t ownership);
// Deep copy of from into to.
ResultCode value_copy(VmValue* to, const VmValue* from);
// Moves from into to; from becomes NULL (without an own buffer).
void value_move(VmValue* to, VmValue* from);

// ---- Views ----
int value_type(const VmValue* v);  // 1..5
int64_t value_int64(const VmValue* v);
double value_double(const VmValue* v);
// Text in the requested encoding (optionally | ENC_ALIGNED), converting
// the cell in place; borrowed until the cell changes.  Null for NULL or on
// allocation failure (then the connection's out_of_memory is set).
const char* value_text(VmValue* v, uint8_t enc);
// Bytes of a blob (or of the text as stored); borrowed until the cell
// changes.  Expands a zero-filled blob.  Null for an empty value.
const void* value_blob(VmValue* v);
// Byte count in the given encoding (includes the zeros of a VF_ZERO blob).
int value_bytes(VmValue* v, uint8_t enc);

// ---- Conversions ----
// Results of text_to_int64: 0 an exact integer; 1 not an integer (or
// trailing junk, or too many digits); 2 exactly 2^63 without a sign.
int text_to_int64(const char* text, int length, uint8_t enc, int64_t* out);
// True when the whole text is a number; *out always receives the value of
// the numeric prefix (0.0 when there is none).
bool text_to_real(const char* text, int length, uint8_t enc, double* out);

int64_t value_int(const VmValue* v);   // integer view
double value_real(const VmValue* v);   // real view
void value_integer_affinity(VmValue* v);
// For text v->z that is wholly a number: adds the integer (VF_INT) or,
// when it is no exact integer, the real (VF_REAL) view beside the text
// and returns that flag; 0 when the text is not a number.
uint16_t value_text_gain_number(VmValue* v);
ResultCode value_numerify(VmValue* v);
// VF_INT, VF_REAL or 0 (not a number); may fill the value field.
uint16_t value_numeric_type(VmValue* v);
ResultCode value_stringify(VmValue* v, uint8_t enc, bool force);
void value_apply_affinity(VmValue* v, char aff, uint8_t enc);
void value_cast(VmValue* v, char aff, uint8_t enc);
ResultCode value_translate(VmValue* v, uint8_t target);

// ---- Order ----
// Total order: NULL < numbers < text < blob.  With a collation, text is
// compared through it; a conversion failure sets *oom (when non-null) and
// the comparison still returns a number.
int value_compare(const VmValue* a, const VmValue* b, const CollationDef* coll,
                  bool* oom = nullptr);

// ---- Declared types and literal values ----
// Affinity letter of a declared column or CAST type (null or empty: 'C').
// The size estimate (in units of 4 bytes) goes to *size when non-null.
char affinity_of_type(const char* type, int* size);

struct ExprNode;
// The value of a literal expression (column defaults, ALTER TABLE ADD
// COLUMN): *out receives a new cell owned by the caller (value_free), or
// null when the expression is not a literal.  VEXLOR_OK or
// VEXLOR_NO_MEMORY (nothing is returned then; the connection is marked).
ResultCode value_from_expr(Connection* conn, const ExprNode* expr, uint8_t enc, char aff,
                           VmValue** out);
