# The interactive SQL shell over the korvex3 package.
#
#   tclsh tools/shell/shell.tcl ?OPTIONS? ?FILE? ?SQL ...?
#
# Opens FILE (created when missing), or an in-memory database without one.
# With SQL arguments, runs each (SQL or a dot command) and exits; otherwise
# reads statements from standard input: with prompts and line editing on a
# terminal, silently from a pipe or file. The exit status is 1 when a
# statement failed in a non-interactive run, or at once with -bail.
# scripts/shell builds the package and starts this script.

namespace eval ::shell {
  variable home [file dirname [file normalize [info script]]]
  variable usageText {usage: scripts/shell ?OPTIONS? ?FILE? ?SQL ...?
  -bail              stop at the first error and exit with status 1
  -batch             never prompt, even on a terminal
  -interactive       prompt and edit lines even when input is not a terminal
  -cmd COMMAND       run COMMAND (SQL or a dot command) before reading input
  -column -list -csv -line -json -tabs
                     output mode (column by default)
  -header -noheader  column names above the rows, or not
  -separator SEP     separator of the list mode
  -nullvalue TEXT    text written for NULL
  -readonly          open the database read-only
  -version           print the package version and exit
  -help              this text}
  # Output and behaviour settings, changed by options and dot commands.
  variable settings [dict create mode column headers 1 colSep | rowSep \n \
      nullText "" timer 0 bail 0 out stdout insertTable table]
  variable readonly 0
  variable interactive 0
}

if {[info exists env(KORVEX3_LIBDIR)]} {
  set auto_path [linsert $auto_path 0 $env(KORVEX3_LIBDIR)]
} else {
  lappend auto_path [file join $::shell::home .. .. build release lib]
}
package require korvex3

foreach part {values output run commands catalog dump csv line_editor} {
  source [file join $::shell::home $part.tcl]
}

# Opens a database as the handle `db`; the previous one is closed only
# once the new one is open, so a failed .open keeps it.
proc ::shell::openDatabase {file} {
  variable nullMark
  variable readonly
  korvex3 ::shell::opening $file -uri 1 -readonly $readonly
  ::shell::opening nullvalue $nullMark
  if {[llength [info commands ::db]]} { ::db close }
  rename ::shell::opening ::db
}

# Readers of input lines: each takes a prompt and returns {line TEXT},
# {eof} or {interrupt}.
proc ::shell::channelReader {channel prompt} {
  if {[gets $channel line] < 0} { return eof }
  return [list line $line]
}

proc ::shell::promptReader {prompt} {
  puts -nonewline stdout $prompt
  flush stdout
  return [channelReader stdin $prompt]
}

# Reads statements and dot commands until the input ends or a command asks
# to leave. Returns 1 when everything succeeded.
proc ::shell::readInput {reader} {
  variable settings
  variable quitRequest
  set ok 1
  set pending ""
  while {$quitRequest eq ""} {
    set prompt [expr {$pending eq "" ? "korvex> " : "   ...> "}]
    set got [{*}$reader $prompt]
    switch -- [lindex $got 0] {
      eof break
      interrupt { set pending ""; continue }
    }
    set line [lindex $got 1]
    if {$pending eq "" && [regexp {^\s*\.} $line]} {
      if {![runCommand $line]} { set ok 0 }
    } else {
      if {$pending eq "" && [string is space $line]} continue
      append pending $line \n
      # A statement can only end at a semicolon: lines without one need
      # no test, so a long statement is not scanned once per line.
      if {[string first ";" $line] < 0 || ![db complete $pending]} continue
      if {![runSql $pending]} { set ok 0 }
      set pending ""
    }
    if {!$ok && [dict get $settings bail]} { return 0 }
  }
  # Text left at the end: a last statement without its semicolon runs, an
  # unfinished one reports the engine's error.
  if {$quitRequest eq "" && ![isBlankText $pending] && ![runSql $pending]} { set ok 0 }
  return $ok
}

proc ::shell::parseOptions {argv} {
  variable settings
  variable readonly
  variable interactive
  variable usageText
  set commands {}
  set file ""
  set haveFile 0
  set sql {}
  set forced ""
  for {set i 0} {$i < [llength $argv]} {incr i} {
    set word [lindex $argv $i]
    if {$haveFile || ![string match -* $word]} {
      if {$haveFile} { lappend sql $word } else { set file $word; set haveFile 1 }
      continue
    }
    set option [string trimleft $word -]
    switch -- $option {
      bail { dict set settings bail 1 }
      batch { set forced 0 }
      interactive { set forced 1 }
      column - list - csv - line - json - tabs { dict set settings mode $option }
      header - headers { dict set settings headers 1 }
      noheader - noheaders { dict set settings headers 0 }
      readonly { set readonly 1 }
      version { puts [package require korvex3]; exit 0 }
      help { puts $usageText; exit 0 }
      cmd - separator - nullvalue {
        if {[incr i] >= [llength $argv]} {
          puts stderr "Error: missing argument to $word"
          exit 1
        }
        set value [lindex $argv $i]
        switch -- $option {
          cmd { lappend commands $value }
          separator { dict set settings colSep [unescape $value] }
          nullvalue { dict set settings nullText $value }
        }
      }
      default {
        puts stderr "Error: unknown option: $word"
        puts stderr $usageText
        exit 1
      }
    }
  }
  if {$forced ne ""} {
    set interactive $forced
  } else {
    # Only a terminal channel has a -mode option.
    set interactive [expr {![catch {fconfigure stdin -mode}]}]
  }
  if {[llength $sql]} { set interactive 0 }
  return [list $file $commands $sql]
}

# Runs one line given on the command line: a dot command or SQL.
proc ::shell::runLine {line} {
  if {[string index [string trimleft $line] 0] eq "."} { return [runCommand $line] }
  return [runSql $line]
}

proc ::shell::main {argv} {
  variable settings
  variable interactive
  variable quitRequest
  variable errorCount
  # A terminal channel would write CRLF; the terminal adds its own CR.
  fconfigure stdout -encoding utf-8 -translation lf
  fconfigure stderr -encoding utf-8 -translation lf
  fconfigure stdin -encoding utf-8
  lassign [parseOptions $argv] file commands sql
  set name [expr {$file eq "" ? ":memory:" : $file}]
  if {[catch {openDatabase $name} message]} {
    puts stderr "Error: cannot open \"$name\": $message"
    exit 1
  }
  set ok 1
  foreach line [concat $commands $sql] {
    if {$quitRequest ne ""} break
    if {![runLine $line]} {
      set ok 0
      if {[dict get $settings bail]} { exit 1 }
    }
  }
  if {[llength $sql] == 0 && $quitRequest eq ""} {
    if {$interactive} {
      puts "korvex3 [package require korvex3]"
      puts "Enter \".help\" for usage hints."
      if {$file eq ""} {
        puts "Connected to a transient in-memory database."
        puts "Use \".open FILENAME\" to reopen on a persistent database."
      }
      set ok [expr {[runInteractive] && $ok}]
    } else {
      set ok [expr {[readInput [list ::shell::channelReader stdin]] && $ok}]
    }
  }
  flush [dict get $settings out]
  if {$quitRequest ne "" && $quitRequest != 0} { exit $quitRequest }
  # A terminal session ends well whatever failed on the way; a script
  # learns that something failed.
  exit [expr {$interactive || $ok ? 0 : 1}]
}

# The interactive loop: line editing and history on a terminal (see
# line_editor.tcl), prompts and plain lines otherwise.
proc ::shell::runInteractive {} {
  if {[catch {fconfigure stdout -mode}] || [catch {fconfigure stdin -mode}]} {
    return [readInput ::shell::promptReader]
  }
  editor::start
  set rc [catch {readInput ::shell::editor::readLine} ok options]
  editor::finish
  if {$rc != 0} { return -options $options $ok }
  return $ok
}

if {[info exists ::shell::noMain]} return
if {[catch {::shell::main $argv} message options]} {
  if {[::shell::isBrokenPipe $options]} { exit 0 }
  puts stderr "Error: [dict get $options -errorinfo]"
  exit 1
}
