# Checks that the include graph between the engine's folders has no cycle:
# for every folder, the folders its sources include ("folder/file.h"), and
# a depth-first walk of that graph that reports the first cycle it meets.
#   tclsh layers.tcl <source root> <folder>...
# Prints each folder's edges; exits 1 (naming the cycle) when there is one.
set root [lindex $argv 0]
set folders [lrange $argv 1 end]

proc sourcesOf {dir} {
  set files [glob -nocomplain -directory $dir -types f *.cpp *.h *.grammar]
  foreach sub [glob -nocomplain -directory $dir -types d *] {
    lappend files {*}[sourcesOf $sub]
  }
  return $files
}

foreach folder $folders {
  set uses($folder) {}
  foreach file [sourcesOf [file join $root $folder]] {
    set f [open $file]
    set text [read $f]
    close $f
    foreach {- target} [regexp -all -inline -line {^\s*#\s*include\s+"([a-z_]+)/} $text] {
      if {$target ne $folder && $target in $folders && $target ni $uses($folder)} {
        lappend uses($folder) $target
      }
    }
  }
  puts "$folder -> [lsort $uses($folder)]"
}

# Colours: unvisited, on the current path (grey) or finished (black).
proc visit {folder path} {
  global uses state
  set state($folder) grey
  foreach next $uses($folder) {
    if {![info exists state($next)]} {
      visit $next [linsert $path end $next]
    } elseif {$state($next) eq "grey"} {
      set start [lsearch $path $next]
      puts "cycle among folders: [join [linsert [lrange $path $start end] end $next] { -> }]"
      exit 1
    }
  }
  set state($folder) black
}

foreach folder $folders {
  if {![info exists state($folder)]} { visit $folder [list $folder] }
}
puts "no cycle among [llength $folders] folders"
