// Expression code generation and the services every statement compiler
// shares: the program and its prologue, registers, labels, the column
// cache, constant factoring, conditional jumps, IN, subqueries and the
// statement epilogue.
//
// All state lives in the ParseContext.  Registers handed out by
// expr_code_target may belong to the column cache or to the constant
// list: callers read them and never change them.  Failures are reported
// through parse_error; code generation then goes on producing unused
// instructions and the statement fails at its end.
#pragma once

#include <cstdint>

struct CollationDef;
struct ExprItems;
struct ExprNode;
struct IndexDef;
struct KeyDesc;
struct ParseContext;
struct Program;
struct SelectNode;
struct Statement;
struct TableDef;

// ---- The program ----
// The statement being built, created on first use with Init as its
// first instruction.  Owned by the context until prepare takes it; null
// on out of memory.
Statement* codegen_statement(ParseContext* pc);
// Its program, or null.
Program* codegen_program(ParseContext* pc);
// Appends an instruction to the context's program (address, or 1 on
// failure as program_add_op does).
int emit(ParseContext* pc, int opcode, int p1 = 0, int p2 = 0, int p3 = 0);
int emit4(ParseContext* pc, int opcode, int p1, int p2, int p3, const void* p4, int kind);
int emit_label(ParseContext* pc);
void place_label(ParseContext* pc, int label);
int current_address(ParseContext* pc);
// The address of a Once instruction with the next once flag; its p2
// must be patched to the end of the once-block.
int code_once(ParseContext* pc);

// ---- Registers ----
int reg_alloc(ParseContext* pc);
int reg_alloc_n(ParseContext* pc, int n);  // first of n new registers
int reg_get_temp(ParseContext* pc);
void reg_release_temp(ParseContext* pc, int reg);
int reg_get_temp_range(ParseContext* pc, int n);
void reg_release_temp_range(ParseContext* pc, int first, int n);

// ---- Column cache ----
void cache_push(ParseContext* pc);
void cache_pop(ParseContext* pc);
void cache_store(ParseContext* pc, int cursor, int column, int reg);
void cache_remove_range(ParseContext* pc, int first, int n);
void cache_clear(ParseContext* pc);
void cache_affinity_change(ParseContext* pc, int first, int n);
// Value of column `column` (-1 rowid) of `table` at cursor `cursor`:
// the cached register, or one read into target (and cached when p5 is
// 0).
int expr_code_get_column(ParseContext* pc, TableDef* table, int column, int cursor, int target,
                         uint8_t p5);
// Emits the read of one column without consulting the cache.
void expr_code_get_column_of_table(ParseContext* pc, TableDef* table, int cursor, int column,
                                   int target);

// ---- Expressions ----
// The register that holds the value of e: target, or another register
// the caller must not change.
int expr_code_target(ParseContext* pc, ExprNode* e, int target);
// The value of e in target.
void expr_code(ParseContext* pc, ExprNode* e, int target);
// The value of e in some register; *release receives the register to
// give back with reg_release_temp (0 when none).
int expr_code_temp(ParseContext* pc, ExprNode* e, int* release);
inline constexpr int CODE_LIST_COPY = 1;    // deep Copy instead of SCopy
inline constexpr int CODE_LIST_FACTOR = 2;  // constant items go to the prologue
int expr_code_list(ParseContext* pc, ExprItems* list, int target, int flags);
// Adds a copy of e to the constant list, computed into reg by the
// prologue.  With reusable, later equal constants may share reg.
void expr_code_at_init(ParseContext* pc, ExprNode* e, int reg, bool reusable);

// ---- Conditional jumps ----
inline constexpr int JUMP_IF_NULL = 0x10;
void expr_if_true(ParseContext* pc, ExprNode* e, int label, int jump_if_null);
void expr_if_false(ParseContext* pc, ExprNode* e, int label, int jump_if_null);

// ---- IN and subqueries ----
inline constexpr int IN_KIND_ROWID = 1;
inline constexpr int IN_KIND_EPHEMERAL = 2;
inline constexpr int IN_KIND_INDEX_ASC = 3;
inline constexpr int IN_KIND_INDEX_DESC = 4;
inline constexpr int IN_KIND_NOOP = 5;
inline constexpr int IN_LOOKUP_NOOP_OK = 0x01;
inline constexpr int IN_LOOKUP_MEMBERSHIP = 0x02;
inline constexpr int IN_LOOKUP_LOOP = 0x04;
void expr_code_in(ParseContext* pc, ExprNode* e, int label_false, int label_null);
int expr_find_in_index(ParseContext* pc, ExprNode* e, int flags, int* has_null_reg);
int expr_code_subselect(ParseContext* pc, ExprNode* e, int has_null_reg, bool rowid_set);

// How a subquery's rows are delivered when it is compiled for an
// expression (the select compiler implements these destinations).
inline constexpr int SUBSELECT_SET = 1;     // rows into ephemeral index `param`
inline constexpr int SUBSELECT_MEMORY = 2;  // first column of the first row into `param`
inline constexpr int SUBSELECT_EXISTS = 3;  // 1 into `param` when a row exists
// Installed by the select compiler; without it a subquery in an
// expression reports that it cannot be compiled.
using SubselectCompiler = void (*)(ParseContext* pc, SelectNode* s, int destination, int param,
                                   char affinity);
extern SubselectCompiler subselect_compiler;

// Installed by the aggregate compiler: the register holding an AGG_CALL
// or AGG_COLUMN_REF whose node carries its aggregate descriptor.
using AggregateCoder = int (*)(ParseContext* pc, ExprNode* e, int target);
extern AggregateCoder aggregate_coder;

// ---- Properties ----
// Affinity letter of e, or 0 for none.
char expr_affinity(const ExprNode* e);
// Affinity for comparing e with a value of affinity a2.
char expr_compare_affinity(const ExprNode* e, char a2);
// The collation of e (null for none); reports unknown collations.
CollationDef* expr_collation(ParseContext* pc, const ExprNode* e);
CollationDef* expr_comparison_collation(ParseContext* pc, const ExprNode* left,
                                        const ExprNode* right);
// Makes the named collation available in the database encoding, calling
// the collation-needed callback if needed; null (and an error) when it
// cannot.
CollationDef* collation_locate(ParseContext* pc, const char* name);
// The key description of an index's entries (its key columns, then the
// rest), BINARY or unnamed collations left null.  Owned by the caller
// (usually handed to a program operand); null on out of memory, with the
// connection's out-of-memory flag set.
KeyDesc* key_desc_of_index(ParseContext* pc, const IndexDef* ix);
inline constexpr int CONST_PLAIN = 1;
inline constexpr int CONST_NOT_JOIN = 2;
inline constexpr int CONST_ONE_TABLE = 3;
inline constexpr int CONST_OR_FUNCTION = 4;
inline constexpr int CONST_FOR_SCHEMA = 5;
bool expr_is_constant(ExprNode* e, int mode, int cursor = -1);
bool expr_can_be_null(const ExprNode* e);
bool expr_always_true(const ExprNode* e);
bool expr_always_false(const ExprNode* e);

// ---- End of statement ----
// Finishes the top-level statement: Halt, the prologue (transactions,
// table locks, constants) and make-ready; sets pc->rc to 101 on success.
void statement_epilogue(ParseContext* pc);
