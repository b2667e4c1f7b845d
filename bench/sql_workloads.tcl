# SQL workloads from Tcl: the korvex3 handle, tdbc::korvex3 and tdbc::postgres
# on the same data, in the same run, with a table of rates and ratios.
#
#   tclsh bench/sql_workloads.tcl ?-scale F? ?-engines LIST? ?-dir DIR?
#                                 ?-enginebench PATH? ?-skip LIST?
#
# -scale multiplies every row and operation count (1 = the full form: 200,000
# rows, 100,000 point selects, 10,000 index lookups, 2,000 autocommit
# inserts, 1,000,000 cached inserts). -engines picks from handle (the
# korvex3 handle, and the cached-insert rate), tdbc (tdbc::korvex3) and
# postgres (tdbc::postgres); all three by default.
# -dir is where the databases go (default $KORVEX_BENCH_DIR or /var/tmp, a
# disk, so that durable commits cost what they cost); PostgreSQL's data folder
# and its Unix socket go there too, in a temporary folder that is removed
# afterwards. The server is started with initdb and pg_ctl from Debian's
# postgresql package under the current user or, when run as root, under an
# unprivileged user (postgres, or korvexbench made for it), and stopped at
# the end. -enginebench names bench_eval_cached (default: the one in
# build/bench), whose insert benchmarks give the share of a cached insert's
# time spent outside the engine. -skip leaves out workloads by name (insert
# stays: the others read its rows): point, pointTxn (the point selects
# again inside one transaction, where no statement takes the file's locks
# or checks the journal and the log: what the lock protocol costs), index,
# groupby, autocommit, autocommitLog, cached. The korvex3 package comes from
# $KORVEX3_LIBDIR, else build/release/lib.
#
# Every TDBC workload runs through one code path (tdbcWorkloads) against
# both drivers: a program written for tdbc::postgres runs unchanged on
# tdbc::korvex3 apart from the connection line.

set root [file dirname [file dirname [file normalize [info script]]]]
set options [dict create -scale 1 -engines {handle tdbc postgres} \
    -dir [expr {[info exists env(KORVEX_BENCH_DIR)] ? $env(KORVEX_BENCH_DIR) : "/var/tmp"}] \
    -enginebench [file join $root build bench bench bench_eval_cached] -skip {}]
foreach {option value} $argv {
    if {![dict exists $options $option]} {
        puts stderr "usage: tclsh [info script] ?-scale F? ?-engines LIST? ?-dir DIR? ?-enginebench PATH? ?-skip LIST?"
        exit 2
    }
    dict set options $option $value
}
set libdir [expr {[info exists env(KORVEX3_LIBDIR)] ? $env(KORVEX3_LIBDIR)
                  : [file join $root build release lib]}]
set auto_path [linsert $auto_path 0 $libdir]
package require korvex3
package require tdbc::korvex3

proc wanted {workload} {
    expr {$workload ni [dict get $::options -skip]}
}

proc scaled {n} {
    expr {max(1, int($n * [dict get $::options -scale]))}
}
set rows [scaled 200000]
set pointSelects [scaled 100000]
set indexLookups [scaled 10000]
set autocommitInserts [scaled 2000]
set cachedInserts [scaled 1000000]
# Ten rows share each secondary key.
set keys [expr {max(1, $rows / 10)}]

# Seconds taken by a script run in the caller's scope.
proc timed {script} {
    set start [clock microseconds]
    uplevel 1 $script
    expr {([clock microseconds] - $start) / 1e6}
}

proc valueText {i} { format "value-%012d" $i }

# The workloads through a TDBC connection. Returns workload -> ops/second.
# logMode is the statement that puts the connection's database into
# write-ahead-log mode before the second round of autocommit inserts (none
# for PostgreSQL, whose commits always go through its log).
proc tdbcWorkloads {conn {logMode {}}} {
    global rows pointSelects indexLookups autocommitInserts keys
    foreach table {t u u2} {
        catch {$conn allrows "DROP TABLE $table"}
    }
    $conn allrows {CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v TEXT NOT NULL)}
    $conn allrows {CREATE INDEX t_k ON t(k)}
    $conn allrows {CREATE TABLE u(id INTEGER PRIMARY KEY, v TEXT NOT NULL)}
    $conn allrows {CREATE TABLE u2(id INTEGER PRIMARY KEY, v TEXT NOT NULL)}
    set rates {}

    set insert [$conn prepare {INSERT INTO t(id, k, v) VALUES(:id, :k, :v)}]
    set seconds [timed {
        $conn transaction {
            for {set id 1} {$id <= $rows} {incr id} {
                set k [expr {($id * 7919) % $keys}]
                set v [valueText $id]
                [$insert execute] close
            }
        }
    }]
    dict set rates insert [expr {$rows / $seconds}]
    $insert close

    expr {srand(42)}
    if {[wanted point]} {
        set select [$conn prepare {SELECT v FROM t WHERE id = :id}]
        set selects {
            for {set n 0} {$n < $pointSelects} {incr n} {
                set id [expr {1 + int(rand() * $rows)}]
                set r [$select execute]
                $r nextlist row
                $r close
            }
        }
        set seconds [timed $selects]
        dict set rates point [expr {$pointSelects / $seconds}]
        if {[wanted pointTxn]} {
            set seconds [timed {$conn transaction $selects}]
            dict set rates pointTxn [expr {$pointSelects / $seconds}]
        }
        $select close
    }

    if {[wanted index]} {
        set lookup [$conn prepare {SELECT id FROM t WHERE k = :k}]
        set seconds [timed {
            for {set n 0} {$n < $indexLookups} {incr n} {
                set k [expr {int(rand() * $keys)}]
                $lookup allrows -as lists
            }
        }]
        dict set rates index [expr {$indexLookups / $seconds}]
        $lookup close
    }

    if {[wanted groupby]} {
        set seconds [timed {
            set groups [$conn allrows -as lists {SELECT k % 100, count(*), sum(id) FROM t GROUP BY k % 100}]
        }]
        dict set rates groupby [expr {$rows / $seconds}]
        checkGroups $groups
    }

    if {[wanted autocommit]} {
        set autocommit [$conn prepare {INSERT INTO u(id, v) VALUES(:id, :v)}]
        set seconds [timed {
            for {set id 1} {$id <= $autocommitInserts} {incr id} {
                set v [valueText $id]
                [$autocommit execute] close
            }
        }]
        dict set rates autocommit [expr {$autocommitInserts / $seconds}]
        $autocommit close
    }

    if {[wanted autocommitLog]} {
        if {$logMode ne ""} {
            $conn allrows $logMode
        }
        set autocommit [$conn prepare {INSERT INTO u2(id, v) VALUES(:id, :v)}]
        set seconds [timed {
            for {set id 1} {$id <= $autocommitInserts} {incr id} {
                set v [valueText $id]
                [$autocommit execute] close
            }
        }]
        dict set rates autocommitLog [expr {$autocommitInserts / $seconds}]
        $autocommit close
    }
    return $rates
}

# The same workloads through the korvex3 handle's cached eval.
proc handleWorkloads {db} {
    global rows pointSelects indexLookups autocommitInserts keys
    $db eval {
        DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS u; DROP TABLE IF EXISTS u2;
        CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v TEXT NOT NULL);
        CREATE INDEX t_k ON t(k);
        CREATE TABLE u(id INTEGER PRIMARY KEY, v TEXT NOT NULL);
        CREATE TABLE u2(id INTEGER PRIMARY KEY, v TEXT NOT NULL)
    }
    set rates {}
    set seconds [timed {
        $db eval BEGIN
        for {set id 1} {$id <= $rows} {incr id} {
            set k [expr {($id * 7919) % $keys}]
            set v [valueText $id]
            $db eval {INSERT INTO t(id, k, v) VALUES($id, $k, $v)}
        }
        $db eval COMMIT
    }]
    dict set rates insert [expr {$rows / $seconds}]

    expr {srand(42)}
    if {[wanted point]} {
        set selects {
            for {set n 0} {$n < $pointSelects} {incr n} {
                set id [expr {1 + int(rand() * $rows)}]
                $db onecolumn {SELECT v FROM t WHERE id = $id}
            }
        }
        set seconds [timed $selects]
        dict set rates point [expr {$pointSelects / $seconds}]
        if {[wanted pointTxn]} {
            set seconds [timed {$db transaction $selects}]
            dict set rates pointTxn [expr {$pointSelects / $seconds}]
        }
    }

    if {[wanted index]} {
        set seconds [timed {
            for {set n 0} {$n < $indexLookups} {incr n} {
                set k [expr {int(rand() * $keys)}]
                $db eval {SELECT id FROM t WHERE k = $k}
            }
        }]
        dict set rates index [expr {$indexLookups / $seconds}]
    }

    if {[wanted groupby]} {
        set seconds [timed {
            set flat [$db eval {SELECT k % 100, count(*), sum(id) FROM t GROUP BY k % 100}]
        }]
        dict set rates groupby [expr {$rows / $seconds}]
        set groups {}
        foreach {g c s} $flat { lappend groups [list $g $c $s] }
        checkGroups $groups
    }

    if {[wanted autocommit]} {
        set seconds [timed {
            for {set id 1} {$id <= $autocommitInserts} {incr id} {
                set v [valueText $id]
                $db eval {INSERT INTO u(id, v) VALUES($id, $v)}
            }
        }]
        dict set rates autocommit [expr {$autocommitInserts / $seconds}]
    }

    if {[wanted autocommitLog]} {
        $db eval {PRAGMA journal_mode = WAL}
        set seconds [timed {
            for {set id 1} {$id <= $autocommitInserts} {incr id} {
                set v [valueText $id]
                $db eval {INSERT INTO u2(id, v) VALUES($id, $v)}
            }
        }]
        dict set rates autocommitLog [expr {$autocommitInserts / $seconds}]
        # The cached insert that follows runs in the default journal mode.
        $db eval {PRAGMA journal_mode = DELETE}
    }
    return $rates
}

# Every engine must give the same groups: a wrong answer is no rate.
proc checkGroups {groups} {
    global rows
    set count 0
    set sum 0
    foreach group $groups {
        lassign $group g c s
        incr count $c
        incr sum $s
    }
    set expected [expr {$rows * ($rows + 1) / 2}]
    if {$count != $rows || $sum != $expected} {
        error "GROUP BY gave $count rows summing to $sum, not $rows and $expected"
    }
}

# Rows per second of a large insert in one transaction through a cached
# `db eval` with bound variables.
proc cachedInsertRate {db} {
    global cachedInserts
    $db eval {DROP TABLE IF EXISTS big; CREATE TABLE big(a INTEGER, b INTEGER, c TEXT)}
    set c abcdefghij
    set seconds [timed {
        $db eval BEGIN
        for {set a 0} {$a < $cachedInserts} {incr a} {
            $db eval {INSERT INTO big VALUES($a, $a, $c)}
        }
        $db eval COMMIT
    }]
    $db eval {DROP TABLE big}
    expr {$cachedInserts / $seconds}
}

# The share of a cached insert's time outside the engine, from the engine
# benchmark's BM_EngineInsert and BM_TclInsert, or "" when it cannot run.
proc outsideShare {program} {
    if {![file executable $program]} {
        return ""
    }
    if {[catch {exec $program --benchmark_filter=Insert --benchmark_format=json 2>/dev/null} json]} {
        return ""
    }
    # Each benchmark's "name" comes before its "real_time". (One expression
    # for both would not do: its first quantifier makes the whole of it
    # greedy, so a match would run from the first name to the last time.)
    set names [regexp -all -inline {"name": "BM_\w+"} $json]
    set reals [regexp -all -inline {"real_time": [0-9.eE+-]+} $json]
    set times {}
    foreach name $names real $reals {
        regexp {BM_\w+} $name name
        regexp {[0-9.eE+-]+$} $real time
        dict set times $name $time
    }
    if {![dict exists $times BM_EngineInsert] || ![dict exists $times BM_TclInsert]} {
        return ""
    }
    expr {1.0 - [dict get $times BM_EngineInsert] / [dict get $times BM_TclInsert]}
}

#------------------------------------------------------------------------------
# A PostgreSQL server of our own on a Unix socket in a temporary folder.
#------------------------------------------------------------------------------

proc postgresBin {} {
    set found [lsort -dictionary [glob -nocomplain /usr/lib/postgresql/*/bin/initdb]]
    if {![llength $found]} {
        return ""
    }
    file dirname [lindex $found end]
}

# The user PostgreSQL runs as: the current one, or an unprivileged one when
# the current user is root (the server refuses to run as root).
proc postgresUser {} {
    if {[exec id -u] ne "0"} {
        return [exec id -un]
    }
    foreach user {postgres korvexbench} {
        if {![catch {exec id -u $user}]} {
            return $user
        }
    }
    exec useradd --system --no-create-home --shell /usr/sbin/nologin korvexbench
    return korvexbench
}

proc asUser {user args} {
    if {[exec id -un] eq $user} {
        exec {*}$args
    } else {
        exec runuser -u $user -- {*}$args
    }
}

proc startPostgres {bin folder} {
    set user [postgresUser]
    if {[exec id -un] ne $user} {
        exec chown $user $folder
    }
    asUser $user $bin/initdb -D $folder/data --auth=trust -U bench --no-sync -E UTF8 \
        >$folder/initdb.log 2>@1
    asUser $user $bin/pg_ctl -D $folder/data -w -l $folder/server.log \
        -o "-k $folder -c listen_addresses= -p 5432" start >$folder/pg_ctl.log 2>@1
    return $user
}

proc stopPostgres {bin folder user} {
    catch {asUser $user $bin/pg_ctl -D $folder/data -w -m fast stop >>$folder/pg_ctl.log 2>@1}
}

#------------------------------------------------------------------------------
# The run.
#------------------------------------------------------------------------------

set engines [dict get $options -engines]
# A fresh folder of our own for this run.
while 1 {
    set work [file join [dict get $options -dir] korvex-sql-bench-[pid]-[expr {int(rand() * 1e9)}]]
    if {![file exists $work]} break
}
file mkdir $work
file attributes $work -permissions 0700
set rates {}
set postgres {}
try {
    puts "rows $rows, point selects $pointSelects, index lookups $indexLookups,\
          autocommit inserts $autocommitInserts, cached inserts $cachedInserts"
    if {"handle" in $engines || "tdbc" in $engines} {
        korvex3 handle [file join $work handle.db]
        if {[catch {handle eval {CREATE TABLE probe(x); INSERT INTO probe VALUES (1); DROP TABLE probe}} message]} {
            puts "skipped: the korvex3 package cannot create tables yet ($message)"
            set engines [lsearch -all -inline -not -regexp $engines {^(handle|tdbc)$}]
        }
    }
    if {"handle" in $engines} {
        dict set rates handle [handleWorkloads handle]
        if {[wanted cached]} {
            set cachedRate [cachedInsertRate handle]
        }
    }
    catch {handle close}
    if {"tdbc" in $engines} {
        tdbc::korvex3::connection create kconn [file join $work tdbc.db]
        dict set rates tdbc [tdbcWorkloads kconn {PRAGMA journal_mode = WAL}]
        kconn close
    }
    if {"postgres" in $engines} {
        set bin [postgresBin]
        if {$bin eq ""} {
            puts "PostgreSQL is not installed (scripts/install-deps bench installs it)"
        } else {
            package require tdbc::postgres
            set pgFolder [file join $work pg]
            file mkdir $pgFolder
            # The server's user must reach its folder inside ours.
            file attributes $work -permissions 0711
            set pgUser [startPostgres $bin $pgFolder]
            set postgres [list $bin $pgFolder $pgUser]
            tdbc::postgres::connection create pconn -host $pgFolder -port 5432 \
                -user bench -db postgres
            dict set rates postgres [tdbcWorkloads pconn]
            pconn close
        }
    }
} finally {
    if {[llength $postgres]} {
        stopPostgres {*}$postgres
    }
    file delete -force $work
}

set columns {
    handle {korvex3 handle/s} tdbc {tdbc::korvex3/s} postgres {tdbc::postgres/s}
}
set workloads {
    insert {insert in one transaction} 20
    point {point selects by primary key} 20
    pointTxn {the same, in one transaction} -
    index {secondary-index lookups} 20
    groupby {GROUP BY (rows/s)} 5
    autocommit {autocommit inserts (durable)} 1
    autocommitLog {the same, engine in log mode} 1
}
set line [format %-32s workload]
foreach {key title} $columns {
    if {[dict exists $rates $key]} { append line [format " %17s" $title] }
}
set ratios [expr {[dict exists $rates postgres] ? [lsearch -all -inline -not [dict keys $rates] postgres] : {}}]
foreach key $ratios { append line [format " %12s" "$key:postgres"] }
if {[llength $ratios]} { append line [format " %7s" target] }
puts "\n$line"
foreach {workload label target} $workloads {
    if {![wanted $workload] || ($workload eq "pointTxn" && ![wanted point])} {
        puts [format "%-32s skipped" $label]
        continue
    }
    set line [format %-32s $label]
    foreach {key title} $columns {
        if {[dict exists $rates $key]} {
            append line [format " %17.0f" [dict get $rates $key $workload]]
        }
    }
    foreach key $ratios {
        append line [format " %11.1fx" [expr {[dict get $rates $key $workload]
                                              / [dict get $rates postgres $workload]}]]
    }
    if {[llength $ratios]} {
        append line [format " %7s" [expr {$target eq "-" ? "-" : ">=${target}x"}]]
    }
    puts $line
}
if {[info exists cachedRate]} {
    puts ""
    puts [format "cached db eval insert, one transaction: %.0f rows/s (target 1,000,000)" $cachedRate]
    set share [outsideShare [dict get $options -enginebench]]
    if {$share ne ""} {
        puts [format "share of a cached insert's time outside the engine: %.0f%%" [expr {100 * $share}]]
    } else {
        puts "share outside the engine: build the benchmarks (scripts/build bench) to measure it"
    }
}
