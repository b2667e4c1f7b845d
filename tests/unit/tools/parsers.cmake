# Parsers generated at build time from the generator's test grammars, through
# the same function the engine uses, into a test-only library.
set(PARGEN_TEST_SOURCES "")
set(PARGEN_TEST_DEPENDS "")
foreach(name expr keywords pointer)
  korvex_generate_parser(${CMAKE_CURRENT_LIST_DIR}/grammars/${name}.grammar tests/pargen/${name}_parser
                         SOURCES_VAR PARGEN_TEST_SOURCES DEPENDS_VAR PARGEN_TEST_DEPENDS)
endforeach()
add_library(pargen_test_parsers STATIC ${PARGEN_TEST_SOURCES})
add_dependencies(pargen_test_parsers ${PARGEN_TEST_DEPENDS})
# Compiled like engine code, so the generated driver is checked under the
# engine's flags.
target_compile_options(pargen_test_parsers PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(pargen_test_parsers PUBLIC korvex_engine)
target_link_libraries(unit_tools PRIVATE pargen_test_parsers)
# The generator itself, for the tests that feed it faulty grammars, and its
# library for the tests of its internals.
target_link_libraries(unit_tools PRIVATE pargen_core)
target_compile_definitions(unit_tools PRIVATE KORVEX_PARGEN_GRAMMARS="${CMAKE_CURRENT_LIST_DIR}/grammars")
target_compile_definitions(unit_tools PRIVATE KORVEX_PARGEN_PATH="$<TARGET_FILE:pargen>")
add_dependencies(unit_tools pargen)
