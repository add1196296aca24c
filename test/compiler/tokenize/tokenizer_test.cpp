/*
 * Checks three functions against tables of literal texts: next_token, which sizes and classifies
 * the token at the start of a text, keyword_kind, which maps a word to its token kind, and
 * sql_complete, which tells whether a text ends in a finished statement. Expected results sit
 * beside their inputs, so a new case is usually one more row. Two tests sweep a whole input space
 * instead: next_token gets each text of one or two bytes, and keyword_kind gets each listed
 * keyword in two spellings. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler/tokenize/complete.h"
#include "compiler/tokenize/tokenizer.h"

namespace {

struct TokenCase {
  // Zero-terminated, and may go on past the first token, which shows where scanning stops: "123 "
  // must give 3, not 4.
  const char* text;
  int kind;
  // Counted in bytes, not characters: the four letters of the UTF-8 "café" row take 5. Illegal
  // tokens have a length too, so "12abc" is one bad token of 5 bytes rather than a number followed
  // by a name.
  int length;
};

// The first token of each text.
const TokenCase kFirstTokens[] = {
    {"0x1F", TK_INTEGER, 4},       {"0xZ", TK_ILLEGAL, 3},       {"12abc", TK_ILLEGAL, 5},
    {"1e5", TK_FLOAT, 3},          {"1e", TK_ILLEGAL, 2},        {".5", TK_FLOAT, 2},
    {"1.", TK_FLOAT, 2},           {"1.5e-3+", TK_FLOAT, 6},     {"1e+", TK_ILLEGAL, 2},
    {"0x1Fg", TK_INTEGER, 4},      {"123 ", TK_INTEGER, 3},      {".x", TK_DOT, 1},
    {"X'0A1B'", TK_BLOB, 7},       {"X'0A1'", TK_ILLEGAL, 6},    {"x'0G'z", TK_ILLEGAL, 5},
    {"x'ab", TK_ILLEGAL, 4},       {"xray", TK_ID, 4},
    {"[a b]", TK_ID, 5},           {"[a b", TK_ILLEGAL, 4},      {"`a``b`", TK_ID, 6},
    {"\"q\"\"x\" ", TK_ID, 6},     {"'it''s'", TK_STRING, 7},    {"'open", TK_ILLEGAL, 5},
    {"!x", TK_ILLEGAL, 2},         {"!", TK_ILLEGAL, 1},         {"!=", TK_NOT_EQUAL, 2},
    {"|", TK_BIT_OR, 1},           {"||", TK_CONCAT, 2},         {"<>", TK_NOT_EQUAL, 2},
    {"<=", TK_LESS_EQUAL, 2},      {"<<", TK_SHIFT_LEFT, 2},     {"<", TK_LESS, 1},
    {">=", TK_GREATER_EQUAL, 2},   {">>", TK_SHIFT_RIGHT, 2},    {"==", TK_EQUAL, 2},
    {"=", TK_EQUAL, 1},            {"-", TK_MINUS, 1},           {"-- c\nx", TK_SPACE, 4},
    {"/* c */x", TK_SPACE, 7},     {"/* c", TK_SPACE, 4},        {"/*", TK_SLASH, 1},
    {"/**/", TK_SPACE, 4},         {" \t\v\n x", TK_SPACE, 5},   {"\v", TK_ILLEGAL, 1},
    {"?", TK_VARIABLE, 1},         {"?12,", TK_VARIABLE, 3},     {":abc ", TK_VARIABLE, 4},
    {"@a1", TK_VARIABLE, 3},       {"$a::b", TK_VARIABLE, 5},    {"$a(k)", TK_VARIABLE, 5},
    {"$a(k j)", TK_ILLEGAL, 4},    {"$a(k", TK_ILLEGAL, 4},      {"$", TK_ILLEGAL, 1},
    {"$ x", TK_ILLEGAL, 1},        {"#12", TK_VARIABLE, 3},      {"\x01", TK_ILLEGAL, 1},
    {"caf\xc3\xa9 ", TK_ID, 5},    {"SeLeCt", TK_SELECT, 6},     {"selects", TK_ID, 7},
    {"a", TK_ID, 1},               {"temporary", TK_TEMP, 9},    {"Left", TK_JOINWORD, 4},
    {"glob", TK_LIKEWORD, 4},      {"current_time", TK_TIMEWORD, 12},
    {"current_timestamp", TK_TIMEWORD, 17},                      {"_x$", TK_ID, 3},
};

TEST(Tokenizer, FirstTokenKindAndLength) {
  for (const TokenCase& c : kFirstTokens) {
    // Reset for each row, so a call that stored no kind could not pass on the value left by the
    // row before.
    int kind = -1;
    const int n = next_token(c.text, &kind);
    EXPECT_EQ(kind, c.kind) << "text: " << c.text;
    EXPECT_EQ(n, c.length) << "text: " << c.text;
  }
}

// Every token of every text ends at or before the terminator, whatever
// the bytes, so the run loop can never step past it.
TEST(Tokenizer, TokensNeverCrossTheTerminator) {
  // The first byte starts at 1 because a text beginning with the terminator has no token to
  // measure. The second starts at 0 to include the one-byte texts, which makes 255 * 256 = 65280
  // texts.
  for (int a = 1; a < 256; a++) {
    for (int b = 0; b < 256; b++) {
      char text[3] = {static_cast<char>(a), static_cast<char>(b), 0};
      // With b at 0 the text is one byte long: "<" must give 1, while "<=" may give 2.
      const int limit = b == 0 ? 1 : 2;
      int kind;
      const int n = next_token(text, &kind);
      // A zero length would leave a caller that advances by n stuck at the same place.
      ASSERT_GE(n, 1);
      ASSERT_LE(n, limit) << "bytes " << a << " " << b;
    }
  }
}

TEST(Keywords, EveryKeywordIsFoundInAnyCase) {
  // Pins the size of the list, so adding or removing a keyword means changing this number too.
  ASSERT_EQ(keyword_count(), 124);
  for (int i = 0; i < keyword_count(); i++) {
    int n;
    const char* z = keyword_text(i, &n);
    // Built from pointer and length, so the test needs no terminator after the keyword's text.
    std::string upper(z, n), lower(upper);
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    const int kind = keyword_kind(upper.c_str(), n);
    // TK_ID is the answer for words that are not keywords, so getting it here means the lookup
    // missed a listed word.
    EXPECT_NE(kind, TK_ID) << upper;
    EXPECT_EQ(keyword_kind(lower.c_str(), n), kind) << upper;
  }
}

// The rows cover near misses: INDEX is a prefix of INDEXED yet each has its own kind, and VACUUMX,
// one letter too long, is a plain identifier. Different words may share a kind, as cross and
// natural do.
TEST(Keywords, KindsFollowTheKeywordList) {
  const struct {
    const char* word;
    int kind;
  } cases[] = {{"REINDEX", TK_REINDEX}, {"INDEXED", TK_INDEXED}, {"INDEX", TK_INDEX},
               {"DESC", TK_DESC},       {"TEMP", TK_TEMP},       {"cross", TK_JOINWORD},
               {"natural", TK_JOINWORD}, {"regexp", TK_LIKEWORD}, {"ALL", TK_ALL},
               {"rowid", TK_ID},        {"VACUUMX", TK_ID},      {"I", TK_ID}};
  for (const auto& c : cases) {
    EXPECT_EQ(keyword_kind(c.word, static_cast<int>(strlen(c.word))), c.kind) << c.word;
  }
}

// A text is complete when its last token, ignoring trailing space and closed comments, is a
// semicolon that ends a statement. Semicolons inside quotes, brackets or comments do not count.
// Inside CREATE TRIGGER, with or without TEMP or EXPLAIN, only the semicolon after a closing END
// counts, so "... SELECT 1;" gives 0 and "... SELECT 1; END;" gives 1.
TEST(Complete, TableOfTexts) {
  const struct {
    const char* sql;
    int complete;
  } cases[] = {
      {"", 0},
      {"   \n", 0},
      {";", 1},
      {"SELECT 1", 0},
      {"SELECT 1;", 1},
      {"SELECT 1;  \n\t", 1},
      {"SELECT 1; -- trailing comment", 1},
      {"SELECT 1; -- comment\n", 1},
      {"SELECT 1 -- ; inside a comment", 0},
      {"SELECT 1; /* unterminated", 0},
      {"SELECT 1; /* closed */", 1},
      {"SELECT 1 /* ; */", 0},
      {"SELECT 1; /*", 0},
      {"SELECT 'it''s';", 1},
      {"SELECT 'open;", 0},
      {"SELECT \"a;b\";", 1},
      {"SELECT [a;b];", 1},
      {"SELECT [a;b;", 0},
      {"SELECT `a;", 0},
      {"SELECT 1; SELECT 2", 0},
      {"SELECT 1; SELECT 2;", 1},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END", 0},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END; ", 1},
      {"create temp trigger t after insert on x begin select 1; end;", 1},
      {"CREATE TEMPORARY TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END", 0},
      {"EXPLAIN CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
      {"EXPLAIN CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END", 0},
      {"CREATE TRIGGER t BEFORE DELETE ON x BEGIN SELECT 'end;'; END;", 1},
      {"CREATE TABLE end(x);", 1},
      {"CREATE TABLE t(x); END", 0},
      {"EXPLAIN SELECT 1;", 1},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END; SELECT 2", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql_complete(c.sql), c.complete) << "sql: " << c.sql;
  }
}

}  // namespace
