# Runs one logic-test file: SQL statements with their expected outcomes,
# against a fresh database of the freshly built package. Each file is a CTest
# test (logic.<name>). Adding a regression is a few lines of SQL and the
# expected rows.
#
#   tclsh run_logic.tcl FILE.test
#
# Format. Records are separated by blank lines; lines starting with # are
# comments.
#
#   statement ok
#   SQL...                     the statement (several lines; several
#                              statements separated by ;) must succeed
#
#   statement error TEXT
#   SQL...                     it must fail with a message containing TEXT
#
#   query [nosort|rowsort|valuesort|hash]
#   SQL...
#   ----
#   VALUE                      one value per line, rows one after another
#   ...
#
# A query's values are compared in the order the query returns them
# (nosort, the default), after sorting the rows (rowsort: rows compared as
# their values joined by tabs) or after sorting all values (valuesort).
# NULL is written NULL and an empty string (empty). With hash the expected
# part is one line "N values crc32 HEX": the count and the CRC-32 of the
# values (in rowsort order), each followed by a newline; the runner prints
# the line it computed when they differ, so a large result is recorded by
# running the file once.
#
#   halt                       stops the file here (while writing one)
#
# Each file runs on a new database file in a temporary folder, opened as
# the handle db; the runner prints "N passed, M failed" and exits non-zero
# when anything failed.

set libdir $env(KORVEX3_LIBDIR)
set auto_path [linsert $auto_path 0 $libdir]
package require korvex3

set file [lindex $argv 0]
set fd [open $file]
set lines [split [read $fd] \n]
close $fd

set dir [file join [pwd] logic-tmp [file rootname [file tail $file]]-[pid]]
file delete -force $dir
file mkdir $dir
korvex3 db [file join $dir test.db]
db nullvalue NULL

proc formatValue {v} {
    if {$v eq ""} { return "(empty)" }
    return $v
}

# The values of a query as one list, ordered as mode says.
proc queryValues {sql mode} {
    set rows {}
    db eval $sql r {
        set row {}
        foreach column $r(*) { lappend row [formatValue $r($column)] }
        lappend rows $row
    }
    switch -- $mode {
        rowsort - hash { set rows [lsort $rows] }
    }
    set values [concat {*}$rows]
    if {$mode eq "valuesort"} { set values [lsort $values] }
    return $values
}

proc hashLine {values} {
    set text ""
    foreach v $values { append text $v \n }
    return [format "%d values crc32 %08x" [llength $values] [zlib crc32 $text]]
}

set passed 0
set failed 0
proc failure {line message} {
    global file failed
    incr failed
    puts "$file:$line: $message"
}

set n [llength $lines]
set i 0
while {$i < $n} {
    set line [string trim [lindex $lines $i]]
    if {$line eq "" || [string index $line 0] eq "#"} { incr i; continue }
    set start [expr {$i + 1}]
    set head $line
    incr i
    if {$head eq "halt"} break
    # The SQL runs to a blank line or, for a query, to ----.
    set sql {}
    while {$i < $n} {
        set l [lindex $lines $i]
        if {[string trim $l] eq "" || [string trim $l] eq "----"} break
        lappend sql $l
        incr i
    }
    set sql [join $sql \n]
    set words [split $head]
    switch -- [lindex $words 0] {
        statement {
            set expect [lindex $words 1]
            set status [catch {db eval $sql} message]
            if {$expect eq "ok"} {
                if {$status} { failure $start "expected success, got: $message" } else { incr passed }
            } elseif {$expect eq "error"} {
                set text [string trim [string range $head [string length "statement error"] end]]
                if {!$status} {
                    failure $start "expected an error ($text), got success"
                } elseif {[string first $text $message] < 0} {
                    failure $start "expected an error containing \"$text\", got: $message"
                } else {
                    incr passed
                }
            } else {
                failure $start "unknown record: $head"
            }
        }
        query {
            set mode [expr {[llength $words] > 1 ? [lindex $words 1] : "nosort"}]
            set expected {}
            if {[string trim [lindex $lines $i]] eq "----"} {
                incr i
                while {$i < $n && [string trim [lindex $lines $i]] ne ""} {
                    lappend expected [string trim [lindex $lines $i]]
                    incr i
                }
            }
            if {[catch {queryValues $sql $mode} values]} {
                failure $start "query failed: $values"
            } elseif {$mode eq "hash"} {
                set got [hashLine $values]
                if {$got ne [join $expected]} {
                    failure $start "expected \"[join $expected]\", got \"$got\""
                } else {
                    incr passed
                }
            } elseif {$mode ni {nosort rowsort valuesort}} {
                failure $start "unknown query mode: $mode"
            } elseif {$values ne $expected} {
                failure $start "expected {$expected}, got {$values}"
            } else {
                incr passed
            }
        }
        default {
            failure $start "unknown record: $head"
        }
    }
}

db close
file delete -force $dir
puts "[file tail $file]: $passed passed, $failed failed"
exit [expr {$failed > 0 || $passed == 0}]
