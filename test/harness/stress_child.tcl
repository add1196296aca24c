# One process of the multi-process stress test (stress.test starts
# several):  tclsh stress_child.tcl DB LOG ID SECONDS SEED
# Runs random transactions on DB until SECONDS have passed, appending to
# LOG "try add TAG ROWS" (or "try del TAG") before each transaction and
# "add TAG ROWS" ("del TAG") after its COMMIT succeeded, or "fail TAG",
# and prints its figures on exit: commits busy reads errors.  The parent
# may kill it at any moment.
# Busy errors (after the busy timeout) roll the transaction back; nothing
# is logged for a transaction that did not commit.
lassign $argv path logfile id seconds seed
if {[info exists ::env(TCLLIBPATH)]} {
    foreach d $::env(TCLLIBPATH) { lappend ::auto_path $d }
}
package require vexlor3
expr {srand($seed)}
vexlor3 db $path
db timeout 5000
set log [open $logfile a]
fconfigure $log -buffering line
set deadline [expr {[clock milliseconds] + int($seconds * 1000)}]
array set n {commits 0 busy 0 reads 0 errors 0}
set seq 0
set mine {}   ;# tags this process committed and has not deleted
set problems {}

proc rnd {n} { return [expr {int(rand() * $n)}] }

while {[clock milliseconds] < $deadline} {
    set r [rnd 10]
    if {$r < 2} {
        # A reading transaction: the counters must agree with the rows.
        if {[catch {
            db eval BEGIN
            set tags [db onecolumn {SELECT count(DISTINCT tag) FROM log}]
            set live [db onecolumn {SELECT sum(n) FROM counter}]
            db eval COMMIT
        } msg]} {
            catch {db eval ROLLBACK}
            if {$msg eq "database is locked"} { incr n(busy) } else { incr n(errors); lappend problems $msg }
            continue
        }
        incr n(reads)
        if {$tags != $live} { incr n(errors); lappend problems "read $tags tags, counters say $live" }
        continue
    }
    set begin [lindex {BEGIN {BEGIN IMMEDIATE} {BEGIN EXCLUSIVE}} [rnd 3]]
    if {$r < 4 && [llength $mine]} {
        set i [rnd [llength $mine]]
        set tag [lindex $mine $i]
        set sql "$begin; DELETE FROM log WHERE tag = :tag; UPDATE counter SET n = n - 1 WHERE p = :id; COMMIT"
        set line "del $tag"
    } else {
        set tag $id-[incr seq]
        set rows [expr {1 + [rnd 20]}]
        set pad [string repeat [format %c [expr {97 + [rnd 26]}]] [rnd 600]]
        set sql "$begin; "
        for {set k 0} {$k < $rows} {incr k} {
            append sql "INSERT INTO log(tag, k, payload) VALUES(:tag, $k, :pad || '$k'); "
        }
        append sql "UPDATE counter SET n = n + 1 WHERE p = :id; COMMIT"
        set line "add $tag $rows"
        set i -1
    }
    # "try" first: a process killed between its COMMIT and the line
    # after it leaves a transaction that may or may not have committed.
    puts $log "try $line"
    if {[catch {db eval $sql} msg]} {
        catch {db eval ROLLBACK}
        puts $log "fail $tag"
        if {$msg eq "database is locked"} { incr n(busy) } else { incr n(errors); lappend problems $msg }
        continue
    }
    puts $log $line
    incr n(commits)
    if {$i >= 0} { set mine [lreplace $mine $i $i] } else { lappend mine $tag }
}
close $log
db close
puts [list $n(commits) $n(busy) $n(reads) $n(errors) [lrange $problems 0 4]]
