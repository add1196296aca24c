// The text passed to the trace callback when a statement starts: the SQL
// with each parameter replaced by its bound value (or, for a statement run
// inside another one, every line marked as a comment).
#include <cstdarg>
#include <cstring>

#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "vm/statement.h"
#include "vm/value.h"
#include "vm/vm_conn.h"

namespace {

// Builds the traced SQL in an accumulator that starts on a stack buffer. Normally the SQL is
// scanned token by token: text between parameters is copied as it stands, while each parameter is
// resolved to a number and its bound cell is rendered as an SQL literal. When vm_conn_executing
// reports two or more, the SQL is copied line by line behind a comment marker instead, and
// parameters stay unexpanded.
void appendf(TextAccumulator* acc, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fmt_engine(acc, 0, format, ap);
  va_end(ap);
}

// Number of the named parameter z[0..n) among the statement's names, or 0.
int named_parameter(const Statement* stmt, const char* z, int n) {
  if (stmt->parameter_names == nullptr) return 0;
  for (int k = 0; k < stmt->parameter_count; ++k) {
    const char* name = stmt->parameter_names[k];
    // z is not terminated at n, so the lengths must agree before the bytes are compared.
    if (name != nullptr && static_cast<int>(std::strlen(name)) == n &&
        std::memcmp(name, z, static_cast<size_t>(n)) == 0) {
      return k + 1;
    }
  }
  return 0;
}

void append_value(TextAccumulator* acc, VmValue* v) {
  const uint16_t f = v->flags;
  if (f & VF_NULL) {
    accumulator_append(acc, "NULL", 4);
  } else if (f & VF_INT) {
    appendf(acc, "%lld", static_cast<long long>(v->u.i));
  } else if (f & VF_REAL) {
    appendf(acc, "%!.15g", v->u.r);
  } else if (f & VF_TEXT) {
    const char* z = v->z;
    int n = v->n;
    VmValue utf8;
    value_init(&utf8, v->conn);
    if (v->enc != ENC_UTF8) {
      // The conversion works on a borrowed view, so the bound value keeps its own encoding and
      // bytes.
      value_shallow_copy(&utf8, v, VF_EPHEMERAL);
      z = value_text(&utf8, ENC_UTF8);
      n = z != nullptr ? utf8.n : 0;
    }
    appendf(acc, "'%.*q'", n, z != nullptr ? z : "");
    value_clear(&utf8);
  } else if (f & VF_ZERO) {
    appendf(acc, "zeroblob(%d)", v->u.zeros);
  } else {
    accumulator_append(acc, "x'", 2);
    static const char kHex[] = "0123456789abcdef";
    for (int k = 0; k < v->n; ++k) {
      // Unsigned, so that both nibble indexes stay within 0 to 15: byte 0x4f gives the digits 4
      // and f.
      auto b = static_cast<unsigned char>(v->z[k]);
      char two[2] = {kHex[b >> 4], kHex[b & 15]};
      accumulator_append(acc, two, 2);
    }
    accumulator_append(acc, "'", 1);
  }
}

}  // namespace

char* vm_trace_text(Statement* stmt, const char* sql) {
  Connection* conn = stmt->conn;
  char base[100];
  TextAccumulator acc;
  accumulator_init(&acc, conn, base, sizeof(base),
                   conn != nullptr ? conn->limits[LIMIT_LENGTH] : 1000000000, 1);
  if (vm_conn_executing(conn) >= 2) {
    // Run inside another statement: every line becomes a comment.
    const char* z = sql;
    while (*z != 0) {
      const char* line = z;
      while (*z != 0 && *z != '\n') ++z;
      // The newline stays with its line, so the next marker starts a fresh one.
      if (*z == '\n') ++z;
      accumulator_append(&acc, "-- ", 3);
      accumulator_append(&acc, line, static_cast<int>(z - line));
    }
  } else {
    const char* z = sql;
    int previous = 0;
    while (*z != 0) {
      const char* start = z;
      int kind = 0;
      int len = 0;
      // Stops at a parameter with len holding that token's length, or at the end of the SQL.
      while (*z != 0) {
        len = next_token(z, &kind);
        if (kind == TK_VARIABLE) break;
        z += len;
      }
      accumulator_append(&acc, start, static_cast<int>(z - start));
      if (*z == 0) break;
      int number;
      if (z[0] == '?') {
        if (len > 1) {
          number = 0;
          for (int k = 1; k < len; ++k) number = number * 10 + (z[k] - '0');
        } else {
          // A bare ? follows the parameter before it: in "?5, ?" the second one is number 6.
          number = previous + 1;
        }
      } else {
        number = named_parameter(stmt, z, len);
      }
      previous = number;
      z += len;
      // Guards the array index; a number outside the range, such as 0 for an unknown name, adds no
      // text.
      if (number >= 1 && number <= stmt->parameter_count) {
        append_value(&acc, &stmt->parameters[number - 1]);
      }
    }
  }
  return accumulator_finish(&acc);
}
