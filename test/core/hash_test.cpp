/*
 * Tests a hash table with case-insensitive string keys, from its bucket growth to its behaviour
 * when memory runs out. One call, hash_insert, adds, replaces and, when the data is null, removes.
 * It returns the previous data, null if there was none, or the new data itself when the element
 * could not be allocated. FaultMem makes chosen requests fail and shows whether blocks are left
 * over, while Keys owns the strings that the table points to.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/mem.h"
#include "fault_mem.h"

namespace {

// Built with snprintf: some compilers warn falsely (-Wrestrict) on
// concatenating literals and std::to_string in optimised builds.
std::string name(const char* prefix, unsigned i) {
  char buf[48];
  snprintf(buf, sizeof(buf), "%s%u", prefix, i);
  return buf;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keys must outlive their entries: keep them in a stable pool.
struct Keys {
  // Holds pointers because a growing vector would move the strings themselves, and a short string
  // keeps its characters inside the object, so earlier c_str() results would dangle.
  std::vector<std::string*> owned;
  const char* make(const std::string& s) {
    owned.push_back(new std::string(s));
    return owned.back()->c_str();
  }
  ~Keys() {
    for (auto* s : owned) delete s;
  }
};

TEST(Hash, BucketsAppearAtTheTenthInsertAndGrowToTheCap) {
  FaultMem fault;
  Hash h;
  hash_init(&h);
  Keys keys;
  int data = 0;
  for (int i = 1; i <= 9; i++) {
    EXPECT_EQ(hash_insert(&h, keys.make(name("k", i)), &data), nullptr);
    EXPECT_EQ(h.bucket_count, 0u) << i;
    EXPECT_EQ(h.buckets, nullptr);
  }
  hash_insert(&h, keys.make("k10"), &data);
  EXPECT_GE(h.bucket_count, 20u);  // more when the block's usable size allows
  EXPECT_LE(h.bucket_count, 21u);
  uint32_t first = h.bucket_count;
  // With 20 buckets the loop stops at 40 entries. "grow" is the 41st, passes twice the bucket
  // count and would ask for 82 buckets.
  for (uint32_t i = 11; i <= 2 * first; i++) hash_insert(&h, keys.make(name("k", i)), &data);
  EXPECT_EQ(h.bucket_count, first);  // not yet more than twice the buckets
  hash_insert(&h, keys.make("grow"), &data);
  EXPECT_EQ(h.bucket_count, 64u);  // 2 x count would be more: capped
  for (int i = 0; i < 300; i++) hash_insert(&h, keys.make(name("more", i)), &data);
  EXPECT_EQ(h.bucket_count, 64u);
  EXPECT_EQ(hash_find(&h, "K7"), &data);
  EXPECT_EQ(hash_find(&h, "MORE299"), &data);
  hash_clear(&h);
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(fault.outstanding(), 0);
}

TEST(Hash, BehavesLikeACaseInsensitiveMap) {
  const unsigned seed = 4242;
  std::mt19937 rng(seed);
  FaultMem fault;
  Hash h;
  hash_init(&h);
  Keys keys;
  std::map<std::string, int*> model;
  std::vector<int> values(64);
  const char* names[] = {"alpha", "Beta", "GAMMA", "delta", "t", "T1", "t2", "idx_a", "x"};
  for (int step = 0; step < 5000; step++) {
    // Different prefixes can form the same key: "t" with 11 and "T1" with 1 are both "t11" once
    // case is ignored.
    std::string key = name(names[rng() % 9], static_cast<unsigned>(rng() % 12));
    if (rng() % 2) key = lower(key);
    // About a quarter of the steps pass null, which removes the key, or does nothing if it is
    // absent.
    int* data = rng() % 4 == 0 ? nullptr : &values[rng() % 64];
    auto it = model.find(lower(key));
    int* old = it == model.end() ? nullptr : it->second;
    EXPECT_EQ(hash_insert(&h, keys.make(key), data), old) << "seed " << seed << " step " << step;
    if (data == nullptr) {
      model.erase(lower(key));
    } else {
      model[lower(key)] = data;
    }
    ASSERT_EQ(h.count, model.size());
    if (step % 97 == 0) {
      size_t listed = 0;
      for (HashElem* e = hash_first(&h); e != nullptr; e = e->next) {
        EXPECT_EQ(model[lower(e->key)], e->data);
        // The back links are checked too, since removal from the middle of the list depends on
        // them.
        if (e->next != nullptr) {
          EXPECT_EQ(e->next->prev, e);
        }
        listed++;
      }
      EXPECT_EQ(listed, model.size());
    }
  }
  for (const auto& [key, data] : model) EXPECT_EQ(hash_find(&h, key.c_str()), data);
  EXPECT_EQ(hash_find(&h, "absent"), nullptr);
  // Removing every entry clears the table, bucket array included.
  for (const auto& entry : model) hash_insert(&h, entry.first.c_str(), nullptr);
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(h.buckets, nullptr);
  EXPECT_EQ(h.first, nullptr);
  EXPECT_EQ(fault.outstanding(), 0);
}

TEST(Hash, OutOfMemoryReturnsTheNewDataAndChangesNothing) {
  Hash h;
  hash_init(&h);
  int a = 1, b = 2;
  EXPECT_EQ(hash_insert(&h, "a", &a), nullptr);
  {
    FaultMem fault;
    fault.fail_at(1, true);
    // For a new key success returns null, so getting &b back means that b was not stored.
    EXPECT_EQ(hash_insert(&h, "b", &b), &b);
    EXPECT_EQ(hash_insert(&h, "A", &b), &a);  // replacing needs no memory
  }
  EXPECT_EQ(h.count, 1u);
  EXPECT_EQ(hash_find(&h, "b"), nullptr);
  EXPECT_EQ(hash_find(&h, "a"), &b);
  // A failed bucket rebuild keeps the table working without buckets.
  Keys keys;
  {
    FaultMem fault;
    // With "a" already there, these eight bring the count to nine, so the next insert is the one
    // that builds buckets.
    for (int i = 0; i < 8; i++) hash_insert(&h, keys.make(name("n", i)), &a);
    fault.fail_at(2, false);  // the element succeeds, the bucket array fails
    // Null means success: losing the bucket array is not an error for the caller, and lookups then
    // work on the list alone.
    EXPECT_EQ(hash_insert(&h, "tenth", &b), nullptr);
    EXPECT_EQ(fault.failures(), 1);
  }
  EXPECT_EQ(h.count, 10u);
  EXPECT_EQ(h.buckets, nullptr);
  EXPECT_EQ(hash_find(&h, "TENTH"), &b);
  EXPECT_EQ(hash_find(&h, "n3"), &a);
  hash_clear(&h);
}

}  // namespace
