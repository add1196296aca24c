// Stages shared by the files of compiler/select.  Not for other folders.
#pragma once

struct ParseContext;
struct SelectNode;

// Where the rows of a select go.
inline constexpr int SELECT_DEST_OUTPUT = 9;   // ResultRow to the caller
inline constexpr int SELECT_DEST_MEMORY = 10;  // first column of the first row into `param`
inline constexpr int SELECT_DEST_SET = 11;     // one-column records into ephemeral index `param`
inline constexpr int SELECT_DEST_EXISTS = 3;   // 1 into `param` when a row exists
inline constexpr int SELECT_DEST_UNION = 1;    // the row as a key into ephemeral index `param`
inline constexpr int SELECT_DEST_EXCEPT = 2;   // the row's key deleted from index `param`
// The row as a key into index `param2` when index `param` holds it.
inline constexpr int SELECT_DEST_INTERSECT = 15;
inline constexpr int SELECT_DEST_TABLE = 14;   // the row appended to ephemeral table `param`
// The queues of a recursive query.  FIFO appends the row to table
// `param`; QUEUE inserts (ORDER BY values, sequence number, the row as a
// record) into index `param`, so that the smallest key comes out first.
// The DISTINCT forms first skip a row already in index `param2` (and add
// it there).
inline constexpr int SELECT_DEST_FIFO = 5;
inline constexpr int SELECT_DEST_DISTINCT_FIFO = 6;
inline constexpr int SELECT_DEST_QUEUE = 7;
inline constexpr int SELECT_DEST_DISTINCT_QUEUE = 8;
// Each row goes to the consumer of co-routine register `param`: copied
// into the registers from `first` on, or, when `param2` is not 0, made a
// record in register `param2`; then `Yield`.
inline constexpr int SELECT_DEST_COROUTINE = 13;

struct ExprItems;

struct SelectTarget {
  int kind;        // SELECT_DEST_*
  int param;       // register or cursor, by kind
  char affinity;   // SELECT_DEST_SET: affinity of the stored values (0 none)
  int param2;      // SELECT_DEST_INTERSECT: the index that receives the rows
  int first;       // SELECT_DEST_COROUTINE: the registers that receive a row
  ExprItems* order_by;  // SELECT_DEST_QUEUE kinds: result columns by number
};

// LIMIT and OFFSET counters.  *limit_reg receives the LIMIT counter (0
// when there is none) and *offset_reg the OFFSET counter (0 when none).
// A LIMIT of zero jumps to `end`; a negative LIMIT means no limit.  A
// non-positive OFFSET counts as 0.
void select_code_limit(ParseContext* pc, SelectNode* s, int end, int* limit_reg, int* offset_reg);

// Sorting with a LIMIT: a sort index never holds more rows than LIMIT +
// OFFSET.  code_sort_capacity emits (before the loop) the counter of the
// rows the index may still take: LIMIT + OFFSET, or -1 (never full) when
// the LIMIT is not positive, and returns its register.
// code_sort_insert inserts record `rec` into the index and, once the
// counter has run out, drops the index's last entry.
int code_sort_capacity(ParseContext* pc, int limit, int offset);
void code_sort_insert(ParseContext* pc, int sort_cursor, int rec, int keep);

// True when the select (already checked to have a FROM clause and no
// compound, WITH, GROUP BY or HAVING) can be compiled by
// select_compile_from once resolved.
bool select_from_supported(const SelectNode* s);

// Compiles a resolved select over FROM tables into `target`: the planner
// loop, WHERE, DISTINCT, LIMIT and OFFSET and the disposal of each row.
// Errors go to the ParseContext.
void select_compile_from(ParseContext* pc, SelectNode* s, const SelectTarget* target);

// Hands the row in base .. base + count - 1 to the destination.  `done`
// ends the select (a scalar or EXISTS subquery needs one row).
void select_dispose_row(ParseContext* pc, const SelectTarget* target, int base, int count, int done);
// Appends r[base..base+count) as a new row of the ephemeral table at
// `cursor` (a new rowid, the append hint).
void select_append_row(ParseContext* pc, int cursor, int base, int count);

// True when an aggregate select can be compiled by
// select_compile_aggregate (no GROUP BY or HAVING yet).
bool select_aggregate_supported(const SelectNode* s);
// Compiles a resolved aggregate select without GROUP BY into `target`.
// Forms it does not handle note "SELECT" as not yet compiled.
void select_compile_aggregate(ParseContext* pc, SelectNode* s, const SelectTarget* target);

// Compiles one resolved arm (its prior arms ignored) into `target`:
// aggregate, over tables, or a single row without FROM.
void select_compile_arm(ParseContext* pc, SelectNode* s, const SelectTarget* target);

// Compiles the resolved compound whose rightmost arm is `s` into
// `target`.  Errors go to the ParseContext; forms not built yet note
// "SELECT" as not yet compiled.
void select_compile_compound(ParseContext* pc, SelectNode* s, const SelectTarget* target);

// Fills the ephemeral table of every FROM item that is a subquery or a
// view (the item's cursor), before the loops read it.  False after an
// error, or when a subquery is of a form not built yet ("SELECT" is then
// noted as not yet compiled).
bool select_materialize_from(ParseContext* pc, SelectNode* s);

// Compiles the recursive query whose rightmost arm (the recursive step)
// is `s` into `target`: the initial arms fill a queue; each row taken
// from the queue is output and then fed to the recursive step, whose
// rows join the queue.  Errors go to the ParseContext.
void select_compile_recursive(ParseContext* pc, SelectNode* s, const SelectTarget* target);

// The queue destinations (SELECT_DEST_FIFO .. SELECT_DEST_DISTINCT_QUEUE)
// of the row in base .. base + count - 1.
void select_dispose_queued(ParseContext* pc, const SelectTarget* target, int base, int count);

// Compiles the sub-select of FROM item `item` as a co-routine whose rows
// the planner's loop reads through a pseudo-table on the item's cursor
// (the item is marked via_coroutine).  False after an error or when the
// sub-select is of a form not built yet.
struct FromItem;
bool select_from_coroutine(ParseContext* pc, FromItem* item);

// Merges the FROM subqueries (and views) of s that can be merged into s
// itself (see select_flatten.cpp).  s must be resolved and not yet coded.
void select_flatten_from(ParseContext* pc, SelectNode* s);

// True when s (its own arm, and its subqueries) reads the row id of the
// FROM item at `cursor`: only a stored subquery has row ids.
bool select_reads_rowid(SelectNode* s, int cursor);
