// The error state of a connection and the exit rule of public operations.
//
// A connection keeps the most recent result code (full width, extended)
// in err_code and an optional message in err_message.  Internal routines
// return codes upward unchanged; a public operation stores its outcome
// with set_error / set_error_message and returns api_exit(conn, code),
// so callers see primary codes while err_code keeps the extended one.
// Reporting never fails: a message that cannot be stored is dropped and
// the code alone kept.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;

// err_code = code; an existing message becomes NULL (its text released).
void set_error(Connection* conn, int code);
// err_code = code and the formatted message (engine conversions,
// connection memory) as the message; a null format is set_error.
void set_error_message(Connection* conn, int code, const char* format, ...);

// 7 for a null connection; misuse (logged) for one that fails the
// open-busy-or-sick test; 7 while out_of_memory; else err_code & err_mask.
int conn_errcode(Connection* conn);
// The full-width code (err_code), with the same null/state rules.
int conn_extended_errcode(Connection* conn);
// UTF-8 text borrowed until the next call on the connection.
const char* conn_errmsg(Connection* conn);
// UTF-16 (native order) text borrowed until the next call on the
// connection.  Clears out_of_memory afterwards.
const void* conn_errmsg16(Connection* conn);

// The last step of a public operation that can allocate: reports an
// out-of-memory condition once (as 7) and masks the code.
int api_exit(Connection* conn, int code);
