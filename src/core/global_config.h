// The process-wide configuration and its defaults.  Written only before
// the library is initialised (lib_config refuses afterwards), read
// without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/mem.h"
#include "core/mutex.h"
#include "core/result.h"

struct GlobalConfig {
  bool memory_accounting = true;
  bool core_mutex = true;
  bool full_mutex = true;
  bool open_uri = false;          // accept URIs without the URI open flag
  bool covering_index_scan = true;
  bool shared_cache = false;
  int32_t max_string_length = 0x7ffffffe;
  int32_t lookaside_slot_size = 128;
  int32_t lookaside_slot_count = 500;
  int64_t mmap_size = 0;
  int64_t mmap_max = 0x7fff0000;
  int32_t sorter_merge_size = 250;
  void* scratch = nullptr;
  int32_t scratch_size = 0;
  int32_t scratch_count = 0;
  void* page_cache = nullptr;
  int32_t page_cache_size = 0;
  int32_t page_cache_count = 0;
  LogCallback log_callback = nullptr;
  void* log_arg = nullptr;
  MemMethods mem_methods = {};       // all null: defaults chosen at init
  MutexMethods mutex_methods = {};   // all null: defaults chosen at init
  // Page-cache methods table (its type belongs to the page cache), borrowed:
  // the table must outlive the library.  Null: the built-in page cache.
  // Set by lib_initialize once every step succeeded, cleared by
  // lib_shutdown.  Read without a lock, hence atomic.
  std::atomic<bool> initialized{false};
};

extern GlobalConfig global_config;
