# The fault loops shared by the fault_*.test files.  Source it in place
# of testlib.tcl (which it sources after loading the test extension):
#   source [file join [file dirname [info script]] .. harness faultlib.tcl]
#
# The test extension (build/testext) provides "vexlor3" and the
# vexlor3test:: commands from one copy of the engine.  Without it the
# constraint "harness" is false and the fault tests are skipped.
#
#   harness::check_db PATH    the structural check of a database file after
#                             recovery: a list of problems, empty when sound
#   harness::dump DB          schema and every table's rows, comparable
#   harness::run_case KIND NAME SETUP SQL ?IN_TXN?
#                             runs SQL (inside BEGIN ... COMMIT with IN_TXN)
#                             on the database SETUP built, once per
#                             injection point of KIND, checking each outcome
#                             (see below); returns the number of points
#   harness::run_open KIND PATH
#                             the same for opening a database and reading it
#   harness::cases            {name setup sql} of the representative scripts
#   harness::note KEY N       adds N to a figure of the run's summary
#   harness::write_summary    writes the figures to the summary folder
#
# Environment: VEXLOR_HARNESS=long (make stress) runs every injection
# point of every case over larger databases (deeper trees), and more
# crash seeds; otherwise (the short loops of `make test`) a sanitizer
# build tries one point in VEXLOR_FAULT_STEP (default 4).

namespace eval ::harness {
    variable loaded 0
    variable figures
    array set figures {}
    if {[info exists ::env(TCLLIBPATH)]} {
        foreach d $::env(TCLLIBPATH) {
            lappend ::auto_path [file join $d testext]
        }
    }
    if {![catch {package require vexlor3test}]} { set loaded 1 }
}
source [file join [file dirname [info script]] .. tcl testlib.tcl]
::tcltest::testConstraint harness $::harness::loaded

namespace eval ::harness {
    variable long [expr {[info exists ::env(VEXLOR_HARNESS)] && $::env(VEXLOR_HARNESS) eq "long"}]
    variable step 1
    if {$loaded && !$long && [vexlor3test::config sanitize]} {
        set step 4
        if {[info exists ::env(VEXLOR_FAULT_STEP)]} { set step $::env(VEXLOR_FAULT_STEP) }
    }
}

proc harness::note {key n} {
    variable figures
    if {![info exists figures($key)]} { set figures($key) 0 }
    incr figures($key) $n
}

proc harness::write_summary {} {
    variable figures
    set dir [file join $::vxtest::tmpdir harness-summary]
    file mkdir $dir
    set name [file rootname [file tail [info script]]]
    set fd [open [file join $dir $name.txt] w]
    foreach key [lsort [array names figures]] { puts $fd "$key $figures($key)" }
    close $fd
}

# The one structural check: recovery first (a read through a fresh
# connection rolls back a hot journal), the engine's integrity check,
# then the file itself read independently of the engine.
proc harness::check_db {path} {
    vexlor3 ::harness::chk $path
    set rc [catch {
        ::harness::chk eval {SELECT count(*) FROM vexlor_master}
        ::harness::chk eval {PRAGMA integrity_check}
    } msg]
    ::harness::chk close
    if {$rc} { return [list "cannot check: $msg"] }
    set problems [vexlor3test::check_file $path]
    if {$msg ne "ok"} { lappend problems {*}$msg }
    return $problems
}

proc harness::dump {db} {
    set out [list schema [$db eval {SELECT type, name, tbl_name, sql FROM vexlor_master ORDER BY name}]]
    $db eval {SELECT name AS t, sql FROM vexlor_master WHERE type = 'table' ORDER BY name} {
        if {[string match -nocase "*WITHOUT ROWID*" $sql]} {
            # Scanned in key order.
            lappend out $t [$db eval "SELECT * FROM \"$t\""]
        } else {
            lappend out $t [$db eval "SELECT rowid, * FROM \"$t\" ORDER BY rowid"]
        }
    }
    return $out
}

proc harness::copy_db {from to} {
    forget_db $to
    file copy -force $from $to
}

# The messages a fault of KIND may end a statement with.
proc harness::fault_messages {kind} {
    switch -- [lindex $kind 0] {
        mem { return {{out of memory}} }
        os {
            return {{disk I/O error} {database or disk is full} {unable to open database file}}
        }
        powerloss { return {{disk I/O error}} }
    }
}

proc harness::arm {kind n} {
    switch -- [lindex $kind 0] {
        mem {
            if {[lindex $kind 1] eq "persist"} {
                vexlor3test::fault_mem arm $n -persist
            } else {
                vexlor3test::fault_mem arm $n
            }
        }
        os {
            lassign $kind - call err persist
            if {$persist eq "persist"} {
                vexlor3test::fault_os arm $call $n $err -persist
            } else {
                vexlor3test::fault_os arm $call $n $err
            }
        }
        powerloss {
            lassign $kind - mode seed_base
            if {$seed_base eq ""} { set seed_base 0 }
            vexlor3test::powerloss arm $n $mode [expr {$n + $seed_base}]
        }
    }
}

# Disarms; returns whether the fault fired.
proc harness::disarm {kind} {
    switch -- [lindex $kind 0] {
        mem {
            set fired [vexlor3test::fault_mem fired]
            vexlor3test::fault_mem off
        }
        os {
            set fired [vexlor3test::fault_os fired]
            vexlor3test::fault_os off
        }
        powerloss {
            set fired [vexlor3test::powerloss fired]
            vexlor3test::powerloss off
        }
    }
    return [expr {$fired > 0}]
}

# Runs SQL on a copy of the database SETUP built, with the fault KIND
# injected at point 1, 2, ... until a run completes without reaching it.
# KIND is one of
#   {mem once} {mem persist}            the nth allocation fails (and all after)
#   {os CALL ERRNO ?persist?}           the nth call of CALL fails
#   {powerloss drop|tear ?SEED?}        power lost at the nth change (the
#                                       torn sectors chosen by SEED + n)
# Each run must end with the fault-free outcome or one of the fault's
# messages; the connection must still read and write (after a power
# loss: a fresh connection after the "reboot"); no engine allocation may
# outlive the connection; the file must pass the structural check; and
# the data, reopened, must equal the state before SQL or after it (after
# it whenever SQL reported success).  Failures are returned as a list of
# "point: problem" texts (empty: all sound); the figures go to the summary.
proc harness::run_case {kind name setup sql {in_txn 0}} {
    variable step
    set base [tmpfile $name-base.db]
    set work [tmpfile $name.db]
    vexlor3 ::harness::ref $base
    ::harness::ref eval $setup
    set before [dump ::harness::ref]
    ::harness::ref close
    copy_db $base $work
    vexlor3 ::harness::ref $work
    if {$in_txn} { ::harness::ref eval BEGIN }
    set want_rc [catch {::harness::ref eval $sql} want]
    if {$in_txn} { ::harness::ref eval COMMIT }
    catch {::harness::ref eval ROLLBACK}
    set after [dump ::harness::ref]
    ::harness::ref close
    set allowed [fault_messages $kind]
    set vfs [expr {[lindex $kind 0] eq "powerloss" ? {-vfs powerloss} : {}}]
    set problems {}
    set points 0
    for {set n 1} {[llength $problems] < 5} {incr n $step} {
        copy_db $base $work
        set m0 [lindex [vexlor3test::status 9] 0]
        vexlor3 ::harness::fdb $work {*}$vfs
        if {$in_txn} { ::harness::fdb eval BEGIN }
        arm $kind $n
        set rc [catch {::harness::fdb eval $sql} res]
        set fired [disarm $kind]
        # In a transaction a failed statement is undone by itself and the
        # transaction goes on (or, after a disk error, is rolled back).
        if {$in_txn && [catch {::harness::fdb eval COMMIT} msg] && !$rc} {
            if {!$fired || [lindex $kind 0] ne "powerloss"} {
                lappend problems "$name [list $kind] point $n: COMMIT after success: $msg"
            }
            set rc 1
        }
        set where "$name [list $kind] point $n"
        if {$fired} { incr points }
        if {!$fired || $rc == $want_rc && $res eq $want} {
            if {$rc != $want_rc || $res ne $want} {
                lappend problems "$where: no fault, but \"$res\" instead of \"$want\""
            }
        } elseif {!$rc || $res ni $allowed} {
            lappend problems "$where: \"$res\" (rc $rc)"
        }
        if {[lindex $kind 0] eq "powerloss" && $fired} {
            # Everything after the power loss fails; the close releases
            # what the connection holds.
            catch {::harness::fdb close}
            note crashes 1
        } else {
            catch {::harness::fdb eval ROLLBACK}
            if {[catch {
                ::harness::fdb eval {SELECT count(*) FROM vexlor_master}
                ::harness::fdb eval {BEGIN; CREATE TABLE harness_probe(x); INSERT INTO harness_probe VALUES(1); ROLLBACK}
            } msg]} {
                lappend problems "$where: connection unusable: $msg"
            }
            if {[catch {dump ::harness::fdb} now]} {
                lappend problems "$where: the connection reads: $now"
            } elseif {$now ne $before && $now ne $after} {
                lappend problems "$where: the connection sees neither the old nor the new state"
            }
            if {[catch {::harness::fdb close} msg]} { lappend problems "$where: close: $msg" }
        }
        set m1 [lindex [vexlor3test::status 9] 0]
        if {$m1 != $m0} { lappend problems "$where: [expr {$m1 - $m0}] allocations outlive the connection" }
        set bad [check_db $work]
        if {[llength $bad]} { lappend problems "$where: structure: [lrange $bad 0 2]" }
        vexlor3 ::harness::fdb $work
        if {[catch {dump ::harness::fdb} now]} {
            lappend problems "$where: reopened: $now"
        } elseif {$now ne $after && ($now ne $before || (!$rc && $fired))} {
            lappend problems "$where: reopened, the data is neither the old nor the new state"
        }
        ::harness::fdb close
        if {!$fired} break
    }
    note injection_points $points
    note runs $n
    return $problems
}

# The open door: with the fault KIND at point 1, 2, ..., opening PATH
# and reading its schema and a table must succeed or fail with the
# fault's message (a failed open leaves no command), the next open must
# work, and no allocation may outlive the connection.  Returns the
# problems, as run_case does.
proc harness::run_open {kind path} {
    variable step
    set allowed [fault_messages $kind]
    set problems {}
    set points 0
    for {set n 1} {[llength $problems] < 5} {incr n $step} {
        set m0 [lindex [vexlor3test::status 9] 0]
        arm $kind $n
        set rc [catch {
            vexlor3 ::harness::odb $path
            ::harness::odb eval {SELECT count(*) FROM vexlor_master}
            ::harness::odb eval {SELECT count(*) FROM p}
        } res]
        set fired [disarm $kind]
        set where "open [list $kind] point $n"
        if {$fired} { incr points }
        if {$rc && ($res ni $allowed || !$fired)} { lappend problems "$where: \"$res\"" }
        if {$rc && [llength [info commands ::harness::odb]] && [catch {::harness::odb eval {SELECT 1}} msg]} {
            lappend problems "$where: the command left behind fails: $msg"
        }
        catch {::harness::odb close}
        if {[catch {
            vexlor3 ::harness::odb $path
            ::harness::odb eval {SELECT count(*) FROM p}
            ::harness::odb close
        } msg]} { lappend problems "$where: the next open: $msg" }
        set m1 [lindex [vexlor3test::status 9] 0]
        if {$m1 != $m0} { lappend problems "$where: [expr {$m1 - $m0}] allocations outlive the connection" }
        if {!$fired} break
    }
    note injection_points $points
    note runs $n
    return $problems
}

# Statements run inside an open transaction (run_case IN_TXN): each must
# be undone alone when it fails, the transaction going on.
proc harness::txn_cases {} {
    set out {}
    foreach c [cases] {
        if {[lindex $c 0] in {insert-select update delete insert-replace update-replace create-index drop-table}} {
            lappend out [list txn-[lindex $c 0] {*}[lrange $c 1 end]]
        }
    }
    set setup [lindex [cases] 0 1]
    lappend out [list txn-unique-late $setup {INSERT INTO p(name) VALUES('zed'), ('yan'), ('cid')}]
    lappend out [list txn-check-late $setup {UPDATE p SET score = score - 2}]
    return $out
}

proc harness::cases {} {
    set setup {
        CREATE TABLE p(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
                       score REAL CHECK(score >= 0) DEFAULT 0);
        CREATE TABLE c(id INTEGER PRIMARY KEY, pid INTEGER NOT NULL, note TEXT, amount INTEGER);
        CREATE INDEX c_pid ON c(pid, amount);
        INSERT INTO p VALUES(1, 'ann', 3.5), (2, 'bob', 1), (3, 'cid', 0), (4, 'dee', 7.25);
        INSERT INTO c(pid, note, amount) VALUES(1, 'x', 10), (1, 'y', 20), (2, 'z', 30), (3, NULL, 40), (4, 'w', 50);
        INSERT INTO c(pid, note, amount) SELECT pid, note || '2', amount + 1 FROM c;
        INSERT INTO c(pid, note, amount) SELECT pid, note || '3', amount + 2 FROM c;
        INSERT INTO c(pid, note, amount) VALUES(2, hex(zeroblob(1200)), 7);
    }
    variable long
    if {$long} {
        # Deeper trees: the statements split and merge pages under faults.
        for {set i 0} {$i < 3} {incr i} {
            append setup "INSERT INTO c(pid, note, amount) SELECT pid, note || 'L$i', amount + $i FROM c;\n"
        }
        append setup "INSERT INTO p(name, score) SELECT 'n' || id || '-' || hex(zeroblob(id % 50)), id FROM c;\n"
    }
    return [list \
        [list create-table $setup {CREATE TABLE n(a INTEGER PRIMARY KEY, b UNIQUE, c CHECK(c <> 0), d NOT NULL DEFAULT 'd')}] \
        [list create-index $setup {CREATE INDEX c_note ON c(note)}] \
        [list drop-table $setup {DROP TABLE c}] \
        [list create-view $setup {CREATE VIEW v AS SELECT p.name, c.amount FROM p JOIN c ON c.pid = p.id}] \
        [list insert-select $setup {INSERT INTO c(pid, note, amount) SELECT pid, note, amount * 2 FROM c}] \
        [list insert-overflow $setup {INSERT INTO p(name, score) VALUES(hex(zeroblob(3000)), 1)}] \
        [list insert-replace $setup {INSERT OR REPLACE INTO p(id, name, score) VALUES(5, 'ann', 2)}] \
        [list insert-ignore $setup {INSERT OR IGNORE INTO p(name, score) VALUES('bob', 9), ('eve', 9)}] \
        [list unique-fails $setup {INSERT INTO p(name) VALUES('cid')}] \
        [list check-fails $setup {INSERT INTO p(name, score) VALUES('fay', -1)}] \
        [list notnull-fails $setup {UPDATE p SET name = NULL WHERE id = 2}] \
        [list update $setup {UPDATE c SET amount = amount + 1, note = note || 'u' WHERE pid < 3}] \
        [list update-replace $setup {UPDATE OR REPLACE p SET name = 'bob' WHERE id = 1}] \
        [list delete $setup {DELETE FROM c WHERE amount % 2 = 0}] \
        [list select-join $setup {SELECT p.name, sum(c.amount), count(*) FROM p JOIN c ON c.pid = p.id GROUP BY p.name ORDER BY 2 DESC}] \
        [list select-sort $setup {SELECT DISTINCT substr(note, 1, 1) AS k FROM c WHERE note IS NOT NULL UNION SELECT name FROM p ORDER BY k}] \
        [list select-left $setup {SELECT p.id, c.note FROM p LEFT JOIN c ON c.pid = p.id AND c.amount > 45 WHERE p.id IN (SELECT pid FROM c) ORDER BY p.id, c.note}] \
        [list transaction $setup {BEGIN; INSERT INTO p(name) VALUES('gus'); UPDATE c SET amount = -amount WHERE pid = 1; DELETE FROM c WHERE pid = 4; COMMIT}] \
        [list savepoint $setup {BEGIN; INSERT INTO p(name) VALUES('hal'); SAVEPOINT s; DELETE FROM c; ROLLBACK TO s; UPDATE c SET note = 'k' WHERE pid = 2; RELEASE s; COMMIT}] \
        [list savepoint-outer $setup {SAVEPOINT o; INSERT INTO c(pid, amount) SELECT id, id FROM p; RELEASE o}] \
        [list insert-recursive $setup {INSERT INTO c(pid, note, amount) WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 40) SELECT i % 4, 'r' || i, i FROM r}] \
        [list create-as $setup {CREATE TABLE c2 AS SELECT pid, note, amount FROM c WHERE amount > 15}] \
        [list without-rowid "$setup CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w SELECT 'k' || id, amount FROM c;" {BEGIN; INSERT INTO w SELECT 'j' || id, note FROM c; UPDATE w SET v = v || 'u' WHERE k < 'k5'; DELETE FROM w WHERE k > 'k8'; COMMIT}] \
        [list index-sorted $setup {CREATE INDEX c_note_amount ON c(note DESC, amount)}] \
        [list select-window $setup {WITH t(n, s) AS (SELECT pid, sum(amount) FROM c GROUP BY pid) SELECT n, s, (SELECT count(*) FROM t t2 WHERE t2.s < t.s) FROM t ORDER BY s DESC, n LIMIT 3 OFFSET 1}] \
    ]
}
