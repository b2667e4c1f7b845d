# Line editing and history on a terminal.
#
# The editing itself is a pure step, `edit`, from a state (text, cursor,
# history) and a key to an action and a new state; `readLine` feeds it
# the keys read from the terminal in raw mode and draws the line. Lines
# are taken exactly as typed: nothing in them is expanded, so SQL text
# holding "!" or "^" stays as written.
#
# Keys: printable characters insert; Enter accepts; Backspace, Delete,
# Ctrl-D (deletes, or ends the input on an empty line); Left/Right,
# Ctrl-B/F, Alt-B/F (by word), Home/End, Ctrl-A/E; Ctrl-K, Ctrl-U, Ctrl-W
# (kill to end, to start, the word before); Up/Down, Ctrl-P/N (history);
# Ctrl-L (clear the screen); Ctrl-C (drop the statement being typed).
# A line wider than the terminal scrolls sideways.

namespace eval ::shell::editor {
  variable history {}
  variable maxHistory 1000
  variable historyFile ""
  variable savedMode ""
}

# A fresh editing state for one line.
proc ::shell::editor::newState {history} {
  return [dict create text "" cursor 0 history $history position [llength $history] draft ""]
}

# The start of the word before position i of text.
proc ::shell::editor::wordStart {text i} {
  while {$i > 0 && [string is space [string index $text $i-1]]} { incr i -1 }
  while {$i > 0 && ![string is space [string index $text $i-1]]} { incr i -1 }
  return $i
}

# The end of the word at or after position i of text.
proc ::shell::editor::wordEnd {text i} {
  set n [string length $text]
  while {$i < $n && [string is space [string index $text $i]]} { incr i }
  while {$i < $n && ![string is space [string index $text $i]]} { incr i }
  return $i
}

# Moves through the history by step (-1 older, +1 newer); the line being
# typed is kept as the draft below the newest entry.
proc ::shell::editor::recall {state step} {
  set history [dict get $state history]
  set position [dict get $state position]
  set target [expr {$position + $step}]
  if {$target < 0 || $target > [llength $history]} { return $state }
  if {$position == [llength $history]} { dict set state draft [dict get $state text] }
  set text [expr {$target == [llength $history] ? [dict get $state draft] : [lindex $history $target]}]
  dict set state position $target
  dict set state text $text
  dict set state cursor [string length $text]
  return $state
}

# One key: a character, or one of the names up, down, left, right, home,
# end, delete, word-left, word-right. Returns {action state}; the action
# is edit, accept, eof, interrupt or clear.
proc ::shell::editor::edit {state key} {
  set text [dict get $state text]
  set cursor [dict get $state cursor]
  set action edit
  switch -- $key {
    \r - \n { return [list accept $state] }
    \x03 { return [list interrupt $state] }
    \x0c { return [list clear $state] }
    \x04 {
      if {$text eq ""} { return [list eof $state] }
      set text [string replace $text $cursor $cursor]
    }
    delete { set text [string replace $text $cursor $cursor] }
    \x7f - \x08 {
      if {$cursor > 0} {
        set text [string replace $text $cursor-1 $cursor-1]
        incr cursor -1
      }
    }
    left - \x02 { if {$cursor > 0} { incr cursor -1 } }
    right - \x06 { if {$cursor < [string length $text]} { incr cursor } }
    home - \x01 { set cursor 0 }
    end - \x05 { set cursor [string length $text] }
    word-left { set cursor [wordStart $text $cursor] }
    word-right { set cursor [wordEnd $text $cursor] }
    \x0b { set text [string range $text 0 $cursor-1] }
    \x15 {
      set text [string range $text $cursor end]
      set cursor 0
    }
    \x17 {
      set start [wordStart $text $cursor]
      set text [string replace $text $start $cursor-1]
      set cursor $start
    }
    up - \x10 { return [list edit [recall $state -1]] }
    down - \x0e { return [list edit [recall $state 1]] }
    default {
      # Other control keys do nothing; a tab is kept as typed.
      if {[string length $key] == 1 && ($key eq "\t" || ![string is control $key])} {
        set text [string range $text 0 $cursor-1]$key[string range $text $cursor end]
        incr cursor
      }
    }
  }
  dict set state text $text
  dict set state cursor $cursor
  return [list $action $state]
}

# The visible part of the line for a terminal of the given width: the
# prompt, then a window of the text that holds the cursor. Returns
# {visibleText cursorColumn}.
proc ::shell::editor::view {prompt state width} {
  set text [dict get $state text]
  set cursor [dict get $state cursor]
  set room [expr {max(1, $width - [string length $prompt] - 1)}]
  set first [expr {max(0, $cursor - $room)}]
  set visible [string range $text $first [expr {$first + $room - 1}]]
  # Control characters would move the terminal's cursor: draw them as one
  # column each.
  regsub -all {[[:cntrl:]]} $visible " " visible
  return [list $prompt$visible [expr {[string length $prompt] + $cursor - $first}]]
}

proc ::shell::editor::terminalWidth {} {
  if {[catch {exec stty size <@stdin} size] || [lindex $size 1] < 1} { return 80 }
  return [lindex $size 1]
}

proc ::shell::editor::draw {prompt state width} {
  lassign [view $prompt $state $width] visible column
  puts -nonewline stdout "\r$visible\x1b\[K\r"
  if {$column > 0} { puts -nonewline stdout "\x1b\[${column}C" }
  flush stdout
}

# Reads one key from the terminal: a character, or the name of a cursor or
# editing key for its escape sequence (unknown sequences are dropped), or
# "closed" when the terminal has gone.
proc ::shell::editor::readKey {} {
  set c [read stdin 1]
  if {$c eq "" && [eof stdin]} { return closed }
  if {$c ne "\x1b"} { return $c }
  set c [read stdin 1]
  switch -- $c {
    b { return word-left }
    f { return word-right }
    \[ - O {}
    default { return "" }
  }
  set sequence ""
  while 1 {
    set d [read stdin 1]
    if {$d eq ""} { return "" }
    append sequence $d
    # Parameters are digits and semicolons; the final byte ends it.
    if {[string match {[@-~]} $d]} break
  }
  switch -- $sequence {
    A { return up }
    B { return down }
    C { return right }
    D { return left }
    H - 1~ - 7~ { return home }
    F - 4~ - 8~ { return end }
    3~ { return delete }
    1;5C - 1;3C { return word-right }
    1;5D - 1;3D { return word-left }
  }
  return ""
}

# A reader for readInput: one edited line, or eof or interrupt.
proc ::shell::editor::readLine {prompt} {
  variable history
  variable savedMode
  set state [newState $history]
  set width [terminalWidth]
  exec stty raw -echo <@stdin
  fconfigure stdin -translation lf -buffering none
  try {
    draw $prompt $state $width
    while 1 {
      set key [readKey]
      if {$key eq "closed"} {
        if {[dict get $state text] eq ""} { puts -nonewline stdout "\r\n"; return eof }
        break
      }
      lassign [edit $state $key] action state
      switch -- $action {
        accept break
        eof { puts -nonewline stdout "\r\n"; return eof }
        interrupt { puts -nonewline stdout "^C\r\n"; return interrupt }
        clear { puts -nonewline stdout "\x1b\[H\x1b\[2J" }
      }
      draw $prompt $state $width
    }
    puts -nonewline stdout "\r\n"
  } finally {
    flush stdout
    exec stty $savedMode <@stdin
    fconfigure stdin -translation auto
  }
  set line [dict get $state text]
  addHistory $line
  return [list line $line]
}

proc ::shell::editor::addHistory {line} {
  variable history
  variable maxHistory
  if {[string trim $line] eq "" || $line eq [lindex $history end]} return
  lappend history $line
  if {[llength $history] > $maxHistory} { set history [lrange $history end-[expr {$maxHistory - 1}] end] }
}

# Loads the history and remembers the terminal's mode.
proc ::shell::editor::start {} {
  variable history
  variable historyFile
  variable savedMode
  global env
  set savedMode [exec stty -g <@stdin]
  if {[info exists env(HOME)]} {
    set historyFile [file join $env(HOME) .korvex_history]
  }
  if {$historyFile ne "" && ![catch {open $historyFile r} channel]} {
    fconfigure $channel -encoding utf-8
    while {[gets $channel line] >= 0} { addHistory $line }
    close $channel
  }
}

# Writes the history back: readable by its owner alone, since statements
# may hold data that is nobody else's business.
proc ::shell::editor::finish {} {
  variable history
  variable historyFile
  if {$historyFile eq ""} return
  if {[catch {open $historyFile {WRONLY CREAT TRUNC} 0600} channel]} return
  fconfigure $channel -encoding utf-8
  foreach line $history { puts $channel $line }
  close $channel
}
