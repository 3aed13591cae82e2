# The man pages and the bash and zsh completion, tested with the tools that read them: groff
# formats each page, and a real bash and a real zsh drive the completion against the real
# programs; the README's synopses are compared with the programs' usage texts. Included by
# tests/CMakeLists.txt.

set(DOCS_DIR ${CMAKE_CURRENT_LIST_DIR})

foreach(page dravik.1 servicehost.1 registryd.8 dravik-bridge.1)
  add_test(NAME man_renders_cleanly.${page}
           COMMAND bash ${DOCS_DIR}/man_render.sh ${PROJECT_SOURCE_DIR}/man/${page})
  set_tests_properties(man_renders_cleanly.${page} PROPERTIES TIMEOUT 60)
endforeach()

foreach(program dravik registryd servicehost dravik_service_names)
  if(NOT TARGET ${program})
    message(WARNING "tests of the man pages against the programs and of the completion not built: no target ${program}")
    return()
  endif()
endforeach()

add_test(NAME man_pages_cover_programs
         COMMAND bash ${DOCS_DIR}/man_coverage.sh ${PROJECT_SOURCE_DIR}
                 $<TARGET_FILE:registryd> $<TARGET_FILE:servicehost>)
set_tests_properties(man_pages_cover_programs PROPERTIES TIMEOUT 60)

add_test(NAME readme_synopses_match_help
         COMMAND bash ${DOCS_DIR}/readme_synopsis.sh ${PROJECT_SOURCE_DIR}/README.md
                 $<TARGET_FILE:dravik> $<TARGET_FILE:registryd> $<TARGET_FILE:servicehost>)
set_tests_properties(readme_synopses_match_help PROPERTIES TIMEOUT 60)

add_test(NAME bash_completion
         COMMAND bash ${DOCS_DIR}/completion_test.sh bash
                 $<TARGET_FILE:dravik> $<TARGET_FILE:registryd> $<TARGET_FILE:servicehost>
                 $<TARGET_FILE:dravik_service_names> ${PROJECT_SOURCE_DIR}/completion/dravik)
add_test(NAME zsh_completion
         COMMAND bash ${DOCS_DIR}/completion_test.sh zsh
                 $<TARGET_FILE:dravik> $<TARGET_FILE:registryd> $<TARGET_FILE:servicehost>
                 $<TARGET_FILE:dravik_service_names> ${PROJECT_SOURCE_DIR}/completion/_dravik)
set_tests_properties(bash_completion zsh_completion PROPERTIES TIMEOUT 120)
