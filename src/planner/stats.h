// Planner statistics: the row estimates of tables and indexes, from the
// vexlor_stat1 table when a database has one, else defaults.
#pragma once

#include "core/result.h"

struct Connection;
struct IndexDef;

// Gives ix the estimates of an index without statistics: entry 0 the
// table's rows (at least 10), then 10, 9, 8, 7, 6 rows per prefix value
// (then 5), and 1 for the full key of a unique index.
void stats_default_estimates(IndexDef* ix);

// Resets every index of database `database` to its defaults, then reads
// the rows of its vexlor_stat1 table (inside the caller's read
// transaction).  ERROR when the database has no such table (callers that
// load the schema ignore that); out of memory marks the connection.
[[nodiscard]] ResultCode stats_load(Connection* conn, int database);
