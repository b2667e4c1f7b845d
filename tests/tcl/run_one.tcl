# Runs one tcltest file against the freshly built package and exits non-zero
# when any test failed (tcltest alone always exits 0).
package require tcltest
set libdir $env(KORVEX3_LIBDIR)
set auto_path [linsert $auto_path 0 $libdir]
set testFile [file normalize [lindex $argv 0]]
::tcltest::configure -testdir [file dirname $testFile] -singleproc 1 \
    -tmpdir [file join [pwd] tcltest-tmp]
file mkdir [file join [pwd] tcltest-tmp]
set ::tcltest::failed 0
proc ::tcltest::cleanupTestsHook {} {
  variable numTests
  set ::tcltest::failed $numTests(Failed)
}
# Test files are UTF-8 whatever the system's encoding is.
source -encoding utf-8 $testFile
exit [expr {$::tcltest::failed > 0}]
