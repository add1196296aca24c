// Splitting SQL text into tokens.  Every rule looks at the current byte
// and at most the bytes up to the terminating zero; since the zero is in
// no character class, every scan loop stops on it.

#include "compiler/tokenize/tokenizer.h"

namespace {

// Classes are independent bits, so one byte can carry several: 'a' gets CC_ALPHA, CC_LOWER and
// CC_XDIGIT. Zero must get none, because the scan loops have no length limit and rely on the
// terminator to stop them.
constexpr uint8_t class_of(int c) {
  uint8_t f = 0;
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') f |= CC_SPACE;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) f |= CC_ALPHA;
  if (c >= 'a' && c <= 'z') f |= CC_LOWER;
  if (c >= '0' && c <= '9') f |= CC_DIGIT | CC_XDIGIT;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) f |= CC_XDIGIT;
  // Every byte from 0x80 up counts as an identifier byte, so a multi-byte UTF-8 character stays
  // inside one name without being decoded.
  if (c == '$' || c == '_' || c >= 0x80) f |= CC_IDEXTRA;
  return f;
}

struct ClassTables {
  uint8_t cls[256];
  unsigned char lower[256];
};

constexpr ClassTables build_class_tables() {
  ClassTables t{};
  for (int c = 0; c < 256; c++) {
    t.cls[c] = class_of(c);
    // Folds ASCII letters only, 'A' (65) to 'a' (97); bytes from 0x80 up map to themselves.
    t.lower[c] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  return t;
}

constexpr ClassTables kTables = build_class_tables();

}  // namespace

// 32 rows of 8 cover the 256 byte values. The entries are constant expressions, so the table is
// ready before any dynamic initialization runs.
const uint8_t char_class[256] = {
#define ROW(b) kTables.cls[b], kTables.cls[b + 1], kTables.cls[b + 2], kTables.cls[b + 3], \
               kTables.cls[b + 4], kTables.cls[b + 5], kTables.cls[b + 6], kTables.cls[b + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

const unsigned char char_lower[256] = {
#define ROW(b) kTables.lower[b], kTables.lower[b + 1], kTables.lower[b + 2], kTables.lower[b + 3], \
               kTables.lower[b + 4], kTables.lower[b + 5], kTables.lower[b + 6], kTables.lower[b + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

namespace {

// The cast matters where char is signed: a byte such as 0xC3 would otherwise be a negative table
// index.
inline unsigned char at(const char* z, int i) { return static_cast<unsigned char>(z[i]); }

// Quoted text: z[0] is the quote; a doubled quote inside is part of it.
int scan_quoted(const char* z, int* kind) {
  const unsigned char delim = at(z, 0);
  int i = 1;
  for (unsigned char c; (c = at(z, i)) != 0; i++) {
    if (c == delim) {
      // Stepping over the second quote of a pair keeps it from closing the text: 'it''s' is one
      // token of 7 bytes, still with both inner quotes.
      if (at(z, i + 1) == delim) {
        i++;
      } else {
        *kind = delim == '\'' ? TK_STRING : TK_ID;
        return i + 1;
      }
    }
  }
  *kind = TK_ILLEGAL;
  // Unterminated: i stands on the terminator, so the illegal token takes all remaining text but
  // not the zero.
  return i;
}

// A number starting with a digit, or with '.' followed by a digit.
int scan_number(const char* z, int* kind) {
  int i = 0;
  // Requires a hex digit after the x. A bare 0x falls through to the decimal path, where the x
  // makes it an illegal token of 2 bytes.
  if (at(z, 0) == '0' && (at(z, 1) == 'x' || at(z, 1) == 'X') && char_is_xdigit(at(z, 2))) {
    for (i = 3; char_is_xdigit(at(z, i)); i++) {
    }
    *kind = TK_INTEGER;
    return i;
  }
  *kind = TK_INTEGER;
  while (char_is_digit(at(z, i))) i++;
  if (at(z, i) == '.') {
    i++;
    while (char_is_digit(at(z, i))) i++;
    *kind = TK_FLOAT;
  }
  // The e is an exponent only if a digit follows, directly or after a sign. For 1e+5, i goes from
  // 1 to 3 and then over the 5; in 1e the letter is left to the loop below, which marks it
  // illegal.
  if ((at(z, i) == 'e' || at(z, i) == 'E') &&
      (char_is_digit(at(z, i + 1)) ||
       ((at(z, i + 1) == '+' || at(z, i + 1) == '-') && char_is_digit(at(z, i + 2))))) {
    i += 2;
    while (char_is_digit(at(z, i))) i++;
    *kind = TK_FLOAT;
  }
  // Identifier bytes touching a number spoil the whole token: 12ab is one illegal token of 4
  // bytes, not a number followed by a name.
  while (char_is_ident(at(z, i))) {
    *kind = TK_ILLEGAL;
    i++;
  }
  return i;
}

// A named parameter after '#', '$', ':' or '@'.
int scan_named_variable(const char* z, int* kind) {
  // Counts identifier bytes after the prefix, not separate names; zero at the end means a bare
  // prefix, which is illegal.
  int names = 0;
  int i = 1;
  *kind = TK_VARIABLE;
  for (unsigned char c; (c = at(z, i)) != 0; i++) {
    if (char_is_ident(c)) {
      names++;
    } else if (c == '(' && names > 0) {
      // The suffix runs to ')' and may hold no space: $a(b) gives 5 bytes. The loop leaves its
      // stopping byte in c, which tells a closed suffix from a broken one.
      do {
        i++;
      } while ((c = at(z, i)) != 0 && !char_is_space(c) && c != ')');
      if (c == ')') {
        i++;
      } else {
        *kind = TK_ILLEGAL;
      }
      break;
    } else if (c == ':' && at(z, i + 1) == ':') {
      // Together with the loop's own increment this passes both colons, so $a::b is one token; a
      // single colon ends the name.
      i++;
    } else {
      break;
    }
  }
  if (names == 0) *kind = TK_ILLEGAL;
  return i;
}

}  // namespace

// Returns the token's length in bytes and stores its kind; comments come back as TK_SPACE. On the
// terminator it reports an illegal token of length 1, so the caller must check for the end of the
// text first.
int next_token(const char* z, int* kind) {
  const unsigned char c = at(z, 0);
  int i;
  switch (c) {
    case ' ': case '\t': case '\n': case '\f': case '\r':
      for (i = 1; char_is_space(at(z, i)); i++) {
      }
      *kind = TK_SPACE;
      return i;
    case '-':
      if (at(z, 1) == '-') {
        // The newline is left for the next call, which returns it as space.
        for (i = 2; at(z, i) != 0 && at(z, i) != '\n'; i++) {
        }
        *kind = TK_SPACE;
        return i;
      }
      *kind = TK_MINUS;
      return 1;
    case '(': *kind = TK_LEFT_PAREN; return 1;
    case ')': *kind = TK_RIGHT_PAREN; return 1;
    case ';': *kind = TK_SEMICOLON; return 1;
    case '+': *kind = TK_PLUS; return 1;
    case '*': *kind = TK_STAR; return 1;
    case '%': *kind = TK_REMAINDER; return 1;
    case ',': *kind = TK_COMMA; return 1;
    case '&': *kind = TK_BIT_AND; return 1;
    case '~': *kind = TK_BIT_NOT; return 1;
    case '/':
      if (at(z, 1) != '*' || at(z, 2) == 0) {
        *kind = TK_SLASH;
        return 1;
      }
      for (i = 3; at(z, i) != 0 && !(at(z, i - 1) == '*' && at(z, i) == '/'); i++) {
      }
      if (at(z, i) != 0) i++;
      *kind = TK_SPACE;
      return i;
    case '=':
      *kind = TK_EQUAL;
      return 1 + (at(z, 1) == '=');
    case '<':
      switch (at(z, 1)) {
        case '=': *kind = TK_LESS_EQUAL; return 2;
        case '>': *kind = TK_NOT_EQUAL; return 2;
        case '<': *kind = TK_SHIFT_LEFT; return 2;
        default: *kind = TK_LESS; return 1;
      }
    case '>':
      switch (at(z, 1)) {
        case '=': *kind = TK_GREATER_EQUAL; return 2;
        case '>': *kind = TK_SHIFT_RIGHT; return 2;
        default: *kind = TK_GREATER; return 1;
      }
    case '!':
      if (at(z, 1) == '=') {
        *kind = TK_NOT_EQUAL;
        return 2;
      }
      // The illegal pair covers the next byte, but never the terminator:
      // a token must end before it.
      *kind = TK_ILLEGAL;
      return at(z, 1) == 0 ? 1 : 2;
    case '|':
      if (at(z, 1) == '|') {
        *kind = TK_CONCAT;
        return 2;
      }
      *kind = TK_BIT_OR;
      return 1;
    case '\'': case '"': case '`':
      return scan_quoted(z, kind);
    case '.':
      if (!char_is_digit(at(z, 1))) {
        *kind = TK_DOT;
        return 1;
      }
      return scan_number(z, kind);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return scan_number(z, kind);
    case '[':
      for (i = 1; at(z, i) != 0 && at(z, i) != ']'; i++) {
      }
      if (at(z, i) == ']') {
        *kind = TK_ID;
        return i + 1;
      }
      *kind = TK_ILLEGAL;
      return i;
    case '?':
      for (i = 1; char_is_digit(at(z, i)); i++) {
      }
      *kind = TK_VARIABLE;
      return i;
    case '#': case '$': case ':': case '@':
      return scan_named_variable(z, kind);
    case 'x': case 'X':
      if (at(z, 1) == '\'') {
        for (i = 2; char_is_xdigit(at(z, i)); i++) {
        }
        // i is 2 plus the number of hex digits, so an odd i means an incomplete byte: x'0A' stops
        // at 4 and passes, x'0' stops at 3 and is illegal.
        if (at(z, i) != '\'' || i % 2 != 0) {
          while (at(z, i) != 0 && at(z, i) != '\'') i++;
          if (at(z, i) != 0) i++;
          *kind = TK_ILLEGAL;
          return i;
        }
        *kind = TK_BLOB;
        return i + 1;
      }
      [[fallthrough]];
    default:
      if (!char_is_ident(c)) {
        *kind = TK_ILLEGAL;
        return 1;
      }
      // The whole run is measured before the keyword lookup, so a keyword that merely begins a
      // longer name is not split off.
      for (i = 1; char_is_ident(at(z, i)); i++) {
      }
      *kind = keyword_kind(z, i);
      return i;
  }
}
