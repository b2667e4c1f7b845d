# The planner's worth on a 1,000,000-row table: each query through a cached
# `db eval`, against the same query written so that the planner cannot use
# what it chose (NOT INDEXED, and a unary + on a row-id term), in the same
# run; and a point lookup against the cached table-free SELECT $a + $b.
# Also the compile time of a multi-row VALUES of 100,000 and 1,000,000 rows
# (it must grow linearly).
#
#   KORVEX3_LIBDIR=build/release/lib tclsh bench/planner_bench.tcl ?-rows N? ?-dir DIR?
set rows 1000000
set dir /var/tmp
foreach {option value} $argv {
  switch -- $option {
    -rows { set rows $value }
    -dir { set dir $value }
    default { error "unknown option $option" }
  }
}
lappend auto_path $env(KORVEX3_LIBDIR)
package require korvex3

set path [file join $dir planner_bench-[pid].db]
file delete -force $path $path-journal
korvex3 db $path

set t0 [clock microseconds]
db eval {
  CREATE TABLE t(a INTEGER PRIMARY KEY, b INT, c INT, d TEXT);
  CREATE TABLE u(id INTEGER PRIMARY KEY, g INT, name TEXT);
  CREATE TABLE v(id INTEGER PRIMARY KEY, name TEXT);
}
db transaction {
  for {set i 1} {$i <= $rows} {incr i} {
    db eval {INSERT INTO t VALUES ($i, $i % 1000, ($i * 7919) % 1000003, 'row' || $i)}
  }
  for {set i 0} {$i < 1000} {incr i} { db eval {INSERT INTO u VALUES ($i, $i % 100, 'u' || $i)} }
  for {set i 0} {$i < 100} {incr i} { db eval {INSERT INTO v VALUES ($i, 'v' || $i)} }
}
db eval {
  CREATE INDEX tb ON t(b);
  CREATE INDEX tc ON t(c);
  CREATE INDEX ug ON u(g);
}
puts [format "load: %d rows in %.1f s" $rows [expr {([clock microseconds] - $t0) / 1e6}]]

# Microseconds per call of script (at least `minimum` calls, about a second).
proc measure {script {minimum 3}} {
  set n 0
  set start [clock microseconds]
  while {$n < $minimum || [clock microseconds] - $start < 1000000} {
    uplevel 1 $script
    incr n
  }
  expr {double([clock microseconds] - $start) / $n}
}

proc report {name planned plain rowsPerCall} {
  puts [format "%-28s %12.2f us %14.2f us  x%-8.1f %8.3f us/row" $name $planned $plain \
            [expr {$plain / $planned}] [expr {$planned / $rowsPerCall}]]
}

set a 1
set b 2
set k 1
# The next key: a cheap step through the table, in every timed loop alike.
set step {set k [expr {$k * 7919 % $rows + 1}]}

puts [format "%-28s %15s %17s  %-9s %s" query planned "without choices" ratio "per row"]
set base [measure "$step; db eval {SELECT \$a + \$b}" 1000]
puts [format "%-28s %12.2f us" "SELECT \$a + \$b (cached)" $base]

set rowid [measure "$step; db eval {SELECT d FROM t WHERE a = \$k}" 1000]
set rowidPlain [measure "$step; db eval {SELECT d FROM t NOT INDEXED WHERE +a = \$k}"]
report "point lookup by row id" $rowid $rowidPlain 1
set index [measure "$step; db eval {SELECT a FROM t WHERE c = \$k}" 1000]
set indexPlain [measure "$step; db eval {SELECT a FROM t NOT INDEXED WHERE c = \$k}"]
report "point lookup by index" $index $indexPlain 1
puts [format "  lookup / SELECT \$a + \$b: row id %.2f, index %.2f (target: at most 2)" \
          [expr {$rowid / $base}] [expr {$index / $base}]]
# The same lookups inside one open transaction: without the file locking
# and the change checks that every autocommit statement makes.
db eval BEGIN
set rowidTx [measure "$step; db eval {SELECT d FROM t WHERE a = \$k}" 1000]
set indexTx [measure "$step; db eval {SELECT a FROM t WHERE c = \$k}" 1000]
# And one key again and again: its pages stay in the page cache, so what
# remains is the statement itself.
set k 4242
set rowidHot [measure {db eval {SELECT d FROM t WHERE a = $k}} 1000]
set indexHot [measure {db eval {SELECT a FROM t WHERE c = $k}} 1000]
set baseHot [measure {db eval {SELECT $a + $b}} 1000]
db eval COMMIT
puts [format "  in a transaction: row id %.2f us (%.2f), index %.2f us (%.2f)" $rowidTx \
          [expr {$rowidTx / $base}] $indexTx [expr {$indexTx / $base}]]
puts [format "  in a transaction, one key: row id %.2f us (%.2f), index %.2f us (%.2f) against %.2f us" \
          $rowidHot [expr {$rowidHot / $baseHot}] $indexHot [expr {$indexHot / $baseHot}] $baseHot]

set range [measure {set k [expr {$k * 7919 % $rows + 1}]; db eval {SELECT count(*), sum(b) FROM t WHERE c BETWEEN $k AND $k + 999}}]
set rangePlain [measure {set k [expr {$k * 7919 % $rows + 1}]; db eval {SELECT count(*), sum(b) FROM t NOT INDEXED WHERE c BETWEEN $k AND $k + 999}}]
report "range scan (~1,000 rows)" $range $rangePlain 1000

set g 5
set join [measure {db eval {SELECT count(*), sum(t.a) FROM v JOIN u ON u.g = v.id JOIN t ON t.b = u.id WHERE v.id = $g}}]
set joinPlain [measure {db eval {SELECT count(*), sum(t.a) FROM v NOT INDEXED JOIN u NOT INDEXED ON u.g = v.id JOIN t NOT INDEXED ON t.b = u.id WHERE +v.id = $g}} 1]
report "3-table join (~10,000 rows)" $join $joinPlain 10000

set group [measure {db eval {SELECT b, count(*) FROM t GROUP BY b}} 1]
set groupPlain [measure {db eval {SELECT b, count(*) FROM t NOT INDEXED GROUP BY b}} 1]
report "GROUP BY over all rows" $group $groupPlain $rows

set top [measure {db eval {SELECT a, d FROM t ORDER BY c LIMIT 10}}]
set topPlain [measure {db eval {SELECT a, d FROM t NOT INDEXED ORDER BY c LIMIT 10}} 1]
report "ORDER BY c LIMIT 10" $top $topPlain $rows

db close
file delete -force $path $path-journal

# Compiling and running a multi-row VALUES: linear in its rows.
korvex3 mem :memory:
foreach n {100000 1000000} {
  set text "SELECT count(*), sum(column1) FROM (VALUES (0)"
  for {set i 1} {$i < $n} {incr i} { append text ",($i)" }
  append text ")"
  set start [clock microseconds]
  mem eval $text
  set elapsed($n) [expr {[clock microseconds] - $start}]
  puts [format "VALUES of %7d rows: %8.1f ms, %.3f us/row" $n [expr {$elapsed($n) / 1e3}] \
            [expr {double($elapsed($n)) / $n}]]
}
puts [format "  1,000,000 / 100,000 rows: time ratio %.1f (linear: 10)" \
          [expr {double($elapsed(1000000)) / $elapsed(100000)}]]
mem close
