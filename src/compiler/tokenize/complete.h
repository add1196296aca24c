// Whether a text ends with a complete SQL statement.
#pragma once

// 1 when the zero-terminated UTF-8 text ends with one or more complete
// statements (a semicolon that does not sit inside a string, a comment,
// a quoted name or the body of CREATE TRIGGER), else 0.  Allocates
// nothing.
int sql_complete(const char* sql);
