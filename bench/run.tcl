# The script-level benchmark: vexlor3 beside PostgreSQL (through tdbc) on
# the workload of workload.sql, at one or more sizes, several rounds in
# which the engines take turns; prints one table of medians.
#
#   tclsh bench/run.tcl BUILD-DIR ?-sizes {100000 1000000}? ?-rounds 3?
#
# Each engine's round runs in a process of its own (driver.tcl), so peak
# memory is per process.  Files live in a fresh folder under $BENCH_TMP
# (default /var/tmp; it should be on the disk, not tmpfs), the PostgreSQL
# cluster too (tools/pg_cluster.sh: Unix socket only, removed at the end).
# The raw lines of every run are kept in BUILD-DIR/bench/last-run.log.
set here [file dirname [file normalize [info script]]]
set root [file dirname $here]
if {[llength $argv] < 1 || ![file isdirectory [file join [lindex $argv 0] bench]]} {
    puts stderr "usage: tclsh bench/run.tcl BUILD-DIR ?-sizes {N ...}? ?-rounds R?"
    exit 1
}
set build [file normalize [lindex $argv 0]]
array set opt {-sizes {100000 1000000} -rounds 3}
array set opt [lrange $argv 1 end]

set tmpbase [expr {[info exists env(BENCH_TMP)] ? $env(BENCH_TMP) : "/var/tmp"}]
set folder [file join $tmpbase vexlor3-bench.[pid]]
file mkdir $folder
set log [open [file join $build bench last-run.log] w]

proc say {text} { puts $text; flush stdout }

# ---- PostgreSQL: install when missing, a private cluster ----
set pgdir [file join $folder pg]
set conninfo ""
set pgreason ""
if {[catch {exec sh [file join $root tools pg_cluster.sh] install 2>@1} msg]} {
    set pgreason "not available: [string trim $msg]"
} elseif {[catch {exec sh [file join $root tools pg_cluster.sh] start $pgdir 2>@1} msg]} {
    set pgreason "did not start: [string trim $msg]"
} else {
    set conninfo [string trim $msg]
}
proc cleanup {} {
    global root pgdir folder conninfo
    if {$conninfo ne ""} { catch {exec sh [file join $root tools pg_cluster.sh] stop $pgdir} }
    file delete -force $folder
}

set engines {vexlor3}
if {$conninfo ne ""} { lappend engines postgres }

# ---- one engine, one size, one round ----
proc run_driver {engine n} {
    global here build folder conninfo log env
    set env(VEXLOR_BENCH_BUILD) $build
    set env(TCLLIBPATH) $build
    set args [list $engine $n $folder]
    if {$engine eq "postgres"} { lappend args $conninfo }
    set out ""
    if {[catch {exec [info nameofexecutable] [file join $here driver.tcl] {*}$args 2>@1} out]} {
        append out "\nfail [lindex [split [string trim $out] \n] end]"
    }
    puts $log "== $engine N=$n\n$out"
    flush $log
    return $out
}

# Lines that are not the driver's own (an error trace, say) are skipped:
# they may hold any text, so they are matched, never parsed as lists.
proc record {engine n out} {
    global res
    foreach line [split $out \n] {
        if {[regexp {^step (\S+) (\S+) (\S+) (.*)$} $line -> name secs count check]} {
            lappend res(t,$n,$name,$engine) $secs
            set res(c,$n,$name,$engine) $count
            set res(k,$n,$name,$engine) $check
        } elseif {[regexp {^na (\S+) (.*)$} $line -> name why]} {
            set res(na,$n,$name,$engine) $why
        } elseif {[regexp {^note (\S+) (.*)$} $line -> name text]} {
            set res(note,$n,$name,$engine) $text
        } elseif {[regexp {^(mem|servermem) (\d+)$} $line -> kind m]} {
            set key [expr {$kind eq "mem" ? "mem" : "smem"}]
            if {![info exists res($key,$engine)] || $m > $res($key,$engine)} { set res($key,$engine) $m }
        } elseif {[regexp {^fail (.*)$} $line -> why]} {
            set res(fail,$n,$engine) $why
        }
    }
}

proc median {values} {
    set v [lsort -real $values]
    set k [llength $v]
    if {$k % 2} { return [lindex $v [expr {$k / 2}]] }
    return [expr {([lindex $v [expr {$k / 2 - 1}]] + [lindex $v [expr {$k / 2}]]) / 2.0}]
}

proc disk_sync {} {
    global build folder log
    if {[catch {exec [file join $build bench disk_sync] $folder 1000} out]} { return "" }
    puts $log $out
    regexp {disk_sync: (\d+)} $out -> rate
    return $rate
}

# ---- the rounds: engines take turns, the first engine alternating ----
set syncs {}
if {[catch {
    foreach n $opt(-sizes) {
        for {set r 1} {$r <= $opt(-rounds)} {incr r} {
            set order [expr {$r % 2 ? $engines : [lreverse $engines]}]
            foreach engine $order {
                say "  round $r of $opt(-rounds), N = $n: $engine ..."
                record $engine $n [run_driver $engine $n]
            }
            set s [disk_sync]
            if {$s ne ""} { lappend syncs $s }
        }
    }
} err]} {
    cleanup
    error $err $::errorInfo
}
cleanup
close $log

# ---- the table ----
set titles {
    W1 "N bound INSERTs, one transaction"
    W2 "INSERT ... SELECT from a recursive CTE"
    W3 "CREATE INDEX on a"
    W4 "point SELECTs by id"
    W5 "range SELECTs on a, ~10 rows"
    W6a "count/sum/avg, full scan"
    W6b "GROUP BY a % 100, full scan"
    W7 "join with 1,000 rows, grouped"
    W8 "UPDATE 10% of rows"
    W9 "DELETE 10% of rows"
    W10 "INSERTs, one durable tx each"
    W11a "ORDER BY text column LIMIT 10"
    W11b "ORDER BY text column, all rows"
}
# Targets at N = 1,000,000: minimum rows/s, minimum ratio to PostgreSQL,
# maximum seconds; W10 as a fraction of the raw sync rate.
set targets {
    W1 {rate 300000 ratio 20} W2 {ratio 3} W3 {secs 0.6} W4 {rate 200000 ratio 15}
    W5 {rate 50000} W6a {rate 15000000 ratio 1} W6b {rate 15000000 ratio 1}
    W7 {ratio 1} W8 {ratio 10} W9 {rate 1000000} W10 {sync 0.3333} W11b {secs 1.2}
}
proc fmt_rate {r} {
    if {$r >= 1e6} { return [format %.2fM [expr {$r / 1e6}]] }
    if {$r >= 1e4} { return [format %.0fk [expr {$r / 1e3}]] }
    return [format %.0f $r]
}
set sync [expr {[llength $syncs] ? round([median $syncs]) : ""}]

foreach n $opt(-sizes) {
    say ""
    say "N = $n rows, $opt(-rounds) round(s), median of each; ratio = vexlor3 rate / PostgreSQL rate"
    say [format "%-5s %-40s %-9s %10s %10s %8s  %s" step "" engine seconds rows/s ratio note]
    foreach {step title} $titles {
        set first 1
        set vrate ""
        set prate ""
        foreach engine $engines {
            if {[info exists res(t,$n,$step,$engine)]} {
                set secs [median $res(t,$n,$step,$engine)]
                set rate [expr {$res(c,$n,$step,$engine) / $secs}]
                if {$engine eq "vexlor3"} { set vrate $rate } else { set prate $rate }
            }
        }
        foreach engine $engines {
            set label [expr {$first ? $step : ""}]
            set text [expr {$first ? $title : ""}]
            set first 0
            if {![info exists res(t,$n,$step,$engine)]} {
                set why [expr {[info exists res(na,$n,$step,$engine)] ? $res(na,$n,$step,$engine) : "did not run"}]
                say [format "%-5s %-40s %-9s %10s %10s %8s  %s" $label $text $engine n/a "" "" $why]
                continue
            }
            set secs [median $res(t,$n,$step,$engine)]
            set rate [expr {$res(c,$n,$step,$engine) / $secs}]
            set ratio ""
            set notes {}
            if {$engine eq "vexlor3" && $prate ne ""} { set ratio [format %.2fx [expr {$vrate / $prate}]] }
            if {$step eq "W10" && $sync ne ""} {
                lappend notes "commits/s [format %.0f $rate] beside raw sync $sync/s ([format %.2f [expr {$rate / $sync}]] of it)"
            }
            if {[info exists res(note,$n,$step,$engine)]} { lappend notes $res(note,$n,$step,$engine) }
            if {$engine eq "vexlor3" && [info exists res(k,$n,$step,postgres)] &&
                ![info exists res(note,$n,$step,vexlor3)] && ![info exists res(note,$n,$step,postgres)] &&
                $res(k,$n,$step,postgres) ne $res(k,$n,$step,vexlor3)} {
                lappend notes "RESULT DIFFERS: check $res(k,$n,$step,vexlor3) vs $res(k,$n,$step,postgres)"
            }
            if {$engine eq "vexlor3" && $n == 1000000 && [dict exists $targets $step]} {
                set miss {}
                dict for {kind want} [dict get $targets $step] {
                    switch $kind {
                        rate { if {$rate < $want} { lappend miss "rate < [fmt_rate $want]/s" } }
                        secs { if {$secs > $want} { lappend miss "> $want s" } }
                        ratio { if {$prate ne "" && $vrate / $prate < $want} { lappend miss "ratio < ${want}x" } }
                        sync { if {$sync ne "" && $rate < $want * $sync} { lappend miss "< 1/3 of raw sync" } }
                    }
                }
                lappend notes [expr {[llength $miss] ? "target missed: [join $miss {, }]" : "target met"}]
            }
            say [format "%-5s %-40s %-9s %10.4f %10s %8s  %s" $label $text $engine $secs [fmt_rate $rate] $ratio [join $notes {; }]]
        }
    }
    foreach engine $engines {
        if {[info exists res(fail,$n,$engine)]} { say "$engine run failed at N = $n: $res(fail,$n,$engine)" }
    }
}
say ""
if {$sync ne ""} { say "raw disk sync (4 KiB append + fdatasync): $sync/s, median of [llength $syncs]" }
set mems {}
foreach engine $engines {
    if {[info exists res(mem,$engine)]} {
        set m "$engine [format %.1f [expr {$res(mem,$engine) / 1024.0}]] MB"
        if {[info exists res(smem,$engine)]} {
            append m " (its server backend [format %.1f [expr {$res(smem,$engine) / 1024.0}]] MB)"
        }
        lappend mems $m
    }
}
say "peak memory of each driver process: [join $mems {; }]"
if {$conninfo eq ""} { say "PostgreSQL $pgreason" }
set cpu [lindex [split [exec sh -c {grep -m1 "model name" /proc/cpuinfo | cut -d: -f2}] \n] 0]
set disk [string trim [exec sh -c "df -P $tmpbase | awk 'NR==2 {print \$1}'"]]
say "machine: [exec nproc] CPUs,[string trimright $cpu], files on $disk ($tmpbase)"
