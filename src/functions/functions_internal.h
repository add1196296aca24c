// The implementations behind the built-in list (builtins.cpp), one
// declaration per callback.  Internal to src/functions.
#pragma once

#include <cstdint>

#include "vm/function_context.h"
#include "vm/value.h"

// ---- string_funcs.cpp ----
void fn_trim(FunctionContext* ctx, int argc, VmValue** argv);
// The callbacks return nothing. The ones that take arguments share this signature, the form in
// which register_like hands fn_like to conn_create_function, so a result or an error has to go
// through ctx.
void fn_length(FunctionContext* ctx, int argc, VmValue** argv);
void fn_instr(FunctionContext* ctx, int argc, VmValue** argv);
void fn_substr(FunctionContext* ctx, int argc, VmValue** argv);
void fn_unicode(FunctionContext* ctx, int argc, VmValue** argv);
void fn_char(FunctionContext* ctx, int argc, VmValue** argv);
void fn_upper(FunctionContext* ctx, int argc, VmValue** argv);
void fn_lower(FunctionContext* ctx, int argc, VmValue** argv);
void fn_replace(FunctionContext* ctx, int argc, VmValue** argv);

// ---- core_scalar.cpp ----
void fn_minmax(FunctionContext* ctx, int argc, VmValue** argv);
void fn_typeof(FunctionContext* ctx, int argc, VmValue** argv);
void fn_abs(FunctionContext* ctx, int argc, VmValue** argv);
void fn_round(FunctionContext* ctx, int argc, VmValue** argv);
void fn_hex(FunctionContext* ctx, int argc, VmValue** argv);
void fn_random(FunctionContext* ctx, int argc, VmValue** argv);
void fn_randomblob(FunctionContext* ctx, int argc, VmValue** argv);
void fn_nullif(FunctionContext* ctx, int argc, VmValue** argv);
void fn_version(FunctionContext* ctx, int argc, VmValue** argv);
void fn_source_id(FunctionContext* ctx, int argc, VmValue** argv);
void fn_log(FunctionContext* ctx, int argc, VmValue** argv);
void fn_quote(FunctionContext* ctx, int argc, VmValue** argv);
void fn_last_insert_rowid(FunctionContext* ctx, int argc, VmValue** argv);
void fn_changes(FunctionContext* ctx, int argc, VmValue** argv);
void fn_total_changes(FunctionContext* ctx, int argc, VmValue** argv);
void fn_zeroblob(FunctionContext* ctx, int argc, VmValue** argv);
void fn_load_extension(FunctionContext* ctx, int argc, VmValue** argv);

// ---- printf_func.cpp, like_glob.cpp, compile_options.cpp ----
void fn_printf(FunctionContext* ctx, int argc, VmValue** argv);
// Serves both like and glob: the PatternInfo registered as user data selects the wildcards and
// case handling. The pattern is argv[0] and the string argv[1]; a third argument gives the escape
// character. A NULL among them leaves the result unset.
void fn_like(FunctionContext* ctx, int argc, VmValue** argv);
void fn_compileoption_used(FunctionContext* ctx, int argc, VmValue** argv);
void fn_compileoption_get(FunctionContext* ctx, int argc, VmValue** argv);
// True when some option starts with name[0..n) (case-insensitive, after
// an optional "VEXLOR_" prefix) and the option's name ends there.
bool compile_option_used(const unsigned char* name, int n);

// ---- aggregates.cpp ----
void fn_sum_step(FunctionContext* ctx, int argc, VmValue** argv);
// A final callback gets ctx alone and no argument array, so whatever it reports must be reached
// through ctx.
void fn_sum_final(FunctionContext* ctx);
void fn_avg_final(FunctionContext* ctx);
void fn_total_final(FunctionContext* ctx);
void fn_count_step(FunctionContext* ctx, int argc, VmValue** argv);
void fn_count_final(FunctionContext* ctx);
void fn_minmax_step(FunctionContext* ctx, int argc, VmValue** argv);
void fn_minmax_final(FunctionContext* ctx);
void fn_group_concat_step(FunctionContext* ctx, int argc, VmValue** argv);
void fn_group_concat_final(FunctionContext* ctx);

// ---- datetime.cpp, strftime.cpp ----
void fn_julianday(FunctionContext* ctx, int argc, VmValue** argv);
// The first argument is the time value and the rest are modifiers; with none it uses the current
// time. The date is that of the final instant, after any zone or modifier has been applied.
void fn_date(FunctionContext* ctx, int argc, VmValue** argv);
// Prints whole seconds and drops the fraction. A date without a time gives 00:00:00.
void fn_time(FunctionContext* ctx, int argc, VmValue** argv);
// Takes the same arguments as fn_date and fn_time and prints both parts from one TimePoint, so
// date and time belong to the same instant.
void fn_datetime(FunctionContext* ctx, int argc, VmValue** argv);
void fn_strftime(FunctionContext* ctx, int argc, VmValue** argv);
// The three current_* callbacks ignore their arguments and forward to fn_time, fn_date and
// fn_datetime with none. Within one statement they share its cached time.
void fn_current_time(FunctionContext* ctx, int argc, VmValue** argv);
void fn_current_date(FunctionContext* ctx, int argc, VmValue** argv);
void fn_current_timestamp(FunctionContext* ctx, int argc, VmValue** argv);
