# Runs one tcltest file and exits non-zero if any test in it failed, so
# that CTest sees the outcome.
#   tclsh run_test.tcl FILE.test
package require tcltest 2
set file [lindex $argv 0]
set ::argv {}
tcltest::configure -verbose {body error} -singleproc 1
set failed 0
proc tcltest::cleanupTestsHook {} {
    variable numTests
    set ::failed $numTests(Failed)
}
if {[catch {uplevel #0 [list source $file]} msg opts]} {
    puts stderr "error sourcing $file: $msg"
    puts stderr [dict get $opts -errorinfo]
    exit 2
}
exit [expr {$failed ? 1 : 0}]
