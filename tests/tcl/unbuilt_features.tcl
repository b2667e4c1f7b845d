# The features this build does not have yet: the one list a script test may
# skip a case for. A case that needs one names it as a tcltest constraint
# (-constraints tables); helpers.tcl sets each constraint named here false.
# The runner (run_one.tcl) fails a file that runs no case, or that skips a
# case for any constraint not named here. When a feature lands, delete its
# line: its cases then run, or the runner names each file still skipping.
set ::korvexUnbuiltFeatures {
  tables          {stored tables: CREATE TABLE, the schema and the storage instructions}
  pragmas         {PRAGMA statements}
}
