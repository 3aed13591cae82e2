# The platform's own tests, one executable per component.
set(PLATFORM_TESTS
  string16
  refbase
  read_mostly_lock
  textoutput
  parcel
  buffers
  local_object
  service_registry
  name_budget
  wire
  transport
  engine
  handler_pool
  deadlines
  housekeeping
  peer_policy
  status_text
  trace
  link_frame
)
foreach(component IN LISTS PLATFORM_TESTS)
  dravik_test(platform_${component}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${component}_test.cpp
    LIBS platform)
endforeach()

# The transport against peers that hold others up: apart from transport_test.cpp above.
dravik_test(platform_transport_faults_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_faults_test.cpp LIBS platform)
