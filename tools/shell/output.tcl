# Writing the rows of one statement in the current output mode.
#
# A statement's output is begun with `beginResult` (its column names), fed
# one row at a time with `writeRow` (a list of {class value} pairs) and
# closed with `endResult`. Every mode streams, except `column`, which holds
# the first rows back to measure the column widths.

namespace eval ::shell {
  variable modes {column list csv line json tabs insert}
  # Rows the column mode measures before it fixes the widths and streams.
  variable columnSample 1000
  # State of the result being written.
  variable result [dict create]
}

proc ::shell::out {text} {
  variable settings
  puts -nonewline [dict get $settings out] $text
}

proc ::shell::beginResult {columns} {
  variable result
  set result [dict create columns $columns rows 0 held {} widths {}]
}

proc ::shell::writeRow {row} {
  variable settings
  variable result
  variable columnSample
  set mode [dict get $settings mode]
  set columns [dict get $result columns]
  set first [expr {[dict get $result rows] == 0}]
  dict incr result rows
  switch -- $mode {
    column {
      if {[dict get $result widths] eq ""} {
        dict lappend result held $row
        if {[llength [dict get $result held]] >= $columnSample} { flushColumns }
      } else {
        writeColumnRow $row
      }
    }
    list - tabs {
      set sep [expr {$mode eq "tabs" ? "\t" : [dict get $settings colSep]}]
      set rowSep [dict get $settings rowSep]
      if {$first && [dict get $settings headers]} { out "[join $columns $sep]$rowSep" }
      set fields {}
      foreach cell $row { lappend fields [displayText {*}$cell] }
      out "[join $fields $sep]$rowSep"
    }
    csv {
      if {$first && [dict get $settings headers]} {
        set fields {}
        foreach name $columns { lappend fields [csvField $name] }
        out "[join $fields ,]\r\n"
      }
      set fields {}
      foreach cell $row { lappend fields [csvField [displayText {*}$cell]] }
      out "[join $fields ,]\r\n"
    }
    line {
      set width 0
      foreach name $columns { set width [expr {max($width, [string length $name])}] }
      if {!$first} { out "\n" }
      foreach name $columns cell $row {
        out "[format %*s $width $name] = [displayText {*}$cell]\n"
      }
    }
    json {
      set members {}
      foreach name $columns cell $row {
        lappend members "[jsonString $name]:[jsonValue {*}$cell]"
      }
      out "[expr {$first ? "\[" : ",\n"}]\{[join $members ,]\}"
    }
    insert {
      set values {}
      foreach cell $row { lappend values [sqlLiteral {*}$cell] }
      out "INSERT INTO [quoteName [dict get $settings insertTable]] VALUES([join $values ,]);\n"
    }
  }
}

proc ::shell::endResult {} {
  variable settings
  variable result
  if {[dict size $result] == 0} return
  switch -- [dict get $settings mode] {
    column { if {[dict get $result widths] eq ""} { flushColumns } }
    json { if {[dict get $result rows] > 0} { out "\]\n" } }
  }
  set result [dict create]
}

# A CSV field, quoted when it holds the separator, a quote or a line break.
proc ::shell::csvField {text} {
  if {[regexp {[,"\r\n]} $text]} {
    return "\"[string map {\" \"\"} $text]\""
  }
  return $text
}

# Fixes the column widths from the header and the rows held so far, writes
# the header with its rule, then the held rows.
proc ::shell::flushColumns {} {
  variable settings
  variable result
  set columns [dict get $result columns]
  set held [dict get $result held]
  if {[llength $held] == 0} {
    dict set result widths {}
    return
  }
  set headers [dict get $settings headers]
  set widths {}
  foreach name $columns { lappend widths [expr {$headers ? [string length $name] : 0}] }
  foreach row $held {
    set i 0
    foreach cell $row {
      lset widths $i [expr {max([lindex $widths $i], [string length [displayText {*}$cell]])}]
      incr i
    }
  }
  dict set result widths $widths
  dict set result held {}
  if {$headers} {
    set names {}
    set rules {}
    foreach name $columns width $widths {
      lappend names [format %-*s $width $name]
      lappend rules [string repeat - $width]
    }
    out "[string trimright [join $names "  "]]\n[join $rules "  "]\n"
  }
  foreach row $held { writeColumnRow $row }
}

# One aligned row: numbers to the right of their column, the rest to the
# left; a value wider than its column (after the widths were fixed) pushes
# the rest of the row along.
proc ::shell::writeColumnRow {row} {
  variable result
  set fields {}
  foreach cell $row width [dict get $result widths] {
    set text [displayText {*}$cell]
    if {[lindex $cell 0] in {integer real}} {
      lappend fields [format %*s $width $text]
    } else {
      lappend fields [format %-*s $width $text]
    }
  }
  out "[string trimright [join $fields "  "]]\n"
}
