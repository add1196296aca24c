// A string-keyed hash table with case-insensitive (ASCII) keys.
//
// Used for the schema's tables, indexes and triggers, for collations and
// for virtual-table modules.  All elements sit on one doubly linked list
// (iteration order); a bucket array, built once the table holds ten
// elements, points into that list.  Keys are borrowed: the key text is
// owned by the data it maps to and must live as long as the entry.
// Element and bucket memory comes from the process heap (mem_alloc).
// Not thread-safe: the owner's lock (usually the connection's) guards it.
#pragma once

#include <cstdint>

struct HashElem {
  HashElem* next;    // next element in the table's list
  HashElem* prev;    // previous element in the table's list
  void* data;        // never null
  const char* key;   // borrowed from data
};

struct HashBucket {
  int32_t count;     // elements of this bucket
  HashElem* chain;   // first element of this bucket in the table's list
};

struct Hash {
  uint32_t bucket_count;  // 0 while there is no bucket array
  uint32_t count;         // number of elements
  HashElem* first;        // head of the list of all elements
  HashBucket* buckets;    // bucket array or null; owned by the table
};

// Makes an empty table (no memory is allocated).
void hash_init(Hash* h);
// The data stored under key (case-insensitive), or null when absent.
// Borrowed.
void* hash_find(const Hash* h, const char* key);
// Stores data under key and returns the data previously stored there
// (null when the key is new).  Null data removes the entry (returning its
// old data).  If a new element cannot be allocated the table is unchanged
// and `data` itself is returned, so a caller detects out of memory by
// comparing the result with its argument.
void* hash_insert(Hash* h, const char* key, void* data);
// Frees all elements and the bucket array; the data is not touched.
void hash_clear(Hash* h);

// Iteration in list order: for (HashElem* e = hash_first(h); e; e = e->next).
inline HashElem* hash_first(const Hash* h) { return h->first; }
