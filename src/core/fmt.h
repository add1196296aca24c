// The formatting engine: printf conversions plus the engine's own
// (%q %Q %w SQL quoting, %T tokens, %S FROM items, %r ordinals, %z heap
// strings freed after use).  Every generated message and every piece of
// SQL the engine writes for itself goes through it.
#pragma once

#include <cstdarg>
#include <cstdint>

struct Connection;
struct FromList;
struct VmValue;

// Growable output buffer.  Starts in a caller buffer (usually on the
// stack) and grows from connection memory (mode 1) or the heap (mode 2);
// mode 0 never grows and cuts the output instead.
struct TextAccumulator {
  Connection* conn;
  char* base;
  char* text;
  int32_t length;
  int32_t capacity;
  int32_t max_size;
  uint8_t memory_mode;  // 0 fixed, 1 connection, 2 heap
  uint8_t error;        // 0 none, 1 out of memory, 2 too big
};

inline constexpr uint8_t ACC_ERROR_NONE = 0;
inline constexpr uint8_t ACC_ERROR_NO_MEMORY = 1;
inline constexpr uint8_t ACC_ERROR_TOO_BIG = 2;

// Mode flags of fmt_engine.
inline constexpr int FMT_INTERNAL = 0x01;     // allow %T %S %r
inline constexpr int FMT_VALUE_ARRAY = 0x02;  // arguments from a VmValue array

// Arguments of value-array mode (the SQL function printf): values[next]
// is the next argument; once next reaches count every argument reads as
// 0, 0.0 or null text.  The three views are supplied by the caller (the
// VM's value functions), which keeps this layer free of the VM: the
// integer and real views of a value, and its UTF-8 text (null for NULL
// or when the text cannot be produced), borrowed until the value changes.
struct FmtValueArgs {
  int count;
  int next;
  VmValue** values;
  int64_t (*xInt64)(VmValue* v);
  double (*xDouble)(VmValue* v);
  const char* (*xText)(VmValue* v);
};

// %S: names of item `index` of a FROM list, supplied by the compiler,
// which owns FromList.  Sets *database (null when the item names none)
// and *table; both borrowed from the list.  While no hook is installed
// %S appends nothing.
using FmtFromItemHook = void (*)(FromList* list, int index, const char** database,
                                 const char** table);
extern FmtFromItemHook fmt_fromitem_hook;

// Initial sizes of the stack buffers of the allocating forms and of log
// lines.
inline constexpr int FMT_STACK_BUFFER = 70;
inline constexpr int FMT_LOG_BUFFER = 210;

void accumulator_init(TextAccumulator* acc, Connection* conn, char* base, int capacity,
                      int max_size, uint8_t memory_mode);
// Appends n bytes (n < 0: up to the terminator).  After an error nothing
// more is appended; in mode 0 the output is cut at capacity - 1 bytes.
void accumulator_append(TextAccumulator* acc, const char* bytes, int n);
void accumulator_append_char(TextAccumulator* acc, int n, char c);
// Zero-terminates and returns the text: in modes 1 and 2 a block owned by
// the caller (conn_free / mem_free), or null on failure; in mode 0 the
// caller's buffer.
char* accumulator_finish(TextAccumulator* acc);
void accumulator_reset(TextAccumulator* acc);

// Appends the formatted output.  In value-array mode `ap` is unused and
// the arguments come from `values`.  An unknown conversion, or an
// internal one without FMT_INTERNAL, ends the output at that point.
void fmt_engine(TextAccumulator* acc, int mode, const char* format, va_list ap,
                FmtValueArgs* values = nullptr);
// Convenience form of fmt_engine with a variable argument list.
void accumulator_printf(TextAccumulator* acc, int mode, const char* format, ...);

// Owned by the caller (conn_free); null on failure, which also sets the
// connection's out_of_memory.  Internal conversions allowed.
char* fmt_conn(Connection* conn, const char* format, ...);
char* fmt_conn_v(Connection* conn, const char* format, va_list ap);
// As fmt_conn, then frees `old` (which the format usually embeds).
char* fmt_conn_append(Connection* conn, char* old, const char* format, ...);
// Owned by the caller (mem_free); null on failure.  No internal conversions.
char* fmt_alloc(const char* format, ...);
char* fmt_alloc_v(const char* format, va_list ap);
// Formats into buf (size bytes, cut at size - 1) and returns buf; size <= 0
// returns buf untouched.  No internal conversions.
char* fmt_buffer(int size, char* buf, const char* format, ...);
char* fmt_buffer_v(int size, char* buf, const char* format, va_list ap);
