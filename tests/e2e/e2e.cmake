# End-to-end tests: the real dravik, registryd and servicehost, each test with its own registry on
# a private socket. Included by tests/CMakeLists.txt.

set(E2E_PROGRAMS dravik registryd servicehost)
set(E2E_MISSING "")
foreach(program IN LISTS E2E_PROGRAMS)
  if(NOT TARGET ${program})
    list(APPEND E2E_MISSING ${program})
  endif()
endforeach()
if(E2E_MISSING)
  message(WARNING "end-to-end tests not built: no target for ${E2E_MISSING}")
  return()
endif()

# Also used by the benchmarks, which start the same programs.
if(NOT TARGET e2e_process)
  add_library(e2e_process STATIC ${PROJECT_SOURCE_DIR}/tests/e2e/Process.cpp)
  target_include_directories(e2e_process PUBLIC ${PROJECT_SOURCE_DIR})
endif()

add_library(e2e_harness STATIC e2e/Harness.cpp)
target_link_libraries(e2e_harness PUBLIC e2e_process platform GTest::gtest)
target_compile_definitions(e2e_harness PUBLIC
  DRAVIK_BINARY="$<TARGET_FILE:dravik>"
  REGISTRYD_BINARY="$<TARGET_FILE:registryd>"
  SERVICEHOST_BINARY="$<TARGET_FILE:servicehost>")

foreach(component check transport list call reliability registryd settings idle)
  dravik_test(e2e_${component} SOURCES e2e/${component}_test.cpp LIBS e2e_harness)
  # The test runs the programs, so they must be built before it.
  add_dependencies(e2e_${component} ${E2E_PROGRAMS})
endforeach()

# A peer that registers and unregisters what its words say, run as another user by the tests of
# who may take which name away.
add_executable(e2e_registry_peer e2e/registry_peer.cpp)
target_link_libraries(e2e_registry_peer PRIVATE platform)
target_compile_definitions(e2e_registryd PRIVATE REGISTRY_PEER_BINARY="$<TARGET_FILE:e2e_registry_peer>")
add_dependencies(e2e_registryd e2e_registry_peer)

# Hostile peers from outside: kept apart from the tests above so that they can grow on their own.
dravik_test(e2e_hostile_peers SOURCES e2e/hostile_peers_test.cpp LIBS e2e_harness)
add_dependencies(e2e_hostile_peers ${E2E_PROGRAMS})

# Budgets, the descriptor reserve, the name policy's reload and logs nobody reads.
dravik_test(e2e_budgets SOURCES e2e/budgets_test.cpp LIBS e2e_harness)
add_dependencies(e2e_budgets ${E2E_PROGRAMS})

# A service host under a small descriptor limit, filled by other users.
dravik_test(e2e_descriptors SOURCES e2e/descriptors_test.cpp LIBS e2e_harness)
add_dependencies(e2e_descriptors ${E2E_PROGRAMS})

# A user at its connection budget: an idle connection of its own makes room for its newcomer.
dravik_test(e2e_eviction SOURCES e2e/eviction_test.cpp LIBS e2e_harness)
add_dependencies(e2e_eviction ${E2E_PROGRAMS})

# The completion's source of names, run against the same daemon and hosts.
if(TARGET dravik_service_names)
  dravik_test(e2e_service_names SOURCES e2e/service_names_test.cpp LIBS e2e_harness)
  target_compile_definitions(e2e_service_names PRIVATE SERVICE_NAMES_BINARY="$<TARGET_FILE:dravik_service_names>")
  add_dependencies(e2e_service_names ${E2E_PROGRAMS} dravik_service_names)
endif()

# A device in a network namespace of the test's own, reached through dravik-bridge.
dravik_test(e2e_link SOURCES e2e/link_test.cpp LIBS e2e_harness servicehost_examples)
target_compile_definitions(e2e_link PRIVATE BRIDGE_BINARY="$<TARGET_FILE:dravik-bridge>")
add_dependencies(e2e_link ${E2E_PROGRAMS} dravik-bridge)

# A relay that holds what crosses it, put in a link's exec: path to make the link slow.
add_executable(e2e_delay_relay e2e/delay_relay.cpp)
target_compile_definitions(e2e_link PRIVATE DELAY_RELAY_BINARY="$<TARGET_FILE:e2e_delay_relay>")
add_dependencies(e2e_link e2e_delay_relay)
