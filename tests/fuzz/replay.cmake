# Every fuzz target built with the ordinary compiler and run over its kept corpus, one ctest entry
# each, so that a regression on a committed input shows in every build. Included by
# tests/CMakeLists.txt; the libFuzzer build is tests/fuzz/CMakeLists.txt.
foreach(target fuzz_frame fuzz_parcel fuzz_string16 fuzz_registry fuzz_link)
  add_executable(replay_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}.cpp ${CMAKE_CURRENT_LIST_DIR}/replay.cpp)
  target_link_libraries(replay_${target} PRIVATE platform)
  add_test(NAME replay_${target} COMMAND replay_${target} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${target})
  set_tests_properties(replay_${target} PROPERTIES TIMEOUT 120)
endforeach()

add_executable(fuzz_make_seeds ${CMAKE_CURRENT_LIST_DIR}/make_seeds.cpp)
target_link_libraries(fuzz_make_seeds PRIVATE platform)
