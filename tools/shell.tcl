# Interactive shell: opens the database named on the command line (or
# vexlor3.db) as `db` and reads from the terminal.
#
# When this build runs SQL, input is SQL: text is collected until it
# forms complete statements (db complete) and then run with db eval,
# printing one line per row.  Lines beginning with "." are shell
# commands (.help lists them); ".tcl SCRIPT" runs Tcl.  When the build
# does not run SQL yet, input is Tcl, with the package loaded and `db`
# open, and the banner says which database methods work.
package require vexlor3
set file [expr {[llength $argv] ? [lindex $argv 0] : "vexlor3.db"}]
puts "vexlor3 [package present vexlor3]"
if {[catch {vexlor3 db $file} msg]} {
    puts "cannot open $file: $msg"
    exit 1
}
puts "database: $file"

# Which methods are built: a method that is not fails with "... is not
# available yet" once its word count is right.  The probes have no
# lasting effect.
proc built {args} {
    if {[catch {db {*}$args} msg] && [string match "* is not available yet" $msg]} {
        return 0
    }
    return 1
}
set sql_runs [built eval {SELECT 1}]
set working {}
set pending {}
foreach {method probe} {
    authorizer {authorizer} busy {busy} cache {cache size 10} collate {}
    collation_needed {} commit_hook {commit_hook} complete {complete {SELECT 1;}}
    copy {} eval {eval {SELECT 1}} exists {exists {SELECT 1}} function {}
    incrblob {} onecolumn {onecolumn {SELECT 1}} profile {profile} progress {progress}
    rollback_hook {rollback_hook} status {status step} trace {trace}
    transaction {transaction {}} update_hook {update_hook} wal_hook {wal_hook}
} {
    if {$probe eq ""} continue
    if {[built {*}$probe]} { lappend working $method } else { lappend pending $method }
}
puts "working: changes close enable_load_extension errorcode interrupt last_insert_rowid\
      nullvalue rekey timeout total_changes version $working"
if {[llength $pending]} { puts "not built yet: $pending" }

proc print_rows {sql} {
    set first 1
    db eval $sql row {
        set cols $row(*)
        if {$first} {
            puts [join $cols " | "]
            set first 0
        }
        set vals {}
        foreach c $cols { lappend vals $row($c) }
        puts [join $vals " | "]
    }
}

proc dot_command {line} {
    set word [lindex [split $line] 0]
    set rest [string trim [string range $line [string length $word] end]]
    switch -- $word {
        .help {
            puts ".help          this text"
            puts ".quit, .exit   leave the shell"
            puts ".tcl SCRIPT    run a Tcl script (the database command is db)"
            puts "anything else is SQL, run once it forms complete statements"
        }
        .quit - .exit { db close; exit 0 }
        .tcl {
            if {[catch {uplevel #0 $rest} res]} { puts "error: $res" } elseif {$res ne ""} { puts $res }
        }
        default { puts "unknown command: $word (try .help)" }
    }
}

fconfigure stdout -buffering line
if {$sql_runs} {
    puts "enter SQL statements terminated with \";\"; .help for shell commands"
} else {
    puts "this build does not run SQL yet: input is Tcl; try: db version"
}
set buf ""
while 1 {
    puts -nonewline [expr {$buf eq "" ? "vexlor3> " : "   ...> "}]
    flush stdout
    if {[gets stdin line] < 0} break
    if {$buf eq "" && [string index [string trimleft $line] 0] eq "."} {
        dot_command [string trim $line]
        continue
    }
    append buf $line \n
    if {$sql_runs} {
        if {![db complete $buf]} continue
        if {[catch {print_rows $buf} res]} { puts "error: $res" }
    } else {
        if {![info complete $buf]} continue
        if {[catch {uplevel #0 $buf} res]} { puts "error: $res" } elseif {$res ne ""} { puts $res }
    }
    set buf ""
}
db close
