// The SQL tokenizer: one call per token over zero-terminated UTF-8 text.
//
// Token kinds come from token_kinds.def; keywords from keywords.def.  The
// tokenizer never allocates and never fails: anything it does not
// recognise is an ILLEGAL token.  It never reads past the terminating
// zero byte, and every token it returns lies before it.
#pragma once

#include <cstdint>

enum TokenKind : uint8_t {
#define TK(name, value) TK_##name = value,
#include "compiler/tokenize/token_kinds.def"
#undef TK
};

// Character classes, one byte of flags per byte value.
inline constexpr uint8_t CC_SPACE = 0x01;
inline constexpr uint8_t CC_ALPHA = 0x02;
inline constexpr uint8_t CC_DIGIT = 0x04;
inline constexpr uint8_t CC_XDIGIT = 0x08;
inline constexpr uint8_t CC_LOWER = 0x20;
inline constexpr uint8_t CC_IDEXTRA = 0x40;

extern const uint8_t char_class[256];
// ASCII upper-to-lower case folding; every other byte maps to itself.
extern const unsigned char char_lower[256];

inline bool char_is_space(unsigned char c) { return (char_class[c] & CC_SPACE) != 0; }
inline bool char_is_digit(unsigned char c) { return (char_class[c] & CC_DIGIT) != 0; }
inline bool char_is_xdigit(unsigned char c) { return (char_class[c] & CC_XDIGIT) != 0; }
// Letters, digits, '$', '_' and every byte of a multi-byte UTF-8 character.
inline bool char_is_ident(unsigned char c) {
  return (char_class[c] & (CC_ALPHA | CC_DIGIT | CC_IDEXTRA)) != 0;
}

// Kind of the n bytes at z when they spell a keyword (ASCII case ignored),
// else TK_ID.  Words shorter than 2 bytes are always TK_ID.
int keyword_kind(const char* z, int n);

// Number of keywords in the table, and the text of keyword i (0-based),
// borrowed from static storage and not zero-terminated; used by tests.
int keyword_count();
const char* keyword_text(int i, int* length);

// Length in bytes (at least 1) of the token starting at z, which must
// not be the terminating zero byte; its kind goes to *kind.
int next_token(const char* z, int* kind);
