# The tool's in-process tests: each runs the tool inside the test process against an
# in-process registry and compares every byte it writes.
dravik_test(cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_test.cpp LIBS dravik_cli platform)
dravik_test(registry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp LIBS dravik_cli platform)
dravik_test(call_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_test.cpp LIBS dravik_cli platform)
# servicehost's command line, parsed in-process.
dravik_test(servicehost_commandline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/servicehost_commandline_test.cpp
  LIBS servicehost_examples)
