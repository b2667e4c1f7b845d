# Runs one tcltest file against the freshly built package. Exits non-zero
# when a case failed, when the file ran no case, or when a case was skipped
# for a reason other than a feature named in unbuilt_features.tcl (tcltest
# alone always exits 0 and counts skipped cases as harmless).
package require tcltest
set libdir $env(KORVEX3_LIBDIR)
set auto_path [linsert $auto_path 0 $libdir]
set testFile [file normalize [lindex $argv 0]]
source [file join [file dirname [info script]] unbuilt_features.tcl]
::tcltest::configure -testdir [file dirname $testFile] -singleproc 1 \
    -tmpdir [file join [pwd] tcltest-tmp]
file mkdir [file join [pwd] tcltest-tmp]
# The counts as cleanupTests sees them, before it resets them.
proc ::tcltest::cleanupTestsHook {} {
  variable numTests
  variable skippedBecause
  set ::korvexCounts [array get numTests]
  set ::korvexSkips [array get skippedBecause]
}
# Test files are UTF-8 whatever the system's encoding is.
source -encoding utf-8 $testFile
if {![info exists ::korvexCounts]} { ::tcltest::cleanupTests }

# Checked in a procedure: the test file's own globals are left alone.
proc korvexVerdict {testFile countList skipList} {
  array set counts $countList
  set problems {}
  if {$counts(Failed) > 0} { lappend problems "$counts(Failed) case(s) failed" }
  if {$counts(Passed) + $counts(Failed) == 0} { lappend problems "no case ran" }
  foreach {constraint count} $skipList {
    if {![dict exists $::korvexUnbuiltFeatures $constraint]} {
      lappend problems "$count case(s) skipped for \"$constraint\", which is not an unbuilt\
          feature (tests/tcl/unbuilt_features.tcl)"
    }
  }
  foreach problem $problems { puts stderr "[file tail $testFile]: $problem" }
  return [expr {[llength $problems] > 0}]
}
exit [korvexVerdict $testFile $::korvexCounts $::korvexSkips]
