# The interface's desktop adapter in the real shell: Vite builds the platform
# seam into the fixture page of interface/tests/platform/shell-fixture, which is
# embedded into the ordinary start-up. Its page reports to port 27861.
set(platform_fixture_src ${CMAKE_SOURCE_DIR}/interface/tests/platform/shell-fixture)
set(platform_fixture_dist ${CMAKE_CURRENT_BINARY_DIR}/platform-fixture-dist)
set(platform_fixture_assets ${CMAKE_CURRENT_BINARY_DIR}/platform-fixture-shell_assets.cpp)
file(GLOB_RECURSE platform_fixture_inputs CONFIGURE_DEPENDS
  ${platform_fixture_src}/* ${CMAKE_SOURCE_DIR}/interface/src/platform/*)
find_program(NPX_PROGRAM npx REQUIRED)
add_custom_command(OUTPUT ${platform_fixture_dist}/index.html
  COMMAND ${NPX_PROGRAM} --no-install vite build ${platform_fixture_src}
          --outDir ${platform_fixture_dist} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${platform_fixture_inputs}
  COMMENT "Building the platform fixture page")
add_custom_command(OUTPUT ${platform_fixture_assets}
  COMMAND embed_assets ${platform_fixture_dist} ${platform_fixture_assets}
  DEPENDS embed_assets ${platform_fixture_dist}/index.html
  COMMENT "Embedding the platform fixture page")
add_executable(platform-fixture-shell ${CMAKE_SOURCE_DIR}/shell/src/main.cpp ${platform_fixture_assets})
target_compile_definitions(platform-fixture-shell PRIVATE KELVOR_API_BASE_URL="http://127.0.0.1:27861")
target_link_libraries(platform-fixture-shell PRIVATE shell_core)
target_compile_definitions(shell_tests PRIVATE
  KELVOR_PLATFORM_FIXTURE_SHELL="$<TARGET_FILE:platform-fixture-shell>")
add_dependencies(shell_tests platform-fixture-shell)
