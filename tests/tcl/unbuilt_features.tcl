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
}
set ::korvexFeatureProbes {
}
