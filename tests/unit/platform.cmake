# The platform's own tests, one executable per component.
set(PLATFORM_TESTS
  string16
  refbase
  textoutput
  parcel
  local_object
  service_registry
  wire
  transport
)
foreach(component IN LISTS PLATFORM_TESTS)
  dravik_test(platform_${component}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${component}_test.cpp
    LIBS platform)
endforeach()
