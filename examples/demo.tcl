# A first look at the korvex3 package: open a database file and run some
# SQL through the handle: values and expressions, script variables as
# parameters, rows into an array, a text of several statements.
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

puts "1 + 2 * 3 = [db onecolumn {SELECT 1 + 2 * 3}]"
puts "integer overflow turns real: [db onecolumn {SELECT 9223372036854775807 + 1}]"

set price 19.99
set count 3
puts "total: [db onecolumn {SELECT $price * $count}]"

db eval {SELECT 'a' AS letter, 1 AS n UNION ALL SELECT 'b', 2 UNION ALL SELECT 'c', 3} row {
  puts "  row $row(n): $row(letter)"
}
puts "columns: $row(*)"

puts "CASE: [db eval {SELECT CASE WHEN $count > 2 THEN 'many' ELSE 'few' END}]"
puts "IN with NULL: [list [db eval {SELECT 3 IN (1, 2, NULL), 2 IN (1, 2, NULL)}]]"
puts "several statements: [db eval {SELECT 1; SELECT 2, 3; -- and a comment
  VALUES (4), (5)}]"
if {[catch {db eval {SELECT nosuch}} msg]} { puts "an error: $msg" }

db close
puts "closed $file"
