# .dump: SQL text that recreates the main database.
#
# Order: the tables with their rows (in the order they were made), then the
# indices, triggers and views (after the rows, so that triggers do not fire
# while the rows go back in and indices are built once), all in one
# transaction with foreign keys off. The engine's own tables are not
# created by CREATE TABLE: korvex_sequence comes with the first
# AUTOINCREMENT table and only its rows are restored; korvex_stat1 is made
# by ANALYZE. A virtual table is restored by writing its master row back
# (its rows live in its shadow tables, which are dumped as tables).

proc ::shell::command.dump {args} {
  if {[llength $args] > 1} { return [usage ".dump ?PATTERN?"] }
  set pattern [expr {[llength $args] ? [lindex $args 0] : "%"}]
  if {[catch {dumpDatabase $pattern} message options]} {
    if {[isBrokenPipe $options]} { exit 0 }
    out "ROLLBACK; -- the dump failed: $message\n"
    return [reportErrorAndFail $message]
  }
  return 1
}

proc ::shell::dumpDatabase {pattern} {
  out "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n"
  set tables {}
  db eval {SELECT name, sql FROM korvex_master WHERE type = 'table' AND sql IS NOT NULL
           AND name LIKE $pattern ORDER BY rowid} row {
    lappend tables $row(name) $row(sql)
  }
  set writableSchema 0
  set deferred {}
  foreach {name sql} $tables {
    set lower [string tolower $name]
    if {$lower eq "korvex_sequence"} {
      # Restored last: the rows of AUTOINCREMENT tables must not raise it.
      lappend deferred $name
    } elseif {$lower eq "korvex_stat1"} {
      out "ANALYZE korvex_master;\nDELETE FROM korvex_stat1;\n"
      dumpRows $name
    } elseif {[string match korvex_* $lower]} {
      # Other tables of the engine are neither made nor read by it again.
    } elseif {[string match -nocase "create virtual table*" $sql]} {
      if {!$writableSchema} {
        out "PRAGMA writable_schema=ON;\n"
        set writableSchema 1
      }
      out "INSERT INTO korvex_master(type,name,tbl_name,rootpage,sql)\
           VALUES('table',[sqlLiteral text $name],[sqlLiteral text $name],0,[sqlLiteral text $sql]);\n"
    } else {
      out "$sql;\n"
      dumpRows $name
    }
  }
  foreach name $deferred {
    out "DELETE FROM [quoteName $name];\n"
    dumpRows $name
  }
  db eval {SELECT sql FROM korvex_master WHERE type IN ('index', 'trigger', 'view')
           AND sql IS NOT NULL AND (name LIKE $pattern OR tbl_name LIKE $pattern)
           ORDER BY rowid} row {
    out "$row(sql);\n"
  }
  if {$writableSchema} { out "PRAGMA writable_schema=OFF;\n" }
  out "COMMIT;\n"
}

# One INSERT per row of a table. Each column is read with its storage
# class, so that every value is written as the literal of its class: a
# real keeps all its digits, a blob its bytes.
proc ::shell::dumpRows {table} {
  set columns {}
  db eval "PRAGMA table_info([quoteName $table])" info { lappend columns $info(name) }
  if {[llength $columns] == 0} return
  set select {}
  set i 0
  foreach column $columns {
    lappend select "typeof([quoteName $column]) AS c$i" "[quoteName $column] AS v$i"
    incr i
  }
  set into "INSERT INTO [quoteName $table] VALUES("
  db eval "SELECT [join $select ,] FROM [quoteName $table]" row {
    set values {}
    for {set i 0} {$i < [llength $columns]} {incr i} {
      lappend values [sqlLiteral $row(c$i) $row(v$i)]
    }
    out "$into[join $values ,]);\n"
  }
}
