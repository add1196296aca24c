# Helpers shared by the script-level tests.  Source it at the top of a
# .test file:
#   source [file join [file dirname [info script]] testlib.tcl]
#
#   tmpfile NAME          path of a scratch file in the test folder; any
#                         old file, journal, log and shm file is removed
#   forget_db PATH        removes PATH and its journal, log and shm files
#   run_in_child SCRIPT   runs SCRIPT in a second tclsh with the package
#                         on its path, returns what it prints (stdout);
#                         an error in the child becomes an error here
#   rows_equal A B        compares two query results value by value
#                         (numbers by value, everything else as text)
#   open_tmp_db HANDLE NAME ?OPTION VALUE ...?
#                         opens a fresh scratch database NAME (see tmpfile)
#                         as command HANDLE; returns its path
#   close_tmp_dbs         closes every command open_tmp_db opened that
#                         still exists (for -cleanup)
#   catch_msg SCRIPT      runs SCRIPT in the caller; returns {code result}
package require tcltest 2
namespace import -force ::tcltest::*
package require vexlor3

namespace eval ::vxtest {
    variable tmpdir
    if {[info exists ::env(VEXLOR_TEST_TMP)]} {
        set tmpdir $::env(VEXLOR_TEST_TMP)
    } else {
        set tmpdir [file join [pwd] test-tmp]
    }
    file mkdir $tmpdir
}

proc forget_db {path} {
    foreach suffix {"" -journal -wal -shm} {
        file delete -force $path$suffix
    }
}

proc tmpfile {name} {
    # One folder per test file and process, so parallel CTest runs of
    # different files never share a scratch file.
    set dir [file join $::vxtest::tmpdir \
        [file rootname [file tail [info script]]]-[pid]]
    file mkdir $dir
    set path [file join $dir $name]
    forget_db $path
    return $path
}

proc run_in_child {script} {
    set prelude {
        if {[info exists ::env(TCLLIBPATH)]} {
            foreach d $::env(TCLLIBPATH) { lappend ::auto_path $d }
        }
        package require vexlor3
    }
    set f [file join $::vxtest::tmpdir child-[pid]-[clock clicks].tcl]
    set fd [open $f w]
    puts $fd $prelude
    puts $fd $script
    close $fd
    set tclsh [info nameofexecutable]
    set rc [catch {exec $tclsh $f 2>@1} out]
    file delete $f
    if {$rc} { error "child failed: $out" }
    return $out
}

proc rows_equal {a b} {
    if {[llength $a] != [llength $b]} { return 0 }
    foreach x $a y $b {
        if {[string is double -strict $x] && [string is double -strict $y]} {
            if {$x != $y} { return 0 }
        } elseif {$x ne $y} {
            return 0
        }
    }
    return 1
}

proc open_tmp_db {handle name args} {
    set path [tmpfile $name]
    uplevel #0 [list vexlor3 $handle $path {*}$args]
    lappend ::vxtest::open_handles $handle
    return $path
}

proc close_tmp_dbs {} {
    if {![info exists ::vxtest::open_handles]} return
    foreach h $::vxtest::open_handles {
        if {[llength [info commands ::$h]]} { $h close }
    }
    set ::vxtest::open_handles {}
}

proc catch_msg {script} {
    set code [catch {uplevel 1 $script} result]
    return [list $code $result]
}
