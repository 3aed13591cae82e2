# The binding's tests: pytest over python/tests, importing the package from the build tree and
# running the build's programs.
set(DRAVIK_PYTEST_ENV
  "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}"
  "DRAVIK_REGISTRYD=$<TARGET_FILE:registryd>"
  "DRAVIK_TOOL=$<TARGET_FILE:dravik>"
  "DRAVIK_SERVICEHOST=$<TARGET_FILE:servicehost>"
  "DRAVIK_BRIDGE=$<TARGET_FILE:dravik-bridge>"
  "PYTHONDONTWRITEBYTECODE=1")
if(DRAVIK_SANITIZE)
  # The interpreter is not built with the sanitizers, so their runtime is loaded first, and the
  # C++ library with it, so that its interceptor of C++ throws finds the real one. Python's own
  # allocations at exit are not ours to check, so only the leak check is off.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE DRAVIK_LIBASAN OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
    OUTPUT_VARIABLE DRAVIK_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND DRAVIK_PYTEST_ENV "LD_PRELOAD=${DRAVIK_LIBASAN} ${DRAVIK_LIBSTDCXX}"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()
add_test(NAME python.pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -p no:cacheprovider -q ${CMAKE_CURRENT_SOURCE_DIR}/tests)
set_tests_properties(python.pytest PROPERTIES ENVIRONMENT "${DRAVIK_PYTEST_ENV}" TIMEOUT 300)
