// Keyword recognition through a perfect-hash table over one packed text.
//
// The table is computed by the compiler from keywords.def, so it can never
// be stale: the packed text overlaps keywords greedily (a keyword already
// inside the text is reused; otherwise the longest suffix of the text that
// is a prefix of the keyword is shared), and each keyword is pushed onto
// the chain of its hash value.

#include <cstddef>

#include "compiler/tokenize/tokenizer.h"

namespace {

struct KeywordSource {
  const char* text;
  uint8_t kind;
};

constexpr KeywordSource kKeywordList[] = {
#define KW(text, kind) {text, TK_##kind},
#include "compiler/tokenize/keywords.def"
#undef KW
};

constexpr int kKeywords = static_cast<int>(sizeof(kKeywordList) / sizeof(kKeywordList[0]));
constexpr int kHashSize = 127;
constexpr int kPackedCapacity = 1024;

constexpr int const_length(const char* z) {
  int n = 0;
  while (z[n] != 0) n++;
  return n;
}

constexpr unsigned char const_lower(char c) {
  return static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
}

constexpr int keyword_hash(unsigned char first, unsigned char last, int n) {
  return ((first * 4) ^ (last * 3) ^ n) % kHashSize;
}

struct KeywordTable {
  char packed[kPackedCapacity];
  int packed_length;
  // Indexed by keyword number 1..kKeywords; entry 0 is unused.
  uint16_t offset[kKeywords + 1];
  uint8_t length[kKeywords + 1];
  uint8_t kind[kKeywords + 1];
  uint8_t next[kKeywords + 1];
  uint8_t hash[kHashSize];
  bool ok;
};

constexpr bool matches_at(const KeywordTable& t, int at, const char* z, int n) {
  for (int i = 0; i < n; i++) {
    if (t.packed[at + i] != z[i]) return false;
  }
  return true;
}

constexpr KeywordTable build_keyword_table() {
  KeywordTable t{};
  t.ok = true;
  // Longest keywords first gives the shorter ones the most chances to be
  // found inside text already placed.
  int order[kKeywords] = {};
  for (int i = 0; i < kKeywords; i++) order[i] = i;
  for (int i = 1; i < kKeywords; i++) {
    for (int j = i; j > 0 && const_length(kKeywordList[order[j]].text) >
                                 const_length(kKeywordList[order[j - 1]].text); j--) {
      int swap = order[j];
      order[j] = order[j - 1];
      order[j - 1] = swap;
    }
  }
  for (int k = 0; k < kKeywords; k++) {
    const int id = order[k];
    const char* z = kKeywordList[id].text;
    const int n = const_length(z);
    int found = -1;
    for (int at = 0; at + n <= t.packed_length && found < 0; at++) {
      if (matches_at(t, at, z, n)) found = at;
    }
    if (found < 0) {
      int overlap = n - 1 < t.packed_length ? n - 1 : t.packed_length;
      while (overlap > 0 && !matches_at(t, t.packed_length - overlap, z, overlap)) overlap--;
      found = t.packed_length - overlap;
      if (found + n > kPackedCapacity) {
        t.ok = false;
        return t;
      }
      for (int i = overlap; i < n; i++) t.packed[t.packed_length++] = z[i];
    }
    t.offset[id + 1] = static_cast<uint16_t>(found);
    t.length[id + 1] = static_cast<uint8_t>(n);
    t.kind[id + 1] = kKeywordList[id].kind;
  }
  for (int id = kKeywords; id >= 1; id--) {
    const int n = t.length[id];
    const char* z = t.packed + t.offset[id];
    const int h = keyword_hash(const_lower(z[0]), const_lower(z[n - 1]), n);
    t.next[id] = t.hash[h];
    t.hash[h] = static_cast<uint8_t>(id);
  }
  return t;
}

constexpr KeywordTable kTable = build_keyword_table();
static_assert(kTable.ok, "packed keyword text overflows its buffer");
static_assert(kKeywords <= 255, "keyword numbers must fit a byte");

}  // namespace

int keyword_kind(const char* z, int n) {
  if (n < 2) return TK_ID;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(z);
  const int h = keyword_hash(char_lower[u[0]], char_lower[u[n - 1]], n);
  for (int id = kTable.hash[h]; id > 0; id = kTable.next[id]) {
    if (kTable.length[id] != n) continue;
    const char* k = kTable.packed + kTable.offset[id];
    int i = 0;
    while (i < n && char_lower[static_cast<unsigned char>(k[i])] == char_lower[u[i]]) i++;
    if (i == n) return kTable.kind[id];
  }
  return TK_ID;
}

int keyword_count() { return kKeywords; }

const char* keyword_text(int i, int* length) {
  *length = kTable.length[i + 1];
  return kTable.packed + kTable.offset[i + 1];
}
