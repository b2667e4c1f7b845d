# The copy method against cached inserts, in the same run:
#   tclsh bench/copy_bench.tcl ?-lines N? ?-dir DIR?
# Loads N lines (default 1,000,000) of three tab-separated fields into a
# table with one index, once with `db copy` and once with a cached
# `db eval {INSERT ...}` per line inside one transaction, each into a fresh
# database, alternating three times; prints lines per second of each and
# the ratio copy / eval (the target is at least 1).
set lines 1000000
set dir /var/tmp
foreach {option value} $argv {
  switch -- $option {
    -lines { set lines $value }
    -dir { set dir $value }
    default { error "unknown option $option" }
  }
}
set libdir [file join [file dirname [file dirname [file normalize [info script]]]] build release lib]
if {[info exists env(KORVEX3_LIBDIR)]} { set libdir $env(KORVEX3_LIBDIR) }
lappend auto_path $libdir
package require korvex3

set work [file join $dir korvex_copy_bench_[pid]]
file mkdir $work
set data [file join $work data.txt]
set f [open $data wb]
for {set i 1} {$i <= $lines} {incr i} {
  puts $f "$i\tname-[expr {($i * 7919) % $lines}]\t[expr {$i * 0.5}]"
}
close $f

proc freshDatabase {path} {
  foreach suffix {"" -journal -wal -shm} { file delete -force $path$suffix }
  korvex3 db $path
  db eval {CREATE TABLE t(id, name, score); CREATE INDEX t_name ON t(name)}
}

proc viaCopy {path data} {
  freshDatabase $path
  set started [clock microseconds]
  set n [db copy abort t $data]
  set elapsed [expr {[clock microseconds] - $started}]
  db close
  list $n $elapsed
}

proc viaEval {path data} {
  freshDatabase $path
  set started [clock microseconds]
  set f [open $data rb]
  set n 0
  db transaction {
    while {[gets $f line] >= 0} {
      lassign [split $line \t] id name score
      db eval {INSERT INTO t VALUES($id, $name, $score)}
      incr n
    }
  }
  close $f
  set elapsed [expr {[clock microseconds] - $started}]
  db close
  list $n $elapsed
}

set best(copy) 0
set best(eval) 0
for {set round 1} {$round <= 3} {incr round} {
  foreach way {copy eval} {
    lassign [via[string totitle $way] [file join $work $way.db] $data] n elapsed
    if {$n != $lines} { error "$way loaded $n of $lines lines" }
    set rate [expr {$n * 1e6 / $elapsed}]
    if {$rate > $best($way)} { set best($way) $rate }
  }
}
puts [format "copy: %.0f lines/s" $best(copy)]
puts [format "eval: %.0f lines/s" $best(eval)]
puts [format "ratio copy/eval: %.2f" [expr {$best(copy) / $best(eval)}]]
file delete -force $work
