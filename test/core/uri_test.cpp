// File names: plain names, URI authority, decoding, parameters and the
// flag adjustments of cache= and mode=.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/lib.h"
#include "core/mem.h"
#include "core/uri.h"
#include "os/vfs.h"

namespace {

// The block as a list: path, then name, value, name, value, ...
std::vector<std::string> split_block(const char* block) {
  // The block is a run of zero-terminated strings closed by an empty name: "x", "a", "1", "" gives
  // {x, a, 1}. The path is taken before the loop because it may itself be empty.
  std::vector<std::string> out;
  const char* p = block;
  out.emplace_back(p);
  p += strlen(p) + 1;
  // Tested at names alone. A value may be empty, as in "a=", and must not end the list.
  while (*p != 0) {
    out.emplace_back(p);
    p += strlen(p) + 1;
    out.emplace_back(p);
    p += strlen(p) + 1;
  }
  return out;
}

// Owns copies of the results, so a test can compare them after the C strings are freed.
struct Parsed {
  ResultCode rc;
  uint32_t flags;
  std::vector<std::string> parts;
  std::string vfs;
  std::string error;
};

// flags comes in by value; uri_parse changes this local copy, which is then returned in the
// result.
Parsed parse(const char* name, uint32_t flags) {
  Parsed r;
  char* path = nullptr;
  const char* vfs = nullptr;
  char* error = nullptr;
  r.rc = uri_parse("dflt", name, &flags, &path, &vfs, &error);
  r.flags = flags;
  if (path != nullptr) r.parts = split_block(path);
  // Copied before path is freed. vfs has no free of its own, so it must not be relied on after
  // that point.
  if (vfs != nullptr) r.vfs = vfs;
  if (error != nullptr) r.error = error;
  mem_free(path);
  mem_free(error);
  return r;
}

constexpr uint32_t RW = OPEN_READWRITE | OPEN_CREATE;
constexpr uint32_t U = OPEN_URI;

TEST(Uri, PlainNamesAreCopiedAndLoseTheUriBit) {
  struct Case {
    const char* name;
    uint32_t flags;
  };
  // "file:" without the URI flag is just a name; so is a short "file".
  const Case cases[] = {{"test.db", RW | U}, {":memory:", RW | U}, {"", RW | U},
                        {"file:x.db", RW}, {"file", RW | U}};
  for (const Case& c : cases) {
    Parsed r = parse(c.name, c.flags);
    EXPECT_EQ(r.rc, VEXLOR_OK) << c.name;
    // Exactly one part means that a plain name also ends with the empty name that closes the
    // block, so parameter lookups can walk it.
    EXPECT_EQ(r.parts, std::vector<std::string>{c.name});
    EXPECT_EQ(r.flags, RW) << c.name;
    EXPECT_EQ(r.vfs, "dflt");
  }
}

TEST(Uri, ParsesPathsAndParameters) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
  };
  // The path starts after an optional authority, which may be empty or localhost. Decoding happens
  // after splitting, so %3D%26 becomes "=&" inside a value and does not start a new parameter. Hex
  // digits work in both cases: %4a is J and %4B is K.
  const Case cases[] = {
      {"file:data.db", {"data.db"}},
      {"file:", {""}},
      {"file:/abs/x.db", {"/abs/x.db"}},
      {"file:///abs/x.db", {"/abs/x.db"}},
      {"file://localhost/abs/x.db", {"/abs/x.db"}},
      {"file:a%20b%2Fc", {"a b/c"}},
      {"file:a%4a%4B", {"aJK"}},
      {"file:a%zzb", {"a%zzb"}},  // not an escape
      {"file:x.db#frag?a=b", {"x.db"}},
      {"file:x.db?a=1&b=2", {"x.db", "a", "1", "b", "2"}},
      {"file:x.db?a&b=2", {"x.db", "a", "", "b", "2"}},
      {"file:x.db?a", {"x.db", "a", ""}},
      {"file:x.db?a=", {"x.db", "a", ""}},
      {"file:x.db?", {"x.db"}},
      // Empty names are skipped with their value.
      {"file:x.db?=v&cache=shared", {"x.db", "cache", "shared"}},
      {"file:x.db?&&a=1", {"x.db", "a", "1"}},
      // An encoded zero ends the current part.
      {"file:ab%00cd?a=1", {"ab", "a", "1"}},
      {"file:x?na%00me=v&b=2", {"x", "na", "v", "b", "2"}},
      {"file:x?a=v%00al&b=2", {"x", "a", "v", "b", "2"}},
      {"file:x?a=%3D%26", {"x", "a", "=&"}},
  };
  for (const Case& c : cases) {
    Parsed r = parse(c.name, RW | U);
    ASSERT_EQ(r.rc, VEXLOR_OK) << c.name << ": " << r.error;
    EXPECT_EQ(r.parts, c.parts) << c.name;
    // Unlike plain names, a parsed URI keeps its OPEN_URI bit.
    EXPECT_NE(r.flags & U, 0u) << c.name;
  }
}

TEST(Uri, AuthorityOtherThanLocalhostFails) {
  Parsed r = parse("file://example.com/x.db", RW | U);
  EXPECT_EQ(r.rc, VEXLOR_ERROR);
  EXPECT_EQ(r.error, "invalid uri authority: example.com");
  // A failed parse returns no block, so parts stays empty.
  EXPECT_TRUE(r.parts.empty());
  r = parse("file://localhostx/x.db", RW | U);
  // The whole authority must match; beginning with localhost is not enough.
  EXPECT_EQ(r.error, "invalid uri authority: localhostx");
}

TEST(Uri, InterpretedParameters) {
  struct Case {
    const char* name;
    uint32_t flags_in;
    ResultCode rc;
    uint32_t flags_out;  // checked on OK
    const char* error;   // checked on failure
  };
  const uint32_t RO = OPEN_READONLY;
  // mode replaces the access bits but may not ask for more than the caller allowed: rw is refused
  // for a read-only open, and rwc without OPEN_CREATE. cache simply swaps the shared and private
  // bits, whichever one was passed in.
  const Case cases[] = {
      {"file:x?mode=ro", RW | U, VEXLOR_OK, RO | U, ""},
      {"file:x?mode=rw", RW | U, VEXLOR_OK, OPEN_READWRITE | U, ""},
      {"file:x?mode=rwc", RW | U, VEXLOR_OK, RW | U, ""},
      {"file:x?mode=memory", RW | U, VEXLOR_OK, OPEN_MEMORY | U, ""},
      {"file:x?mode=rwc", RO | U, VEXLOR_ACCESS_DENIED, 0, "access mode not allowed: rwc"},
      {"file:x?mode=rw", RO | U, VEXLOR_ACCESS_DENIED, 0, "access mode not allowed: rw"},
      {"file:x?mode=rwc", OPEN_READWRITE | U, VEXLOR_ACCESS_DENIED, 0,
       "access mode not allowed: rwc"},
      {"file:x?mode=RO", RW | U, VEXLOR_ERROR, 0, "no such access mode: RO"},
      {"file:x?cache=shared", RW | U | OPEN_PRIVATE_CACHE, VEXLOR_OK,
       RW | U | OPEN_SHARED_CACHE, ""},
      {"file:x?cache=private", RW | U | OPEN_SHARED_CACHE, VEXLOR_OK,
       RW | U | OPEN_PRIVATE_CACHE, ""},
      {"file:x?cache=none", RW | U, VEXLOR_ERROR, 0, "no such cache mode: none"},
      // Names are case-sensitive; unknown ones are left for the vfs.
      {"file:x?MODE=ro&psow=0", RW | U, VEXLOR_OK, RW | U, ""},
  };
  for (const Case& c : cases) {
    Parsed r = parse(c.name, c.flags_in);
    EXPECT_EQ(r.rc, c.rc) << c.name;
    // The flags are compared on success alone; the 0 in the failing rows is a filler.
    if (c.rc == VEXLOR_OK) {
      EXPECT_EQ(r.flags, c.flags_out) << c.name;
    } else {
      EXPECT_EQ(r.error, c.error) << c.name;
      EXPECT_TRUE(r.parts.empty()) << c.name;
    }
  }
}

TEST(Uri, VfsParameterAndLookup) {
  Parsed r = parse("file:x?vfs=other&a=b", RW | U);
  // Parsing reports the name as written without checking that such a vfs exists. The lookup
  // belongs to uri_open_name, tested below.
  EXPECT_EQ(r.vfs, "other");

  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  uint32_t flags = RW | U;
  Vfs* vfs = nullptr;
  char* path = nullptr;
  char* error = nullptr;
  EXPECT_EQ(uri_open_name(nullptr, "file:x?vfs=nosuch", &flags, &vfs, &path, &error),
            VEXLOR_ERROR);
  EXPECT_STREQ(error, "no such vfs: nosuch");
  EXPECT_EQ(path, nullptr);
  // Only the message needs freeing, as the failed call left path null.
  mem_free(error);

  error = nullptr;
  EXPECT_EQ(uri_open_name(nullptr, "plain.db", &flags, &vfs, &path, &error), VEXLOR_OK);
  // With neither a parameter nor a default name the result is the vfs that a null lookup finds.
  EXPECT_EQ(vfs, vfs_find(nullptr));
  // EXPECT_STREQ accepts two null pointers, so this demands null and not an empty string.
  EXPECT_STREQ(uri_parameter(path, "a"), nullptr);
  mem_free(path);
}

TEST(Uri, ParameterLookup) {
  uint32_t flags = RW | U;
  char* path = nullptr;
  const char* vfs = nullptr;
  char* error = nullptr;
  ASSERT_EQ(uri_parse(nullptr, "file:x?a=1&psow=0&b", &flags, &path, &vfs, &error), VEXLOR_OK);
  EXPECT_STREQ(uri_parameter(path, "psow"), "0");
  // A parameter without a value gives an empty string, which keeps it distinct from the null of an
  // absent one.
  EXPECT_STREQ(uri_parameter(path, "b"), "");
  EXPECT_EQ(uri_parameter(path, "x"), nullptr);
  // The block stores names and values alike, so the lookup must advance in pairs to avoid matching
  // the value of a.
  EXPECT_EQ(uri_parameter(path, "1"), nullptr);  // values are not names
  mem_free(path);
}

}  // namespace
