# A first look at the korvex3 package: load it, open a database file, print
# the version and close it.
#   tclsh examples/demo.tcl ?DATABASE-FILE?
if {[info exists env(KORVEX3_LIBDIR)]} {
  set auto_path [linsert $auto_path 0 $env(KORVEX3_LIBDIR)]
}
package require korvex3

set file [expr {[llength $argv] ? [lindex $argv 0] : "demo.db"}]
puts "korvex3 version [korvex3 -version]"
if {[catch {korvex3 db $file} msg]} {
  puts "could not open $file: $msg"
  exit 1
}
puts "opened $file"
db close
puts "closed $file"
