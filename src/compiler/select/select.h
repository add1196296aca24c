// The select compiler's services for other compilers: the result set of
// a select as a table (views, CREATE TABLE AS) and the columns of a view.
#pragma once

struct ParseContext;
struct SelectNode;
struct TableDef;

// Prepares s (expansion and name resolution, in the context's current
// scope) and returns a transient table (reference count 1, owned by the
// caller: table_def_unref) whose columns carry the unique result names,
// the declared types, the affinities (blob 'A' when none) and the
// collations of s's results.  Null after an error (reported on the
// context) or on out of memory.
TableDef* select_result_table(ParseContext* pc, SelectNode* s);

// Computes the columns of view `t` from a copy of its select unless they
// are known.  A view met again while its own columns are computed is
// "view %s is circularly defined".  0 on success, non-zero after an
// error (the view is then left without columns).
int view_column_names(ParseContext* pc, TableDef* t);

// Compiles s into the ephemeral table or B-tree open on `cursor`: each
// row becomes a record appended with a new rowid.  Errors go to the
// context; forms not built note "SELECT" as not yet compiled.
void select_compile_into_table(ParseContext* pc, SelectNode* s, int cursor);

// Compiles s as a co-routine: `InitCoroutine` on a new register, the
// body yielding each row in the `count` registers starting at *first
// (allocated here), `EndCoroutine`.  Returns the co-routine's register
// (the consumer's `Yield` operand), or 0 after an error.  s must be
// prepared already.
int select_compile_coroutine(ParseContext* pc, SelectNode* s, int* first, int count);

// Installs the select compiler as the expression coder's subquery
// compiler.  Every statement compiler whose expressions may hold
// subqueries calls it before coding them.
void select_compiler_install();

// Forgets the computed columns of every view of the connection, so that
// each is computed again at its next use (after a table or view it may
// read was dropped).
struct Connection;
void view_discard_columns(Connection* conn);
