# The fuzz targets, as target:source pairs. Each target's seed inputs live
# in seeds/<target>/.
set(KORVEX_FUZZ_TARGETS
    fuzz_parser:parser_fuzz.cpp
    fuzz_sql:sql_fuzz.cpp
    fuzz_btree_file:btree_file_fuzz.cpp
    fuzz_journal:journal_fuzz.cpp)
