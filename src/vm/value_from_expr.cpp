// Literal values of expressions, and the affinity of a declared type.
#include <cstring>

#include "compiler/parse/parse_tree.h"
#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "vm/value.h"
#include "vm/vm_conn.h"

// Derives a column affinity from a declared type name and turns constant expression trees into VM
// values. value_from_expr passes the tree to literal_value, which recurses through casts and minus
// signs and gets a cast's target from affinity_of_type. A tree that is not a literal yields
// VEXLOR_OK with a null *out, so callers must test both the code and the pointer. Running out of
// memory is noted on the connection once, at the outermost level.
char affinity_of_type(const char* type, int* size) {
  char aff = AFF_NUMERIC;
  const char* size_start = nullptr;
  if (type != nullptr) {
    uint32_t window = 0;
    for (const char* z = type; *z != 0; ++z) {
      // The window holds the last four characters in lower case, so a keyword matches anywhere in
      // the name, in either case.
      window = (window << 8) + char_lower[static_cast<unsigned char>(*z)];
      if (window == (('c' << 24) | ('h' << 16) | ('a' << 8) | 'r')) {
        aff = AFF_TEXT;
        size_start = z + 1;
      } else if (window == (('c' << 24) | ('l' << 16) | ('o' << 8) | 'b') ||
                 window == (('t' << 24) | ('e' << 16) | ('x' << 8) | 't')) {
        aff = AFF_TEXT;
      } else if (window == (('b' << 24) | ('l' << 16) | ('o' << 8) | 'b') &&
                 (aff == AFF_NUMERIC || aff == AFF_REAL)) {
        aff = AFF_BLOB;
        if (z[1] == '(') size_start = z + 1;
      } else if ((window == (('r' << 24) | ('e' << 16) | ('a' << 8) | 'l') ||
                  window == (('f' << 24) | ('l' << 16) | ('o' << 8) | 'a') ||
                  window == (('d' << 24) | ('o' << 16) | ('u' << 8) | 'b')) &&
                 aff == AFF_NUMERIC) {
        aff = AFF_REAL;
      } else if ((window & 0x00ffffff) == (('i' << 16) | ('n' << 8) | 't')) {
        // "int" outranks every other match and ends the scan: "FLOATING POINT" is REAL after
        // "floa", then INTEGER through the end of "point".
        aff = AFF_INTEGER;
        break;
      }
    }
  }
  if (size != nullptr) {
    *size = 1;
    if (aff == AFF_TEXT || aff == AFF_BLOB) {
      *size = 5;
      if (size_start != nullptr) {
        const char* z = size_start;
        while (*z != 0 && !char_is_digit(static_cast<unsigned char>(*z))) ++z;
        if (*z == 0) {
          *size = 1;
        } else {
          int64_t k = 0;
          while (char_is_digit(static_cast<unsigned char>(*z)) && k < 100000) k = k * 10 + (*z++ - '0');
          // VARCHAR(100) gives 100 / 4 + 1 = 26; the estimate is capped at 255, and the digit loop
          // stops early enough that k cannot overflow.
          int64_t est = k / 4 + 1;
          *size = static_cast<int>(est > 255 ? 255 : est);
        }
      }
    }
  }
  return aff;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// A register reference is judged by kind2, so a literal behind one is still recognised.
int node_kind(const ExprNode* e) { return e->kind == TK_REGISTER_REF ? e->kind2 : e->kind; }

ResultCode literal_value(Connection* conn, const ExprNode* expr, uint8_t enc, char aff,
                         VmValue** out) {
  *out = nullptr;
  if (expr == nullptr) return VEXLOR_OK;
  while (expr != nullptr && node_kind(expr) == TK_UNARY_PLUS) expr = expr->left;
  if (expr == nullptr) return VEXLOR_OK;
  int kind = node_kind(expr);
  VmValue* v = nullptr;

  if (kind == TK_CAST) {
    const char cast_aff = affinity_of_type(expr->u.text, nullptr);
    ResultCode rc = literal_value(conn, expr->left, enc, cast_aff, &v);
    if (rc != VEXLOR_OK) return rc;
    if (v != nullptr) {
      // The cast comes first and the caller's affinity second, so CAST('12' AS INTEGER) under TEXT
      // affinity becomes 12 and then text.
      value_cast(v, cast_aff, ENC_UTF8);
      value_apply_affinity(v, aff, ENC_UTF8);
    }
    if (vm_conn_out_of_memory(conn)) {
      value_free(v);
      return VEXLOR_NO_MEMORY;
    }
    *out = v;
    return VEXLOR_OK;
  }

  int sign = 1;
  const char* prefix = "";
  // The sign is folded into the literal before conversion, because the digits of
  // -9223372036854775808 without their minus exceed the int64 range.
  if (kind == TK_NEGATE && expr->left != nullptr &&
      (node_kind(expr->left) == TK_INTEGER || node_kind(expr->left) == TK_FLOAT)) {
    expr = expr->left;
    kind = node_kind(expr);
    sign = -1;
    prefix = "-";
  }

  if (kind == TK_STRING || kind == TK_INTEGER || kind == TK_FLOAT) {
    v = value_new(conn);
    if (v == nullptr) return VEXLOR_NO_MEMORY;
    if (expr->flags & EF_INT_VALUE) {
      value_set_int64(v, static_cast<int64_t>(expr->u.value) * sign);
    } else {
      char* text = fmt_conn(conn, "%s%s", prefix, expr->u.text != nullptr ? expr->u.text : "");
      if (text == nullptr ||
          value_set_text(v, text, -1, ENC_UTF8, VALUE_ENGINE_OWNED) != VEXLOR_OK) {
        value_free(v);
        return VEXLOR_NO_MEMORY;
      }
    }
    // BLOB affinity converts nothing, so a number still held as token text would stay text;
    // NUMERIC makes it a number.
    if ((kind == TK_INTEGER || kind == TK_FLOAT) && aff == AFF_BLOB) aff = AFF_NUMERIC;
    value_apply_affinity(v, aff, ENC_UTF8);
    if (v->flags & (VF_INT | VF_REAL)) v->flags &= static_cast<uint16_t>(~VF_TEXT);
    // Translation comes last, since the affinity step above works on UTF-8 text.
    if ((v->flags & VF_TEXT) && (enc & ~ENC_ALIGNED) != ENC_UTF8 &&
        value_translate(v, enc) != VEXLOR_OK) {
      value_free(v);
      return VEXLOR_NO_MEMORY;
    }
  } else if (kind == TK_NULL) {
    v = value_new(conn);
    if (v == nullptr) return VEXLOR_NO_MEMORY;
  } else if (kind == TK_BLOB) {
    // The token is X'...': the hex digits lie between the quotes.
    const char* z = expr->u.text != nullptr ? expr->u.text : "";
    int digits = static_cast<int>(std::strlen(z));
    if (digits >= 3 && (z[0] == 'x' || z[0] == 'X') && z[1] == '\'') {
      z += 2;
      digits -= 3;
    }
    // X'53' has length 5, leaving 2 digits and n = 1; the byte is (5 << 4) | 3 = 0x53.
    const int n = digits / 2;
    char* bytes = static_cast<char*>(conn_alloc(conn, n > 0 ? n : 1));
    v = bytes != nullptr ? value_new(conn) : nullptr;
    if (v == nullptr) {
      conn_free(conn, bytes);
      return VEXLOR_NO_MEMORY;
    }
    for (int k = 0; k < n; ++k) {
      bytes[k] = static_cast<char>((hex_value(z[2 * k]) << 4) | hex_value(z[2 * k + 1]));
    }
    if (value_set_text(v, bytes, n, 0, VALUE_ENGINE_OWNED) != VEXLOR_OK) {
      value_free(v);
      return VEXLOR_NO_MEMORY;
    }
  } else if (kind == TK_NEGATE) {
    // Handles operands that are not plain numbers, such as -(-5): the inner call gives -5, which
    // is negated to 5.
    ResultCode rc = literal_value(conn, expr->left, enc, aff, &v);
    if (rc != VEXLOR_OK) return rc;
    if (v == nullptr) return VEXLOR_OK;
    (void)value_numerify(v);
    if (v->flags & VF_REAL) {
      v->u.r = -v->u.r;
    } else if (!(v->flags & VF_INT)) {
      // NULL stays NULL.
    } else if (v->u.i == INT64_MIN) {
      // The negation of INT64_MIN does not fit in an int64, so the result becomes the real 2^63.
      v->u.r = 9223372036854775808.0;
      v->flags = static_cast<uint16_t>((v->flags & VF_KEEP_ON_RETYPE) | VF_REAL);
    } else {
      v->u.i = -v->u.i;
    }
    value_apply_affinity(v, aff, enc);
  } else {
    return VEXLOR_OK;  // not a literal
  }
  // Catches allocation failures in calls above whose results are not checked, so no half-converted
  // value is returned.
  if (vm_conn_out_of_memory(conn)) {
    value_free(v);
    return VEXLOR_NO_MEMORY;
  }
  *out = v;
  return VEXLOR_OK;
}

}  // namespace

ResultCode value_from_expr(Connection* conn, const ExprNode* expr, uint8_t enc, char aff,
                           VmValue** out) {
  ResultCode rc = literal_value(conn, expr, enc, aff, out);
  if (rc == VEXLOR_NO_MEMORY) {
    vm_note_oom(conn, rc);
    *out = nullptr;
  }
  return rc;
}
