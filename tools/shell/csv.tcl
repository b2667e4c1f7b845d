# .import FILE TABLE: loading a CSV file into a table.
#
# Records follow RFC 4180: fields separated by commas, records by line
# breaks (LF or CRLF); a field in double quotes may hold commas, line
# breaks and doubled quotes. When TABLE does not exist, the first record
# names its columns (all of type TEXT) and the rest are rows; otherwise
# every record is a row. Values are bound as parameters, never pasted into
# SQL, and all rows go in under one savepoint (which works inside an open
# transaction too): an error leaves the database as it was.

namespace eval ::shell::csv {}

# Reads one record from a channel into recordVar, as its list of fields.
# Returns 0 at the end of the input, else 1. Counts the lines read in
# lineVar and sets errorVar to a message when the file ends inside quotes.
proc ::shell::csv::readRecord {channel recordVar lineVar errorVar} {
  upvar 1 $recordVar fields $lineVar lineNumber $errorVar error
  set error ""
  if {[gets $channel line] < 0} { return 0 }
  # A byte-order mark says UTF-8; it is no part of the first field.
  if {$lineNumber == 0} { set line [string trimleft $line \uFEFF] }
  incr lineNumber
  set fields {}
  set field ""
  set quoted 0
  set i 0
  while 1 {
    set n [string length $line]
    while {$i < $n} {
      set c [string index $line $i]
      if {$quoted} {
        if {$c eq "\""} {
          if {[string index $line $i+1] eq "\""} {
            append field \"
            incr i
          } else {
            set quoted 0
          }
        } else {
          append field $c
        }
      } elseif {$c eq "\""} {
        set quoted 1
      } elseif {$c eq ","} {
        lappend fields $field
        set field ""
      } else {
        append field $c
      }
      incr i
    }
    if {!$quoted} break
    # A quoted field goes on over the line break.
    if {[gets $channel line] < 0} {
      set error "unterminated quoted field"
      break
    }
    incr lineNumber
    append field \n
    set i 0
  }
  # A CRLF record leaves its CR at the end of the last field.
  if {!$quoted && [string index $field end] eq "\r"} {
    set field [string range $field 0 end-1]
  }
  lappend fields $field
  return 1
}

proc ::shell::command.import {args} {
  if {[llength $args] != 2} { return [usage ".import FILE TABLE"] }
  lassign $args file table
  set channel [openFile $file r]
  if {$channel eq ""} { return 0 }
  # CR is kept, so that a CR inside a quoted field survives.
  fconfigure $channel -translation lf
  set rc [catch {importRecords $channel $file $table} message]
  close $channel
  if {$rc != 0} { return [reportErrorAndFail $message] }
  return 1
}

proc ::shell::importRecords {channel file table} {
  set columns 0
  db eval "PRAGMA table_info([quoteName $table])" info { incr columns }
  set lineNumber 0
  set create ""
  if {$columns == 0} {
    if {![csv::readRecord $channel header lineNumber error] || $error ne ""} {
      error "$file: no header line to name the columns of $table"
    }
    set definitions {}
    foreach name $header { lappend definitions "[quoteName $name] TEXT" }
    set create "CREATE TABLE [quoteName $table]([join $definitions ,])"
    set columns [llength $header]
  }
  set parameters {}
  for {set i 0} {$i < $columns} {incr i} { lappend parameters "\$field($i)" }
  set insert "INSERT INTO [quoteName $table] VALUES([join $parameters ,])"
  db eval {SAVEPOINT korvex_shell_import}
  if {[catch {
    if {$create ne ""} { db eval $create }
    while 1 {
      set start [expr {$lineNumber + 1}]
      if {![csv::readRecord $channel record lineNumber error]} break
      if {$error ne ""} { error "$file:$start: $error" }
      # A blank line is no record.
      if {$record eq {{}} && $columns > 1} continue
      set count [llength $record]
      if {$count != $columns} {
        puts stderr "$file:$start: expected $columns columns but found $count\
            - [expr {$count < $columns ? "filling the rest with NULL" : "extras ignored"}]"
      }
      unset -nocomplain field
      for {set i 0} {$i < $columns && $i < $count} {incr i} {
        set field($i) [lindex $record $i]
      }
      if {[catch {db eval $insert} message]} { error "$file:$start: $message" }
    }
  } message options]} {
    db eval {ROLLBACK TO korvex_shell_import; RELEASE korvex_shell_import}
    return -options $options $message
  }
  db eval {RELEASE korvex_shell_import}
}
