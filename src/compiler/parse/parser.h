// The table-driven LALR(1) automaton (the engine under run_parser).
#pragma once

#include "compiler/parse/parse_value.h"
#include "core/token.h"

struct Connection;
struct ParseContext;

// Entries of the fixed parse stack; a statement nested deeper fails with
// "parser stack overflow".
inline constexpr int PARSER_STACK_DEPTH = 100;

struct Parser {
  int32_t top;          // index of the top entry; -1 for a fresh parser
  int32_t error_count;  // decremented on every shift; -1 after (re)initialising
  int32_t peak;         // deepest top index reached (the parser-stack status counter)
  ParseContext* pc;
  ParseStackEntry stack[PARSER_STACK_DEPTH];
};

// Called with the number of every rule reduced, when set; tests use it to
// show that a corpus reaches every production.
extern void (*parser_reduce_hook)(int rule);

// Owned by the caller (parser_free); null when memory runs out.
Parser* parser_new(Connection* conn);
// Pops every entry, releasing its value, and frees the parser.
void parser_free(Parser* parser, Connection* conn);
// Runs the automaton until the token is shifted or a syntax error is
// reported.  Kind 0 ends the input.
void parser_feed(Parser* parser, int kind, Token token, ParseContext* pc);
