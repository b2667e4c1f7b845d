# Running SQL text: cutting it into statements, running each through the
# handle and handing its rows to the output mode; errors are reported as
# "Error: <message>" and counted.

namespace eval ::shell {
  # Values of the row being read (see captureValue) and its column names.
  variable rowValues {}
  variable rowColumns {}
  # Errors reported so far.
  variable errorCount 0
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
      if {![isBlankText $piece]} { lappend statements $piece }
      set start [expr {$at + 1}]
    }
    incr at
  }
  # The engine names the last token of an unfinished statement in its
  # message: that is the statement's last word, not the line break.
  set rest [string trimright [string range $text $start end]]
  if {![isBlankText $rest]} { lappend statements $rest }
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

# Write trace on the row array: the binding sets the "*" element to the
# column names (once: the shell runs one statement per eval), then one
# element per column in order. Following the writes keeps every value,
# even of columns that share a name (or are named "*"), and keeps each
# value's internal type for storageClass.
proc ::shell::captureValue {name1 name2 op} {
  variable row
  variable rowValues
  variable rowColumns
  variable haveColumns
  if {$name2 eq "*" && !$haveColumns} {
    set rowColumns $row(*)
    set haveColumns 1
  } else {
    set value $row($name2)
    lappend rowValues [list [storageClass $value] $value]
  }
}

proc ::shell::takeRow {} {
  variable rowValues
  variable rowColumns
  variable result
  if {[dict size $result] == 0} { beginResult $rowColumns }
  set values $rowValues
  set rowValues {}
  writeRow $values
}

# Runs one statement and writes its rows. Returns 1 on success.
proc ::shell::runStatement {statement} {
  variable settings
  variable row
  variable rowValues {}
  variable rowColumns {}
  variable haveColumns 0
  unset -nocomplain row
  array set row {}
  trace add variable row write ::shell::captureValue
  set started [clock microseconds]
  set rc [catch {db eval $statement ::shell::row ::shell::takeRow} message options]
  set elapsed [expr {[clock microseconds] - $started}]
  trace remove variable row write ::shell::captureValue
  unset -nocomplain row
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
