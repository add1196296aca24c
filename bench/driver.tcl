# One engine's run of the script-level workload (workload.sql) at one
# size, in a process of its own so that its peak memory is its own.
#
#   tclsh driver.tcl vexlor3 N FOLDER
#   tclsh driver.tcl postgres N FOLDER {host=... port=... user=...}
#
# Prints one line per step, for run.tcl to collect:
#   step NAME SECONDS COUNT CHECK     COUNT rows (or statements, commits)
#   na NAME REASON                    the step could not run
#   note TEXT
#   mem KIB                           this process's peak resident memory
#   servermem KIB                     the PostgreSQL backend's peak
#
# Both engines run the same Tcl code below: `q SQL` runs a statement with
# the caller's variables bound and returns its rows, `qeach SQL SCRIPT`
# runs SCRIPT for each row, `tx SCRIPT` runs SCRIPT in one transaction.
# For vexlor3 they are aliases of `db eval` and `db transaction`, so the
# loops below are exactly what a script using the package writes; for
# PostgreSQL they run tdbc statements prepared once per SQL text.
lassign $argv engine n folder conninfo
# A value bound to a statement keeps its Tcl type: N is bound as an
# integer, not as the text it arrived as.
set n [expr {int($n)}]
set here [file dirname [file normalize [info script]]]
load [file join $::env(VEXLOR_BENCH_BUILD) bench libbenchclock.so] Benchclock

# The workload: step name -> list of statements.
proc read_workload {path} {
    set f [open $path]
    set text [read $f]
    close $f
    set steps {}
    set name ""
    set sql ""
    foreach line [split $text \n] {
        if {[regexp {^-- step ([A-Za-z0-9]+)} $line -> next]} {
            if {$name ne ""} { dict lappend steps $name [string trim $sql] }
            set name $next
            set sql ""
        } elseif {$name ne "" && ![string match --* $line]} {
            append sql $line \n
        }
    }
    if {$name ne ""} { dict lappend steps $name [string trim $sql] }
    return $steps
}
set W [read_workload [file join $here workload.sql]]
proc sql {name {i 0}} { lindex [dict get $::W $name] $i }

# Times SCRIPT, whose result is the step's check value (compared across
# engines by run.tcl); COUNT is an expression evaluated after it, giving
# the rows or statements done.  SCRIPT runs as the body of a procedure of
# its own, as a script using the package would put its loops, so that its
# variables are compiled locals; the driver's settings (below) are linked
# into it.  A step that stops with an error is reported n/a with the
# error's first line; the steps after it still run.
set shared {n cap ins pointq points rangeq ranges winsq left}
proc step {name count script} {
    set links {}
    foreach v $::shared { lappend links $v $v }
    proc ::body_$name {} "upvar #0 $links\n$script"
    set start [benchclock]
    if {[catch {::body_$name} check opts]} {
        puts "na $name [lindex [split $check \n] 0]"
        flush stdout
        return 0
    }
    set secs [expr {[benchclock] - $start}]
    set count [uplevel #0 [list expr $count]]
    puts "step $name $secs $count $check"
    flush stdout
    return 1
}

# Loops over point queries stop once they have run for this long and
# report the rate over the part done (an engine without a suitable access
# path would otherwise run for hours).
set cap [expr {[info exists ::env(BENCH_STEP_CAP)] ? $::env(BENCH_STEP_CAP) : 30}]

switch -- $engine {
    vexlor3 {
        package require vexlor3
        set path [file join $folder bench.db]
        foreach suffix {"" -journal -wal -shm} { file delete -force $path$suffix }
        vexlor3 db $path
        interp alias {} q {} db eval
        interp alias {} qeach {} db eval
        interp alias {} tx {} db transaction
        proc finish {} { db close }
    }
    postgres {
        package require tdbc::postgres
        set opts {}
        foreach kv $conninfo {
            lassign [split $kv =] k v
            lappend opts -$k $v
        }
        tdbc::postgres::connection create pg {*}$opts -database postgres
        foreach tbl {t t2 u w} { pg allrows "DROP TABLE IF EXISTS $tbl" }
        proc prepared {sql} {
            variable stmts
            if {![info exists stmts($sql)]} { set stmts($sql) [pg prepare $sql] }
            return $stmts($sql)
        }
        # Rows come back as one flat list, as `db eval` gives them.
        proc q {sql} { concat {*}[uplevel 1 [list [prepared $sql] allrows -as lists]] }
        proc qeach {sql script} { uplevel 1 [list [prepared $sql] foreach -as lists row $script] }
        proc tx {script} { uplevel 1 [list pg transaction $script] }
        set backend [lindex [pg allrows -as lists {SELECT pg_backend_pid()}] 0 0]
        proc finish {} {
            # The backend's peak (it includes the shared buffers it touched).
            if {![catch {open /proc/$::backend/status} f]} {
                foreach line [split [read $f] \n] {
                    if {[regexp {^VmHWM:\s+(\d+)} $line -> kib]} { puts "servermem $kib" }
                }
                close $f
            }
            pg close
        }
    }
    default { error "unknown engine $engine" }
}

foreach s [dict get $W schema] { q $s }

set ins [sql W1]
# Untimed set-up work runs in one transaction too; where `tx` is not
# available it falls back to BEGIN/COMMIT.
proc setup_tx {script} {
    if {[catch {tx {}}]} {
        q BEGIN
        uplevel 1 $script
        q COMMIT
    } else {
        uplevel 1 [list tx $script]
    }
}
# The values of row i are computed as the CTE of W2 computes them.
set rowloop {
    for {set id 1} {$id <= $n} {incr id} {
        set a [expr {($id * 7919) % $n}]
        set b k[expr {($id * 7927) % 1000003}]
        set c [expr {$id * 0.25}]
        q $ins
    }
}

set loaded [step W1 {$n} "tx {$rowloop}; set n"]
if {!$loaded} {
    # Later steps need the rows: load them untimed in plain BEGIN/COMMIT.
    puts "note W1 n/a: t filled untimed with BEGIN/COMMIT for the later steps"
    proc fill {} "upvar #0 n n ins ins; setup_tx {$rowloop}"
    fill
}

step W2 {$n} {
    q [sql W2]
    lindex [q {SELECT count(*) FROM t2}] 0 0
}
q {DROP TABLE t2}

step W3 {$n} {
    q [sql W3]
    set n
}

set pointq [sql W4]
set points 100000
step W4 {$points} {
    set found 0
    set start [benchclock]
    for {set j 0} {$j < $points} {incr j} {
        set id [expr {($j * 48271) % $n + 1}]
        incr found [expr {[llength [q $pointq]] / 3}]
        if {$j % 1000 == 999 && [benchclock] - $start > $cap} {
            puts "note W4 stopped after [expr {$j + 1}] of $points selects ($cap s cap)"
            set points [expr {$j + 1}]
            break
        }
    }
    set found
}

set rangeq [sql W5]
set ranges 10000
step W5 {$ranges} {
    set found 0
    set start [benchclock]
    for {set j 0} {$j < $ranges} {incr j} {
        set lo [expr {($j * 104729) % ($n - 10)}]
        set hi [expr {$lo + 9}]
        incr found [expr {[llength [q $rangeq]] / 2}]
        if {$j % 100 == 99 && [benchclock] - $start > $cap} {
            puts "note W5 stopped after [expr {$j + 1}] of $ranges selects ($cap s cap)"
            set ranges [expr {$j + 1}]
            break
        }
    }
    set found
}

step W6a {$n} { lindex [q [sql W6a]] 0 0 }
step W6b {$n} { expr {[llength [q [sql W6b]]] / 3} }

setup_tx {
    set uins [sql u]
    for {set k 0} {$k < 1000} {incr k} {
        set g [expr {$k % 10}]
        set name u$k
        q $uins
    }
}
step W7 {$n} { expr {[llength [q [sql W7]]] / 3} }

step W8 {$n / 10} {
    q [sql W8]
    lindex [q {SELECT count(*) FROM t WHERE b LIKE '%x'}] 0 0
}
step W9 {$n / 10} {
    q [sql W9]
    lindex [q {SELECT count(*) FROM t}] 0 0
}

set winsq [sql W10]
step W10 1000 {
    for {set id 1} {$id <= 1000} {incr id} {
        set x [expr {$id * 3}]
        set y w$id
        q $winsq
    }
    lindex [q {SELECT count(*) FROM w}] 0 0
}

set left [lindex [q {SELECT count(*) FROM t}] 0 0]
step W11a {$left} { expr {[llength [q [sql W11a]]] / 4} }
step W11b {$left} {
    set rows 0
    qeach [sql W11b] { incr rows }
    set rows
}

finish
puts "mem [benchclock hwm]"
