# Interactive shell: opens the database named on the command line (or
# vexlor3.db) as `db` and reads commands from the terminal.
package require vexlor3
set file [expr {[llength $argv] ? [lindex $argv 0] : "vexlor3.db"}]
puts "vexlor3 [package present vexlor3]"
if {[catch {vexlor3 db $file} msg]} {
    puts "cannot open $file: $msg"
    puts "this build loads the package; the database command's methods are listed by: db help"
}
puts "Tcl commands are read from standard input; try: vexlor3 -version"
fconfigure stdout -buffering line
set buf ""
while 1 {
    puts -nonewline [expr {$buf eq "" ? "vexlor3> " : "   ...> "}]
    flush stdout
    if {[gets stdin line] < 0} break
    append buf $line \n
    if {![info complete $buf]} continue
    if {[catch {uplevel #0 $buf} res]} { puts "error: $res" } elseif {$res ne ""} { puts $res }
    set buf ""
}
