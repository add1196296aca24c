// A token: a span of SQL text.  Borrowed: `text` points into SQL owned by
// whoever is compiling it (or into a copy owned by a parse-tree node).
#pragma once

#include <cstdint>

struct Token {
  const char* text;
  uint32_t length;
};
