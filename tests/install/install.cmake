# The programs as the system runs them: the systemd units and socket activation. Scripts that
# install or package the whole project run from .ci/run (they build a tree of their own).
foreach(program dravik registryd servicehost)
  if(NOT TARGET ${program})
    return()
  endif()
endforeach()

add_test(NAME install_units
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/units_test.sh $<TARGET_FILE:registryd>)
add_test(NAME install_socket_activation
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/activation_test.sh
          $<TARGET_FILE:dravik> $<TARGET_FILE:registryd> $<TARGET_FILE:servicehost>)
set_tests_properties(install_units install_socket_activation PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
