// Every conversion between engine values and Tcl objects: result
// columns and script-function arguments to Tcl objects, Tcl variable
// values to bound parameters, script-function results to SQL values.

#include <atomic>
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/statement_api.h"
#include "tcl/db_handle.h"
#include "vm/statement.h"
#include "vm/function_context.h"
#include "vm/value.h"

namespace {

// Maps values between SQL and Tcl in both directions. Towards Tcl, the SQL type picks the object:
// integers become int or wide objects, blobs byte arrays, and NULL the command's null text.
// Towards SQL, bind_kind looks at the object's current internal type, not at what its text looks
// like, and remembers the types it has met in g_bind_types. tcl_bind_value lends text and bytes to
// the statement, so its caller must keep the object alive, while tcl_function_result asks for
// copies.
const char* type_name(Tcl_Obj* obj) {
  return obj->typePtr != nullptr && obj->typePtr->name != nullptr ? obj->typePtr->name : "";
}

// How a bound value's Tcl type decides its SQL type.
enum BindKind { BIND_TEXT, BIND_BYTES, BIND_BOOLEAN, BIND_DOUBLE, BIND_INTEGER };

// The Tcl types met so far, by kind: binding compares the object's type
// pointer with these before it falls back to comparing type names.  The
// types are process-wide and never freed, so a pointer once seen stays
// valid; racing threads store the same pointers.
std::atomic<const Tcl_ObjType*> g_bind_types[BIND_INTEGER + 2];

// Any type not named here, such as a list, counts as text.
BindKind kind_by_name(const char* type) {
  if (std::strcmp(type, "bytearray") == 0) return BIND_BYTES;
  if (std::strcmp(type, "boolean") == 0) return BIND_BOOLEAN;
  if (std::strcmp(type, "double") == 0) return BIND_DOUBLE;
  if (std::strcmp(type, "wideInt") == 0 || std::strcmp(type, "int") == 0) return BIND_INTEGER;
  return BIND_TEXT;
}

// Looks for the type pointer among the remembered ones first and compares names only for a type
// not found there.
BindKind bind_kind(Tcl_Obj* value) {
  const Tcl_ObjType* t = value->typePtr;
  // A value with no internal type is text even if it looks numeric: a plain "42" binds as text,
  // but as an integer once Tcl has given it an integer type.
  if (t == nullptr) return BIND_TEXT;
  // Slot BIND_INTEGER + 1 holds the second integer type (int / wideInt).
  for (int k = BIND_BYTES; k <= BIND_INTEGER + 1; ++k) {
    if (g_bind_types[k].load(std::memory_order_relaxed) == t) {
      // Both integer slots, 4 and 5, report BIND_INTEGER.
      return k > BIND_INTEGER ? BIND_INTEGER : static_cast<BindKind>(k);
    }
  }
  const BindKind kind = kind_by_name(type_name(value));
  // Text types are not remembered, so they take the name comparison each time.
  if (kind != BIND_TEXT) {
    int slot = kind;
    // "int" and "wideInt" are separate types of one kind: the first one met takes slot 4, the
    // other slot 5.
    if (kind == BIND_INTEGER && g_bind_types[slot].load(std::memory_order_relaxed) != nullptr) {
      slot = BIND_INTEGER + 1;
    }
    // Relaxed order is enough because lookups only compare the pointer's value and read nothing
    // through it.
    g_bind_types[slot].store(t, std::memory_order_relaxed);
  }
  return kind;
}

// The bytes belong to the Tcl object and are bound without a copy. Setting *held tells the caller
// to keep a reference while the binding lasts.
void bind_bytes_of(Statement* stmt, int index, Tcl_Obj* value, Tcl_Obj** held) {
  int n = 0;
  const unsigned char* bytes = Tcl_GetByteArrayFromObj(value, &n);
  (void)stmt_bind_blob(stmt, index, bytes, n, VALUE_STATIC);
  *held = value;
}

// Integers within +-2147483647 become int objects, others wide ones.
Tcl_Obj* integer_object(int64_t v) {
  // The range is symmetric, so -2147483648 becomes a wide object although it would fit an int.
  if (v >= -2147483647 && v <= 2147483647) return Tcl_NewIntObj(static_cast<int>(v));
  return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v));
}

Tcl_Obj* null_object(DbHandle* db) {
  return Tcl_NewStringObj(db->null_text != nullptr ? db->null_text : "", -1);
}

}  // namespace

// Stores n new objects in out, holding the connection mutex once for the whole row. They carry no
// reference yet; the caller takes them over.
void tcl_row_values(DbHandle* db, Statement* stmt, int n, Tcl_Obj** out) {
  Connection* conn = stmt->conn;
  mutex_enter(conn->mutex);
  VmValue* row = stmt->result_row;
  for (int i = 0; i < n; ++i) {
    // Without a current row, or past the last column, the slot gets the null text, so out is
    // filled to n. With 2 columns and n = 3, out[2] is such a filler.
    if (row == nullptr || i >= stmt->column_count) {
      out[i] = null_object(db);
      continue;
    }
    VmValue* v = &row[i];
    switch (value_type(v)) {
      case VALUE_INTEGER:
        out[i] = integer_object(value_int64(v));
        break;
      case VALUE_REAL:
        out[i] = Tcl_NewDoubleObj(value_double(v));
        break;
      case VALUE_BLOB: {
        const int bytes = value_bytes(v, ENC_UTF8);
        const void* z = value_blob(v);
        // A blob without a data pointer becomes an empty byte array.
        out[i] = z == nullptr ? Tcl_NewByteArrayObj(nullptr, 0)
                              : Tcl_NewByteArrayObj(static_cast<const unsigned char*>(z), bytes);
        break;
      }
      case VALUE_NULL:
        out[i] = null_object(db);
        break;
      default: {
        // The UTF-8 text is fetched before its length, so the length is that of the converted
        // form. A null text gives an empty string.
        const char* text = value_text(v, ENC_UTF8);
        const int bytes = value_bytes(v, ENC_UTF8);
        out[i] = Tcl_NewStringObj(text != nullptr ? text : "", text != nullptr ? bytes : 0);
        break;
      }
    }
  }
  // A conversion that ran out of memory is the statement's failure.
  stmt->rc = static_cast<ResultCode>(api_exit(conn, stmt->rc));
  mutex_leave(conn->mutex);
}

// Maps one column by the same rules as tcl_row_values, but through the stmt_column functions and
// without taking the mutex itself.
Tcl_Obj* tcl_column_value(DbHandle* db, Statement* stmt, int i) {
  switch (stmt_column_type(stmt, i)) {
    case VALUE_INTEGER:
      return integer_object(stmt_column_int64(stmt, i));
    case VALUE_REAL:
      return Tcl_NewDoubleObj(stmt_column_double(stmt, i));
    case VALUE_BLOB: {
      const int n = stmt_column_bytes(stmt, i);
      const void* bytes = stmt_column_blob(stmt, i);
      if (bytes == nullptr) return Tcl_NewByteArrayObj(nullptr, 0);
      return Tcl_NewByteArrayObj(static_cast<const unsigned char*>(bytes), n);
    }
    case VALUE_NULL:
      return null_object(db);
    default: {
      const char* text = stmt_column_text(stmt, i);
      const int n = stmt_column_bytes(stmt, i);
      return Tcl_NewStringObj(text != nullptr ? text : "", text != nullptr ? n : 0);
    }
  }
}

// Leaves *held null for numbers, which are passed by value. For text and blobs it is the object
// whose bytes the statement now points into, and the caller must add a reference.
void tcl_bind_value(Statement* stmt, int index, const char* name, Tcl_Obj* value, Tcl_Obj** held) {
  *held = nullptr;
  const BindKind kind = bind_kind(value);
  // The @ prefix forces a blob whatever the Tcl type.
  if (name[0] == '@') {
    bind_bytes_of(stmt, index, value, held);
  } else if (kind == BIND_BYTES && value->bytes == nullptr) {
    // Only a byte array without a string form gets here; one that also has text is bound as text
    // in the last branch.
    bind_bytes_of(stmt, index, value, held);
  } else if (kind == BIND_BOOLEAN) {
    int n = 0;
    // The integer reading is tried first; a word such as "yes" fails it and is then read as a
    // boolean, giving 1. The null interpreter keeps the failed try from leaving a message.
    if (Tcl_GetIntFromObj(nullptr, value, &n) != TCL_OK) {
      (void)Tcl_GetBooleanFromObj(nullptr, value, &n);
    }
    (void)stmt_bind_int64(stmt, index, n);
  } else if (kind == BIND_DOUBLE) {
    double r = 0;
    (void)Tcl_GetDoubleFromObj(nullptr, value, &r);
    (void)stmt_bind_double(stmt, index, r);
  } else if (kind == BIND_INTEGER) {
    Tcl_WideInt w = 0;
    (void)Tcl_GetWideIntFromObj(nullptr, value, &w);
    (void)stmt_bind_int64(stmt, index, static_cast<int64_t>(w));
  } else {
    int n = 0;
    const char* text = Tcl_GetStringFromObj(value, &n);
    (void)stmt_bind_text(stmt, index, text, n, VALUE_STATIC);
    *held = value;
  }
}

// A null return means the value could not be fetched, so callers must test for it. SQL NULL is not
// such a case: it yields an object with the null text.
Tcl_Obj* tcl_sql_value(DbHandle* db, VmValue* value) {
  switch (value_type(value)) {
    case VALUE_INTEGER:
      return integer_object(value_int64(value));
    case VALUE_REAL:
      return Tcl_NewDoubleObj(value_double(value));
    case VALUE_BLOB: {
      const void* bytes = value_blob(value);
      const int n = value_bytes(value, ENC_UTF8);
      // A missing pointer is a failure only when the length is positive; an empty blob still gives
      // an empty byte array.
      if (bytes == nullptr && n > 0) return nullptr;
      return Tcl_NewByteArrayObj(static_cast<const unsigned char*>(bytes), bytes ? n : 0);
    }
    case VALUE_NULL:
      return null_object(db);
    default: {
      const char* text = value_text(value, ENC_UTF8);
      if (text == nullptr) return nullptr;
      return Tcl_NewStringObj(text, value_bytes(value, ENC_UTF8));
    }
  }
}

// Chooses the SQL type as tcl_bind_value does, apart from the @ rule, since a result has no
// parameter name.
void tcl_function_result(FunctionContext* ctx, Tcl_Obj* result) {
  const BindKind kind = bind_kind(result);
  if (kind == BIND_BYTES && result->bytes == nullptr) {
    int n = 0;
    const unsigned char* bytes = Tcl_GetByteArrayFromObj(result, &n);
    // The bytes live in the Tcl object, which may be released after this call, so VALUE_TRANSIENT
    // asks for a copy.
    fn_result_blob(ctx, bytes, n, VALUE_TRANSIENT);
  } else if (kind == BIND_BOOLEAN) {
    int n = 0;
    if (Tcl_GetIntFromObj(nullptr, result, &n) != TCL_OK) {
      (void)Tcl_GetBooleanFromObj(nullptr, result, &n);
    }
    fn_result_int64(ctx, n);
  } else if (kind == BIND_DOUBLE) {
    double r = 0;
    (void)Tcl_GetDoubleFromObj(nullptr, result, &r);
    fn_result_double(ctx, r);
  } else if (kind == BIND_INTEGER) {
    Tcl_WideInt w = 0;
    (void)Tcl_GetWideIntFromObj(nullptr, result, &w);
    fn_result_int64(ctx, static_cast<int64_t>(w));
  } else {
    int n = 0;
    const char* text = Tcl_GetStringFromObj(result, &n);
    fn_result_text(ctx, text, n, VALUE_TRANSIENT);
  }
}
