// The structural check of a database file on disk (see check_file.cpp).
#pragma once

#include <string>
#include <vector>

// The problems found in the file at `path` (empty: sound).  *readable is
// false when the file cannot be read at all.  A file with a hot journal
// beside it must be recovered (opened and read) first.
std::vector<std::string> check_database_file(const std::string& path, bool* readable);
