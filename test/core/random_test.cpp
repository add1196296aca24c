#include "core/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// RC4 with a 256-byte key, written out from its definition.
std::vector<unsigned char> rc4_stream(const std::array<unsigned char, 256>& key, size_t n) {
  unsigned char s[256];
  for (int i = 0; i < 256; i++) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; i++) {
    j = (j + s[i] + key[i]) & 255;
    std::swap(s[i], s[j]);
  }
  std::vector<unsigned char> out;
  for (int i = 0, j = 0; out.size() < n;) {
    i = (i + 1) & 255;
    j = (j + s[i]) & 255;
    std::swap(s[i], s[j]);
    out.push_back(s[(s[i] + s[j]) & 255]);
  }
  return out;
}

TEST(Random, Rc4StreamOfAFixedSeedAcrossSplitRequests) {
  std::array<unsigned char, 256> seed;
  for (int i = 0; i < 256; i++) seed[i] = static_cast<unsigned char>(i * 7 + 3);
  random_set_seed_for_test(seed.data());
  std::vector<unsigned char> got(1000);
  random_bytes(1, got.data());
  random_bytes(6, got.data() + 1);
  random_bytes(993, got.data() + 7);
  EXPECT_EQ(got, rc4_stream(seed, 1000));
}

TEST(Random, PublishedVectorForTheKeyKey) {
  // "Key" repeated over the 256 bytes is the standard RC4 key schedule of
  // the key "Key", whose stream starts EB 9F 77 81 B7 34 CA 72 A7.
  std::array<unsigned char, 256> seed;
  for (int i = 0; i < 256; i++) seed[i] = static_cast<unsigned char>("Key"[i % 3]);
  random_set_seed_for_test(seed.data());
  unsigned char got[9];
  random_bytes(9, got);
  const unsigned char want[9] = {0xEB, 0x9F, 0x77, 0x81, 0xB7, 0x34, 0xCA, 0x72, 0xA7};
  EXPECT_EQ(0, memcmp(got, want, 9));
}

TEST(Random, ReseedRequestRestartsTheStream) {
  std::array<unsigned char, 256> seed{};
  seed[0] = 1;
  random_set_seed_for_test(seed.data());
  unsigned char a[16], b[16];
  random_bytes(16, a);
  random_set_seed_for_test(seed.data());
  random_bytes(0, b);        // a reseed request alone produces nothing
  random_bytes(5, nullptr);  // nor does a null buffer
  random_bytes(16, b);
  EXPECT_EQ(0, memcmp(a, b, 16));
}

}  // namespace
