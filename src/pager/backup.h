// Online backup: copies the pages of one database (the source, a
// database of a source connection) into another (the destination) in
// steps of a chosen number of pages while the source stays usable.
//
// Writes to the source through this process after a page was copied
// are copied again (the source pager reports every page it writes); any
// other change of the source (its cache was reset) makes the backup
// start over from page 1.  The destination is locked with an exclusive
// write transaction from the first step until the copy completes or the
// backup is finished.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;
struct Backup;

// A backup from database `src_name` of `src` into `dest_name` of `dest`,
// owned by the caller (backup_finish); null on failure with the code and
// message on `dest`: "source and destination must be distinct",
// "unknown database %s", "destination database is in use", "out of
// memory".  The destination takes the source's page size when its own
// is not fixed yet.
Backup* backup_init(Connection* dest, const char* dest_name, Connection* src,
                    const char* src_name);
// Copies up to n pages (all remaining for n < 0): VEXLOR_OK with pages
// left, VEXLOR_DONE once the destination holds the whole source, BUSY or
// LOCKED (the backup may be stepped again), or another error, which
// sticks.
ResultCode backup_step(Backup* backup, int n);
// Ends the backup (rolling back an unfinished destination transaction)
// and frees it.  OK when the last step was DONE, else the last result,
// also stored on the destination connection.  Null gives OK.
ResultCode backup_finish(Backup* backup);
// As of the last step.
uint32_t backup_remaining(const Backup* backup);
uint32_t backup_page_count(const Backup* backup);
