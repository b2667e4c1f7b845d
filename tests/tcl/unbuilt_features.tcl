# The features this build does not have yet: the one list a script test may
# skip a case for. A case that needs one names it as a tcltest constraint
# (-constraints tables); helpers.tcl sets each constraint named here false.
# The runner (run_one.tcl) fails a file that runs no case, or that skips a
# case for any constraint not named here. When a feature lands, delete its
# line: its cases then run, or the runner names each file still skipping.
# Each feature carries a probe, a script over a fresh handle `db` that
# succeeds only once the feature works; unbuilt_features.test fails as soon
# as a listed feature's probe succeeds, so a stale line cannot keep its
# cases skipped unnoticed.
set ::korvexUnbuiltFeatures {
  tables          {stored tables: CREATE TABLE, the schema and the storage instructions}
  pragmas         {PRAGMA statements}
}
set ::korvexFeatureProbes {
  tables {
    db eval {CREATE TABLE probe(a, b UNIQUE); INSERT INTO probe VALUES(1, 2)}
    db eval {UPDATE probe SET a = 3; DELETE FROM probe WHERE b = 5}
    expr {[db eval {SELECT a, b FROM probe}] eq {3 2}}
  }
  pragmas {
    db eval {PRAGMA user_version = 7}
    expr {[db eval {PRAGMA user_version}] eq {7}}
  }
}
