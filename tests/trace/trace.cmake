# Traces of the real programs read back through tshark and tools/wireshark/dravik.lua. tshark
# comes from .ci/packages; a machine without it builds no such test, and says so.
find_program(DRAVIK_TSHARK tshark)
if(NOT DRAVIK_TSHARK)
  message(WARNING "trace tests not built: no tshark (apt-get install tshark)")
  return()
endif()
foreach(case call list several damaged link)
  add_test(NAME trace_${case}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/trace_test.sh ${case} $<TARGET_FILE:dravik> $<TARGET_FILE:registryd>
            $<TARGET_FILE:servicehost> ${PROJECT_SOURCE_DIR}/tools/wireshark/dravik.lua
            $<TARGET_FILE:dravik-bridge>)
  set_tests_properties(trace_${case} PROPERTIES TIMEOUT 120)
endforeach()
