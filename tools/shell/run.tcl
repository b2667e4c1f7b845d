# Running SQL text: cutting it into statements, running each through the
# handle and handing its rows to the output mode; errors are reported as
# "Error: <message>" and counted.

namespace eval ::shell {
  # The column names of the statement being run; whether every write to
  # the row array is followed (see namesWritten); the values so followed.
  variable rowColumns {}
  variable followWrites 0
  variable rowValues {}
  # Errors reported so far.
  variable errorCount 0
  # The row array of every statement. It lives as long as the shell:
  # unsetting it would drop the trace on its "*" element.
  variable row
  array set row {* {}}
  trace add variable row(*) write ::shell::namesWritten
}

# Reports an error on standard error, after whatever output came before it.
proc ::shell::reportError {message} {
  variable settings
  variable errorCount
  incr errorCount
  flush [dict get $settings out]
  puts stderr "Error: $message"
  flush stderr
}

# True when the text holds nothing but blanks and comments.
proc ::shell::isBlankText {text} {
  set text [string trim $text]
  while {$text ne ""} {
    if {[string match --* $text]} {
      set end [string first \n $text]
      if {$end < 0} { return 1 }
      set text [string trim [string range $text $end end]]
    } elseif {[string match /\\** $text]} {
      set end [string first */ $text 2]
      if {$end < 0} { return 1 }
      set text [string trim [string range $text $end+2 end]]
    } else {
      return 0
    }
  }
  return 1
}

# The statements of a text, each with its closing semicolon; a last
# statement without one is kept as it is. A statement ends at a semicolon
# only where the text up to it is complete (so not inside a string, a
# comment or a trigger body); each test starts where the last statement
# ended, so cutting a long text takes time linear in its length.
proc ::shell::splitStatements {text} {
  set statements {}
  set start 0
  set at 0
  while {[set at [string first ";" $text $at]] >= 0} {
    set piece [string range $text $start $at]
    if {[db complete $piece]} {
      if {![regexp {^\s*;$} $piece]} { lappend statements $piece }
      set start [expr {$at + 1}]
    }
    incr at
  }
  # The engine names the last token of an unfinished statement in its
  # message: that is the statement's last word, not the line break.
  set rest [string trimright [string range $text $start end]]
  if {$rest ne "" && ![isBlankText $rest]} { lappend statements $rest }
  return $statements
}

# Runs every statement of a text. Returns 1 when all succeeded, 0 after the
# first failure when bailing out, else 0 when any failed.
proc ::shell::runSql {text} {
  variable settings
  set ok 1
  foreach statement [splitStatements $text] {
    if {![runStatement $statement]} {
      set ok 0
      if {[dict get $settings bail]} break
    }
  }
  return $ok
}

# The binding sets the row array's "*" element to the column names (once
# per statement, and the shell runs one statement per eval), then one
# element per column. Where the names are unique, each row is read from
# the array by name. Where two columns share a name (or one is named "*"),
# only following every write keeps all the values, in column order.
proc ::shell::namesWritten {name1 name2 op} {
  variable row
  variable rowColumns
  variable haveColumns
  variable followWrites
  if {$haveColumns} return
  set haveColumns 1
  set rowColumns $row(*)
  if {"*" in $rowColumns || [llength [lsort -unique $rowColumns]] != [llength $rowColumns]} {
    set followWrites 1
    trace add variable row write ::shell::captureValue
  }
}

proc ::shell::captureValue {name1 name2 op} {
  variable row
  variable rowValues
  set value $row($name2)
  lappend rowValues [list [storageClass $value] $value]
}

# The row script: hands the row just read to the output mode. Each value
# is read straight from the array, so that its internal type is still the
# one storageClass looks at.
proc ::shell::takeRow {} {
  variable row
  variable rowColumns
  variable followWrites
  variable rowValues
  variable result
  if {[dict size $result] == 0} { beginResult $rowColumns }
  if {$followWrites} {
    set values $rowValues
    set rowValues {}
  } else {
    set values {}
    foreach name $rowColumns { lappend values [list [storageClass $row($name)] $row($name)] }
  }
  writeRow $values
}

# Runs one statement and writes its rows. Returns 1 on success.
proc ::shell::runStatement {statement} {
  variable settings
  variable row
  variable rowValues {}
  variable rowColumns {}
  variable haveColumns 0
  variable followWrites
  set started [clock microseconds]
  set rc [catch {db eval $statement ::shell::row ::shell::takeRow} message options]
  set elapsed [expr {[clock microseconds] - $started}]
  if {$followWrites} {
    trace remove variable row write ::shell::captureValue
    set followWrites 0
  }
  if {$rc != 0 && [isBrokenPipe $options]} { exit 0 }
  # Rows written before a failure are closed off as a whole result.
  endResult
  if {$rc != 0} { reportError $message }
  if {[dict get $settings timer]} {
    out [format "Run Time: real %.6f\n" [expr {$elapsed / 1e6}]]
  }
  return [expr {$rc == 0}]
}

# An error that came from writing to a reader that went away.
proc ::shell::isBrokenPipe {options} {
  return [expr {[lrange [dict get $options -errorcode] 0 1] eq {POSIX EPIPE}}]
}
