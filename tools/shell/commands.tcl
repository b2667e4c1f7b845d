# The dot commands. Each `command.NAME` takes the words after the command
# name and returns 1 on success, 0 after reporting an error; `.quit` and
# `.exit` ask the reading loop to stop by setting `quitRequest`.

namespace eval ::shell {
  variable quitRequest ""
  # How deep `.read` files may nest (a file reading itself stops here).
  variable readDepth 0
  variable maxReadDepth 25
  variable help {
.bail on|off             stop at the first error
.dump ?PATTERN?          SQL text that recreates the database (tables LIKE PATTERN)
.exit ?CODE?             leave the shell
.headers on|off          column names above the rows
.help                    this text
.import FILE TABLE       load a CSV file into TABLE (created from the header line when missing)
.indexes ?TABLE?         names of the indices (of tables LIKE TABLE)
.mode MODE ?ARG?         output mode: column (aligned, the default), list ?SEPARATOR?,
                         csv, line (one line per column), json, tabs, insert ?TABLE?
.nullvalue TEXT          text written for NULL
.open ?FILE?             close this database and open FILE (in memory without one)
.output ?FILE?           write results to FILE, or to standard output again
.quit                    leave the shell
.read FILE               run the SQL and commands of FILE
.schema ?PATTERN?        the CREATE statements (of objects on tables LIKE PATTERN)
.separator COL ?ROW?     separators of the list mode (\t, \n, \r and \\ are understood)
.tables ?PATTERN?        names of the tables and views (LIKE PATTERN)
.timer on|off            time every statement
}
}

# The words of a dot-command line: separated by blanks; '...' keeps its
# text as written, "..." understands backslash escapes.
proc ::shell::commandWords {line} {
  set words {}
  set i 0
  set n [string length $line]
  while {$i < $n} {
    while {$i < $n && [string is space [string index $line $i]]} { incr i }
    if {$i >= $n} break
    set quote [string index $line $i]
    set word ""
    if {$quote eq "'" || $quote eq "\""} {
      incr i
      while {$i < $n && [string index $line $i] ne $quote} {
        set c [string index $line $i]
        if {$quote eq "\"" && $c eq "\\" && $i + 1 < $n} {
          incr i
          set c [string index $line $i]
        }
        append word $c
        incr i
      }
      incr i
    } else {
      while {$i < $n && ![string is space [string index $line $i]]} {
        append word [string index $line $i]
        incr i
      }
    }
    lappend words $word
  }
  return $words
}

# Runs one dot-command line. Returns 1 on success.
proc ::shell::runCommand {line} {
  set words [commandWords [string range [string trimleft $line] 1 end]]
  set name [lindex $words 0]
  set procs [info procs ::shell::command.$name*]
  # A command may be shortened to any unique prefix.
  set exact [lsearch -exact $procs ::shell::command.$name]
  if {$exact >= 0} { set procs [lrange $procs $exact $exact] }
  if {$name eq "" || [llength $procs] != 1} {
    reportError "unknown command or invalid arguments: \"$name\". Enter \".help\" for help"
    return 0
  }
  return [[lindex $procs 0] {*}[lrange $words 1 end]]
}

proc ::shell::usage {text} {
  reportError "usage: $text"
  return 0
}

# An on/off word as 0 or 1, or "" when it is neither.
proc ::shell::onOff {word} {
  if {[string is boolean -strict $word]} { return [expr {$word ? 1 : 0}] }
  return ""
}

proc ::shell::setFlag {key usageText args} {
  variable settings
  if {[llength $args] != 1 || [set value [onOff [lindex $args 0]]] eq ""} {
    return [usage $usageText]
  }
  dict set settings $key $value
  return 1
}

proc ::shell::command.bail {args} { setFlag bail ".bail on|off" {*}$args }
proc ::shell::command.headers {args} { setFlag headers ".headers on|off" {*}$args }
proc ::shell::command.timer {args} { setFlag timer ".timer on|off" {*}$args }

proc ::shell::command.help {args} {
  variable help
  out [string trimleft $help \n]
  return 1
}

proc ::shell::command.quit {args} {
  variable quitRequest 0
  return 1
}

proc ::shell::command.exit {args} {
  variable quitRequest
  set code [expr {[llength $args] ? [lindex $args 0] : 0}]
  if {![string is integer -strict $code]} { return [usage ".exit ?CODE?"] }
  set quitRequest $code
  return 1
}

# Separators may be written with the escapes \t, \n, \r and \\.
proc ::shell::unescape {text} {
  return [string map {\\t \t \\n \n \\r \r \\\\ \\} $text]
}

proc ::shell::command.mode {args} {
  variable settings
  variable modes
  if {[llength $args] == 0} {
    out "current output mode: [dict get $settings mode]\n"
    return 1
  }
  set mode [lindex $args 0]
  set matches [lsearch -all -inline -glob $modes $mode*]
  if {$mode in $modes} { set matches [list $mode] }
  if {[llength $matches] != 1 || [llength $args] > 2} {
    return [usage ".mode [join $modes |] ?ARG?"]
  }
  set mode [lindex $matches 0]
  if {[llength $args] == 2 && $mode ni {list insert}} {
    return [usage ".mode list ?SEPARATOR? or .mode insert ?TABLE?"]
  }
  dict set settings mode $mode
  if {$mode eq "list"} {
    dict set settings colSep [expr {[llength $args] == 2 ? [unescape [lindex $args 1]] : "|"}]
  } elseif {$mode eq "insert"} {
    dict set settings insertTable [expr {[llength $args] == 2 ? [lindex $args 1] : "table"}]
  }
  return 1
}

proc ::shell::command.separator {args} {
  variable settings
  if {[llength $args] < 1 || [llength $args] > 2} { return [usage ".separator COL ?ROW?"] }
  dict set settings colSep [unescape [lindex $args 0]]
  if {[llength $args] == 2} { dict set settings rowSep [unescape [lindex $args 1]] }
  return 1
}

proc ::shell::command.nullvalue {args} {
  variable settings
  if {[llength $args] != 1} { return [usage ".nullvalue TEXT"] }
  dict set settings nullText [lindex $args 0]
  return 1
}

proc ::shell::command.output {args} {
  variable settings
  if {[llength $args] > 1} { return [usage ".output ?FILE?"] }
  set channel stdout
  if {[llength $args] == 1} {
    set channel [openFile [lindex $args 0] w]
    if {$channel eq ""} { return 0 }
  }
  set old [dict get $settings out]
  if {$old ne "stdout"} { close $old }
  dict set settings out $channel
  return 1
}

proc ::shell::reportErrorAndFail {message} {
  reportError $message
  return 0
}

# Opens a file, or reports why it cannot be opened and returns "".
proc ::shell::openFile {file access} {
  if {[catch {open $file $access} channel options]} {
    set code [dict get $options -errorcode]
    set reason [expr {[lindex $code 0] eq "POSIX" ? [lindex $code 2] : $channel}]
    reportError "cannot open \"$file\": $reason"
    return ""
  }
  fconfigure $channel -encoding utf-8
  return $channel
}

proc ::shell::command.open {args} {
  if {[llength $args] > 1} { return [usage ".open ?FILE?"] }
  set file [expr {[llength $args] ? [lindex $args 0] : ":memory:"}]
  if {[catch {openDatabase $file} message]} {
    return [reportErrorAndFail "cannot open \"$file\": $message"]
  }
  return 1
}

proc ::shell::command.read {args} {
  variable readDepth
  variable maxReadDepth
  if {[llength $args] != 1} { return [usage ".read FILE"] }
  set file [lindex $args 0]
  if {$readDepth >= $maxReadDepth} {
    return [reportErrorAndFail ".read files nest more than $maxReadDepth deep"]
  }
  set channel [openFile $file r]
  if {$channel eq ""} { return 0 }
  incr readDepth
  set rc [catch {readInput [list ::shell::channelReader $channel]} ok options]
  incr readDepth -1
  close $channel
  if {$rc != 0} { return -options $options $ok }
  return $ok
}
