// The string-keyed hash table.
#include "core/hash.h"

#include "core/mem.h"

namespace {

// Bucket arrays never exceed this many bytes (64 buckets).
constexpr uint32_t kMaxBucketBytes = 1024;

// Changes only the ASCII capitals ('A', 65, becomes 97); bytes above 127 pass through, so
// non-ASCII letters match only byte for byte.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Folds case just as keys_equal does, because keys that compare equal must land in the same
// bucket. "Ab" and "aB" both give 97, then 776 ^ 97 ^ 98 = 779.
uint32_t key_hash(const char* key) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; p++) {
    h = (h << 3) ^ h ^ lower(*p);
  }
  return h;
}

bool keys_equal(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  // If b ends first, its 0 differs from the byte in a and stops the loop, so neither string is
  // read past its end. For "ab" and "abc" the loop ends at 0 against 'c', which the last
  // comparison rejects.
  while (*x != 0 && lower(*x) == lower(*y)) {
    x++;
    y++;
  }
  return lower(*x) == lower(*y);
}

// Links e into the list before the first element of its bucket (or at
// the head of the list) and makes it the bucket's first element.
void link_element(Hash* h, HashBucket* bucket, HashElem* e) {
  HashElem* head = nullptr;
  if (bucket != nullptr) {
    // The count decides, not the chain: an emptied bucket may still point at a neighbour's
    // element.
    head = bucket->count != 0 ? bucket->chain : nullptr;
    bucket->count++;
    bucket->chain = e;
  }
  if (head != nullptr) {
    // Going in directly before the head keeps a bucket's elements adjacent in the list, which
    // find_element needs when it walks count elements from chain.
    e->next = head;
    e->prev = head->prev;
    if (head->prev != nullptr) {
      head->prev->next = e;
    } else {
      h->first = e;
    }
    head->prev = e;
  } else {
    e->next = h->first;
    if (h->first != nullptr) h->first->prev = e;
    e->prev = nullptr;
    h->first = e;
  }
}

// Rebuilds the bucket array with about `wanted` buckets.  On allocation
// failure the table keeps its old array (lookups stay correct, only
// slower).
void rehash(Hash* h, uint32_t wanted) {
  if (wanted * sizeof(HashBucket) > kMaxBucketBytes) wanted = kMaxBucketBytes / sizeof(HashBucket);
  if (wanted == h->bucket_count) return;
  HashBucket* fresh = static_cast<HashBucket*>(mem_alloc(static_cast<int64_t>(wanted) * sizeof(HashBucket)));
  if (fresh == nullptr) return;
  // The allocator may grant more than was asked for, so the bucket count comes from the usable
  // size and is capped again.
  uint32_t n = static_cast<uint32_t>(mem_size(fresh)) / sizeof(HashBucket);
  if (n * sizeof(HashBucket) > kMaxBucketBytes) n = kMaxBucketBytes / sizeof(HashBucket);
  for (uint32_t i = 0; i < n; i++) fresh[i] = HashBucket{0, nullptr};
  mem_free(h->buckets);
  h->buckets = fresh;
  h->bucket_count = n;
  HashElem* e = h->first;
  h->first = nullptr;
  while (e != nullptr) {
    // Saved first because link_element overwrites e->next. Relinking also changes the iteration
    // order.
    HashElem* next = e->next;
    link_element(h, &fresh[key_hash(e->key) % n], e);
    e = next;
  }
}

// The element holding key and, when asked, its bucket.
HashElem* find_element(const Hash* h, const char* key, HashBucket** bucket_out) {
  HashElem* e;
  uint32_t count;
  HashBucket* bucket = nullptr;
  if (h->buckets != nullptr) {
    bucket = &h->buckets[key_hash(key) % h->bucket_count];
    e = bucket->chain;
    count = static_cast<uint32_t>(bucket->count);
  } else {
    e = h->first;
    count = h->count;
  }
  if (bucket_out != nullptr) *bucket_out = bucket;
  for (; count > 0 && e != nullptr; count--, e = e->next) {
    if (keys_equal(e->key, key)) return e;
  }
  return nullptr;
}

void remove_element(Hash* h, HashElem* e, HashBucket* bucket) {
  if (e->prev != nullptr) {
    e->prev->next = e->next;
  } else {
    h->first = e->next;
  }
  if (e->next != nullptr) e->next->prev = e->prev;
  if (bucket != nullptr) {
    // When e was the bucket's last element, chain now points into another bucket or is null; the
    // count of 0 marks it as empty.
    if (bucket->chain == e) bucket->chain = e->next;
    bucket->count--;
  }
  mem_free(e);
  h->count--;
  if (h->count == 0) hash_clear(h);
}

}  // namespace

void hash_init(Hash* h) {
  h->bucket_count = 0;
  h->count = 0;
  h->first = nullptr;
  h->buckets = nullptr;
}

void* hash_find(const Hash* h, const char* key) {
  HashElem* e = find_element(h, key, nullptr);
  return e != nullptr ? e->data : nullptr;
}

void* hash_insert(Hash* h, const char* key, void* data) {
  HashBucket* bucket;
  HashElem* e = find_element(h, key, &bucket);
  if (e != nullptr) {
    void* old = e->data;
    if (data == nullptr) {
      remove_element(h, e, bucket);
    } else {
      e->data = data;
      // The old key text may belong to the data being replaced, so the entry must switch to the
      // new key too.
      e->key = key;
    }
    return old;
  }
  if (data == nullptr) return nullptr;
  e = static_cast<HashElem*>(mem_alloc(sizeof(HashElem)));
  if (e == nullptr) return data;
  e->key = key;
  e->data = data;
  h->count++;
  // With no array, the tenth insertion asks for 20 buckets; an array of 20 grows at the 41st
  // element, where 82 is capped. The new element is counted but not yet linked, so rehash moves
  // only the others.
  if (h->count >= 10 && h->count > 2 * h->bucket_count) {
    rehash(h, h->count * 2);
    // A successful rehash frees the array that bucket pointed into, so it must be looked up again.
    if (h->buckets != nullptr) bucket = &h->buckets[key_hash(key) % h->bucket_count];
  }
  link_element(h, bucket, e);
  return nullptr;
}

void hash_clear(Hash* h) {
  HashElem* e = h->first;
  while (e != nullptr) {
    HashElem* next = e->next;
    mem_free(e);
    e = next;
  }
  mem_free(h->buckets);
  hash_init(h);
}
