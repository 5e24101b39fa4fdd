# The stage window in the real shell: the ordinary start-up around the pages
# of fixtures/stage, which report to port 27871.
kelvor_shell(stage-fixture-shell ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/stage "http://127.0.0.1:27871")
target_compile_definitions(shell_tests PRIVATE KELVOR_STAGE_FIXTURE_SHELL="$<TARGET_FILE:stage-fixture-shell>")
add_dependencies(shell_tests stage-fixture-shell)
