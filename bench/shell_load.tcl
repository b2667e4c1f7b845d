# How fast the shell (tools/shell) runs a script of many statements, one a
# line, against `db eval` of the same text in one call, measured in the
# same run.
#
#   KORVEX3_LIBDIR=build/release/lib tclsh bench/shell_load.tcl ?-n N? ?-dump?
#
# Without -dump the script is N table-free statements ("SELECT i WHERE 0;",
# no rows, so no output). With -dump (once tables exist) a table of N rows
# is made, the shell dumps it, and the time to load that dump through the
# shell into a fresh database is set against `db eval` of the same dump.
# Reports seconds, microseconds per statement and the ratio.
if {[info exists env(KORVEX3_LIBDIR)]} {
  set auto_path [linsert $auto_path 0 $env(KORVEX3_LIBDIR)]
}
package require korvex3

set n 1000000
set dump 0
for {set i 0} {$i < [llength $argv]} {incr i} {
  switch -- [lindex $argv $i] {
    -n { set n [lindex $argv [incr i]] }
    -dump { set dump 1 }
    default { puts stderr "usage: shell_load.tcl ?-n N? ?-dump?"; exit 2 }
  }
}

set here [file dirname [file normalize [info script]]]
set shell [file join $here .. tools shell shell.tcl]
set dir [file join [expr {[info exists env(KORVEX_BENCH_DIR)] ? $env(KORVEX_BENCH_DIR) : "/var/tmp"}] \
    korvex-shell-load-[pid]]
file mkdir $dir
set script [file join $dir script.sql]

proc seconds {body} {
  set start [clock microseconds]
  uplevel 1 $body
  return [expr {([clock microseconds] - $start) / 1e6}]
}

proc freshFile {path} {
  foreach suffix {"" -journal -wal} { file delete -force $path$suffix }
  return $path
}

if {$dump} {
  set source [freshFile [file join $dir source.db]]
  korvex3 db $source
  db eval {CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)}
  db eval BEGIN
  for {set i 0} {$i < $n} {incr i} {
    set name "row $i"
    set score [expr {$i * 0.5}]
    db eval {INSERT INTO t(name, score, data) VALUES ($name, $score, randomblob(8))}
  }
  db eval COMMIT
  db close
  set dumpTime [seconds { exec [info nameofexecutable] $shell $source .dump > $script }]
  puts [format "dump of %d rows: %.2f s" $n $dumpTime]
  set statements [expr {$n + 4}]
} else {
  set f [open $script w]
  for {set i 0} {$i < $n} {incr i} { puts $f "SELECT $i WHERE 0;" }
  close $f
  set statements $n
}

set target [freshFile [file join $dir target.db]]
set shellTime [seconds { exec [info nameofexecutable] $shell $target < $script }]

set target [freshFile [file join $dir target.db]]
korvex3 db $target
set f [open $script]
set text [read $f]
close $f
set evalTime [seconds { db eval $text }]
db close

puts [format "shell: %.2f s (%.2f us/statement)" $shellTime [expr {$shellTime * 1e6 / $statements}]]
puts [format "db eval of the same text: %.2f s (%.2f us/statement)" $evalTime [expr {$evalTime * 1e6 / $statements}]]
puts [format "ratio shell / eval: %.2f" [expr {$shellTime / $evalTime}]]
file delete -force $dir
