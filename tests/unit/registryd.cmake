# registryd's command line and its log, apart from the daemon.
dravik_test(registryd_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registryd_options_test.cpp ${CMAKE_CURRENT_LIST_DIR}/log_limiter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_queue_test.cpp ${CMAKE_CURRENT_LIST_DIR}/name_policy_test.cpp
  LIBS registryd_core)
