# The dot commands that read the schema: .tables, .indexes and .schema.
# Each database keeps its schema in its master table ("korvex_master", or
# "korvex_temp_master" for temp) with the columns type, name, tbl_name,
# rootpage and sql.

# The names of the open databases, main first.
proc ::shell::databaseNames {} {
  set names {}
  # database_list lists main, temp (once it exists) and attached ones.
  if {[catch {db eval {PRAGMA database_list} row { lappend names $row(name) }}]} {
    set names {main}
  }
  if {[llength $names] == 0} { set names {main} }
  return $names
}

# The master table of a database, as SQL.
proc ::shell::masterTable {database} {
  if {$database eq "temp"} { return "[quoteName temp].korvex_temp_master" }
  return "[quoteName $database].korvex_master"
}

# Names of the schema objects of every database that a query over the
# master table selects, sorted; objects outside main carry their
# database's name.
proc ::shell::objectNames {where pattern} {
  set names {}
  foreach database [databaseNames] {
    db eval "SELECT name FROM [masterTable $database] WHERE $where" row {
      lappend names [expr {$database eq "main" ? $row(name) : "$database.$row(name)"}]
    }
  }
  return [lsort $names]
}

# Writes names in columns down the page, as many as fit in 80 characters.
proc ::shell::writeNameColumns {names} {
  if {[llength $names] == 0} return
  set width 0
  foreach name $names { set width [expr {max($width, [string length $name])}] }
  incr width 2
  set perLine [expr {max(1, 80 / $width)}]
  set lines [expr {([llength $names] + $perLine - 1) / $perLine}]
  for {set r 0} {$r < $lines} {incr r} {
    set text ""
    for {set i $r} {$i < [llength $names]} {incr i $lines} {
      append text [format %-*s $width [lindex $names $i]]
    }
    out "[string trimright $text]\n"
  }
}

proc ::shell::catalogCommand {script} {
  if {[catch {uplevel 1 $script} message]} {
    return [reportErrorAndFail $message]
  }
  return 1
}

proc ::shell::command.tables {args} {
  if {[llength $args] > 1} { return [usage ".tables ?PATTERN?"] }
  set pattern [expr {[llength $args] ? [lindex $args 0] : "%"}]
  catalogCommand {
    writeNameColumns [objectNames {type IN ('table', 'view')
        AND name NOT LIKE 'korvex\_%' ESCAPE '\' AND name LIKE $pattern} $pattern]
  }
}

proc ::shell::command.indexes {args} {
  if {[llength $args] > 1} { return [usage ".indexes ?TABLE?"] }
  set pattern [expr {[llength $args] ? [lindex $args 0] : "%"}]
  catalogCommand {
    writeNameColumns [objectNames {type = 'index' AND tbl_name LIKE $pattern} $pattern]
  }
}

# The CREATE statements of every object whose name, or whose table's name,
# is LIKE the pattern, in the order they were made.
proc ::shell::command.schema {args} {
  if {[llength $args] > 1} { return [usage ".schema ?PATTERN?"] }
  set pattern [expr {[llength $args] ? [lindex $args 0] : "%"}]
  catalogCommand {
    foreach database [databaseNames] {
      db eval "SELECT sql FROM [masterTable $database] WHERE sql IS NOT NULL
               AND (name LIKE \$pattern OR tbl_name LIKE \$pattern) ORDER BY rowid" row {
        out "$row(sql);\n"
      }
    }
  }
}
