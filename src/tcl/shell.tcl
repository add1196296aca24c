# The interactive SQL shell.  Installed beside pkgIndex.tcl, so that
#
#     tclsh <package folder>/shell.tcl ?FILE?
#
# opens FILE (default "vexlor3.db" in the current folder) and reads SQL
# from standard input; sourced into a script that has the package, it
# defines
#
#     vexlor3::shell ?FILE?
#
# which does the same and returns the exit status instead of exiting.
#
# Input is collected until `complete` says it ends a statement; each
# complete statement is then run on its own, so every statement's rows
# get their own header.  Lines beginning with "." when no statement is
# pending are shell commands (.help lists them).  Errors are reported on
# stderr and the session goes on.  When standard input is not a terminal
# no banner and no prompts are printed, error messages carry the line
# number of the failing statement, and the exit status is 1 if anything
# failed.

namespace eval ::vexlor3::shellcmd {
    # The database command the shell opens (private, so a caller's own
    # `db` is left alone).
    variable db [namespace current]::db
    variable timer 0
    variable interactive 0
    # Nesting depth of .read, bounded so that a file reading itself
    # fails instead of exhausting the stack.
    variable depth 0
    variable max_depth 16
    variable failed 0
    # Column values of the current row, in column order (see query).
    variable captured {}
}

# Runs the shell on FILE; returns 0, or 1 when the database could not be
# opened or (input not being a terminal) any statement or command failed.
proc ::vexlor3::shell {args} {
    namespace upvar ::vexlor3::shellcmd db db interactive interactive \
        failed failed timer timer depth depth
    if {[llength $args] > 1} {
        puts stderr "usage: vexlor3::shell ?FILE?"
        return 1
    }
    set file [expr {[llength $args] ? [lindex $args 0] : "vexlor3.db"}]
    set interactive [::vexlor3::shellcmd::is_terminal stdin]
    set failed 0
    set timer 0
    set depth 0
    if {[catch {vexlor3 $db $file} msg]} {
        puts stderr "cannot open $file: $msg"
        return 1
    }
    if {$interactive} {
        puts "vexlor3 [package present vexlor3], database $file"
        puts "Enter SQL statements ending with \";\"; .help lists the shell commands."
    }
    set buffering [chan configure stdout -buffering]
    # Line buffering keeps results and stderr messages in order when
    # both go to one pipe.
    chan configure stdout -buffering line
    try {
        # At the end of input the cursor still stands after a prompt.
        if {![::vexlor3::shellcmd::run_channel stdin $interactive] && $interactive} {
            puts ""
        }
    } finally {
        chan configure stdout -buffering $buffering
        $db close
    }
    return [expr {$failed && !$interactive}]
}

namespace eval ::vexlor3::shellcmd {

# 1 when CHAN is a terminal.  Terminals are the only standard channels
# with a -mode option on POSIX; Windows consoles cannot be told apart
# from redirected files there, so they count as terminals.
proc is_terminal {chan} {
    if {$::tcl_platform(platform) eq "windows"} { return 1 }
    return [dict exists [chan configure $chan] -mode]
}

# Reads lines from CHAN until its end or a .quit; runs shell commands and
# complete statements as they arrive.  With PROMPT set, prompts before
# each line.  Returns 1 when .quit was given (the caller stops too).
proc run_channel {chan prompt} {
    variable db
    set buf ""
    set first_line 1   ;# line number of the buffer's first line
    set lineno 0
    while 1 {
        if {$prompt} {
            puts -nonewline [expr {[string trim $buf] eq "" ? "vexlor3> " : "   ...> "}]
            flush stdout
        }
        if {[gets $chan line] < 0} break
        incr lineno
        if {[string trim $buf] eq "" && [string index [string trimleft $line] 0] eq "."} {
            set buf ""
            if {[command [string trim $line] $lineno]} { return 1 }
            set first_line [expr {$lineno + 1}]
            continue
        }
        if {[string trim $buf] eq ""} {
            set buf ""
            set first_line $lineno
        }
        append buf $line \n
        if {[string first ";" $line] < 0} continue
        foreach {sql at} [take_statements buf first_line] {
            run_sql $sql $at
        }
    }
    # A last statement without its semicolon still runs; a trailing
    # comment is dropped.
    if {![only_comments $buf]} {
        run_sql $buf [expr {$first_line + [leading_lines $buf]}]
    }
    return 0
}

# Removes every complete statement from the front of the text in BUFVAR
# and returns them as a list of {statement line ...}, LINEVAR holding the
# line number of the text's first line (advanced past what was taken).
# A semicolon ends a statement when the text up to it is complete, so
# semicolons inside literals, comments and trigger bodies do not.
proc take_statements {bufvar linevar} {
    variable db
    upvar 1 $bufvar buf $linevar line
    set out {}
    set start 0
    set from 0
    while {[set semi [string first ";" $buf $from]] >= 0} {
        set piece [string range $buf $start $semi]
        if {[$db complete $piece]} {
            lappend out $piece [expr {$line + [leading_lines $piece]}]
            incr line [regexp -all {\n} $piece]
            set start [expr {$semi + 1}]
        }
        set from [expr {$semi + 1}]
    }
    set buf [string range $buf $start end]
    if {[only_comments $buf]} {
        incr line [regexp -all {\n} $buf]
        set buf ""
    }
    return $out
}

# Number of line breaks before the first non-blank character of TEXT.
proc leading_lines {text} {
    regexp {^\s*} $text lead
    return [regexp -all {\n} $lead]
}

# 1 when TEXT holds nothing but white space and comments: after a
# semicolon such text still ends a statement, anything else does not.
proc only_comments {text} {
    variable db
    return [expr {[string trim $text] eq "" || [$db complete ";$text"]}]
}

# Runs one statement, printing its rows (and its time with .timer on) or
# its error.  LINE is where it starts in the input being read.
proc run_sql {sql line} {
    variable timer
    set t0 [clock microseconds]
    set code [catch {query $sql} result]
    set elapsed [expr {([clock microseconds] - $t0) / 1e6}]
    if {$code} {
        report $result $line
    } else {
        print_table {*}$result
    }
    if {$timer} { puts [format "time: %.6f s" $elapsed] }
}

# Reports a failure on stderr; outside a terminal session the message
# says where the statement or command began.
proc report {msg line} {
    variable interactive
    variable depth
    variable failed 1
    if {$interactive && $depth == 0} {
        puts stderr "error: $msg"
    } else {
        puts stderr "error (line $line): $msg"
    }
}

# Runs SQL (one statement) and returns {column-names rows}, each row a
# list of values in column order.  The array form of eval gives the
# names; the values are taken as eval stores them, through a write trace,
# so that columns sharing a name keep their own values.
proc query {sql} {
    variable db
    variable captured {}
    set rows {}
    trace add variable r write [namespace current]::capture
    $db eval $sql r {
        if {[llength $captured] == [llength $r(*)]} {
            lappend rows $captured
        } else {
            # A column named "*": its value is not told apart from the
            # list of names, so fall back to lookups by name.
            set row {}
            foreach c $r(*) { lappend row [expr {$c eq "*" ? "" : $r($c)}] }
            lappend rows $row
        }
        set captured {}
    }
    set cols [expr {[info exists r(*)] ? $r(*) : {}}]
    return [list $cols $rows]
}

proc capture {name1 name2 op} {
    variable captured
    if {$name2 ne "*"} {
        upvar 1 $name1 a
        lappend captured $a($name2)
    }
}

# Prints rows as a table: the column names, a rule, then one line per
# row, each column as wide as its widest entry.  Nothing for no rows.
proc print_table {cols rows} {
    if {![llength $rows]} return
    set widths {}
    foreach c $cols { lappend widths [string length $c] }
    foreach row $rows {
        set i 0
        foreach v $row {
            if {[string length $v] > [lindex $widths $i]} {
                lset widths $i [string length $v]
            }
            incr i
        }
    }
    puts [format_line $cols $widths]
    set rule {}
    foreach w $widths { lappend rule [string repeat - $w] }
    puts [join $rule -+-]
    foreach row $rows { puts [format_line $row $widths] }
}

# One table line: values padded to their widths and joined with " | ";
# the last one is not padded, so lines carry no trailing blanks.
proc format_line {values widths} {
    set out {}
    set last [expr {[llength $values] - 1}]
    set i 0
    foreach v $values w $widths {
        lappend out [expr {$i == $last ? $v : [format %-*s $w $v]}]
        incr i
    }
    return [join $out " | "]
}

# The shell commands.  Returns 1 for .quit / .exit.
proc command {line lineno} {
    variable timer
    set word [lindex [regexp -inline {^\S+} $line] 0]
    set rest [string trim [string range $line [string length $word] end]]
    switch -- $word {
        .help {
            if {$rest ne ""} { return [usage ".help" $lineno] }
            puts ".help             list these commands"
            puts ".quit, .exit      leave the shell"
            puts ".read FILE        run the statements and commands in FILE"
            puts ".schema ?TABLE?   show the CREATE statements of every table, or of TABLE"
            puts ".tables           list the tables and views"
            puts ".timer on|off     show how long each statement takes"
            puts "Anything else is SQL, run once it forms complete statements (end them with \";\")."
        }
        .quit - .exit {
            if {$rest ne ""} { return [usage $word $lineno] }
            return 1
        }
        .read {
            if {$rest eq ""} { return [usage ".read FILE" $lineno] }
            return [read_file [unquote $rest] $lineno]
        }
        .schema {
            set names [split_words $rest]
            if {[llength $names] > 1} { return [usage ".schema ?TABLE?" $lineno] }
            show_schema [lindex $names 0] $lineno
        }
        .tables {
            if {$rest ne ""} { return [usage ".tables" $lineno] }
            list_tables $lineno
        }
        .timer {
            switch -- $rest {
                on { set timer 1 }
                off { set timer 0 }
                default { return [usage ".timer on|off" $lineno] }
            }
        }
        default {
            report "unknown command: $word (.help lists the commands)" $lineno
        }
    }
    return 0
}

proc usage {text lineno} {
    report "usage: $text" $lineno
    return 0
}

proc split_words {text} {
    return [regexp -all -inline {\S+} $text]
}

# A file name as typed, without one pair of surrounding quotes.
proc unquote {text} {
    if {[regexp {^"(.*)"$} $text -> inner] || [regexp {^'(.*)'$} $text -> inner]} {
        return $inner
    }
    return $text
}

# .read FILE: the file's lines as if typed.  Returns 1 when it ran .quit.
proc read_file {path lineno} {
    variable depth
    variable max_depth
    if {$depth >= $max_depth} {
        report ".read nested more than $max_depth deep" $lineno
        return 0
    }
    if {[catch {open $path r} chan]} {
        report "cannot read $path: $chan" $lineno
        return 0
    }
    incr depth
    try {
        return [run_channel $chan 0]
    } finally {
        incr depth -1
        close $chan
    }
}

# The schema rows of the main and temp databases: {type name tbl_name
# sql} in creation order, main first.  The temp database may not exist.
proc schema_rows {} {
    variable db
    set rows [$db eval {SELECT type, name, tbl_name, sql FROM vexlor_master}]
    if {![catch {$db eval {SELECT type, name, tbl_name, sql FROM temp.vexlor_temp_master}} temp]} {
        lappend rows {*}$temp
    }
    return $rows
}

# .tables: names of tables and views other than the system's own, sorted.
proc list_tables {lineno} {
    if {[catch {schema_rows} rows]} {
        report $rows $lineno
        return
    }
    set names {}
    foreach {type name tbl sql} $rows {
        if {$type in {table view} && ![string match -nocase vexlor_* $name]} {
            lappend names $name
        }
    }
    foreach name [lsort -dictionary -unique $names] { puts $name }
}

# .schema ?TABLE?: the stored CREATE statements, of everything or of
# TABLE (matched without regard to case) and its indexes and triggers.
proc show_schema {table lineno} {
    if {[catch {schema_rows} rows]} {
        report $rows $lineno
        return
    }
    set found 0
    foreach {type name tbl sql} $rows {
        if {$table ne "" && ![string equal -nocase $tbl $table]} continue
        if {$type eq "table" && [string equal -nocase $tbl $table]} { set found 1 }
        if {$type eq "view" && [string equal -nocase $name $table]} { set found 1 }
        if {$sql ne ""} { puts "$sql;" }
    }
    if {$table ne "" && !$found} {
        report "no such table: $table" $lineno
    }
}

}

# Run as a program: load the library installed beside this file (so the
# shell and the library always match), then run on the command line's
# file.
if {[info exists ::argv0] && [file normalize $::argv0] eq [file normalize [info script]]} {
    apply {{} {
        set dir [file dirname [file normalize [info script]]]
        if {[file exists [file join $dir pkgIndex.tcl]]} {
            source [file join $dir pkgIndex.tcl]
        }
    }}
    package require vexlor3
    exit [vexlor3::shell {*}$::argv]
}
