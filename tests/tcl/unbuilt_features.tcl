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
  triggers        {CREATE TRIGGER and trigger programs}
  foreignKeys     {foreign-key enforcement}
}
set ::korvexFeatureProbes {
  triggers {
    db eval {CREATE TABLE pt(x); CREATE TRIGGER ptr AFTER INSERT ON pt BEGIN SELECT 1; END}
    expr 1
  }
  foreignKeys {
    db eval {
      PRAGMA foreign_keys = ON;
      CREATE TABLE p(id INTEGER PRIMARY KEY);
      CREATE TABLE c(x REFERENCES p);
    }
    expr {[catch {db eval {INSERT INTO c VALUES(1)}} m] && $m eq {FOREIGN KEY constraint failed}}
  }
}
