// File names given to conn_open: plain paths and "file:" URIs.
//
// A parsed name is one block: the path, then name/value pairs of
// zero-terminated strings, ended by an empty name.  A plain name is its
// copy followed by two zero bytes, so every consumer (the vfs included)
// reads both forms the same way.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Vfs;

// Parses `name` under the open flags *flags (adjusted in place in every
// case: the URI bit, the cache bits and the access bits of a mode
// parameter).  On OK, *path is the parsed block (owned by the caller,
// mem_free) and *vfs_name the vfs parameter's value (borrowed from *path)
// or `default_vfs`.  On failure *path is null and *error the message
// (owned by the caller, mem_free; null when memory ran out, which gives
// VEXLOR_NO_MEMORY).  Results: OK; ERROR for a bad authority or an
// unknown cache/access mode; ACCESS_DENIED for a mode beyond the caller's
// rights; NO_MEMORY.  Does not look the vfs up.
ResultCode uri_parse(const char* default_vfs, const char* name, uint32_t* flags, char** path,
                     const char** vfs_name, char** error);

// uri_parse followed by the vfs lookup ("no such vfs: %s", ERROR); *vfs is
// set on OK.
ResultCode uri_open_name(const char* default_vfs, const char* name, uint32_t* flags, Vfs** vfs,
                         char** path, char** error);

// The value of parameter `key` (case-sensitive) of a parsed block, or
// null.  Borrowed from the block.
const char* uri_parameter(const char* path, const char* key);
