# Shared helpers for the script tests. Source it at the top of a .test file:
#   source [file join [file dirname [info script]] helpers.tcl]
package require tcltest
namespace import ::tcltest::*
# The only reasons a case may be skipped: the features not built yet.
source [file join [file dirname [info script]] unbuilt_features.tcl]
foreach {feature what} $::korvexUnbuiltFeatures { testConstraint $feature 0 }
# The test-only build of the package (fault injection commands): its file,
# named as the platform names libraries (no "lib" on Windows).
proc testPackageLibrary {} {
  set prefix [expr {$::tcl_platform(platform) eq "windows" ? "" : "lib"}]
  return [file join $::env(KORVEX3_LIBDIR) ${prefix}korvex3test[info sharedlibextension]]
}
# A test file that sets korvexTestPackage before sourcing this file gets the
# test-only build instead of the product.
if {[info exists korvexTestPackage]} {
  load [testPackageLibrary] Korvex3test
} else {
  package require korvex3
}

# A fresh, empty folder for this test file's databases.
proc scratchDir {} {
  set dir [file join [::tcltest::temporaryDirectory] [file rootname [file tail [info script]]]-[pid]]
  file delete -force $dir
  file mkdir $dir
  return $dir
}

# Path of a database file in the scratch folder (the file does not exist).
proc freshDb {{name test.db}} {
  global korvexScratch
  if {![info exists korvexScratch]} { set korvexScratch [scratchDir] }
  set path [file join $korvexScratch $name]
  foreach suffix {"" -journal -wal -shm} { file delete -force $path$suffix }
  return $path
}

# Runs a script that must fail and returns its error message.
proc errorOf {script} {
  if {[catch {uplevel 1 $script} msg] == 0} {
    error "expected an error, got: $msg"
  }
  return $msg
}
