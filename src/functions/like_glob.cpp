// The LIKE and GLOB pattern matcher, the like() and glob() functions and
// their per-connection registration.
#include <cstring>

#include "functions/builtins.h"
#include "functions/func_util.h"
#include "functions/functions_internal.h"

// Matches text against wildcard patterns, with one matcher for two dialects that differ only in a
// PatternInfo. Registration attaches one of these constants to each function as user data; at call
// time fn_like checks the arguments, fetches the constant and passes it to pattern_compare. The
// function flags set after registration must describe the same case rule as the attached constant.
const PatternInfo glob_info = {'*', '?', '[', 0};
const PatternInfo like_info_nocase = {'%', '_', 0, 1};
const PatternInfo like_info_case = {'%', '_', 0, 0};

namespace {

// Case folding covers ASCII letters only; other characters have to match exactly.
inline uint32_t ascii_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline uint32_t ascii_upper(uint32_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

// Reads one character of zero-terminated text; at the terminator gives 0
// and stays there.
inline uint32_t read_char(const unsigned char** z) {
  if (**z == 0) return 0;
  const unsigned char* p = *z;
  // utf8_read needs an end, which zero-terminated text does not supply. The scan finds the end of
  // this one character and cannot run past the terminator, because zero is not a continuation
  // byte.
  const unsigned char* end = p + 1;
  while ((*end & 0xC0) == 0x80) end++;
  return utf8_read(z, end);
}

// Same character boundaries as read_char.
inline void skip_char(const unsigned char** z) {
  if (**z == 0) return;
  if (*(*z)++ < 0xC0) return;
  while ((**z & 0xC0) == 0x80) (*z)++;
}

}  // namespace

// Gives 1 when the pattern covers the whole string and 0 otherwise. The loop uses up the pattern
// one item at a time and calls itself only after a match_all, to try the rest of the pattern at
// each possible position.
int pattern_compare(const unsigned char* pattern, const unsigned char* s,
                    const PatternInfo* info, uint32_t escape) {
  const uint32_t match_all = info->match_all;
  const uint32_t match_one = info->match_one;
  const bool nocase = info->case_insensitive != 0;
  // An escape character takes the place of the set opener, so a pattern uses one or the other.
  const uint32_t special = escape != 0 ? escape : info->match_set;
  uint32_t c;
  while ((c = read_char(&pattern)) != 0) {
    bool escaped = false;
    if (c == match_all) {
      while ((c = read_char(&pattern)) == match_all || c == match_one) {
        // In a run of wildcards each match_one still needs a character of its own: "%__%" matches
        // only strings of two characters or more.
        if (c == match_one && read_char(&s) == 0) return 0;
      }
      // A match_all at the end of the pattern accepts whatever is left, even nothing.
      if (c == 0) return 1;
      if (c == special && special != 0) {
        if (escape != 0) {
          c = read_char(&pattern);
          if (c == 0) return 0;
        } else {
          // A set follows: try the rest of the pattern, set included, at
          // every position of the string.  The opener is one byte.
          const unsigned char* rest = pattern - 1;
          while (*s != 0) {
            if (pattern_compare(rest, s, info, escape)) return 1;
            skip_char(&s);
          }
          // A set has to consume one character, so it cannot match at the end of the string.
          return 0;
        }
      }
      // An ASCII byte never occurs inside a multi-byte UTF-8 character, so the string can be
      // searched byte by byte. For "%ab" on "xaab" the first 'a' fails, since 'a' follows it, and
      // the second succeeds.
      if (c < 0x80) {
        const unsigned char c1 = static_cast<unsigned char>(nocase ? ascii_lower(c) : c);
        const unsigned char c2 = static_cast<unsigned char>(nocase ? ascii_upper(c) : c);
        while (true) {
          while (*s != 0 && *s != c1 && *s != c2) s++;
          if (*s == 0) return 0;
          s++;
          if (pattern_compare(pattern, s, info, escape)) return 1;
        }
      }
      while (*s != 0) {
        uint32_t sc = read_char(&s);
        if (sc == c && pattern_compare(pattern, s, info, escape)) return 1;
      }
      return 0;
    }
    if (c == special && special != 0) {
      if (escape != 0) {
        c = read_char(&pattern);
        if (c == 0) return 0;
        // Remembers that the character is literal, so that an escaped match_one is not taken as a
        // wildcard further down.
        escaped = true;
      } else {
        uint32_t sc = read_char(&s);
        if (sc == 0) return 0;
        bool invert = false;
        bool seen = false;
        uint32_t prior = 0;
        uint32_t m = read_char(&pattern);
        if (m == '^') {
          invert = true;
          m = read_char(&pattern);
        }
        // A ']' directly after the opener or the '^' is a member, not the end: "[]a]" matches ']'
        // or 'a'.
        if (m == ']') {
          seen = sc == ']';
          prior = ']';
          m = read_char(&pattern);
        }
        while (m != 0 && m != ']') {
          // A '-' forms a range only between two members; first or last in the set it stands for
          // itself. Clearing prior stops a range from chaining, so in "[a-c-e]" the second '-' is
          // a plain member.
          if (m == '-' && prior != 0 && *pattern != ']' && *pattern != 0) {
            m = read_char(&pattern);
            if (sc >= prior && sc <= m) seen = true;
            prior = 0;
          } else {
            if (sc == m) seen = true;
            prior = m;
          }
          m = read_char(&pattern);
        }
        // The pattern ended before the set was closed, which matches nothing.
        if (m == 0) return 0;
        if (seen == invert) return 0;
        continue;
      }
    }
    uint32_t sc = read_char(&s);
    if (sc == c) continue;
    // At the end of the string sc is 0 and c is not, so none of these tests passes and the
    // comparison fails.
    if (nocase && c < 0x80 && sc < 0x80 && sc != 0 && ascii_lower(c) == ascii_lower(sc)) continue;
    if (c == match_one && !escaped && sc != 0) continue;
    return 0;
  }
  // The pattern is used up, so the string must be as well: "ab" does not match "abc".
  return *s == 0;
}

void fn_like(FunctionContext* ctx, int argc, VmValue** argv) {
  Connection* conn = fn_connection(ctx);
  const int64_t max_pattern =
      conn != nullptr ? conn->limits[LIMIT_LIKE_PATTERN_LENGTH] : 50000;
  // The limit counts UTF-8 bytes, not characters. It bounds the recursion, since every match_all
  // can restart the rest of the pattern at many positions.
  if (value_bytes(argv[0], ENC_UTF8) > max_pattern) {
    fn_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  uint32_t escape = 0;
  if (argc == 3) {
    int n = 0;
    const unsigned char* e = arg_text(argv[2], &n);
    if (e == nullptr) return;
    const unsigned char* p = e;
    // The empty case is tested first because utf8_next reads a byte without checking. The text is
    // one character exactly when a single step reaches its end.
    if (n == 0 || utf8_next(p, e + n) != e + n) {
      fn_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = utf8_read(&p, e + n);
  }
  int n = 0;
  const unsigned char* pattern = arg_text(argv[0], &n);
  if (pattern == nullptr) return;
  const unsigned char* s = arg_text(argv[1], &n);
  if (s == nullptr) return;
  const PatternInfo* info = static_cast<const PatternInfo*>(fn_user_data(ctx));
  fn_result_int(ctx, pattern_compare(pattern, s, info, escape));
}

ResultCode register_like(Connection* conn, bool case_sensitive) {
  void* like_data = const_cast<PatternInfo*>(case_sensitive ? &like_info_case : &like_info_nocase);
  void* glob_data = const_cast<PatternInfo*>(&glob_info);
  ResultCode rc = conn_create_function(conn, "like", 2, TEXT_ENC_UTF8, like_data, fn_like,
                                       nullptr, nullptr, nullptr);
  if (rc == VEXLOR_OK) {
    rc = conn_create_function(conn, "like", 3, TEXT_ENC_UTF8, like_data, fn_like, nullptr,
                              nullptr, nullptr);
  }
  if (rc == VEXLOR_OK) {
    rc = conn_create_function(conn, "glob", 2, TEXT_ENC_UTF8, glob_data, fn_like, nullptr,
                              nullptr, nullptr);
  }
  if (rc != VEXLOR_OK) return rc;
  const uint16_t like_flags =
      static_cast<uint16_t>(FN_LIKE | (case_sensitive ? FN_CASE_SENSITIVE : 0));
  // The encoding and deterministic bits stay; only the pattern bits change.
  const uint16_t pattern_bits = FN_LIKE | FN_CASE_SENSITIVE;
  for (int n = 2; n <= 3; n++) {
    FunctionDef* def = conn_find_function(conn, "like", 4, n, TEXT_ENC_UTF8, false);
    // The flags are changed only on a definition that carries this registration's data, so a
    // different function found under the name is left alone.
    if (def != nullptr && def->user_data == like_data) {
      // The old pattern bits are cleared first; otherwise FN_CASE_SENSITIVE would remain after a
      // switch back to the case-insensitive form.
      def->flags = static_cast<uint16_t>((def->flags & ~pattern_bits) | like_flags);
    }
  }
  FunctionDef* glob = conn_find_function(conn, "glob", 4, 2, TEXT_ENC_UTF8, false);
  if (glob != nullptr && glob->user_data == glob_data) {
    glob->flags = static_cast<uint16_t>(glob->flags | FN_LIKE | FN_CASE_SENSITIVE);
  }
  return VEXLOR_OK;
}
