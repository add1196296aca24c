// The completeness test: a small scanner classifies each lexical item as
// one of eight symbols, and a state machine tracks whether the text is
// between statements.  Only CREATE [TEMP] TRIGGER needs care: its body
// holds semicolons, and only "END ;" closes it.

#include "compiler/tokenize/complete.h"

#include <cstdint>

#include "compiler/tokenize/tokenizer.h"

namespace {

enum Symbol : uint8_t {
  SYM_SEMI = 0,
  SYM_WS = 1,
  SYM_OTHER = 2,
  SYM_EXPLAIN = 3,
  SYM_CREATE = 4,
  SYM_TEMP = 5,
  SYM_TRIGGER = 6,
  SYM_END = 7,
};

// States: 0 nothing yet, 1 after ';', 2 in a statement, 3 after EXPLAIN,
// 4 after CREATE, 5 in a trigger body, 6 after ';' in a trigger body,
// 7 after END in a trigger body.
constexpr uint8_t kTransition[8][8] = {
    /* 0 */ {1, 0, 2, 3, 4, 2, 2, 2},
    /* 1 */ {1, 1, 2, 3, 4, 2, 2, 2},
    /* 2 */ {1, 2, 2, 2, 2, 2, 2, 2},
    /* 3 */ {1, 3, 3, 2, 4, 2, 2, 2},
    /* 4 */ {1, 4, 2, 2, 2, 4, 5, 2},
    /* 5 */ {6, 5, 5, 5, 5, 5, 5, 5},
    /* 6 */ {6, 6, 5, 5, 5, 5, 5, 7},
    /* 7 */ {1, 7, 5, 5, 5, 5, 5, 5},
};

bool word_is(const char* z, int n, const char* word) {
  int i = 0;
  for (; i < n; i++) {
    if (word[i] == 0 || char_lower[static_cast<unsigned char>(z[i])] != word[i]) return false;
  }
  return word[i] == 0;
}

Symbol classify_word(const char* z, int n) {
  switch (z[0]) {
    case 'c': case 'C':
      return word_is(z, n, "create") ? SYM_CREATE : SYM_OTHER;
    case 't': case 'T':
      if (word_is(z, n, "trigger")) return SYM_TRIGGER;
      if (word_is(z, n, "temp") || word_is(z, n, "temporary")) return SYM_TEMP;
      return SYM_OTHER;
    case 'e': case 'E':
      if (word_is(z, n, "end")) return SYM_END;
      if (word_is(z, n, "explain")) return SYM_EXPLAIN;
      return SYM_OTHER;
    default:
      return SYM_OTHER;
  }
}

}  // namespace

int sql_complete(const char* sql) {
  uint8_t state = 0;
  const char* z = sql;
  while (*z != 0) {
    Symbol sym;
    switch (*z) {
      case ';':
        sym = SYM_SEMI;
        break;
      case ' ': case '\r': case '\t': case '\n': case '\f':
        sym = SYM_WS;
        break;
      case '/':
        if (z[1] != '*') {
          sym = SYM_OTHER;
          break;
        }
        if (z[2] == 0) return 0;
        z += 3;
        while (z[0] != 0 && !(z[-1] == '*' && z[0] == '/')) z++;
        if (z[0] == 0) return 0;
        sym = SYM_WS;
        break;
      case '-':
        if (z[1] != '-') {
          sym = SYM_OTHER;
          break;
        }
        while (*z != 0 && *z != '\n') z++;
        if (*z == 0) return state == 1;
        sym = SYM_WS;
        break;
      case '[':
        z++;
        while (*z != 0 && *z != ']') z++;
        if (*z == 0) return 0;
        sym = SYM_OTHER;
        break;
      case '`': case '"': case '\'': {
        const char quote = *z;
        z++;
        while (*z != 0 && *z != quote) z++;
        if (*z == 0) return 0;
        sym = SYM_OTHER;
        break;
      }
      default:
        if (char_is_ident(static_cast<unsigned char>(*z))) {
          int n = 1;
          while (char_is_ident(static_cast<unsigned char>(z[n]))) n++;
          sym = classify_word(z, n);
          z += n - 1;
        } else {
          sym = SYM_OTHER;
        }
        break;
    }
    state = kTransition[state][sym];
    z++;
  }
  return state == 1;
}
